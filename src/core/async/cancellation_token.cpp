#include "core/async/cancellation_token.h"

#include "core/async/internal/wait_core.h"

#include <atomic>
#include <cstddef>
#include <vector>

namespace rudivir::core::async {

namespace internal {

class TokenState final : public WaitCore {
 public:
  TokenState() = default;

  ~TokenState() override {
    if (parent_) {
      std::lock_guard lock(parent_->mu);
      parent_->unlink_child_locked(this);
    }
  }

  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Valid only after is_cancelled() returned true: written once before the flag is released.
  int cause() const noexcept { return cause_; }

  static std::shared_ptr<TokenState> make_child(const std::shared_ptr<TokenState>& parent) {
    auto child = std::make_shared<TokenState>();
    std::lock_guard lock(parent->mu);
    if (parent->cancelled_.load(std::memory_order_relaxed)) {
      child->cause_ = parent->cause_;
      child->cancelled_.store(true, std::memory_order_release);
    } else {
      child->parent_ = parent;
      parent->link_child_locked(child.get());
    }
    return child;
  }

  // The whole subtree is marked before any waiter wakes: a waiter woken by this token then
  // finds every descendant cancelled too, whichever thread it resumes on.
  bool cancel(int cause) {
    Wakeups wakeups;
    return cancel_subtree(cause, wakeups);
  }

 private:
  bool cancel_subtree(int cause, Wakeups& wakeups) {
    std::vector<std::shared_ptr<TokenState>> children;
    {
      std::lock_guard lock(mu);
      if (cancelled_.load(std::memory_order_relaxed)) return false;
      cause_ = cause;
      cancelled_.store(true, std::memory_order_release);
      wake_all_locked(wakeups);
      // Entries stay in the list: each child unlinks itself when it is destroyed. A child
      // being destroyed right now has expired and is skipped.
      children.reserve(child_count_);
      for (TokenState* c = first_child_; c != nullptr; c = c->next_sibling_) {
        if (auto child = c->weak_from_this().lock()) {
          children.push_back(std::static_pointer_cast<TokenState>(std::move(child)));
        }
      }
    }
    for (const auto& child : children) child->cancel_subtree(cause, wakeups);
    return true;
  }

 protected:
  bool ready_locked() override { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
  int cause_ = 0;
  // Children link themselves into their parent's list, in creation order (guarded by the
  // parent's mu), so making a child costs no allocation beyond its own state.
  void link_child_locked(TokenState* child) noexcept {
    child->prev_sibling_ = last_child_;
    if (last_child_ != nullptr) {
      last_child_->next_sibling_ = child;
    } else {
      first_child_ = child;
    }
    last_child_ = child;
    ++child_count_;
  }
  void unlink_child_locked(TokenState* child) noexcept {
    if (child->prev_sibling_ != nullptr) {
      child->prev_sibling_->next_sibling_ = child->next_sibling_;
    } else {
      first_child_ = child->next_sibling_;
    }
    if (child->next_sibling_ != nullptr) {
      child->next_sibling_->prev_sibling_ = child->prev_sibling_;
    } else {
      last_child_ = child->prev_sibling_;
    }
    --child_count_;
  }

  std::shared_ptr<TokenState> parent_;
  // Siblings under the parent's mu; children under this token's mu.
  TokenState* prev_sibling_ = nullptr;
  TokenState* next_sibling_ = nullptr;
  TokenState* first_child_ = nullptr;
  TokenState* last_child_ = nullptr;
  std::size_t child_count_ = 0;
};

}  // namespace internal

CancellationToken::CancellationToken() : state_(std::make_shared<internal::TokenState>()) {}

CancellationToken CancellationToken::child() const {
  return CancellationToken(internal::TokenState::make_child(state_));
}

bool CancellationToken::cancel(int cause) const { return state_->cancel(cause); }

bool CancellationToken::is_cancelled() const noexcept { return state_->is_cancelled(); }

std::optional<int> CancellationToken::cause() const noexcept {
  if (!state_->is_cancelled()) return std::nullopt;
  return state_->cause();
}

namespace {

// Holds the state itself: the awaitable may start after the token handle that made it is gone.
boost::asio::awaitable<std::expected<int, AsyncError>> wait_token(
    std::shared_ptr<internal::TokenState> state) {
  if (state->is_cancelled()) co_return state->cause();
  // Never `switch (co_await ...)`: GCC 12 miscompiles it.
  const auto result = co_await internal::wait_on(*state);
  if (result != internal::WaitResult::Cancelled) co_return state->cause();
  co_return std::unexpected(AsyncError(AsyncError::Kind::Cancelled));
}

}  // namespace

boost::asio::awaitable<std::expected<int, AsyncError>> CancellationToken::wait_cancelled() const {
  return wait_token(state_);
}

}  // namespace rudivir::core::async
