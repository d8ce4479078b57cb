#include <format>
#include <vector>

#include "orchestrator/sql_server_workflows/entry_points.hpp"
#include "python_binding/committed_notes.hpp"
#include "python_binding/exception.hpp"
#include "python_binding/objects.hpp"
#include "python_binding/options.hpp"
#include "python_binding/repr_text.hpp"
#include "python_binding/report_values.hpp"
#include "python_binding/table.hpp"
#include "report/dry_run.hpp"
#include "report/write_all.hpp"

namespace quorvel::python_binding {
namespace {

using orchestrator::LazyTable;
using orchestrator::QuorvelRuntime;
using orchestrator::QuorvelSession;

SessionValue& session_value(PyObject* self) { return instance_of<SessionValue>(self)->value; }

// --- construction ---------------------------------------------------------------------------

Ref session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {
      {"default_mssql_connection_string", true}, {"target_partitions", true}, {"output_batch_size", true},
      {"provider_scan_options", true},           {"validation_options", true}, {"schema_options", true}};
  PyObject* values[6];
  if (!bind_arguments("Session", params, args, kwargs, values)) return Ref();
  auto options = parse_session_options(SessionArguments{values[0], values[1], values[2], values[3], values[4],
                                                        values[5]});
  if (!options) return Ref();
  // Its threads start (and, on a failure, end) without the interpreter lock: one may log meanwhile.
  std::expected<QuorvelSession, orchestrator::CoreError> session = std::unexpected(orchestrator::CoreError::Config{""});
  Py_BEGIN_ALLOW_THREADS
  session = QuorvelSession::create(std::move(*options));
  Py_END_ALLOW_THREADS
  if (!session) {
    raise_core_error(session.error());
    return Ref();
  }
  // One runtime per session: the blocking calls drive it, and the session's scans run on it.
  QuorvelRuntime runtime = session->runtime();
  return new_instance(type, SessionValue{std::move(*session), std::move(runtime), {}});
}

PyObject* session_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return session_new(type, args, kwargs); });
}

// --- delta_lake and pending sources ---------------------------------------------------------

Ref register_pending_source(PyObject* session, const PendingSourceValue& fields, std::string name) {
  ExclusiveBorrow borrow(instance_of<SessionValue>(session)->borrow);
  if (!borrow) throw Fault(kAlreadyBorrowed);
  auto request = delta::DeltaSourceRequest{fields.version, std::move(name), fields.source_uri, {}}.with_storage_options(
      fields.storage_options);
  auto& value = session_value(session);
  // Registration may log from engine threads, which take the interpreter lock.
  return call_watching_signals(
      [&](const orchestrator::CallWatch& watch) {
        return orchestrator::register_delta_source(value.runtime, value.session, std::move(request), watch);
      },
      [&](auto&& table) { return new_table_object(Ref::borrow(session), std::move(table)); });
}

void raise_source_config(std::string_view kind, std::string_view message) {
  raise_error("source_config", kind, message);
}

Ref session_delta_lake(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {
      {"source_uri", false, true}, {"version", true}, {"storage_options", true}, {"name", true}};
  PyObject* values[4];
  if (!bind_arguments("delta_lake", params, args, nargs, kwnames, values)) return Ref();
  PendingSourceValue fields;
  if (!convert_str(values[0], "source_uri", fields.source_uri)) return Ref();
  PyObject* storage = values[2] != Py_None ? values[2] : nullptr;
  if (storage != nullptr && !convert_dict(storage, "storage_options")) return Ref();
  std::optional<std::string> name;
  if (values[3] != nullptr && values[3] != Py_None) {
    name.emplace();
    if (!convert_str(values[3], "name", *name)) return Ref();
  }
  if (fields.source_uri.empty()) {
    raise_source_config("invalid_source_uri", "`source_uri` must not be empty");
    return Ref();
  }
  if (holds_nul(fields.source_uri)) {
    // No location can hold it; a path would be cut there and name another table.
    raise_core_error(report::CoreError::InvalidSourceUri{"table location could not be parsed or normalized"});
    return Ref();
  }
  if (values[1] != nullptr && values[1] != Py_None) {
    std::uint64_t version = 0;
    if (!as_u64(values[1], version)) {
      raise_source_config("invalid_version", "`version` must be a non-negative integer");
      return Ref();
    }
    fields.version = version;
  }
  if (storage != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(storage, &position, &key, &value)) {
      std::string key_text;
      std::string value_text;
      if (!PyUnicode_Check(key) || !utf8_of(key, key_text) || holds_nul(key_text)) {
        PyErr_Clear();
        raise_source_config("invalid_storage_options", "`storage_options` keys must be strings");
        return Ref();
      }
      if (!PyUnicode_Check(value) || !utf8_of(value, value_text) || holds_nul(value_text)) {
        PyErr_Clear();
        raise_source_config("invalid_storage_options", "`storage_options` values must be strings");
        return Ref();
      }
      fields.storage_options.insert_or_assign(std::move(key_text), std::move(value_text));
    }
  }
  if (!name) {
    fields.session = Ref::borrow(self);
    return new_instance(&pending_source_type, "PendingDeltaSource", std::move(fields));
  }
  return register_pending_source(self, fields, std::move(*name));
}

