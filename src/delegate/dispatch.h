// Exactly-once dispatch under idempotency keys. The first dispatch of a key runs
// its action and caches the value; later dispatches replay the cached value
// without running anything. A failed action caches nothing, so the key can be
// dispatched again.
//
// Single flight: a dispatch that finds its key's action still running waits for
// it (through the caller's `blocking` wrapper, which may give up a lock such as an
// interpreter lock for the wait) and then replays; when that action failed, one
// waiter runs its own. A dispatch made while the calling thread is itself running
// an action never waits, so no cycle of waits can form: it runs its own action
// and the first stored value wins. The engine's lock is never held while an
// action runs.
//
//   DispatchEngine engine;
//   auto out = engine.dispatch("k", [] { return std::expected<core::Value, E>(core::Value(1)); },
//                              [](auto wait) { wait(); });
//
// The cache has no bound and no expiry: a key once stored stays for the life of
// the engine.
#pragma once

#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/value.h"

namespace rudivir::delegate {

struct DispatchOutcome {
  core::Value value;
  bool executed = false;  // false: a cached value was replayed

  // "executed" or "replayed_cached".
  const char* disposition() const noexcept { return executed ? "executed" : "replayed_cached"; }
};

class DispatchEngine {
 public:
  // `action()` returns std::expected<core::Value, E>; an exception from it leaves
  // the key uncached and propagates. `blocking(wait)` must call `wait()` once.
  template <class Action, class Blocking>
  auto dispatch(const std::string& key, Action&& action, Blocking&& blocking)
      -> std::expected<DispatchOutcome, typename decltype(action())::error_type> {
    const bool nested = running_actions() > 0;
    for (;;) {
      Claim claim = try_claim(key, nested);
      if (claim.kind == Claim::Kind::Cached) return DispatchOutcome{std::move(claim.value), false};
      if (claim.kind == Claim::Kind::Wait) {
        std::forward<Blocking>(blocking)([&] { wait_idle(key); });
        continue;
      }
      Flight flight(*this, key, claim.kind == Claim::Kind::RunOwned);
      auto result = [&] {
        RunningAction running;
        return action();
      }();
      if (!result) return std::unexpected(std::move(result.error()));
      return DispatchOutcome{flight.store(std::move(*result)), true};
    }
  }

  std::size_t size() const;

 private:
  struct Claim {
    enum class Kind : std::uint8_t { Cached, RunOwned, RunShared, Wait };
    Kind kind = Kind::Wait;
    core::Value value;
  };
  // Marks this thread as running an action for as long as it lives.
  struct RunningAction {
    RunningAction();
    ~RunningAction();
  };
  // Ends a claim: stores the value, or (on failure or unwinding) gives the key up.
  class Flight {
   public:
    Flight(DispatchEngine& engine, const std::string& key, bool owned) : engine_(engine), key_(key), owned_(owned) {}
    ~Flight() {
      if (!done_) engine_.release(key_, owned_);
    }
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    core::Value store(core::Value value) {
      done_ = true;
      return engine_.store(key_, std::move(value), owned_);
    }

   private:
    DispatchEngine& engine_;
    const std::string& key_;
    bool owned_;
    bool done_ = false;
  };

  static int running_actions() noexcept;
  Claim try_claim(const std::string& key, bool nested);
  void wait_idle(const std::string& key);
  // Inserts unless a value is stored already; returns the stored value.
  core::Value store(const std::string& key, core::Value value, bool owned);
  void release(const std::string& key, bool owned);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<std::string, core::Value> cache_;
  std::unordered_set<std::string> in_flight_;
};

}  // namespace rudivir::delegate
