/*
 * Turns an effective-envelope snapshot into JSON text by hand-ordered writer calls, and parses
 * role and task envelopes through their record descriptions. The two parsers differ only in record
 * type and in the prefix put before the reader's error.
 */
#include "zelk/envelope_json.h"

#include <utility>

#include "core/json_writer.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

std::string snapshot_to_json(const EffectiveEnvelopeSnapshot& snapshot) {
  std::string out;
  // The writer appends to this string, so the text is complete only after the outer object is
  // closed.
  core::JsonWriter w(out);
  w.begin_object();
  w.key("envelope");
  core::JsonCodec<qorv::ConstraintEnvelope>::write(w, snapshot.envelope);
  w.key("chain");
  w.begin_array();
  for (const auto& a : snapshot.chain) core::JsonCodec<governance::Address>::write(w, a);
  w.end_array();
  w.key("version_hash");
  w.begin_array();
  // Each hash element becomes an unsigned number, so 0xff is written as 255.
  for (auto b : snapshot.version_hash) w.u64(b);
  w.end_array();
  w.key("computed_at");
  qorv::DateTimeText::write(w, snapshot.computed_at);
  w.end_object();
  return out;
}

std::expected<RoleEnvelope, std::string> role_envelope_from_json(std::string_view text) {
  auto envelope = core::record_from_json<RoleEnvelope>(text);
  if (!envelope) return std::unexpected("invalid role envelope JSON: " + envelope.error().to_string());
  return std::move(*envelope);
}

std::expected<TaskEnvelope, std::string> task_envelope_from_json(std::string_view text) {
  auto envelope = core::record_from_json<TaskEnvelope>(text);
  if (!envelope) return std::unexpected("invalid task envelope JSON: " + envelope.error().to_string());
  return std::move(*envelope);
}

}  // namespace rudivir::zelk
