/*
 * Turns an AsyncError's kind into fixed text, a readable phrase or the enumerator's own spelling,
 * through two independent switches that need matching cases.
 */
#include "core/async/error.h"

namespace rudivir::core::async {

// The cause is not part of the text, so Cancelled errors with causes 1 and 2 compare unequal yet
// read the same.
std::string_view AsyncError::message() const noexcept {
  switch (kind_) {
    case Kind::Cancelled: return "operation cancelled";
    case Kind::TimedOut: return "operation timed out";
    case Kind::Closed: return "channel closed";
    case Kind::Full: return "channel full";
    case Kind::Empty: return "channel empty";
    case Kind::PoolThread: return "cannot block an executor pool thread";
    case Kind::ShutDown: return "executor shut down";
  }
  // Reached only by a value outside the enumerators, such as a cast from 7.
  return "unknown async error";
}

// The view refers to a string literal, so it outlives any error object.
std::string_view async_error_kind_name(AsyncError::Kind kind) noexcept {
  switch (kind) {
    case AsyncError::Kind::Cancelled: return "Cancelled";
    case AsyncError::Kind::TimedOut: return "TimedOut";
    case AsyncError::Kind::Closed: return "Closed";
    case AsyncError::Kind::Full: return "Full";
    case AsyncError::Kind::Empty: return "Empty";
    case AsyncError::Kind::PoolThread: return "PoolThread";
    case AsyncError::Kind::ShutDown: return "ShutDown";
  }
  return "Unknown";
}

}  // namespace rudivir::core::async
