// A shareable stop signal for long-running agent work: firing runs the registered callbacks
// once per firing, then fires the interrupts chained to it; a graceful shutdown fires after
// a delay from a background thread. Checkpoints write a snapshot into agent memory under
// "_checkpoint." when the interrupt fires, after one fail-closed governance check of the
// whole snapshot as a memory write.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"
#include "morvel/agent_memory.h"
#include "morvel/outbound_effect.h"

namespace rudivir::morvel_agents {

inline constexpr std::string_view kInterruptTarget = "morvel_agents::dx::interrupt";

using CheckpointSnapshot = std::vector<std::pair<std::string, core::Value>>;

// Copies share one state.
class AgentInterrupt {
 public:
  AgentInterrupt() : state_(std::make_shared<State>()) {}

  // Set once, at construction.
  void set_governance(std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor) {
    state_->governance = std::move(interceptor);
  }

  // Returns when every callback and chained firing has finished. A callback that throws
  // is logged; the others still run.
  void request_interrupt() const { fire(state_); }
  // Fires after `delay` on the process's one shutdown-timer thread; cannot be cancelled.
  std::expected<void, std::string> request_graceful_shutdown(std::chrono::nanoseconds delay) const;
  bool is_interrupted() const noexcept { return state_->interrupted.load(std::memory_order_acquire); }
  // Both flags back to false; callbacks and chains stay.
  void clear() const;
  void chain(const AgentInterrupt& other) const;
  void on_interrupt(std::function<void()> callback) const;
  // Registered for every later firing, or run once now when the interrupt has fired.
  void checkpoint_on_interrupt(std::shared_ptr<morvel::AgentMemory> memory, CheckpointSnapshot snapshot) const;

 private:
  struct State {
    std::atomic<bool> interrupted{false};
    std::atomic<bool> fired{false};
    std::mutex callbacks_mutex;
    std::vector<std::function<void()>> callbacks;
    std::mutex chained_mutex;
    std::vector<std::shared_ptr<State>> chained;
    std::shared_ptr<const morvel::OutboundEffectInterceptor> governance;
  };
  static void fire(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// Writes the snapshot (after the gate, when there is one) on a private runtime of a scoped
// thread, waiting for it; failures are only logged.
void run_checkpoint(const std::shared_ptr<morvel::AgentMemory>& memory, const CheckpointSnapshot& snapshot,
                    const std::shared_ptr<const morvel::OutboundEffectInterceptor>& gate);

}  // namespace rudivir::morvel_agents
