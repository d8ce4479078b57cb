#pragma once
// init_logging: installs the process-wide subscriber that forwards accepted events to Python's
// `logging` (one Logger.log call per event, with quorvel_* extras).
#include <Python.h>

namespace quorvel::python_binding {

// The module function (vector-call form); documentation "init_logging(filter=None, logger=...)".
PyMethodDef* init_logging_definition();

}  // namespace quorvel::python_binding
