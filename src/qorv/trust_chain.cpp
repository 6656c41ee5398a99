/*
 * Builds and checks a hash-linked list of signed blocks. sign_genesis has to run first, because
 * the first block takes the genesis hash as its parent; later blocks name the payload hash before
 * them, and an append re-signs a head commitment over block count and tip. Checking retraces that
 * path: genesis, links and blocks in order, then the head, and verify_head reads an agent's
 * posture after that. Issuing and checking share the same pre-image helpers, so changing those
 * texts stops signed blocks from verifying. The level tables and the usage verdict work without a
 * chain.
 */
#include "qorv/trust_chain.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "crypto/sha.h"
#include "qorv/canonical.h"
#include "qorv/enum_reader.h"
#include "qorv/parallel_checks.h"
#include "qorv/reasoning.h"

namespace rudivir::qorv {

namespace {

// Time form used inside hashed texts. Another fraction or zone style would change the digests, so
// existing blocks would no longer match their hashes.
std::string offset_time(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

// "2023-11-14 22:13:20.123 UTC": the issue time in the fork diagnosis.
std::string display_time(core::Timestamp t) {
  // Relies on the fixed layout of the default form: index 10 holds the 'T' between date and time,
  // and the last character is the 'Z' that " UTC" replaces.
  std::string text = core::format_rfc3339(t);
  text[10] = ' ';
  text.pop_back();
  text += " UTC";
  return text;
}

// Writes the text whose SHA-256 becomes the payload hash. Posture and expiry are not written
// themselves; they are bound through posture_hash, which covers both. With v2 set, the version and
// the reasoning hash are added, so the two forms of one block hash differently.
std::expected<std::string, QorvError> block_preimage(const TrustBlock& block, bool v2) {
  auto constraints = json_form(block.constraints);
  if (!constraints) return std::unexpected(constraints.error());
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("agent_id");
  w.string(block.agent_id);
  w.key("block_id");
  w.string(block.block_id.hyphenated());
  w.key("constraints");
  w.raw(constraints->text());
  w.key("issued_at");
  w.string(offset_time(block.issued_at));
  w.key("issued_by");
  w.string(block.issued_by);
  w.key("parent_hash");
  w.string(to_hex(block.parent_hash));
  // The key is left out when there is no attestation, whereas a missing reasoning hash below is
  // written as null. The two absences therefore look different in the hashed text.
  if (block.posture_hash) {
    w.key("posture_hash");
    w.string(to_hex(*block.posture_hash));
  }
  if (v2) {
    w.key("preimage_version");
    w.string(kTrustBlockPreimageVersion);
    w.key("reasoning_trace_hash");
    if (block.reasoning_trace_hash) {
      w.string(to_hex(*block.reasoning_trace_hash));
    } else {
      w.null();
    }
  }
  w.key("trust_level");
  w.string(enum_name(block.trust_level));
  w.end_object();
  return canonicalize_written(std::move(out));
}

// The hash the next block must name as its parent. With no blocks this dereferences genesis_hash,
// so callers must have set it before.
const Hash32& tip_of(const TrustChain& chain) {
  return chain.blocks.empty() ? *chain.genesis_hash : chain.blocks.back().payload_hash;
}

// Signs the chain as it stands, so blocks and genesis_hash must be updated before the call. The
// count and the tip both enter the digest.
std::expected<Signature64, QorvError> sign_head(const TrustChain& chain) {
  const Hash32 digest = chain_head_digest(chain.blocks.size(), tip_of(chain));
  return sign(chain.keys, crypto::ByteView(digest));
}

// Whole percent, rounded: 0.956 gives "96".
std::string percent(double peak) { return fmt::format("{:.0f}", peak * 100.0); }

// Tells a fork left by concurrent writers from a removed or replaced block.
std::string parent_mismatch_diagnosis(const std::vector<TrustBlock>& blocks, const Hash32& genesis_hash,
                                      std::size_t failing) {
  // Groups block indexes by declared parent, in ascending order. A parent with two or more
  // children is a fork; tips maps a payload hash back to its block index, the first one if a hash
  // occurs twice.
  std::map<Hash32, std::vector<std::size_t>> children;
  std::map<Hash32, std::size_t> tips;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    children[blocks[i].parent_hash].push_back(i);
    tips.emplace(blocks[i].payload_hash, i);
  }
  // Takes the earliest fork whose parent is the genesis or a stored block. Example: blocks 1 and 2
  // both name block 0, so the walk fails at 2; at j = 1 the siblings are {1, 2} and the message
  // says "FORKED 2 ways" from "block 0".
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    const auto& siblings = children[blocks[j].parent_hash];
    // The front() test handles a sibling group once, at its first member.
    if (siblings.size() < 2 || siblings.front() != j) continue;
    std::string fork_point;
    if (blocks[j].parent_hash == genesis_hash) {
      fork_point = "the genesis block";
    } else if (auto tip = tips.find(blocks[j].parent_hash); tip != tips.end()) {
      fork_point = fmt::format("block {}", tip->second);
    } else {
      // Siblings whose shared parent is not stored do not prove a fork, so the search goes on and
      // may end in the removed-block message.
      continue;
    }
    std::string heads;
    std::string ids;
    for (std::size_t k : siblings) {
      const auto& b = blocks[k];
      if (!heads.empty()) heads += "; ";
      heads += fmt::format("block {} ({}, agent {}, issued {})", k, b.block_id.hyphenated(), b.agent_id,
                           display_time(b.issued_at));
      if (!ids.empty()) ids += ", ";
      ids += b.block_id.hyphenated();
    }
    return fmt::format(
        "the chain is FORKED {} ways. {} — ALL descend from {}, so the stored chain holds several owner-signed "
        "branches from one predecessor: the residue of concurrent writers. This is NOT tampering and NOT a "
        "truncation, and it is NOT repairable by `--repair-head`, which correctly refuses a branch it cannot prove "
        "follows on from the committed tip. Choose which branch to keep, explicitly: `qorv verify-chain --agent-id "
        "<id> --resolve-fork --keep-block <one of: {}>`. The branches you do not keep are ARCHIVED, not deleted",
        siblings.size(), heads, fork_point, ids);
  }
  return fmt::format(
      "block {} ({}) declares a parent that is not the block before it and is not present anywhere in the stored "
      "chain. That is a REMOVED or REPLACED block — truncation or tampering — NOT a fork, and it is not resolvable "
      "by choosing a branch. Restore the store from a backup taken before the break",
      failing, blocks[failing].block_id.hyphenated());
}

}  // namespace

