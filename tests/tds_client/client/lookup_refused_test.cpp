// A name lookup on an io_context without threads for blocking work starts Asio's resolver thread:
// when that thread cannot be started, the lookup fails with the refusal and the context goes on.
#include <gtest/gtest.h>

#include <optional>
#include <system_error>

#include "support/refused_threads.hpp"
#include "tds_client/client/loopback.hpp"
#include "tds_client/client/net.hpp"

namespace quorvel::tds_client::client {
namespace {

TEST(LookupRefused, AResolverThreadThatCannotStartFailsTheLookupAndTheNextOneStartsIt) {
  asio::io_context listening;
  asio::ip::tcp::acceptor acceptor(listening, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const ServerAddress address{"localhost", acceptor.local_endpoint().port()};
  asio::io_context io;
  std::optional<std::expected<asio::ip::tcp::socket, TdsError>> refused, later;
  {
    quorvel::testing::RefusedThreads refusing;
    testing::run(io, [&]() -> asio::awaitable<void> { refused = co_await open_tcp(address, std::chrono::seconds(5)); });
    EXPECT_EQ(refusing.asked(), 1);
  }
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().text(), "no thread could be started to look up localhost: " +
                                         std::make_error_code(std::errc::resource_unavailable_try_again).message());
  testing::run(io, [&]() -> asio::awaitable<void> { later = co_await open_tcp(address, std::chrono::seconds(5)); });
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->has_value()) << later->error().display();
}

}  // namespace
}  // namespace quorvel::tds_client::client
