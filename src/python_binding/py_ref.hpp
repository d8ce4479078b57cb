#pragma once
// Owned Python references and the small helpers every body uses. Everything here needs the
// interpreter lock.
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorvel::python_binding {

// An owned (strong) reference; null means "a Python error is set".
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

inline Ref new_text(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The qualified name of an object's type ("int", "list", "quorvel.Table").
std::string type_name_of(PyObject* object);

// UTF-8 of a str; nullopt with the interpreter's error set when it does not encode.
bool utf8_of(PyObject* text, std::string& out);

}  // namespace quorvel::python_binding