Hash32 chain_head_digest(std::uint64_t block_count, const Hash32& tip) {
  return crypto::sha256(chain_head_preimage(block_count, tip));
}

// Fills the derived fields in dependency order: the genesis digest, its signature, then the head
// commitment. genesis_hash has to be stored before sign_head, which reads it as the tip of a chain
// without blocks.
std::expected<TrustChain, QorvError> sign_genesis(TrustChain chain) {
  if (!chain.genesis) return std::unexpected(QorvError::invalid_genesis("no genesis block set"));
  auto form = json_form(*chain.genesis);
  if (!form) return std::unexpected(form.error());
  auto digest = canonical_digest(*form);
  if (!digest) return std::unexpected(digest.error());
  auto signature = sign(chain.keys, crypto::ByteView(*digest));
  if (!signature) return std::unexpected(signature.error());
  chain.genesis_hash = *digest;
  chain.genesis_signature = *signature;
  auto head = sign_head(chain);
  if (!head) return std::unexpected(head.error());
  chain.head_commitment = *head;
  return chain;
}

// Indexed by the enumerator's numeric value, so the table must keep the order of ActionType and
// gain an entry when a kind is added; a value of 10 or more would read past the end.
std::uint8_t minimum_trust_level(ActionType type) noexcept {
  static constexpr std::array<std::uint8_t, 10> kMinimum{1, 2, 2, 3, 3, 2, 2, 3, 4, 4};
  return kMinimum[static_cast<std::size_t>(type)];
}

// Filters by minimum level. Level 2, for example, yields codes 0, 1, 2, 5 and 6, whose table
// entries are 1 or 2.
std::vector<ActionType> permitted_kinds_for_level(std::uint8_t level) {
  std::vector<ActionType> kinds;
  if (level == 0) return kinds;
  for (std::size_t code = 0; code < TrustEnumTraits<ActionType>::names.size(); ++code) {
    const auto type = static_cast<ActionType>(code);
    if (minimum_trust_level(type) <= level) kinds.push_back(type);
  }
  return kinds;
}

