#include "toolkit/repr.h"

#include <cstring>

#include "toolkit/errors.h"

namespace rudivir::python {

py::str to_py_str(std::string_view text) {
  return py::reinterpret_steal<py::str>(
      checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)));
}

PyObject* new_ascii_str(std::string_view text) noexcept {
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (out != nullptr) std::memcpy(PyUnicode_DATA(out), text.data(), text.size());
  return out;
}

namespace {
template <typename T, typename Write>
std::string optional_text(const std::optional<T>& value, Write&& write) {
  if (!value) return "None";
  std::string out = "Some(";
  write(out, *value);
  out += ')';
  return out;
}
}  // namespace

std::string debug_optional_int(std::optional<std::int64_t> value) {
  return optional_text(value, [](std::string& out, std::int64_t v) { out += std::to_string(v); });
}
std::string debug_optional_uint(std::optional<std::uint64_t> value) {
  return optional_text(value, [](std::string& out, std::uint64_t v) { out += std::to_string(v); });
}
std::string debug_optional_float(std::optional<double> value) {
  return optional_text(value, [](std::string& out, double v) { core::append_debug_float(out, v); });
}
std::string debug_optional_str(std::optional<std::string_view> value) {
  return optional_text(value, [](std::string& out, std::string_view v) { core::append_debug_str(out, v); });
}

std::string enum_repr(std::string_view class_name, std::string_view variant, EnumReprStyle style) {
  std::string out(class_name);
  if (style == EnumReprStyle::Dotted) {
    out += '.';
    out += variant;
  } else {
    out += '(';
    out += variant;
    out += ')';
  }
  return out;
}

}  // namespace rudivir::python
