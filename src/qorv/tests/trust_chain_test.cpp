/*
 * Exercises a trust chain from its signed genesis through appended blocks to the signed head
 * commitment over its tip. Most chain tests build a valid chain with signed_chain and issue, copy
 * it, damage one thing in the copy and compare the resulting error, so the untouched chain serves
 * as the control. Keys come from a fixed seed and issue times from a fixed clock, which keeps the
 * dates in the expected messages stable. The posture and verdict tests need no chain and check the
 * defaults per level and the judgement on resource usage.
 */
#include "qorv/trust_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record.h"
#include "core/timestamp.h"
#include "crypto/sha.h"
#include "qorv/canonical.h"
#include "test_keys.h"

namespace rudivir::qorv {
namespace {

using L = TrustPostureLevel;
using V = VerificationVerdict::Kind;

// Takes whole seconds since the Unix epoch, so timestamps built here carry no fraction of a
// second.
core::Timestamp at_secs(std::int64_t secs) {
  return core::Timestamp::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(secs)));
}

// The second is captured by value, so the clock gives the same instant on every call and does not
// depend on the caller's variable.
Clock fixed(std::int64_t secs) {
  return [secs] { return at_secs(secs); };
}

// The keys have to be in place before the genesis is filled in, because public_key_hex is derived
// from them. The result of sign_genesis is dereferenced directly, so this helper relies on signing
// to succeed.
TrustChain signed_chain() {
  TrustChain chain;
  chain.keys = testing::seeded(9);
  GenesisBlock g;
  g.org_id = "org-1";
  g.public_key_hex = to_hex(chain.keys.public_key);
  g.created_at = at_secs(1'700'000'000);
  g.capabilities = {ActionType::LlmCall};
  g.metadata = {{"region", "eu"}};
  chain.genesis = g;
  return *sign_genesis(std::move(chain));
}

// Appends one block to the caller's chain and returns a copy of it, so changing the returned block
// leaves the chain as it is. The default time is 100 seconds after the genesis; blocks issued
// without an explicit time therefore share one issue time.
TrustBlock issue(TrustChain& chain, const std::string& agent, L level,
                 std::optional<core::Timestamp> expiry = std::nullopt, std::int64_t now = 1'700'000'100) {
  auto posture = posture_for_level(level);
  auto block = issue_trust(chain, agent, posture, posture.constraints, expiry, fixed(now));
  EXPECT_TRUE(block) << block.error().to_string();
  return *block;
}

// Folds success and failure into one string, so a test can compare either outcome with a single
// EXPECT_EQ and a failing comparison prints the actual error.
std::string verify_text(const TrustChain& chain) {
  auto r = verify_chain(chain);
  return r ? "ok" : r.error().to_string();
}

const std::string kIntegrity = "chain integrity violation: ";

TEST(TrustChainTest, GenesisAndHeadCommitment) {
  TrustChain unsigned_chain;
  // With keys present and only the genesis absent, the errors below can come from nothing but the
  // missing genesis. Signing calls that an invalid genesis block, while verifying and issuing
  // report an empty chain.
  unsigned_chain.keys = testing::seeded(9);
  EXPECT_EQ(sign_genesis(unsigned_chain).error().to_string(), "invalid genesis block: no genesis block set");
  EXPECT_EQ(verify_chain(unsigned_chain).error().kind, QorvError::Kind::EmptyChain);
  auto posture = posture_for_level(L::Full);
  EXPECT_EQ(issue_trust(unsigned_chain, "a", posture, posture.constraints, std::nullopt).error().kind,
            QorvError::Kind::EmptyChain);

  auto chain = signed_chain();
  EXPECT_EQ(verify_text(chain), "ok");
  // The zero-block commitment covers tag, eight zero bytes and the genesis hash.
  std::string preimage(kChainHeadTag);
  preimage.append(8, '\0');
  preimage.append(reinterpret_cast<const char*>(chain.genesis_hash->data()), 32);
  // The 63 bytes are 23 of tag, 8 zero bytes and 32 of hash, so this also pins the length of the
  // tag.
  ASSERT_EQ(preimage.size(), 63u);
  const auto digest = crypto::sha256(preimage);
  // The commitment signs the SHA-256 digest of the preimage, not the preimage itself.
  EXPECT_TRUE(verify_signature(*chain.head_commitment, chain.keys.public_key, crypto::ByteView(digest)));

  auto first = issue(chain, "agent-a", L::Supervised);
  auto second = issue(chain, "agent-b", L::Restricted);
  // Block 0 has no block before it, so the genesis hash takes the place of a parent's payload
  // hash.
  EXPECT_EQ(first.parent_hash, *chain.genesis_hash);
  EXPECT_EQ(second.parent_hash, first.payload_hash);
  EXPECT_EQ(first.issued_by, "org-1");
  EXPECT_FALSE(first.reasoning_trace_hash || first.reasoning_signature || first.reasoning_trace);
  EXPECT_NE(first.block_id, second.block_id);
  EXPECT_EQ(verify_text(chain), "ok");
  // An absent reasoning hash is written as null in the v2 preimage and not left out, so its
  // absence is part of what gets hashed.
  EXPECT_NE(trust_block_v2_preimage(first)->find(R"("reasoning_trace_hash":null)"), std::string::npos);

  auto changed = chain;
  changed.genesis->metadata["region"] = "us";
  EXPECT_EQ(verify_text(changed), kIntegrity + "genesis block hash mismatch");
}

TEST(TrustChainTest, TruncationAndRollback) {
  auto chain = signed_chain();
  issue(chain, "a", L::Supervised);
  // The copy is taken between the two issues and so keeps the head commitment made for one block.
  auto older = chain;
  issue(chain, "a", L::Autonomous);

  const std::string mismatch = kIntegrity + "chain head commitment mismatch (truncation or rollback detected)";
  // The block that remains is still correctly hashed, signed and linked. Only the commitment, made
  // when there were two blocks, reveals that the tip is gone.
  auto truncated = chain;
  truncated.blocks.pop_back();
  EXPECT_EQ(verify_text(truncated), mismatch);

  // An older copy verifies with its own commitment: the commitment pins the tip, not time.
  EXPECT_EQ(verify_text(older), "ok");
  // A missing commitment has to be an error of its own; if it were skipped, dropping it together
  // with the last block would hide a truncation.
  auto no_head = chain;
  no_head.head_commitment.reset();
  EXPECT_EQ(verify_text(no_head), kIntegrity + "missing chain head commitment");
}

TEST(TrustChainTest, TamperedBlocksAreNamed) {
  auto chain = signed_chain();
  issue(chain, "a", L::Supervised, at_secs(1'800'000'000));
  auto edited = chain;
  // The posture hash covers the expiry together with the posture, so extending a grant without
  // issuing it again breaks the attestation.
  edited.blocks[0].expires_at = at_secs(1'900'000'000);
  EXPECT_EQ(verify_text(edited), kIntegrity + "posture attestation hash mismatch");

  auto unattested = chain;
  unattested.blocks[0].posture_hash.reset();
  EXPECT_EQ(verify_text(unattested),
            kIntegrity + "missing posture attestation — unattested (pre-F5) block rejected; re-issue required");

  auto relabelled = chain;
  // The agent is not covered by the posture hash, so this edit gets past that check and is caught
  // by the payload hash.
  relabelled.blocks[0].agent_id = "b";
  EXPECT_EQ(verify_text(relabelled), kIntegrity + "payload hash mismatch");

  auto half_reasoning = chain;
  // Only one of the three reasoning fields is set. The block is refused because the other two are
  // absent, whatever the signature holds.
  half_reasoning.blocks[0].reasoning_signature = Signature64{};
  EXPECT_EQ(verify_text(half_reasoning),
            kIntegrity + "incomplete reasoning binding (trace/hash/signature must be all-present or all-absent)");

  auto other_key = chain;
  // Flipping one bit of the signature leaves the hashes intact, so verification gets as far as the
  // signature and reports a different kind of error.
  other_key.blocks[0].signature[0] ^= 1;
  EXPECT_EQ(verify_chain(other_key).error().kind, QorvError::Kind::SignatureVerification);
}

TEST(TrustChainTest, LongChainsReportTheFirstFaultInChainOrder) {
  // Long chains are checked on several threads; the error must still be the one a walk
  // from the genesis meets first.
  auto chain = signed_chain();
  // The agent names repeat every seven blocks, so each agent holds many grants in the same chain.
  for (int i = 0; i < 600; ++i) issue(chain, "agent-" + std::to_string(i % 7), L::Supervised);
  EXPECT_EQ(verify_text(chain), "ok");

  // The faults are planted at 590, 420 and 300, each of a different kind, so the error shows which
  // block was reported. Block 300 has to win although the other two are just as wrong.
  auto late_faults = chain;
  late_faults.blocks[590].agent_id = "x";
  late_faults.blocks[420].expires_at = at_secs(1'900'000'000);
  late_faults.blocks[300].signature[0] ^= 1;
  EXPECT_EQ(verify_chain(late_faults).error().kind, QorvError::Kind::SignatureVerification);
  // Flipping the same bit again restores the signature. The earliest fault left is then the
  // changed expiry in block 420, ahead of the changed agent in block 590.
  late_faults.blocks[300].signature[0] ^= 1;
  EXPECT_EQ(verify_text(late_faults), kIntegrity + "posture attestation hash mismatch");

  auto broken_link = chain;
  // The broken link at 450 must be reported before the changed agent at 500. Only the start of the
  // message is compared, because an explanation with block details follows it.
  broken_link.blocks[500].agent_id = "x";
  broken_link.blocks[450].parent_hash[0] ^= 1;
  EXPECT_TRUE(verify_text(broken_link).starts_with(kIntegrity + "block 450 parent hash mismatch")) << verify_text(broken_link);

  // The 599 blocks left are all sound, so the walk over them finds nothing and the commitment
  // alone gives the error.
  auto truncated = chain;
  truncated.blocks.pop_back();
  EXPECT_EQ(verify_text(truncated),
            kIntegrity + "chain head commitment mismatch (truncation or rollback detected)");
}

TEST(TrustChainTest, LegacyBlockVerifiesOnlyWithPostureHash) {
  auto chain = signed_chain();
  auto block = issue(chain, "a", L::Supervised);
  // Turns the issued block into a legacy one. The payload hash is taken over the legacy preimage,
  // and the signature is made over the bare hash instead of the bytes from
  // trust_block_signed_bytes. The hash must be replaced first, since it is what gets signed.
  block.payload_hash = crypto::sha256(*trust_block_legacy_preimage(block));
  block.signature = *sign(chain.keys, crypto::ByteView(block.payload_hash));
  EXPECT_TRUE(verify_trust_block(block, chain.keys.public_key));
  // A legacy signature over v2 bytes does not cross over.
  auto v2_signed = block;
  // The payload hash stays the legacy one while the signed bytes take the v2 form. Hash and
  // signature then belong to different forms, and the pair must be refused.
  v2_signed.signature = *sign(chain.keys, trust_block_signed_bytes(block.payload_hash));
  EXPECT_EQ(verify_trust_block(v2_signed, chain.keys.public_key).error().kind, QorvError::Kind::SignatureVerification);
  block.posture_hash.reset();
  EXPECT_EQ(verify_trust_block(block, chain.keys.public_key).error().kind, QorvError::Kind::ChainIntegrity);
}

// A parent mismatch has two explanations. If another stored block descends from the same parent,
// the chain is forked; if the declared parent is found nowhere, a block was removed or replaced.
// The message must tell them apart, because only a fork can be settled by choosing a branch.
TEST(TrustChainTest, ParentMismatchTellsForkFromRemoval) {
  auto chain = signed_chain();
  issue(chain, "a", L::Supervised, std::nullopt, 1'700'000'100);
  issue(chain, "b", L::Supervised, std::nullopt, 1'700'000'200);
  issue(chain, "c", L::Supervised, std::nullopt, 1'700'000'300);

  // Block 1 replaced by another signed block onto the same parent: block 2 no longer links,
  // and nothing else shares a parent.
  auto replaced = chain;
  auto fork_source = chain;
  // Cutting the copy back to block 0 makes the next issue link to the same parent as the original
  // block 1.
  fork_source.blocks.resize(1);
  auto replacement = issue(fork_source, "b", L::Restricted);
  // Block 2 still carries the payload hash of the original block 1, which is now nowhere in the
  // chain.
  replaced.blocks[1] = replacement;
  const std::string id2 = chain.blocks[2].block_id.hyphenated();
  EXPECT_EQ(verify_text(replaced),
            kIntegrity + "block 2 parent hash mismatch — block 2 (" + id2 +
                ") declares a parent that is not the block before it and is not present anywhere in the stored "
                "chain. That is a REMOVED or REPLACED block — truncation or tampering — NOT a fork, and it is not "
                "resolvable by choosing a branch. Restore the store from a backup taken before the break");

  // Two writers appended onto the tip of block 0.
  auto forked = chain;
  // The stored order becomes block 0, the original block 1, then the replacement, and both of the
  // last two name block 0 as parent. The message follows stored order, not issue time: block 1 was
  // issued at 1'700'000'200, shown as 22:16:40, and block 2 at 1'700'000'100, shown as 22:15:00.
  forked.blocks.resize(2);
  forked.blocks.push_back(replacement);
  const auto& b1 = forked.blocks[1];
  const auto& b2 = forked.blocks[2];
  auto text = verify_text(forked);
  const std::string expected_head = kIntegrity + "block 2 parent hash mismatch — the chain is FORKED 2 ways. block 1 (" +
                                    b1.block_id.hyphenated() + ", agent b, issued 2023-11-14 22:16:40 UTC); block 2 (" +
                                    b2.block_id.hyphenated() + ", agent b, issued 2023-11-14 22:15:00 UTC) — ALL descend from block 0, so";
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
  const std::string expected_tail = "<one of: " + b1.block_id.hyphenated() + ", " + b2.block_id.hyphenated() +
                                    ">`. The branches you do not keep are ARCHIVED, not deleted";
  // Without this guard, a text shorter than the expected tail would wrap the unsigned offset
  // below, and substr would throw instead of the test failing cleanly.
  ASSERT_GE(text.size(), expected_tail.size());
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);

  // At index 0 the common predecessor is the genesis.
  auto root_fork = chain;
  root_fork.blocks.resize(1);
  root_fork.blocks.push_back(root_fork.blocks[0]);
  // The second block is a copy of block 0 and so also descends from the genesis. It gets another
  // id so that the two branches can be told apart.
  root_fork.blocks[1].block_id = replacement.block_id;
  EXPECT_NE(verify_text(root_fork).find("ALL descend from the genesis block"), std::string::npos);
}

TEST(TrustChainTest, VerifiedHeadUsesOnlyNewestUnexpiredGrant) {
  auto chain = signed_chain();
  issue(chain, "a", L::Autonomous);
  issue(chain, "a", L::Supervised, at_secs(1'700'001'000));
  issue(chain, "b", L::Full);
  struct Case {
    std::string agent;
    std::int64_t now;
    std::optional<L> level;
  };
  // Agent a first got Autonomous without expiry, then Supervised until 1'700'001'000. The newer
  // grant hides the older one even after it has run out. Names are compared with their case, so
  // "A" is an unknown agent.
  const Case cases[] = {
      {"a", 1'700'000'999, L::Supervised},
      {"a", 1'700'001'000, std::nullopt},  // an expiry equal to now has expired
      {"a", 1'700'002'000, std::nullopt},  // the older unexpiring grant does not count
      {"b", 1'700'002'000, L::Full},
      {"A", 1'700'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto head = verify_head(chain, c.agent, at_secs(c.now));
    // The result has two layers: the outer one says whether the chain verified, the inner one
    // whether the agent holds a valid grant. An agent without a grant is not an error here.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->has_value(), c.level.has_value()) << c.agent << " " << c.now;
    if (*head && c.level) {
      EXPECT_EQ((*head)->level, *c.level);
    }
  }
  // Where verify_head gives an empty result for the expired grant, the mint precondition gives an
  // error, so a caller cannot go on without a posture.
  auto mint = lineage_mint_precondition(chain, "a", at_secs(1'700'002'000));
  ASSERT_FALSE(mint);
  EXPECT_EQ(mint.error().to_string(),
            kIntegrity + "agent 'a' has no valid trust posture on this chain (unknown agent, or the latest grant has "
                         "expired) — refusing to mint a signed artifact");
  auto ok = lineage_mint_precondition(chain, "b", at_secs(1'700'002'000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "org-1");
  auto broken = chain;
  // The removed tip is agent b's grant. Asking for agent a must still fail, because the whole
  // chain has to verify before any answer counts.
  broken.blocks.pop_back();
  EXPECT_EQ(verify_head(broken, "a", at_secs(0)).error().kind, QorvError::Kind::ChainIntegrity);
}

// Postures met again reuse their JSON form: more postures than are kept, each seen
// twice in turn and changed in one member, must all hash as their own form does.
TEST(TrustChainTest, PostureHashFollowsEveryPostureSeenBefore) {
  std::vector<TrustPosture> postures;
  for (int level = 0; level <= 4; ++level) {
    TrustPosture p = posture_for_level(static_cast<L>(level));
    postures.push_back(p);
    // The change stays in p when the call limit is raised below, so each variant of a level
    // differs from the one before it in a single member. Five levels with three variants give 15
    // postures.
    p.constraints.allowed_tools = std::vector<std::string>{"t" + std::to_string(level)};
    postures.push_back(p);
    p.resource_limits.max_llm_calls += 1;
    postures.push_back(p);
  }
  // Computes the expected hash from scratch for each call: an object with expires_at and posture,
  // canonicalized and hashed with SHA-256. An absent expiry is written as null.
  auto expected_hash = [](const TrustPosture& p, const std::optional<core::Timestamp>& expiry) {
    std::string text = R"({"expires_at":)";
    text += expiry ? "\"" + core::format_rfc3339(*expiry, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero) + "\""
                   : std::string("null");
    text += R"(,"posture":)" + core::record_to_json(p) + "}";
    return crypto::sha256(*canonicalize(*core::JsonText::parse(text)));
  };
  // The second round meets each posture again after all the others have gone by. A stored form
  // that was handed to the wrong posture would show up as a wrong hash.
  for (int round = 0; round < 2; ++round) {
    for (const TrustPosture& p : postures) {
      for (const auto& expiry : {std::optional<core::Timestamp>(), std::optional<core::Timestamp>(at_secs(1'800'000'000))}) {
        EXPECT_EQ(posture_hash(p, expiry).value(), expected_hash(p, expiry)) << core::record_to_json(p);
      }
    }
  }
}

TEST(TrustChainTest, DefaultPosturesAndPermittedKinds) {
  using A = ActionType;
  EXPECT_TRUE(permitted_kinds_for_level(0).empty());
  EXPECT_EQ(permitted_kinds_for_level(1), std::vector<A>{A::LlmCall});
  EXPECT_EQ(permitted_kinds_for_level(2),
            (std::vector<A>{A::LlmCall, A::ToolCall, A::ExternalApiCall, A::DatabaseRead, A::DatabaseWrite}));
  // A level above the highest one is accepted and permits all ten kinds.
  EXPECT_EQ(permitted_kinds_for_level(200).size(), 10u);

  auto restricted = posture_for_level(L::Restricted);
  // An empty tool list and an absent one mean different things: Restricted may use no tools, while
  // the absent list of Supervised names no restriction.
  EXPECT_EQ(restricted.constraints.allowed_tools, std::vector<std::string>{});
  EXPECT_EQ(restricted.resource_limits, (ResourceLimits{5, 0, 8192, 30}));
  auto supervised = posture_for_level(L::Supervised);
  EXPECT_FALSE(supervised.constraints.allowed_tools.has_value());
  EXPECT_TRUE(supervised.constraints.allow_network && supervised.constraints.allow_state_mutation);
  EXPECT_FALSE(supervised.constraints.allow_filesystem);
  EXPECT_EQ(posture_for_level(L::Full).resource_limits.max_llm_calls, kUnlimited);
  EXPECT_EQ(posture_for_level(L::Autonomous).constraints.max_context_tokens, 65536u);
}

TEST(TrustChainTest, VerdictOnPosture) {
  const ResourceLimits five_calls{5, 0, kUnlimited, kUnlimited};
  struct Case {
    ActionType action;
    std::uint8_t level;
    ResourceUsage usage;
    ResourceLimits limits;
    V kind;
    std::string reason;
  };
  // The verdict follows the highest ratio of usage to limit: 4 of 5 calls is 80% and flagged, 5 of
  // 5 is held, 1 of 5 is approved. Too low a level blocks whatever the usage. Limits of zero add
  // nothing to the peak, so a usage of 9 reads as 0%. In the row with 17 of 20 and 170 of 200 both
  // ratios are 85%, and the later one, total_tokens, is named.
  const Case cases[] = {
      {ActionType::ToolCall, 1, {}, five_calls, V::Blocked, "requires trust level 2, current: 1"},
      {ActionType::LlmCall, 1, {4, 0, 0, 0}, five_calls, V::Flagged, "llm_calls approaching limit"},
      {ActionType::LlmCall, 1, {5, 0, 0, 0}, five_calls, V::Held, "llm_calls at 100% of limit"},
      {ActionType::LlmCall, 1, {1, 0, 0, 0}, five_calls, V::AutoApproved, "within safe bounds (20% peak utilization)"},
      {ActionType::LlmCall, 1, {9, 9, 9, 9}, {0, 0, 0, 0}, V::AutoApproved, "within safe bounds (0% peak utilization)"},
      {ActionType::LlmCall, 4, {9, 9, 9, 9}, {kUnlimited, kUnlimited, kUnlimited, kUnlimited}, V::AutoApproved,
       "resource limits are unlimited"},
      {ActionType::LlmCall, 2, {0, 17, 170, 0}, {10, 20, 200, 10}, V::Flagged, "total_tokens approaching limit"},
      // 0.125% rounds to the even 12.
      {ActionType::LlmCall, 2, {1, 0, 0, 0}, {8, 0, 0, 0}, V::AutoApproved, "within safe bounds (12% peak utilization)"},
      {ActionType::LlmCall, 2, {0, 0, 0, 30}, {8, 0, 0, 10}, V::Held, "execution_secs at 300% of limit"},
  };
  for (const auto& c : cases) {
    auto v = verify_against_posture(VerificationConfig{}, c.action, c.level, c.usage, c.limits);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, c.kind) << c.reason;
    EXPECT_EQ(v->reason, c.reason);
    // A hold id is expected for held actions alone; flagged and blocked ones have none.
    EXPECT_EQ(v->hold_id.has_value(), c.kind == V::Held);
  }
  auto flagged = verify_against_posture(VerificationConfig{}, ActionType::LlmCall, 1, {4, 0, 0, 0}, five_calls);
  // The utilization is a fraction, 4 / 5 = 0.8, while the reason texts give percentages.
  EXPECT_DOUBLE_EQ(flagged->utilization, 0.8);
}

}  // namespace
}  // namespace rudivir::qorv
