// A process-wide list of static entries, pushed at the head by compare-and-swap
// and never shrunk, so readers walk it without a lock. An entry carries its own
// link and a flag that makes a second push of the same entry a no-op (a cycle
// otherwise).
#pragma once

#include <atomic>
#include <cstddef>

namespace rudivir::ml::internal {

template <typename Entry>
class IntrusiveStack {
 public:
  // Entry has `const Entry* next` and `std::atomic<bool> linked`.
  void push(Entry& entry) {
    if (entry.linked.exchange(true, std::memory_order_acq_rel)) return;
    Entry* expected = head_.load(std::memory_order_relaxed);
    do {
      entry.next = expected;
    } while (!head_.compare_exchange_weak(expected, &entry, std::memory_order_seq_cst, std::memory_order_relaxed));
  }

  const Entry* head() const { return head_.load(std::memory_order_acquire); }

 private:
  std::atomic<Entry*> head_{nullptr};
};

}  // namespace rudivir::ml::internal
