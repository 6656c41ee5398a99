/*
 * Creates, signs, verifies and revokes delegations. Signer and verifier both rebuild the signed
 * bytes from the record's fields, so issuing and checking meet in delegation_signing_payload,
 * which writes the canonical text directly and falls back to a slower general road for text it
 * cannot take. A chain keeps its records in one map keyed by id and linked by parent id; issuing
 * checks a new record against its parent before signing, and verification repeats those checks
 * over the stored records. Revocation sets a flag on a record and its descendants and keeps them
 * in the map. The flag and the embedded public key are not among the signed members.
 */
#include "qorv/delegation.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "core/record.h"
#include "crypto/hex.h"
#include "qorv/canonical.h"
#include "qorv/multi_sig_check.h"
#include "qorv/parallel_checks.h"
#include "qorv/reasoning.h"
#include "qorv/tightening.h"

namespace rudivir::qorv {
namespace {

// Both payload roads spell times through this helper. A different zone or fraction form would
// change the signed bytes, and signatures made earlier would no longer verify.
std::string plus_zero_time(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

QorvError integrity(std::string text) { return QorvError::chain_integrity(std::move(text)); }

}  // namespace

namespace {

// The canonical pre-image written directly: members in key-byte order, the texts with the
// canonical escapes. Every member but the free texts is ASCII by construction; a free
// text that is not valid UTF-8 gives nullopt and the general road decides.
std::optional<std::string> one_pass_signing_payload(const DelegationRecord& r) {
  const SigningPayloadVersion version = r.signing_payload_version;
  // True for V2Complete and V3Complete alike: V3Complete signs everything V2Complete does and adds
  // the two policy members further down.
  const bool v2 = version != SigningPayloadVersion::V1Legacy;
  std::string out;
  out.reserve(640);
  // For top-level members only. The comma test works because `out` holds just the opening brace
  // before the first member; nested objects carry their commas in their literals. Nothing sorts
  // the result, so the calls below must stay in key-byte order: delegate, delegation_id,
  // delegator.
  auto key = [&out](std::string_view name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  // Writes without escaping, so it may only take text that can hold no quote, backslash, control
  // or non-ASCII character: enum names, hex, identifiers and times. Caller-supplied text goes
  // through append_canonical_utf8.
  auto ascii = [&out](std::string_view text) {
    out += '"';
    out += text;
    out += '"';
  };
  auto boolean = [&out](bool b) { out += b ? "true" : "false"; };
  // The longest value, 18446744073709551615, has 20 digits, so 24 bytes suffice and to_chars
  // cannot run out of room. It writes no terminator; the returned pointer marks the end.
  auto number = [&out](std::uint64_t n) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, n).ptr);
  };
  // On false `out` holds a half-written list, so the caller has to drop the whole payload and not
  // go on appending.
  auto texts = [&out](const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += ',';
      if (!append_canonical_utf8(out, list[i])) return false;
    }
    out += ']';
    return true;
  };
  out += '{';
  key("capabilities");
  out += '[';
  for (std::size_t i = 0; i < r.capabilities.size(); ++i) {
    if (i != 0) out += ',';
    ascii(enum_name(r.capabilities[i]));
  }
  out += ']';
  // These nested members are spelled out by hand, while the general road takes them from the
  // record's field table. A field added to the constraints, resource limits or scope must also be
  // added here in its sorted place, or the two roads would sign different bytes for one record.
  if (v2) {
    const ConstraintDimensions& c = r.constraints;
    key("constraints");
    out += "{\"allow_code_execution\":";
    boolean(c.allow_code_execution);
    out += ",\"allow_delegation\":";
    boolean(c.allow_delegation);
    out += ",\"allow_filesystem\":";
    boolean(c.allow_filesystem);
    out += ",\"allow_network\":";
    boolean(c.allow_network);
    out += ",\"allow_state_mutation\":";
    boolean(c.allow_state_mutation);
    out += ",\"allowed_tools\":";
    if (c.allowed_tools) {
      if (!texts(*c.allowed_tools)) return std::nullopt;
    } else {
      out += "null";
    }
    out += ",\"max_context_tokens\":";
    number(c.max_context_tokens);
    out += ",\"reasoning_required\":";
    boolean(c.reasoning_required);
    out += '}';
  }
  key("created_at");
  ascii(plus_zero_time(r.created_at));
  key("delegate");
  if (!append_canonical_utf8(out, r.delegate)) return std::nullopt;
  key("delegation_id");
  ascii(r.delegation_id.hyphenated());
  key("delegator");
  if (!append_canonical_utf8(out, r.delegator)) return std::nullopt;
  // An unset dimension scope leaves no member at all, whereas an unset expiry or parent is written
  // as null. Each form is part of the signed bytes, so one cannot be swapped for the other without
  // invalidating signatures.
  if (r.dimension_scope) {
    key("dimension_scope");
    out += '[';
    bool first = true;
    // Array elements are not sorted by canonicalisation, so this iteration order has to be the
    // order DimensionNameSet::write gives on the general road.
    for (DimensionName name : *r.dimension_scope) {
      if (!first) out += ',';
      first = false;
      ascii(enum_name(name));
    }
    out += ']';
  }
  key("expires_at");
  if (r.expires_at) {
    ascii(plus_zero_time(*r.expires_at));
  } else {
    out += "null";
  }
  // The bare flag is written for a policy under any version; only V3Complete also covers the
  // policy's threshold and signers.
  if (r.multi_sig_policy) {
    key("multi_sig");
    out += "true";
  }
  if (version == SigningPayloadVersion::V3Complete) {
    // Dereferences the policy unchecked, relying on delegation_signing_payload having refused a
    // V3Complete record without one. Sorting a copy makes the bytes independent of the order in
    // which the signers are listed and leaves the record as it was.
    std::vector<Hash32> signers = r.multi_sig_policy->authorized_signers;
    std::sort(signers.begin(), signers.end());
    key("multi_sig_authorized_signers");
    out += '[';
    for (std::size_t i = 0; i < signers.size(); ++i) {
      if (i != 0) out += ',';
      ascii(crypto::hex_encode(crypto::ByteView(signers[i])));
    }
    out += ']';
    key("multi_sig_threshold");
    number(r.multi_sig_policy->threshold);
  }
  key("parent_delegation_id");
  if (r.parent_delegation_id) {
    ascii(r.parent_delegation_id->hyphenated());
  } else {
    out += "null";
  }
  if (v2) {
    key("reasoning_trace_hash");
    if (r.reasoning_trace_hash) {
      ascii("sha256:" + crypto::hex_encode(crypto::ByteView(*r.reasoning_trace_hash)));
    } else {
      out += "null";
    }
    const ResourceLimits& l = r.resource_limits;
    key("resource_limits");
    out += "{\"max_execution_secs\":";
    number(l.max_execution_secs);
    out += ",\"max_llm_calls\":";
    number(l.max_llm_calls);
    out += ",\"max_tool_calls\":";
    number(l.max_tool_calls);
    out += ",\"max_total_tokens\":";
    number(l.max_total_tokens);
    out += '}';
    key("scope");
    out += "{\"domain\":";
    if (!append_canonical_utf8(out, r.scope.domain)) return std::nullopt;
    out += ",\"max_financial_cents\":";
    if (r.scope.max_financial_cents) {
      number(*r.scope.max_financial_cents);
    } else {
      out += "null";
    }
    out += ",\"operations\":";
    if (!texts(r.scope.operations)) return std::nullopt;
    out += '}';
    key("signing_payload_version");
    ascii(enum_name(version));
  }
  out += '}';
  return out;
}

}  // namespace

