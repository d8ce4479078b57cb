#pragma once
// XML values and their body layout.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::tds {

struct XmlSchema {
  std::string db_name;
  std::string owner;
  std::string collection;
  bool operator==(const XmlSchema&) const = default;
};

struct XmlData {
  std::string data;
  std::shared_ptr<const XmlSchema> schema;  // shared with the column that described it
  bool operator==(const XmlData& o) const {
    return data == o.data && (schema == o.schema || (schema && o.schema && *schema == *o.schema));
  }
};

// Unknown-length marker, one chunk of UTF-16LE (when not empty), terminator. The schema is not written.
void encode_xml_data(const XmlData& value, std::vector<std::uint8_t>& out);

}  // namespace quorvel::tds
