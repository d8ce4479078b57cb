#pragma once
// What a stopped write had already committed, as notes on the KeyboardInterrupt it raises: whoever
// reads the traceback sees which outputs landed (running an append again would duplicate its rows).
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/core_error.hpp"
#include "report/sql_server/write.hpp"
#include "report/write_all.hpp"

namespace quorvel::python_binding {

// "output 'o' was committed before the interrupt: 10 rows written to dbo.t", one per committed output;
// "output 'o' may have been committed before the interrupt: ..." for an append whose whole load had
// gone out when the interrupt cut the wait for the server's reply short.
std::vector<std::string> committed_notes(const std::expected<report::MssqlWriteReport, report::CoreError>& result);
// The succeeded outputs of the report, or those a failed write_all lists in its context.
std::vector<std::string> committed_notes(const std::expected<report::WriteAllReport, report::CoreError>& result);

}  // namespace quorvel::python_binding