// Looks up the defaults by the level's numeric value, which must be 0 to 4 to stay inside the five
// rows. Capabilities come from permitted_kinds_for_level, so they follow the minimum-level table
// and not these rows.
TrustPosture posture_for_level(TrustPostureLevel level) {
  struct Row {
    bool tools_listed;
    std::uint64_t context;
    bool network, filesystem, code, mutation, delegation;
    std::uint64_t llm, tools, tokens, secs;
  };
  static constexpr std::array<Row, 5> kRows{{
      {true, 0, false, false, false, false, false, 0, 0, 0, 0},
      {true, 4096, false, false, false, false, false, 5, 0, 8192, 30},
      {false, 16384, true, false, false, true, false, 50, 20, 100000, 300},
      {false, 65536, true, true, false, true, true, 500, 200, 1000000, 3600},
      {false, 131072, true, true, true, true, true, kUnlimited, kUnlimited, kUnlimited, kUnlimited},
  }};
  const auto index = static_cast<std::uint8_t>(level);
  const Row& row = kRows[index];
  TrustPosture posture;
  posture.level = level;
  posture.capabilities = permitted_kinds_for_level(index);
  auto& c = posture.constraints;
  // Makes the list present but empty for levels 0 and 1; the other levels leave it unset, which is
  // a different value and so gives a different posture hash.
  if (row.tools_listed) c.allowed_tools.emplace();
  c.max_context_tokens = row.context;
  c.allow_network = row.network;
  c.allow_filesystem = row.filesystem;
  c.allow_code_execution = row.code;
  c.allow_state_mutation = row.mutation;
  c.allow_delegation = row.delegation;
  c.reasoning_required = false;
  posture.resource_limits = ResourceLimits{row.llm, row.tools, row.tokens, row.secs};
  return posture;
}

namespace {

// The JSON form of a posture. A chain's blocks mostly grant a few postures (the level
// defaults), and the form depends on the posture's value alone, so each thread keeps the
// small forms it made last and reuses one for an equal posture instead of writing and
// reading it again.
std::expected<core::JsonText, QorvError> posture_form(const TrustPosture& posture) {
  struct Kept {
    TrustPosture posture;
    core::JsonText form;
  };
  constexpr std::size_t kKeptForms = 8;
  constexpr std::size_t kKeptFormBytes = 4096;
  // One cache per thread needs no lock. Eight entries of at most 4096 bytes of text bound what it
  // holds.
  thread_local std::vector<Kept> kept;  // oldest first
  // Searches from the newest entry. A hit does not move the entry, so eviction follows insertion
  // order and not last use.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it->posture == posture) return it->form;
  }
  auto form = json_form(posture);
  // Errors and oversized forms are returned but not kept.
  if (form && form->text().size() <= kKeptFormBytes) {
    if (kept.size() == kKeptForms) kept.erase(kept.begin());
    kept.push_back(Kept{posture, *form});
  }
  return form;
}

}  // namespace

// Hashes posture and expiry together, so extending, shortening or removing the expiry changes the
// attestation just as changing the posture does. No expiry is written as null rather than left
// out.
std::expected<Hash32, QorvError> posture_hash(const TrustPosture& posture,
                                              const std::optional<core::Timestamp>& expires_at) {
  auto form = posture_form(posture);
  if (!form) return std::unexpected(form.error());
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("expires_at");
  if (expires_at) {
    w.string(offset_time(*expires_at));
  } else {
    w.null();
  }
  w.key("posture");
  w.raw(form->text());
  w.end_object();
  auto text = canonicalize_written(std::move(out));
  if (!text) return std::unexpected(text.error());
  return crypto::sha256(*text);
}

std::expected<std::string, QorvError> trust_block_v2_preimage(const TrustBlock& block) {
  if (!block.posture_hash) {
    return std::unexpected(QorvError::chain_integrity("v2 pre-image requires a posture attestation"));
  }
  return block_preimage(block, true);
}

std::expected<std::string, QorvError> trust_block_legacy_preimage(const TrustBlock& block) {
  return block_preimage(block, false);
}

