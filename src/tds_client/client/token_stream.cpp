#include "tds_client/client/token_stream.hpp"

#include <format>

namespace quorvel::tds_client::client {

asio::awaitable<std::expected<std::optional<tds::ReceivedToken>, TdsError>> TokenStream::next() {
    if (failed_) co_return std::nullopt;
    TdsConnection& conn = *connection_;
    for (;;) {
        auto step = inner_.next(conn.message(), conn.flushed(), conn.context().tokens);
        if (auto* pending = std::get_if<tds::TokenStream::Pending>(&step)) {
            // Read packets until the token can be whole, or the message ends (the inner stream
            // then reports the truncated token).
            while (conn.message().size() < pending->needed) {
                auto more = co_await conn.fill_message();
                if (!more) {
                    failed_ = true;
                    // A clean end of the stream stays an end-of-file error; any other failure of
                    // the transport reaches the decoders as a broken pipe carrying its text.
                    if (more.error() == no_more_packets() || is_cancelled(more.error()))
                        co_return std::unexpected(more.error());
                    co_return std::unexpected(TdsError::io(tds::IoKind::BrokenPipe, more.error().display()));
                }
                if (!*more) break;
            }
            continue;
        }
        if (std::holds_alternative<tds::TokenStream::End>(step)) co_return std::nullopt;
        if (auto* error = std::get_if<TdsError>(&step)) {
            failed_ = true;
            co_return std::unexpected(std::move(*error));
        }
        auto& token = std::get<tds::ReceivedToken>(step);
        if (auto* env = token.get_if<tds::EnvChangeToken>()) {
            if (auto* size = env->get_if<tds::EnvChangeToken::PacketSize>();
                size != nullptr && (size->new_ < 512 || size->new_ > 32767)) {
                // Sizes from the server are used only inside the range TDS allows.
                failed_ = true;
                co_return std::unexpected(TdsError::protocol(
                    std::format("server announced packet size {} outside 512..32767", size->new_)));
            }
        }
        if (const auto* done = token.done()) conn.note_done(done->status);
        co_return std::move(token);
    }
}

}  // namespace quorvel::tds_client::client