Ref pending_alias(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"name", false, true}};
  PyObject* values[1];
  if (!bind_arguments("alias", params, args, nargs, kwnames, values)) return Ref();
  auto* pending = instance_of<PendingSourceValue>(self);
  auto borrow = borrow_self(pending->borrow);
  if (!borrow) return Ref();
  std::string name;
  if (!convert_str(values[0], "name", name)) return Ref();
  return register_pending_source(pending->value.session.get(), pending->value, std::move(name));
}

Ref pending_repr(PyObject* self) {
  auto* pending = instance_of<PendingSourceValue>(self);
  auto borrow = borrow_self(pending->borrow);
  if (!borrow) return Ref();
  const auto uri = repr_shown_uri(pending->value.source_uri);
  const auto version = pending->value.version ? std::to_string(*pending->value.version) : std::string("None");
  return new_text(std::format("quorvel.PendingDeltaSource(source_uri={}, snapshot_version={})", uri, version));
}

// --- table_from_sql ---------------------------------------------------------------------------

Ref session_table_from_sql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"sql", false, true}};
  PyObject* values[1];
  if (!bind_arguments("table_from_sql", params, args, nargs, kwnames, values)) return Ref();
  std::string sql;
  if (!convert_str(values[0], "sql", sql)) return Ref();
  ExclusiveBorrow borrow(instance_of<SessionValue>(self)->borrow);
  if (!borrow) throw Fault(kAlreadyBorrowed);
  if (holds_nul(sql)) {
    // The engine's parser would stop at it and plan only the text before it.
    raise_core_error(report::CoreError::SqlTable{report::SqlTablePhase::PlanSql, "SQL text must not contain U+0000"});
    return Ref();
  }
  auto& value = session_value(self);
  return call_watching_signals(
      [&](const orchestrator::CallWatch& watch) {
        return orchestrator::table_from_sql(value.runtime, value.session, std::move(sql), watch);
      },
      [&](auto&& table) { return new_table_object(Ref::borrow(self), std::move(table)); });
}

// --- write_all ----------------------------------------------------------------------------------

Ref session_write_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"outputs", false, true}, {"options", true}, {"dry_run", true}};
  PyObject* values[3];
  if (!bind_arguments("write_all", params, args, nargs, kwnames, values)) return Ref();
  PyObject* outputs = values[0];
  if (PyUnicode_Check(outputs) || !PySequence_Check(outputs)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence of 'MssqlOutputSpec'",
                 type_name_of(outputs).c_str());
    add_argument_note("outputs");
    return Ref();
  }
  std::vector<Ref> specs;
  std::vector<SharedBorrow> spec_borrows;
  const Py_ssize_t count = PySequence_Size(outputs);
  if (count < 0) return Ref();
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(outputs, i));
    if (!item) return Ref();
    if (!PyObject_TypeCheck(item.get(), output_spec_type())) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'MssqlOutputSpec'",
                   type_name_of(item.get()).c_str());
      add_argument_note("outputs");
      return Ref();
    }
    auto borrow = borrow_self(instance_of<OutputSpecValue>(item.get())->borrow);
    if (!borrow) return Ref();
    spec_borrows.push_back(std::move(borrow));
    specs.push_back(std::move(item));
  }
  PyObject* options = values[1] != Py_None ? values[1] : nullptr;
  if (options != nullptr && !convert_dict(options, "options")) return Ref();
  bool dry_run = false;
  if (values[2] != nullptr && values[2] != Py_None && !convert_bool(values[2], "dry_run", dry_run)) return Ref();

  for (const auto& spec : specs) {
    if (instance_of<OutputSpecValue>(spec.get())->value.session.get() != self) {
      raise_error("config", "output_session_mismatch", "all output specs must belong to this Session");
      return Ref();
    }
  }
  const auto mode = dry_run ? report::RunMode::DryRun : report::RunMode::Execute;
  std::vector<orchestrator::OutputRequest> requests;
  requests.reserve(specs.size());
  for (const auto& spec : specs) {
    requests.push_back(output_request_from_spec(instance_of<OutputSpecValue>(spec.get())->value, mode));
  }
  auto& value = session_value(self);
  if (dry_run) {
    if (options != nullptr) {
      raise_error("config", "invalid_option_value", "`options` is only supported for execute `write_all` calls");
      return Ref();
    }
    auto borrow = borrow_session_shared(self);
    auto report = without_gil([&] { return orchestrator::dry_run_all_to_mssql(value.runtime, value.session, requests); });
    if (!report) {
      raise_core_error(report.error());
      return Ref();
    }
    return json_to_python(report::dry_run_write_all_report_to_json(*report));
  }
  auto cache_mode = parse_write_all_options(options);
  if (!cache_mode) return Ref();
  auto borrow = borrow_session_shared(self);
  return call_watching_signals(
      [&](const orchestrator::CallWatch& watch) {
        return orchestrator::write_all(value.runtime, value.session, std::move(requests), *cache_mode, watch);
      },
      [&](auto&& report) { return json_to_python(report::write_all_report_to_json(report)); },
      [](const auto& result) { return committed_notes(result); });
}

