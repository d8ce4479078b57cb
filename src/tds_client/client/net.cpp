/*
 * Turns a host, and possibly an instance name, into a connected TCP socket. The port is settled
 * first, by asking the Browser over UDP when only an instance is configured, and open_tcp then
 * tries the host's addresses in order. Both steps find addresses through look_up, which takes a
 * literal address as it is, or else uses the threads registered with run_lookups_on, or else
 * Asio's resolver thread. The registered executor is read at each lookup, so registering one
 * affects only lookups that start afterwards.
 */
#include "tds_client/client/net.hpp"

#include <charconv>
#include <exception>
#include <format>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "support/offload.hpp"
#include "tds_client/client/channel.hpp"

namespace quorvel::tds_client::client {

namespace {

// Turns a timeout of zero or less, which means no limit, into 365 days, because cancel_after with
// zero would end the wait at once.
std::chrono::milliseconds or_forever(std::chrono::milliseconds t) {
    return t.count() > 0 ? t : std::chrono::milliseconds(std::chrono::hours(24 * 365));
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: passing a negative char to std::tolower is undefined.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The threads a runtime gave its io_context for name lookups (run_lookups_on).
class LookupThreads final : public asio::execution_context::service {
 public:
    // Asio finds a service in a context by this id, which gives each io_context its own
    // LookupThreads.
    static asio::execution_context::id id;

    explicit LookupThreads(asio::execution_context& owner) : service(owner) {}

    void set(asio::any_io_executor blocking) {
        // Guards against one thread registering an executor while a lookup on another copies it.
        std::lock_guard lock(mutex_);
        blocking_ = std::move(blocking);
    }
    asio::any_io_executor get() const {
        std::lock_guard lock(mutex_);
        return blocking_;
    }

 private:
    // Asio calls this while the context is torn down; letting go of the executor here ends the
    // service's hold on the blocking threads.
    void shutdown() override { set({}); }

    mutable std::mutex mutex_;
    asio::any_io_executor blocking_;
};

asio::execution_context::id LookupThreads::id;

template <class Protocol>
using Endpoints = std::vector<typename Protocol::endpoint>;

// What to look up; `protocol` narrows the family (the Browser is asked over IPv4).
template <class Protocol>
struct Lookup {
    std::string host;
    std::uint16_t port = 0;
    std::optional<Protocol> protocol;

    // The resolver takes the service as text, so port 1433 is passed as "1433".
    std::string service() const { return std::to_string(port); }
};

// The list is empty when the code is set; it is checked for being empty without an error as well,
// in look_up.
template <class Protocol>
using Found = std::pair<std::error_code, Endpoints<Protocol>>;

template <class Protocol>
Endpoints<Protocol> endpoints_of(const typename Protocol::resolver::results_type& results) {
    Endpoints<Protocol> out;
    // The resolver's order is kept, and open_tcp tries the addresses in that order.
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
}

// The lookup on the calling thread (a blocking one): Asio's synchronous resolve starts no thread.
template <class Protocol>
Found<Protocol> look_up_here(const asio::any_io_executor& ex, const Lookup<Protocol>& lookup) {
    typename Protocol::resolver resolver(ex);
    std::error_code ec;
    auto results = lookup.protocol ? resolver.resolve(*lookup.protocol, lookup.host, lookup.service(), ec)
                                   : resolver.resolve(lookup.host, lookup.service(), ec);
    return {ec, ec ? Endpoints<Protocol>{} : endpoints_of<Protocol>(results)};
}

// The lookup on Asio's resolver thread, which the first lookup of a context starts. A start that
// fails throws out of the initiation, where the awaiting coroutine cannot catch it: it is caught
// there and rethrown in the coroutine, whose handler is held apart so that it still completes.
template <class Protocol>
asio::awaitable<Found<Protocol>> look_up_on_asio_thread(const Lookup<Protocol>& lookup) {
    using Results = typename Protocol::resolver::results_type;
    auto ex = co_await asio::this_coro::executor;
    typename Protocol::resolver resolver(ex);
    // With use_awaitable, a non-null exception_ptr is thrown in the coroutine and the other two
    // arguments come back as a tuple, which is why three parameters yield two names.
    auto [ec, results] = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                       void(std::exception_ptr, std::error_code, Results)>(
        [&resolver, &lookup](auto handler) {
            // Read before the handler is moved away on the next line; the catch block needs it to
            // resume on the right executor.
            auto resume = asio::get_associated_executor(handler);
            // Shared because the handler can only be moved, while both the callback and the catch
            // block need to reach it. Just one of them calls it: a start that throws never runs
            // the callback.
            auto waiting = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
            auto done = [waiting](std::error_code e, Results r) {
                std::move(**waiting)(std::exception_ptr(), e, std::move(r));
            };
            try {
                if (lookup.protocol) {
                    resolver.async_resolve(*lookup.protocol, lookup.host, lookup.service(), std::move(done));
                } else {
                    resolver.async_resolve(lookup.host, lookup.service(), std::move(done));
                }
            } catch (...) {
                // Posted, not called directly, because an asynchronous operation must not complete
                // from inside its own initiating function.
                asio::post(resume, [waiting, error = std::current_exception()] {
                    std::move(**waiting)(error, std::error_code(), Results());
                });
            }
        },
        asio::use_awaitable);
    co_return Found<Protocol>{ec, ec ? Endpoints<Protocol>{} : endpoints_of<Protocol>(results)};
}

// The addresses `lookup.host` names (an address as it stands, with no lookup). A failed lookup
// keeps the resolver's own text ("Host not found (authoritative)"); a thread the lookup could not
// have is the lookup's error.
template <class Protocol>
asio::awaitable<std::expected<Endpoints<Protocol>, TdsError>> look_up(Lookup<Protocol> lookup) {
    std::error_code not_numeric;
    const auto ip = asio::ip::make_address(lookup.host, not_numeric);
    if (!not_numeric && (!lookup.protocol || lookup.protocol->family() == (ip.is_v4() ? AF_INET : AF_INET6)))
        co_return Endpoints<Protocol>{typename Protocol::endpoint(ip, lookup.port)};
    auto ex = co_await asio::this_coro::executor;
    auto& context = asio::query(ex, asio::execution::context);
    asio::any_io_executor blocking;
    // The check comes first because use_service would create the service in a context that never
    // registered one. An empty executor selects Asio's thread below.
    if (asio::has_service<LookupThreads>(context)) blocking = asio::use_service<LookupThreads>(context).get();
    std::optional<Found<Protocol>> found;
    std::optional<TdsError> failed;
    try {
        if (blocking) {
            // The lambda holds copies, so the blocking thread does not depend on this coroutine's
            // frame.
            found = co_await support::run_blocking_on(blocking, [ex, lookup] { return look_up_here(ex, lookup); });
        } else {
            found = co_await look_up_on_asio_thread(lookup);
        }
    } catch (const std::system_error& e) {
        // std::system_error is also a std::exception, so its handler has to stand first for the
        // code's message to be used.
        failed = TdsError::io(tds::IoKind::Other, std::format("no thread could be started to look up {}: {}",
                                                              lookup.host, e.code().message()));
    } catch (const std::exception& e) {
        failed = TdsError::io(tds::IoKind::Other, std::format("looking up {} failed: {}", lookup.host, e.what()));
    }
    // Tested before `found`, which holds nothing when an exception was caught.
    if (failed) co_return std::unexpected(std::move(*failed));
    if (found->first) co_return std::unexpected(TdsError::io(tds::IoKind::InvalidInput, found->first.message()));
    if (found->second.empty())
        co_return std::unexpected(TdsError::io(tds::IoKind::InvalidInput, "could not resolve to any address"));
    co_return std::move(found->second);
}

}  // namespace

void run_lookups_on(asio::execution_context& context, asio::any_io_executor blocking) {
    // The first call creates the service; a later call replaces the executor.
    asio::use_service<LookupThreads>(context).set(std::move(blocking));
}

// For instance "sales", the text "InstanceName;SALES;tcp;1435;;" is cut at ";;" and read as the
// pairs InstanceName=SALES and tcp=1435, which gives 1435. A matching record without a usable port
// does not end the search.
std::optional<std::uint16_t> parse_browser_response(std::string_view text, std::string_view instance) {
    // "ServerName;H;InstanceName;I;IsClustered;No;Version;V;tcp;1433;;" possibly several instances,
    // each ended by ";;".
    while (!text.empty()) {
        std::size_t end = text.find(";;");
        std::string_view record = text.substr(0, end);
        // A last record without its ";;" is still read, and the emptied text then ends the loop.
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
            // The whole value must be a number from 1 to 65535: "1433x" stops before the end,
            // "70000" is out of range, and both are passed over.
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
    // The family must match the IPv4 socket opened below, which cannot send to an IPv6 address.
    auto endpoints = co_await look_up(Lookup<asio::ip::udp>{host, browser_port, asio::ip::udp::v4()});
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    asio::ip::udp::socket socket(ex);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) co_return std::unexpected(io_error_from(ec, false));
    // Instance "SALES" makes seven bytes: 04 53 41 4C 45 53 00.
    std::vector<std::uint8_t> request;
    request.push_back(0x04);  // CLNT_UCAST_INST
    request.insert(request.end(), instance.begin(), instance.end());
    request.push_back(0);
    // There is a first element, since look_up reports an empty result as an error.
    auto target = endpoints->front();
    auto [sec, sent] = co_await socket.async_send_to(asio::buffer(request), target,
                                                     asio::as_tuple(asio::use_awaitable));
    if (sec) co_return std::unexpected(io_error_from(sec, false));
    // A UDP datagram cannot be longer than this, so the reply is not cut off.
    std::vector<std::uint8_t> reply(65535);
    asio::ip::udp::endpoint from;
    // The timeout covers this wait for the reply and starts here.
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
    // Bytes 2C 01 give 0x2C + 0x100 = 300. If only 103 bytes arrived, the text is limited to 100;
    // the check for three bytes above keeps n - 3 from wrapping.
    const std::size_t size = reply[1] | (std::size_t{reply[2]} << 8);
    const std::size_t avail = std::min(size, n - 3);
    auto port = parse_browser_response(
        std::string_view(reinterpret_cast<const char*>(reply.data() + 3), avail), instance);
    if (!port)
        co_return std::unexpected(TdsError::protocol(
            std::format("SQL Server Browser reports no TCP port for instance {}", instance)));
    co_return *port;
}

// `config` is held by reference across the waits, so the caller must keep it alive until the
// result is there.
asio::awaitable<std::expected<ServerAddress, TdsError>> resolve_server_address(const TdsConfig& config) {
    ServerAddress address{config_host(config), config_port(config)};
    if (!config.port && config.instance_name) {
        // Until here the address holds 1434 from config_port; the Browser's answer replaces it,
        // and a failed query returns its error instead of that port.
        auto port = co_await browser_instance_port(address.host, *config.instance_name, config.timeouts.connect);
        if (!port) co_return std::unexpected(port.error());
        address.port = *port;
    }
    co_return address;
}

asio::awaitable<std::expected<asio::ip::tcp::socket, TdsError>> open_tcp(const ServerAddress& address,
                                                                         std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto endpoints = co_await look_up(Lookup<asio::ip::tcp>{address.host, address.port, std::nullopt});
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    std::optional<TdsError> last;
    // Each address gets a fresh socket and the full timeout, so three silent addresses at 15
    // seconds take up to 45 seconds.
    for (const auto& endpoint : *endpoints) {
        asio::ip::tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(
            endpoint, asio::cancel_after(or_forever(timeout), asio::as_tuple(asio::use_awaitable)));
        if (!ec) {
            // An error from the option goes into `ec` and is not returned, since the connection
            // works without it.
            socket.set_option(asio::ip::tcp::no_delay(true), ec);
            co_return std::move(socket);
        }
        last = ec == asio::error::operation_aborted
                   ? TdsError::io(tds::IoKind::TimedOut,
                                  std::format("connecting to {}:{} timed out", address.host, address.port))
                   : io_error_from(ec, false);
    }
    // Set by now, because the list is not empty and each failed attempt stores its error; the
    // caller sees that of the last address.
    co_return std::unexpected(*last);
}

}  // namespace quorvel::tds_client::client
