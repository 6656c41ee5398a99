// InMemoryDlq: a bounded first-in-first-out dead-letter queue in process memory,
// one asynchronous lock around the queue. A push at capacity fails with Full and
// keeps nothing; a capacity of 0 refuses every push.
#pragma once

#include <cstddef>
#include <deque>

#include "core/async/async_mutex.h"
#include "stores/dead_letter_queue.h"

namespace rudivir::stores {

class InMemoryDlq final : public DeadLetterQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;

  explicit InMemoryDlq(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }

 protected:
  Op<void> do_push(DeadLetterEntry entry) override;
  Op<std::optional<DeadLetterEntry>> do_pop() override;
  Op<std::vector<DeadLetterEntry>> do_peek(std::size_t limit) override;
  Op<std::size_t> do_len() override;
  Op<std::optional<DeadLetterEntry>> do_remove(std::string id) override;

 private:
  const std::size_t capacity_;
  core::async::AsyncMutex mutex_;
  std::deque<DeadLetterEntry> entries_;  // guarded by mutex_
};

}  // namespace rudivir::stores
