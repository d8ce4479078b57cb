/*
 * Builds the Python types `Table` and `MssqlOutputSpec`, which carry lazy tables from a session to
 * SQL Server outputs. A method binds its Python arguments to slots, borrows its own object,
 * converts the slots to C++ values and only then works with the session. `to_mssql` stops at a
 * checked spec, while `write_to_mssql` goes through the same checks, turns the spec into an
 * `OutputRequest` and runs it. An empty `Ref` tells the caller that the call failed. The type
 * objects sit in function-local statics.
 */
#include "python_binding/table.hpp"

#include <format>

#include "orchestrator/sql_server_workflows/entry_points.hpp"
#include "python_binding/committed_notes.hpp"
#include "python_binding/exception.hpp"
#include "python_binding/options.hpp"
#include "python_binding/repr_text.hpp"
#include "python_binding/report_values.hpp"
#include "report/dry_run.hpp"
#include "report/sql_server/write.hpp"
#include "support/unicode_space.hpp"

namespace quorvel::python_binding {
namespace {

using orchestrator::LazyTable;
using orchestrator::TableKind;

// Copies of the Python arguments that `to_mssql` and `write_to_mssql` share. The optionals keep
// "not given" apart from "given as empty text": an empty `name` stays the output name and does not
// fall back to the table.
struct TargetArguments {
  std::string schema;
  std::string table;
  std::string load_mode;
  std::optional<std::string> name;
  std::optional<std::string> connection_string;
};

// Binds schema, table, load_mode, then the optional texts at `name_index` and `connection_index`.
bool convert_target(PyObject* const* values, std::size_t name_index, std::size_t connection_index,
                    TargetArguments& out) {
  // The first three slots are read without a null check, so callers must declare these parameters
  // as required. Conversion stops at the first argument that fails.
  if (!convert_str(values[0], "schema", out.schema) || !convert_str(values[1], "table", out.table) ||
      !convert_str(values[2], "load_mode", out.load_mode)) {
    return false;
  }
  // The two positions come from the caller because `dry_run` shifts them: 3 and 4 for `to_mssql`,
  // 4 and 5 for `write_to_mssql`.
  for (auto [index, field, argument] : {std::tuple{name_index, &out.name, "name"},
                                        std::tuple{connection_index, &out.connection_string, "connection_string"}}) {
    // An explicit `None` counts as omitted and leaves the optional empty.
    if (values[index] == nullptr || values[index] == Py_None) continue;
    // The optional needs a string inside before `convert_str` can write to it. After a failed
    // conversion `out` is partly filled and must be dropped.
    field->emplace();
    if (!convert_str(values[index], argument, **field)) return false;
  }
  return true;
}

// Checks the target and builds the spec, or raises a Python error and returns nothing. The checks
// run in a fixed order and the first failure wins: dots, blank schema, blank table, load mode,
// connection string. For example, schema `sales.dbo` with an unknown load mode is reported as
// `dotted_target_name`.
std::optional<OutputSpecValue> new_mssql_output_spec(PyObject* session, const LazyTable& table,
                                                     TargetArguments arguments) {
  for (auto [argument, text] : {std::pair{"schema", &arguments.schema}, std::pair{"table", &arguments.table}}) {
    if (text->find('.') != std::string::npos) {
      raise_error("config", "dotted_target_name",
                  std::format("`{}` must be passed separately and must not contain `.`", argument));
      return std::nullopt;
    }
  }
  // Blank text is refused as well as empty text, though the message speaks only of empty.
  if (support::is_blank(arguments.schema)) {
    raise_core_error(report::CoreError::MssqlTargetConfig{"target.schema", "schema must not be empty"});
    return std::nullopt;
  }
  if (support::is_blank(arguments.table)) {
    raise_core_error(report::CoreError::MssqlTargetConfig{"target.table", "table must not be empty"});
    return std::nullopt;
  }
  auto load_mode = report::parse_load_mode(arguments.load_mode);
  if (!load_mode) {
    raise_error("config", "invalid_load_mode", std::format("invalid `load_mode` value `{}`", arguments.load_mode));
    return std::nullopt;
  }
  // Stays empty when no connection string was passed, and the spec then carries no override.
  std::optional<report::MssqlConnectionConfig> connection;
  if (arguments.connection_string) {
    if (!check_connection_string(*arguments.connection_string)) return std::nullopt;
    connection = report::MssqlConnectionConfig{std::move(*arguments.connection_string), std::nullopt};
  }
  OutputSpecValue spec;
  // The spec holds its own reference to the session, so it stays usable after the `Table` it came
  // from is gone.
  spec.session = Ref::borrow(session);
  spec.source = table;
  // This must come before the table is moved out on the next line. Without a `name`, table
  // `orders` gives the output name `orders`.
  spec.output_name = arguments.name ? std::move(*arguments.name) : arguments.table;
  spec.target.table = std::move(arguments.table);
  spec.target.schema = std::move(arguments.schema);
  spec.target.connection = std::move(connection);
  spec.target.load_mode = *load_mode;
  return spec;
}

// Registers the table in its session under a new name and wraps the result in a new `Table` of the
// same session.
Ref table_alias(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"name", false, true}};
  PyObject* values[1];
  if (!bind_arguments("alias", params, args, nargs, kwnames, values)) return Ref();
  auto* table = instance_of<TableValue>(self);
  // Held until return, because the call below reads the table's value by reference.
  auto borrow = borrow_self(table->borrow);
  if (!borrow) return Ref();
  std::string name;
  if (!convert_str(values[0], "name", name)) return Ref();
  PyObject* session = table->value.session.get();
  // Registration takes the session exclusively, where writes and reprs share it. A session that is
  // already borrowed makes the call fail, and the check must come before the session's value is
  // touched.
  ExclusiveBorrow exclusive(instance_of<SessionValue>(session)->borrow);
  if (!exclusive) throw Fault(kAlreadyBorrowed);
  auto& value = instance_of<SessionValue>(session)->value;
  // The first callable does the work and the second turns its result into a Python object. `name`
  // is moved inside the first, so that one can run only once.
  return call_watching_signals(
      [&](const orchestrator::CallWatch& watch) {
        return orchestrator::register_derived_alias(value.runtime, value.session, table->value.table, std::move(name),
                                                    watch);
      },
      [&](auto&& aliased) { return new_table_object(Ref::borrow(session), std::move(aliased)); });
}

