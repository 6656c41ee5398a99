#include "core/async/internal/wait_core.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace rudivir::core::async::internal {

namespace asio = boost::asio;
using boost::system::error_code;
using WaitHandler = asio::any_completion_handler<void(error_code)>;

struct Waiter {
  WaitHandler handler;
  asio::cancellation_slot slot;
  // Tracks outstanding work so an io_context does not run out of work while we are parked,
  // as with Asio's own pending operations.
  asio::any_io_executor executor;
  error_code result;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
};

namespace {

// Posts the waiter's completion to its own executor; takes ownership of `w`.
void complete(Waiter* w) noexcept {
  auto executor = std::move(w->executor);
  // Owned by the posted function: an executor destroyed before running it frees the waiter
  // (and with it the suspended coroutine) instead of leaking them.
  asio::post(executor, [owned = std::unique_ptr<Waiter>(w)]() mutable {
    // Drop our cancellation handler before resuming: the coroutine may install another.
    if (owned->slot.is_connected()) owned->slot.clear();
    WaitHandler handler = std::move(owned->handler);
    error_code result = owned->result;
    owned.reset();
    std::move(handler)(result);
  });
}

}  // namespace

Wakeups::~Wakeups() {
  Waiter* w = head_;
  while (w != nullptr) {
    Waiter* next = w->next;
    w->next = nullptr;
    complete(w);
    w = next;
  }
}

void Wakeups::push(Waiter* w) noexcept {
  w->prev = nullptr;
  w->next = nullptr;
  if (tail_ == nullptr) {
    head_ = tail_ = w;
  } else {
    tail_->next = w;
    tail_ = w;
  }
}

WaitCore::~WaitCore() {
  // Waiters with a cancellation slot keep the core alive, so only slot-less waiters can be
  // left here; they are woken with operation_aborted rather than leaked.
  Wakeups out;
  abort_all_locked(out);
}

void WaitCore::link_locked(Waiter* w) noexcept {
  w->linked = true;
  w->next = nullptr;
  w->prev = tail_;
  if (tail_ == nullptr) {
    head_ = w;
  } else {
    tail_->next = w;
  }
  tail_ = w;
  ++count_;
}

void WaitCore::unlink_locked(Waiter* w) noexcept {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next != nullptr) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
  w->linked = false;
  --count_;
}

bool WaitCore::wake_one_locked(Wakeups& out) noexcept {
  Waiter* w = head_;
  if (w == nullptr) return false;
  unlink_locked(w);
  w->result = {};
  out.push(w);
  return true;
}

void WaitCore::wake_all_locked(Wakeups& out) noexcept {
  while (wake_one_locked(out)) {
  }
}

void WaitCore::abort_all_locked(Wakeups& out) noexcept {
  while (Waiter* w = head_) {
    unlink_locked(w);
    w->result = asio::error::operation_aborted;
    out.push(w);
  }
}

// Installed in a parked waiter's cancellation slot. It stays valid until the completion clears
// the slot, so `w` is alive whenever it runs; `linked` says whether the owner got there first.
struct CancelParked {
  std::shared_ptr<WaitCore> core;
  Waiter* w;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    bool removed = false;
    {
      std::lock_guard lock(core->mu);
      if (w->linked) {
        core->unlink_locked(w);
        w->result = asio::error::operation_aborted;
        removed = true;
      }
    }
    if (removed) complete(w);
  }
};

struct ParkInitiation {
  std::shared_ptr<WaitCore> core;
  asio::any_io_executor executor;

  template <typename Handler>
  void operator()(Handler&& handler) {
    park(WaitHandler(std::forward<Handler>(handler)));
  }

  void park(WaitHandler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto* w = new Waiter{std::move(handler), slot,
                         asio::prefer(executor, asio::execution::outstanding_work.tracked)};
    {
      std::lock_guard lock(core->mu);
      if (!core->ready_locked()) {
        core->link_locked(w);
        if (slot.is_connected()) slot.template emplace<CancelParked>(core, w);
        return;
      }
    }
    complete(w);
  }
};

asio::awaitable<WaitResult> wait_on(WaitCore& core_ref) {
  std::shared_ptr<WaitCore> core = core_ref.shared_from_this();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return WaitResult::Cancelled;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  error_code ec;
  try {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    ParkInitiation initiation{std::move(core), std::move(executor)};
    co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
  } catch (const boost::system::system_error&) {
    // Asio's throw-if-cancelled check at the suspension point.
    co_return WaitResult::Cancelled;
  }
  if (ec) co_return WaitResult::Cancelled;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return WaitResult::GrantedButCancelled;
  }
  co_return WaitResult::Granted;
}

}  // namespace rudivir::core::async::internal
