// Anti-runaway circuit breakers, one per (subject address, operation): failures
// within a sliding window open the breaker; after the cooldown a single probe
// is admitted, whose outcome closes or re-opens it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/string_hash.h"
#include "core/timestamp.h"

namespace rudivir::zelk {

struct BreakerConfig {
  std::uint32_t threshold = 1;
  double window_seconds = 0;
  double cooldown_seconds = 0;
};

struct NoBreaker {};
// No breaker, a configuration, or the error text of an unusable one.
using BreakerResolution = std::variant<NoBreaker, BreakerConfig, std::string>;

enum class BreakerState : std::uint8_t { Closed, Open, HalfOpen };

class BreakerMap {
 public:
  // None when admitted, else the denial text.
  std::optional<std::string> admit(const std::string& subject, std::string_view operation,
                                   const BreakerResolution& config, core::Timestamp now);
  void record(const std::string& subject, std::string_view operation, const BreakerResolution& config, bool failed,
              core::Timestamp now);
  std::optional<BreakerState> state(const std::string& subject, std::string_view operation) const;

 private:
  struct Entry {
    std::deque<core::Timestamp> failures;  // oldest first
    BreakerConfig config;
    std::optional<core::Timestamp> opened_at;
    bool probe_in_flight = false;
    BreakerState state = BreakerState::Closed;
  };
  static std::string key(const std::string& subject, std::string_view operation);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, core::SeededStringHash, std::equal_to<>> entries_;
};

// Window and cooldown as whole milliseconds, halves away from zero.
std::int64_t duration_millis(double seconds);

}  // namespace rudivir::zelk
