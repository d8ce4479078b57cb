/*
 * Gives the interpreter the definition it builds the quorvel module from.
 */
#include "python_binding/module.hpp"

extern "C" PyMODINIT_FUNC PyInit_quorvel(void) {
    return PyModuleDef_Init(quorvel::python_binding::module_definition());
}
