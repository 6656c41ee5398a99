// The strict enforcer: checks one action against a constraint envelope (actions,
// channels, paths and glob patterns, operating hours, session time, cool-downs and
// cost budgets) and keeps the session state those rules need. It never fails: every
// outcome is a verdict.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "core/timestamp.h"
#include "crypto/ed25519.h"
#include "trust_directory/envelope.h"
#include "trust_directory/error.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {

struct EnforcementContext {
  std::optional<std::string> resource_path;
  std::optional<std::string> channel;
  std::optional<double> estimated_cost;
  std::map<std::string, std::string> attributes;
};

struct VerdictDetail {
  Verdict verdict = Verdict::AutoApproved;
  std::optional<std::string> reason;
};

// Glob patterns compiled into one anchored matcher: `*` and `?` also match "/", `**`,
// classes (with `[!...]`), braces (empty alternatives ignored) and `\` escapes.
class GlobSet {
 public:
  static std::expected<GlobSet, TrustDirError> compile(const TextList& patterns);
  bool matches(std::string_view path) const;
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;
  ~GlobSet();

 private:
  GlobSet();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The regular expression (RE2 syntax, unanchored) of one glob pattern, or the reason
// it is refused.
std::expected<std::string, std::string> glob_to_regex(std::string_view pattern);

// "/data/./in/../out//x.txt" -> "/data/out/x.txt"; ".." never climbs above the root.
std::string normalize_path(std::string_view path);
// Whether normalize_path returns `path` unchanged.
bool is_normalised_path(std::string_view path);

class StrictEnforcer {
 public:
  // Compiles the envelope's blocked patterns.
  static std::expected<std::shared_ptr<StrictEnforcer>, TrustDirError> build(ConstraintEnvelope envelope);
  // Verifies the envelope's authority signature first.
  static std::expected<std::shared_ptr<StrictEnforcer>, TrustDirError> build_signed(
      ConstraintEnvelope envelope, const crypto::Ed25519PublicKey& authority, std::string_view signature_text);

  VerdictDetail check(std::string_view action, const EnforcementContext& context);
  VerdictDetail check_at(std::string_view action, const EnforcementContext& context, core::Timestamp now);
  // check's verdict alone, without writing its reason.
  Verdict check_verdict(std::string_view action, const EnforcementContext& context);
  // check() that never waits: none, with nothing recorded, while another check holds the
  // session lock. A caller that must not wait while holding a lock of its own tries this
  // first and calls check() once that lock is released.
  std::optional<VerdictDetail> try_check(std::string_view action, const EnforcementContext& context);
  // try_check's verdict alone, without writing its reason.
  std::optional<Verdict> try_check_verdict(std::string_view action, const EnforcementContext& context);

  double session_cost() const;
  std::optional<core::Timestamp> session_start() const;
  void reset_session();
  const ConstraintEnvelope& envelope() const { return envelope_; }

  StrictEnforcer(ConstraintEnvelope envelope, GlobSet patterns);

 private:
  // The clock is read when `now` is null. None only when `wait` is false and the session
  // lock is taken; the reason is left empty unless `reasons`.
  std::optional<VerdictDetail> evaluate(std::string_view action, const EnforcementContext& context,
                                        const core::Timestamp* now, bool wait, bool reasons);

  ConstraintEnvelope envelope_;
  GlobSet patterns_;
  // The action lists of envelope_ as sets (views into it: the envelope never changes, and
  // the enforcer, holding a mutex, never moves).
  absl::flat_hash_set<std::string_view> blocked_actions_;
  std::optional<absl::flat_hash_set<std::string_view>> allowed_actions_;
  mutable std::mutex session_mutex_;
  std::optional<core::Timestamp> session_start_;
  double session_cost_ = 0;
  std::map<std::string, core::Timestamp, std::less<>> last_action_at_;
};

}  // namespace rudivir::trust_directory
