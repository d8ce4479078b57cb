#pragma once
// The one way calls enter the system from the interpreter: argument binding with the binding layer's
// TypeErrors, and the entry wrappers that turn an escaped C++ exception into the panic exception (a
// BaseException subclass, so `except Exception` does not swallow it).
#include <Python.h>

#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "python_binding/py_ref.hpp"

namespace quorvel::python_binding {

// An internal fault: reaches Python as the panic exception with this text.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// quorvel.PanicException (created on first use, kept for the process).
PyObject* panic_exception_type();
void raise_panic(std::string_view text);

struct Param {
  const char* name;
  bool keyword_only = false;
  bool required = false;
};

// Binds vector-call arguments to `params` (out[i] borrowed, null when absent). Returns false with a
// TypeError set for a missing, repeated or unexpected argument or too many positional ones.
bool bind_arguments(std::string_view function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);
// The same for the tuple/dict form of a constructor.
bool bind_arguments(std::string_view function, std::span<const Param> params, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out);

// Adds the note "while processing '{argument}'" to the pending exception.
void add_argument_note(std::string_view argument);

// Argument conversions of the binding layer: TypeError "'{type}' object is not an instance of '{want}'"
// (or the interpreter's encoding error) with the argument note. None counts as absent for the
// optional forms only when the caller checks it first.
bool convert_str(PyObject* value, std::string_view argument, std::string& out);
bool convert_dict(PyObject* value, std::string_view argument);
// A Python bool, or NumPy's boolean scalar.
bool is_bool_like(PyObject* value);
bool convert_bool(PyObject* value, std::string_view argument, bool& out);

// Runs a body and turns an escaped exception into the panic exception.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    try {
      Ref result = body();
      return result.release();
    } catch (const std::exception& error) {
      raise_panic(error.what());
    } catch (...) {
      raise_panic("quorvel panicked with an unknown fault");
    }
  } catch (...) {
    Py_FatalError("uncaught panic at ffi boundary");
  }
  return nullptr;
}

using FastBody = Ref (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using SlotBody = Ref (*)(PyObject*);

// The entry wrappers of methods (vector-call form) and of one-argument slots such as repr.
template <FastBody Body>
PyObject* fastcall_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return Body(self, args, nargs, kwnames); });
}
template <SlotBody Body>
PyObject* slot_trampoline(PyObject* self) {
  return guarded([&] { return Body(self); });
}

// A method table entry for a vector-call body.
template <FastBody Body>
PyMethodDef fastcall_method(const char* name, const char* doc) {
  using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  const Entry entry = &fastcall_trampoline<Body>;
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)), METH_FASTCALL | METH_KEYWORDS,
          doc};
}

}  // namespace quorvel::python_binding
