// The interpreter lock and Python references held by engine code.
//
// GilRelease: releases the lock for the scope of an engine wait. No Python object
//   may be touched inside the scope.
// GilAcquire: takes the lock on an engine thread that calls into Python. Check
//   python_alive() (or use try_acquire) first: after interpreter finalisation has
//   begun, taking the lock would hang or kill the thread, so callers fail fast. The
//   thread keeps its interpreter thread state between acquisitions.
// PyRef: a strong reference that engine objects may hold and drop on any thread.
//   Dropped with the lock held it is released at once; dropped elsewhere it is
//   queued and released the next time the lock is taken through this toolkit;
//   dropped after finalisation has begun it is left alone (the interpreter frees
//   everything anyway).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <utility>

namespace rudivir::python {

namespace py = pybind11;

// True while the interpreter runs and has not begun finalising.
bool python_alive() noexcept;

// Takes the lock back for `state` (PyEval_RestoreThread). Once finalisation has begun,
// CPython ends a thread that asks for the lock by unwinding it; a thread Python started (a
// daemon thread inside a blocking call) waits for the process to end instead, since the
// unwinding would have to pass frames that cannot be unwound and would end the process.
void restore_thread(PyThreadState* state) noexcept;

// Marks this thread as one the finalising interpreter must not unwind (a thread of the
// Python call pool): where it would be ended, it is parked instead, held for the rest of the
// process, since the frames above it would take the lock of an interpreter that is gone.
void park_thread_when_finalising() noexcept;
// Parks this thread when it is marked so and finalisation has begun; else returns.
void park_if_finalising() noexcept;

// Releases every reference queued by PyRef drops made without the lock. Needs
// the lock; called by GilRelease and GilAcquire, and cheap when the queue is empty.
void drain_deferred_releases() noexcept;
// References waiting in the queue (for tests).
std::size_t deferred_release_count() noexcept;
// Interpreter thread states in existence (for tests; lock held).
std::size_t thread_state_count() noexcept;

// Engine log events (toolkit/log_forward.h): the engine's level gate follows Python's
// logging before a wait, and the events of the wait reach `logging` after it.
void sync_engine_log_level() noexcept;
void forward_engine_logs() noexcept;

class GilRelease {
 public:
  GilRelease() noexcept {
    sync_engine_log_level();
    state_ = PyEval_SaveThread();
  }
  ~GilRelease() {
    restore_thread(state_);
    drain_deferred_releases();
    forward_engine_logs();
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

// Takes the lock on any thread. A thread the interpreter did not start is given a thread
// state on its first acquisition and keeps it until the thread ends, so a thread that calls
// into Python again and again (a runtime or pool worker) neither creates nor deletes one per
// call, and its Python thread-locals last from one call to the next.
class GilAcquire {
 public:
  GilAcquire() noexcept;
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

  // Empty when the interpreter is finalising or gone: the caller must not call
  // into Python and reports its own failure instead.
  static std::optional<GilAcquire> try_acquire() noexcept {
    if (!python_alive()) return std::nullopt;
    return std::optional<GilAcquire>(std::in_place);
  }

 private:
  PyGILState_STATE state_;
};

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes a new reference to `object` (lock held).
  explicit PyRef(py::handle object) noexcept : ptr_(object.inc_ref().ptr()) {}
  static PyRef steal(PyObject* object) noexcept {
    PyRef ref;
    ref.ptr_ = object;
    return ref;
  }
  PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  // A new pybind11 reference (lock held).
  py::object object() const { return py::reinterpret_borrow<py::object>(ptr_); }
  PyObject* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // Drops the reference: now when the calling thread holds the lock, else later.
  void reset() noexcept;

 private:
  PyObject* ptr_ = nullptr;
};

}  // namespace rudivir::python
