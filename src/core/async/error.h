// AsyncError: why an asynchronous primitive of the engine (semaphore, mutex, channel, sleep,
// blocking call, cancellation token, block_on) did not deliver its result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::core::async {

class AsyncError {
 public:
  enum class Kind : std::uint8_t {
    Cancelled,   // the operation's cancellation slot fired or a token was cancelled
    TimedOut,    // with_timeout's deadline passed first
    Closed,      // the channel is closed (and, for receive, drained)
    Full,        // try_send found the channel at capacity
    Empty,       // try_receive found nothing buffered
    PoolThread,  // a blocking wait was asked for on an executor pool thread
    ShutDown,    // the host or blocking pool was shut down before the work ran
  };

  constexpr AsyncError(Kind kind, int cause = 0) noexcept : kind_(kind), cause_(cause) {}

  constexpr Kind kind() const noexcept { return kind_; }
  // For Cancelled: the cause the token's first canceller gave, 0 when cancelled through an
  // Asio cancellation slot rather than a token.
  constexpr int cause() const noexcept { return cause_; }

  std::string_view message() const noexcept;

  friend constexpr bool operator==(const AsyncError& a, const AsyncError& b) noexcept {
    return a.kind_ == b.kind_ && a.cause_ == b.cause_;
  }

 private:
  Kind kind_;
  int cause_;
};

std::string_view async_error_kind_name(AsyncError::Kind kind) noexcept;

}  // namespace rudivir::core::async
