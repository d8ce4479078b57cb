// A class whose type object cannot be created: the Python error goes to the unraisable hook and the
// call faults with the class's name (the panic exception at the entry wrapper).
#include <gtest/gtest.h>

#include <string>

#include "python_binding/objects.hpp"

namespace pb = quorvel::python_binding;

namespace {

PyTypeObject* refused_type() {
  PyErr_SetString(PyExc_RuntimeError, "type slots refused");
  return nullptr;
}

std::string text_of(PyObject* object) {
  PyObject* shown = PyObject_Str(object);
  Py_ssize_t size = 0;
  const char* data = shown != nullptr ? PyUnicode_AsUTF8AndSize(shown, &size) : nullptr;
  std::string text = data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : "<no text>";
  Py_XDECREF(shown);
  return text;
}

// Runs code in __main__ (the limited API has no PyRun_*); false when it raised.
bool run_python(const char* code) {
  PyObject* compiled = Py_CompileString(code, "<test>", Py_file_input);
  if (compiled == nullptr) return false;
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* result = PyEval_EvalCode(compiled, globals, globals);
  Py_DECREF(compiled);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

TEST(TypeObjects, FailedCreationReportsUnraisableAndFaultsWithTheClassName) {
  Py_Initialize();
  ASSERT_TRUE(run_python("import sys\nseen = []\n"
                         "sys.unraisablehook = lambda u: seen.append(f'{type(u.exc_value).__name__}: {u.exc_value}')\n"));
  PyObject* result = pb::guarded([] { return pb::new_instance(&refused_type, "Table", 1); });
  EXPECT_EQ(result, nullptr);
  PyObject* raised = PyErr_GetRaisedException();
  ASSERT_NE(raised, nullptr);
  EXPECT_TRUE(PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(pb::panic_exception_type())));
  EXPECT_EQ(text_of(raised), "failed to create type object for `Table`");
  Py_DECREF(raised);
  ASSERT_TRUE(run_python("assert seen == ['RuntimeError: type slots refused'], seen\n"));
  Py_FinalizeEx();
}

}  // namespace
