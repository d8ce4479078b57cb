/*
 * Creates the QuorvelError type and leaves instances of it as the pending Python error. The public
 * raise functions all end in raise_with_cause, which builds the exception, puts the four
 * attributes and an optional cause on it, and only then sets it. When a Python call fails on the
 * way, that call's own error stays pending instead, so callers return their failure value in
 * either case. All of it needs the interpreter lock.
 */
#include "python_binding/exception.hpp"

#include <string>
#include <vector>

#include "python_binding/call.hpp"
#include "python_binding/report_values.hpp"

namespace quorvel::python_binding {

PyObject* quorvel_error_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "quorvel.QuorvelError",
        "Quorvel operation failed.\n\nThe exception exposes `phase`, `kind`, `message`, and `context` attributes.",
        PyExc_Exception, nullptr);
    // Throwing here means the function never returns null, which is why callers use its result
    // unchecked.
    if (type == nullptr) throw Fault("Failed to initialize new exception type.");
  }
  return type;
}

namespace {

// A plain Exception whose text is the error's source chain, one cause per line, innermost last.
Ref cause_exception(const std::vector<std::string>& chain) {
  std::string text;
  for (const auto& line : chain) {
    // The chain {"a", "b"} becomes "a\nb", with no newline at the end.
    if (!text.empty()) text += '\n';
    text += line;
  }
  Ref shown = new_text(text);
  if (!shown) return Ref();
  return Ref::steal(PyObject_CallFunctionObjArgs(PyExc_Exception, shown.get(), nullptr));
}

void raise_with_cause(std::string_view phase, std::string_view kind, std::string_view message, Ref context, Ref cause) {
  Ref text = new_text(message);
  if (!text) return;
  // The message is the sole constructor argument, so str() of the exception gives the same text as
  // its message attribute.
  Ref error = Ref::steal(PyObject_CallFunctionObjArgs(quorvel_error_type(), text.get(), nullptr));
  if (!error) return;
  Ref phase_text = new_text(phase);
  Ref kind_text = new_text(kind);
  if (!phase_text || !kind_text) return;
  // The attribute exists on every instance, so Python code can read it without a check and finds
  // None when there is no context.
  if (!context) context = Ref::borrow(Py_None);
  if (PyObject_SetAttrString(error.get(), "phase", phase_text.get()) < 0 ||
      PyObject_SetAttrString(error.get(), "kind", kind_text.get()) < 0 ||
      PyObject_SetAttrString(error.get(), "message", text.get()) < 0 ||
      PyObject_SetAttrString(error.get(), "context", context.get()) < 0) {
    return;
  }
  // Sets __cause__ and __suppress_context__; steals the reference.
  if (cause) PyException_SetCause(error.get(), cause.release());
  // This takes its own reference to the exception; the one held by error is dropped on return.
  PyErr_SetObject(quorvel_error_type(), error.get());
}

}  // namespace

void raise_error(std::string_view phase, std::string_view kind, std::string_view message, Ref context) {
  raise_with_cause(phase, kind, message, std::move(context), Ref());
}

void raise_core_error(const report::CoreError& error) {
  Ref context;
  if (auto json = error.context_json()) {
    context = json_to_python(*json);
    if (!context) return;  // the conversion error is set
  }
  Ref cause;
  // An empty chain leaves cause null, and __cause__ is then not set.
  if (auto chain = error.source_chain(); !chain.empty()) {
    cause = cause_exception(chain);
    if (!cause) return;
  }
  raise_with_cause(error.phase(), error.kind(), error.display(), std::move(context), std::move(cause));
}

void raise_conversion_error(std::string_view kind) {
  // Takes the error off the thread, so that the calls below run with none pending, and hands over
  // a reference that is released further down. With nothing pending the default message stays.
  PyObject* raised = PyErr_GetRaisedException();
  std::string message = "<unknown error>";
  if (raised != nullptr) {
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(raised)));
    std::string name;
    if (!qualname || !utf8_of(qualname.get(), name)) PyErr_Clear();
    Ref shown = Ref::steal(PyObject_Str(raised));
    std::string text;
    // str() runs the exception's own code and can raise; that second error is cleared and replaced
    // by a fixed text. A ValueError("bad") ends as "ValueError: bad".
    if (!shown || !utf8_of(shown.get(), text)) {
      PyErr_Clear();
      text = "<exception str() failed>";
    }
    message = name + ": " + text;
    Py_DECREF(raised);
  }
  raise_error("python_conversion", kind, message);
}

}  // namespace quorvel::python_binding
