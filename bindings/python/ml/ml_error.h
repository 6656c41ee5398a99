// The ML area's errors in Python: every engine MlError becomes RuntimeError
// carrying its rendered text unchanged.
#pragma once

#include <expected>
#include <utility>

#include "ml/core/error.h"
#include "toolkit/errors.h"

namespace rudivir::python::ml_area {

[[noreturn]] inline void error_from_display(const ml::MlError& error) {
  throw_python(PyExc_RuntimeError, error.to_string());
}

template <typename T>
T unwrap_ml(std::expected<T, ml::MlError>&& result) {
  if (!result) error_from_display(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace rudivir::python::ml_area
