#pragma once
// Integrated and explicit Windows logins through GSS-API with the NTLM mechanism
// (gss-ntlmssp). One client per login attempt; it owns its credential, name and context.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tds_client::client {

// A failure of the security layer; connection setup turns it into an I/O error of kind other.
struct SecurityFailure {
    std::string message;
};

inline constexpr std::string_view kNtlmMechanismOid = "1.3.6.1.4.1.311.2.2.10";

class GssClient {
public:
    // Credentials of the user this process runs as (gss-ntlmssp reads them from NTLM_USER_FILE
    // or winbind); fails with a message naming what is missing when none can be had.
    static std::expected<GssClient, SecurityFailure> current_user(std::string_view spn);
    // Credentials of an explicit identity; an absent domain is the empty text.
    static std::expected<GssClient, SecurityFailure> with_identity(std::string_view spn, std::string_view user,
                                                                   std::optional<std::string_view> domain,
                                                                   std::string_view password);

    GssClient(GssClient&&) noexcept;
    GssClient& operator=(GssClient&&) noexcept;
    ~GssClient();

    // One step of the context: input token from the server (none on the first step),
    // output token for the server (none when the context needs nothing more).
    std::expected<std::optional<std::vector<std::uint8_t>>, SecurityFailure>
    initialize_context(std::optional<std::span<const std::uint8_t>> input);

    [[nodiscard]] bool complete() const noexcept;

private:
    struct State;
    explicit GssClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// "MSSQLSvc/{host}:{port}"
std::string service_principal_name(std::string_view host, std::uint16_t port);

}  // namespace quorvel::tds_client::client
