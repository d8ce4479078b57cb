#include "tds_client/client/net.hpp"

#include <charconv>
#include <format>

#include "tds_client/client/channel.hpp"

namespace quorvel::tds_client::client {

namespace {

std::chrono::milliseconds or_forever(std::chrono::milliseconds t) {
    return t.count() > 0 ? t : std::chrono::milliseconds(std::chrono::hours(24 * 365));
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint16_t> parse_browser_response(std::string_view text, std::string_view instance) {
    // "ServerName;H;InstanceName;I;IsClustered;No;Version;V;tcp;1433;;" possibly several instances,
    // each ended by ";;".
    while (!text.empty()) {
        std::size_t end = text.find(";;");
        std::string_view record = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
        std::optional<std::string_view> name, tcp;
        while (!record.empty()) {
            std::size_t k = record.find(';');
            std::string_view key = record.substr(0, k);
            if (k == std::string_view::npos) break;
            record.remove_prefix(k + 1);
            std::size_t v = record.find(';');
            std::string_view value = record.substr(0, v);
            record = v == std::string_view::npos ? std::string_view() : record.substr(v + 1);
            if (iequals(key, "InstanceName")) name = value;
            if (iequals(key, "tcp")) tcp = value;
        }
        if (name && tcp && iequals(*name, instance)) {
            std::uint16_t port = 0;
            auto [p, ec] = std::from_chars(tcp->data(), tcp->data() + tcp->size(), port);
            if (ec == std::errc() && p == tcp->data() + tcp->size() && port != 0) return port;
        }
    }
    return std::nullopt;
}

asio::awaitable<std::expected<std::uint16_t, TdsError>> browser_instance_port(std::string host,
                                                                              std::string instance,
                                                                              std::chrono::milliseconds timeout,
                                                                              std::uint16_t browser_port) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(asio::ip::udp::v4(), host, std::to_string(browser_port),
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec || endpoints.empty())
        co_return std::unexpected(TdsError::io(tds::IoKind::InvalidInput, "could not resolve to any address"));
    asio::ip::udp::socket socket(ex);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) co_return std::unexpected(io_error_from(ec, false));
    std::vector<std::uint8_t> request;
    request.push_back(0x04);  // CLNT_UCAST_INST
    request.insert(request.end(), instance.begin(), instance.end());
    request.push_back(0);
    auto target = endpoints.begin()->endpoint();
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(request), target,
                                                     asio::as_tuple(asio::use_awaitable));
    if (sec) co_return std::unexpected(io_error_from(sec, false));
    std::vector<std::uint8_t> reply(65535);
    asio::ip::udp::endpoint from;
    auto [recv_ec, n] = co_await socket.async_receive_from(
        asio::buffer(reply), from, asio::cancel_after(or_forever(timeout), asio::as_tuple(asio::use_awaitable)));
    if (recv_ec == asio::error::operation_aborted)
        co_return std::unexpected(TdsError::io(
            tds::IoKind::TimedOut,
            std::format("SQL Server Browser on {}:{} did not answer for instance {}", host, browser_port, instance)));
    if (recv_ec) co_return std::unexpected(io_error_from(recv_ec, false));
    // SVR_RESP: 0x05, u16 little-endian size, then the text.
    if (n < 3 || reply[0] != 0x05)
        co_return std::unexpected(TdsError::protocol("malformed SQL Server Browser response"));
    const std::size_t size = reply[1] | (std::size_t{reply[2]} << 8);
    const std::size_t avail = std::min(size, n - 3);
    auto port = parse_browser_response(
        std::string_view(reinterpret_cast<const char*>(reply.data() + 3), avail), instance);
    if (!port)
        co_return std::unexpected(TdsError::protocol(
            std::format("SQL Server Browser reports no TCP port for instance {}", instance)));
    co_return *port;
}

asio::awaitable<std::expected<ServerAddress, TdsError>> resolve_server_address(const TdsConfig& config) {
    ServerAddress address{config_host(config), config_port(config)};
    if (!config.port && config.instance_name) {
        auto port = co_await browser_instance_port(address.host, *config.instance_name, config.timeouts.connect);
        if (!port) co_return std::unexpected(port.error());
        address.port = *port;
    }
    co_return address;
}

asio::awaitable<std::expected<asio::ip::tcp::socket, TdsError>> open_tcp(const ServerAddress& address,
                                                                         std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::error_code parse_ec;
    auto ip = asio::ip::make_address(address.host, parse_ec);
    if (!parse_ec) {
        endpoints.emplace_back(ip, address.port);
    } else {
        asio::ip::tcp::resolver resolver(ex);
        auto [ec, results] = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                             asio::as_tuple(asio::use_awaitable));
        // The resolver's own text says why the name did not resolve.
        if (ec) co_return std::unexpected(TdsError::io(tds::IoKind::InvalidInput, ec.message()));
        for (const auto& r : results) endpoints.push_back(r.endpoint());
        if (endpoints.empty())
            co_return std::unexpected(TdsError::io(tds::IoKind::InvalidInput, "could not resolve to any address"));
    }
    std::optional<TdsError> last;
    for (const auto& endpoint : endpoints) {
        asio::ip::tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(
            endpoint, asio::cancel_after(or_forever(timeout), asio::as_tuple(asio::use_awaitable)));
        if (!ec) {
            socket.set_option(asio::ip::tcp::no_delay(true), ec);
            co_return std::move(socket);
        }
        last = ec == asio::error::operation_aborted
                   ? TdsError::io(tds::IoKind::TimedOut,
                                  std::format("connecting to {}:{} timed out", address.host, address.port))
                   : io_error_from(ec, false);
    }
    co_return std::unexpected(*last);
}

}  // namespace quorvel::tds_client::client
