#pragma once
// The tokens of one server reply, decoded from the connection's message buffer as its packets
// arrive. The stream ends with the end of the message; a reply that carried ERROR tokens ends
// with TdsError::Server of the first of them.
#include <asio.hpp>

#include <expected>
#include <optional>

#include "tds_client/client/connection.hpp"
#include "tds_client/tds/codec/token/tokens.hpp"

namespace quorvel::tds_client::client {

class TokenStream {
public:
    explicit TokenStream(TdsConnection& connection) : connection_(&connection) {}

    // The next token; nullopt at the end of the reply. After an error the stream is finished.
    asio::awaitable<std::expected<std::optional<tds::ReceivedToken>, TdsError>> next();

    [[nodiscard]] bool finished() const noexcept { return finished_; }
    TdsConnection& connection() noexcept { return *connection_; }

private:
    std::expected<void, TdsError> apply(const tds::ReceivedToken& token);

    TdsConnection* connection_;
    std::optional<tds::TokenError> first_error_;
    bool finished_ = false;
};

}  // namespace quorvel::tds_client::client
