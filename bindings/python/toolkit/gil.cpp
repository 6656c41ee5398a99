#include "toolkit/gil.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace rudivir::python {
namespace {

struct DeferredReleases {
  std::mutex mutex;
  std::vector<PyObject*> queue;
  std::atomic<std::size_t> size{0};
};

// Never destroyed: drops may happen on engine threads during process exit.
DeferredReleases& deferred() {
  static auto* queue = new DeferredReleases();
  return *queue;
}

int drain_pending_call(void*) {
  drain_deferred_releases();
  return 0;
}

}  // namespace

bool python_alive() noexcept { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

void drain_deferred_releases() noexcept {
  DeferredReleases& d = deferred();
  if (d.size.load(std::memory_order_acquire) == 0) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(d.mutex);
    batch.swap(d.queue);
    d.size.store(0, std::memory_order_release);
  }
  // Releasing may run finalisers that drop further PyRefs; they hold the lock
  // and release at once.
  for (PyObject* object : batch) Py_DECREF(object);
}

std::size_t deferred_release_count() noexcept {
  return deferred().size.load(std::memory_order_acquire);
}

void PyRef::reset() noexcept {
  PyObject* object = std::exchange(ptr_, nullptr);
  if (object == nullptr) return;
  if (!python_alive()) return;  // the interpreter is going away; touching it is unsafe
  if (PyGILState_Check() != 0) {
    Py_DECREF(object);
    return;
  }
  DeferredReleases& d = deferred();
  bool first = false;
  {
    std::lock_guard lock(d.mutex);
    first = d.queue.empty();
    d.queue.push_back(object);
    d.size.store(d.queue.size(), std::memory_order_release);
  }
  // Ask the interpreter to drain soon, so the objects do not wait for the next
  // binding call. Needs no lock; when its queue is full the next lock
  // acquisition through this toolkit drains instead.
  if (first) Py_AddPendingCall(drain_pending_call, nullptr);
}

}  // namespace rudivir::python
