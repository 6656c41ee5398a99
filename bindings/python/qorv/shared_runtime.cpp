/*
 * Creates the shared pool under a mutex, so that two first callers cannot both build one.
 */
#include "shared_runtime.h"

#include <exception>
#include <mutex>

namespace rudivir::python {

core::async::ThreadPoolHost& qorv_shared_runtime() {
  static std::mutex lock;
  static GuardedRuntime* runtime = nullptr;
  std::lock_guard guard(lock);
  if (!runtime) {
    try {
      // Held by a plain pointer with no delete, so no static destructor runs on it at exit.
      runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-qorv", 2));
    } catch (const std::exception& e) {
      throw_python(PyExc_RuntimeError,
                   std::string("the shared QORV asynchronous runtime could not be created: ") + e.what());
    }
  }
  return runtime->get();
}

}  // namespace rudivir::python
