/*
 * Fires a stop signal held in state that copies of an interrupt share. Firing sets two flags, runs
 * the callbacks in order of registration on the calling thread, then fires the chained states the
 * same way. A delayed request queues that same firing on a timer thread. A checkpoint is an
 * ordinary callback that blocks its firing until a thread of its own has driven the writes. The
 * governance gate is copied when a checkpoint is registered, so it must be set before that.
 */
#include "morvel_agents/dx/interrupt.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

#include "core/async/block_on.h"
#include "core/log.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;

namespace {

// Keeps one failing callback from stopping the rest, and keeps exceptions from leaving a thread's
// function, which would end the process.
void call_logged(const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    RUDIVIR_LOG(LogLevel::Error, kInterruptTarget, "interrupt callback failed", {"error", e.what()});
  } catch (...) {
    RUDIVIR_LOG(LogLevel::Error, kInterruptTarget, "interrupt callback failed", {"error", "non-standard exception"});
  }
}

// Takes its arguments by value so that the coroutine frame owns the snapshot and keeps memory and
// gate alive across each suspension.
asio::awaitable<void> checkpoint_task(std::shared_ptr<morvel::AgentMemory> memory, CheckpointSnapshot snapshot,
                                      std::shared_ptr<const morvel::OutboundEffectInterceptor> gate) {
  if (gate) {
    morvel::OutboundEffect effect;
    effect.kind = morvel::OutboundEffectKind::MemoryWrite;
    effect.memory_key = "checkpoint";
    auto asking = gate->check_async(effect);
    auto verdict = co_await std::move(asking);
    std::optional<std::string> refusal;
    // A check that fails to give a verdict blocks the writes just as a denial does; both end in
    // one refusal text.
    if (!verdict) {
      refusal = verdict.error().message();
    } else if (!verdict->allow) {
      refusal = morvel::outbound_refusal(effect, verdict->reason).message();
    }
    if (refusal) {
      RUDIVIR_LOG(LogLevel::Warn, kInterruptTarget,
                  "interrupt checkpoint memory-write blocked by governance; no keys persisted (fail-closed)",
                  {"error", *refusal});
      co_return;
    }
  }
  for (auto& [key, value] : snapshot) {
    std::string full = "_checkpoint." + key;
    auto storing = memory->store(full, value);
    auto stored = co_await std::move(storing);
    // A failed write is logged and the loop goes on, so a checkpoint can end up partly stored. A
    // key "step" is stored as "_checkpoint.step".
    if (!stored) {
      RUDIVIR_LOG(LogLevel::Warn, kInterruptTarget, "checkpoint memory-write failed to persist", {"key", full},
                  {"error", stored.error().message()});
    }
  }
}

}  // namespace

void run_checkpoint(const std::shared_ptr<morvel::AgentMemory>& memory, const CheckpointSnapshot& snapshot,
                    const std::shared_ptr<const morvel::OutboundEffectInterceptor>& gate) {
  // A thread of its own drives the writes, so firing works from any thread, a pool's included.
  std::thread worker([memory, snapshot, gate] {
    call_logged([&] {
      auto driven = core::async::drive_here(checkpoint_task(memory, snapshot, gate));
      if (!driven) {
        RUDIVIR_LOG(LogLevel::Error, kInterruptTarget, "checkpoint could not run", {"error", driven.error().message()});
      }
    });
  });
  // Joining makes the call synchronous: the checkpoint has been stored or its failure logged
  // before the firing moves on to its next callback.
  worker.join();
}

void AgentInterrupt::fire(const std::shared_ptr<State>& state) {
  state->interrupted.store(true);
  // The exchange lets one caller through until clear() resets the flag. It also ends cycles: if A
  // chains B and B chains A, the second visit to A returns here.
  if (state->fired.exchange(true)) return;
  {
    // The lock is held while callbacks run, so a callback must not register another one on the
    // same interrupt; std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(state->callbacks_mutex);
    for (const auto& callback : state->callbacks) call_logged(callback);
  }
  std::vector<std::shared_ptr<State>> chained;
  {
    std::lock_guard lock(state->chained_mutex);
    // Copied so that the recursion below runs without this lock; a chain leading back here, or a
    // new chain() call, can then take it.
    chained = state->chained;
  }
  for (const auto& next : chained) fire(next);
}

namespace {

// One thread for the process fires every pending graceful shutdown when its time comes,
// started by the first request: a program asking for many shutdowns holds one thread, not
// one per request. Firings run one after another on it.
class ShutdownTimers {
 public:
  static ShutdownTimers& instance() {
    static ShutdownTimers* timers = new ShutdownTimers;  // never destroyed: the thread outlives statics
    return *timers;
  }

  std::expected<void, std::string> schedule(std::chrono::steady_clock::time_point at, std::function<void()> fire) {
    // Held while the thread is started, so the new loop waits until the first entry is in the
    // queue.
    std::lock_guard lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error&) {
        return std::unexpected(std::string("failed to spawn thread"));
      }
      // Set after the thread exists, so a failed start leaves it false and the next request tries
      // again.
      started_ = true;
    }
    pending_.emplace(at, std::move(fire));
    // Wakes the loop even when it is sleeping towards a later deadline, so that an earlier one
    // just added is noticed.
    wake_.notify_one();
    return {};
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto next = pending_.begin();
      // Each wake-up goes back to the top and reads the queue afresh, which covers spurious
      // wake-ups as well as new earlier entries.
      if (std::chrono::steady_clock::now() < next->first) {
        wake_.wait_until(lock, next->first);
        continue;
      }
      // The entry is moved out and erased before unlocking. Running it unlocked lets other
      // threads, or the firing itself, schedule more shutdowns meanwhile.
      std::function<void()> fire = std::move(next->second);
      pending_.erase(next);
      lock.unlock();
      call_logged(fire);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> pending_;
  bool started_ = false;
};

}  // namespace

std::expected<void, std::string> AgentInterrupt::request_graceful_shutdown(std::chrono::nanoseconds delay) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A delay past the clock's range never comes.
  const Clock::time_point at = delay >= Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
  // The lambda shares ownership of the state, so the firing still works after the last
  // AgentInterrupt copy is gone.
  return ShutdownTimers::instance().schedule(at, [state = state_] { fire(state); });
}

void AgentInterrupt::clear() const {
  state_->interrupted.store(false);
  state_->fired.store(false);
}

void AgentInterrupt::chain(const AgentInterrupt& other) const {
  std::lock_guard lock(state_->chained_mutex);
  state_->chained.push_back(other.state_);
}

void AgentInterrupt::on_interrupt(std::function<void()> callback) const {
  std::lock_guard lock(state_->callbacks_mutex);
  state_->callbacks.push_back(std::move(callback));
}

void AgentInterrupt::checkpoint_on_interrupt(std::shared_ptr<morvel::AgentMemory> memory, CheckpointSnapshot snapshot) const {
  auto gate = state_->governance;
  // Both flags are required: after clear() the interrupt counts as not fired, and the checkpoint
  // waits for the next firing.
  if (state_->interrupted.load() && state_->fired.load()) {
    run_checkpoint(memory, snapshot, gate);
    return;
  }
  on_interrupt([memory = std::move(memory), snapshot = std::move(snapshot), gate = std::move(gate)] {
    run_checkpoint(memory, snapshot, gate);
  });
}

}  // namespace rudivir::morvel_agents
