// Every CoreError variant raised through the Python layer: QuorvelError with the phase, kind and
// context of its variant, the display text as message, str() and args[0]. Runs in an embedded
// interpreter, so variants that no Python call can reach today are covered too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observability/log.hpp"
#include "python_binding/exception.hpp"
#include "python_binding/logging_bridge.hpp"
#include "python_binding/module.hpp"

namespace r = quorvel::report;
namespace pb = quorvel::python_binding;
using r::CoreError;

namespace {

// The UTF-8 buffer belongs to the Python object, so the bytes are copied out. Passing the size
// keeps text with an embedded zero byte whole. The caller keeps its reference.
std::string text_of(PyObject* object) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string("<not text>");
}

std::string attribute(PyObject* object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value == nullptr) {
    // The lookup leaves an AttributeError pending. It is cleared so that the following Python
    // calls do not start with an error set.
    PyErr_Clear();
    return "<missing>";
  }
  auto text = text_of(value);
  // The attribute came as a new reference, and its text has been copied by now.
  Py_DECREF(value);
  return text;
}

// Runs code in __main__ (the limited API has no PyRun_*); 0 on success.
int run_python(const char* code) {
  PyObject* compiled = Py_CompileString(code, "<test>", Py_file_input);
  if (compiled == nullptr) return -1;
  // Both calls return borrowed references, so there is nothing to release. All scripts share this
  // dictionary, which is how a later script can still see names such as `seen` from an earlier
  // one.
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* result = PyEval_EvalCode(compiled, globals, globals);
  Py_DECREF(compiled);
  if (result == nullptr) {
    // A failing `assert` in a script arrives here: the traceback is printed and the caller gets
    // -1, so comparing with 0 is enough to check Python-side conditions.
    PyErr_Print();
    return -1;
  }
  Py_DECREF(result);
  return 0;
}

// The context shared by the write failures. The phase is a parameter because the Python `phase` is
// expected to follow it, and the target table has no schema.
r::MssqlWriteFailureContext failure(r::MssqlWritePhase phase) {
  r::MssqlWriteFailureContext c;
  c.phase = phase;
  c.report.output_name = "orders";
  c.report.target_table = {std::nullopt, "t"};
  return c;
}

// One error and what Python must show for it. `context` selects the check: "none" expects None,
// "cause" a dictionary with that single key, and "failure" a non-empty dictionary with sorted
// keys.
struct Row {
  CoreError error;
  const char* phase;
  const char* kind;
  const char* context;  // "none", "cause" or "failure"
};

// Starts the interpreter once before the first test and ends it after the last, so all tests here
// share its modules and logging setup.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
  void TearDown() override {
    Py_FinalizeEx();
    // After finalisation the bridge drops events instead of calling into Python.
    const quorvel::observability::Field fields[] = {{"message", "late"}};
    // There is no value to check; the program passes by ending normally.
    quorvel::observability::emit("quorvel", quorvel::observability::Level::Error, "late", fields);
  }
};

// Registered by a static initialiser because it has to happen before the tests run and this file
// has no main. GoogleTest takes ownership of the object.
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

