#pragma once
// Target row-count validation: the before-write count of an append, the count after the load, the
// comparison per load mode and the outcome recorded in the write report.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "sql_server/execution/lifecycle/prepare.hpp"

namespace quorvel::sql_server {

enum class TargetValidationMode : std::uint8_t { Disabled, ValidateIfPossible, Require };

struct RowCountFailure {
  std::string message;  // escaped
  report::ValidationReason reason = report::ValidationReason::CapabilityUnavailable;
  std::optional<report::ErrorSource> cause;  // the query's error
};

struct BeforeWriteNotTaken {};
struct BeforeWriteCounted { std::uint64_t count = 0; };
struct BeforeWriteQueryFailed { RowCountFailure failure; };
using BeforeWriteCount = std::variant<BeforeWriteNotTaken, BeforeWriteCounted, BeforeWriteQueryFailed>;

RowCountFailure row_count_failure(const arrow_mssql::MssqlWriteError& error);

asio::awaitable<std::expected<std::uint64_t, RowCountFailure>> query_target_row_count(
    tds_client::client::TdsClient& client, const PreparedTarget& prepared);

// Before the load: NotTaken, Counted, QueryFailed, or (under require) the failure that ends the write.
asio::awaitable<std::expected<BeforeWriteCount, CoreError>> before_write_count(tds_client::client::TdsClient& client,
                                                                              const SqlTargetPlan& plan,
                                                                              const PreparedTarget& prepared,
                                                                              TargetValidationMode mode);

// After the load: the report with its validation outcome, or the validation-phase failure.
asio::awaitable<std::expected<MssqlWriteReport, CoreError>> validate_target(tds_client::client::TdsClient& client,
                                                                           const SqlTargetPlan& plan,
                                                                           const PreparedTarget& prepared,
                                                                           MssqlWriteReport report,
                                                                           const BeforeWriteCount& before,
                                                                           TargetValidationMode mode);

CoreError validation_failure(const MssqlOutputIdentity& identity, const MssqlWriteReport& report, std::string message,
                             std::optional<report::ErrorSource> cause = std::nullopt);
MssqlWriteReport emit_validation_outcome(const MssqlOutputIdentity& identity, MssqlWriteReport report);
CoreError required_validation_unavailable(const SqlTargetPlan& plan, const PreparedTarget& prepared,
                                          report::ValidationReason reason, std::string message,
                                          std::optional<report::ErrorSource> cause = std::nullopt);

}  // namespace quorvel::sql_server
