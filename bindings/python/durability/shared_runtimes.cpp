#include "durability/shared_runtimes.h"

namespace rudivir::python::durability {
namespace {

constexpr std::size_t kAreaThreads = 2;

}  // namespace

// Each is built once under the static's own lock (creating a pool starts no thread,
// so a concurrent first caller waits only briefly and no surplus pool exists) and is
// never destroyed: late calls may still use it during interpreter shutdown.
core::async::ThreadPoolHost& core_types_runtime() {
  static const GuardedRuntime* runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-core", kAreaThreads));
  return runtime->get();
}

core::async::ThreadPoolHost& durability_runtime() {
  static const GuardedRuntime* runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-durab", kAreaThreads));
  return runtime->get();
}

}  // namespace rudivir::python::durability
