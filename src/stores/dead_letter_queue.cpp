/*
 * Answers emptiness by awaiting do_len, and passes a failed count on as an error, never as empty.
 */
#include "stores/dead_letter_queue.h"

namespace rudivir::stores {

DeadLetterQueue::Op<bool> DeadLetterQueue::is_empty() {
  auto pending = do_len();
  auto count = co_await std::move(pending);
  if (!count) co_return std::unexpected(std::move(count.error()));
  co_return *count == 0;
}

}  // namespace rudivir::stores
