// NumPy arrays at the ML area's boundary: the one place that reads float64
// arrays in place and makes result arrays. Every ML function and estimator
// class takes its array arguments through vector_arg / matrix_arg.
//
//   ArrayArg y_true = vector_arg("y_true", args[0]);   // TypeError with the note
//   double r;
//   { GilRelease unlocked; r = metric(y_true.vector(), ...); }
//
// An argument is accepted when it is an ndarray (or a subclass) with the
// expected number of dimensions and a dtype NumPy finds equivalent to native
// float64; nothing is converted. Its elements are read where they are, through
// signed element strides, so slices, column-major and reversed arrays cost no
// copy; only strides that are not whole elements (or misaligned data) are
// copied, once. While an ArrayArg lives, the array is referenced and holds a
// read-only borrow in the process-wide array borrow registry, which other
// native extensions that find it on NumPy's module share: a borrow for writing
// held elsewhere refuses the argument. Create and destroy ArrayArgs with the
// interpreter lock held; the views may be read without it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <span>
#include <vector>

#include "ml/core/matrix.h"

namespace rudivir::python::ml_area {

namespace py = pybind11;

// How a refused None reads: "'None' is not an instance of 'ndarray'" (the toolkit's
// wording, the default) or, as for any other object, "'NoneType' object is not an
// instance of 'ndarray'" (the supervised estimator classes).
enum class NoneText : unsigned char { NoneWord, TypeName };

class ArrayArg {
 public:
  ArrayArg(ArrayArg&& other) noexcept;
  ArrayArg& operator=(ArrayArg&&) = delete;
  ArrayArg(const ArrayArg&) = delete;
  ArrayArg& operator=(const ArrayArg&) = delete;
  ~ArrayArg();

  int ndim() const noexcept { return ndim_; }
  // Elements in logical order (strides in elements, negative for reversed
  // axes). vector() is valid for a one-dimensional argument, matrix() for a
  // two-dimensional one.
  ml::VectorView vector() const noexcept { return {matrix_.data, matrix_.rows, matrix_.row_stride}; }
  const ml::MatrixView& matrix() const noexcept { return matrix_; }
  // True when the elements had to be copied (strides not whole elements).
  bool copied() const noexcept { return !copy_.empty(); }

 private:
  friend ArrayArg borrowed_array(std::string_view, py::handle, int, bool, NoneText);
  ArrayArg() = default;

  py::object array_;
  void* borrow_ = nullptr;  // the registry's token, released by the destructor
  int ndim_ = 0;
  ml::MatrixView matrix_;
  std::vector<double> copy_;
};

// The argument `name` as a read-only view; TypeError (or the borrow conflict's
// RuntimeError) with the note "while processing '<name>'" otherwise. An ndarray of
// another rank or dtype is told what was expected and what came ("x: expected a
// 2-dimensional float64 numpy.ndarray, got a 2-dimensional int64 ndarray (convert with
// .astype(numpy.float64))"); any other object reads as the toolkit's TypeError.
ArrayArg array_arg(std::string_view name, py::handle object, int ndim, NoneText none = NoneText::NoneWord);
inline ArrayArg vector_arg(std::string_view name, py::handle object, NoneText none = NoneText::NoneWord) {
  return array_arg(name, object, 1, none);
}
inline ArrayArg matrix_arg(std::string_view name, py::handle object, NoneText none = NoneText::NoneWord) {
  return array_arg(name, object, 2, none);
}
// A float64 matrix read only while the caller keeps the interpreter lock, for calls
// that finish without releasing it: the view of an ndarray whose elements need no
// copy, with at most `max_elements` elements, when no borrow for writing holds its
// memory. Nothing is registered: borrows are taken with the lock held, so none can
// begin before the caller lets the lock go. std::nullopt for anything else, which
// the caller hands to array_arg (that converts, registers and reports errors).
std::optional<ml::MatrixView> held_matrix_view(py::handle object, std::size_t max_elements);

// The same under a borrow for writing, which refuses ("Already borrowed") while
// any other borrow of the array's memory is held.
ArrayArg writable_array_arg(std::string_view name, py::handle object, int ndim);

// New float64 result arrays (row-major), filled by the caller through `data`.
struct NewArray {
  py::object array;
  double* data;
};
NewArray new_vector(std::size_t size);
NewArray new_matrix(std::size_t rows, std::size_t cols);
// A zero-filled row-major matrix whose pages are mapped only when written (calloc):
// MemoryError when rows x cols x 8 bytes overflows or cannot be had.
NewArray new_zeroed_matrix(std::size_t rows, std::size_t cols);
// The same matrix (and the same MemoryError) with its elements left unset, for a
// caller that writes every one.
NewArray new_unset_matrix(std::size_t rows, std::size_t cols);
// A column-major matrix: `data` holds column after column.
NewArray new_matrix_fortran(std::size_t rows, std::size_t cols);
py::object vector_from(std::span<const double> values);
// Result arrays that take over the engine's buffer instead of copying it: the
// array's base object owns the moved-in storage.
py::object vector_from(std::vector<double>&& values);
py::object matrix_from(ml::Matrix&& matrix);
// An engine answer as a new writable array: a copy whose values share one
// allocation with the array's base object (cheaper than NumPy's own allocation
// for a short answer), or for a long moved-in answer the array taking over the
// buffer.
py::object answer_from(std::span<const double> values);
py::object answer_from(std::vector<double>&& values);

}  // namespace rudivir::python::ml_area
