#pragma once
// quorvel.QuorvelError and the mapping of a CoreError onto its phase, kind, message and context.
// Each function sets the Python error to raise (the QuorvelError, or the failure of building it).
#include <Python.h>

#include <string_view>

#include "python_binding/py_ref.hpp"
#include "report/core_error.hpp"

namespace quorvel::python_binding {

// The process-wide exception type, created on first use (lock held).
PyObject* quorvel_error_type();

void raise_error(std::string_view phase, std::string_view kind, std::string_view message, Ref context = Ref());
// Its __cause__ is an Exception whose text is the error's source chain, when it has one.
void raise_core_error(const report::CoreError& error);
// Turns the pending Python error into phase "python_conversion" with the given kind.
void raise_conversion_error(std::string_view kind);

}  // namespace quorvel::python_binding
