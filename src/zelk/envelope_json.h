// JSON forms of role envelopes, task envelopes and effective-envelope snapshots:
// one line, keys in declaration order, addresses as {"segments":[...]}, the
// version hash as 32 numbers. Snapshots are written only.
#pragma once

#include <string>

#include "core/record.h"
#include "governance/address_json.h"
#include "qorv/constraint_envelope.h"
#include "qorv/field_forms.h"
#include "zelk/effective_envelope.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

std::string snapshot_to_json(const EffectiveEnvelopeSnapshot& snapshot);

}  // namespace rudivir::zelk

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::RoleEnvelope> {
  using T = rudivir::zelk::RoleEnvelope;
  static constexpr std::string_view name = "RoleEnvelope";
  static constexpr auto fields = std::make_tuple(
      field("role_address", &T::role_address), field("envelope", &T::envelope), field("set_by", &T::set_by),
      field("version", &T::version), field_with<rudivir::qorv::DateTimeText>("created_at", &T::created_at),
      field_with<rudivir::qorv::DateTimeText>("modified_at", &T::modified_at),
      field_default("allow_bridge", &T::allow_bridge));
};

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::TaskEnvelope> {
  using T = rudivir::zelk::TaskEnvelope;
  static constexpr std::string_view name = "TaskEnvelope";
  static constexpr auto fields = std::make_tuple(
      field("task_id", &T::task_id), field("role_address", &T::role_address), field("envelope", &T::envelope),
      field_with<rudivir::qorv::DateTimeText>("expires_at", &T::expires_at), field("created_by", &T::created_by));
};
