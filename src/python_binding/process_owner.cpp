#include <format>

#include "python_binding/call.hpp"
#include "python_binding/exception.hpp"
#include "python_binding/objects.hpp"

namespace quorvel::python_binding {
namespace {

// The quorvel.Session `object` is or belongs to; null for any other object.
PyObject* owning_session(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (type == session_type()) return object;
  if (type == table_type()) return instance_of<TableValue>(object)->value.session.get();
  if (type == pending_source_type()) return instance_of<PendingSourceValue>(object)->value.session.get();
  if (type == output_spec_type()) return instance_of<OutputSpecValue>(object)->value.session.get();
  return nullptr;
}

}  // namespace

bool usable_in_this_process(PyObject* self) {
  PyObject* session = self != nullptr ? owning_session(self) : nullptr;
  if (session == nullptr) return true;
  const auto& owner = instance_of<SessionValue>(session)->value.owner;
  if (owner.is_current()) return true;
  raise_core_error(report::CoreError::Config{std::format(
      "this Session belongs to process {}, not to this one (a forked child): make a new Session in this process",
      owner.pid())});
  return false;
}

}  // namespace quorvel::python_binding
