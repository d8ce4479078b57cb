#pragma once
// The tokens of one server reply: the codec's token stream fed with the connection's packets as
// they arrive. The stream ends with the end of the message; a reply that carried ERROR tokens
// ends with TdsError::Server of the first of them.
#include <asio.hpp>

#include <expected>
#include <optional>

#include "tds_client/client/connection.hpp"
#include "tds_client/tds/codec/token/tokens.hpp"
#include "tds_client/tds/stream/token.hpp"

namespace quorvel::tds_client::client {

class TokenStream {
public:
    explicit TokenStream(TdsConnection& connection) : connection_(&connection) {}

    // The next token; nullopt at the end of the reply. After an error the stream is finished.
    asio::awaitable<std::expected<std::optional<tds::ReceivedToken>, TdsError>> next();

    TdsConnection& connection() noexcept { return *connection_; }

private:
    TdsConnection* connection_;
    tds::TokenStream inner_;
    bool failed_ = false;
};

}  // namespace quorvel::tds_client::client
