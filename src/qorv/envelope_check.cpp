/*
 * Decides whether an action fits a constraint envelope, in two layers. evaluate_action pulls two
 * members out of the action's JSON and tests them against the operational and financial dimensions
 * without keeping state. RateLimiter::check keeps past call times per operation and window length,
 * guarded by one mutex, and refuses a call once a window is full. evaluate_with_rate_limit runs
 * both and lets combine_decision keep the more severe answer. A limiter comes from create or
 * for_envelope, which reject windows too long for the time arithmetic in check.
 */
#include "qorv/envelope_check.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "core/json_reader.h"

namespace rudivir::qorv {

namespace {

// Beyond this many seconds a window's milliseconds no longer fit a signed 64-bit value.
constexpr std::uint64_t kMaxWindowSeconds = 9'223'372'036'854'775;

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct ActionFields {
  std::optional<std::string> operation;
  std::optional<std::uint64_t> amount_cents;
};

// Only the two members the check reads; other members and malformed values are skipped.
ActionFields read_action(const core::JsonText& action) {
  ActionFields out;
  if (!action.is_object()) return out;
  core::JsonReader r(action.text());
  if (r.peek() != '{' || !r.enter()) return out;
  r.bump();
  std::string scratch;
  bool first = true;
  // A syntax error ends the loop with whatever was read before it, so a broken tail does not
  // discard an operation already found. A repeated member overwrites the earlier value when it is
  // usable.
  for (;;) {
    auto more = r.next_key(first);
    if (!more || !*more) return out;
    auto key = r.parse_string(scratch);
    if (!key) return out;
    // Copied because scratch is handed to parse_string again for the member's value.
    const std::string name(*key);
    if (!r.parse_colon()) return out;
    const int c = r.peek();
    // The next character decides the type before anything is consumed, so an operation that is not
    // a string falls through to skip_value.
    if (name == "operation" && c == '"') {
      auto text = r.parse_string(scratch);
      if (!text) return out;
      out.operation = std::string(*text);
    } else if (name == "amount_cents" && (c == '-' || (c >= '0' && c <= '9'))) {
      auto number = r.parse_number();
      if (!number) return out;
      if (number->kind == core::JsonNumber::Kind::U64) out.amount_cents = number->u;
    } else if (!r.skip_value()) {
      return out;
    }
  }
}

}  // namespace

// The rank is spelled out because the enumerators are declared in another order: Deny comes before
// Hold there, so comparing kind directly would let a hold override a denial.
int EnvelopeDecision::severity() const noexcept {
  switch (kind) {
    case Kind::NoObjection: return 0;
    case Kind::Hold: return 1;
    case Kind::Deny: return 2;
    case Kind::Block: return 3;
  }
  return 3;
}

void combine_decision(EnvelopeDecision& current, EnvelopeDecision next) {
  // On equal severity the earlier dimension and reason survive: an operational denial followed by
  // a financial one is still reported as operational.
  if (next.severity() > current.severity()) current = std::move(next);
}

EnvelopeDecision evaluate_action(const ConstraintEnvelope& envelope, const core::JsonText& action) {
  EnvelopeDecision decision;
  const ActionFields fields = read_action(action);
  const auto& dims = envelope.dimensions;
  if (fields.operation && dims.operational) {
    const auto& ops = *dims.operational;
    const std::string& op = *fields.operation;
    // The first matching list decides, so a denial beats an approval requirement for an operation
    // named in both. An empty allow-list restricts nothing.
    if (contains(ops.denied_operations, op)) {
      decision = EnvelopeDecision::deny("operational", fmt::format("operation '{}' is explicitly denied", op));
    } else if (contains(ops.require_approval_for, op)) {
      decision = EnvelopeDecision::hold("operational", fmt::format("operation '{}' requires human approval", op));
    } else if (!ops.allowed_operations.empty() && !contains(ops.allowed_operations, op)) {
      decision = EnvelopeDecision::deny("operational", fmt::format("operation '{}' not in allowed_operations", op));
    }
  }
  if (fields.amount_cents && dims.financial) {
    const auto& fin = *dims.financial;
    const std::uint64_t amount = *fields.amount_cents;
    // The maximum itself is permitted while the approval threshold is inclusive, and a threshold
    // of 0 means none. With a maximum of 10000 and a threshold of 5000, 4999 passes, 5000 and
    // 10000 are held, and 10001 is denied.
    if (!fin.spending_allowed) {
      combine_decision(decision, EnvelopeDecision::deny("financial", "spending is not allowed"));
    } else if (amount > fin.max_transaction_cents) {
      combine_decision(decision,
                       EnvelopeDecision::deny("financial", fmt::format("amount {} cents exceeds max_transaction_cents {}",
                                                                       amount, fin.max_transaction_cents)));
    } else if (fin.approval_threshold_cents > 0 && amount >= fin.approval_threshold_cents) {
      combine_decision(decision, EnvelopeDecision::hold(
                                     "financial", fmt::format("amount {} cents meets or exceeds approval_threshold_cents {}",
                                                              amount, fin.approval_threshold_cents)));
    }
  }
  return decision;
}

EnvelopeDecision evaluate_with_rate_limit(const ConstraintEnvelope& envelope, RateLimiter& limiter,
                                          const core::JsonText& action) {
  EnvelopeDecision decision = evaluate_action(envelope, action);
  const ActionFields fields = read_action(action);
  // The limiter is asked whatever the envelope answered, so this call can change the tally even
  // when the action is already denied.
  if (fields.operation) combine_decision(decision, limiter.check(*fields.operation));
  return decision;
}

std::size_t RateLimiter::KeyHash::operator()(const std::pair<std::string, std::uint64_t>& key) const noexcept {
  // Multiplying by a large odd constant spreads small window lengths over the high bits before
  // they are mixed with the string's hash.
  return std::hash<std::string>{}(key.first) ^ (std::hash<std::uint64_t>{}(key.second) * 0x9e3779b97f4a7c15ULL);
}

std::expected<RateLimiter, QorvError> RateLimiter::create(std::vector<RateLimit> limits, bool hold_on_exceed,
                                                          Clock clock) {
  RateLimiter limiter(hold_on_exceed, std::move(clock));
  for (auto& limit : limits) {
    // The bound also keeps the cast to std::int64_t in check lossless. One window that is too long
    // fails the whole creation.
    if (limit.window_seconds > kMaxWindowSeconds) {
      return std::unexpected(QorvError::invalid_configuration(
          fmt::format("rate limit window_seconds {} for operation '{}' exceeds {}", limit.window_seconds,
                      limit.operation, kMaxWindowSeconds)));
    }
    // The key is copied from the limit in its own statement, before the limit is moved into the
    // list. Several limits for one operation gather here in their given order.
    auto& list = limiter.limits_[limit.operation];
    list.push_back(std::move(limit));
  }
  return limiter;
}

std::expected<RateLimiter, QorvError> RateLimiter::for_envelope(const ConstraintEnvelope& envelope,
                                                                bool hold_on_exceed) {
  std::vector<RateLimit> limits;
  if (envelope.dimensions.temporal) limits = envelope.dimensions.temporal->rate_limits;
  return create(std::move(limits), hold_on_exceed);
}

// A mutex cannot be moved, so the new object starts with its own unlocked one. The other limiter's
// lock is not taken, so no other thread may be using it during the move.
RateLimiter::RateLimiter(RateLimiter&& other) noexcept
    : limits_(std::move(other.limits_)),
      hold_on_exceed_(other.hold_on_exceed_),
      clock_(std::move(other.clock_)),
      poisoned_(other.poisoned_),
      tally_(std::move(other.tally_)) {}

void RateLimiter::poison() noexcept {
  std::lock_guard lock(tally_lock_);
  poisoned_ = true;
}

EnvelopeDecision RateLimiter::check(std::string_view operation) {
  // limits_ is not modified after creation, so it is read without the lock. Operations without a
  // limit return here or just below, leaving the tally untouched.
  if (limits_.empty()) return {};
  auto found = limits_.find(std::string(operation));
  if (found == limits_.end()) return {};
  const core::Timestamp now = clock_();
  std::lock_guard lock(tally_lock_);
  if (poisoned_) {
    return EnvelopeDecision::deny(
        "temporal",
        fmt::format("rate-limit tally for operation '{}' is unavailable (poisoned lock); failing closed", operation));
  }
  // The lock is taken outside the try block, so it is still held when the handler sets poisoned_.
  // Calling poison() there instead would lock the same mutex twice.
  try {
    for (const auto& limit : found->second) {
      auto& queue = tally_[{found->first, limit.window_seconds}];
      // An entry exactly at the cutoff still counts: with now at 1000 s and a window of 60 s, a
      // call at 940 s stays and one at 939 s is dropped.
      const core::Timestamp cutoff{now.secs - static_cast<std::int64_t>(limit.window_seconds), now.nanos};
      while (!queue.empty() && queue.front() < cutoff) queue.pop_front();
      if (queue.size() >= limit.max_count) {
        std::string reason =
            fmt::format("rate limit exceeded for operation '{}': {} invocations in the last {} seconds meets or "
                        "exceeds max_count {}",
                        operation, queue.size(), limit.window_seconds, limit.max_count);
        return hold_on_exceed_ ? EnvelopeDecision::hold("temporal", std::move(reason))
                               : EnvelopeDecision::deny("temporal", std::move(reason));
      }
    }
    // Recording waits until all limits have passed, so a refusal by a later limit leaves no entry
    // behind in the queue of an earlier one.
    for (const auto& limit : found->second) tally_[{found->first, limit.window_seconds}].push_back(now);
  } catch (...) {
    // A half-updated tally must not be trusted again.
    poisoned_ = true;
    throw;
  }
  return {};
}

}  // namespace rudivir::qorv
