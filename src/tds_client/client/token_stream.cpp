#include "tds_client/client/token_stream.hpp"

#include <format>

#include "tds_client/tds/codec/token/decode.hpp"

namespace quorvel::tds_client::client {

std::expected<void, TdsError> TokenStream::apply(const tds::ReceivedToken& token) {
    ConnectionContext& ctx = connection_->context();
    if (auto* meta = token.get_if<std::shared_ptr<const tds::ColMetaDataToken>>()) {
        ctx.current_metadata = *meta;
    } else if (auto* env = token.get_if<tds::EnvChangeToken>()) {
        if (auto* size = env->get_if<tds::EnvChangeToken::PacketSize>()) {
            // A packet size from the server is used only inside the range TDS allows.
            if (size->new_ < 512 || size->new_ > 32767)
                return std::unexpected(
                    TdsError::protocol(std::format("server announced packet size {} outside 512..32767", size->new_)));
            ctx.packet_size = size->new_;
        } else if (auto* begin = env->get_if<tds::EnvChangeToken::BeginTransaction>()) {
            ctx.transaction_descriptor = begin->descriptor;
        } else if (env->get_if<tds::EnvChangeToken::CommitTransaction>() != nullptr ||
                   env->get_if<tds::EnvChangeToken::RollbackTransaction>() != nullptr ||
                   env->get_if<tds::EnvChangeToken::DefectTransaction>() != nullptr) {
            ctx.transaction_descriptor = 0;
        }
    } else if (auto* error = token.get_if<tds::TokenError>()) {
        if (!first_error_) first_error_ = *error;
    }
    return {};
}

asio::awaitable<std::expected<std::optional<tds::ReceivedToken>, TdsError>> TokenStream::next() {
    if (finished_) co_return std::nullopt;
    TdsConnection& conn = *connection_;
    for (;;) {
        if (conn.message().empty()) {
            auto more = co_await conn.fill_message();
            if (!more) {
                finished_ = true;
                co_return std::unexpected(TdsError::io(tds::IoKind::BrokenPipe, more.error().display()));
            }
            if (!*more) {
                finished_ = true;
                if (first_error_) co_return std::unexpected(TdsError::server(*first_error_));
                co_return std::nullopt;
            }
            continue;
        }
        tds::TokenDecodeContext ctx{conn.context().tds_version, conn.context().current_metadata};
        auto decoded = tds::decode_token(conn.message().view(), ctx);
        if (decoded) {
            conn.message().consume(decoded->consumed);
            if (auto applied = apply(decoded->token); !applied) {
                finished_ = true;
                co_return std::unexpected(applied.error());
            }
            co_return std::move(decoded->token);
        }
        if (!tds::is_incomplete(decoded.error())) {
            finished_ = true;
            co_return std::unexpected(std::get<TdsError>(decoded.error()));
        }
        auto more = co_await conn.fill_message();
        if (!more) {
            finished_ = true;
            co_return std::unexpected(TdsError::io(tds::IoKind::BrokenPipe, more.error().display()));
        }
        if (!*more) {
            finished_ = true;
            co_return std::unexpected(TdsError::io(tds::IoKind::UnexpectedEof, "No more packets in the wire"));
        }
    }
}

}  // namespace quorvel::tds_client::client
