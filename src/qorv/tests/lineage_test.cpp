/*
 * Checks how a lineage of signed records is verified and how its constraints are narrowed. Each
 * record type is first verified alone, then verify_all walks attestations, delegations and anchors
 * against the lineage's agent and genesis key, and effective_constraints folds active delegations
 * into the base envelope. Most tests start from a Fixture whose root key signs the genesis and the
 * delegations and whose clock can be moved by hand. The last tests pin the conversion of legacy
 * constraints into an envelope and the field order of the genesis text.
 */
#include "qorv/lineage.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "qorv/delegation.h"

#include "test_keys.h"

namespace rudivir::qorv {
namespace {

using testing::seeded;

const core::Timestamp kNow{1'700'000'000, 0};

// Builds a valid attestation signed by the given key. The signature is made last because it is
// computed over the fields already set; a later change to a covered field, such as issuer, makes
// verification fail.
CapabilityAttestation attest(const KeyPair& keys, std::string agent) {
  CapabilityAttestation a;
  a.alg_id = "qorv-v1";
  a.agent_id = std::move(agent);
  a.capabilities = {"read"};
  // The largest 64-bit unsigned integer, which a double cannot hold exactly, so a JSON path that
  // went through floating point would alter it.
  a.constraints["max"] = *core::JsonText::parse("18446744073709551615");
  a.issuer = "org";
  a.valid_from = kNow;
  a.valid_until = {kNow.secs + 3600, 500'000'000};
  a.signer_public_key = to_hex(keys.public_key);
  a.signature = *sign(keys, *attestation_signing_bytes(a));
  return a;
}

AuditEvent event(std::string actor) {
  AuditEvent e;
  e.event_id = "e1";
  e.timestamp = kNow;
  e.actor = std::move(actor);
  e.action = "read";
  e.resource = "doc";
  return e;
}

// A lineage for agent "alice" with a genesis and a base envelope but no children yet. Members are
// initialized in declaration order, so root and now must stay above the clock and chain that are
// built from them.
struct Fixture {
  KeyPair root = seeded(9);
  std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>(kNow);
  // The lambda holds its own pointer to the same Timestamp, so writing through now changes the
  // time that later clock calls return.
  Clock clock = [n = now] { return *n; };
  DelegationChain chain{root, clock};
  TrustLineageChain lineage;

  Fixture() {
    GenesisBlock block{"acme", to_hex(root.public_key), kNow, {ActionType::LlmCall}, {}, {{"region", "eu"}}};
    lineage.alg_id = "qorv-v1";
    lineage.agent_id = "alice";
    // The genesis is signed by the same key that its block names as owner, because
    // verify_genesis_record refuses a genesis signed by anyone else.
    lineage.genesis = *genesis_from_chain_genesis(block, root, "qorv-v1");
    lineage.envelope.version = "1.0";
    lineage.envelope.issuer = "acme";
  }

  // Issues a signed delegation from root. The filesystem flag is fixed on, so the network argument
  // alone decides whether the record narrows a base that allows both. Without an expiry the record
  // stays active until revoked.
  DelegationRecord delegation(std::string delegate, bool network, std::optional<core::Timestamp> expires = {}) {
    DelegationRequest q;
    q.delegator = "root";
    q.delegate = std::move(delegate);
    q.capabilities = {ActionType::LlmCall};
    q.constraints.allow_network = network;
    q.constraints.allow_filesystem = true;
    q.resource_limits = {5, 5, 5, 0};
    q.expires_at = expires;
    q.signer = &root;
    return *chain.delegate_capabilities(q);
  }
};

std::string outcome(const std::expected<LineageVerification, QorvError>& r) {
  // Prints the count of verified children and then the not-determined flag, so "ok 3 false" means
  // three children checked and a real basis.
  return r ? fmt::format("ok {} {}", r->verified_children, r->not_determined) : r.error().to_string();
}
std::string outcome(const std::expected<ConstraintEnvelope, QorvError>& r) { return r ? "ok" : r.error().to_string(); }

TEST(LineageRecordsTest, StandaloneVerification) {
  Fixture f;
  EXPECT_TRUE(verify_genesis_record(f.lineage.genesis));
  auto upper = f.lineage.genesis;
  // Uppercase hex decodes to the same 32 bytes, yet the record is refused as a key mismatch: the
  // owner key must match as text, in lowercase.
  for (char& c : upper.public_key_hex) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(verify_genesis_record(upper).error().to_string(),
            "signature verification failed: genesis signer public key does not match chain-owner public key (genesis "
            "must be self-signed by the chain owner)");
  auto tampered = f.lineage.genesis;
  // Metadata is covered by the genesis signature, so changing one value is enough to break it.
  tampered.metadata["region"] = "us";
  EXPECT_FALSE(verify_genesis_record(tampered));

  auto a = attest(f.root, "alice");
  EXPECT_TRUE(verify_attestation(a));
  // The algorithm and the key are both wrong here, and the error names the algorithm, which shows
  // that it is checked before the key is decoded.
  a.alg_id = "qorv-v2";
  a.signer_public_key = "zz";
  EXPECT_EQ(verify_attestation(a).error().to_string(),
            "unsupported-algorithm: \"qorv-v2\" is reserved-unregistered; active tokens are [\"qorv-v1\"]");
  a.alg_id = "qorv-v1";
  // 62 digits decode to 31 bytes and fail on length, 63 digits fail in the hex decoder, and 02
  // followed by zeros has the right length but is no curve point.
  a.signer_public_key = std::string(62, 'a');
  EXPECT_EQ(verify_attestation(a).error().to_string(), "signature verification failed: public key must be 32 bytes");
  a.signer_public_key = std::string(63, 'a');
  EXPECT_EQ(verify_attestation(a).error().to_string(),
            "signature verification failed: invalid public key hex: Odd number of digits");
  a.signer_public_key = "02" + std::string(62, '0');
  EXPECT_EQ(verify_attestation(a).error().to_string(),
            "signature verification failed: invalid signer key: signature error: Cannot decompress Edwards point");

  auto anchor = *mint_audit_anchor(event("alice"), f.root, "qorv-v1");
  // A missing trace hash is written as an explicit null instead of being dropped, so the signed
  // text keeps the key either way.
  EXPECT_NE(anchor_signing_bytes(anchor)->find("\"reasoning_trace_hash\":null"), std::string::npos);
  EXPECT_TRUE(verify_anchor(anchor));
  anchor.schema_version = "2";
  EXPECT_TRUE(verify_anchor(anchor));  // not covered
  anchor.subject_hash = "abc";
  EXPECT_FALSE(verify_anchor(anchor));

  auto d = f.delegation("alice", true);
  EXPECT_TRUE(verify_delegation_record(d));
  // The version marker alone causes the refusal, even though the signature was made over the
  // complete payload.
  d.signing_payload_version = SigningPayloadVersion::V1Legacy;
  EXPECT_EQ(verify_delegation_record(d).error().to_string(),
            "signature verification failed: legacy signing-payload version (V1Legacy) rejected \u2014 "
            "constraints/resource_limits/scope are not signature-covered; re-sign as V2Complete required");
  // Restored so that the missing key below is the only reason left to fail.
  d.signing_payload_version = SigningPayloadVersion::V2Complete;
  d.delegator_public_key.reset();
  EXPECT_EQ(verify_delegation_record(d).error().to_string(),
            "signature verification failed: record carries no delegator_public_key; cannot re-verify standalone");
}

TEST(LineageTest, VerifyAllIsolationAndBasis) {
  Fixture f;
  // With no children verify_all still succeeds and only raises the flag. Callers must look at
  // not_determined as well; effective_constraints below turns the same state into an error.
  EXPECT_EQ(outcome(verify_all(f.lineage)), "ok 0 true");
  EXPECT_EQ(verification_basis(f.lineage), "not_determined");
  const std::string not_determined =
      "lineage verification is NOT DETERMINED: the chain carries zero agent-scoped children (no capability "
      "attestation, no delegation, no audit anchor), so re-verification established nothing about this agent "
      "\u2014 an empty basis is not a pass";
  // size() counts bytes: the dash takes three in UTF-8, so 232 characters make 234.
  EXPECT_EQ(not_determined.size(), 234u);
  EXPECT_EQ(outcome(effective_constraints(f.lineage, f.clock)), "signature verification failed: " + not_determined);

  f.lineage.attestations.push_back(attest(f.root, "alice"));
  f.lineage.delegations.push_back(f.delegation("alice", true));
  f.lineage.audit_anchors.push_back(*mint_audit_anchor(event("alice"), f.root, "qorv-v1"));
  EXPECT_EQ(outcome(verify_all(f.lineage)), "ok 3 false");
  EXPECT_EQ(verification_basis(f.lineage), "verified");

  const std::string p = "signature verification failed: cross-agent isolation violation: ";
  struct Case {
    std::string name;
    std::function<void(TrustLineageChain&)> change;
    std::string error;
  };
  const KeyPair stranger = seeded(4);
  // Each case adds or changes one thing on a lineage that already passes with three children. The
  // stranger's attestation is correctly signed by its own key and names the right agent, so it
  // fails only because that key is not the genesis key.
  const std::vector<Case> cases{
      {"attestation", [&](auto& l) { l.attestations.push_back(attest(f.root, "bob")); },
       p + "capability attestation for agent 'bob' does not belong to lineage agent 'alice'"},
      {"delegation", [&](auto& l) { l.delegations.push_back(f.delegation("bob", false)); },
       p + "delegation delegate 'bob' does not belong to lineage agent 'alice'"},
      {"anchor", [&](auto& l) { l.audit_anchors.push_back(*mint_audit_anchor(event("bob"), f.root, "qorv-v1")); },
       p + "audit anchor actor 'bob' does not belong to lineage agent 'alice'"},
      {"tampered before isolation",
       [&](auto& l) {
         auto a = attest(f.root, "bob");
         // Changed after signing, so this record has both a broken signature and a foreign agent.
         // The signature error is the one reported, so 'bob' is never named from a record that
         // fails its own check.
         a.issuer = "other";
         l.attestations.push_back(a);
       },
       "signature verification failed: signature error: Verification equation was not satisfied"},
      {"attestation by a stranger", [&](auto& l) { l.attestations.push_back(attest(stranger, "alice")); },
       "signature verification failed: capability attestation for agent 'alice' is not signed by the lineage "
       "genesis key"},
      {"reserved alg", [&](auto& l) { l.alg_id = "qorv-v1.1"; },
       "unsupported-algorithm: \"qorv-v1.1\" is reserved; active tokens are [\"qorv-v1\"]"},
      {"empty alg", [&](auto& l) { l.alg_id = ""; },
       "unsupported-algorithm: \"\" is unregistered; active tokens are [\"qorv-v1\"]"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    TrustLineageChain copy = f.lineage;
    c.change(copy);
    EXPECT_EQ(outcome(verify_all(copy)), c.error) << c.name;
  }
}

// Long lineages are checked on several threads; the failure reported is still the first
// in walk order (attestations, delegations, anchors), not the first to finish.
TEST(LineageTest, LongLineageReportsTheFirstFailureInWalkOrder) {
  Fixture f;
  f.lineage.attestations.push_back(attest(f.root, "alice"));
  const DelegationRecord delegation = f.delegation("alice", true);
  const AuditAnchor anchor = *mint_audit_anchor(event("alice"), f.root, "qorv-v1");
  // The same record is repeated, so duplicates are accepted and each counts: 1 attestation, 200
  // delegations and 200 anchors give 401.
  for (int i = 0; i < 200; ++i) f.lineage.delegations.push_back(delegation);
  for (int i = 0; i < 200; ++i) f.lineage.audit_anchors.push_back(anchor);
  EXPECT_EQ(outcome(verify_all(f.lineage)), "ok 401 false");

  TrustLineageChain broken = f.lineage;
  broken.audit_anchors[0] = *mint_audit_anchor(event("bob"), f.root, "qorv-v1");
  EXPECT_EQ(outcome(verify_all(broken)),
            "signature verification failed: cross-agent isolation violation: audit anchor actor 'bob' does not "
            "belong to lineage agent 'alice'");
  // The last delegation is item 201 in walk order and the first anchor is item 202, so the
  // delegation must be reported although the two failures sit side by side and may be found in
  // either order.
  broken.delegations[199] = f.delegation("mallory", true);
  broken.audit_anchors[0] = *mint_audit_anchor(event("bob"), f.root, "qorv-v1");
  EXPECT_EQ(outcome(verify_all(broken)),
            "signature verification failed: cross-agent isolation violation: delegation delegate 'mallory' does not "
            "belong to lineage agent 'alice'");
}

TEST(LineageTest, EffectiveConstraintsFold) {
  Fixture f;
  f.lineage.attestations.push_back(attest(f.root, "alice"));
  // The base must allow more than the delegations do, or the narrowing below would not show.
  f.lineage.envelope.dimensions.operational = OperationalConstraints{};
  f.lineage.envelope.dimensions.operational->allowed_operations = {"network", "filesystem", "search"};

  f.lineage.delegations.push_back(f.delegation("alice", false));  // narrows to filesystem
  auto revoked = f.delegation("alice", true);
  revoked.revoked = true;
  revoked.signing_payload_version = SigningPayloadVersion::V1Legacy;  // ignored: not active
  f.lineage.delegations.push_back(revoked);
  auto eff = effective_constraints(f.lineage, f.clock);
  ASSERT_TRUE(eff) << eff.error().to_string();
  // The delegation's flags become the operation list {filesystem}; intersected with the base's
  // network, filesystem and search, only filesystem remains.
  EXPECT_EQ(eff->dimensions.operational->allowed_operations, std::vector<std::string>{"filesystem"});
  // The folded issuer joins both sides with an intersection sign. The right-hand name is the one
  // envelope_from_legacy gives to converted constraints.
  EXPECT_EQ(eff->issuer, "acme\u2229qorv-sdk-migration");
  EXPECT_FALSE(eff->signature);

  // An active legacy delegation stops the fold; an expired one is skipped, one expiring now is not.
  auto legacy = f.lineage;
  auto l = f.delegation("alice", true);
  l.signing_payload_version = SigningPayloadVersion::V1Legacy;
  legacy.delegations.push_back(l);
  EXPECT_EQ(outcome(effective_constraints(legacy, f.clock)),
            "signature verification failed: effective_constraints: active delegation carries legacy signing-payload "
            "version (V1Legacy) whose constraints/resource_limits/scope are not signature-covered; re-sign as "
            "V2Complete required");
  auto timed = f.lineage;
  // The expiry equals the clock's time, and the delegation still narrows the base, so the expiry
  // instant itself counts as active.
  timed.delegations = {f.delegation("alice", false, kNow)};
  EXPECT_EQ(effective_constraints(timed, f.clock)->dimensions.operational->allowed_operations,
            std::vector<std::string>{"filesystem"});
  // One nanosecond past the expiry the delegation is skipped and the base list comes back whole.
  // The clock stays moved for the rest of the test, which does not matter to the delegations
  // without an expiry.
  f.now->nanos = 1;
  EXPECT_EQ(effective_constraints(timed, f.clock)->dimensions.operational->allowed_operations,
            (std::vector<std::string>{"network", "filesystem", "search"}));

  // A signed base envelope is checked under the genesis key.
  auto signed_env = f.lineage;
  // Set before the signing bytes are taken, with the signature attached only afterwards, so that
  // what is signed matches the finished envelope.
  signed_env.envelope.signed_by = "acme";
  auto bytes = *envelope_signing_bytes(signed_env.envelope);
  auto sig = *sign(f.root, bytes);
  signed_env.envelope.signature = std::vector<std::uint8_t>(sig.begin(), sig.end());
  EXPECT_EQ(outcome(effective_constraints(signed_env, f.clock)), "ok");
  // The issuer is covered, so renaming it after signing makes the whole fold fail instead of
  // falling back to an unsigned base.
  signed_env.envelope.issuer = "forged";
  EXPECT_EQ(outcome(effective_constraints(signed_env, f.clock)),
            "signature verification failed: signature error: Verification equation was not satisfied");
  // The fold above accepted this same unsigned envelope, but asking directly for its signature to
  // be verified is an error. A caller that requires a signed base has to use this call.
  EXPECT_EQ(verify_envelope_signature(f.lineage.envelope, f.root.public_key).error().to_string(),
            "signature verification failed: constraint envelope carries no signature; enforcement fails closed");
}

TEST(LegacyMigrationTest, Envelope) {
  ConstraintDimensions c;
  ResourceLimits r;
  // Default inputs give the closed end of the range: no operations, counters present at zero, no
  // duration limit and only public data.
  auto plain = *envelope_from_legacy(c, r, kNow);
  EXPECT_TRUE(plain.dimensions.operational->allowed_operations.empty());
  EXPECT_EQ(plain.dimensions.operational->resource_limits,
            (std::map<std::string, std::uint64_t>{{"context_tokens", 0}, {"llm_calls", 0}, {"tool_calls", 0}}));
  EXPECT_FALSE(plain.dimensions.temporal->max_duration_seconds);
  EXPECT_FALSE(plain.dimensions.communication);
  EXPECT_EQ(plain.dimensions.data_access->data_classifications, std::vector<DataClassification>{DataClassification::Public});
  EXPECT_EQ(plain.issuer, "qorv-sdk-migration");
  EXPECT_EQ(plain.subject.id, "legacy-migration");

  c.allow_network = c.allow_delegation = true;
  c.allowed_tools = std::vector<std::string>{"search", "network", "search"};
  r.max_execution_secs = 120;
  auto e = *envelope_from_legacy(c, r, kNow);
  // Operations from the flags come first, then the tools in their given order, with repeats
  // dropped. "network" is already there from its flag and the second "search" adds nothing, so
  // five names shrink to three.
  EXPECT_EQ(e.dimensions.operational->allowed_operations, (std::vector<std::string>{"network", "delegation", "search"}));
  EXPECT_EQ(e.dimensions.temporal->max_duration_seconds, 120u);
  auto again = *envelope_from_legacy(c, r, kNow);
  // Each conversion draws a new envelope_id, so two results from the same input differ. Once the
  // id is copied across, the full comparison shows that nothing else varies.
  EXPECT_NE(again.envelope_id, e.envelope_id);
  again.envelope_id = e.envelope_id;
  EXPECT_EQ(again, e);
}

TEST(DelegateGenesisTextTest, DeclarationOrder) {
  DelegateGenesisRecord r{GenesisBlock{"acme", "ab", kNow, {}, {}, {}}, "1.0", {"read \u00e9"}};
  EXPECT_EQ(delegate_genesis_text(r),
            R"({"block":{"org_id":"acme","public_key_hex":"ab","created_at":"2023-11-14T22:13:20Z","capabilities":[],)"
            R"("constraints":{"allow_network":false,"allow_filesystem":false,"allow_code_execution":false,)"
            R"("allow_state_mutation":false,"allow_delegation":false,"max_context_tokens":0,"allowed_tools":null,)"
            R"("reasoning_required":false},"metadata":{}},"spec_version":"1.0","capabilities":["read )"
            "\u00e9\"]}");
}

}  // namespace
}  // namespace rudivir::qorv
