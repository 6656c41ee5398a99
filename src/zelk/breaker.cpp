/*
 * Guards calls per subject and operation with a small state machine: admit decides before a call,
 * record feeds the outcome back, and state only looks. They share one map of entries under one
 * mutex, so a decision and the state change it causes are a single step. A caller let through as
 * the probe has to report through record, because until then admit holds further configured calls
 * for that pair.
 */
#include "zelk/breaker.h"

#include <fmt/format.h>

#include <cmath>

#include "core/log.h"

namespace rudivir::zelk {

namespace {

// Signed nanos let the fraction borrow from the seconds: 1.9 s to 2.1 s gives 1000 + (-800) = 200.
std::int64_t millis_between(core::Timestamp from, core::Timestamp to) {
  return (to.secs - from.secs) * 1000 + (static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos)) /
                                            1000000;
}

}  // namespace

std::int64_t duration_millis(double seconds) { return static_cast<std::int64_t>(std::round(seconds * 1000)); }

std::string BreakerMap::key(const std::string& subject, std::string_view operation) {
  // The subject is an address text (no NUL), so the separator cannot collide.
  std::string k = subject;
  k += '\0';
  k += operation;
  return k;
}

std::optional<std::string> BreakerMap::admit(const std::string& subject, std::string_view operation,
                                             const BreakerResolution& resolution, core::Timestamp now) {
  if (std::holds_alternative<NoBreaker>(resolution)) return std::nullopt;
  if (const auto* error = std::get_if<std::string>(&resolution))
    return fmt::format("circuit-breaker config/resolution failed (fail-closed) — {}", *error);
  const auto& config = std::get<BreakerConfig>(resolution);
  std::lock_guard lock(mutex_);
  // The first configured call for a pair creates a Closed entry. Storing the config each time
  // gives record the latest one to fall back on.
  Entry& e = entries_[key(subject, operation)];
  e.config = config;
  switch (e.state) {
    case BreakerState::Closed: return std::nullopt;
    case BreakerState::Open:
      // With a 30 s cooldown, 29999 ms still denies and 30000 ms admits. The probe flag is set
      // under the same lock, so a concurrent caller finds it taken.
      if (e.opened_at && millis_between(*e.opened_at, now) >= duration_millis(config.cooldown_seconds)) {
        e.state = BreakerState::HalfOpen;
        e.probe_in_flight = true;
        return std::nullopt;
      }
      return fmt::format("circuit breaker OPEN — holding through the {:.3f}s cooldown before admitting a probe",
                         config.cooldown_seconds);
    case BreakerState::HalfOpen:
      if (e.probe_in_flight)
        return std::string(
            "circuit breaker HALF_OPEN — a recovery probe is already in flight; holding all other calls");
      e.probe_in_flight = true;
      return std::nullopt;
  }
  return std::nullopt;
}

void BreakerMap::record(const std::string& subject, std::string_view operation, const BreakerResolution& resolution,
                        bool failed, core::Timestamp now) {
  std::lock_guard lock(mutex_);
  const std::string k = key(subject, operation);
  Entry* e = nullptr;
  // Only a real configuration creates an entry; with NoBreaker or an error text, the outcome
  // counts only if the pair is already tracked.
  if (const auto* config = std::get_if<BreakerConfig>(&resolution)) {
    e = &entries_[k];
    e->config = *config;
  } else if (auto it = entries_.find(k); it != entries_.end()) {
    e = &it->second;  // keeps the configuration it already holds
  }
  if (!e) return;
  // Needs the lock held and e non-null. Clearing the failures makes counting start afresh after a
  // recovery.
  auto trip = [&] {
    e->state = BreakerState::Open;
    e->opened_at = now;
    e->failures.clear();
    e->probe_in_flight = false;
    core::log_event(core::LogLevel::Warn, "rudivir_governance::engine",
                    "BH5 circuit breaker TRIPPED to OPEN — holding the (subject, operation) through cooldown "
                    "(anti-runaway)",
                    {{"subject", subject},
                     {"operation", operation},
                     {"threshold", static_cast<std::uint64_t>(e->config.threshold)},
                     {"cooldown_seconds", e->config.cooldown_seconds}});
  };
  switch (e->state) {
    // Late outcomes of calls admitted before the trip neither prolong the cooldown nor count as
    // failures.
    case BreakerState::Open: return;
    case BreakerState::HalfOpen:
      e->probe_in_flight = false;
      if (failed) {
        trip();
      } else {
        e->state = BreakerState::Closed;
        e->failures.clear();
        e->opened_at.reset();
        core::log_event(core::LogLevel::Info, "rudivir_governance::engine",
                        "BH5 circuit breaker recovered (HALF_OPEN probe succeeded) — CLOSED",
                        {{"subject", subject}, {"operation", operation}});
      }
      return;
    case BreakerState::Closed:
      if (!failed) return;  // failures age out; a success does not forgive them
      e->failures.push_back(now);
      {
        // With a 60 s window and threshold 3, failures at 0, 30 and 61 s leave two, since 61000 >
        // 60000 drops the first; another at 70 s trips. A failure exactly 60 s old still counts.
        const auto window = duration_millis(e->config.window_seconds);
        while (!e->failures.empty() && millis_between(e->failures.front(), now) > window) e->failures.pop_front();
      }
      if (e->failures.size() >= e->config.threshold) trip();
      return;
  }
}

std::optional<BreakerState> BreakerMap::state(const std::string& subject, std::string_view operation) const {
  std::lock_guard lock(mutex_);
  // A lookup by find adds no entry. An Open breaker still reads Open after its cooldown, until
  // admit moves it on.
  auto it = entries_.find(key(subject, operation));
  if (it == entries_.end()) return std::nullopt;
  return it->second.state;
}

}  // namespace rudivir::zelk