// Builds the block in the order its hashes depend on: posture hash, pre-image, payload hash,
// signature. Nothing touches the chain until the block is signed. Two copies of a chain extended
// from the same tip give two blocks with one parent, the fork that parent_mismatch_diagnosis
// describes.
std::expected<TrustBlock, QorvError> issue_trust(TrustChain& chain, std::string agent_id, TrustPosture posture,
                                                 ConstraintDimensions constraints,
                                                 std::optional<core::Timestamp> expires_at, const Clock& clock) {
  if (!chain.genesis || !chain.genesis_hash) return std::unexpected(QorvError::empty_chain());
  TrustBlock block;
  block.parent_hash = tip_of(chain);
  auto id = new_record_id();
  if (!id) return std::unexpected(id.error());
  block.block_id = *id;
  block.agent_id = std::move(agent_id);
  block.trust_level = posture.level;
  block.issued_by = chain.genesis->org_id;
  block.issued_at = clock();
  // Must come before the posture is moved into the block, since the hash reads the same object.
  auto attested = posture_hash(posture, expires_at);
  if (!attested) return std::unexpected(attested.error());
  block.posture_hash = *attested;
  block.posture = std::move(posture);
  block.constraints = std::move(constraints);
  block.expires_at = expires_at;
  auto preimage = trust_block_v2_preimage(block);
  if (!preimage) return std::unexpected(preimage.error());
  block.payload_hash = crypto::sha256(*preimage);
  auto signature = sign(chain.keys, trust_block_signed_bytes(block.payload_hash));
  if (!signature) return std::unexpected(signature.error());
  block.signature = *signature;

  // The block goes in first because sign_head reads the count and tip from the chain. If that
  // signing fails, the block is taken out again, so blocks and the old commitment still agree.
  chain.blocks.push_back(block);
  auto head = sign_head(chain);
  if (!head) {
    chain.blocks.pop_back();
    return std::unexpected(head.error());
  }
  chain.head_commitment = *head;
  return block;
}

// Decides in fixed order: trust level, unlimited limits, then the highest share of a limit used.
// An agent below the minimum level is blocked even when its limits are unlimited.
std::expected<VerificationVerdict, QorvError> verify_against_posture(const VerificationConfig& config,
                                                                     ActionType action, std::uint8_t current_level,
                                                                     const ResourceUsage& usage,
                                                                     const ResourceLimits& limits) {
  VerificationVerdict verdict;
  verdict.action = action;
  const std::uint8_t minimum = minimum_trust_level(action);
  if (current_level < minimum) {
    verdict.kind = VerificationVerdict::Kind::Blocked;
    verdict.reason = fmt::format("requires trust level {}, current: {}", minimum, current_level);
    return verdict;
  }
  if (limits.max_llm_calls == kUnlimited && limits.max_tool_calls == kUnlimited &&
      limits.max_total_tokens == kUnlimited && limits.max_execution_secs == kUnlimited) {
    verdict.kind = VerificationVerdict::Kind::AutoApproved;
    verdict.reason = "resource limits are unlimited";
    return verdict;
  }
  // Row order matters for ties. With limits of 500 LLM calls and 200 tool calls, usage of 400 and
  // 160 puts both at 0.8, and the verdict names tool_calls.
  const std::array<std::tuple<std::uint64_t, std::uint64_t, std::string_view>, 4> rows{{
      {usage.llm_calls, limits.max_llm_calls, "llm_calls"},
      {usage.tool_calls, limits.max_tool_calls, "tool_calls"},
      {usage.total_tokens, limits.max_total_tokens, "total_tokens"},
      {usage.execution_secs, limits.max_execution_secs, "execution_secs"},
  }};
  double peak = 0.0;
  std::string_view name = "none";
  bool any = false;
  for (const auto& [used, limit, row_name] : rows) {
    // Zero would divide by zero, and an unlimited row has no meaningful share, so neither counts
    // towards the peak. If no row counts, the peak stays 0 and the name "none".
    if (limit == 0 || limit == kUnlimited) continue;
    const double u = static_cast<double>(used) / static_cast<double>(limit);
    // Later rows win ties.
    if (!any || u >= peak) {
      peak = u;
      name = row_name;
      any = true;
    }
  }
  // The hold test comes first because, with the default thresholds, a peak of 0.95 or more also
  // passes the flag test. 19 of 20 calls is held, 16 of 20 is flagged.
  if (peak >= config.hold_threshold) {
    auto hold = new_record_id();
    if (!hold) return std::unexpected(hold.error());
    verdict.kind = VerificationVerdict::Kind::Held;
    verdict.reason = fmt::format("{} at {}% of limit", name, percent(peak));
    verdict.hold_id = *hold;
  } else if (peak >= config.flag_threshold) {
    verdict.kind = VerificationVerdict::Kind::Flagged;
    verdict.reason = fmt::format("{} approaching limit", name);
    verdict.utilization = peak;
  } else {
    verdict.kind = VerificationVerdict::Kind::AutoApproved;
    verdict.reason = fmt::format("within safe bounds ({}% peak utilization)", percent(peak));
  }
  return verdict;
}

