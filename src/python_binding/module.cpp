#include "python_binding/module.hpp"

namespace quorvel::python_binding {
namespace {

int module_exec(PyObject* module) {
    return PyModule_AddStringConstant(module, "__version__", kModuleVersion);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvel",
    "Load Delta Lake tables into Microsoft SQL Server.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyModuleDef* module_definition() { return &module_def; }

}  // namespace quorvel::python_binding
