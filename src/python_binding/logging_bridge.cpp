/*
 * Carries native log events to a Python logger. init_logging picks and parses the filter, then
 * installs one PythonLoggingLayer for the process. From then on on_event turns an event into
 * strings, takes the interpreter lock and lets forward call Logger.log. An atexit hook sets a
 * shared atomic flag that makes on_event drop events, since the lock must not be asked for while
 * the interpreter shuts down.
 */
#include "python_binding/logging_bridge.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "observability/event_text.hpp"
#include "observability/log.hpp"
#include "python_binding/call.hpp"
#include "python_binding/exception.hpp"

namespace quorvel::python_binding {
namespace {

// Set once the interpreter starts finalising (its atexit hooks run first): events are then dropped.
std::atomic<bool> finalizing{false};

// The release store pairs with the acquire load in on_event, which may run on another thread.
PyObject* mark_finalizing(PyObject*, PyObject*) {
  finalizing.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

// The function object made from this keeps a pointer to it, so it has static storage.
PyMethodDef mark_finalizing_def = {"_quorvel_logging_atexit", mark_finalizing, METH_NOARGS, nullptr};

// On failure the key is left out or unset and the error stays pending; forward clears it at the
// end.
void set_item(PyObject* dict, const char* key, std::string_view value) {
  Ref text = new_text(value);
  if (text) PyDict_SetItemString(dict, key, text.get());
}

class PythonLoggingLayer final : public observability::Subscriber {
 public:
  explicit PythonLoggingLayer(std::string logger_name) : logger_name_(std::move(logger_name)) {}

  void on_event(const observability::Event& event) override {
    // Tested before the lock is requested, because a thread asking for it during finalisation may
    // hang or be ended.
    if (finalizing.load(std::memory_order_acquire) || !Py_IsInitialized()) return;
    // These texts need no Python object, so they are made before the lock is taken to keep the
    // time under it short.
    const auto fields = observability::field_texts(event);
    const auto message = observability::event_message(event);
    const auto spans = observability::span_scope_text(event.scope);
    // Works on threads Python did not create and also when this thread already holds the lock. The
    // references made in forward are dropped before the release below, as they must be.
    const PyGILState_STATE state = PyGILState_Ensure();
    forward(event, fields, message, spans);
    PyGILState_Release(state);
  }

 private:
  void forward(const observability::Event& event, const std::map<std::string, std::string>& fields,
               const std::string& message, const std::string& spans) const {
    // Whatever Python raises here is dropped with the event; the pending error is restored.
    PyObject* earlier = PyErr_GetRaisedException();
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger = logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s#", logger_name_.data(),
                                                          static_cast<Py_ssize_t>(logger_name_.size())))
                         : Ref();
    Ref extra = Ref::steal(PyDict_New());
    if (logger && extra) {
      set_item(extra.get(), "quorvel_target", event.target);
      set_item(extra.get(), "quorvel_level", observability::level_name(event.level));
      if (!spans.empty()) set_item(extra.get(), "quorvel_spans", spans);
      for (const auto& [name, text] : fields) {
        // The message travels as the log text itself, so it is not repeated among the extras.
        if (name == "message") continue;
        // The prefix keeps field names clear of LogRecord's own attributes: logging raises
        // KeyError for an extra called "name", but takes "quorvel_name".
        set_item(extra.get(), ("quorvel_" + name).c_str(), text);
      }
      call_logger_log(logger.get(), observability::python_level_number(event.level), message, extra.get());
    }
    PyErr_Clear();
    // Gives the reference back to the thread; a null one simply leaves no error pending.
    PyErr_SetRaisedException(earlier);
  }

  static void call_logger_log(PyObject* logger, int level, const std::string& message, PyObject* extra) {
    Ref log = Ref::steal(PyObject_GetAttrString(logger, "log"));
    // The text is passed without format arguments, so logging leaves percent signs in it alone.
    // The explicit length keeps embedded zero bytes.
    Ref arguments = Ref::steal(Py_BuildValue("(is#)", level, message.data(), static_cast<Py_ssize_t>(message.size())));
    Ref keywords = Ref::steal(PyDict_New());
    if (!log || !arguments || !keywords || PyDict_SetItemString(keywords.get(), "extra", extra) < 0) return;
    Ref done = Ref::steal(PyObject_Call(log.get(), arguments.get(), keywords.get()));
  }

  std::string logger_name_;
};

// A failure here is swallowed and does not stop logging from being installed; the Py_IsInitialized
// test in on_event then remains.
void register_atexit_hook() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref hook = Ref::steal(PyCFunction_New(&mark_finalizing_def, nullptr));
  if (atexit && hook) Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  PyErr_Clear();
}

Ref init_logging(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"filter"}, {"logger"}};
  PyObject* values[2];
  if (!bind_arguments("init_logging", params, args, nargs, kwnames, values)) return Ref();
  std::optional<std::string> filter;
  // An omitted filter and an explicit None mean the same, whereas for logger only omission selects
  // the default.
  if (values[0] != nullptr && values[0] != Py_None) {
    filter.emplace();
    if (!convert_str(values[0], "filter", *filter)) return Ref();
  }
  std::string logger = "quorvel";
  if (values[1] != nullptr && !convert_str(values[1], "logger", logger)) return Ref();
  std::optional<std::string_view> environment;
  if (const char* raw = std::getenv("QUORVEL_LOG")) {
    // The decoded object serves only as a check: a value that is not valid UTF-8 counts as unset
    // instead of raising.
    Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(raw, static_cast<Py_ssize_t>(std::string_view(raw).size()), "strict"));
    if (decoded) environment = raw;
    PyErr_Clear();
  }
  const auto text = observability::select_filter_text(filter ? std::optional<std::string_view>(*filter) : std::nullopt,
                                                      environment);
  auto parsed = observability::Filter::parse(text);
  if (!parsed) {
    raise_error("config", "invalid_logging_filter", "invalid Quorvel logging filter: " + parsed.error());
    return Ref();
  }
  // Comes after parsing, so a bad filter raises even when a subscriber is already installed.
  if (observability::global_subscriber_installed()) return Ref::borrow(Py_False);
  register_atexit_hook();
  const bool installed = observability::install_global_subscriber(std::make_shared<PythonLoggingLayer>(logger),
                                                                  std::move(*parsed));
  // False also covers an install that was refused after the test above had passed.
  return Ref::borrow(installed ? Py_True : Py_False);
}

PyObject* init_logging_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return init_logging(args, nargs, kwnames); });
}

// The two flags make the interpreter call the entry with four parameters, which is why its pointer
// has to be cast to the two-parameter PyCFunction.
PyMethodDef definition = {"init_logging",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_logging_entry)),
                          METH_FASTCALL | METH_KEYWORDS, "init_logging(filter=None, logger=...)\n--\n\n"};

}  // namespace

PyMethodDef* init_logging_definition() { return &definition; }

}  // namespace quorvel::python_binding
