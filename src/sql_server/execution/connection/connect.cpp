#include "sql_server/execution/connection/connect.hpp"

#include <system_error>

#include "sql_server/execution/write_failure.hpp"
#include "tds_client/client/config.hpp"
#include "tds_client/client/net.hpp"

namespace quorvel::sql_server {

using arrow_mssql::MssqlWriteError;
namespace tc = tds_client::client;

namespace {

class ConnectCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvel.connect"; }
  std::string message(int) const override { return "could not resolve to any address"; }
};

const ConnectCategory& connect_category() {
  static const ConnectCategory category;
  return category;
}

// The I/O error of a failed resolve or TCP connect, as an error code.
std::error_code tcp_error_code(const tds::TdsError& error) {
  if (error.text() == "could not resolve to any address") return {1, connect_category()};
  switch (error.io_kind()) {
    case tds::IoKind::ConnectionRefused: return std::make_error_code(std::errc::connection_refused);
    case tds::IoKind::ConnectionReset: return std::make_error_code(std::errc::connection_reset);
    case tds::IoKind::ConnectionAborted: return std::make_error_code(std::errc::connection_aborted);
    case tds::IoKind::TimedOut: return std::make_error_code(std::errc::timed_out);
    case tds::IoKind::BrokenPipe: return std::make_error_code(std::errc::broken_pipe);
    case tds::IoKind::InvalidInput: return std::make_error_code(std::errc::invalid_argument);
    default: return std::make_error_code(std::errc::host_unreachable);
  }
}

}  // namespace

asio::awaitable<std::expected<tc::TdsClient, MssqlWriteError>> open_target_connection(std::string_view connection_string) {
  auto config = tc::config_from_ado_string(connection_string);
  if (!config) co_return std::unexpected(MssqlWriteError(MssqlWriteError::InvalidConnectionString{}));
  auto address = co_await tc::resolve_server_address(*config);
  if (!address) co_return std::unexpected(MssqlWriteError(MssqlWriteError::ConnectionTcpConnect{tcp_error_code(address.error())}));
  auto socket = co_await tc::open_tcp(*address, config->timeouts.connect);
  if (!socket) co_return std::unexpected(MssqlWriteError(MssqlWriteError::ConnectionTcpConnect{tcp_error_code(socket.error())}));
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

asio::awaitable<std::expected<ConnectedClient, CoreError>> connect_target_client(const SqlTargetPlan& plan,
                                                                                std::string_view connection_string) {
  auto timer = report::PhaseTimer::start_now("sql_server_connection");
  auto client = co_await open_target_connection(connection_string);
  if (!client) {
    co_return std::unexpected(connect_phase_failure(plan, cleanup_not_run_status(plan.identity().load_mode),
                                                    timer.failed(), client.error()));
  }
  co_return ConnectedClient{std::move(*client), timer.completed()};
}

}  // namespace quorvel::sql_server
