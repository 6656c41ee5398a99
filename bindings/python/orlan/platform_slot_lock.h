// The lock of an Orlan object's platform slot. It is not re-entrant, but it records the
// thread holding it: code running under it (a plugin's on_register()) that calls back into
// the same object gets a RuntimeError instead of a hang. A thread that has to wait for it
// lets the interpreter lock go first, so code under the lock that releases the interpreter
// lock (a sleep, I/O) cannot deadlock against the waiter.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "toolkit/errors.h"
#include "toolkit/gil.h"

namespace rudivir::python {

inline constexpr const char* kPlatformSlotReentered =
    "Orlan is locked by a plugin's on_register() on this thread; call Orlan methods outside on_register()";

class PlatformSlotLock {
 public:
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) throw_python(PyExc_RuntimeError, kPlatformSlotReentered);
    if (!mu_.try_lock()) {
      if (PyGILState_Check() != 0) {
        GilRelease release;
        mu_.lock();
      } else {
        mu_.lock();
      }
    }
    owner_.store(self, std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }

 private:
  std::mutex mu_;
  // Only the holder writes it; a reader that is not the holder never sees its own id.
  std::atomic<std::thread::id> owner_{};
};

}  // namespace rudivir::python
