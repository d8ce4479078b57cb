/*
 * Turns a failed write into text, codes and a phase for reports, telemetry and logs. An error is a
 * variant, and phase contexts wrap it in boxes that own a deep copy, forming a chain that ends in
 * the real cause. Some queries look through the wrappers to that cause, while others describe only
 * the outermost layer or walk the whole chain. The fixed texts are looked up by enum value or
 * variant index, so the tables depend on declaration order in the header.
 */
#include "arrow_mssql/error.hpp"

#include <array>
#include <format>

namespace quorvel::arrow_mssql {
namespace {

// Indexed by the numeric value of WritePhase, as is the debug table below, so both must list the
// phases in declaration order. A missing last entry would still compile and give an empty name.
constexpr std::array<std::string_view, 10> kPhaseDisplay = {
    "schema_planning", "writer_initialization", "target_metadata_validation", "batch_write",
    "batch_schema_validation", "value_conversion", "direct_encoding", "packet_write", "finish", "finalize"};
constexpr std::array<std::string_view, 10> kPhaseDebug = {
    "SchemaPlanning", "WriterInitialization", "TargetMetadataValidation", "BatchWrite", "BatchSchemaValidation",
    "ValueConversion", "DirectEncoding", "PacketWrite", "Finish", "Finalize"};
constexpr std::array<std::string_view, 4> kBackend = {"Auto", "BaselineTokenRow", "DirectFramedBulk", "DirectRawBulk"};

// Indexed by the position of the alternative in MssqlWriteError::Variant: Planning is alternative
// 3 and reads "planning failed with diagnostics". Inserting or moving an alternative needs the
// same change here, or later kinds get each other's text.
constexpr std::array<std::string_view, 16> kKind = {
    "",  // WritePhaseContext: the inner error's
    "invalid compatibility level",
    "invalid identifier",
    "planning failed with diagnostics",
    "value conversion failed with diagnostics",
    "direct encoding failed with diagnostics",
    "write backend unavailable",
    "invalid connection string",
    "TCP connection failed",
    "SQL Server client setup failed",
    "table existence query failed",
    "table existence query returned unexpected result",
    "target row count query failed",
    "target row count query returned unexpected result",
    "SQL statement execution failed",
    "varnix operation failed",
};

std::string tds_text(const tds::TdsError& e) {
  std::string s;
  tds::fmt_tds_error(e, s);
  return s;
}

// The recorded operating system text wins; the code's own message is the fallback when none was
// stored.
std::string io_text(const std::error_code& ec, const std::string& message) {
  return message.empty() ? ec.message() : message;
}

std::string io_debug(const std::error_code& ec, const std::string& message) {
  return std::format("Os {{ code: {}, message: {} }}", ec.value(), tds::debug_quote(io_text(ec, message)));
}

// Merges several lambdas into one visitor for std::visit. Without a generic lambda in the set, an
// alternative that has no handler of its own fails to compile; with one, the alternative silently
// takes the generic path.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string_view display_name(WritePhase phase) noexcept { return kPhaseDisplay[static_cast<std::size_t>(phase)]; }
std::string_view debug_name(WritePhase phase) noexcept { return kPhaseDebug[static_cast<std::size_t>(phase)]; }
std::string_view backend_name(WriteBackend backend) noexcept { return kBackend[static_cast<std::size_t>(backend)]; }

BoxedWriteError::BoxedWriteError(MssqlWriteError error) : ptr_(std::make_unique<MssqlWriteError>(std::move(error))) {}
// Copies the whole nested chain, because copying the pointed-to error copies its own box in turn.
// The other box must still hold an error: a moved-from one has a null pointer.
BoxedWriteError::BoxedWriteError(const BoxedWriteError& other) : ptr_(std::make_unique<MssqlWriteError>(*other.ptr_)) {}
BoxedWriteError& BoxedWriteError::operator=(const BoxedWriteError& other) {
  // The copy is finished before the old error is released, so if copying throws, this box keeps
  // what it had.
  if (this != &other) ptr_ = std::make_unique<MssqlWriteError>(*other.ptr_);
  return *this;
}
// Defined here because the header has only a forward declaration of MssqlWriteError at that point,
// and unique_ptr needs the complete type to delete it.
BoxedWriteError::~BoxedWriteError() = default;

MssqlWriteError MssqlWriteError::value_conversion(Diagnostic diagnostic) {
  DiagnosticSet set;
  set.diagnostics.push_back(std::move(diagnostic));
  return ValueConversion{std::move(set)};
}

// Moves this error into a new box, so the caller's object is left moved-from. Wrapping twice gives
// two layers, with the latest phase outermost.
MssqlWriteError MssqlWriteError::with_write_phase(WritePhase phase) && {
  return WritePhaseContext{phase, BoxedWriteError(std::move(*this))};
}

// Picks the phase to blame for a failed batch. An existing context answers first, and with nested
// contexts the outermost phase wins. A value conversion error counts as schema validation only if
// each finding is a SchemaMismatch: one mismatch plus one finding with another code gives
// ValueConversion, and an empty set gives BatchSchemaValidation. Kinds without a rule of their own
// fall back to BatchWrite.
WritePhase MssqlWriteError::batch_failure_phase() const noexcept {
  if (const auto* c = get<WritePhaseContext>()) return c->phase;
  if (const auto* v = get<ValueConversion>()) {
    for (const auto& d : v->diagnostics.diagnostics) {
      if (d.code != DiagnosticCode::SchemaMismatch) return WritePhase::ValueConversion;
    }
    return WritePhase::BatchSchemaValidation;
  }
  if (get<DirectEncoding>() != nullptr || get<BackendUnavailable>() != nullptr) return WritePhase::DirectEncoding;
  if (get<Varnix>() != nullptr) return WritePhase::PacketWrite;
  return WritePhase::BatchWrite;
}

const MssqlWriteError& MssqlWriteError::innermost() const noexcept {
  const MssqlWriteError* e = this;
  while (const auto* c = e->get<WritePhaseContext>()) e = &*c->source;
  return *e;
}

MssqlWriteError MssqlWriteError::located_in_output(std::uint64_t batch, std::uint64_t first_output_row) && {
  if (const auto* c = get<WritePhaseContext>()) {
    // The box gives only const access, so the inner error is copied, located by recursion and
    // wrapped again in the same phase. Since it is a copy, c stays valid for reading the phase
    // afterwards.
    MssqlWriteError inner = *c->source;
    return std::move(inner).located_in_output(batch, first_output_row).with_write_phase(c->phase);
  }
  // Only conversion and encoding findings are located; every other kind, Planning included, passes
  // through unchanged.
  auto locate = [&](DiagnosticSet& set) { report::locate_in_output(set.diagnostics, batch, first_output_row); };
  if (auto* v = std::get_if<ValueConversion>(&value_)) locate(v->diagnostics);
  if (auto* d = std::get_if<DirectEncoding>(&value_)) locate(d->diagnostics);
  return std::move(*this);
}

// Fixed text without values from the error, taken from the cause under the phase contexts. The
// innermost error is not a context, so the empty entry at index 0 is not reached.
std::string_view MssqlWriteError::kind_text() const noexcept { return kKind[innermost().index()]; }

// The pointer refers into this error's own chain, so it must not outlive the error or be used
// after the error is changed.
const DiagnosticSet* MssqlWriteError::diagnostics() const noexcept {
  const auto& e = innermost();
  if (const auto* p = e.get<Planning>()) return &p->diagnostics;
  if (const auto* v = e.get<ValueConversion>()) return &v->diagnostics;
  if (const auto* d = e.get<DirectEncoding>()) return &d->diagnostics;
  return nullptr;
}

// Empty for kinds that carry neither findings nor an unavailable backend, and also when the
// finding set itself is empty.
std::string MssqlWriteError::diagnostic_codes() const {
  if (const auto* set = diagnostics()) return joined_codes(set->diagnostics);
  if (innermost().get<BackendUnavailable>() != nullptr) return "BackendUnavailable";
  return {};
}

// Describes the outermost layer only: a context names its phase and says nothing of the cause,
// which chain_lines or source supplies. For an invalid connection string the stored reason is left
// out.
std::string MssqlWriteError::display() const {
  return std::visit(
      Overload{
          [](const WritePhaseContext& v) { return std::format("write phase {} failed", display_name(v.phase)); },
          [](const InvalidCompatibilityLevel& v) { return std::format("invalid compatibility level {}", v.level); },
          [](const InvalidIdentifier& v) { return "invalid identifier: " + v.reason; },
          [](const Planning& v) {
            return std::format("write planning failed with {} diagnostic(s)", v.diagnostics.diagnostics.size());
          },
          [](const ValueConversion& v) {
            return std::format("value conversion failed with {} diagnostic(s)", v.diagnostics.diagnostics.size());
          },
          [](const DirectEncoding& v) {
            return std::format("direct encoding failed with {} diagnostic(s)", v.diagnostics.diagnostics.size());
          },
          [](const BackendUnavailable& v) {
            return std::format("write backend {} is unavailable: {}", backend_name(v.backend), v.reason);
          },
          [](const InvalidConnectionString&) { return std::string("SQL Server connection string is invalid"); },
          [](const ConnectionTcpConnect& v) {
            return "TCP connection to SQL Server failed: " + io_text(v.source, v.message);
          },
          [](const ConnectionClientSetup& v) { return "SQL Server client setup failed: " + tds_text(v.source); },
          [](const TableExistsQuery& v) { return "SQL Server table existence query failed: " + tds_text(v.source); },
          [](const TableExistsUnexpectedResult& v) {
            return "SQL Server table existence query returned an unexpected result: " + v.reason;
          },
          [](const TargetRowCountQuery& v) {
            return "SQL Server target row count query failed: " + tds_text(v.source);
          },
          [](const TargetRowCountUnexpectedResult& v) {
            return "SQL Server target row count query returned an unexpected result: " + v.reason;
          },
          [](const SqlExecution& v) { return "SQL Server statement execution failed: " + tds_text(v.source); },
          [](const Varnix& v) { return "varnix operation failed: " + tds_text(v.source); },
      },
      value_);
}

std::string MssqlWriteError::debug_string() const {
  auto q = [](const std::string& s) { return tds::debug_quote(s); };
  return std::visit(
      Overload{
          [](const WritePhaseContext& v) {
            // Unlike display, this recurses into the boxed error, so nested contexts print inside
            // one another.
            return std::format("WritePhaseContext {{ phase: {}, source: {} }}", debug_name(v.phase),
                               v.source->debug_string());
          },
          [](const InvalidCompatibilityLevel& v) {
            return std::format("InvalidCompatibilityLevel {{ level: {} }}", v.level);
          },
          [&](const InvalidIdentifier& v) { return std::format("InvalidIdentifier {{ reason: {} }}", q(v.reason)); },
          [](const Planning& v) { return std::format("Planning {{ diagnostics: {} }}", debug_text(v.diagnostics)); },
          [](const ValueConversion& v) {
            return std::format("ValueConversion {{ diagnostics: {} }}", debug_text(v.diagnostics));
          },
          [](const DirectEncoding& v) {
            return std::format("DirectEncoding {{ diagnostics: {} }}", debug_text(v.diagnostics));
          },
          [&](const BackendUnavailable& v) {
            return std::format("BackendUnavailable {{ backend: {}, reason: {} }}", backend_name(v.backend), q(v.reason));
          },
          [](const InvalidConnectionString&) { return std::string("InvalidConnectionString"); },
          [](const ConnectionTcpConnect& v) {
            return std::format("ConnectionTcpConnect {{ source: {} }}", io_debug(v.source, v.message));
          },
          [](const ConnectionClientSetup& v) {
            return std::format("ConnectionClientSetup {{ source: {} }}", v.source.debug());
          },
          [](const TableExistsQuery& v) { return std::format("TableExistsQuery {{ source: {} }}", v.source.debug()); },
          [&](const TableExistsUnexpectedResult& v) {
            return std::format("TableExistsUnexpectedResult {{ reason: {} }}", q(v.reason));
          },
          [](const TargetRowCountQuery& v) {
            return std::format("TargetRowCountQuery {{ source: {} }}", v.source.debug());
          },
          [&](const TargetRowCountUnexpectedResult& v) {
            return std::format("TargetRowCountUnexpectedResult {{ reason: {} }}", q(v.reason));
          },
          [](const SqlExecution& v) { return std::format("SqlExecution {{ source: {} }}", v.source.debug()); },
          [](const Varnix& v) { return std::format("Varnix {{ source: {} }}", v.source.debug()); },
      },
      value_);
}

namespace {

// A TDS error as one line of a chain; a server error names its number, state, class, line and procedure.
std::string tds_chain_line(const tds::TdsError& e) {
  // The token is read only after the kind check, since the number, state, class and line belong to
  // a server error.
  if (e.kind() != tds::TdsError::Kind::Server) return e.display();
  const auto& t = e.token();
  std::string out = std::format("SQL Server error {}, state {}, class {}, line {}", t.code, t.state, t.class_, t.line);
  if (!t.procedure.empty()) out += std::format(", procedure `{}`", t.procedure);
  return out + ": " + t.message;
}

}  // namespace

// Walks the contexts first, one line each, then describes the cause. A SqlExecution error wrapped
// in BatchWrite gives "write phase batch_write failed", then "SQL Server statement execution
// failed", then the TDS error line.
std::vector<std::string> MssqlWriteError::chain_lines() const {
  std::vector<std::string> out;
  const MssqlWriteError* e = this;
  while (const auto* c = e->get<WritePhaseContext>()) {
    out.push_back(e->display());
    e = &*c->source;
  }
  // The headline is written without the TDS text that display would append, because that text
  // follows on a line of its own.
  auto with_tds = [&](std::string_view headline, const tds::TdsError& source) {
    out.emplace_back(headline);
    out.push_back(tds_chain_line(source));
  };
  std::visit(Overload{
                 [&](const ConnectionTcpConnect& v) {
                   out.emplace_back("TCP connection to SQL Server failed");
                   out.push_back(io_text(v.source, v.message));
                 },
                 [&](const InvalidConnectionString& v) {
                   out.push_back(e->display());
                   if (!v.reason.empty()) out.push_back(v.reason);
                 },
                 [&](const ConnectionClientSetup& v) { with_tds("SQL Server client setup failed", v.source); },
                 [&](const TableExistsQuery& v) { with_tds("SQL Server table existence query failed", v.source); },
                 [&](const TargetRowCountQuery& v) { with_tds("SQL Server target row count query failed", v.source); },
                 [&](const SqlExecution& v) { with_tds("SQL Server statement execution failed", v.source); },
                 [&](const Varnix& v) { with_tds("varnix operation failed", v.source); },
                 [&](const auto&) { out.push_back(e->display()); },
             },
             e->value());
  // By now e is the innermost error, so the findings come after its own summary line.
  if (const auto* set = e->diagnostics()) {
    for (auto& line : report::diagnostic_lines(set->diagnostics)) out.push_back(std::move(line));
  }
  return out;
}

// Goes one step down the chain. The pointers refer to storage inside this error and stay usable
// only while it lives unchanged; monostate marks the end, including for errors that carry just
// findings or a reason.
MssqlWriteError::Source MssqlWriteError::source() const noexcept {
  return std::visit(
      Overload{
          [](const WritePhaseContext& v) -> Source { return &*v.source; },
          [](const ConnectionTcpConnect& v) -> Source { return &v.source; },
          [](const ConnectionClientSetup& v) -> Source { return &v.source; },
          [](const TableExistsQuery& v) -> Source { return &v.source; },
          [](const TargetRowCountQuery& v) -> Source { return &v.source; },
          [](const SqlExecution& v) -> Source { return &v.source; },
          [](const Varnix& v) -> Source { return &v.source; },
          [](const auto&) -> Source { return std::monostate{}; },
      },
      value_);
}

MssqlWriteError backend_not_implemented(WriteBackend backend) {
  return MssqlWriteError::BackendUnavailable{backend, "bulk writer execution is not implemented yet"};
}

}  // namespace quorvel::arrow_mssql