namespace internal {

// A cheap sufficient test that spares writing the record as JSON. Its ceilings sit below the
// digest limits (400 list entries against 500, 1,000,000 text bytes against 10,000,000) to leave
// room for the keys and fixed members it does not count. False proves nothing: a record with one
// accented letter, or a list of 450, merely goes to check_record_digest_limits, which decides.
bool plainly_within_digest_limits(const DelegationRecord& r) {
  constexpr std::size_t kList = 400, kBytes = 1'000'000;
  // A trace and a bundle hold content this test does not measure, so a record with either takes
  // the full check.
  if (r.reasoning_trace || r.multi_sig_bundle) return false;
  if (r.multi_sig_policy && r.multi_sig_policy->authorized_signers.size() > kList) return false;
  std::size_t bytes = 0;
  bool ascii = true;
  auto text = [&](const std::string& t) {
    bytes += t.size();
    // Pure ASCII is valid UTF-8, which spares a decoder here.
    for (const char c : t) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  };
  auto texts = [&](const std::vector<std::string>& list) {
    if (list.size() > kList) return false;
    for (const auto& t : list) text(t);
    return true;
  };
  if (r.capabilities.size() > kList || !texts(r.scope.operations)) return false;
  if (r.constraints.allowed_tools && !texts(*r.constraints.allowed_tools)) return false;
  text(r.delegator);
  text(r.delegate);
  text(r.scope.domain);
  return ascii && bytes <= kBytes;
}

}  // namespace internal

