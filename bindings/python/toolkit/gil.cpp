#include "toolkit/gil.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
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

// The interpreter thread state a thread of the engine's own keeps from its first
// acquisition of the lock on: without one, every acquisition creates a state and every
// release deletes it again (its frame stack mapped and unmapped each time). It is made by
// one acquisition whose release waits for the thread's end, and deleted then: pool threads
// leave after an idle spell, and a state left behind would stay in the interpreter until it
// exits. Once finalisation has begun the interpreter deletes every state itself (a thread
// killed while waiting for the lock then runs this destructor too), so a state is never used
// or freed after that.
class KeptThreadState {
 public:
  // The state of the acquisition that made it, its lock let go again.
  void keep(PyThreadState* state) noexcept { state_ = state; }
  bool kept() const noexcept { return state_ != nullptr; }
  ~KeptThreadState() {
    if (state_ == nullptr || !python_alive()) return;
    PyEval_RestoreThread(state_);
    // The release matching the first acquisition: it deletes the state and lets the lock go.
    PyGILState_Release(PyGILState_UNLOCKED);
  }

 private:
  PyThreadState* state_ = nullptr;
};

thread_local KeptThreadState t_kept;
thread_local bool t_parks = false;

[[noreturn]] void park() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void park_thread_when_finalising() noexcept { t_parks = true; }

void park_if_finalising() noexcept {
  if (t_parks && !python_alive()) park();
}

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // An engine thread cannot be unwound here either, and something may wait to join it:
    // the process ends now, as it always did.
    if (t_kept.kept() && !t_parks) std::terminate();
    park();
  }
}

GilAcquire::GilAcquire() noexcept {
  // A thread the interpreter knows (its own threads, or one inside an acquisition already)
  // keeps its state as it is; only a thread without one gets a state to keep.
  if (!t_kept.kept() && PyGILState_GetThisThreadState() == nullptr) {
    (void)PyGILState_Ensure();
    t_kept.keep(PyEval_SaveThread());
  }
  state_ = PyGILState_Ensure();
  drain_deferred_releases();
}

GilAcquire::~GilAcquire() {
  // Reached with finalisation begun only while the interpreter unwinds this thread.
  park_if_finalising();
  PyGILState_Release(state_);
}

std::size_t thread_state_count() noexcept {
  std::size_t count = 0;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t != nullptr;
       t = PyThreadState_Next(t)) {
    ++count;
  }
  return count;
}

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
