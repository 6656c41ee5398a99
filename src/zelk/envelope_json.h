// JSON forms of role envelopes, task envelopes and effective-envelope snapshots:
// one line, keys in declaration order, addresses as {"segments":[...]}, the
// version hash as 32 numbers. Snapshots are written only. Addresses read in the
// strict form (sequence 0 refused).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/record.h"
#include "governance/address_json.h"
#include "qorv/constraint_envelope.h"
#include "qorv/field_forms.h"
#include "zelk/effective_envelope.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

std::string snapshot_to_json(const EffectiveEnvelopeSnapshot& snapshot);

// The whole text as one record; a reading failure as "invalid role envelope
// JSON: <reader message at line L column C>" (task: "invalid task envelope JSON: ...").
std::expected<RoleEnvelope, std::string> role_envelope_from_json(std::string_view text);
std::expected<TaskEnvelope, std::string> task_envelope_from_json(std::string_view text);

}  // namespace rudivir::zelk

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::RoleEnvelope> {
  using T = rudivir::zelk::RoleEnvelope;
  static constexpr std::string_view name = "RoleEnvelope";
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::governance::StrictAddressCodec>("role_address", &T::role_address),
      field("envelope", &T::envelope), field_with<rudivir::governance::StrictAddressCodec>("set_by", &T::set_by),
      field("version", &T::version), field_with<rudivir::qorv::DateTimeText>("created_at", &T::created_at),
      field_with<rudivir::qorv::DateTimeText>("modified_at", &T::modified_at),
      field_default("allow_bridge", &T::allow_bridge));
};

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::TaskEnvelope> {
  using T = rudivir::zelk::TaskEnvelope;
  static constexpr std::string_view name = "TaskEnvelope";
  static constexpr auto fields = std::make_tuple(
      field("task_id", &T::task_id),
      field_with<rudivir::governance::StrictAddressCodec>("role_address", &T::role_address),
      field("envelope", &T::envelope), field_with<rudivir::qorv::DateTimeText>("expires_at", &T::expires_at),
      field_with<rudivir::governance::StrictAddressCodec>("created_by", &T::created_by));
};
