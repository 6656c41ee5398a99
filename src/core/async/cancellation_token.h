// CancellationToken: broadcast cancellation for a tree of tasks. Cancelling a token cancels all
// its descendants (created with child()), never its parent. The first canceller's cause (an
// integer, e.g. 1 for a request, 2 for a drain) is kept and inherited by descendants that the
// cancellation reaches. is_cancelled() is one atomic load.
//
// A token is a cheap shared handle: copies observe and cancel the same state.
//
// wait_cancelled() suspends until the token is cancelled and honours per-operation cancellation,
// so it can be raced; with_cancellation() in core/async/race.h races any awaitable against a
// token.
#pragma once

#include "core/async/error.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

namespace rudivir::core::async {

namespace internal {
class TokenState;
}

class CancellationToken {
 public:
  static constexpr int kDefaultCause = 1;

  // A new root token, not cancelled.
  CancellationToken();

  // A new token cancelled together with this one (already cancelled, with this token's
  // cause, if this one is). Cancelling the child leaves this token alone.
  CancellationToken child() const;

  // Cancels this token and its descendants. Returns false, changing nothing, when it was
  // already cancelled (the first cause stays).
  bool cancel(int cause = kDefaultCause) const;

  bool is_cancelled() const noexcept;
  // The first canceller's cause; empty while not cancelled.
  std::optional<int> cause() const noexcept;

  // Resolves with the cause once cancelled (at once if already). Errors: Cancelled (cause 0)
  // when the wait itself is cancelled through its Asio cancellation slot.
  boost::asio::awaitable<std::expected<int, AsyncError>> wait_cancelled() const;

  // How many handles share this token's state: an owner that knows its own handles can tell
  // that nobody else holds the token.
  long use_count() const noexcept { return state_.use_count(); }

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<internal::TokenState> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<internal::TokenState> state_;
};

}  // namespace rudivir::core::async