// Builds a spec from the table's handle and the session pointer. It takes no borrow of the
// session, since it reads nothing inside it.
Ref table_to_mssql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The order of this list fixes the slot numbers: `name` is 3 and `connection_string` is 4, as
  // passed to `convert_target`. A parameter put before them must change both numbers.
  static constexpr Param params[] = {{"schema", true, true}, {"table", true, true}, {"load_mode", true, true},
                                     {"name", true},         {"connection_string", true}};
  PyObject* values[5];
  if (!bind_arguments("to_mssql", params, args, nargs, kwnames, values)) return Ref();
  auto* table = instance_of<TableValue>(self);
  auto borrow = borrow_self(table->borrow);
  if (!borrow) return Ref();
  TargetArguments arguments;
  if (!convert_target(values, 3, 4, arguments)) return Ref();
  auto spec = new_mssql_output_spec(table->value.session.get(), table->value.table, std::move(arguments));
  if (!spec) return Ref();
  return new_instance(&output_spec_type, "MssqlOutputSpec", std::move(*spec));
}

// Validates through the same spec as `to_mssql`, then plans or writes at once. The spec lives only
// for this call.
Ref table_write_to_mssql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `dry_run` takes slot 3 here, which moves `name` to 4 and `connection_string` to 5.
  static constexpr Param params[] = {{"schema", true, true}, {"table", true, true}, {"load_mode", true, true},
                                     {"dry_run", true},      {"name", true},        {"connection_string", true}};
  PyObject* values[6];
  if (!bind_arguments("write_to_mssql", params, args, nargs, kwnames, values)) return Ref();
  auto* table = instance_of<TableValue>(self);
  auto borrow = borrow_self(table->borrow);
  if (!borrow) return Ref();
  TargetArguments arguments;
  if (!convert_target(values, 4, 5, arguments)) return Ref();
  // Omitted and `None` both mean a real write.
  bool dry_run = false;
  if (values[3] != nullptr && values[3] != Py_None && !convert_bool(values[3], "dry_run", dry_run)) return Ref();
  auto spec = new_mssql_output_spec(table->value.session.get(), table->value.table, std::move(arguments));
  if (!spec) return Ref();
  PyObject* session = table->value.session.get();
  // Shared, and held until return in both branches, so that an `alias` call cannot take the
  // session exclusively while its runtime and state are in use.
  auto session_borrow = borrow_session_shared(session);
  auto& value = instance_of<SessionValue>(session)->value;
  if (dry_run) {
    // The request is complete before the GIL is released, so the planning callable touches C++
    // values only. The error and the report become Python objects after the GIL is held again.
    auto request = output_request_from_spec(*spec, report::RunMode::DryRun);
    auto report = without_gil([&] { return orchestrator::dry_run_to_mssql(value.runtime, value.session, request); });
    if (!report) {
      raise_core_error(report.error());
      return Ref();
    }
    return json_to_python(report::dry_run_output_report_to_json(*report));
  }
  // The request owns copies of the spec's fields and is moved into the write, so this callable too
  // can run only once.
  auto request = output_request_from_spec(*spec, report::RunMode::Execute);
  return call_watching_signals(
      [&](const orchestrator::CallWatch& watch) {
        return orchestrator::write_to_mssql(value.runtime, value.session, std::move(request), watch);
      },
      [&](auto&& report) { return json_to_python(report::write_report_to_json(report)); },
      [](const auto& result) { return committed_notes(result); });
}

