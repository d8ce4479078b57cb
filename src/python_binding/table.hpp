#pragma once
// Table and MssqlOutputSpec: creation of their objects and the request an output spec becomes.
#include "orchestrator/sql_server_workflows/request.hpp"
#include "python_binding/objects.hpp"

namespace quorvel::python_binding {

Ref new_table_object(Ref session, orchestrator::LazyTable table);

// Copies an output's fields into a fresh request; never fails.
orchestrator::OutputRequest output_request_from_spec(const OutputSpecValue& spec, report::RunMode mode);

}  // namespace quorvel::python_binding
