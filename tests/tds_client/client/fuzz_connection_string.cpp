// Connection strings from outside: parsing never crashes, and every refusal is one of a few fixed
// texts (positions aside), so no part of the input, which may hold a password, can show up in it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tds_client/client/config.hpp"

using quorvel::tds::ParseIntKind;
using quorvel::tds::TdsError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto config = quorvel::tds_client::client::config_from_ado_string(text);
    if (config) return 0;
    std::string shown = config.error().display();
    shown.erase(std::remove_if(shown.begin(), shown.end(), [](char c) { return c >= '0' && c <= '9'; }), shown.end());
    static const std::string allowed[] = {
        "Conversion error: Connection string: malformed text starting at index .",
        "Conversion error: Server value faulty.",
        "Conversion error: Connection string: Not a valid boolean",
        "Conversion error: Connection string: TrustServerCertificate and TrustServerCertificateCA exclude each other",
        TdsError::parse_int(ParseIntKind::Empty).display(),
        TdsError::parse_int(ParseIntKind::InvalidDigit).display(),
        TdsError::parse_int(ParseIntKind::PosOverflow).display(),
    };
    if (std::find(std::begin(allowed), std::end(allowed), shown) == std::end(allowed)) std::abort();
    return 0;
}
