// Per-object borrow flags. A method that reads an instance holds a SharedBorrow
// for the call; one that changes it holds an ExclusiveBorrow. An overlapping use
// (a callback re-entering the object, another thread while the lock is released)
// is refused with RuntimeError "Already mutably borrowed" / "Already borrowed".
//
//   py::object Workflow::to_json(...) { SharedBorrow b(self.borrow); ... }
#pragma once

#include <atomic>
#include <cstdint>

#include "toolkit/errors.h"

namespace rudivir::python {

// 0: free; n > 0: n shared borrows; -1: borrowed exclusively.
class BorrowFlag {
 public:
  bool try_shared() noexcept {
    std::intptr_t current = state_.load(std::memory_order_relaxed);
    while (current >= 0) {
      if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    std::intptr_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }
  std::intptr_t state() const noexcept { return state_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::intptr_t> state_{0};
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_shared()) throw_python(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() { flag_.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_exclusive()) throw_python(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() { flag_.release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace rudivir::python
