/*
 * Tests how task envelopes, role envelopes and effective envelope snapshots are written as JSON.
 * The first two are also read back and compared with the original, while the snapshot is only
 * written. The expected fragments fix the form of addresses, times and hash bytes.
 */
#include "zelk/envelope_json.h"

#include <gtest/gtest.h>

#include <string>

#include "zelk/tests/small_envelope.h"

namespace rudivir::zelk {
namespace {

using fixtures::small_envelope;

TEST(EnvelopeJson, TaskAndRoleEnvelopesRoundTrip) {
  TaskEnvelope t;
  t.task_id = "t1";
  // Each part between dashes becomes one segment, in order: D1-R1-T1-R1 is written as Department
  // 1, Role 1, Team 1, Role 1.
  t.role_address = *governance::Address::parse("D1-R1-T1-R1");
  t.envelope = small_envelope();
  t.expires_at = core::Timestamp{1767225600, 500000000};
  t.created_by = *governance::Address::parse("D1-R1");
  const std::string json = core::record_to_json(t);
  // Only the start and end of the text are compared; the read back below covers the fields between
  // them.
  EXPECT_TRUE(json.starts_with(
      R"({"task_id":"t1","role_address":{"segments":[{"node_type":"Department","sequence":1},)"
      R"({"node_type":"Role","sequence":1},{"node_type":"Team","sequence":1},{"node_type":"Role","sequence":1}]},)"
      R"("envelope":{"envelope_id":"00000000-0000-4000-8000-000000000001",)"))
      << json;
  EXPECT_TRUE(json.ends_with(
      R"("expires_at":"2026-01-01T00:00:00.500Z","created_by":{"segments":[{"node_type":"Department","sequence":1},)"
      R"({"node_type":"Role","sequence":1}]}})"))
      << json;
  EXPECT_EQ(core::record_from_json<TaskEnvelope>(json), t);
  // Missing fields make the whole read fail instead of giving a partly filled envelope.
  EXPECT_FALSE(core::record_from_json<TaskEnvelope>(R"({"task_id":"t1"})"));

  RoleEnvelope r;
  r.role_address = *governance::Address::parse("D2-R1");
  r.envelope = small_envelope();
  r.set_by = r.role_address;
  r.version = 3;
  auto text = core::record_to_json(r);
  // created_at was never set, so it is written as the epoch.
  EXPECT_NE(text.find(R"("version":3,"created_at":"1970-01-01T00:00:00Z")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("allow_bridge":false})"));
  EXPECT_EQ(core::record_from_json<RoleEnvelope>(text), r);
}

TEST(EnvelopeJson, SnapshotWritesTheHashAsNumbers) {
  std::vector<RoleEnvelope> chain(2);
  chain[0].role_address = *governance::Address::parse("D1-R1");
  chain[0].version = 1;
  chain[1].role_address = *governance::Address::parse("D1-R1-R2");
  chain[1].version = 2;
  auto snap = *compute_effective_envelope(chain, nullptr, core::Timestamp{1767225600, 0});
  snap.envelope.envelope_id = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  const auto json = snapshot_to_json(snap);
  EXPECT_NE(json.find(R"("chain":[{"segments":[{"node_type":"Department","sequence":1},{"node_type":"Role","sequence":1}]},)"),
            std::string::npos)
      << json;
  // The bytes appear as decimal numbers in an array, and the first four are enough to show that
  // form.
  EXPECT_NE(json.find(R"("version_hash":[12,115,11,105,)"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(R"(,"computed_at":"2026-01-01T00:00:00Z"})")) << json;
}

}  // namespace
}  // namespace rudivir::zelk
