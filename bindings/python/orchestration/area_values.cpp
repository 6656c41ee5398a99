// The conversions the orchestration-planning classes share (see orch_area.h).
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "core/float_format.h"
#include "core/json_text.h"
#include "core/unicode_case.h"
#include "orchestration/orch_area.h"

namespace rudivir::python::orch_area {

// The conversion is handed to argument() as a callable together with the parameter name, so it
// runs inside that call and a failure can be tied to the parameter. The other _arg helpers for
// single values follow the same pattern.
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Only None means absent. Any other object goes through text_arg, so a wrong type is an error and
// not a missing value.
std::optional<std::string> optional_text_arg(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_arg(name, value);
}

bool bool_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}

double f64_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_f64(value); });
}

std::uint64_t u64_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}

std::uint32_t u32_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_int<std::uint32_t>(value); });
}

std::vector<std::string> strs_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_str_sequence(value); });
}

std::optional<std::vector<std::string>> optional_strs_arg(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return strs_arg(name, value);
}

// Only the text is lowered, so the entries of names must be lower case already or they can't
// match. An empty result covers both a failed lowering and an unknown name.
std::optional<std::size_t> match_lower(std::string_view text, std::span<const std::string_view> names) {
  auto lower = core::unicode_to_lower(text);
  if (!lower) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *lower) return i;
  return std::nullopt;
}

// Callers cast the returned index to an enum, so the order of names is part of the contract. The
// error quotes the text as given, not its lowered form.
std::size_t parse_name(std::string_view what, std::string_view text, std::span<const std::string_view> names) {
  if (auto index = match_lower(text, names)) return *index;
  throw_python(PyExc_ValueError, fmt::format("unknown {}: '{}'", what, text));
}

zelk::ClassificationLevel parse_classification_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"public", "restricted", "confidential", "secret", "top_secret",
                                                "topsecret"};
  const std::size_t index = parse_name("classification level", text, kNames);
  // Index 5 is the second spelling of the top level: "TopSecret" lowers to "topsecret", is found
  // at 5 and becomes 4, the same level as "top_secret".
  return static_cast<zelk::ClassificationLevel>(index == 5 ? 4 : index);
}

core::JsonText json_arg(std::string_view prefix, std::string_view text) {
  auto parsed = core::JsonText::parse(text);
  if (!parsed) throw_python(PyExc_ValueError, std::string(prefix) + parsed.error().to_string());
  return std::move(*parsed);
}

void raise_json_error(const core::JsonError& error) { raise_json_error(error.to_string()); }

void raise_json_error(const std::string& message) { throw_python(PyExc_ValueError, "JSON error: " + message); }

// Returns a view that owns nothing, so the characters behind it must outlive its use.
std::string_view json_text_arg(py::handle json) {
  return argument("json", [&] { return extract_str(json); });
}

void raise_executor_error(const morvel_executor_core::ExecutorError& error, PyObject* type) {
  // The governance components report a failed draw of an id under this text.
  constexpr std::string_view kEntropy = "cannot draw a random id: ";
  // Both the kind and the prefix must match. "cannot draw a random id: X" is then raised as a
  // panic ending in X, and the caller's exception type is not used.
  if (error.kind == morvel_executor_core::ExecutorError::Kind::Internal && error.text.starts_with(kEntropy)) {
    raise_panic("could not retrieve random bytes for uuid: " + error.text.substr(kEntropy.size()));
  }
  throw_python(type, error.message());
}

std::string plain_float(double value) { return core::display_float(value); }

std::string fixed_float(double value, int decimals) {
  if (!std::isfinite(value)) return core::display_float(value);  // NaN, inf, -inf
  // The precision is passed as an argument: 0.25 with 4 decimals gives "0.2500".
  return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace rudivir::python::orch_area
