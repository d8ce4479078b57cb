#include "python_binding/report_values.hpp"

#include "python_binding/call.hpp"
#include "python_binding/exception.hpp"

namespace quorvel::python_binding {

Ref json_to_python(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return Ref::borrow(Py_None);
    case Type::boolean:
      return Ref::borrow(value.get<bool>() ? Py_True : Py_False);
    case Type::number_unsigned:
      return Ref::steal(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case Type::number_integer:
      return Ref::steal(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Type::number_float:
      return Ref::steal(PyFloat_FromDouble(value.get<double>()));
    case Type::string:
      return new_text(value.get_ref<const std::string&>());
    case Type::binary:
      throw Fault("binary JSON values do not occur in reports");
    case Type::array: {
      Ref list = Ref::steal(PyList_New(0));
      if (!list) throw Fault("could not create a list");
      for (const auto& element : value) {
        Ref item = json_to_python(element);
        if (!item) return Ref();
        if (PyList_Append(list.get(), item.get()) < 0) {
          raise_conversion_error("array_conversion_failed");
          return Ref();
        }
      }
      return list;
    }
    case Type::object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) throw Fault("could not create a dict");
      // nlohmann's object is a std::map: members come out in bytewise key order.
      for (const auto& [key, member] : value.items()) {
        Ref item = json_to_python(member);
        if (!item) return Ref();
        Ref name = new_text(key);
        if (!name) throw Fault("could not create a str");
        if (PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) {
          raise_conversion_error("object_conversion_failed");
          return Ref();
        }
      }
      return dict;
    }
  }
  return Ref::borrow(Py_None);
}

}  // namespace quorvel::python_binding
