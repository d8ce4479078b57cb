#include "python_binding/repr_text.hpp"

#include <Python.h>

#include <cstdint>
#include <format>

#include "python_binding/py_ref.hpp"
#include "support/redaction.hpp"
#include "support/utf8.hpp"

namespace quorvel::python_binding {
namespace {

// The interpreter's own judgement, so reprs escape exactly what Python's repr would.
bool printable(PyObject* text, Py_ssize_t index) {
  Ref one = Ref::steal(PyUnicode_Substring(text, index, index + 1));
  Ref answer = one ? Ref::steal(PyObject_CallMethod(one.get(), "isprintable", nullptr)) : Ref();
  if (!answer) {
    PyErr_Clear();
    return false;
  }
  return answer.get() == Py_True;
}

Ref decode(std::string_view utf8) {
  const auto size = static_cast<Py_ssize_t>(utf8.size());
  // Surrogates encoded as UTF-8 come through as code points (and are escaped below).
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(utf8.data(), size, "surrogatepass"));
  if (text) return text;
  PyErr_Clear();
  return Ref::steal(PyUnicode_DecodeUTF8(utf8.data(), size, "replace"));
}

}  // namespace

std::string repr_quoted(std::string_view utf8) {
  std::string out = "\"";
  Ref text = decode(utf8);
  if (!text) {
    PyErr_Clear();
    return out + "\"";
  }
  const Py_ssize_t length = PyUnicode_GetLength(text.get());
  for (Py_ssize_t i = 0; i < length; ++i) {
    const char32_t c = PyUnicode_ReadChar(text.get(), i);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    const bool shown = c < 0x80 ? (c >= 0x20 && c < 0x7f) : printable(text.get(), i);
    if (shown) {
      support::append_utf8(out, c);
    } else {
      out += std::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  return out + "\"";
}

std::string repr_shown(std::string_view text) { return repr_quoted(support::redact_secrets(text)); }

std::string repr_shown_uri(std::string_view uri) { return repr_shown(support::redact_uri(uri)); }

}  // namespace quorvel::python_binding
