#include "infra/common.h"

#include <exception>
#include <string>

#include "core/debug_text.h"

namespace rudivir::python::infra {
namespace {

// The pool is made once; constructing one starts no thread, so concurrent first
// callers are simply serialised by the static's guard. A failed build leaves the
// static unset and the next call tries again.
core::async::ThreadPoolHost& area_runtime(GuardedRuntime* (*make)(), std::string_view area) {
  try {
    return make()->get();
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to create the shared \"") + std::string(area) +
                                         "\" runtime: " + e.what());
  }
}

GuardedRuntime* make_infra() {
  // Never destroyed: work may still run on it while the process exits.
  static GuardedRuntime* runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-infra"));
  return runtime;
}

GuardedRuntime* make_task_queue() {
  static GuardedRuntime* runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-taskq"));
  return runtime;
}

}  // namespace

core::async::ThreadPoolHost& infra_shared_runtime() { return area_runtime(&make_infra, "infra"); }
core::async::ThreadPoolHost& task_queue_shared_runtime() { return area_runtime(&make_task_queue, "task-queue"); }

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

}  // namespace rudivir::python::infra
