/*
 * Exercises the delegate runtime: the audit chain, genesis verification, constraint envelopes,
 * conformance vectors, the lifecycle, cascades and posture records. Coroutine calls go through
 * run, which returns their result to the test. Keys are mostly generated afresh, so expectations
 * are built from the key in hand; one test uses a fixed seed so that PyNaCl can derive the same
 * key independently. Error texts are largely compared word for word, so rewording a message means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "delegate/audit_chain.h"
#include "test_support/run.h"
#include "delegate/conformance.h"
#include "delegate/lifecycle.h"
#include "delegate/trust_gate.h"
#include "qorv/trust_chain.h"

namespace rudivir::delegate {
namespace {

using test_support::run;

// Dereferences the parse result without a check, so the text passed in must be valid JSON.
core::JsonText json(std::string_view text) { return *core::JsonText::parse(text); }

// An engine whose appends fail, as a broken chain store would.
class RefusingChain final : public AuditChainEngine {
 public:
  RefusingChain() : AuditChainEngine(ChainId{}) {}
  // Overrides the virtual append, so a lifecycle holding this object through its base pointer gets
  // the error with nothing written.
  boost::asio::awaitable<std::expected<AuditChainRecord, qorv::QorvError>> append(core::JsonText) override {
    co_return std::unexpected(qorv::QorvError::ledger_error("store offline"));
  }
};

TEST(AuditChain, AppendsLinkAndReportTheirHead) {
  auto engine = std::make_shared<AuditChainEngine>(ChainId{});
  // On an empty chain the call succeeds and holds an empty optional, so having no head is not an
  // error; the integrity check likewise returns no number.
  EXPECT_FALSE(run(engine->head()).value());
  EXPECT_EQ(run(engine->verify_integrity()).value(), std::optional<std::uint64_t>());
  std::optional<AuditChainRecord> last;
  for (int i = 0; i < 3; ++i) {
    // The doubled braces are fmt escapes: for i = 2 the text is {"n":2}.
    core::JsonText content = json(fmt::format(R"({{"n":{}}})", i));  // named: GCC 12 mishandles temporary coroutine arguments
    auto r = run(engine->append(std::move(content)));
    ASSERT_TRUE(r);
    last = *r;
  }
  auto head = run(engine->head());
  ASSERT_TRUE(head && *head);
  // The first star unwraps the expected and the second the optional, giving the entry itself.
  EXPECT_EQ(**head, last->entry);
  EXPECT_EQ(run(engine->head_sequence()).value(), last->entry.sequence);
  // After three appends the integrity check returns 3, where the empty chain gave no value.
  EXPECT_EQ(run(engine->verify_integrity()).value(), 3U);
  const std::string record = core::record_to_json(*last);
  EXPECT_TRUE(record.starts_with(R"({"entry":{"entry_id":")")) << record;
  // The last loop pass had i = 2. The content handed to append is held under an "Evidence" key.
  EXPECT_NE(record.find(R"("content":{"Evidence":{"n":2}})"), std::string::npos) << record;
  // The written record must read back to an equal one, so no member may be lost in the JSON form.
  EXPECT_EQ(core::record_from_json<AuditChainRecord>(record), *last);
}

TEST(AuditChain, RerootOnlyOnAMajorChange) {
  struct Case {
    const char* root;
    const char* target;
    bool reroot;
  };
  // Majors are compared as whole texts: 1.0 and 1.7 both have the major delegate-spec-1.
  // "release-3" has no dot and is its own major, shared with release-3.2. "release-30" begins with
  // the same characters but is a different major, so a plain prefix test would be wrong.
  const Case cases[] = {{"delegate-spec-1.0", "delegate-spec-1.7", false},
                        {"delegate-spec-1.0", "delegate-spec-2.0", true},
                        {"release-3", "release-3.2", false},
                        {"release-3", "release-30", true}};
  for (const auto& c : cases)
    EXPECT_EQ((ChainId{c.root, DeploymentTier::OnPrem}.requires_reroot(c.target)), c.reroot) << c.root << c.target;
  EXPECT_EQ(ChainId{}.major(), "delegate-spec-1");
}

TEST(AuditChain, TierTextsAreNormalisedOrKeptAsCustom) {
  // Case and surrounding whitespace are ignored when matching a known tier, so " On-Prem " becomes
  // on-prem. Text that matches none is kept exactly, including its spaces, as " edge " shows. "on
  // prem" with an inner space is not a known spelling.
  const std::pair<const char*, const char*> cases[] = {
      {"on_prem", "on-prem"}, {" On-Prem ", "on-prem"}, {"ONPREM", "on-prem"}, {"CLOUD", "cloud"},
      {"\tcloud\n", "cloud"}, {"Edge-1", "Edge-1"}, {" edge ", " edge "}, {"", ""}, {"on prem", "on prem"}};
  for (const auto& [text, shown] : cases) EXPECT_EQ(ChainId::with_tier("v", text).tier_text(), shown) << text;
  EXPECT_EQ(ChainId::with_tier("v", "Edge-1").tier, DeploymentTier::Custom);
  // Even an empty text becomes a custom tier; with_tier does not fall back to a default.
  EXPECT_EQ(ChainId::with_tier("v", "").tier, DeploymentTier::Custom);
}

// Builds a genesis record whose declared owner key is exactly the hex given, so callers can pass a
// matching, upper-case or malformed key while the rest stays fixed.
GenesisRecord genesis_for(const qorv::KeyPair& keys, std::string hex) {
  GenesisRecord g;
  g.block.org_id = "org";
  g.block.public_key_hex = std::move(hex);
  g.block.created_at = core::Timestamp{1'700'000'000, 0};
  g.spec_version = "delegate-spec-1.0";
  // This list holds plain strings and is separate from the block's own list of action types.
  g.capabilities = {"llm_call"};
  (void)keys;
  return g;
}

TEST(Genesis, VerifiesOnlyItsOwnRootKey) {
  auto owner = *qorv::generate_keypair();
  auto other = *qorv::generate_keypair();
  const std::string hex = qorv::to_hex(crypto::ByteView(owner.public_key));
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

  // The declared key is in upper case while to_hex gives lower case, so the match must not depend
  // on the case of the digits.
  auto proof = verify_genesis(genesis_for(owner, upper), owner);
  ASSERT_TRUE(proof) << proof.error().message();
  // The proof reports the owner text as declared, without lowering it.
  EXPECT_EQ(proof->verified_genesis_owner(), upper);
  EXPECT_EQ(proof->spec_version(), "delegate-spec-1.0");
  auto seeded = genesis_seeded_envelope(*proof, qorv::ConstraintEnvelope{});
  // The starting envelope is empty, so the context shown here is put in by the seeding, which
  // records the verified spec version.
  EXPECT_EQ(seeded.context, "genesis-seed: spec_version=delegate-spec-1.0");

  struct Case {
    std::string hex;
    GenesisError::Kind kind;
    std::string reason;
  };
  // Malformed keys are Unrooted, not Tampered. 62 hex digits decode to 31 bytes, one short of an
  // Ed25519 key; 63 digits cannot form whole bytes; "zz" keeps the length right but is not hex.
  const Case cases[] = {
      {"", GenesisError::Kind::Unrooted, "public_key_hex is empty -- no chain-owner key declared"},
      {hex.substr(0, 62), GenesisError::Kind::Unrooted,
       "public_key_hex decodes to 31 bytes, want 32 for an Ed25519 public key"},
      {hex.substr(0, 63), GenesisError::Kind::Unrooted, "public_key_hex has an odd number of hex digits"},
      {"zz" + hex.substr(2), GenesisError::Kind::Unrooted,
       "public_key_hex is not valid hex: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = verify_genesis(genesis_for(owner, c.hex), owner);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().reason, c.reason);
    // The reasons differ in length, yet the message has 190 characters each time, so the detail
    // has to be taken from reason.
    EXPECT_EQ(r.error().message().size(), 190U);
  }
  // The declared key is well formed but belongs to another pair than the one supplied, which is
  // Tampered. The message names the declared key first and the supplied one second.
  auto tampered = verify_genesis(genesis_for(owner, hex), other);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind, GenesisError::Kind::Tampered);
  EXPECT_EQ(tampered.error().message(),
            fmt::format("tampered genesis: the genesis block declares chain-owner key {} but the supplied chain-owner "
                        "keypair's public key is {} -- a genesis whose declared owner key differs from its signing key "
                        "is forged and is rejected fail-closed",
                        hex, qorv::to_hex(crypto::ByteView(other.public_key))));
}

// PyNaCl derives the owner key from the same seed and accepts the genesis
// signature the verification rebuilds.
std::string python(const std::string& script) {
  // The quoted heredoc marker keeps the shell from expanding anything in the script. Standard
  // error is merged into the output, so a failed import shows up in the test's message.
  std::string command = "/usr/bin/python3 -c \"$(cat <<'PY'\n" + script + "\nPY\n)\" 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[1024];
  while (pipe && ::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // The exit status is not looked at; callers judge the result by the output alone.
  if (pipe) ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The trailing newlines from print are gone by now, so callers can compare the text or its
  // length exactly.
  return out;
}

TEST(Genesis, NaclAgreesOnTheOwnerKeyAndSignature) {
  // 64 digits of 7 are 32 bytes of 0x77, the same seed as the byte vector below.
  const std::string seed_hex(64, '7');
  const std::string nacl_public = python(
      "import nacl.signing\nprint(nacl.signing.SigningKey(bytes.fromhex('" + seed_hex +
      "')).verify_key.encode().hex())");
  // An error text from Python would normally have another length, so this stops the test before
  // the text is used as a key, and prints it.
  ASSERT_EQ(nacl_public.size(), 64U) << nacl_public;
  std::vector<std::uint8_t> seed(32, 0x77);
  auto owner = *qorv::keypair_from_seed(crypto::ByteView(seed));
  auto genesis = genesis_for(owner, nacl_public);
  // The record declares the key PyNaCl derived while the pair comes from keypair_from_seed, so
  // verification succeeds only if both libraries derive the same public key.
  auto proof = verify_genesis(genesis, owner);
  ASSERT_TRUE(proof) << proof.error().message();

  qorv::TrustChain chain;
  chain.keys = owner;
  chain.genesis = genesis.block;
  // The chain is moved in and a signed one comes back; the hash and signature are read from that
  // result, after the check that signing succeeded.
  auto signed_chain = qorv::sign_genesis(std::move(chain));
  ASSERT_TRUE(signed_chain);
  const std::string digest = qorv::to_hex(crypto::ByteView(*signed_chain->genesis_hash));
  const std::string signature = qorv::to_hex(crypto::ByteView(*signed_chain->genesis_signature));
  // The signature covers the raw digest bytes, not their hex text. PyNaCl raises an exception on a
  // mismatch, so "verified" is printed only when the check passes.
  EXPECT_EQ(python("import nacl.signing\nk = nacl.signing.VerifyKey(bytes.fromhex('" + nacl_public +
                   "'))\nk.verify(bytes.fromhex('" + digest + "'), bytes.fromhex('" + signature +
                   "'))\nprint('verified')"),
            "verified");
}

TEST(DelegateRecords, GenesisRecordKeepsItsTwoCapabilityLists) {
  auto owner = *qorv::generate_keypair();
  // "ab" is too short to be a key; reading and writing the record does not verify it.
  auto g = genesis_for(owner, "ab");
  g.block.capabilities = {qorv::ActionType::LlmCall};
  const std::string json = core::record_to_json(g);
  // Two members share the key "capabilities": the block writes action types such as LlmCall, and
  // the outer record writes its strings unchanged. Checking the end of the text below ties the
  // second list to the outer object.
  EXPECT_NE(json.find(R"("capabilities":["LlmCall"])"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(R"(},"spec_version":"delegate-spec-1.0","capabilities":["llm_call"]})")) << json;
  EXPECT_EQ(core::record_from_json<GenesisRecord>(json), g);
}

TEST(DelegateRecords, ConstraintEnvelopeReadsOnlyATighteningPair) {
  // Builds a complete envelope in which only the transaction limit varies, so a refusal can be put
  // down to that number.
  auto envelope = [](std::uint64_t max_cents) {
    return fmt::format(
        R"({{"envelope_id":"6f9619ff-8b86-4011-b42d-00cf4fc964ff","version":"1","issued_at":"2026-01-01T00:00:00Z",)"
        R"("expires_at":null,"issuer":"i","subject":{{"subject_type":"Agent","id":"a"}},"dimensions":{{"financial":)"
        R"({{"max_transaction_cents":{},"max_cumulative_cents":100000,"cumulative_period":null,)"
        R"("approval_threshold_cents":100000,"allowed_currencies":[],"spending_allowed":true}},"operational":null,)"
        R"("temporal":null,"data_access":null,"communication":null}},"chain_ref":null,"context":null}})",
        max_cents);
  };
  // Reading takes a parent and a child and keeps the child: 900 is within the parent's 1000 and
  // becomes the inner limit.
  auto ok = core::record_from_json<DelegateConstraintEnvelope>(
      fmt::format(R"({{"parent":{},"child":{}}})", envelope(1000), envelope(900)));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->inner.dimensions.financial->max_transaction_cents, 900U);
  const std::string written = core::record_to_json(*ok);
  EXPECT_TRUE(written.starts_with(R"({"inner":{"envelope_id")")) << written;
  // Reading and writing are deliberately not symmetric here: the output has only "inner", and
  // reading it back fails because a lone envelope gives no parent to compare with.
  auto back = core::record_from_json<DelegateConstraintEnvelope>(written);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().message.starts_with("missing field `parent`")) << back.error().to_string();
  // One cent over the parent's limit, 1001 against 1000, is already a widening.
  auto wide = core::record_from_json<DelegateConstraintEnvelope>(
      fmt::format(R"({{"parent":{},"child":{}}})", envelope(1000), envelope(1001)));
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().message.starts_with("financial widening")) << wide.error().to_string();
}

TEST(Conformance, AnchorsFieldsAndSets) {
  struct Case {
    const char* anchor;
    const char* error;  // null when accepted
  };
  const Case anchors[] = {
      {"7", nullptr},
      {"7.3", nullptr},
      {"12.1.4", nullptr},
      {"", "invalid section anchor: the section anchor is empty -- every conformance vector MUST anchor to a "
           "Delegate protocol section number"},
      {"\u00a77", "invalid section anchor: section `\u00a77` is not a dotted-decimal number -- a section anchor "
                  "is ASCII digits with interior dots only (e.g. `7.3`), never a prose label or an engine symbol"},
      {"7 .3", "invalid section anchor: section `7 .3` is not a dotted-decimal number -- a section anchor is "
               "ASCII digits with interior dots only (e.g. `7.3`), never a prose label or an engine symbol"},
      {"7..3", "invalid section anchor: section `7..3` has a leading, trailing, or doubled dot -- a section "
               "anchor is a well-formed dotted-decimal number"},
      {".", "invalid section anchor: section `.` has a leading, trailing, or doubled dot -- a section anchor is "
            "a well-formed dotted-decimal number"},
  };
  for (const auto& c : anchors) {
    auto a = SpecAnchor::parse(c.anchor);
    if (!c.error) {
      EXPECT_TRUE(a) << c.anchor;
    } else {
      ASSERT_FALSE(a) << c.anchor;
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
  // Both id and given hold only spaces, which counts as empty, and the error names id, so that
  // field is checked first.
  auto blank = ConformanceVector::create(" ", *SpecAnchor::parse("5"), "   ", "b", BehaviouralOutcome::Accept);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(),
            "conformance vector field `id` is empty -- a vector id (e.g. `DV-7.3-001`) so a cross-impl receipt can "
            "address the vector");

  const auto& set = spec_vectors();
  ASSERT_EQ(set.size(), 4U);
  EXPECT_EQ(set[3].id(), "DV-12-001");
  EXPECT_EQ(set[3].expected(), BehaviouralOutcome::EscalateToHuman);
  EXPECT_TRUE(validate_vector_set(set));
  // Copies the shared set, so adding the duplicate does not change the vectors compared further
  // down.
  auto doubled = set;
  doubled.push_back(set[0]);
  EXPECT_EQ(validate_vector_set(doubled).error().message(),
            "duplicate conformance vector id `DV-5-001` -- vector ids MUST be unique within a set");
  const std::string all = conformance_vectors_json();
  EXPECT_TRUE(all.starts_with(R"([{"id":"DV-5-001","spec_anchor":"5","given":"Genesis Record G authorizes)")) << all;
  auto parsed = core::read_json_value(all);
  ASSERT_TRUE(parsed);
  const auto& items = *parsed->as_array();
  ASSERT_EQ(items.size(), 4U);
  // Splits the exported array into items and reads each one alone, which shows that an exported
  // vector holds all that is needed to rebuild it in its original position.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto v = ConformanceVector::from_json(core::to_json(items[i]));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, set[i]);
  }
  // The anchor rules also apply when reading JSON, so a vector cannot get round SpecAnchor::parse
  // that way.
  auto bad_anchor = ConformanceVector::from_json(
      R"({"id":"x","spec_anchor":"7a","given":"g","behaviour":"b","expected":"Accept"})");
  ASSERT_FALSE(bad_anchor);
  EXPECT_TRUE(bad_anchor.error().starts_with("invalid section anchor: section `7a`")) << bad_anchor.error();
  auto bad_outcome = ConformanceVector::from_json(
      R"({"id":"x","spec_anchor":"7","given":"g","behaviour":"b","expected":"Maybe"})");
  ASSERT_FALSE(bad_outcome);
  EXPECT_TRUE(bad_outcome.error().starts_with(
      "unknown variant `Maybe`, expected one of `Accept`, `Reject`, `EscalateToHuman`"))
      << bad_outcome.error();
}

TEST(Lifecycle, MovesOneStepAtATimeAndAttestsFirst) {
  auto engine = std::make_shared<AuditChainEngine>(ChainId{});
  DelegateId id{*core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")};
  DelegateLifecycle lifecycle(id, engine);
  // Proposed to Active skips two states. The error names the single state that would have been
  // accepted.
  auto skip = run(lifecycle.transition(LifecycleState::Active));
  ASSERT_FALSE(skip);
  EXPECT_EQ(transition_error_text(skip.error()),
            "illegal Delegate lifecycle transition Proposed -> Active: the D3 chain is strictly linear (no "
            "state-skipping, no backward edge); the only legal successor of Proposed is Some(Instantiated)");
  // Moving to the current state is refused as well, because it is not its own successor.
  EXPECT_FALSE(run(lifecycle.transition(LifecycleState::Proposed)));
  // Refused moves leave no trace: the chain still has no head after two attempts.
  EXPECT_FALSE(run(engine->head()).value());
  for (auto s : {LifecycleState::Instantiated, LifecycleState::PostureGraded, LifecycleState::Active,
                 LifecycleState::Retired, LifecycleState::Archived}) {
    auto r = run(lifecycle.transition(s));
    ASSERT_TRUE(r) << transition_error_text(r.error());
  }
  auto head = run(engine->head()).value();
  ASSERT_TRUE(head);
  // The head is the entry for the last step, so its content shows Retired to Archived with the
  // delegate's id.
  EXPECT_EQ(core::record_to_json(head->content),
            R"({"Evidence":{"delegate_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","event":"delegate.lifecycle.transition",)"
            R"("from":"Retired","to":"Archived"}})");
  // No state follows Archived, so even repeating it is refused and the successor is shown as None.
  auto after = run(lifecycle.transition(LifecycleState::Archived));
  ASSERT_FALSE(after);
  EXPECT_TRUE(transition_error_text(after.error()).ends_with("the only legal successor of Archived is None"));

  DelegateLifecycle stuck(id, std::make_shared<RefusingChain>());
  auto refused = run(stuck.transition(LifecycleState::Instantiated));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<qorv::QorvError>(refused.error()));
  // The append failed, so the state has not moved. A transition must be recorded before it takes
  // effect, otherwise a delegate could change state without evidence of it.
  EXPECT_EQ(stuck.state(), LifecycleState::Proposed);
}

TEST(Cascade, TenantFirstThenScopeThenEnvelope) {
  qorv::DelegationScope parent{"finance", {"read", "pay"}, 1000};
  qorv::DelegationScope child{"finance", {"read"}, 500};
  qorv::ConstraintEnvelope wide, narrow;
  wide.dimensions.financial = qorv::FinancialConstraints{};
  wide.dimensions.financial->max_transaction_cents = 100;
  narrow.dimensions.financial = qorv::FinancialConstraints{};
  narrow.dimensions.financial->max_transaction_cents = 50;
  TenantScopedCascade cascade(TenantScope::of("a"));
  // The child stays in the parent's tenant, keeps a subset of its operations, read out of read and
  // pay, and lowers the limit from 100 to 50.
  EXPECT_TRUE(cascade.cascade_child(parent, child, wide, narrow, TenantScope::of("a")));
  EXPECT_EQ(cascade.cascade_child(parent, child, wide, narrow, TenantScope::of("b")).error().message(),
            "tenant isolation violated: parent tenant Some(\"a\") != child tenant Some(\"b\")");
  // A global scope is not a wildcard: it is shown as None and does not match tenant "a".
  EXPECT_EQ(cascade.cascade_child(parent, child, wide, narrow, TenantScope::global()).error().message(),
            "tenant isolation violated: parent tenant Some(\"a\") != child tenant None");
  // A tenant id holding a quote cannot forge the other side of the message.
  EXPECT_EQ(cascade.cascade_child(parent, child, wide, narrow, TenantScope::of("b\") != x")).error().message(),
            "tenant isolation violated: parent tenant Some(\"a\") != child tenant Some(\"b\\\") != x\")");
  // The envelopes are swapped as well, so the limit would rise from 50 to 100; the scope error is
  // the one returned, which shows that scope is checked before the envelope.
  qorv::DelegationScope elsewhere{"legal", {"read"}, 500};
  EXPECT_EQ(cascade.cascade_child(parent, elsewhere, narrow, wide, TenantScope::of("a")).error().message(),
            "cascade widening: child scope is not a subset of parent (domain=legal)");
  // With a valid scope the same swapped envelopes now reach the envelope check and fail there.
  auto widened = cascade.cascade_child(parent, child, narrow, wide, TenantScope::of("a"));
  ASSERT_FALSE(widened);
  EXPECT_TRUE(widened.error().message().starts_with("monotonic tightening violated: financial widening"))
      << widened.error().message();
}

TEST(Cascade, AChildEnvelopeMayNotDropAConstrainedDimension) {
  qorv::DelegationScope scope{"finance", {"read"}, 1000};
  qorv::ConstraintEnvelope parent, child;
  parent.dimensions.financial = qorv::FinancialConstraints{};
  TenantScopedCascade cascade(TenantScope::global());
  // The same scope on both sides passes the subset check, leaving the envelope as the only
  // difference. A missing dimension means no limit, so dropping the financial one counts as
  // widening.
  auto dropped = cascade.cascade_child(scope, scope, parent, child, TenantScope::global());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "monotonic tightening violated: dimension removed (widening): financial");
  // The reverse is allowed: a child may add a limit its parent does not have.
  EXPECT_TRUE(cascade.cascade_child(scope, scope, child, parent, TenantScope::global()));
}

TEST(TrustGate, EmptyChainIsAnEnvelopeFailure) {
  // With no envelopes there is nothing to combine, and the result is an error, not an unrestricted
  // envelope.
  auto empty = effective_multi_role_envelope({}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, DelegateTrustError::Kind::EffectiveEnvelope);
  // The three hex bytes are an em dash in UTF-8, and the space after them ends the last escape.
  EXPECT_EQ(empty.error().message(),
            "effective envelope computation failed: missing ancestor envelope: empty envelope chain \xe2\x80\x94 "
            "cannot compute effective envelope");
}

TEST(PostureDowngrade, RecordNamesItsCause) {
  DelegateId id{*core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")};
  auto record = posture_downgrade_record(
      id, PostureLevel::SharedPlanning, PostureDowngradeCause{PostureDowngradeCause::Kind::AuditFailure, "disk full"});
  // The keys are in alphabetical order. The detail "disk full" appears only in cause, while
  // trigger carries the bare kind, which can be matched without parsing text. The caller gives
  // only the starting posture; pseudo_agent as the target comes from the function.
  EXPECT_EQ(record.text(),
            R"({"cause":"posture auto-downgrade: audit failure -- disk full",)"
            R"("delegate_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","event":"delegate.posture.downgraded",)"
            R"("from":"shared_planning","to":"pseudo_agent","trigger":"audit_failure"})");
}

}  // namespace
}  // namespace rudivir::delegate
