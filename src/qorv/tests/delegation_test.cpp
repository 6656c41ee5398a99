/*
 * Exercises chains of signed delegations: the rule that a child may not widen its parent's rights,
 * the text that is signed, creation, verification and cascading revocation. The usual path is a
 * `wide` request passed to delegate_capabilities, which stores a signed record and returns it; a
 * child request then names that record's id as its parent. Tests edit the chain's map directly to
 * damage records before calling verify or revoke. Returned records are copies, so a change to one
 * counts only after it is stored back. Keys are seeded and time stands still until a test moves
 * it.
 */
#include "qorv/delegation.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <set>
#include <string>
#include <vector>

#include "qorv/canonical.h"
#include "qorv/multi_sig_check.h"
#include "qorv/reasoning.h"
#include "qorv/tightening.h"

#include "test_keys.h"

namespace rudivir::qorv {
namespace {

using testing::seeded;

// A clock the test moves.
struct TestClock {
  // Shared so that the function handed to a chain and the test look at the same value: assigning
  // to *now moves the time of a chain that already exists. The function holds its own reference,
  // so it stays valid even if the TestClock goes first.
  std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>(core::Timestamp{1'700'000'000, 0});
  Clock clock() const {
    return [now = now] { return *now; };
  }
};

// Gives a root request unless the caller sets parent_delegation_id. A child built from the same
// values equals its parent in rights, which is accepted, so a test needs to alter only the one
// right it is about.
DelegationRequest wide(std::string delegator, std::string delegate) {
  DelegationRequest q;
  q.delegator = std::move(delegator);
  q.delegate = std::move(delegate);
  q.capabilities = {ActionType::FileRead, ActionType::LlmCall};
  q.constraints.allow_network = true;
  q.constraints.max_context_tokens = 1000;
  q.constraints.allowed_tools = std::vector<std::string>{"search"};
  q.resource_limits = {10, 10, 1000, 60};
  q.scope = {"ops", {"read", "write"}, 500};
  return q;
}

// Success becomes "ok", which lets a table hold passing and failing rows in one column and lets
// two results be compared as plain text.
std::string error_text(const std::expected<void, QorvError>& r) { return r ? "ok" : r.error().to_string(); }
template <class T>
std::string error_text(const std::expected<T, QorvError>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(TighteningTest, FirstWideningInOrder) {
  // Each right has a finite value here, so that a single step beyond it can be tested. The fixed
  // id appears in the capability message.
  DelegationRecord parent;
  parent.delegation_id = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  parent.capabilities = {ActionType::FileRead};
  parent.constraints.max_context_tokens = 100;
  parent.constraints.allowed_tools = std::vector<std::string>{"search"};
  parent.constraints.reasoning_required = true;
  parent.resource_limits = {10, 10, 10, 10};
  parent.scope = {"ops", {"read"}, 100};

  struct Case {
    std::string name;
    std::function<void(std::vector<ActionType>&, ConstraintDimensions&, ResourceLimits&, DelegationScope&)> change;
    std::string error;
  };
  const std::string p = "delegation constraint violation: ";
  // An absent value means no restriction, so resetting allowed_tools or max_financial_cents widens
  // the child and is refused under a restricted parent. An empty list means nothing is allowed,
  // which is the narrowest choice. Equal values pass, as the first row shows.
  const std::vector<Case> cases{
      {"same", [](auto&, auto&, auto&, auto&) {}, "ok"},
      {"capability", [](auto& caps, auto&, auto&, auto&) { caps = {ActionType::FileWrite}; },
       p + "capability file_write not in parent delegation 00000000-0000-4000-8000-000000000001"},
      {"flags: network reported first",
       [](auto&, auto& c, auto& r, auto&) {
         // Three rules are broken at once (network, filesystem, LLM calls) and only the network
         // one is reported: the check stops at the first failure, so the order of its rules is
         // part of what this row holds fixed.
         c.allow_network = c.allow_filesystem = true;
         r.max_llm_calls = 11;
       },
       p + "child allows network but parent does not"},
      {"reasoning", [](auto&, auto& c, auto&, auto&) { c.reasoning_required = false; },
       p + "child disables reasoning_required but parent requires it"},
      {"llm calls", [](auto&, auto&, auto& r, auto&) { r.max_llm_calls = 11; },
       p + "child max_llm_calls (11) exceeds parent (10)"},
      {"context", [](auto&, auto& c, auto&, auto&) { c.max_context_tokens = 101; },
       p + "child max_context_tokens (101) exceeds parent (100)"},
      {"all tools", [](auto&, auto& c, auto&, auto&) { c.allowed_tools.reset(); },
       p + "child allows all tools but parent restricts to [\"search\"]"},
      {"extra tool",
       [](auto&, auto& c, auto&, auto&) { c.allowed_tools = std::vector<std::string>{"search", "shell"}; },
       p + "child allowed_tool \"shell\" not in parent's allowed_tools"},
      {"scope op", [](auto&, auto&, auto&, auto& s) { s.operations = {"read", "write"}; },
       p + "child scope is not a subset of parent scope"},
      {"scope cap dropped", [](auto&, auto&, auto&, auto& s) { s.max_financial_cents.reset(); },
       p + "child scope is not a subset of parent scope"},
      {"narrower", [](auto& caps, auto& c, auto& r, auto& s) {
         caps.clear();
         c.allowed_tools = std::vector<std::string>{};
         r.max_execution_secs = 0;
         s.max_financial_cents = 1;
       }, "ok"},
  };
  for (const auto& c : cases) {
    // Every row starts from fresh copies of the parent's values, so the error can come only from
    // its own change.
    auto caps = parent.capabilities;
    auto cons = parent.constraints;
    auto limits = parent.resource_limits;
    auto scope = parent.scope;
    c.change(caps, cons, limits, scope);
    EXPECT_EQ(error_text(check_delegation_tightening(caps, cons, limits, scope, parent)), c.error) << c.name;
  }

  using D = DimensionName;
  using Set = std::optional<std::set<D>>;
  // For dimension scopes nullopt stands for all dimensions and an empty set for none. The
  // offending ones are listed in enum order: Temporal and Communication remain once Financial is
  // found in the parent. A child with nullopt is refused even under an empty parent, while an
  // empty child passes under any restricted parent, and a parent with nullopt accepts every child
  // scope.
  EXPECT_EQ(error_text(check_dimension_scope_tightening(Set({D::Financial, D::Temporal, D::Communication}),
                                                        Set({D::Financial}))),
            p + "child dimension_scope contains dimensions not in parent: [Temporal, Communication]; sub-delegation "
                "cannot widen dimension_scope");
  EXPECT_EQ(error_text(check_dimension_scope_tightening(std::nullopt, Set({D::Operational}))),
            p + "child dimension_scope is None (all dimensions) but parent restricts to {Operational}; sub-delegation "
                "cannot widen dimension_scope");
  EXPECT_EQ(error_text(check_dimension_scope_tightening(std::nullopt, Set(std::set<D>{}))),
            p + "child dimension_scope is None (all dimensions) but parent restricts to {}; sub-delegation cannot "
                "widen dimension_scope");
  EXPECT_EQ(error_text(check_dimension_scope_tightening(Set(std::set<D>{}), Set({D::Financial}))), "ok");
  EXPECT_EQ(error_text(check_dimension_scope_tightening(Set({D::Financial}), std::nullopt)), "ok");
}

// Any change to these texts would make signatures over the old ones fail, so they are compared
// byte for byte. Unset members such as expires_at are signed as null, but an unset dimension_scope
// is left out.
TEST(DelegationTest, PreimageMembersAndTimeForms) {
  DelegationRecord r;
  r.delegation_id = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  r.delegator = "a";
  r.delegate = "b";
  r.capabilities = {ActionType::LlmCall};
  // 120,000,000 ns is 120 ms and gives ".120". Below, 120,000 ns is 120 microseconds and gives
  // ".000120", and zero gives no fraction. The offset is spelled "+00:00" here, not "Z".
  r.created_at = {1'700'000'000, 120'000'000};
  r.signing_payload_version = SigningPayloadVersion::V2Complete;
  auto payload = delegation_signing_payload(r);
  ASSERT_TRUE(payload) << payload.error().to_string();
  EXPECT_EQ(*payload,
            R"({"capabilities":["LlmCall"],"constraints":{"allow_code_execution":false,"allow_delegation":false,)"
            R"("allow_filesystem":false,"allow_network":false,"allow_state_mutation":false,"allowed_tools":null,)"
            R"("max_context_tokens":0,"reasoning_required":false},"created_at":"2023-11-14T22:13:20.120+00:00",)"
            R"("delegate":"b","delegation_id":"00000000-0000-4000-8000-000000000001","delegator":"a",)"
            R"("expires_at":null,"parent_delegation_id":null,"reasoning_trace_hash":null,"resource_limits":)"
            R"({"max_execution_secs":0,"max_llm_calls":0,"max_tool_calls":0,"max_total_tokens":0},"scope":)"
            R"({"domain":"","max_financial_cents":null,"operations":[]},"signing_payload_version":"v2-complete"})");
  r.created_at.nanos = 120'000;
  EXPECT_NE(delegation_signing_payload(r)->find("22:13:20.000120+00:00"), std::string::npos);
  r.created_at.nanos = 0;
  EXPECT_NE(delegation_signing_payload(r)->find("\"2023-11-14T22:13:20+00:00\""), std::string::npos);

  r.signing_payload_version = SigningPayloadVersion::V1Legacy;
  // The legacy text has no constraints, resource_limits, scope or version member, so a change to
  // those would not disturb its signature. A dimension scope is still included once it is set.
  r.dimension_scope = std::set<DimensionName>{DimensionName::Temporal};
  EXPECT_EQ(*delegation_signing_payload(r),
            R"({"capabilities":["LlmCall"],"created_at":"2023-11-14T22:13:20+00:00","delegate":"b",)"
            R"("delegation_id":"00000000-0000-4000-8000-000000000001","delegator":"a","dimension_scope":["temporal"],)"
            R"("expires_at":null,"parent_delegation_id":null})");
  // The policy is still unset at this point. V3 fails outright in that case and does not fall back
  // to the V2 text.
  r.signing_payload_version = SigningPayloadVersion::V3Complete;
  EXPECT_EQ(error_text(delegation_signing_payload(r)),
            "serialization error: V3Complete signing pre-image requires a multi_sig_policy; none supplied");
  const KeyPair k1 = seeded(1), k2 = seeded(2);
  r.multi_sig_policy = *new_multi_sig_policy(1, {k2.public_key, k1.public_key});
  const std::string v3 = *delegation_signing_payload(r);
  EXPECT_NE(v3.find("\"multi_sig\":true"), std::string::npos);
  EXPECT_NE(v3.find("\"multi_sig_threshold\":1"), std::string::npos);
  // The policy was given k2 before k1, yet the payload lists signers in sorted order, so the same
  // set always signs the same text. The hex strings have equal length, which makes the smaller
  // string the first signer.
  auto sorted = std::min(to_hex(k1.public_key), to_hex(k2.public_key));
  EXPECT_NE(v3.find("\"multi_sig_authorized_signers\":[\"" + sorted), std::string::npos);
}

// The one-pass pre-image against the general road (writer, reader, canonicaliser) over
// free texts that need every kind of escape and over every optional member and version.
TEST(DelegationTest, OnePassPreimageMatchesTheGeneralRoad) {
  // Covers quotes, backslashes, control characters, DEL and characters of two, three and four
  // bytes. The last three are not valid UTF-8: a stray byte, an encoded surrogate and a cut
  // sequence. The string with a NUL needs its length of 8 spelled out, or the constructor would
  // stop after "nul".
  const std::vector<std::string> texts = {
      "", "plain", "quote\" back\\slash /", std::string("nul\0byte", 8), "\x01\x1f\t\n\r\b\f", "del\x7f",
      "caf\xc3\xa9", "\xe2\x80\xa8 line sep", "\xef\xbf\xbf", "\xf0\x9f\x98\x80 astral", "\xf4\x8f\xbf\xbf",
      "\xe4\xb8\xad\xe6\x96\x87", "bad \xff utf8", "lone \xed\xa0\x80 surrogate", "cut \xe2\x82"};
  // The fixed seed makes a failing round repeatable. The engine's sequence is set by the C++
  // standard and `pick` uses a plain remainder, so no library-specific distribution comes between.
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const KeyPair k1 = seeded(1), k2 = seeded(2), k3 = seeded(3);
  for (int round = 0; round < 600; ++round) {
    DelegationRecord r;
    r.delegation_id = *core::Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(round % 10));
    r.delegator = texts[pick(texts.size())];
    r.delegate = texts[pick(texts.size())];
    // The casts rely on the number passed to `pick` staying within the enum: 0 to 9 for actions
    // here, 0 to 4 for dimensions and 0 to 2 for versions below. A change to one of these enums
    // has to be matched here.
    for (std::size_t i = pick(4); i > 0; --i) r.capabilities.push_back(static_cast<ActionType>(pick(10)));
    r.constraints.allow_network = pick(2) == 1;
    r.constraints.allow_filesystem = pick(2) == 1;
    r.constraints.allow_code_execution = pick(2) == 1;
    r.constraints.allow_state_mutation = pick(2) == 1;
    r.constraints.allow_delegation = pick(2) == 1;
    r.constraints.reasoning_required = pick(2) == 1;
    // rng() yields 32-bit values, so UINT64_MAX is mixed in to cover numbers of the full 20
    // digits.
    r.constraints.max_context_tokens = pick(2) == 1 ? UINT64_MAX : rng();
    if (pick(2) == 1) {
      r.constraints.allowed_tools = std::vector<std::string>{};
      for (std::size_t i = pick(3); i > 0; --i) r.constraints.allowed_tools->push_back(texts[pick(texts.size())]);
    }
    r.resource_limits = {rng(), UINT64_MAX, 0, rng()};
    r.scope.domain = texts[pick(texts.size())];
    for (std::size_t i = pick(3); i > 0; --i) r.scope.operations.push_back(texts[pick(texts.size())]);
    if (pick(2) == 1) r.scope.max_financial_cents = pick(2) == 1 ? UINT64_MAX : rng();
    // The fraction is 0, 120 or 240 microseconds, so times both with and without a fraction occur.
    r.created_at = {1'700'000'000 + static_cast<std::int64_t>(rng() % 100'000), static_cast<std::uint32_t>(pick(3) * 120'000)};
    if (pick(2) == 1) r.expires_at = core::Timestamp{1'800'000'000, 0};
    if (pick(2) == 1) r.parent_delegation_id = *core::Uuid::parse("00000000-0000-4000-8000-0000000000ff");
    if (pick(3) == 1) {
      r.dimension_scope = std::set<DimensionName>{};
      for (std::size_t i = pick(4); i > 0; --i) r.dimension_scope->insert(static_cast<DimensionName>(pick(5)));
    }
    if (pick(2) == 1) r.reasoning_trace_hash = Hash32{static_cast<std::uint8_t>(round)};
    // About a third of the rounds have no policy. When such a round also draws V3, both roads must
    // report the same error.
    if (pick(3) != 0) r.multi_sig_policy = *new_multi_sig_policy(2, {k3.public_key, k1.public_key, k2.public_key});
    r.signing_payload_version = static_cast<SigningPayloadVersion>(pick(3));
    // Gives 401 to 600 operations in about one round of twenty, which falls on both sides of the
    // limit of 500 children.
    if (pick(20) == 0) r.scope.operations.assign(401 + pick(200), "op");
    auto fast = delegation_signing_payload(r);
    auto general = delegation_signing_payload_general(r);
    // The digest-limit shortcut of verification agrees with the long check.
    if (internal::plainly_within_digest_limits(r)) {
      // The agreement runs one way. A yes from the shortcut must mean that the long check passes,
      // while a no proves nothing and is not tested here.
      ASSERT_EQ(error_text(check_record_digest_limits(r)), "ok") << round;
    }
    // Comparing the errors first also guards the next step: if `fast` holds a value its text is
    // "ok", so `general` holds one too and can be dereferenced.
    ASSERT_EQ(error_text(fast), error_text(general)) << round;
    if (fast) {
      ASSERT_EQ(*fast, *general) << round;
    }
  }
}

TEST(DelegationTest, DigestShortcutLeavesEdgesToTheLongCheck) {
  DelegationRecord r;
  r.delegator = "root";
  EXPECT_TRUE(internal::plainly_within_digest_limits(r));
  r.scope.operations.assign(501, "op");  // a list past the children limit
  EXPECT_FALSE(internal::plainly_within_digest_limits(r));
  EXPECT_NE(error_text(check_record_digest_limits(r)), "ok");
  r.scope.operations.clear();
  r.delegate = "bad \xff";  // not UTF-8: the long check reports it
  EXPECT_FALSE(internal::plainly_within_digest_limits(r));
  EXPECT_NE(error_text(check_record_digest_limits(r)), "ok");
  // Far below the 10,000,000 string bytes that the long check permits, yet the shortcut declines.
  // It has a stricter bound of its own and leaves large texts to the long check, so only its own
  // answer is asserted.
  r.delegate = std::string(1'000'001, 'x');
  EXPECT_FALSE(internal::plainly_within_digest_limits(r));
}

TEST(DelegationTest, CreationChecksTheParent) {
  TestClock t;
  DelegationChain chain(seeded(9), t.clock());
  auto root_q = wide("root", "alice");
  root_q.expires_at = core::Timestamp{1'700'000'100, 0};
  auto root = chain.delegate_capabilities(root_q);
  ASSERT_TRUE(root) << root.error().to_string();
  // A request without an explicit signer is signed with the chain's own key, and the record
  // carries no embedded key. The signature must therefore verify against the chain's root public
  // key over the record's own payload.
  EXPECT_FALSE(root->delegator_public_key);
  EXPECT_TRUE(verify_signature(root->signature, chain.root_public_key(), *delegation_signing_payload(*root)));
  const std::string rid = root->delegation_id.hyphenated();

  auto child_q = wide("alice", "bob");
  child_q.parent_delegation_id = root->delegation_id;
  child_q.resource_limits.max_llm_calls = 11;
  EXPECT_EQ(error_text(chain.delegate_capabilities(child_q)),
            "delegation constraint violation: child max_llm_calls (11) exceeds parent (10)");
  child_q.resource_limits.max_llm_calls = 5;
  // Names are compared exactly: "Alice" is not the "alice" to whom the parent delegated, so only
  // the parent's delegate can pass rights on.
  child_q.delegator = "Alice";
  EXPECT_EQ(error_text(chain.delegate_capabilities(child_q)),
            "delegation constraint violation: delegator Alice is not the delegate of parent delegation " + rid +
                " (expected alice)");
  child_q.delegator = "alice";
  auto missing = child_q;
  missing.parent_delegation_id = *core::Uuid::parse("00000000-0000-4000-8000-0000000000ff");
  EXPECT_EQ(error_text(chain.delegate_capabilities(missing)),
            "delegation not found: 00000000-0000-4000-8000-0000000000ff");

  // Expiry equal to now still counts as valid; one nanosecond later it does not.
  *t.now = *root_q.expires_at;
  auto child = chain.delegate_capabilities(child_q);
  ASSERT_TRUE(child) << child.error().to_string();
  t.now->nanos = 1;
  EXPECT_EQ(error_text(chain.delegate_capabilities(child_q)), "delegation expired: " + rid);
  // Four refused requests and two accepted ones lie behind this count, so a refusal leaves no
  // record in the chain.
  EXPECT_EQ(chain.delegations().size(), 2u);

  // An explicit signer is embedded.
  const KeyPair other = seeded(3);
  auto q = wide("root", "carol");
  // The request holds only a pointer, so the key pair has to outlive the call that uses it.
  q.signer = &other;
  *t.now = {1'700'000'000, 0};
  auto signed_by_other = chain.delegate_capabilities(q);
  EXPECT_EQ(signed_by_other->delegator_public_key, other.public_key);
  // The same request at the same time still gets a new id. The id is part of the signed payload,
  // so the signature changes with it.
  auto again = chain.delegate_capabilities(q);
  EXPECT_NE(again->delegation_id, signed_by_other->delegation_id);
  EXPECT_NE(again->signature, signed_by_other->signature);
}

TEST(DelegationTest, VerifyFindsTamperingCyclesAndRehoming) {
  TestClock t;
  const KeyPair root_keys = seeded(9);
  DelegationChain chain(root_keys, t.clock());
  EXPECT_EQ(error_text(chain.verify()), "ok");
  auto root = *chain.delegate_capabilities(wide("root", "alice"));
  auto child_q = wide("alice", "bob");
  child_q.parent_delegation_id = root.delegation_id;
  child_q.capabilities = {ActionType::FileRead};
  auto child = *chain.delegate_capabilities(child_q);
  EXPECT_EQ(error_text(chain.verify()), "ok");
  const std::string cid = child.delegation_id.hyphenated();

  struct Case {
    std::string name;
    // Damages a chain without signing again. The captured ids pick out the record to change.
    std::function<void(DelegationChain&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"tampered capability",
       [&](DelegationChain& c) { c.delegations()[child.delegation_id].capabilities = {ActionType::FileWrite}; },
       "chain integrity violation: delegation " + cid + " has invalid signature"},
      {"tampered scope", [&](DelegationChain& c) { c.delegations()[child.delegation_id].scope.operations = {"x"}; },
       "chain integrity violation: delegation " + cid + " has invalid signature"},
      {"legacy", [&](DelegationChain& c) {
         // The edit also breaks the signature, since the signed text depends on the version, yet
         // the legacy message is expected. The version check thus comes before the signature
         // check.
         c.delegations()[child.delegation_id].signing_payload_version = SigningPayloadVersion::V1Legacy;
       },
       "chain integrity violation: delegation " + cid +
           " carries legacy signing-payload version (V1Legacy) whose constraints/resource_limits/scope are not "
           "signature-covered; re-sign as V2Complete required"},
      {"cycle", [&](DelegationChain& c) {
         // The root now points at its own child, which closes a loop. This also alters a signed
         // member of the root, but the cycle has to be reported first.
         c.delegations()[root.delegation_id].parent_delegation_id = child.delegation_id;
       },
       "cycle"},
      {"missing parent", [&](DelegationChain& c) { c.delegations().erase(root.delegation_id); },
       "chain integrity violation: delegation " + cid + " references missing parent " +
           root.delegation_id.hyphenated()},
      {"foreign root key", [&](DelegationChain& c) {
         // The root was signed with the chain key, but now claims another one. Verification
         // refuses the claim itself: a root record may embed no key except the chain's own.
         c.delegations()[root.delegation_id].delegator_public_key = seeded(4).public_key;
       },
       "chain integrity violation: delegation " + root.delegation_id.hyphenated() +
           " is a ROOT record carrying an embedded delegator public key that is not the chain root key; an "
           "un-anchored root key permits re-homed verification \u2014 reject"},
      {"revoked child stays checked", [&](DelegationChain& c) {
         // The flag is outside the signed payload, so setting it leaves the signature valid.
         c.delegations()[child.delegation_id].revoked = true;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // Each row damages its own copy, so no change reaches the next row or the original chain.
    DelegationChain copy = chain;
    c.change(copy);
    const std::string got = error_text(copy.verify());
    if (c.error == "cycle") {
      // Either record may be met first, depending on the map's order, so only the start of the
      // message is fixed.
      EXPECT_EQ(got.rfind("chain integrity violation: cycle detected at delegation ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }

  // Anchored embedded keys: a child signed with the root key embedded passes; with
  // another key embedded it is refused as re-homed.
  DelegationChain anchored(root_keys, t.clock());
  auto r0 = *anchored.delegate_capabilities(wide("root", "alice"));
  auto q = wide("alice", "bob");
  q.parent_delegation_id = r0.delegation_id;
  q.signer = &root_keys;
  ASSERT_TRUE(anchored.delegate_capabilities(q));
  EXPECT_EQ(error_text(anchored.verify()), "ok");
  const KeyPair stranger = seeded(5);
  q.signer = &stranger;
  // Creation accepts the foreign signer, as the rights are not widened and the delegator matches.
  // The key's origin is judged only by verify, so a successful creation does not prove that the
  // chain still verifies.
  auto rehomed = *anchored.delegate_capabilities(q);
  EXPECT_EQ(error_text(anchored.verify()),
            "chain integrity violation: delegation " + rehomed.delegation_id.hyphenated() +
                " carries a non-root embedded delegator key not anchored to its parent " +
                r0.delegation_id.hyphenated() + "'s verifying key (re-homing refused)");
}

// Long chains are checked on several threads; the failure reported is still the first one
// in the records' order, whatever thread met it.
TEST(DelegationTest, LongChainsReportTheFirstFailureInOrder) {
  TestClock t;
  DelegationChain chain(seeded(9), t.clock());
  std::optional<core::Uuid> parent;
  for (int i = 0; i < 600; ++i) {
    // Agent i delegates to agent i + 1, and the next round starts from that name. This satisfies
    // the rule that a child's delegator is the parent's delegate, and gives a single line of 600
    // records.
    auto q = wide("agent-" + std::to_string(i), "agent-" + std::to_string(i + 1));
    q.parent_delegation_id = parent;
    parent = chain.delegate_capabilities(q)->delegation_id;
  }
  EXPECT_EQ(error_text(chain.verify()), "ok");
  std::vector<core::Uuid> order;
  // Records the map's iteration order, which is the order that decides the reported failure. The
  // positions are then used on a copy, so the copy has to iterate in the same order, and the edits
  // below touch existing entries without inserting any.
  for (const auto& [id, record] : chain.delegations()) order.push_back(id);
  // Three failing records far apart, so that different threads meet them; each failure
  // concerns its own record only.
  DelegationChain copy = chain;
  copy.delegations()[order[590]].signature[5] ^= 1;
  // This record fails with a message of its own, so the text shows which kind of failure won as
  // well as which id.
  copy.delegations()[order[300]].signing_payload_version = SigningPayloadVersion::V1Legacy;
  copy.delegations()[order[10]].signature[5] ^= 1;
  // Thread timing differs from run to run, so the same answer is demanded several times. Position
  // 10 must win over 300 and 590, even if another thread finishes with those sooner.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(error_text(copy.verify()),
              "chain integrity violation: delegation " + order[10].hyphenated() + " has invalid signature");
  }
  // Flipping the same bit again restores the signature. Position 10 passes once more, and 300
  // becomes the earliest failure, still ahead of 590.
  copy.delegations()[order[10]].signature[5] ^= 1;
  EXPECT_EQ(error_text(copy.verify()), "chain integrity violation: delegation " + order[300].hyphenated() +
                                           " carries legacy signing-payload version (V1Legacy) whose "
                                           "constraints/resource_limits/scope are not signature-covered; "
                                           "re-sign as V2Complete required");
}

TEST(DelegationTest, MultiSigAndReasoningBindings) {
  TestClock t;
  const KeyPair root_keys = seeded(9), a = seeded(1), b = seeded(2), c = seeded(3);
  DelegationChain chain(root_keys, t.clock());
  auto record = *chain.delegate_capabilities(wide("root", "alice"));

  // A policy on a V2 record is refused even with a complete bundle.
  record.multi_sig_policy = *new_multi_sig_policy(2, {a.public_key, b.public_key, c.public_key});
  // Adding the policy changed the signed text, so the old signature no longer fits. Signing again
  // leaves the V2 version as the reason for the refusal below.
  record.signature = *sign(root_keys, *delegation_signing_payload(record));  // multi_sig joins the pre-image
  record.multi_sig_bundle = MultiSigBundle{};
  // `record` is the test's own copy; verify reads the map, so each change has to be written back
  // before the next call.
  chain.delegations()[record.delegation_id] = record;
  const std::string id = record.delegation_id.hyphenated();
  EXPECT_EQ(error_text(chain.verify()),
            "chain integrity violation: delegation " + id +
                " carries a multi-sig policy but is not signed V3Complete; its threshold/authorized_signers are not "
                "signature-covered \u2014 re-sign as V3Complete required");

  // Re-signed as V3 with one co-signature: threshold not met; with two it passes.
  record.signing_payload_version = SigningPayloadVersion::V3Complete;
  // Taken after the version is set, because the version is part of the text. The root signature,
  // the bundle and both co-signatures must cover these same bytes, so a later change to a signed
  // member would spoil all of them.
  const std::string payload = *delegation_signing_payload(record);
  record.signature = *sign(root_keys, payload);
  record.multi_sig_bundle = new_multi_sig_bundle(crypto::as_bytes(payload));
  ASSERT_TRUE(add_multi_sig_signature(*record.multi_sig_bundle, a, crypto::as_bytes(payload)));
  chain.delegations()[record.delegation_id] = record;
  EXPECT_EQ(error_text(chain.verify()),
            "chain integrity violation: delegation " + id + " multi-sig threshold not met: 1 of 2 required");
  // The policy asks for two of a, b and c. With a alone the count is 1 of 2; c makes it 2, so any
  // two listed signers will do and b is not needed.
  ASSERT_TRUE(add_multi_sig_signature(*record.multi_sig_bundle, c, crypto::as_bytes(payload)));
  chain.delegations()[record.delegation_id] = record;
  EXPECT_EQ(error_text(chain.verify()), "ok");

  // Reasoning: trace and hash without signature are an incomplete binding.
  auto trace = *make_reasoning_trace({"grant", "needed", 0.9, ConfidentialityLevel::Public, {}, {}, std::nullopt,
                                      core::Timestamp{1'700'000'000, 0}});
  DelegationRecord with_trace = *chain.delegate_capabilities(wide("root", "dave"));
  with_trace.reasoning_trace = trace;
  // The trace, its hash and the signature belong together. Two of the three are refused as
  // incomplete, and only adding the signature below completes the set.
  with_trace.reasoning_trace_hash = *reasoning_content_hash(trace);
  EXPECT_EQ(check_reasoning_binding(with_trace, root_keys.public_key).error(),
            "incomplete reasoning binding (trace/hash/signature must be all-present or all-absent)");
  with_trace.reasoning_signature = *sign_reasoning_trace(trace, root_keys);
  EXPECT_TRUE(check_reasoning_binding(with_trace, root_keys.public_key));
  // The stored hash and signature are left as they were. The check works out the hash from the
  // trace again, so changed content is found even though the other two still fit each other.
  with_trace.reasoning_trace->rationale = "changed";
  EXPECT_EQ(check_reasoning_binding(with_trace, root_keys.public_key).error(),
            "reasoning trace content does not match its signed hash");
}

// A root delegation to alice with two sub-delegations (bob, carol) and bob's own to dave.
struct Tree {
  // Members are initialised in the order declared, and each builds on earlier ones: the clock
  // before the chain, the chain before the root, the root before b and c, and b before d.
  // Reordering them would use members before they are constructed.
  TestClock t;
  DelegationChain chain{seeded(9), t.clock()};
  DelegationRecord root = *chain.delegate_capabilities(wide("root", "alice"));
  DelegationRecord b = sub(root, "bob");
  DelegationRecord c = sub(root, "carol");
  DelegationRecord d = sub(b, "dave");

  // Takes the delegator from the parent's delegate, as the chain demands. The result is a copy
  // made at creation, so a later revocation shows in the chain's map but not in it.
  DelegationRecord sub(const DelegationRecord& parent, std::string delegate) {
    auto q = wide(parent.delegate, std::move(delegate));
    q.parent_delegation_id = parent.delegation_id;
    return *chain.delegate_capabilities(q);
  }
};

TEST(DelegationTest, QueriesAndCascadeRevocation) {
  Tree tree;
  auto& chain = tree.chain;
  auto expiring_q = wide("root", "erin");
  // Expiry is set to the current time, which still counts as valid. One nanosecond later both
  // queries leave the delegation out.
  expiring_q.expires_at = *tree.t.now;
  auto expiring = *chain.delegate_capabilities(expiring_q);

  EXPECT_EQ(chain.delegations_for("erin").size(), 1u);
  EXPECT_TRUE(chain.constraints_for(expiring.delegation_id));
  tree.t.now->nanos = 1;
  EXPECT_TRUE(chain.delegations_for("erin").empty());
  EXPECT_FALSE(chain.constraints_for(expiring.delegation_id));
  EXPECT_TRUE(chain.delegations_for("root").empty());  // only ever a delegator

  // Revoking bob's delegation takes dave's with it, and the result lists what this call revoked,
  // parent before child.
  auto first = *chain.revoke(tree.b.delegation_id);
  EXPECT_EQ(first, (std::vector<core::Uuid>{tree.b.delegation_id, tree.d.delegation_id}));
  // bob and dave were revoked before, so only the root and carol are returned. A further call
  // finds nothing left and returns an empty list, while an unknown id is an error.
  auto rest = *chain.revoke(tree.root.delegation_id);
  EXPECT_EQ(rest, (std::vector<core::Uuid>{tree.root.delegation_id, tree.c.delegation_id}));
  EXPECT_TRUE(chain.revoke(tree.root.delegation_id)->empty());
  EXPECT_TRUE(chain.delegations_for("bob").empty());
  // The root, its three sub-delegations and erin's are all still stored: revocation sets a flag
  // and removes nothing.
  EXPECT_EQ(chain.delegations().size(), 5u);
  EXPECT_EQ(error_text(chain.revoke(*core::Uuid::parse("00000000-0000-4000-8000-0000000000ff"))),
            "delegation not found: 00000000-0000-4000-8000-0000000000ff");
}

TEST(DelegationTest, CascadeRevocationKeepsParentsFirst) {
  Tree tree;
  auto ids = *tree.chain.revoke(tree.root.delegation_id);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], tree.root.delegation_id);
  // An id that is missing gets position 4, the size of the list, which is why carol's position is
  // tested against 4. The order of the siblings b and c follows the map, so it is not asserted.
  auto pos = [&](const core::Uuid& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(pos(tree.b.delegation_id), pos(tree.d.delegation_id));
  EXPECT_NE(pos(tree.c.delegation_id), 4);
  EXPECT_EQ(error_text(tree.chain.verify()), "ok");  // revocation is not signed over
}

// The walk as a scan of the whole map at every visited delegation: slow, but plainly the
// pre-order over unrevoked children in map order that revoke must give.
std::vector<core::Uuid> revoke_by_scanning(std::unordered_map<core::Uuid, DelegationRecord>& records,
                                           const core::Uuid& start) {
  std::vector<core::Uuid> revoked;
  std::vector<core::Uuid> work{start};
  while (!work.empty()) {
    const core::Uuid id = work.back();
    work.pop_back();
    auto it = records.find(id);
    // An id that is unknown or already revoked is not reported, but the walk goes on to its
    // children regardless. An unrevoked delegation below a revoked one is therefore still reached.
    if (it != records.end() && !it->second.revoked) {
      it->second.revoked = true;
      revoked.push_back(id);
    }
    std::vector<core::Uuid> children;
    for (const auto& [child_id, record] : records)
      if (record.parent_delegation_id == id && !record.revoked) children.push_back(child_id);
    // Children are pushed in reverse so that the first one in map order is on top. With children x
    // and y the stack ends in y, x: x and everything below it is handled before y. Revoked
    // children are not pushed, so a cycle comes to an end.
    work.insert(work.end(), children.rbegin(), children.rend());
  }
  return revoked;
}

TEST(DelegationTest, CascadeRevocationMatchesAFullScan) {
  // Random forests with revoked records, missing parents, self-parents and cycles, each
  // revoked several times from random starts; ids and every flag must agree.
  std::mt19937 random(20261219);
  // Spreads n over the first four bytes, lowest first, so different numbers give different ids:
  // 258 starts 02 01 00 00. Byte 6 carries the version digit 4.
  auto id_of = [](std::uint32_t n) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    bytes[6] = 0x40;
    return core::Uuid(bytes);
  };
  for (int round = 0; round < 60; ++round) {
    DelegationChain chain(seeded(3));
    const std::uint32_t size = 1 + random() % 300;
    std::vector<core::Uuid> ids;
    for (std::uint32_t i = 0; i < size; ++i) {
      DelegationRecord record;
      record.delegation_id = id_of(i);
      // About 75 in 100 records hang under an earlier one, 5 under any record, itself included, 5
      // under an id that is never assigned, and the rest are roots. Record 0 has no earlier one,
      // so a draw below 75 takes the second branch for it.
      const std::uint32_t pick = random() % 100;
      if (i > 0 && pick < 75) record.parent_delegation_id = ids[random() % i];  // a tree edge
      else if (pick < 80) record.parent_delegation_id = id_of(random() % size);  // maybe a cycle or itself
      else if (pick < 85) record.parent_delegation_id = id_of(size + 1);        // a missing parent
      record.revoked = random() % 10 == 0;
      ids.push_back(record.delegation_id);
      chain.delegations()[record.delegation_id] = record;
    }
    // Copied before any revocation, so both sides start from equal flags. The returned ids can
    // agree only if both maps iterate alike; the scan changes flags without inserting, which
    // leaves its order as it was.
    auto scanned = chain.delegations();
    // The four starts build on one another, so later ones meet trees that are already partly
    // revoked.
    for (int start = 0; start < 4; ++start) {
      const core::Uuid& from = ids[random() % size];
      auto expected = revoke_by_scanning(scanned, from);
      auto got = chain.revoke(from);
      ASSERT_TRUE(got) << error_text(got);
      ASSERT_EQ(*got, expected) << "round " << round;
    }
    // The returned lists alone would miss a record that was flagged but not reported, so the full
    // maps are compared as well.
    ASSERT_EQ(chain.delegations(), scanned) << "round " << round;
  }
}

}  // namespace
}  // namespace rudivir::qorv
