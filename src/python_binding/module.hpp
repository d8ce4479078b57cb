#pragma once
// The quorvel module definition. Built against CPython's limited API (abi3).
#include <Python.h>

namespace quorvel::python_binding {

inline constexpr const char* kModuleVersion = "0.1.5";

// The module definition returned by PyInit_quorvel (multi-phase initialisation).
PyModuleDef* module_definition();

}  // namespace quorvel::python_binding
