/*
 * Decides and applies changes of trust level. An ordinary move passes two gates in order, the
 * table of allowed moves and then each guard, and current_ changes only after both agree.
 * Emergency revocation skips the table but not the guards. The two immediate forms serve machines
 * without guards and decline otherwise, leaving the caller to use the awaitable ones.
 */
#include "qorv/posture_machine.h"

#include <algorithm>
#include <utility>

#include "qorv/enum_reader.h"

namespace rudivir::qorv {

using L = TrustPostureLevel;

PostureStateMachine::PostureStateMachine(TrustPostureLevel initial) : current_(initial) {
  // Each pair joins neighbouring levels, so going from Untrusted to Supervised takes two moves,
  // through Restricted, unless add_transition adds a direct one.
  static constexpr std::pair<L, L> kDefault[] = {
      {L::Untrusted, L::Restricted}, {L::Restricted, L::Supervised}, {L::Supervised, L::Autonomous},
      {L::Autonomous, L::Full},      {L::Restricted, L::Untrusted},  {L::Supervised, L::Restricted},
      {L::Autonomous, L::Supervised}, {L::Full, L::Autonomous},
  };
  for (auto [from, to] : kDefault) allowed_[from].push_back(to);
}

PostureStateMachine& PostureStateMachine::add_transition(TrustPostureLevel from, TrustPostureLevel to) {
  allowed_[from].push_back(to);
  return *this;
}

// Guards are asked in the order added; the pointer must not be null, because transitions call
// through it untested.
PostureStateMachine& PostureStateMachine::add_guard(std::shared_ptr<PostureGuard> guard) {
  guards_.push_back(std::move(guard));
  return *this;
}

bool PostureStateMachine::is_allowed(TrustPostureLevel from, TrustPostureLevel to) const {
  if (from == to) return true;
  auto it = allowed_.find(from);
  return it != allowed_.end() && std::find(it->second.begin(), it->second.end(), to) != it->second.end();
}

QorvError posture_move_denied(TrustPostureLevel from, TrustPostureLevel to) {
  std::string reason = "transition from ";
  reason += enum_name(from);
  reason += " to ";
  reason += enum_name(to);
  reason += " is not in the allowed transitions map";
  return QorvError::posture_transition_denied(std::string(enum_name(from)), std::string(enum_name(to)),
                                              std::move(reason));
}

// context is taken by value so that it lives in the coroutine frame, keeping the guards'
// string_view valid across suspensions.
boost::asio::awaitable<std::expected<void, QorvError>> PostureStateMachine::transition_to(TrustPostureLevel target,
                                                                                          std::string context) {
  const L from = current_;
  if (target == from) co_return std::expected<void, QorvError>{};
  if (!is_allowed(from, target)) co_return std::unexpected(posture_move_denied(from, target));
  // The loop stays open across co_await, so adding a guard meanwhile could invalidate its
  // iterators.
  for (const auto& guard : guards_) {
    auto verdict = co_await guard->check(from, target, context);
    if (!verdict) co_return verdict;
  }
  current_ = target;
  co_return std::expected<void, QorvError>{};
}

std::optional<std::expected<void, QorvError>> PostureStateMachine::try_transition_now(TrustPostureLevel target) {
  if (!guards_.empty()) return std::nullopt;
  if (!is_allowed(current_, target)) return std::expected<void, QorvError>(std::unexpected(posture_move_denied(current_, target)));
  current_ = target;
  return std::expected<void, QorvError>{};
}

bool PostureStateMachine::try_emergency_revoke_now() {
  // False means guards exist and nothing was done, not that a revocation was refused.
  if (!guards_.empty()) return false;
  current_ = L::Untrusted;
  return true;
}

boost::asio::awaitable<std::expected<void, QorvError>> PostureStateMachine::emergency_revoke(std::string context) {
  const L from = current_;
  if (from == L::Untrusted) co_return std::expected<void, QorvError>{};
  for (const auto& guard : guards_) {
    auto verdict = co_await guard->check(from, L::Untrusted, context);
    if (!verdict) co_return verdict;
  }
  current_ = L::Untrusted;
  co_return std::expected<void, QorvError>{};
}

}  // namespace rudivir::qorv
