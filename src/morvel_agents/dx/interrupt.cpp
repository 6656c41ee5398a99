#include "morvel_agents/dx/interrupt.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "core/async/block_on.h"
#include "core/log.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;
using core::LogLevel;

namespace {

void call_logged(const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    RUDIVIR_LOG(LogLevel::Error, kInterruptTarget, "interrupt callback failed", {"error", e.what()});
  } catch (...) {
    RUDIVIR_LOG(LogLevel::Error, kInterruptTarget, "interrupt callback failed", {"error", "non-standard exception"});
  }
}

asio::awaitable<void> checkpoint_task(std::shared_ptr<morvel::AgentMemory> memory, CheckpointSnapshot snapshot,
                                      std::shared_ptr<const morvel::OutboundEffectInterceptor> gate) {
  if (gate) {
    morvel::OutboundEffect effect;
    effect.kind = morvel::OutboundEffectKind::MemoryWrite;
    effect.memory_key = "checkpoint";
    auto asking = gate->check_async(effect);
    auto verdict = co_await std::move(asking);
    std::optional<std::string> refusal;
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
  worker.join();
}

void AgentInterrupt::fire(const std::shared_ptr<State>& state) {
  state->interrupted.store(true);
  if (state->fired.exchange(true)) return;
  {
    std::lock_guard lock(state->callbacks_mutex);
    for (const auto& callback : state->callbacks) call_logged(callback);
  }
  std::vector<std::shared_ptr<State>> chained;
  {
    std::lock_guard lock(state->chained_mutex);
    chained = state->chained;
  }
  for (const auto& next : chained) fire(next);
}

std::expected<void, std::string> AgentInterrupt::request_graceful_shutdown(std::chrono::nanoseconds delay) const {
  try {
    std::thread([state = state_, delay] {
      std::this_thread::sleep_for(delay);
      fire(state);
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return {};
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
  if (state_->interrupted.load() && state_->fired.load()) {
    run_checkpoint(memory, snapshot, gate);
    return;
  }
  on_interrupt([memory = std::move(memory), snapshot = std::move(snapshot), gate = std::move(gate)] {
    run_checkpoint(memory, snapshot, gate);
  });
}

}  // namespace rudivir::morvel_agents
