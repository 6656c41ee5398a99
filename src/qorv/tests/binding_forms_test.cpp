/*
 * Pins the exact JSON text written for envelopes, audit anchors, delegation records and lineage
 * chains. Two styles appear: the plain text functions keep a fixed member order, while the
 * dictionary functions sort members by name and put in an alg_id. The larger tests start from a
 * sparse record, then set further members and search the new text for fragments. A changed order,
 * number form or null rule therefore fails here.
 */
#include "qorv/binding_forms.h"

#include <gtest/gtest.h>

#include <string>

#include "qorv/keys.h"

namespace rudivir::qorv {
namespace {

// Leaves the optional members unset, so the tests can show which of them become null and which
// vanish. 1,893,456,000 seconds is 2030-01-01T00:00:00Z.
ConstraintEnvelope bare_envelope() {
  ConstraintEnvelope e;
  e.envelope_id = *core::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  e.version = "1.0";
  e.issued_at = {1'893'456'000, 0};
  e.issuer = "org";
  e.subject = Subject{SubjectType::Agent, "a", std::nullopt};
  return e;
}

TEST(BindingFormsTest, EnvelopeText) {
  auto e = bare_envelope();
  EXPECT_EQ(envelope_json(e),
            R"({"envelope_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","version":"1.0","issued_at":"2030-01-01T00:00:00Z",)"
            R"("expires_at":null,"issuer":"org","subject":{"subject_type":"Agent","id":"a","name":null},)"
            R"("dimensions":{"financial":null,"operational":null,"temporal":null,"data_access":null,"communication":null},)"
            R"("chain_ref":null,"context":null})");
  // An unset signature is missing from the text above, not null. Once set it is written as decimal
  // byte values, unlike the hex signature of an audit anchor.
  e.signature = std::vector<std::uint8_t>{1, 2, 255};
  // 1,500,000 ns is 1,500 microseconds, hence the six digits ".001500". With zero nanoseconds the
  // fraction is dropped altogether.
  e.issued_at.nanos = 1'500'000;
  TemporalConstraints t;
  t.circuit_window_seconds = 30.0;
  t.circuit_failure_threshold = 3;
  // JSON has no NaN, so this one is written as null, while the whole number 30.0 keeps its ".0".
  t.circuit_cooldown_seconds = std::nan("");
  e.dimensions.temporal = t;
  OperationalConstraints op;
  // Given as gpu, cpu but written as cpu, gpu: map keys are sorted. The classifications below are
  // a list and keep the order given.
  op.resource_limits = {{"gpu", 1}, {"cpu", 2}};
  e.dimensions.operational = op;
  DataAccessConstraints data;
  data.data_classifications = {DataClassification::Secret, DataClassification::Public};
  e.dimensions.data_access = data;
  const std::string text = envelope_json(e);
  EXPECT_NE(text.find(R"("signature":[1,2,255])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("issued_at":"2030-01-01T00:00:00.001500Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("circuit_failure_threshold":3,"circuit_window_seconds":30.0,"circuit_cooldown_seconds":null)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("resource_limits":{"cpu":2,"gpu":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("data_classifications":["secret","public"])"), std::string::npos) << text;
}

TEST(BindingFormsTest, EnvelopeDictionary) {
  auto e = bare_envelope();
  EXPECT_EQ(*envelope_dict_json(e),
            R"({"alg_id":"qorv-v1","chain_ref":null,"context":null,"dimensions":{"communication":null,)"
            R"("data_access":null,"financial":null,"operational":null,"temporal":null},)"
            R"("envelope_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","expires_at":null,)"
            R"("issued_at":"2030-01-01T00:00:00Z","issuer":"org","subject":{"id":"a","name":null,)"
            R"("subject_type":"Agent"},"version":"1.0"})");
}

TEST(BindingFormsTest, AuditAnchorText) {
  AuditAnchor a;
  a.alg_id = "qorv-v1";
  a.event.event_id = "e";
  a.event.timestamp = {1'893'456'000, 0};
  a.event.actor = "x";
  a.event.action = "y";
  a.event.resource = "z";
  a.event.outcome = AuditEventOutcome::Success;
  a.event.metadata["b"] = *core::JsonText::parse("1");
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so it
  // shows that metadata numbers are not rounded on the way.
  a.event.metadata["a"] = *core::JsonText::parse("18446744073709551615");
  a.signer_public_key = "k";
  // 64 bytes of 0xff give the 128 'f' digits expected below.
  a.signature.fill(0xff);
  EXPECT_EQ(audit_anchor_json(a),
            R"({"alg_id":"qorv-v1","event":{"event_id":"e","timestamp":"2030-01-01T00:00:00Z","actor":"x",)"
            R"("action":"y","resource":"z","outcome":"success","metadata":{"a":18446744073709551615,"b":1}},)"
            R"("reasoning_trace_hash":null,"signer_public_key":"k","signature":")" +
                std::string(128, 'f') + "\"}");
  // The three members set here were absent from the first text, whereas the unset
  // reasoning_trace_hash is present as null. Their place is fixed: prev_hash comes before
  // duration_ms although it is assigned later.
  a.event.duration_ms = 12.0;
  a.event.prev_hash = "p";
  a.subject_hash = "s";
  const std::string text = audit_anchor_json(a);
  EXPECT_NE(text.find(R"("outcome":"success","prev_hash":"p","duration_ms":12.0,"metadata")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("reasoning_trace_hash":null,"subject_hash":"s","signer_public_key")"), std::string::npos)
      << text;
  a.event.duration_ms = INFINITY;
  EXPECT_NE(audit_anchor_json(a).find(R"("duration_ms":null)"), std::string::npos);
}

TEST(BindingFormsTest, DelegationRecordDictionary) {
  DelegationRecord d;
  d.delegation_id = *core::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  d.signing_payload_version = SigningPayloadVersion::V2Complete;
  std::string text = *delegation_record_dict_json(d);
  // These members are left out when unset, so a reader must accept their absence and not wait for
  // a null.
  for (auto absent : {"reasoning_signature", "multi_sig_policy", "multi_sig_bundle", "dimension_scope"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
  EXPECT_NE(text.find(R"("signature":")" + std::string(128, '0') + "\""), std::string::npos);
  EXPECT_NE(text.find(R"("signing_payload_version":"v2-complete")"), std::string::npos);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(text.rfind(R"({"alg_id":"qorv-v1","capabilities":[])", 0), 0u) << text;

  // Written in the set's enum order, financial first, not by name.
  d.dimension_scope = std::set<DimensionName>{DimensionName::Communication, DimensionName::Financial};
  Hash32 key{};
  key[0] = 1;
  d.multi_sig_policy = MultiSigPolicy{1, {key}};
  text = *delegation_record_dict_json(d);
  EXPECT_NE(text.find(R"("dimension_scope":["financial","communication"])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("multi_sig_policy":{"authorized_signers":["01)"), std::string::npos) << text;

  TrustLineageChain chain;
  EXPECT_NE(lineage_chain_json(chain).find(R"("audit_anchors":[])"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::qorv