// The one entry for signing and verifying. The policy check comes first because the direct writer
// dereferences the policy for V3Complete. For a record both roads can write, they must agree byte
// for byte; otherwise a signature would depend on the road taken.
std::expected<std::string, QorvError> delegation_signing_payload(const DelegationRecord& r) {
  if (r.signing_payload_version == SigningPayloadVersion::V3Complete && !r.multi_sig_policy)
    return std::unexpected(
        QorvError::serialization("V3Complete signing pre-image requires a multi_sig_policy; none supplied"));
  if (auto payload = one_pass_signing_payload(r)) return std::move(*payload);
  return delegation_signing_payload_general(r);
}

// Writes the members in any convenient order, reads the text back and canonicalises it, which
// sorts the keys and applies the escapes. Text the reader refuses comes back as a serialization
// error. It repeats the policy check because it can be called directly.
std::expected<std::string, QorvError> delegation_signing_payload_general(const DelegationRecord& r) {
  const SigningPayloadVersion version = r.signing_payload_version;
  if (version == SigningPayloadVersion::V3Complete && !r.multi_sig_policy)
    return std::unexpected(
        QorvError::serialization("V3Complete signing pre-image requires a multi_sig_policy; none supplied"));
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("delegation_id");
  w.string(r.delegation_id.hyphenated());
  w.key("delegator");
  w.string(r.delegator);
  w.key("delegate");
  w.string(r.delegate);
  w.key("capabilities");
  w.begin_array();
  for (ActionType cap : r.capabilities) w.string(enum_name(cap));
  w.end_array();
  w.key("created_at");
  w.string(plus_zero_time(r.created_at));
  w.key("expires_at");
  if (r.expires_at) {
    w.string(plus_zero_time(*r.expires_at));
  } else {
    w.null();
  }
  w.key("parent_delegation_id");
  if (r.parent_delegation_id) {
    w.string(r.parent_delegation_id->hyphenated());
  } else {
    w.null();
  }
  if (r.multi_sig_policy) {
    w.key("multi_sig");
    w.boolean(true);
  }
  if (r.dimension_scope) {
    w.key("dimension_scope");
    DimensionNameSet::write(w, *r.dimension_scope);
  }
  if (version != SigningPayloadVersion::V1Legacy) {
    w.key("signing_payload_version");
    w.string(enum_name(version));
    w.key("constraints");
    core::write_record(w, r.constraints);
    w.key("resource_limits");
    core::write_record(w, r.resource_limits);
    w.key("scope");
    core::write_record(w, r.scope);
    w.key("reasoning_trace_hash");
    if (r.reasoning_trace_hash) {
      w.string("sha256:" + crypto::hex_encode(crypto::ByteView(*r.reasoning_trace_hash)));
    } else {
      w.null();
    }
  }
  if (version == SigningPayloadVersion::V3Complete) {
    w.key("multi_sig_threshold");
    w.u64(r.multi_sig_policy->threshold);
    // Canonicalising orders object members but keeps array order, so the signers need sorting here
    // too.
    std::vector<Hash32> signers = r.multi_sig_policy->authorized_signers;
    std::sort(signers.begin(), signers.end());
    w.key("multi_sig_authorized_signers");
    w.begin_array();
    for (const auto& key : signers) w.string(crypto::hex_encode(crypto::ByteView(key)));
    w.end_array();
  }
  w.end_object();
  auto value = core::JsonText::parse(out);
  if (!value) return std::unexpected(QorvError::serialization(value.error().to_string()));
  return canonicalize(*value);
}