TEST(ErrorMapping, EveryVariantHasItsPhaseKindAndContext) {
  // Carries a password so that the loop can check that no message contains "secret". Rows that
  // take a URI use this one for that reason.
  const std::string uri = "s3://key:secret@bucket/t?sig=abc";
  const r::ErrorSource cause("io");
  std::vector<Row> rows;
  rows.push_back({CoreError::Config{"x"}, "config", "config", "none"});
  rows.push_back({CoreError::InvalidSourceName{"a b", "spaces"}, "source_config", "invalid_source_name", "none"});
  rows.push_back({CoreError::DuplicateSourceName{"a"}, "source_config", "duplicate_source_name", "none"});
  rows.push_back({CoreError::InvalidSourceUri{"empty"}, "source_config", "invalid_source_uri", "none"});
  rows.push_back({CoreError::DeltaSourceEngine{"no store"}, "delta_source", "delta_source_engine", "none"});
  // The only row with a "cause" context. The loop compares that value with the literal "gone", so
  // the two have to change together.
  rows.push_back({CoreError::DeltaSnapshotLoad{"gone"}, "delta_source", "delta_snapshot_load", "cause"});
  rows.push_back({CoreError::DeltaProtocolCompatibility{"s", uri, 4, "feature"}, "delta_protocol",
                  "delta_protocol_compatibility", "none"});
  rows.push_back({CoreError::DeltaSourceSchema{"s", uri, "bad"}, "delta_source", "delta_source_schema", "none"});
  rows.push_back({CoreError::DataFusionRegistration{"s", uri, "bad"}, "datafusion_registration",
                  "datafusion_registration", "none"});
  rows.push_back({CoreError::SqlTable{r::SqlTablePhase::PlanSql, "no table"}, "sql_table", "sql_table", "none"});
  rows.push_back({CoreError::DeltaScanProjection{"s", uri, "bad"}, "delta_scan", "delta_scan_projection", "none"});
  rows.push_back({CoreError::DeltaScanFilter{"s", uri, "bad"}, "delta_scan", "delta_scan_filter", "none"});
  rows.push_back({CoreError::DeltaScanConstruction{"s", uri, cause}, "delta_scan", "delta_scan_construction", "none"});
  rows.push_back({CoreError::DeltaScanMetadataExpansion{"s", uri, 7, cause}, "delta_scan",
                  "delta_scan_metadata_expansion", "none"});
  rows.push_back({CoreError::DeltaScanFileTaskPlanning{"s", uri, 7, "p", "no size"}, "delta_scan",
                  "delta_scan_file_task_planning", "none"});
  rows.push_back({CoreError::DeltaScanFileTaskPartitionPlanning{"s", uri, 7, "none"}, "delta_scan",
                  "delta_scan_file_task_partition_planning", "none"});
  // File read and deletion vector errors come from functions that take a context and a cause. The
  // phase inside the context does not reach Python: both are expected under "delta_scan".
  rows.push_back({r::delta_scan_file_read_error({"s", uri, 7, "p", r::FileReadPhase::ParquetBatchRead}, cause),
                  "delta_scan", "delta_scan_file_read", "none"});
  rows.push_back({r::delta_scan_deletion_vector_error({"s", uri, 7, "p", r::DeletionVectorPhase::PayloadRead}, cause),
                  "delta_scan", "delta_scan_deletion_vector", "none"});
  rows.push_back({CoreError::DependencyCompatibility{"old"}, "dependency_compatibility", "dependency_compatibility",
                  "none"});
  // The two BatchPipeline rows share a kind but not a phase: Configuration is reported as
  // "config", HandoffSetup as "batch_pipeline".
  rows.push_back({CoreError::BatchPipeline{r::BatchPipelinePhase::Configuration, "batch_size", "zero"}, "config",
                  "batch_pipeline", "none"});
  rows.push_back({CoreError::BatchPipeline{r::BatchPipelinePhase::HandoffSetup, "plan", "x"}, "batch_pipeline",
                  "batch_pipeline", "none"});
  rows.push_back({CoreError::MssqlTargetConfig{"table", "blank"}, "mssql_target_config", "mssql_target_config",
                  "none"});
  rows.push_back({CoreError::MissingMssqlConnection{"o"}, "mssql_target_config", "missing_mssql_connection", "none"});
  rows.push_back({CoreError::InvalidMssqlOutputIdentity{"o", "empty"}, "mssql_schema_planning",
                  "invalid_mssql_output_identity", "none"});
  rows.push_back({CoreError::DuplicateMssqlOutputField{"o", "id", 0, 3}, "mssql_schema_planning",
                  "duplicate_mssql_output_field", "none"});
  // An empty diagnostic set must map as well; the next test fills one and checks its text.
  rows.push_back({CoreError::MssqlSchemaPlanning{"o", {}}, "mssql_schema_planning", "mssql_schema_planning", "none"});
  rows.push_back({CoreError::MssqlSchemaPlanningFailed{"o", cause}, "mssql_schema_planning",
                  "mssql_schema_planning_failed", "none"});
  rows.push_back({CoreError::MssqlDdlTargetIdentifier{"o", cause}, "mssql_ddl_planning", "mssql_ddl_target_identifier",
                  "none"});
  rows.push_back({CoreError::MssqlDdlPlanning{"o", "m"}, "mssql_ddl_planning", "mssql_ddl_planning", "none"});
  rows.push_back({CoreError::MssqlLifecyclePlanning{"o", "m"}, "mssql_lifecycle_planning", "mssql_lifecycle_planning",
                  "none"});
  rows.push_back({CoreError::MssqlWrite{cause}, "mssql_write", "mssql_write", "none"});
  // For write failures the phase comes from the context, so WriteBatch gives "write_batch" and
  // Finalize gives "finalize" under the same kind.
  rows.push_back({CoreError::write_phase(failure(r::MssqlWritePhase::WriteBatch), "boom"), "write_batch",
                  "mssql_write_phase", "failure"});
  rows.push_back({CoreError::write_phase(failure(r::MssqlWritePhase::Finalize), "boom", cause), "finalize",
                  "mssql_write_phase", "failure"});
  // Has a kind of its own, although its phase is taken from the failure context like that of the
  // write failures above.
  rows.push_back({CoreError::batch_schema_validation(failure(r::MssqlWritePhase::ValidateBatchSchema), cause),
                  "validate_batch_schema", "mssql_batch_schema_validation", "failure"});
  rows.push_back({CoreError::MssqlWorkflowPlanning{"m"}, "mssql_workflow_planning", "mssql_workflow_planning", "none"});
  // The count guards against a dropped row. It cannot notice a new variant by itself: adding one
  // means adding a row and raising the number.
  ASSERT_EQ(rows.size(), 35u);  // 33 variants, BatchPipeline in both phases, a write failure with a cause

  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    pb::raise_core_error(row.error);
    // Takes the exception over as a new reference and clears the pending error, so the Python
    // calls below start without one.
    PyObject* raised = PyErr_GetRaisedException();
    ASSERT_NE(raised, nullptr);
    // Compared with 1 because the call returns -1 on an error, which would also count as true.
    EXPECT_EQ(PyObject_IsInstance(raised, pb::quorvel_error_type()), 1);
    EXPECT_EQ(attribute(raised, "phase"), row.phase);
    EXPECT_EQ(attribute(raised, "kind"), row.kind);
    const auto message = attribute(raised, "message");
    EXPECT_EQ(message, row.error.display());
    // Shows that `str()` gives the `message` attribute and not, for example, a tuple of arguments.
    PyObject* shown = PyObject_Str(raised);
    EXPECT_EQ(text_of(shown), message);
    Py_XDECREF(shown);
    EXPECT_EQ(message.find("secret"), std::string::npos);
    // The attribute has to exist for every variant; without a context it is None rather than
    // missing.
    PyObject* context = PyObject_GetAttrString(raised, "context");
    ASSERT_NE(context, nullptr);
    if (std::string(row.context) == "none") {
      EXPECT_EQ(context, Py_None);
    } else if (std::string(row.context) == "cause") {
      ASSERT_TRUE(PyDict_Check(context));
      EXPECT_EQ(PyDict_Size(context), 1);
      // A borrowed reference, owned by the dictionary, so it is not released here.
      PyObject* value = PyDict_GetItemString(context, "cause");
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(text_of(value), "gone");
    } else {
      ASSERT_TRUE(PyDict_Check(context));
      // Keys arrive in ascending bytewise order.
      PyObject* keys = PyDict_Keys(context);
      std::vector<std::string> names;
      // Dictionaries keep insertion order, so the list shows the order in which the keys were
      // added. The items are borrowed from the list and copied as text before it is released.
      for (Py_ssize_t i = 0; i < PyList_Size(keys); ++i) names.push_back(text_of(PyList_GetItem(keys, i)));
      Py_DECREF(keys);
      EXPECT_FALSE(names.empty());
      // std::string compares bytes, which matches the required order.
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    }
    Py_DECREF(context);
    // __cause__: an Exception whose text is the source chain, or none when there is no chain.
    PyObject* cause_object = PyException_GetCause(raised);
    const auto chain = row.error.source_chain();
    // An error without a source chain must leave `__cause__` unset instead of attaching an empty
    // exception.
    if (chain.empty()) {
      EXPECT_EQ(cause_object, nullptr);
    } else {
      ASSERT_NE(cause_object, nullptr);
      // Accepts Exception and its subclasses; the exact type is left open.
      EXPECT_TRUE(PyObject_TypeCheck(cause_object, reinterpret_cast<PyTypeObject*>(PyExc_Exception)));
      std::string joined;
      // The newline goes between lines only: a chain of "a" and "b" becomes "a", a newline, "b".
      for (const auto& line : chain) joined += (joined.empty() ? "" : "\n") + line;
      PyObject* cause_text = PyObject_Str(cause_object);
      EXPECT_EQ(text_of(cause_text), joined);
      Py_XDECREF(cause_text);
    }
    // The cause is null when the chain is empty, so the null-tolerant form is needed.
    Py_XDECREF(cause_object);
    Py_DECREF(raised);
  }
}

