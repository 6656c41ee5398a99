// Sliding-window rate limits per operation, and the engine's per-subject
// windows built from a role's effective envelope.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/string_hash.h"
#include "core/timestamp.h"
#include "qorv/dimensions.h"

namespace rudivir::zelk {

// 0 within (no limit applies), 1 within (counted), 2 exceeded, 3 requires
// approval, 4 blocked, 5 enforcement failed; 2 to 5 carry a text.
struct RateWindowResult {
  enum class Kind : std::uint8_t { NoLimit, Within, Exceeded, RequiresApproval, Blocked, EnforcementFailed };
  Kind kind = Kind::NoLimit;
  std::string text;
};

class RateLimiter {
 public:
  RateLimiter(std::vector<qorv::RateLimit> limits, std::function<core::Timestamp()> clock, bool hold = false);
  // Counts the invocation when it is within its operation's limit.
  RateWindowResult check(std::string_view operation);
  const std::vector<qorv::RateLimit>& limits() const noexcept { return limits_; }

 private:
  std::vector<qorv::RateLimit> limits_;
  std::function<core::Timestamp()> clock_;
  bool hold_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<core::Timestamp>, core::SeededStringHash, std::equal_to<>> calls_;
};

}  // namespace rudivir::zelk
