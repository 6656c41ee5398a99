// DeadLetterQueue: the interface of the dead-letter queues, first in first out.
// Operations are asynchronous, take the queue by shared reference and accept
// concurrent calls; errors are DlqError ("dead letter queue is full (capacity: N)",
// "DLQ error: ..."). Arguments are copied or moved into the pending operation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/durability/dlq_error.h"
#include "stores/dead_letter_entry.h"
#include "stores/store_op.h"

namespace rudivir::stores {

using core::DlqError;

class DeadLetterQueue {
 public:
  template <typename T>
  using Op = StoreOp<T, DlqError>;

  virtual ~DeadLetterQueue() = default;

  // Appends the entry, giving it a fresh id when its id is empty. Taken by
  // reference so a co_await on the call creates no temporary but the operation.
  Op<void> push(DeadLetterEntry&& entry) { return do_push(std::move(entry)); }
  Op<void> push(const DeadLetterEntry& entry) { return do_push(entry); }
  // Removes and yields the oldest entry; none when the queue is empty.
  Op<std::optional<DeadLetterEntry>> pop() { return do_pop(); }
  // Up to `limit` entries, oldest first, left in the queue.
  Op<std::vector<DeadLetterEntry>> peek(std::size_t limit) { return do_peek(limit); }
  // The number of entries.
  Op<std::size_t> len() { return do_len(); }
  // Removes and yields the entry with that id (the one nearest the front); none
  // when no entry has it.
  Op<std::optional<DeadLetterEntry>> remove(std::string_view id) { return do_remove(std::string(id)); }

  // Defined here once, in terms of len and peek.
  Op<bool> is_empty();
  Op<std::vector<DeadLetterEntry>> list(std::size_t limit) { return do_peek(limit); }

 protected:
  virtual Op<void> do_push(DeadLetterEntry entry) = 0;
  virtual Op<std::optional<DeadLetterEntry>> do_pop() = 0;
  virtual Op<std::vector<DeadLetterEntry>> do_peek(std::size_t limit) = 0;
  virtual Op<std::size_t> do_len() = 0;
  virtual Op<std::optional<DeadLetterEntry>> do_remove(std::string id) = 0;
};

}  // namespace rudivir::stores
