// Whether an action fits a constraint envelope: the stateless operational and financial
// check, and the rate-limit tally that counts the invocations it let through.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/timestamp.h"
#include "qorv/clock.h"
#include "qorv/constraint_envelope.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

struct EnvelopeDecision {
  enum class Kind : std::uint8_t { NoObjection, Deny, Hold, Block };
  Kind kind = Kind::NoObjection;
  std::string dimension;  // empty for NoObjection and Block
  std::string reason;

  static EnvelopeDecision deny(std::string dimension, std::string reason) {
    return {Kind::Deny, std::move(dimension), std::move(reason)};
  }
  static EnvelopeDecision hold(std::string dimension, std::string reason) {
    return {Kind::Hold, std::move(dimension), std::move(reason)};
  }
  // Mildest first: no objection, hold, deny, block.
  int severity() const noexcept;
  friend bool operator==(const EnvelopeDecision&, const EnvelopeDecision&) = default;
};

// `next` replaces `current` only when strictly more severe.
void combine_decision(EnvelopeDecision& current, EnvelopeDecision next);

// Reads "operation" and "amount_cents" of an object action; any other value has no objection.
EnvelopeDecision evaluate_action(const ConstraintEnvelope& envelope, const core::JsonText& action);

class RateLimiter {
 public:
  // InvalidConfiguration for a window too long to subtract from a time.
  static std::expected<RateLimiter, QorvError> create(std::vector<RateLimit> limits, bool hold_on_exceed,
                                                      Clock clock = system_clock());
  // The envelope's temporal rate limits, on the system clock.
  static std::expected<RateLimiter, QorvError> for_envelope(const ConstraintEnvelope& envelope,
                                                            bool hold_on_exceed);

  RateLimiter(RateLimiter&& other) noexcept;

  // Records the call when no limit of `operation` objects; a refused call is not counted.
  // Fails closed (Deny) once the tally has been poisoned.
  EnvelopeDecision check(std::string_view operation);

  // Marks the tally unusable, as a failure while holding it does.
  void poison() noexcept;

 private:
  RateLimiter(bool hold_on_exceed, Clock clock) : hold_on_exceed_(hold_on_exceed), clock_(std::move(clock)) {}

  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::uint64_t>& key) const noexcept;
  };

  std::unordered_map<std::string, std::vector<RateLimit>> limits_;
  bool hold_on_exceed_;
  Clock clock_;
  std::mutex tally_lock_;
  bool poisoned_ = false;
  std::unordered_map<std::pair<std::string, std::uint64_t>, std::deque<core::Timestamp>, KeyHash> tally_;
};

// The envelope's answer combined with the rate limit of the action's "operation" (which
// counts the invocation when that operation has a limit); the stricter wins, the
// envelope's on a tie.
EnvelopeDecision evaluate_with_rate_limit(const ConstraintEnvelope& envelope, RateLimiter& limiter,
                                          const core::JsonText& action);

}  // namespace rudivir::qorv
