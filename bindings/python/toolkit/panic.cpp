/*
 * Creates the panic exception type lazily and raises it, either directly or when an object's
 * recorded thread differs from the calling one.
 */
#include "toolkit/panic.h"

#include <string>

#include "toolkit/errors.h"

namespace rudivir::python {

PyObject* panic_exception_type() noexcept {
  // Created under the interpreter lock, which every caller holds; kept for the process.
  static PyObject* type = nullptr;
  // A failed creation leaves `type` null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "rudivir._rudivir.PanicException",
        "An internal failure of the native binding (a broken invariant, or an object used\n"
        "from a thread it is bound not to leave). Derives from BaseException so that broad\n"
        "`except Exception` handlers do not hide it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  // The error left by the failed creation is thrown in place of the panic.
  if (type == nullptr) throw_current();
  throw_python(type, message);
}

void ThreadOwner::check(std::string_view class_name) const {
  // The message is built only on a mismatch, so the usual path costs one id comparison.
  if (is_current()) return;
  std::string message(class_name);
  message += " is unsendable, but sent to another thread";
  raise_panic(message);
}

}  // namespace rudivir::python
