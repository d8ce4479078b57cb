/*
 * Carries values and errors between Python and C++. Binding sorts call arguments into slots by
 * parameter, in positional, keyword and required-check order, and the converters then check and
 * copy single values. A failed bind or conversion returns false with a Python exception pending,
 * often with a note naming the argument. SignalWatch collects what signal handlers raise during a
 * blocking call and afterwards links those exceptions into one chain. Apart from the stretches
 * where SignalWatch has released it, the code needs the interpreter lock.
 */
#include "python_binding/call.hpp"

#include <format>
#include <mutex>
#include <vector>

namespace quorvel::python_binding {

// Used while composing error texts, so a failed lookup is cleared and replaced by a generic name
// instead of hiding the error being reported. The name has no module prefix.
std::string type_name_of(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  std::string text;
  if (!name || !utf8_of(name.get(), text)) {
    PyErr_Clear();
    return "object";
  }
  return text;
}

// The bytes belong to the str object, so they are copied out. The explicit size keeps embedded
// NULs. On failure, such as a lone surrogate, `out` is untouched and the interpreter's error stays
// set.
bool utf8_of(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

PyObject* panic_exception_type() {
  // The static keeps the one reference for the life of the process; callers get a borrowed pointer
  // and must not release it.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("quorvel.PanicException",
                                     "An internal fault of quorvel; derives from BaseException.",
                                     PyExc_BaseException, nullptr);
    if (type == nullptr) Py_FatalError("could not create quorvel.PanicException");
  }
  return type;
}

void raise_panic(std::string_view text) {
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  Ref message = new_text(text.empty() ? std::string_view("quorvel panicked") : text);
  if (!message) return;
  PyErr_SetObject(panic_exception_type(), message.get());
}

void add_argument_note(std::string_view argument) {
  // Takes the exception out of the thread state, because add_note must not be called with an error
  // pending. A failure to add the note is dropped, so the original exception is the one put back.
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  Ref note = new_text(std::format("while processing '{}'", argument));
  if (note) {
    Ref done = Ref::steal(PyObject_CallMethod(raised, "add_note", "O", note.get()));
    if (!done) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(raised);
}

namespace {

bool assign_keyword(std::string_view function, std::span<const Param> params, PyObject* key, PyObject* value,
                    std::span<PyObject*> out) {
  std::string name;
  if (!utf8_of(key, name)) return false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (name == params[i].name) {
      // A filled slot means the value already came by position or keyword: with a parameter a, the
      // call f(1, a=2) ends here.
      if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", std::string(function).c_str(),
                     params[i].name);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", std::string(function).c_str(),
               name.c_str());
  return false;
}

bool bind_positional(std::string_view function, std::span<const Param> params, PyObject* const* args,
                     Py_ssize_t nargs, std::span<PyObject*> out) {
  // Counts the leading parameters that accept a position, which relies on keyword-only ones coming
  // last in the table. With a, b and a keyword-only c the limit is 2, so three positional values
  // are refused.
  std::size_t positional = 0;
  while (positional < params.size() && !params[positional].keyword_only) ++positional;
  if (static_cast<std::size_t>(nargs) > positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                 std::string(function).c_str(), positional, positional == 1 ? "" : "s", nargs,
                 nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  return true;
}

bool check_required(std::string_view function, std::span<const Param> params, std::span<PyObject*> out) {
  std::vector<std::string> missing;
  bool keyword_only = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && out[i] == nullptr) {
      missing.push_back(std::format("'{}'", params[i].name));
      keyword_only = params[i].keyword_only;
    }
  }
  if (missing.empty()) return true;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Joins names as Python does: 'a' and 'b' for two, 'a', 'b', and 'c' for three.
    if (i > 0) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
    names += missing[i];
  }
  const auto text = std::format("{}() missing {} required {}argument{}: {}", function, missing.size(),
                                keyword_only ? "keyword-only " : "positional ", missing.size() == 1 ? "" : "s", names);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

}  // namespace

bool bind_arguments(std::string_view function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  for (auto& slot : out) slot = nullptr;
  if (!bind_positional(function, params, args, nargs, out)) return false;
  // Keyword values follow the positional ones in the same array. For f(1, b=2), nargs is 1 and
  // kwnames is ("b",), so the value of b is args[1 + 0].
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!assign_keyword(function, params, PyTuple_GetItem(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_required(function, params, out);
}

bool bind_arguments(std::string_view function, std::span<const Param> params, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out) {
  for (auto& slot : out) slot = nullptr;
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  std::vector<PyObject*> positional;
  for (Py_ssize_t i = 0; i < nargs; ++i) positional.push_back(PyTuple_GetItem(args, i));
  if (!bind_positional(function, params, positional.data(), nargs, out)) return false;
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next lends its references and forbids resizing the dict during the walk;
    // assign_keyword only reads the key and stores the value pointer.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!assign_keyword(function, params, key, value, out)) return false;
    }
  }
  return check_required(function, params, out);
}