// Recomputes each hash from the block's contents before checking the signature over it. It does
// not look at the parent link's target; verify_blocks does that.
std::expected<void, QorvError> verify_trust_block(const TrustBlock& block, const Hash32& public_key) {
  if (auto limits = check_record_digest_limits(block); !limits) return limits;
  if (!block.posture_hash) {
    return std::unexpected(QorvError::chain_integrity(
        "missing posture attestation — unattested (pre-F5) block rejected; re-issue required"));
  }
  // The pre-image holds just the stored posture hash, so this comparison is what ties the actual
  // posture and expiry to the signed block.
  auto attested = posture_hash(block.posture, block.expires_at);
  if (!attested) return std::unexpected(attested.error());
  if (*attested != *block.posture_hash) {
    return std::unexpected(QorvError::chain_integrity("posture attestation hash mismatch"));
  }
  auto v2 = trust_block_v2_preimage(block);
  if (!v2) return std::unexpected(v2.error());
  // The matching hash selects the form, as no version field is read from the block. A v2 block is
  // signed over trust_block_signed_bytes, a legacy one over the bare payload hash, so the two
  // branches must not share a signature check.
  if (crypto::sha256(*v2) == block.payload_hash) {
    if (auto ok = verify_signature(block.signature, public_key, trust_block_signed_bytes(block.payload_hash)); !ok) {
      return ok;
    }
  } else {
    auto legacy = trust_block_legacy_preimage(block);
    if (!legacy) return std::unexpected(legacy.error());
    if (crypto::sha256(*legacy) != block.payload_hash) {
      return std::unexpected(QorvError::chain_integrity("payload hash mismatch"));
    }
    if (auto ok = verify_signature(block.signature, public_key, crypto::ByteView(block.payload_hash)); !ok) return ok;
  }
  // Trace, hash and signature count as one unit: all three are checked, all three absent is
  // accepted, and a partial set is an error.
  const bool trace = block.reasoning_trace.has_value();
  if (trace && block.reasoning_trace_hash && block.reasoning_signature) {
    auto content = reasoning_content_hash(*block.reasoning_trace);
    if (!content) return std::unexpected(content.error());
    if (*content != *block.reasoning_trace_hash) {
      return std::unexpected(QorvError::chain_integrity("reasoning trace hash mismatch"));
    }
    return verify_signature(*block.reasoning_signature, public_key, reasoning_signed_bytes(*content));
  }
  if (!trace && !block.reasoning_trace_hash && !block.reasoning_signature) return {};
  return std::unexpected(QorvError::chain_integrity(
      "incomplete reasoning binding (trace/hash/signature must be all-present or all-absent)"));
}


// Checks the genesis first, as its hash is the parent expected of block 0. An empty block list
// passes once the genesis does.
std::expected<void, QorvError> verify_blocks(const GenesisBlock& genesis, const Hash32& genesis_hash,
                                             const Signature64& genesis_signature,
                                             const std::vector<TrustBlock>& blocks, const Hash32& public_key) {
  if (blocks.size() > kMaxChainBlocks) {
    return std::unexpected(QorvError::resource_limit_exceeded("chain_block_count", kMaxChainBlocks, blocks.size()));
  }
  auto form = json_form(genesis);
  if (!form) return std::unexpected(form.error());
  auto digest = checked_digest(*form);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != genesis_hash) return std::unexpected(QorvError::chain_integrity("genesis block hash mismatch"));
  if (auto ok = verify_signature(genesis_signature, public_key, crypto::ByteView(genesis_hash)); !ok) return ok;
  // Long chains have their blocks checked on a few threads; the links are then walked in
  // order, so the error reported is the one a sequential walk meets first.
  std::vector<std::expected<void, QorvError>> checked;
  // Below the threshold checked stays empty, which tells the loop to verify each block itself.
  if (blocks.size() >= kParallelSignatureCheckMinItems) {
    checked = check_in_parallel(
        blocks.size(), [&](std::size_t i) { return verify_trust_block(blocks[i], public_key); },
        "verifying a trust block");
  }
  const Hash32* expected_parent = &genesis_hash;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The link is tested before the block's own result. If block 2 is invalid and block 3 has a
    // wrong parent, block 2 is reported; if both faults are in block 3, the parent mismatch is.
    if (blocks[i].parent_hash != *expected_parent) {
      return std::unexpected(QorvError::chain_integrity(fmt::format(
          "block {} parent hash mismatch — {}", i, parent_mismatch_diagnosis(blocks, genesis_hash, i))));
    }
    if (!checked.empty()) {
      if (!checked[i]) return std::unexpected(std::move(checked[i]).error());
    } else if (auto ok = verify_trust_block(blocks[i], public_key); !ok) {
      return ok;
    }
    // Set after the block has passed, so the next link is compared with a payload hash already
    // matched to its contents.
    expected_parent = &blocks[i].payload_hash;
  }
  return {};
}

