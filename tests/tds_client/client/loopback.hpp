#pragma once
// A connected pair of TCP sockets on 127.0.0.1 and a runner for coroutine test bodies.
#include <asio.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::tds_client::client::testing {

inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> socket_pair(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

// Runs `body` (a coroutine factory) to completion on `io`.
template <class F>
void run(asio::io_context& io, F body) {
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    io.restart();
}

// Reads one whole TDS packet (header + payload) from a blocking socket.
inline std::vector<std::uint8_t> read_packet(asio::ip::tcp::socket& s) {
    std::vector<std::uint8_t> packet(8);
    asio::read(s, asio::buffer(packet));
    const std::size_t length = (std::size_t{packet[2]} << 8) | packet[3];
    packet.resize(length);
    if (length > 8) asio::read(s, asio::buffer(packet.data() + 8, length - 8));
    return packet;
}

inline std::vector<std::uint8_t> make_packet(std::uint8_t type, std::uint8_t status, std::uint8_t id,
                                             const std::vector<std::uint8_t>& payload) {
    const std::size_t length = payload.size() + 8;
    std::vector<std::uint8_t> p = {type, status, static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length), 0, 0, id, 0};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

}  // namespace quorvel::tds_client::client::testing
