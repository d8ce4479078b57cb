// Name lookups of a connect: on the threads for blocking work an io_context was given, an address
// without any, the resolver's own text for a name that does not resolve, and a thread that cannot be
// had as the connect's error.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "tds_client/client/loopback.hpp"
#include "tds_client/client/net.hpp"

namespace quorvel::tds_client::client {
namespace {

// Blocking work on a thread of its own; counts the jobs, or refuses every one as a pool that cannot
// start a thread does (std::system_error, EAGAIN).
class BlockingThreads {
 public:
  class Executor {
   public:
    explicit Executor(BlockingThreads& owner) noexcept : owner_(&owner) {}
    asio::execution_context& query(asio::execution::context_t) const noexcept { return owner_->io_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    Executor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F&& f) const {
      if (owner_->refuse_) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++owner_->jobs_;
      asio::post(owner_->io_, std::forward<F>(f));
    }
    friend bool operator==(const Executor&, const Executor&) noexcept = default;

   private:
    BlockingThreads* owner_;
  };

  explicit BlockingThreads(bool refuse = false) : refuse_(refuse), thread_([this] { io_.run(); }) {}
  ~BlockingThreads() {
    guard_.reset();
    thread_.join();
  }
  Executor executor() { return Executor(*this); }
  int jobs() const { return jobs_; }

 private:
  bool refuse_;
  std::atomic<int> jobs_{0};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

struct Listener {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

std::expected<asio::ip::tcp::socket, TdsError> connect_on(asio::io_context& io, ServerAddress address) {
  std::optional<std::expected<asio::ip::tcp::socket, TdsError>> result;
  testing::run(io, [&]() -> asio::awaitable<void> { result = co_await open_tcp(address, std::chrono::seconds(5)); });
  return std::move(*result);
}

const std::string kNotFound = asio::error::make_error_code(asio::error::host_not_found).message();

TEST(Lookup, NamesAreLookedUpOnTheGivenBlockingThreadsAndAddressesNotAtAll) {
  Listener listener;
  BlockingThreads blocking;
  asio::io_context io;
  run_lookups_on(io, blocking.executor());
  struct Case {
    std::string host;
    int lookups;  // jobs on the blocking threads
  };
  for (const Case& c : {Case{"localhost", 1}, Case{"127.0.0.1", 0}}) {
    SCOPED_TRACE(c.host);
    const int before = blocking.jobs();
    auto socket = connect_on(io, {c.host, listener.port()});
    ASSERT_TRUE(socket.has_value()) << socket.error().display();
    EXPECT_EQ(socket->remote_endpoint().address().to_string(), "127.0.0.1");
    EXPECT_EQ(blocking.jobs() - before, c.lookups);
  }
}

TEST(Lookup, ANameThatDoesNotResolveKeepsTheResolversText) {
  for (const bool given_threads : {true, false}) {
    SCOPED_TRACE(given_threads);
    BlockingThreads blocking;
    asio::io_context io;
    if (given_threads) run_lookups_on(io, blocking.executor());
    auto socket = connect_on(io, {"no-such-host.invalid", 1433});
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().kind(), TdsError::Kind::Io);
    EXPECT_EQ(socket.error().io_kind(), tds::IoKind::InvalidInput);
    EXPECT_EQ(socket.error().text(), kNotFound);
    EXPECT_EQ(blocking.jobs(), given_threads ? 1 : 0);
  }
}

TEST(Lookup, BlockingThreadsThatCannotTakeTheLookupFailItAndTheContextGoesOn) {
  Listener listener;
  BlockingThreads refusing(true);
  asio::io_context io;
  run_lookups_on(io, refusing.executor());
  auto refused = connect_on(io, {"localhost", listener.port()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TdsError::Kind::Io);
  EXPECT_EQ(refused.error().text(),
            "no thread could be started to look up localhost: " +
                std::make_error_code(std::errc::resource_unavailable_try_again).message());
  // An address needs no thread; and threads that take the lookup again serve it.
  EXPECT_TRUE(connect_on(io, {"127.0.0.1", listener.port()}).has_value());
  BlockingThreads working;
  run_lookups_on(io, working.executor());
  EXPECT_TRUE(connect_on(io, {"localhost", listener.port()}).has_value());
  EXPECT_EQ(working.jobs(), 1);
}

}  // namespace
}  // namespace quorvel::tds_client::client
