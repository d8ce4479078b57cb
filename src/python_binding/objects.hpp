#pragma once
// The four classes' instances: a value and a borrow counter behind the object header. Instances are
// made only here (Session by its constructor, the others by the system).
#include <Python.h>

#include <cstdint>
#include <format>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orchestrator/runtime.hpp"
#include "orchestrator/session/session.hpp"
#include "python_binding/borrow.hpp"
#include "python_binding/call.hpp"
#include "python_binding/py_ref.hpp"
#include "report/connection.hpp"
#include "support/owning_process.hpp"
#include "table_formats/delta/s3_options.hpp"

namespace quorvel::python_binding {

struct SessionValue {
  orchestrator::QuorvelSession session;
  orchestrator::QuorvelRuntime runtime;
  // A Session belongs to the process that made it: a forked child has none of its threads.
  support::OwningProcess owner;
};

struct TableValue {
  Ref session;  // the owning quorvel.Session
  orchestrator::LazyTable table;
};

struct PendingSourceValue {
  Ref session;
  std::optional<std::uint64_t> version;
  std::string source_uri;
  delta::StorageOptions storage_options;
};

struct OutputSpecValue {
  Ref session;
  orchestrator::LazyTable source;
  std::string output_name;
  report::OutputTarget target;
};

template <class T>
struct Instance {
  PyObject_HEAD
  BorrowFlag borrow;
  T value;
};

template <class T>
Instance<T>* instance_of(PyObject* object) {
  return reinterpret_cast<Instance<T>*>(object);
}

// Type objects, created on first use and kept for the process.
PyTypeObject* session_type();
PyTypeObject* table_type();
PyTypeObject* pending_source_type();
PyTypeObject* output_spec_type();

// Creates a type from its PyType_Spec once; null with the Python error set on failure.
inline PyTypeObject* cached_type(PyTypeObject*& cell, PyType_Spec& spec) {
  if (cell == nullptr) cell = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return cell;
}

// A new instance of `type` holding `value`, its borrow counter free.
template <class T>
Ref new_instance(PyTypeObject* type, T value) {
  PyObject* object = PyType_GenericAlloc(type, 0);
  if (object == nullptr) return Ref();
  auto* instance = instance_of<T>(object);
  new (&instance->borrow) BorrowFlag();
  new (&instance->value) T(std::move(value));
  return Ref::steal(object);
}

// The same for an instance the system hands out: the class's type object is created on first use;
// when that fails, the Python error goes to the unraisable hook and the call faults.
template <class T>
Ref new_instance(PyTypeObject* (*type_of)(), std::string_view class_name, T value) {
  PyTypeObject* type = type_of();
  if (type == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    throw Fault(std::format("failed to create type object for `{}`", class_name));
  }
  return new_instance(type, std::move(value));
}

template <class T>
void dealloc_instance(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  auto* instance = instance_of<T>(object);
  if constexpr (std::is_same_v<T, SessionValue>) {
    if (instance->value.owner.is_current()) {
      // The session's runtime and engine threads end here, and one of them may be logging through
      // the logging bridge, which waits for the interpreter lock: it is released meanwhile.
      Py_BEGIN_ALLOW_THREADS
      instance->value.~T();
      Py_END_ALLOW_THREADS
    }
    // In a forked child the session is left as it is: its threads are the parent's (a join would
    // wait for ever), its connections and spill directory too.
  } else {
    instance->value.~T();
  }
  instance->borrow.~BorrowFlag();
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(object);
  Py_DECREF(type);
}

// Scoped borrows. A refusal either throws the fault (for a borrow of an owning Session) or sets
// RuntimeError "Already mutably borrowed" (for the called object itself).
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag.try_shared() ? &flag : nullptr) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ~SharedBorrow() {
    if (flag_ != nullptr) flag_->release_shared();
  }
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag.try_exclusive() ? &flag : nullptr) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->release_exclusive();
  }
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

inline SharedBorrow borrow_session_shared(PyObject* session) {
  SharedBorrow borrow(instance_of<SessionValue>(session)->borrow);
  if (!borrow) throw Fault(kAlreadyMutablyBorrowed);
  return borrow;
}

// Shared borrow of the called object, set as RuntimeError on refusal.
inline SharedBorrow borrow_self(BorrowFlag& flag) {
  SharedBorrow borrow(flag);
  if (!borrow) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  return borrow;
}

// Runs `work` with the interpreter lock released (it must touch no Python object).
template <class F>
auto without_gil(F&& work) {
  PyThreadState* state = PyEval_SaveThread();
  struct Restore {
    PyThreadState* state;
    ~Restore() { PyEval_RestoreThread(state); }
  } restore{state};
  return work();
}

}  // namespace quorvel::python_binding
