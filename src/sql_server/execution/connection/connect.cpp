#include "sql_server/execution/connection/connect.hpp"

#include <system_error>

#include "sql_server/execution/write_failure.hpp"
#include "tds_client/client/config.hpp"
#include "tds_client/client/net.hpp"

namespace quorvel::sql_server {

using arrow_mssql::MssqlWriteError;
namespace tc = tds_client::client;
using Clock = std::chrono::steady_clock;

namespace {

// A failed resolve or TCP connect: the client's I/O error keeps the system's own text ("Connection
// refused", "Network is unreachable", the resolver's reason); the code only classifies it.
MssqlWriteError tcp_failure(const tds::TdsError& error) {
  std::error_code code;
  switch (error.io_kind()) {
    case tds::IoKind::ConnectionRefused: code = std::make_error_code(std::errc::connection_refused); break;
    case tds::IoKind::ConnectionReset: code = std::make_error_code(std::errc::connection_reset); break;
    case tds::IoKind::ConnectionAborted: code = std::make_error_code(std::errc::connection_aborted); break;
    case tds::IoKind::TimedOut: code = std::make_error_code(std::errc::timed_out); break;
    case tds::IoKind::BrokenPipe: code = std::make_error_code(std::errc::broken_pipe); break;
    case tds::IoKind::InvalidInput: code = std::make_error_code(std::errc::invalid_argument); break;
    default: code = std::make_error_code(std::errc::io_error); break;
  }
  return MssqlWriteError::ConnectionTcpConnect{code, error.kind() == tds::TdsError::Kind::Io ? error.text() : error.display()};
}

std::chrono::milliseconds left_until(std::optional<Clock::time_point> deadline, std::chrono::milliseconds whole) {
  if (!deadline) return whole;
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()),
                  std::chrono::milliseconds(1));
}

}  // namespace

asio::awaitable<std::expected<tc::TdsClient, MssqlWriteError>> open_target_connection(
    std::string_view connection_string, std::optional<support::CancellationToken> cancellation) {
  auto config = tc::parse_connection_string(connection_string);
  if (!config) {
    co_return std::unexpected(MssqlWriteError(MssqlWriteError::InvalidConnectionString{std::move(config.error().reason)}));
  }
  config->cancellation = std::move(cancellation);
  auto cancelled = [&] { return config->cancellation && config->cancellation->cancelled(); };
  // Resolve, TCP and login share one connect timeout.
  const auto whole = config->timeouts.connect;
  const auto deadline = whole.count() > 0 ? std::optional(Clock::now() + whole) : std::nullopt;
  if (cancelled()) co_return std::unexpected(MssqlWriteError(MssqlWriteError::ConnectionTcpConnect{
      std::make_error_code(std::errc::operation_canceled), tc::cancelled_error().text()}));
  auto address = co_await tc::resolve_server_address(*config);
  if (!address) co_return std::unexpected(tcp_failure(address.error()));
  if (cancelled()) co_return std::unexpected(MssqlWriteError(MssqlWriteError::ConnectionTcpConnect{
      std::make_error_code(std::errc::operation_canceled), tc::cancelled_error().text()}));
  auto socket = co_await tc::open_tcp(*address, left_until(deadline, whole));
  if (!socket) co_return std::unexpected(tcp_failure(socket.error()));
  if (deadline) config->timeouts.connect = left_until(deadline, whole);
  auto client = co_await tc::TdsClient::connect(std::move(*config), std::move(*socket));
  if (!client) co_return std::unexpected(MssqlWriteError(MssqlWriteError::ConnectionClientSetup{std::move(client.error())}));
  co_return std::move(*client);
}

CoreError connect_phase_failure(const SqlTargetPlan& plan, CleanupStatus cleanup, PhaseTimingReport failed_timing,
                                const MssqlWriteError& error) {
  auto progress = nothing_written_progress(false, cleanup);
  progress.phase_timings.push_back(std::move(failed_timing));
  return write_phase_failure(plan, MssqlWritePhase::Connect, std::move(progress), error);
}

asio::awaitable<std::expected<ConnectedClient, CoreError>> connect_target_client(
    const SqlTargetPlan& plan, std::string_view connection_string, std::optional<support::CancellationToken> cancellation) {
  auto timer = report::PhaseTimer::start_now("sql_server_connection");
  auto client = co_await open_target_connection(connection_string, std::move(cancellation));
  if (!client) {
    co_return std::unexpected(connect_phase_failure(plan, cleanup_not_run_status(plan.identity().load_mode),
                                                    timer.failed(), client.error()));
  }
  co_return ConnectedClient{std::move(*client), timer.completed()};
}

}  // namespace quorvel::sql_server