// --- repr ---------------------------------------------------------------------------------------

template <class Records>
std::string name_list(const Records& records) {
  std::string text = "[";
  bool first = true;
  for (const auto& record : records) {
    if (!first) text += ", ";
    first = false;
    text += repr_shown(record.table.name);
  }
  return text + "]";
}

Ref session_repr(PyObject* self) {
  auto borrow = borrow_self(instance_of<SessionValue>(self)->borrow);
  if (!borrow) return Ref();
  const auto& session = session_value(self).session;
  return new_text(std::format("quorvel.Session(sources={}, derived_tables={})", name_list(session.sources()),
                              name_list(session.derived_tables())));
}

// --- type objects -------------------------------------------------------------------------------

PyMethodDef session_methods[] = {
    fastcall_method<&session_delta_lake>("delta_lake",
     "delta_lake($self, source_uri, *, version=None, storage_options=None, name=None)\n--\n\n"
     "Registers a named Delta source, or returns a pending source that cannot be referenced by SQL.\n\n"
     "A pending source is not registered in the session SQL catalog and cannot\n"
     "be referenced by SQL until `alias(name)` is called."),
    fastcall_method<&session_table_from_sql>("table_from_sql",
     "table_from_sql($self, sql)\n--\n\nBuilds a lazy SQL-derived table without executing rows."),
    fastcall_method<&session_write_all>("write_all",
     "write_all($self, outputs, *, options=None, dry_run=None)\n--\n\n"
     "Writes multiple SQL Server outputs, or runs a dry-run plan when requested.\n\n"
     "Pass `dry_run=True` to plan without writing. Execute calls accept\n"
     "`options={\"cache_mode\": \"auto\"}` or `options={\"cache_mode\": \"disabled\"}`.\n"
     "Returns a plain Python `dict` report."),
    PyMethodDef{nullptr, nullptr, 0, nullptr},
};

PyMethodDef pending_methods[] = {
    fastcall_method<&pending_alias>("alias",
     "alias($self, name)\n--\n\nRegisters this pending Delta source under `name` and returns a `Table`."),
    PyMethodDef{nullptr, nullptr, 0, nullptr},
};

constexpr const char* kSessionDoc =
    "Session(*, default_mssql_connection_string=None, target_partitions=None, output_batch_size=None, "
    "provider_scan_options=None, validation_options=None, schema_options=None)\n--\n\n"
    "Quorvel workflow session.\n\n"
    "`Session()` uses the built-in defaults unless options are supplied. Register Delta\n"
    "sources, build lazy SQL tables, and execute or dry-run SQL Server outputs\nfrom this object.";

constexpr const char* kPendingDoc =
    "Unregistered Delta source returned by `Session.delta_lake(...)` without `name`.\n\n"
    "Call `alias(name)` to register it and receive a `Table`. A pending source\ncannot be referenced by SQL.";

}  // namespace

PyTypeObject* session_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kSessionDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&session_tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<SessionValue>)},
      {Py_tp_repr, reinterpret_cast<void*>(&slot_trampoline<&session_repr>)},
      {Py_tp_methods, session_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quorvel.Session", sizeof(Instance<SessionValue>), 0, Py_TPFLAGS_DEFAULT, slots};
  static PyTypeObject* cell = nullptr;
  return cached_type(cell, spec);
}

PyTypeObject* pending_source_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kPendingDoc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PendingSourceValue>)},
      {Py_tp_repr, reinterpret_cast<void*>(&slot_trampoline<&pending_repr>)},
      {Py_tp_methods, pending_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {"quorvel.PendingDeltaSource", sizeof(Instance<PendingSourceValue>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  static PyTypeObject* cell = nullptr;
  return cached_type(cell, spec);
}

}  // namespace quorvel::python_binding