bool convert_str(PyObject* value, std::string_view argument, std::string& out) {
  if (!PyUnicode_Check(value)) {
    const auto text = std::format("'{}' object is not an instance of 'str'", type_name_of(value));
    PyErr_SetString(PyExc_TypeError, text.c_str());
    add_argument_note(argument);
    return false;
  }
  if (!utf8_of(value, out)) {
    add_argument_note(argument);
    return false;
  }
  return true;
}

bool convert_dict(PyObject* value, std::string_view argument) {
  if (PyDict_Check(value)) return true;
  const auto text = std::format("'{}' object is not an instance of 'dict'", type_name_of(value));
  PyErr_SetString(PyExc_TypeError, text.c_str());
  add_argument_note(argument);
  return false;
}

bool is_bool_like(PyObject* value) {
  if (PyBool_Check(value)) return true;
  // NumPy's scalar is recognised by module and type name, which avoids a dependency on NumPy
  // itself. Both spellings are accepted because its releases differ in the name.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  std::string module_name;
  if (!PyUnicode_Check(module.get()) || !utf8_of(module.get(), module_name)) {
    PyErr_Clear();
    return false;
  }
  const auto name = type_name_of(value);
  return module_name == "numpy" && (name == "bool" || name == "bool_");
}

bool convert_bool(PyObject* value, std::string_view argument, bool& out) {
  if (!is_bool_like(value)) {
    const auto text = std::format("'{}' object is not an instance of 'bool'", type_name_of(value));
    PyErr_SetString(PyExc_TypeError, text.c_str());
    add_argument_note(argument);
    return false;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return false;
  out = truth == 1;
  return true;
}

namespace {

// Sets `context` (stolen, may be null) as the __context__ of `exception`, as raising `exception`
// while `context` is handled does; a chain that already holds `exception` is cut there, so that no
// cycle forms (Floyd's walk stops in a cycle the chain may already have).
void chain_onto(PyObject* exception, PyObject* context) {
  // The same object raised twice would become its own context, so the passed reference is dropped
  // and the existing chain kept.
  if (context == exception) {
    Py_XDECREF(context);
    return;
  }
  // `at` moves one link per round and `slow` one link every second round, so in a looping chain
  // they meet and the walk ends.
  PyObject* at = context;
  PyObject* slow = context;
  bool step_slow = false;
  while (at != nullptr) {
    PyObject* next = PyException_GetContext(at);
    Py_XDECREF(next);  // still held by `at`
    if (next == nullptr) break;
    if (next == exception) {
      // Cutting the link releases the chain's reference to `exception`, so the caller must hold
      // one of its own.
      PyException_SetContext(at, nullptr);
      break;
    }
    at = next;
    if (step_slow) {
      PyObject* after = PyException_GetContext(slow);
      Py_XDECREF(after);
      slow = after;
    }
    step_slow = !step_slow;
    if (at == slow) break;
  }
  PyException_SetContext(exception, context);
}

}  // namespace

// Entered and left with the interpreter lock released, on the thread that called run. Raised
// exceptions are moved into raised_, leaving no error pending for the next poll. The count is
// cumulative: the first Ctrl-C gives 1, which stops the work, and a second gives 2, which aborts
// it.
int SignalWatch::check_signals() {
  PyEval_RestoreThread(saved_);
  if (PyErr_CheckSignals() < 0) {
    if (PyObject* raised = PyErr_GetRaisedException()) raised_.push_back(Ref::steal(raised));
  }
  const int stops = static_cast<int>(raised_.size());
  saved_ = PyEval_SaveThread();
  return stops;
}

Ref SignalWatch::raise_interrupt(const std::vector<std::string>& notes) {
  // Needs at least one collected exception, since back() is used below; callers check
  // interrupted() first. The exchange leaves the watch empty afterwards.
  const std::vector<Ref> raised = std::exchange(raised_, {});
  // Bottom up: the stopped call's error, then each exception in the order the handlers raised it.
  PyObject* below = PyErr_GetRaisedException();
  // With E pending and K then S collected, K gets E as its context, S gets K, and S is raised.
  // Each round takes a fresh reference for `below`, because the next chain_onto consumes it.
  for (const auto& exception : raised) {
    chain_onto(exception.get(), below);  // steals `below`
    below = Ref::borrow(exception.get()).release();
  }
  Py_XDECREF(below);
  PyObject* interrupt = raised.back().get();
  // Notes go on the exception that will surface; one that cannot be added is skipped so that the
  // interrupt itself is not lost.
  for (const auto& text : notes) {
    Ref note = new_text(text);
    Ref added = note ? Ref::steal(PyObject_CallMethod(interrupt, "add_note", "O", note.get())) : Ref();
    if (!added) PyErr_Clear();
  }
  PyErr_SetRaisedException(Ref::borrow(interrupt).release());  // steals
  return Ref();
}

}  // namespace quorvel::python_binding