// Catches what the links cannot: dropping the last of three blocks leaves a valid chain of two,
// but the signature covers count 3 and the third hash, so the digest for count 2 does not match.
std::expected<void, QorvError> verify_head_commitment(const TrustChain& chain) {
  if (!chain.head_commitment) return std::unexpected(QorvError::chain_integrity("missing chain head commitment"));
  const Hash32 digest = chain_head_digest(chain.blocks.size(), tip_of(chain));
  if (!verify_signature(*chain.head_commitment, chain.keys.public_key, crypto::ByteView(digest))) {
    return std::unexpected(
        QorvError::chain_integrity("chain head commitment mismatch (truncation or rollback detected)"));
  }
  return {};
}

// Tests the three genesis fields before dereferencing them, and checks the blocks before the head
// so that a broken block gets its more specific error.
std::expected<void, QorvError> verify_chain(const TrustChain& chain) {
  if (!chain.genesis || !chain.genesis_hash || !chain.genesis_signature) {
    return std::unexpected(QorvError::empty_chain());
  }
  if (auto ok = verify_blocks(*chain.genesis, *chain.genesis_hash, *chain.genesis_signature, chain.blocks,
                              chain.keys.public_key);
      !ok) {
    return ok;
  }
  return verify_head_commitment(chain);
}

std::expected<std::optional<TrustPosture>, QorvError> verify_head(const TrustChain& chain, std::string_view agent_id,
                                                                  core::Timestamp now) {
  if (auto ok = verify_chain(chain); !ok) return std::unexpected(ok.error());
  // Walks from the newest block, and the agent's first match decides. An expired newest grant
  // gives no posture even if an older one is still valid.
  for (auto it = chain.blocks.rbegin(); it != chain.blocks.rend(); ++it) {
    if (it->agent_id != agent_id) continue;
    // The expiry instant itself counts as expired: a grant ending at 12:00:00 is valid just before
    // then, not at it.
    if (!it->expires_at || now < *it->expires_at) return std::optional<TrustPosture>(it->posture);
    return std::optional<TrustPosture>();
  }
  return std::optional<TrustPosture>();
}

std::expected<std::pair<std::string, TrustPosture>, QorvError> lineage_mint_precondition(const TrustChain& chain,
                                                                                        std::string_view agent_id,
                                                                                        core::Timestamp now) {
  // Tested ahead of verify_head, which would report the same state as an empty chain instead of a
  // missing issuer.
  if (!chain.genesis) {
    return std::unexpected(QorvError::invalid_genesis("chain has no genesis block; no issuer for an L2 mint"));
  }
  auto head = verify_head(chain, agent_id, now);
  if (!head) return std::unexpected(head.error());
  // A chain that verifies but holds no valid posture for the agent becomes an error here, while
  // verify_head returns it as an empty optional.
  if (!*head) {
    return std::unexpected(QorvError::chain_integrity(
        fmt::format("agent '{}' has no valid trust posture on this chain (unknown agent, or the latest grant has "
                    "expired) — refusing to mint a signed artifact",
                    agent_id)));
  }
  // The posture is verify_head's own copy, so moving it out leaves the chain untouched.
  return std::pair<std::string, TrustPosture>(chain.genesis->org_id, std::move(**head));
}

}  // namespace rudivir::qorv
