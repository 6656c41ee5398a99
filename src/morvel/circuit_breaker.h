// CircuitBreakerRegistry: one circuit breaker per agent id, so callers stop sending work
// to an agent that keeps failing and probe it again after a cool-down. Breakers appear
// with the default configuration on an id's first use, or explicitly with their own.
//
// A breaker's state and its half-open counters share one atomic word, so each change
// (Open to HalfOpen with the first probe, a probe admitted, HalfOpen closing) is one
// compare-and-swap: concurrent callers cannot both become the first probe. In HalfOpen
// a call is admitted while the probes in flight (admitted since HalfOpen minus successes
// recorded) are fewer than `half_open_max_calls`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sharded_map.h"

namespace rudivir::morvel {

struct CircuitBreakerConfig {
  std::uint32_t failure_threshold = 5;  // 0 acts as 1
  std::uint32_t success_threshold = 2;
  std::chrono::milliseconds open_duration = std::chrono::seconds(30);
  std::uint32_t half_open_max_calls = 1;
};

enum class CircuitState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };
// "Closed", "Open", "HalfOpen".
std::string_view circuit_state_name(CircuitState state) noexcept;

// "invalid agent ID: agent ID must not be empty" for an empty id.
std::expected<void, std::string> check_agent_id(std::string_view agent_id);

// The time base of breakers; tests drive their own.
class MonotonicClockSource {
 public:
  virtual ~MonotonicClockSource() = default;
  virtual std::chrono::nanoseconds now() const = 0;
};

struct BreakerRejection {
  std::string agent_id;
  CircuitState state = CircuitState::Open;
  std::optional<std::uint64_t> remaining_ms;  // Open only
};

class CircuitBreakerRegistry {
 public:
  explicit CircuitBreakerRegistry(CircuitBreakerConfig defaults = {},
                                  std::shared_ptr<const MonotonicClockSource> clock = nullptr);

  // A fresh Closed breaker with `config`, replacing the agent's breaker if it had one.
  void register_breaker(std::string_view agent_id, const CircuitBreakerConfig& config);
  std::expected<void, BreakerRejection> can_execute(std::string_view agent_id);
  void record_success(std::string_view agent_id);
  void record_failure(std::string_view agent_id);
  // Closed with zero counters; an unknown id gets no breaker.
  void reset(std::string_view agent_id);
  void reset_all();
  // The stored state; no time-based change is applied.
  CircuitState state(std::string_view agent_id);
  // State changes of the agent's breaker since it was created (0 without one).
  std::uint64_t transitions(std::string_view agent_id) const;

  const CircuitBreakerConfig& default_config() const noexcept { return defaults_; }

 private:
  struct Breaker {
    Breaker(const CircuitBreakerConfig& config, std::chrono::nanoseconds base) : config(config), base(base) {}
    CircuitBreakerConfig config;
    std::chrono::nanoseconds base;
    // Bits 0-7 the state, 8-35 probes admitted since HalfOpen, 36-63 successes since.
    std::atomic<std::uint64_t> word{0};
    std::atomic<std::uint64_t> opened_at{0};  // ms from base
    std::atomic<std::uint32_t> consecutive_failures{0};
    std::atomic<std::uint64_t> transitions{0};
  };

  std::uint64_t now_ms(const Breaker& b) const;
  void trip(Breaker& b, std::uint64_t expected_word);
  // can_execute once the breaker, whose word read `w`, may not be Closed.
  std::expected<void, BreakerRejection> can_execute_unclosed(Breaker& b, std::uint64_t w, std::string_view agent_id);
  // The agent's breaker, created first when needed. Each thread remembers the last breaker
  // it looked up, so a call and its outcome on one agent touch the map once between them
  // (or never, when the thread keeps to one agent); `generation_` tells it when
  // register_breaker has replaced a breaker since.
  Breaker& breaker_for(std::string_view agent_id);
  // The map's breaker for the id, made first when missing.
  Breaker& find_or_create(std::string_view agent_id);

  CircuitBreakerConfig defaults_;
  std::shared_ptr<const MonotonicClockSource> clock_;
  core::ShardedMap<std::string, std::unique_ptr<Breaker>> breakers_;
  const std::uint64_t id_;  // unique among registries, never reused: keys the thread caches
  std::atomic<std::uint64_t> generation_{0};
  // Breakers replaced by register_breaker stay allocated until the registry goes, since a
  // thread may still hold one from its cache; a call racing a replacement acts on the old
  // breaker, as if it had come first.
  std::mutex retired_mutex_;
  std::vector<std::unique_ptr<Breaker>> retired_;
};

}  // namespace rudivir::morvel