TEST(ErrorMapping, CauseNamesTheDiagnosticsOfSchemaPlanning) {
  r::Diagnostic d;
  d.code = r::DiagnosticCode::ProfileDependentConversion;
  d.message = "timezone-aware timestamps need a policy";
  // The index is printed as given, without a shift to counting from one: 1 becomes "(field 1)" in
  // the expected text.
  d.field = r::DiagnosticField{"created", 1};
  pb::raise_core_error(CoreError::MssqlSchemaPlanning{"out", r::DiagnosticSet{{d}}});
  PyObject* raised = PyErr_GetRaisedException();
  ASSERT_NE(raised, nullptr);
  // The message gives just the number of diagnostics. Their code, column and text have to be
  // looked up in `__cause__`, which is checked next.
  EXPECT_EQ(attribute(raised, "message"), "MSSQL schema planning error for output `out`: arrow-varnix returned 1 diagnostic(s)");
  PyObject* cause_object = PyException_GetCause(raised);
  ASSERT_NE(cause_object, nullptr);
  PyObject* cause_text = PyObject_Str(cause_object);
  EXPECT_EQ(text_of(cause_text),
            "profile_dependent_conversion in column `created` (field 1): timezone-aware timestamps need a policy");
  Py_XDECREF(cause_text);
  Py_DECREF(cause_object);
  Py_DECREF(raised);
}

