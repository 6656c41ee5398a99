// The machine that moves an agent's trust posture: a table of allowed moves (by default
// one level up or down) and an ordered list of guards that must all agree. A failed move
// leaves the level unchanged. Callers serialise transitions on one machine.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qorv/qorv_error.h"
#include "qorv/record_enums.h"

namespace rudivir::qorv {

class PostureGuard {
 public:
  virtual ~PostureGuard() = default;
  virtual boost::asio::awaitable<std::expected<void, QorvError>> check(TrustPostureLevel from, TrustPostureLevel to,
                                                                       std::string_view context) = 0;
};

class PostureStateMachine {
 public:
  explicit PostureStateMachine(TrustPostureLevel initial);

  TrustPostureLevel current() const noexcept { return current_; }
  const std::map<TrustPostureLevel, std::vector<TrustPostureLevel>>& allowed() const noexcept { return allowed_; }

  // Appends `to` to the moves allowed from `from` (duplicates are kept).
  PostureStateMachine& add_transition(TrustPostureLevel from, TrustPostureLevel to);
  PostureStateMachine& add_guard(std::shared_ptr<PostureGuard> guard);

  // Whether the table allows the move, guards aside; moving to the current level always is.
  bool is_allowed(TrustPostureLevel from, TrustPostureLevel to) const;

  // PostureTransitionDenied when the table refuses the move; the first failing guard's
  // error unchanged otherwise.
  boost::asio::awaitable<std::expected<void, QorvError>> transition_to(TrustPostureLevel target,
                                                                       std::string context);

  // The same decisions made at once, for a machine without guards (nothing to wait for);
  // empty, with nothing done, when guards must be consulted.
  std::optional<std::expected<void, QorvError>> try_transition_now(TrustPostureLevel target);
  bool try_emergency_revoke_now();

  // Straight down to Untrusted from any level, the table aside; the guards still decide.
  // Already Untrusted: succeeds with no guard called.
  boost::asio::awaitable<std::expected<void, QorvError>> emergency_revoke(std::string context);

 private:
  TrustPostureLevel current_;
  std::map<TrustPostureLevel, std::vector<TrustPostureLevel>> allowed_;
  std::vector<std::shared_ptr<PostureGuard>> guards_;
};

// The refusal of a move the table does not hold.
QorvError posture_move_denied(TrustPostureLevel from, TrustPostureLevel to);

}  // namespace rudivir::qorv
