/*
 * Fills the quorvel module when the interpreter executes it. The definition's exec slot calls
 * module_exec, which runs module_body under guarded and turns the outcome into the int the slot
 * expects. module_body adds its members one after another through add_member, so that __all__
 * grows with them, and stops at the first one that fails.
 */
#include "python_binding/module.hpp"

#include <string>

#include "python_binding/call.hpp"
#include "python_binding/exception.hpp"
#include "python_binding/logging_bridge.hpp"
#include "python_binding/objects.hpp"

namespace quorvel::python_binding {
namespace {

// Appends the name to __all__ (created on first use), then sets the attribute.
bool add_member(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means the list has yet to be made; any other error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    // The module and this reference share one list, so the append below shows up in __all__
    // without setting it again.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "'__all__' is not a list");
    return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    throw Fault(std::string("could not append __name__ to __all__: ") + name);
  }
  return PyObject_SetAttrString(module, name, value) == 0;
}

// A null type means its creation failed with the Python error already set, so false is enough.
bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  return type != nullptr && add_member(module, name, reinterpret_cast<PyObject*>(type));
}

bool module_body(PyObject* module) {
  if (!add_member(module, "QuorvelError", quorvel_error_type())) return false;
  Ref function = Ref::steal(PyCFunction_NewEx(init_logging_definition(), module, nullptr));
  if (!function) return false;
  // The name is read back from the function, so the attribute and __all__ follow the method
  // definition.
  Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  std::string name_text;
  if (!name || !PyUnicode_Check(name.get()) || !utf8_of(name.get(), name_text)) {
    // The type check fails without setting an error, so one is supplied here; an error from the
    // other steps is kept.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "'__name__' is not a str");
    return false;
  }
  if (!add_member(module, name_text.c_str(), function.get())) return false;
  if (!add_type(module, "MssqlOutputSpec", output_spec_type()) || !add_type(module, "Session", session_type()) ||
      !add_type(module, "PendingDeltaSource", pending_source_type()) || !add_type(module, "Table", table_type())) {
    return false;
  }
  Ref version = Ref::steal(PyUnicode_FromString(kModuleVersion));
  if (!version || !add_member(module, "__version__", version.get())) return false;
  // Not a member (__all__ stays as it is): the type of internal faults, reachable so that callers
  // and type stubs can name it.
  return PyObject_SetAttrString(module, "PanicException", panic_exception_type()) == 0;
}

int module_exec(PyObject* module) {
  // None merely marks success, as null has to mean failure; its reference is dropped below.
  PyObject* result = guarded([&] { return module_body(module) ? Ref::borrow(Py_None) : Ref(); });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// The zero entry ends the list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// The size of 0 means the module has no state of its own; the types it exposes are kept for the
// whole process.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quorvel", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyModuleDef* module_definition() { return &module_def; }

}  // namespace quorvel::python_binding
