// Role and task envelopes, and the fold of a role's envelope chain into its
// effective envelope: per dimension the tighter constraint wins, allow-lists
// meet, deny-lists unite, and a task envelope may only narrow the result.
//
//   auto snap = compute_effective_envelope(chain_root_first, task, now);
//   snap->envelope;       // the composed constraint envelope
//   snap->version_hash;   // SHA-256 over the chain's version numbers
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/timestamp.h"
#include "governance/address.h"
#include "qorv/constraint_envelope.h"
#include "zelk/tightening.h"
#include "zelk/zelk_error.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

// The standing envelope of one position, keyed by its address.
struct RoleEnvelope {
  governance::Address role_address;
  qorv::ConstraintEnvelope envelope;
  governance::Address set_by;
  std::uint64_t version = 0;
  core::Timestamp created_at;
  core::Timestamp modified_at;
  bool allow_bridge = false;

  friend bool operator==(const RoleEnvelope&, const RoleEnvelope&) = default;
};

// A narrowing of one role's envelope for one task, never outliving it.
struct TaskEnvelope {
  std::string task_id;
  governance::Address role_address;
  qorv::ConstraintEnvelope envelope;
  core::Timestamp expires_at;
  governance::Address created_by;

  friend bool operator==(const TaskEnvelope&, const TaskEnvelope&) = default;
};

using VersionHash = std::array<std::uint8_t, 32>;

struct EffectiveEnvelopeSnapshot {
  qorv::ConstraintEnvelope envelope;
  std::vector<governance::Address> chain;  // root to target; a task adds none
  VersionHash version_hash{};
  core::Timestamp computed_at;
};

// hourly 0, daily 1, weekly 2, monthly 3, anything else 4; compared lower-cased.
int period_rank(std::string_view period);

// The composition of the running dimensions with the next envelope's; disjoint
// non-empty allow-lists, and an allow-list emptied by the deny-override filter,
// are refused as WideningViolation.
std::expected<qorv::Dimensions, EnvelopeError> compose_dimensions(const qorv::Dimensions& a,
                                                                  const qorv::Dimensions& b);

// The lower of two ceilings; a missing ceiling is no ceiling.
std::optional<PostureLevel> merge_posture_ceiling(std::optional<PostureLevel> a, std::optional<PostureLevel> b);
std::optional<qorv::GradientThresholds> merge_gradient_thresholds(
    const std::optional<qorv::GradientThresholds>& running, const std::optional<qorv::GradientThresholds>& next);

// SHA-256 of each version as 8 little-endian bytes, concatenated in chain order.
VersionHash envelope_chain_version_hash(std::span<const RoleEnvelope> chain);
VersionHash envelope_chain_version_hash(std::span<const std::uint64_t> versions);

std::expected<EffectiveEnvelopeSnapshot, EnvelopeError> compute_effective_envelope(
    std::span<const RoleEnvelope> chain, const TaskEnvelope* task, core::Timestamp now);

}  // namespace rudivir::zelk
