#pragma once
// Reports as plain Python values: dict (keys in the JSON object's bytewise order), list, str, int,
// float, bool, None.
#include <nlohmann/json.hpp>

#include "python_binding/py_ref.hpp"

namespace quorvel::python_binding {

// Null with the error set (a QuorvelError of phase "python_conversion" when an append or item
// assignment fails).
Ref json_to_python(const nlohmann::json& value);

}  // namespace quorvel::python_binding
