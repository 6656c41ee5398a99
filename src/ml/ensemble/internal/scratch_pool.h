// Working buffers handed from one member's fit to the next within one ensemble
// fit: a member takes a set (a fresh one if none is free) and gives it back when
// done, so the large per-member buffers are allocated about once per pool thread
// instead of once per member, and the memory returned to the system at the end
// of the fit is not faulted in again for every member. A buffer's contents never
// carry over: every fit writes what it reads.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace rudivir::ml::ensemble_internal {

template <typename Scratch>
class ScratchPool {
 public:
  // A set of buffers, given back to the pool when the lease ends.
  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<Scratch> scratch) : pool_(pool), scratch_(std::move(scratch)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give(std::move(scratch_)); }
    Scratch& operator*() const { return *scratch_; }
    Scratch* operator->() const { return scratch_.get(); }

   private:
    ScratchPool& pool_;
    std::unique_ptr<Scratch> scratch_;
  };

  Lease take() {
    std::unique_ptr<Scratch> scratch;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        scratch = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!scratch) scratch = std::make_unique<Scratch>();
    return Lease(*this, std::move(scratch));
  }

 private:
  void give(std::unique_ptr<Scratch> scratch) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(scratch));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

}  // namespace rudivir::ml::ensemble_internal
