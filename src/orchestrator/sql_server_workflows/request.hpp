#pragma once
// OutputRequest: one output handed to the workflows, built afresh for every call and owned by it.
#include <optional>
#include <string>

#include "orchestrator/session/table.hpp"
#include "report/connection.hpp"
#include "report/vocabulary.hpp"

namespace quorvel::orchestrator {

using report::RunMode;

struct OutputRequest {
  LazyTable table;
  std::string output_name;  // the output's own name, else its target table
  std::optional<std::string> target_schema;
  std::string target_table;
  // The output's own connection; absent: the session's default connection applies.
  std::optional<report::MssqlConnectionConfig> connection;
  report::LoadMode load_mode = report::LoadMode::AppendExisting;
  RunMode run_mode = RunMode::Execute;

  // The target as connection resolution takes it.
  report::OutputTarget output_target() const;
};

}  // namespace quorvel::orchestrator
