/*
 * These tests drive the GSS-API client through the first steps of an NTLM login without a server.
 * A client is made from explicit credentials or for the current user, and initialize_context then
 * yields the token to send, taking the peer's last token as input. Failures must name the call or
 * mechanism concerned.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tds_client/client/auth.hpp"

namespace quorvel::tds_client::client {
namespace {

// An NTLM message opens with an 8-byte signature, then its type as a 32-bit little-endian number,
// hence the minimum of 12 bytes. The explicit length 8 keeps the signature's closing NUL, which a
// plain C string conversion would lose.
bool is_ntlm_message(const std::vector<std::uint8_t>& token, std::uint8_t type) {
    static const std::string sig("NTLMSSP\0", 8);
    return token.size() >= 12 && std::string(token.begin(), token.begin() + 8) == sig && token[8] == type &&
           token[9] == 0 && token[10] == 0 && token[11] == 0;
}

TEST(GssClient, ExplicitIdentityYieldsNtlmNegotiate) {
    struct Case {
        const char* user;
        std::optional<std::string_view> domain;
    };
    for (const Case& c : {Case{"alice", std::nullopt}, Case{"alice", std::string_view("CORP")}}) {
        auto client = GssClient::with_identity("MSSQLSvc/db.test:1433", c.user, c.domain, "secret");
        ASSERT_TRUE(client.has_value()) << client.error().message;
        auto token = client->initialize_context(std::nullopt);
        ASSERT_TRUE(token.has_value()) << token.error().message;
        // The outer value says whether the step succeeded, the inner one whether there is a token
        // to send.
        ASSERT_TRUE(token->has_value());
        EXPECT_TRUE(is_ntlm_message(**token, 1));  // NEGOTIATE_MESSAGE
        // NTLM still needs the server's challenge, so the context can't be complete after one
        // step.
        EXPECT_FALSE(client->complete());
    }
}

TEST(GssClient, GarbageChallengeFailsWithNamedCall) {
    auto client = GssClient::with_identity("MSSQLSvc/db.test:1433", "bob", std::nullopt, "pw");
    ASSERT_TRUE(client.has_value());
    // The first step must come before the junk, which is then taken as the reply to its token.
    ASSERT_TRUE(client->initialize_context(std::nullopt).has_value());
    const std::vector<std::uint8_t> junk = {1, 2, 3, 4};
    auto step = client->initialize_context(junk);
    ASSERT_FALSE(step.has_value());
    EXPECT_TRUE(step.error().message.starts_with("gss_init_sec_context failed with GSS-API status 0x"))
        << step.error().message;
}

TEST(GssClient, CurrentUserWithoutCredentialsNamesWhatIsMissing) {
    ::setenv("NTLM_USER_FILE", "/nonexistent/quorvel-ntlm-users", 1);
    // The variable set above points at a missing file and stays set for the rest of the process,
    // so later tests see it too.
    auto client = GssClient::current_user("MSSQLSvc/localhost:1433");
    if (client.has_value()) {
        // Some environments can find credentials anyway; then the first step must work.
        EXPECT_TRUE(client->initialize_context(std::nullopt).has_value());
        return;
    }
    EXPECT_NE(client.error().message.find("NTLM"), std::string::npos) << client.error().message;
}

TEST(ServicePrincipalName, Format) {
    EXPECT_EQ(service_principal_name("localhost", 1433), "MSSQLSvc/localhost:1433");
    EXPECT_EQ(service_principal_name("db.corp", 1434), "MSSQLSvc/db.corp:1434");
}

}  // namespace
}  // namespace quorvel::tds_client::client
