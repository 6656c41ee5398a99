// Conversions for one call of a Python callable whose result often hands back what its
// inputs gave it (an echo, the keys of a record): the strs made from the inputs' texts
// convert back to those very texts. Nothing is copied then, and each text is freed by the
// thread that allocated it (an I/O thread), not by the one that holds the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace rudivir::python {

namespace py = pybind11;

// The strs made for one call and the texts they were made from. A str whose address was
// noted but which has since been dropped, and the address taken by another, is told apart
// by its contents. Lives on the stack of one call, with the interpreter lock held; the
// texts it points to (the call's inputs) must outlive it.
class CallTexts {
 public:
  CallTexts() = default;
  CallTexts(const CallTexts&) = delete;
  CallTexts& operator=(const CallTexts&) = delete;

  void note(PyObject* str, const core::SharedText& text) noexcept {
    Slot& s = slots_[index(str)];
    s.str = str;
    s.text = &text;
  }
  // The text `str` (a str) was made from, or null.
  const core::SharedText* find(PyObject* str) const noexcept;

 private:
  struct Slot {
    PyObject* str = nullptr;
    const core::SharedText* text = nullptr;
  };
  static constexpr unsigned kBits = 6;
  static std::size_t index(PyObject* str) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(str) * 0x9E3779B97F4A7C15ULL) >> (64 - kBits));
  }
  Slot slots_[1U << kBits];
};

// json_object_to_py_dict, noting every str it makes in `texts`.
py::dict json_object_to_py_dict(const core::ValueMap& map, CallTexts& texts);
// py_any_to_json_value_tuples_as_lists, taking the strs noted in `texts` as their texts.
core::Value py_any_to_json_value_tuples_as_lists(py::handle object, const CallTexts& texts);
// Whether `object` is `map` as json_object_to_py_dict made it, unchanged: of exact built-in
// types only, with the same entries in the same order, so converting it back would give a
// value equal to `map`. A result that hands the inputs back is then taken as the inputs
// themselves. Runs no Python code.
bool py_is_unchanged_object(py::handle object, const core::ValueMap& map);

}  // namespace rudivir::python
