// Shared pieces of the platform's Python classes: values of optional and list fields (the
// module converts without pybind11's STL casters), the quoted texts of their reprs, and the
// creation of a final value class whose docstring leads with its constructor's signature.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/binding.h"

namespace rudivir::python {

inline pybind11::object py_optional_str(const std::optional<std::string>& value) {
  if (!value) return pybind11::none();
  return to_py_str(*value);
}

template <typename T>
pybind11::object py_optional(const std::optional<T>& value) {
  if (!value) return pybind11::none();
  return pybind11::cast(*value);
}

// A list of str from any range of texts, in its order.
template <typename Range>
pybind11::list py_str_list(const Range& texts) {
  pybind11::list out;
  for (const auto& text : texts) out.append(to_py_str(text));
  return out;
}

// The text in double quotes with the debug escapes.
inline std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

// ["a", "b"]
inline std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    core::append_debug_str(out, items[i]);
  }
  return out + "]";
}

// A final class in the builtins namespace, made once per process; `define` adds its members.
template <typename T, typename Define>
pybind11::handle create_value_class(ClassType& cell, pybind11::module_ module, std::string_view signature,
                                    std::string_view doc, Define&& define) {
  return cell.get_or_create([&] {
    DocOptions options;
    std::string text = signature_doc(cell.name(), signature, doc);
    pybind11::class_<T> cls(module, cell.name(), text.c_str(), pybind11::is_final());
    std::forward<Define>(define)(cls);
    set_class_module(cls, "builtins");
    return pybind11::object(cls);
  });
}

}  // namespace rudivir::python
