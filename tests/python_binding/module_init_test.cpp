// Imports the module through the multi-phase init path in an embedded interpreter.
#include <gtest/gtest.h>

#include <string>

#include "python_binding/module.hpp"

// PyModuleDef_Init returns the definition itself, not a finished module; the import machinery then
// creates the module and runs its exec slots.
extern "C" PyObject* PyInit_quorvel_embedded(void) {
    return PyModuleDef_Init(quorvel::python_binding::module_definition());
}

TEST(ModuleInit, ImportExposesVersionThroughExecSlot) {
    // The built-in table must be extended before Py_Initialize, or the import below would not find
    // the module.
    ASSERT_EQ(PyImport_AppendInittab("quorvel", &PyInit_quorvel_embedded), 0);
    Py_Initialize();
    PyObject* module = PyImport_ImportModule("quorvel");
    ASSERT_NE(module, nullptr);
    PyObject* version = PyObject_GetAttrString(module, "__version__");
    ASSERT_NE(version, nullptr);
    Py_ssize_t size = 0;
    // The buffer belongs to the version object, so it is copied before the reference is dropped.
    const char* text = PyUnicode_AsUTF8AndSize(version, &size);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, static_cast<size_t>(size)), "0.1.5");
    Py_DECREF(version);
    Py_DECREF(module);
    Py_FinalizeEx();
}