// Ties the reasoning to the delegation in two steps: the trace must hash to the stored hash, and
// `key` must have signed that hash. Since the stored hash is itself in the delegation's pre-image
// from V2Complete on, the trace cannot be exchanged without breaking the delegation signature.
// Errors are plain text because the two callers wrap them differently.
std::expected<void, std::string> check_reasoning_binding(const DelegationRecord& r, const Hash32& key) {
  const int present = int(r.reasoning_trace.has_value()) + int(r.reasoning_trace_hash.has_value()) +
                      int(r.reasoning_signature.has_value());
  if (r.signing_payload_version == SigningPayloadVersion::V1Legacy) {
    if (present == 0) return {};
    return std::unexpected(std::string(
        "legacy (V1Legacy) record carries a reasoning triple, which the legacy pre-image cannot bind to the "
        "delegation identity; reject"));
  }
  if (present == 0) return {};
  // One or two of the three is refused: a hash with no trace, for instance, leaves nothing to
  // compare it with.
  if (present != 3)
    return std::unexpected(
        std::string("incomplete reasoning binding (trace/hash/signature must be all-present or all-absent)"));
  auto hash = reasoning_content_hash(*r.reasoning_trace);
  if (!hash) return std::unexpected(hash.error().to_string());
  if (*hash != *r.reasoning_trace_hash)
    return std::unexpected(std::string("reasoning trace content does not match its signed hash"));
  if (!verify_signature(*r.reasoning_signature, key, reasoning_signed_bytes(*hash)))
    return std::unexpected(std::string("reasoning signature invalid"));
  return {};
}

// Checks a record on its own, under the key it carries. A pass shows that this key signed these
// fields; tying the key to a root and the record to its parent is the work of
// DelegationChain::verify.
std::expected<void, QorvError> verify_delegation_record(const DelegationRecord& r) {
  auto refuse = [](std::string text) { return std::unexpected(QorvError::signature_verification(std::move(text))); };
  if (r.signing_payload_version == SigningPayloadVersion::V1Legacy)
    return refuse(
        "legacy signing-payload version (V1Legacy) rejected \u2014 constraints/resource_limits/scope are not "
        "signature-covered; re-sign as V2Complete required");
  if (!r.delegator_public_key) return refuse("record carries no delegator_public_key; cannot re-verify standalone");
  const Hash32& key = *r.delegator_public_key;
  // A key that is no curve point is reported before any later failure. Decoding it costs
  // as much as a tenth of the verification, and a signature that verifies proves that it
  // decodes, so the decoding runs only on the way to a refusal.
  auto refused = [&](QorvError error) -> std::expected<void, QorvError> {
    if (auto decoded = verifying_key_from_bytes(key); !decoded)
      return refuse("invalid delegator public key: signature error: " + decoded.error());
    return std::unexpected(std::move(error));
  };
  // The size limits run before the payload is built and hashed, so an oversized record is turned
  // away before that work.
  if (!internal::plainly_within_digest_limits(r)) {
    if (auto ok = check_record_digest_limits(r); !ok) return refused(std::move(ok.error()));
  }
  auto payload = delegation_signing_payload(r);
  if (!payload) return refused(std::move(payload.error()));
  if (auto ok = verify_signature(r.signature, key, *payload); !ok) return refused(std::move(ok.error()));
  // Uses `refuse` rather than `refused`: the signature has just verified under the key, so the key
  // is known to decode.
  if (auto ok = check_reasoning_binding(r, key); !ok) return refuse(std::move(ok.error()));
  return {};
}

