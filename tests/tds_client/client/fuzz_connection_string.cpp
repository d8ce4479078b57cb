// Connection strings from outside: parsing never crashes, and a refused text never shows up in
// the error (it may carry a password).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tds_client/client/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto config = quorvel::tds_client::client::config_from_ado_string(text);
    if (!config) {
        const std::string shown = config.error().display();
        const auto at = text.find("pwd=");
        if (at != std::string::npos) {
            const std::string value = text.substr(at + 4, text.find(';', at) - at - 4);
            // Fixed message texts may contain a value by chance; only a value found elsewhere counts.
            static const std::string fixed =
                "Conversion error: Format of the initialization string does not conform to specification "
                "starting at index Server value faulty. Connection string: Not a valid boolean "
                "TrustServerCertificate and TrustServerCertificateCA exclude each other "
                "Error parsing an integer: invalid digit found in string cannot parse integer from empty string "
                "number too large to fit in target type";
            if (value.size() >= 6 && shown.find(value) != std::string::npos && fixed.find(value) == std::string::npos)
                std::abort();
        }
    }
    return 0;
}
