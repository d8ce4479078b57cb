// Connection strings from outside: parsing never crashes, and every refusal is one of a few fixed
// texts (positions and the name of a key aside), so no value, which may be a password, can show up in it.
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
    // A key is named between "key `" and "`: ", and a key never reaches past a ';'.
    if (const auto at = shown.find("key `"), end = shown.rfind("`: "); at != std::string::npos && end != std::string::npos &&
                                                                      end > at) {
        if (shown.substr(at + 5, end - at - 5).find(';') != std::string::npos) std::abort();
        shown.replace(at + 5, end - at - 5, "K");
    }
    shown.erase(std::remove_if(shown.begin(), shown.end(), [](char c) { return c >= '0' && c <= '9'; }), shown.end());
    static const std::string allowed[] = {
        "Conversion error: Connection string: pair  (at index ) has no '='",
        "Conversion error: Connection string: pair  (at index ) has no key",
        "Conversion error: Connection string: key `K`: braced value is not closed by '}'",
        "Conversion error: Connection string: key `K`: quoted value is not closed by its quote",
        "Conversion error: Connection string: key `K`: text follows the closing '}' of the value",
        "Conversion error: Connection string: key `K`: text follows the closing quote of the value",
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