DelegationChain::DelegationChain(KeyPair root, Clock clock) : root_(std::move(root)), clock_(std::move(clock)) {}

// The expiry instant itself still counts as active: with an expiry of 12:00:00 the record lapses
// only once the clock reads later than that. The other expiry checks in this class draw the line
// at the same place.
bool DelegationChain::is_active(const DelegationRecord& r) const {
  return !r.revoked && (!r.expires_at || !(clock_() > *r.expires_at));
}

// Issues a V2Complete record. With a parent, the parent must exist, name the delegator as its
// delegate, be neither revoked nor expired, and permit the requested limits; without one, the
// request starts a new root record. The map is touched only after signing succeeds, so a failure
// leaves the chain unchanged.
std::expected<DelegationRecord, QorvError> DelegationChain::delegate_capabilities(const DelegationRequest& q) {
  if (q.parent_delegation_id) {
    const std::string parent_id = q.parent_delegation_id->hyphenated();
    auto it = delegations_.find(*q.parent_delegation_id);
    if (it == delegations_.end()) return std::unexpected(QorvError::delegation_not_found(parent_id));
    const DelegationRecord& parent = it->second;
    if (q.delegator != parent.delegate)
      return std::unexpected(QorvError::delegation_constraint_violation(
          fmt::format("delegator {} is not the delegate of parent delegation {} (expected {})", q.delegator,
                      parent_id, parent.delegate)));
    if (parent.revoked) return std::unexpected(QorvError::delegation_revoked(parent_id));
    if (parent.expires_at && clock_() > *parent.expires_at)
      return std::unexpected(QorvError::delegation_expired(parent_id));
    if (auto ok = check_delegation_tightening(q.capabilities, q.constraints, q.resource_limits, q.scope, parent); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  auto id = new_record_id();
  if (!id) return std::unexpected(std::move(id.error()));
  DelegationRecord r;
  r.delegation_id = *id;
  r.delegator = q.delegator;
  r.delegate = q.delegate;
  r.capabilities = q.capabilities;
  r.constraints = q.constraints;
  r.resource_limits = q.resource_limits;
  r.scope = q.scope;
  r.created_at = clock_();
  r.expires_at = q.expires_at;
  r.parent_delegation_id = q.parent_delegation_id;
  r.signing_payload_version = SigningPayloadVersion::V2Complete;
  // Every signed field must be set by this point; changing one afterwards would invalidate the
  // signature.
  auto payload = delegation_signing_payload(r);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Without a signer of its own the request is signed by the root key and the record embeds no
  // key, which verify_record reads as "use the root key".
  const KeyPair& signer = q.signer ? *q.signer : root_;
  auto signature = sign(signer, *payload);
  if (!signature) return std::unexpected(std::move(signature.error()));
  r.signature = *signature;
  // Can follow the signing because the pre-image has no member for this key.
  if (q.signer) r.delegator_public_key = q.signer->public_key;
  // The chain stores a copy, so a later revocation does not show in the record handed to the
  // caller.
  delegations_[r.delegation_id] = r;
  return r;
}

// Looks for loops first because verify_record sees only a record's direct parent and could not
// notice one. An empty chain succeeds.
std::expected<void, QorvError> DelegationChain::verify() const {
  // Pass 1: no parent chain loops back on itself. Each walk stops at a record an earlier
  // walk cleared, so the pass is linear; the first record met twice on a walk is where
  // its loop closes.
  enum class Mark : std::uint8_t { OnWalk, Clear };
  std::unordered_map<const DelegationRecord*, Mark> marks;
  marks.reserve(delegations_.size());
  std::vector<const DelegationRecord*> walk;
  for (const auto& [start, unused] : delegations_) {
    walk.clear();
    std::optional<core::Uuid> current = start;
    while (current) {
      auto it = delegations_.find(*current);
      // A missing parent is no loop; the second pass reports it with both identifiers.
      if (it == delegations_.end()) break;
      // With A's parent B and B's parent A, a walk from A marks A, then B, then meets A still
      // marked OnWalk and reports a cycle at A. Meeting a Clear record instead means that its
      // ancestors were already walked to an end.
      auto [mark, fresh] = marks.try_emplace(&it->second, Mark::OnWalk);
      if (!fresh) {
        if (mark->second == Mark::Clear) break;
        return std::unexpected(integrity("cycle detected at delegation " + current->hyphenated()));
      }
      walk.push_back(&it->second);
      current = it->second.parent_delegation_id;
    }
    for (const DelegationRecord* record : walk) marks[record] = Mark::Clear;
  }
  // Read once, so that all records are judged at the same instant and the worker threads need not
  // call the clock.
  const core::Timestamp now = clock_();
  if (delegations_.size() < kParallelCheckMinItems) {
    for (const auto& [id, record] : delegations_)
      if (auto ok = verify_record(record, now); !ok) return ok;
    return {};
  }
  // Pass 2 on a few threads; the first failure in the map's order is the one reported, as
  // a sequential pass would.
  std::vector<const DelegationRecord*> records;
  records.reserve(delegations_.size());
  for (const auto& [id, record] : delegations_) records.push_back(&record);
  // The lambda only reads the map and the root key. Results are kept by index, so the scan below
  // finds the first failure in map order whichever thread finished first.
  auto checked = check_in_parallel(
      records.size(), [&](std::size_t i) { return verify_record(*records[i], now); }, "verifying a delegation");
  for (auto& result : checked)
    if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// Checks one record against the root key and its direct parent; the whole chain holds because
// verify runs this on each record. The signature comes before the reasoning, policy, expiry and
// parent checks, so those work on fields already shown to be signed.
std::expected<void, QorvError> DelegationChain::verify_record(const DelegationRecord& r, core::Timestamp now) const {
  // Identifiers are only spelled out for an error.
  auto id = [&r] { return r.delegation_id.hyphenated(); };
  if (r.signing_payload_version == SigningPayloadVersion::V1Legacy)
    return std::unexpected(integrity(fmt::format(
        "delegation {} carries legacy signing-payload version (V1Legacy) whose constraints/resource_limits/scope "
        "are not signature-covered; re-sign as V2Complete required",
        id())));
  if (!internal::plainly_within_digest_limits(r)) {
    if (auto ok = check_record_digest_limits(r); !ok) return ok;
  }
  auto payload = delegation_signing_payload(r);
  if (!payload) return std::unexpected(std::move(payload.error()));

  Hash32 key = root_.public_key;
  std::string_view label;
  if (r.delegator_public_key) {
    // A root record has no parent to vouch for its key, so an embedded key must equal the chain's
    // root key. A child's embedded key is used for the signature first and compared with its
    // parent's key further down; both checks are needed.
    if (!r.parent_delegation_id && *r.delegator_public_key != root_.public_key)
      return std::unexpected(integrity(fmt::format(
          "delegation {} is a ROOT record carrying an embedded delegator public key that is not the chain root "
          "key; an un-anchored root key permits re-homed verification \u2014 reject",
          id())));
    // Decoded separately so that a malformed key is reported as such and not as a bad signature.
    if (!verifying_key_from_bytes(*r.delegator_public_key))
      return std::unexpected(integrity(fmt::format("delegation {} has invalid delegator public key", id())));
    key = *r.delegator_public_key;
    label = " (delegator key)";
  }
  if (!verify_signature(r.signature, key, *payload))
    return std::unexpected(integrity(fmt::format("delegation {} has invalid signature{}", id(), label)));
  if (auto ok = check_reasoning_binding(r, key); !ok)
    return std::unexpected(integrity(fmt::format("delegation {} {}", id(), ok.error())));

  // The version is checked first because only V3Complete signs the threshold and signer list. The
  // bundle is then validated over the same payload bytes as the main signature, and the valid ones
  // are counted: with a threshold of 2, one valid signature gives "1 of 2 required".
  if (r.multi_sig_policy) {
    if (r.signing_payload_version != SigningPayloadVersion::V3Complete)
      return std::unexpected(integrity(fmt::format(
          "delegation {} carries a multi-sig policy but is not signed V3Complete; its "
          "threshold/authorized_signers are not signature-covered \u2014 re-sign as V3Complete required",
          id())));
    if (!r.multi_sig_bundle)
      return std::unexpected(integrity(fmt::format("delegation {} has multi-sig policy but no bundle", id())));
    auto result = validate_multi_sig(*r.multi_sig_policy, *r.multi_sig_bundle, crypto::as_bytes(*payload));
    if (!result) return std::unexpected(std::move(result.error()));
    if (result->valid_signatures < r.multi_sig_policy->threshold)
      return std::unexpected(integrity(fmt::format("delegation {} multi-sig threshold not met: {} of {} required", id(),
                                                   result->valid_signatures, r.multi_sig_policy->threshold)));
  }
  // A revoked record may also be past its expiry without failing the chain, since it no longer
  // grants anything.
  if (!r.revoked && r.expires_at && now > *r.expires_at) return std::unexpected(QorvError::delegation_expired(id()));

  if (r.parent_delegation_id) {
    auto parent_id = [&r] { return r.parent_delegation_id->hyphenated(); };
    auto it = delegations_.find(*r.parent_delegation_id);
    if (it == delegations_.end())
      return std::unexpected(integrity(fmt::format("delegation {} references missing parent {}", id(), parent_id())));
    const DelegationRecord& parent = it->second;
    if (r.delegator != parent.delegate)
      return std::unexpected(integrity(
          fmt::format("delegation {} delegator does not match parent {} delegatee (chain link broken)", id(), parent_id())));
    if (r.delegator_public_key) {
      // The parent's embedded key, or the root key when it has none, is the only key a child may
      // embed. As root records may embed only the root key, that key is handed down link by link.
      const Hash32& anchor = parent.delegator_public_key ? *parent.delegator_public_key : root_.public_key;
      if (*r.delegator_public_key != anchor)
        return std::unexpected(integrity(fmt::format(
            "delegation {} carries a non-root embedded delegator key not anchored to its parent {}'s verifying key "
            "(re-homing refused)",
            id(), parent_id())));
    }
    // Limits are compared only while both records are unrevoked. The signature, parent link and
    // key checks above apply to revoked records as well.
    if (!r.revoked && !parent.revoked) {
      if (auto ok = check_delegation_tightening(r.capabilities, r.constraints, r.resource_limits, r.scope, parent); !ok)
        return ok;
      if (auto ok = check_dimension_scope_tightening(r.dimension_scope, parent.dimension_scope); !ok) return ok;
      if (r.multi_sig_policy && parent.multi_sig_policy) {
        const auto& child = *r.multi_sig_policy;
        const auto& up = *parent.multi_sig_policy;
        // A child policy may raise the threshold and drop signers, never the reverse. Under a
        // parent asking 2 of A, B, C, a child asking 2 of A, B passes; 1 of A, B fails on the
        // threshold, and 2 of A, D fails because D is not among the parent's signers.
        bool tightens = child.threshold >= up.threshold;
        for (const auto& signer : child.authorized_signers)
          tightens = tightens && std::find(up.authorized_signers.begin(), up.authorized_signers.end(), signer) !=
                                     up.authorized_signers.end();
        if (!tightens)
          return std::unexpected(QorvError::delegation_constraint_violation(
              fmt::format("delegation {} multi-sig policy is not a tightening of parent's policy", id())));
      }
    }
  }
  return {};
}

// Scans the whole map. The pointers refer to the chain's own records, so they must not outlive it,
// and a record revoked later shows as revoked through them.
std::vector<const DelegationRecord*> DelegationChain::delegations_for(std::string_view agent_id) const {
  std::vector<const DelegationRecord*> out;
  for (const auto& [id, record] : delegations_)
    if (record.delegate == agent_id && is_active(record)) out.push_back(&record);
  return out;
}

// Unknown, revoked and expired delegations all give nullopt, so a caller cannot tell them apart.
// The result is a copy.
std::optional<ConstraintDimensions> DelegationChain::constraints_for(const core::Uuid& delegation_id) const {
  auto it = delegations_.find(delegation_id);
  if (it == delegations_.end() || !is_active(it->second)) return std::nullopt;
  return it->second.constraints;
}

// Revokes a delegation and the unrevoked descendants it reaches, returning the identifiers newly
// revoked by this call. An unknown identifier fails before anything changes.
std::expected<std::vector<core::Uuid>, QorvError> DelegationChain::revoke(const core::Uuid& delegation_id) {
  if (!delegations_.contains(delegation_id))
    return std::unexpected(QorvError::delegation_not_found(delegation_id.hyphenated()));
  // The children of every record, each list in the map's order (the order a scan of the
  // map meets them), built in one pass so the walk costs the chain once rather than once
  // per visited delegation. Each parent's list is threaded through one vector.
  using Entry = std::pair<const core::Uuid, DelegationRecord>;
  // Marks the end of a child list. Links refer to each other by 32-bit index instead of pointer,
  // so they survive growth of the vector.
  constexpr std::uint32_t kEnd = UINT32_MAX;
  struct Link {
    Entry* entry;
    std::uint32_t next;
  };
  struct Children {
    std::uint32_t first;
    std::uint32_t last;
  };
  // The pass below follows the map's node list, one dependent load per record. A pass
  // over the buckets first reads the same records with their loads overlapping (one
  // bucket's nodes do not wait for another's), so that a large chain is in cache before
  // the list is followed instead of meeting each record cold.
  if (delegations_.size() >= 512) {
    std::size_t seen = 0;
    for (std::size_t b = 0, n = delegations_.bucket_count(); b < n; ++b) {
      for (auto it = delegations_.cbegin(b); it != delegations_.cend(b); ++it) seen += it->second.revoked;
    }
    // Makes the compiler treat the sum as used; without it the loop has no visible effect and
    // could be removed, and the cache warming with it.
    asm volatile("" : : "r"(seen));
  }
  std::vector<Link> links;
  links.reserve(delegations_.size());
  absl::flat_hash_map<core::Uuid, Children, std::hash<core::Uuid>> children;
  children.reserve(delegations_.size());
  for (Entry& entry : delegations_) {
    // Root records belong to no child list, and records already revoked need no visit as children.
    if (!entry.second.parent_delegation_id || entry.second.revoked) continue;
    const auto at = static_cast<std::uint32_t>(links.size());
    links.push_back(Link{&entry, kEnd});
    // For children stored at 0 and 3, the first sets first = last = 0; the second sets
    // links[0].next = 3 and last = 3. Keeping `last` makes each append constant-time and preserves
    // the map's order.
    auto [list, fresh] = children.try_emplace(*entry.second.parent_delegation_id, Children{at, at});
    if (!fresh) {
      links[list->second.last].next = at;
      list->second.last = at;
    }
  }
  std::vector<core::Uuid> revoked;
  // A work list in place of recursion: popping the last pushed child first and pushing
  // children in reverse keeps the pre-order, parents before descendants. A child is
  // taken only while it is unrevoked, which also ends a walk round a cycle.
  std::vector<Entry*> work{&*delegations_.find(delegation_id)};
  while (!work.empty()) {
    Entry* entry = work.back();
    work.pop_back();
    // False only when the starting record was revoked before this call: it is not reported again,
    // but its children are still walked.
    if (!entry->second.revoked) {
      entry->second.revoked = true;
      revoked.push_back(entry->first);
    }
    auto found = children.find(entry->first);
    if (found == children.end()) continue;
    // Only the children pushed in this round are reversed. If P has children X and Y, and X has
    // child Z, the list becomes Y, X; X is popped, then Z, then Y, and the result reads P, X, Z,
    // Y.
    const std::size_t mark = work.size();
    for (std::uint32_t i = found->second.first; i != kEnd; i = links[i].next)
      if (!links[i].entry->second.revoked) work.push_back(links[i].entry);
    std::reverse(work.begin() + static_cast<std::ptrdiff_t>(mark), work.end());
  }
  return revoked;
}

}  // namespace rudivir::qorv
