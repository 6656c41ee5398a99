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

#include <atomic>
#include <thread>
#include <utility>

#include "core/spin_pause.h"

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
  // Once completed: held by the thread that posts the completion and by the posted function,
  // and freed by whichever lets go last.
  std::atomic<int> holders{2};
  // Set by the posting thread once it is done with the executor.
  std::atomic<bool> posted{false};
};

namespace {

void release(Waiter* w) noexcept {
  if (w->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete w;
}

// Resuming the coroutine may end it and let its owner tear the executor's context down,
// while the thread that posted the completion (often not one of that context's) may still
// be inside it: waking a thread, dropping its copies of the executor, whose tracked work
// would then be taken off whatever context is made next at the same address (which then
// runs out of work and stops, its waiters never woken). So the completion waits for the
// poster to let go first; that is a few instructions away unless the poster was preempted.
void wait_for_poster(const std::atomic<bool>& posted) noexcept {
  for (int spins = 0; !posted.load(std::memory_order_acquire); ++spins) {
    if (spins < 64) {
      core::spin_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

// The function posted to the waiter's executor. Destroyed unrun (its executor shut down),
// it lets go of the waiter, and the waiting coroutine goes with the last holder.
class PostedCompletion {
 public:
  explicit PostedCompletion(Waiter* w) noexcept : w_(w) {}
  PostedCompletion(PostedCompletion&& other) noexcept : w_(std::exchange(other.w_, nullptr)) {}
  PostedCompletion& operator=(PostedCompletion&&) = delete;
  ~PostedCompletion() {
    if (w_ != nullptr) release(w_);
  }

  void operator()() {
    Waiter* w = std::exchange(w_, nullptr);
    wait_for_poster(w->posted);
    // Drop our cancellation handler before resuming: the coroutine may install another.
    if (w->slot.is_connected()) w->slot.clear();
    WaitHandler handler = std::move(w->handler);
    const error_code result = w->result;
    release(w);
    std::move(handler)(result);
  }

 private:
  Waiter* w_;
};

// Posts the waiter's completion to its own executor; takes ownership of `w`.
void complete(Waiter* w) noexcept {
  {
    auto executor = std::move(w->executor);
    asio::post(executor, PostedCompletion(w));
  }
  w->posted.store(true, std::memory_order_release);
  release(w);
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