// Needs the session as well as the table, because a Delta source's URI and snapshot version are
// looked up there by name.
Ref table_repr(PyObject* self) {
  auto* table = instance_of<TableValue>(self);
  auto borrow = borrow_self(table->borrow);
  if (!borrow) return Ref();
  auto session_borrow = borrow_session_shared(table->value.session.get());
  const auto& handle = table->value.table;
  const auto& core = instance_of<SessionValue>(table->value.session.get())->value.session;
  const auto kind = repr_shown(orchestrator::to_string(handle.kind));
  const auto name = repr_shown(handle.name);
  // A Delta table whose name the session does not find falls through to the short form below.
  if (handle.kind == TableKind::DeltaSource) {
    if (const auto* source = core.find_source(handle.name)) {
      return new_text(std::format("quorvel.Table(id={}, kind={}, name={}, source_uri={}, snapshot_version={})",
                                  handle.table_id, kind, name, repr_shown_uri(source->table_uri),
                                  source->snapshot_version));
    }
  }
  return new_text(std::format("quorvel.Table(id={}, kind={}, name={})", handle.table_id, kind, name));
}

// Leaves out the connection override: a connection string can hold credentials, and reprs end up
// in logs and tracebacks.
Ref output_spec_repr(PyObject* self) {
  auto* spec = instance_of<OutputSpecValue>(self);
  auto borrow = borrow_self(spec->borrow);
  if (!borrow) return Ref();
  const auto& value = spec->value;
  return new_text(std::format(
      "quorvel.MssqlOutputSpec(name={}, source_table={}, schema={}, table={}, load_mode={})",
      repr_shown(value.output_name), repr_shown(value.source.name), repr_shown(value.target.schema.value_or("")),
      repr_shown(value.target.table), repr_shown(report::to_string(value.target.load_mode))));
}

// CPython keeps pointers into this array, so it must outlive the type, and the null entry marks
// its end. The part of each text before `--` becomes the signature that Python shows, and must be
// kept in step with the `Param` lists by hand.
PyMethodDef table_methods[] = {
    fastcall_method<&table_alias>("alias",
     "alias($self, name)\n--\n\nRegisters this pending SQL-derived table under `name` and returns a `Table`."),
    fastcall_method<&table_to_mssql>("to_mssql",
     "to_mssql($self, *, schema, table, load_mode, name=None, connection_string=None)\n--\n\n"
     "Builds a SQL Server output spec without executing rows.\n\n"
     "The default output name is the target `table`; pass `name` to override\nthe report/output identity."),
    fastcall_method<&table_write_to_mssql>("write_to_mssql",
     "write_to_mssql($self, *, schema, table, load_mode, dry_run=None, name=None, connection_string=None)\n--\n\n"
     "Writes this table to SQL Server, or runs a dry-run plan when requested.\n\n"
     "Pass `dry_run=True` to plan without writing. Returns a plain Python\n`dict` report."),
    PyMethodDef{nullptr, nullptr, 0, nullptr},
};

constexpr const char* kTableDoc =
    "Lazy Quorvel table.\n\nA `Table` can be aliased for later SQL, converted to a `MssqlOutputSpec`,\n"
    "or written directly to SQL Server.";
constexpr const char* kOutputSpecDoc =
    "Opaque SQL Server output spec for `Session.write_all(...)`.\n\n"
    "Build values with `Table.to_mssql(...)`. The spec carries its owning\n"
    "session, lazy source table, output name, target table, load mode, and\noptional connection override.";

}  // namespace

// Takes over the session reference, which keeps the session alive as long as the `Table`.
Ref new_table_object(Ref session, LazyTable table) {
  return new_instance(&table_type, "Table", TableValue{std::move(session), std::move(table)});
}

// Copies instead of moving, so one spec can serve several requests. The session is not part of the
// request, and callers pass it separately.
orchestrator::OutputRequest output_request_from_spec(const OutputSpecValue& spec, report::RunMode mode) {
  orchestrator::OutputRequest request;
  request.table = spec.source;
  request.output_name = spec.output_name;
  request.target_schema = spec.target.schema;
  request.target_table = spec.target.table;
  request.connection = spec.target.connection;
  request.load_mode = spec.target.load_mode;
  request.run_mode = mode;
  return request;
}

// Python code cannot call `Table(...)`, as the flags forbid it; instances come from
// `new_table_object`. The size must be that of the whole `Instance`, since the value lives inside
// the Python object.
PyTypeObject* table_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kTableDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<TableValue>)},
      {Py_tp_repr, reinterpret_cast<void*>(&slot_trampoline<&table_repr>)},
      {Py_tp_methods, table_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quorvel.Table", sizeof(Instance<TableValue>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  // Static, so later calls can get the same type object back.
  static PyTypeObject* cell = nullptr;
  return cached_type(cell, spec);
}

// Has no method slot, so Python can hold, print and pass on a spec but call nothing of its own on
// it. As with `Table`, the constructor is disabled.
PyTypeObject* output_spec_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kOutputSpecDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<OutputSpecValue>)},
      {Py_tp_repr, reinterpret_cast<void*>(&slot_trampoline<&output_spec_repr>)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quorvel.MssqlOutputSpec", sizeof(Instance<OutputSpecValue>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  static PyTypeObject* cell = nullptr;
  return cached_type(cell, spec);
}

}  // namespace quorvel::python_binding
