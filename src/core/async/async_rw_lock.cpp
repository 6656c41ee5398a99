#include "core/async/async_rw_lock.h"

#include <utility>

namespace rudivir::core::async {

AsyncReadGuard& AsyncReadGuard::operator=(AsyncReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

void AsyncReadGuard::unlock() noexcept {
  if (lock_ != nullptr) {
    lock_->release_reader();
    lock_ = nullptr;
  }
}

boost::asio::awaitable<std::expected<AsyncReadGuard, AsyncError>> AsyncRwLock::read() {
  auto turn = co_await turnstile_.lock();
  if (!turn) co_return std::unexpected(turn.error());
  {
    std::lock_guard lock(state_);
    if (readers_ > 0) {
      ++readers_;
      co_return AsyncReadGuard(this);
    }
  }
  // No reader holds the room; only a writer that got ahead of us can, and nobody else can
  // enter while we hold the turnstile.
  auto room = co_await room_.lock();
  if (!room) co_return std::unexpected(room.error());
  std::lock_guard lock(state_);
  readers_ = 1;
  readers_room_ = std::move(*room);
  co_return AsyncReadGuard(this);
}

boost::asio::awaitable<std::expected<AsyncWriteGuard, AsyncError>> AsyncRwLock::write() {
  auto turn = co_await turnstile_.lock();
  if (!turn) co_return std::unexpected(turn.error());
  auto room = co_await room_.lock();
  if (!room) co_return std::unexpected(room.error());
  co_return AsyncWriteGuard(std::move(*room));
}

void AsyncRwLock::release_reader() noexcept {
  AsyncMutexGuard last;
  {
    std::lock_guard lock(state_);
    if (--readers_ == 0) last = std::move(readers_room_);
  }
  last.unlock();  // outside the state lock: it may hand the room to a waiter
}

std::size_t AsyncRwLock::reader_count() const {
  std::lock_guard lock(state_);
  return readers_;
}

}  // namespace rudivir::core::async
