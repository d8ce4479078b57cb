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
#include <utility>
#include <vector>

#include "orchestrator/runtime.hpp"
#include "python_binding/exception.hpp"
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
// False, with the QuorvelError set, when `self` (a Session, or an object of one) belongs to a
// Session another process made: this process is a forked child of it.
bool usable_in_this_process(PyObject* self);

template <FastBody Body>
PyObject* fastcall_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return usable_in_this_process(self) ? Body(self, args, nargs, kwnames) : Ref(); });
}
template <SlotBody Body>
PyObject* slot_trampoline(PyObject* self) {
  return guarded([&] { return usable_in_this_process(self) ? Body(self) : Ref(); });
}

// A method table entry for a vector-call body.
template <FastBody Body>
PyMethodDef fastcall_method(const char* name, const char* doc) {
  using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  const Entry entry = &fastcall_trampoline<Body>;
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)), METH_FASTCALL | METH_KEYWORDS,
          doc};
}

// How a blocking call waits, as DuckDB's client does: with the interpreter lock released, taking it
// back every 100 ms to run the signal handlers (`PyErr_CheckSignals`; only the main thread runs them,
// elsewhere the call simply waits). An exception a handler raised (KeyboardInterrupt for Ctrl-C)
// stops the call's work; the call raises it once that work has ended. The handlers keep running
// while the stopped work ends (its cleanup): a second exception aborts that work, so the call
// returns at once. The call raises the last exception the handlers raised, each earlier one the
// __context__ of the next, as Python chains an exception raised while another is handled: a
// SystemExit from a SIGTERM handler is not lost behind the Ctrl-C that came first.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() = default;

  // Runs `work(watch)` with the lock released; `work` must touch no Python object.
  template <class F>
  auto run(F&& work) {
    saved_ = PyEval_SaveThread();
    struct Restore {
      PyThreadState*& state;
      ~Restore() { PyEval_RestoreThread(std::exchange(state, nullptr)); }
    } restore{saved_};
    orchestrator::CallWatch watch;
    watch.stop_requested = [this] { return check_signals() > 0; };
    watch.abort_requested = [this] { return check_signals() > 1; };
    return work(std::as_const(watch));
  }

  bool interrupted() const noexcept { return !raised_.empty(); }

  // Sets the last exception a handler raised as the error to raise, with `notes` added to it; the
  // earlier ones below it in its __context__ chain, and at the bottom the error already set (the
  // stopped call's QuorvelError). An empty Ref to return.
  Ref raise_interrupt(const std::vector<std::string>& notes = {});

 private:
  // Runs the handlers; how many of them raised so far (a second Ctrl-C aborts the stopped work).
  int check_signals();

  PyThreadState* saved_ = nullptr;
  std::vector<Ref> raised_;  // what the handlers raised, in order
};

// Runs `work(watch)` under a SignalWatch and returns `done(value)`. A failure raises its CoreError;
// an interrupt is raised in its place, the failure as its __context__ and `notes(result)` (what the
// stopped work had committed) as its notes.
template <class Work, class Done, class Notes>
Ref call_watching_signals(Work&& work, Done&& done, Notes&& notes) {
  SignalWatch signals;
  auto result = signals.run(std::forward<Work>(work));
  if (!result) raise_core_error(result.error());
  if (signals.interrupted()) return signals.raise_interrupt(notes(std::as_const(result)));
  if (!result) return Ref();
  return done(std::move(*result));
}
template <class Work, class Done>
Ref call_watching_signals(Work&& work, Done&& done) {
  return call_watching_signals(std::forward<Work>(work), std::forward<Done>(done),
                               [](const auto&) { return std::vector<std::string>{}; });
}

}  // namespace quorvel::python_binding