TEST(LoggingBridge, ForwardsEventsUntilTheInterpreterFinalises) {
  // Makes a callable straight from the method definition, so the extension module need not be
  // imported. The two nulls mean no bound object and no module name.
  PyObject* function = PyCFunction_NewEx(pb::init_logging_definition(), nullptr, nullptr);
  ASSERT_NE(function, nullptr);
  // Sets the bridge's filter to info and above for the quorvel target, which the events emitted
  // below rely on.
  PyObject* installed = PyObject_CallFunction(function, "s", "quorvel=info");
  ASSERT_EQ(installed, Py_True);
  Py_DECREF(installed);
  Py_DECREF(function);
  // The handler sits on the `quorvel` logger, so an event for "quorvel::test" has to arrive there.
  // Setting the logger to DEBUG keeps Python's default level from hiding records. The handler
  // reads `quorvel_level` and `quorvel_rows`, so the bridge must attach both to the record.
  ASSERT_EQ(run_python("import logging\n"
                               "seen = []\n"
                               "class H(logging.Handler):\n"
                               "    def emit(self, record): seen.append((record.levelno, record.getMessage(),\n"
                               "                                         record.quorvel_level, record.quorvel_rows))\n"
                               "logging.getLogger('quorvel').addHandler(H())\n"
                               "logging.getLogger('quorvel').setLevel(logging.DEBUG)\n"),
            0);
  // The "message" field becomes the record's message, while "rows" becomes `quorvel_rows`. The
  // number 3 goes in as an integer and is expected back as the text '3'.
  const quorvel::observability::Field fields[] = {{"message", "hello"}, {"rows", std::uint64_t{3}}};
  quorvel::observability::emit("quorvel::test", quorvel::observability::Level::Warn, "e", fields);
  quorvel::observability::emit("other", quorvel::observability::Level::Error, "e", fields);  // filtered out
  // Level Warn must arrive as Python's 30 with 'WARN' beside it. Comparing the whole list also
  // catches a record that was delivered twice.
  ASSERT_EQ(run_python("assert seen == [(30, 'hello', 'WARN', '3')], seen\n"), 0);
  // TearDown emits once more after Py_FinalizeEx: the bridge must drop it.
}

}  // namespace
