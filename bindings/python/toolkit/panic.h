// PanicException: the binding's internal-failure exception. It derives from
// BaseException, so `except Exception` does not swallow it, and it is not a module
// attribute. Raised when an exception type cannot be created and when an object bound
// to its creating thread is used from another one.
//
//   ThreadOwner owner;              // records the creating thread
//   owner.check("ElicitationSystem");  // elsewhere: PanicException
//     // "ElicitationSystem is unsendable, but sent to another thread"
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <thread>

namespace rudivir::python {

// The type (borrowed), created on first use; null with a Python error set when even
// that fails.
PyObject* panic_exception_type() noexcept;

// Sets PanicException with `message` and throws pybind11::error_already_set.
[[noreturn]] void raise_panic(std::string_view message);

class ThreadOwner {
 public:
  ThreadOwner() noexcept : id_(std::this_thread::get_id()) {}
  bool is_current() const noexcept { return id_ == std::this_thread::get_id(); }
  // PanicException "<class_name> is unsendable, but sent to another thread" when called
  // from a thread other than the creator.
  void check(std::string_view class_name) const;

 private:
  std::thread::id id_;
};

}  // namespace rudivir::python
