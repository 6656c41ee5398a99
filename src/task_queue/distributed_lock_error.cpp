/*
 * Renders a lock error as one line of text. The kind decides which stored fields take part: the
 * text alone, or the text with the duration or the fence.
 */
#include "task_queue/distributed_lock_error.h"

#include <fmt/format.h>

namespace rudivir::task_queue {

std::string DistributedLockError::to_string() const {
  switch (kind_) {
    case Kind::Database: return "distributed lock database error: " + text_;
    case Kind::AcquireTimeout:
      return fmt::format("lock acquire timed out for key '{}' after {}", text_, core::duration_text(timeout_));
    case Kind::StaleLease: return fmt::format("lease for key '{}' is stale (fence {} no longer current)", text_, fence_);
    case Kind::SchemaMigration: return "schema migration failed: " + text_;
    case Kind::BackendUnsupported: return "distributed-lock backend unsupported: " + text_;
    case Kind::InvariantViolated: return "distributed lock invariant violated: " + text_;
    case Kind::DurationOutOfRange:
      return fmt::format("distributed lock {} out of range: {} reaches past the monotonic clock", text_,
                         core::duration_text(timeout_));
    case Kind::Interrupted: return "distributed lock operation interrupted: " + text_;
  }
  // Every enumerator returns above, so only a value outside the enum gets here and yields an empty
  // string. A new kind needs its own case.
  return {};
}

}  // namespace rudivir::task_queue
