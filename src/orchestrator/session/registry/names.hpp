#pragma once
// The session's registries use the source-name rules of the report layer under their own names.
#include "report/source_names.hpp"

namespace quorvel::orchestrator {

using report::CoreError;
using report::fold_name;
using report::is_reserved_source_keyword;
using report::names_equal;
using report::validate_source_name;
using report::validate_source_names;

}  // namespace quorvel::orchestrator
