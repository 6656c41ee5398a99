// Strict argument extraction from Python objects, with the interpreter's own
// wording: bool only from bool (and NumPy's bool scalar), never from int; str
// never from bytes; integers from int or __index__ objects, range-checked with
// OverflowError; a wrong type is TypeError "'<type>' object is not an instance of
// '<expected>'" ("'None' is not an instance of '<expected>'" for None).
//
// Wrap an argument's extraction in `argument("name", [&] { ... })` to add the note
// "while processing 'name'" to its error, keeping the error's type and message.
// Every failure sets the Python error and throws pybind11::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/errors.h"

namespace rudivir::python {

namespace py = pybind11;

// The type's __name__ ("int", "datetime"), as for messages.
std::string type_name(py::handle object);
std::string type_name_of_type(PyTypeObject* type);

// TypeError "'<type>' object is not an instance of '<expected>'".
[[noreturn]] void throw_not_instance(py::handle object, std::string_view expected);

// Adds the exception note "while processing '<name>'" to the error in flight.
void add_argument_note(py::error_already_set& error, std::string_view name);

template <typename F>
decltype(auto) argument(std::string_view name, F&& extract) {
  try {
    return std::forward<F>(extract)();
  } catch (py::error_already_set& error) {
    add_argument_note(error, name);
    throw;
  }
}

// UTF-8 view of a str (or subclass). The view lives as long as the object.
// A lone surrogate raises the interpreter's UnicodeEncodeError.
std::string_view extract_str(py::handle object);
inline std::string extract_string(py::handle object) { return std::string(extract_str(object)); }

// bool, or a NumPy bool scalar.
bool extract_bool(py::handle object);

// A finite or non-finite double from float, int or any object with __float__
// (the interpreter's conversion: "must be real number, not str").
double extract_f64(py::handle object);

// Exact-width integers from int or __index__ objects; floats are refused
// ("'float' object cannot be interpreted as an integer"); out of range raises
// OverflowError.
std::int64_t extract_i64(py::handle object);
std::uint64_t extract_u64(py::handle object);
// An integer in [0, max]; below or above it (however far) OverflowError "out of range
// integral type conversion attempted", one rule for the narrow unsigned widths.
std::uint64_t extract_narrow_unsigned(py::handle object, std::uint64_t max);
template <std::integral T>
  requires(!std::same_as<T, bool>)
T extract_int(py::handle object) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = extract_i64(object);
    if constexpr (sizeof(T) < sizeof(std::int64_t)) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        throw_python(PyExc_OverflowError, "out of range integral type conversion attempted");
      }
    }
    return static_cast<T>(v);
  } else if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
    return static_cast<T>(extract_narrow_unsigned(object, std::numeric_limits<T>::max()));
  } else {
    return static_cast<T>(extract_u64(object));
  }
}

// Container types: the object itself (or subclass), as a new reference.
py::dict extract_dict(py::handle object);
py::list extract_list(py::handle object);

// An instance of `type` (or a subclass); `expected` names it in the error.
void check_instance(py::handle object, py::handle type, std::string_view expected);

// None gives an empty optional; anything else goes through `extract`.
template <typename F>
auto extract_optional(py::handle object, F&& extract)
    -> std::optional<std::decay_t<decltype(extract(object))>> {
  if (object.is_none()) return std::nullopt;
  return std::forward<F>(extract)(object);
}

}  // namespace rudivir::python
