#pragma once
// The session's output-writer settings: handed unchanged from the session to every bulk writer.
#include <cstdint>
#include <optional>

#include "arrow_mssql/error.hpp"

namespace quorvel::sql_server {

struct MssqlWriterSettings {
  std::optional<std::uint64_t> encoder_setting_1;
  std::optional<std::uint64_t> encoder_setting_2;
  std::int32_t encoder_setting_3 = 0;
  std::int16_t encoder_setting_4 = 0;
  arrow_mssql::WriteBackend requested_backend = arrow_mssql::WriteBackend::DirectRawBulk;
  friend bool operator==(const MssqlWriterSettings&, const MssqlWriterSettings&) = default;
};

}  // namespace quorvel::sql_server
