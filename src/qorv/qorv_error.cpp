/*
 * Turns failures of the trust core into values that C++ callers can compare and that Python
 * callers see only in reduced form. A static factory sets a kind, sometimes a form, and the
 * payload fields that kind uses; to_string later reads the same fields back, so a factory and its
 * case in the switch must agree on which field holds what. The Python functions work from the same
 * value: one picks the name, one the exception class, and the message hashes the display text
 * instead of showing it. Nothing is cached, so the text is rendered anew on each call.
 */
#include "qorv/qorv_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <utility>

#include "core/debug_text.h"
#include "crypto/siphash.h"

namespace rudivir::qorv {
namespace {

using Kind = QorvError::Kind;
using Form = QorvError::Form;

// Indexed by the numeric value of Kind, so the order must match the enum exactly: entry 0 is
// Algorithm and entry 37 is Internal. Too many names fail to compile, but too few compile and
// leave empty names at the end, so a new kind needs both its name here and a larger array size.
constexpr std::array<std::string_view, 38> kKindNames{
    "Algorithm",         "SignatureVerification",
    "SigningFailed",     "ChainIntegrity",
    "EmptyChain",        "BlockIndexOutOfRange",
    "DuplicateBlock",    "InvalidGenesis",
    "InvalidEvidence",   "PostureTransitionDenied",
    "CapabilityDenied",  "LedgerError",
    "Serialization",     "ResourceLimitExceeded",
    "NotFound",          "DelegationConstraintViolation",
    "DisjointAllowList", "DelegationNotFound",
    "DelegationRevoked", "DelegationExpired",
    "HumanInterventionError", "InvalidConfiguration",
    "NonceReplay",       "TrustClockUnverifiable",
    "ChallengeExpired",  "StoreError",
    "ChainResolution",   "ConstraintViolation",
    "RevokedRecord",     "ExpiredCredential",
    "InvalidReasoning",  "MultiSig",
    "Shamir",            "DuplicateAuthority",
    "ReplaceRequiresForce", "NoSuchAuthority",
    "Rfc3161",           "Internal",
};

// Common base of the factories. The fields not set here keep their defaults (empty strings and
// lists, zero numbers), and factories with several payloads pass an empty text and fill those
// fields afterwards.
QorvError with_text(Kind kind, std::string text, Form form = Form::None) {
  QorvError e;
  e.kind = kind;
  e.form = form;
  e.text = std::move(text);
  return e;
}

}  // namespace

// The index is not range-checked, so `kind` must be a declared enumerator and not a number cast
// from elsewhere.
std::string_view kind_name(QorvError::Kind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

// Builds the list in one growing string, writing the separator before every element but the first.
// An empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    core::append_debug_str(out, items[i]);
  }
  out += ']';
  return out;
}

// The terminator byte is part of the hashed input, so hashing the bare text gives another figure.
// Changing the key, the terminator or the mask changes the fingerprint of every message.
std::uint16_t error_fingerprint(std::string_view text) {
  std::string bytes;
  // Room for the text and the one extra byte, so the appends below do not reallocate.
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes.push_back('\xff');
  // Keeps the low four hex digits of the 64-bit hash: a value ending in 91c4 yields 0x91c4.
  // Different messages can therefore share a fingerprint.
  return static_cast<std::uint16_t>(crypto::siphash13(crypto::SipHashKey{}, bytes) & 0xffff);
}

// Each case reads just the fields its factory filled. The wording is more than cosmetic:
// python_message hashes this text and reports its length, so editing a message changes the
// fingerprint and possibly the length seen from Python. The switch has no default, which lets a
// compiler warn when a new kind has no case.
std::string QorvError::to_string() const {
  switch (kind) {
    // The one kind shown without a prefix, so its text has to be a complete message by itself.
    case Kind::Algorithm: return text;
    case Kind::SignatureVerification: return fmt::format("signature verification failed: {}", text);
    case Kind::SigningFailed: return fmt::format("signing failed: {}", text);
    case Kind::ChainIntegrity: return fmt::format("chain integrity violation: {}", text);
    case Kind::EmptyChain: return "chain is empty";
    case Kind::BlockIndexOutOfRange:
      return fmt::format("block index {} out of range (chain length: {})", n1, n2);
    case Kind::DuplicateBlock: return fmt::format("duplicate block hash detected at index {}", n1);
    case Kind::InvalidGenesis: return fmt::format("invalid genesis block: {}", text);
    case Kind::InvalidEvidence: return fmt::format("invalid evidence record: {}", text);
    case Kind::PostureTransitionDenied:
      return fmt::format("posture transition denied from {} to {}: {}", a, b, c);
    case Kind::CapabilityDenied:
      return fmt::format("capability denied: {} requires posture {}, current: {}", a, b, c);
    case Kind::LedgerError: return fmt::format("ledger error: {}", text);
    case Kind::Serialization: return fmt::format("serialization error: {}", text);
    case Kind::ResourceLimitExceeded:
      // The limit comes before the amount used: a limit of 10 with 12 used reads "(limit: 10,
      // used: 12)".
      return fmt::format("resource limit exceeded: {} (limit: {}, used: {})", a, n1, n2);
    case Kind::NotFound: return fmt::format("{} not found: {}", a, b);
    case Kind::DelegationConstraintViolation: return fmt::format("delegation constraint violation: {}", text);
    case Kind::DisjointAllowList:
      // Both lists are printed in full so the reader can see why nothing overlaps. With ["read"]
      // and ["write"] the intersection is empty, and an empty allow-list means no restriction, so
      // carrying it on would grant more than either parent did.
      return fmt::format(
          "{} allow-lists are disjoint: {} vs {}. Their intersection is empty, which is read as 'no "
          "restriction' and would widen both parents; refusing rather than emitting an unrestricted envelope",
          a, quoted_list(list_a), quoted_list(list_b));
    case Kind::DelegationNotFound: return fmt::format("delegation not found: {}", text);
    case Kind::DelegationRevoked: return fmt::format("delegation revoked: {}", text);
    case Kind::DelegationExpired: return fmt::format("delegation expired: {}", text);
    case Kind::HumanInterventionError: return fmt::format("human intervention error: {}", text);
    case Kind::InvalidConfiguration: return fmt::format("invalid configuration: {}", text);
    case Kind::NonceReplay: return "nonce replay detected";
    case Kind::TrustClockUnverifiable: return fmt::format("trust-clock token unverifiable: {}", text);
    case Kind::ChallengeExpired: return fmt::format("challenge expired: age {}s exceeds max {}s", n1, n2);
    case Kind::StoreError: return fmt::format("store error: {}", text);
    case Kind::ChainResolution: return fmt::format("chain resolution failed: {}", text);
    case Kind::ConstraintViolation: return fmt::format("constraint violated: {}", text);
    case Kind::RevokedRecord: return fmt::format("record {} has been revoked: {}", a, b);
    case Kind::ExpiredCredential: return fmt::format("credential expired: record {}", text);
    case Kind::InvalidReasoning: return fmt::format("invalid reasoning trace: {}", text);
    case Kind::MultiSig: return fmt::format("multi-sig error: {}", text);
    case Kind::Shamir: return fmt::format("shamir error: {}", text);
    case Kind::DuplicateAuthority:
      return fmt::format(
          "authority for org_id '{}' already registered; use replace(force_replace=true) to intentionally rotate",
          text);
    case Kind::ReplaceRequiresForce:
      return fmt::format(
          "replace() refused for org_id '{}' \u2014 pass force_replace=true to acknowledge that the existing "
          "authority will be overwritten",
          text);
    case Kind::NoSuchAuthority:
      return fmt::format("no existing authority for org_id '{}' \u2014 use register() for fresh inserts", text);
    case Kind::Rfc3161: return fmt::format("RFC 3161 timestamp error: {}", text);
    case Kind::Internal: return fmt::format("internal error: {}", text);
  }
  // Reached only when `kind` holds a value outside the enum; it also gives every path a return
  // value.
  return text;
}

// Seven kinds share the general name: TrustClockUnverifiable and the six from Shamir to Internal.
// They are the same seven that python_class maps to the base class "QorvError", and the two
// functions must be kept in step.
std::string_view QorvError::python_name() const noexcept {
  // The comparison relies on declaration order. A kind added after Shamir gets the general name
  // automatically, while one inserted before it is reported under its own name.
  if (kind == Kind::TrustClockUnverifiable || kind >= Kind::Shamir) return "QorvError";
  return kind_name(kind);
}

// Groups the kinds into exception classes by explicit listing, so unlike python_name it does not
// depend on the enum order. A new kind must be added to a group here, or it falls through to
// "QorvError".
std::string_view QorvError::python_class() const noexcept {
  switch (kind) {
    case Kind::Algorithm:
    case Kind::InvalidGenesis:
    case Kind::InvalidEvidence:
    case Kind::Serialization:
    case Kind::InvalidConfiguration:
    case Kind::InvalidReasoning: return "QorvValidationError";
    case Kind::SignatureVerification:
    case Kind::SigningFailed:
    case Kind::ChainIntegrity:
    case Kind::EmptyChain:
    case Kind::BlockIndexOutOfRange:
    case Kind::DuplicateBlock:
    case Kind::LedgerError:
    case Kind::NotFound:
    case Kind::StoreError:
    case Kind::ChainResolution: return "QorvAuthorityError";
    case Kind::PostureTransitionDenied:
    case Kind::CapabilityDenied:
    case Kind::ResourceLimitExceeded:
    case Kind::NonceReplay:
    case Kind::ChallengeExpired:
    case Kind::RevokedRecord:
    case Kind::ExpiredCredential: return "QorvEnvelopeError";
    // All six constraint forms, from Financial to Tightening, land here, since the form plays no
    // part in the choice. DelegationConstraintViolation is a separate kind and belongs to the
    // delegation group below.
    case Kind::ConstraintViolation: return "QorvConstraintError";
    case Kind::DelegationConstraintViolation:
    case Kind::DisjointAllowList:
    case Kind::DelegationNotFound:
    case Kind::DelegationRevoked:
    case Kind::DelegationExpired:
    case Kind::HumanInterventionError:
    case Kind::MultiSig: return "QorvDelegationError";
    case Kind::TrustClockUnverifiable:
    case Kind::Shamir:
    case Kind::DuplicateAuthority:
    case Kind::ReplaceRequiresForce:
    case Kind::NoSuchAuthority:
    case Kind::Rfc3161:
    case Kind::Internal: return "QorvError";
  }
  return "QorvError";
}

// Renders the display text once and uses it for both figures, so the fingerprint and the length
// describe the same bytes. For nonce_replay() the text "nonce replay detected" gives
// display_len=21 under the name NonceReplay.
std::string QorvError::python_message() const {
  const std::string display = to_string();
  // The width 04 pads with zeros, so a fingerprint of 0x2a is written 002a and the field stays
  // four digits long.
  return fmt::format("{}: qorv error (fingerprint={:04x}, display_len={})", python_name(),
                     error_fingerprint(display), display.size());
}

// Keeps only the rendered message of the inner error, not the error object. The form tells this
// case from algorithm_invalid_shape, which has the same kind.
QorvError QorvError::algorithm(const trust_sign::AlgorithmError& e) {
  return with_text(Kind::Algorithm, e.to_string(), Form::AlgorithmUnsupported);
}
// `found` is placed in the sentence as given: "null" yields "alg_id must be a non-empty string,
// got null".
QorvError QorvError::algorithm_invalid_shape(std::string found) {
  return with_text(Kind::Algorithm, fmt::format("alg_id must be a non-empty string, got {}", found),
                   Form::AlgorithmInvalidShape);
}
QorvError QorvError::signature_verification(std::string t) { return with_text(Kind::SignatureVerification, std::move(t)); }
QorvError QorvError::signing_failed(std::string t) { return with_text(Kind::SigningFailed, std::move(t)); }
QorvError QorvError::chain_integrity(std::string t) { return with_text(Kind::ChainIntegrity, std::move(t)); }
// The message for this kind is fixed and ignores the text, so the payload stays empty.
QorvError QorvError::empty_chain() { return with_text(Kind::EmptyChain, {}); }
// Both arguments have the same type, so swapping them would compile unnoticed. Index 3 on a chain
// of 3 blocks reads "block index 3 out of range (chain length: 3)".
QorvError QorvError::block_index_out_of_range(std::uint64_t index, std::uint64_t chain_len) {
  QorvError e = with_text(Kind::BlockIndexOutOfRange, {});
  e.n1 = index;
  e.n2 = chain_len;
  return e;
}
QorvError QorvError::duplicate_block(std::uint64_t index) {
  QorvError e = with_text(Kind::DuplicateBlock, {});
  e.n1 = index;
  return e;
}
QorvError QorvError::invalid_genesis(std::string t) { return with_text(Kind::InvalidGenesis, std::move(t)); }
QorvError QorvError::invalid_evidence(std::string t) { return with_text(Kind::InvalidEvidence, std::move(t)); }
QorvError QorvError::posture_transition_denied(std::string from, std::string to, std::string reason) {
  QorvError e = with_text(Kind::PostureTransitionDenied, {});
  e.a = std::move(from);
  e.b = std::move(to);
  e.c = std::move(reason);
  return e;
}
// The required posture goes to `b` and the current one to `c`, in the order the message names
// them.
QorvError QorvError::capability_denied(std::string capability, std::string required, std::string current) {
  QorvError e = with_text(Kind::CapabilityDenied, {});
  e.a = std::move(capability);
  e.b = std::move(required);
  e.c = std::move(current);
  return e;
}
QorvError QorvError::ledger_error(std::string t) { return with_text(Kind::LedgerError, std::move(t)); }
QorvError QorvError::serialization(std::string t) { return with_text(Kind::Serialization, std::move(t)); }
// The limit goes to `n1` and the usage to `n2`, the reverse of challenge_expired, where the
// measured value comes first.
QorvError QorvError::resource_limit_exceeded(std::string resource, std::uint64_t limit, std::uint64_t used) {
  QorvError e = with_text(Kind::ResourceLimitExceeded, {});
  e.a = std::move(resource);
  e.n1 = limit;
  e.n2 = used;
  return e;
}
QorvError QorvError::not_found(std::string entity_type, std::string id) {
  QorvError e = with_text(Kind::NotFound, {});
  e.a = std::move(entity_type);
  e.b = std::move(id);
  return e;
}
QorvError QorvError::delegation_constraint_violation(std::string t) {
  return with_text(Kind::DelegationConstraintViolation, std::move(t));
}
// The parameters `a` and `b` are the two lists and go to `list_a` and `list_b`; the string field
// `e.a` holds the dimension. The caller establishes that the lists are disjoint, as nothing here
// checks it.
QorvError QorvError::disjoint_allow_list(std::string dimension, std::vector<std::string> a,
                                         std::vector<std::string> b) {
  QorvError e = with_text(Kind::DisjointAllowList, {});
  e.a = std::move(dimension);
  e.list_a = std::move(a);
  e.list_b = std::move(b);
  return e;
}
// The id is stored in `text`, not in `a` or `b` as not_found does, so code that reads the id back
// must look at the kind first.
QorvError QorvError::delegation_not_found(std::string id) { return with_text(Kind::DelegationNotFound, std::move(id)); }
QorvError QorvError::delegation_revoked(std::string t) { return with_text(Kind::DelegationRevoked, std::move(t)); }
QorvError QorvError::delegation_expired(std::string t) { return with_text(Kind::DelegationExpired, std::move(t)); }
QorvError QorvError::human_intervention(std::string t) { return with_text(Kind::HumanInterventionError, std::move(t)); }
QorvError QorvError::invalid_configuration(std::string t) { return with_text(Kind::InvalidConfiguration, std::move(t)); }
QorvError QorvError::nonce_replay() { return with_text(Kind::NonceReplay, {}); }
QorvError QorvError::trust_clock_unverifiable(std::string t) {
  return with_text(Kind::TrustClockUnverifiable, std::move(t));
}
// The measured age comes first and the allowed maximum second: 400 and 300 read "age 400s exceeds
// max 300s".
QorvError QorvError::challenge_expired(std::uint64_t age_secs, std::uint64_t max_secs) {
  QorvError e = with_text(Kind::ChallengeExpired, {});
  e.n1 = age_secs;
  e.n2 = max_secs;
  return e;
}
QorvError QorvError::store_error(std::string t) { return with_text(Kind::StoreError, std::move(t)); }
// First of three factories that share the ChainResolution kind and differ by form. Their details
// exist only inside the text, so a caller can branch on the form but cannot read the authority,
// position or ids back as fields.
QorvError QorvError::genesis_authority_missing(std::string authority) {
  return with_text(Kind::ChainResolution, fmt::format("genesis authority not found: {}", authority),
                   Form::GenesisAuthorityMissing);
}
// The position is formatted into the text and `n1` stays zero.
QorvError QorvError::broken_chain(std::uint64_t position, std::string missing) {
  return with_text(Kind::ChainResolution,
                   fmt::format("broken chain at position {}: missing record {}", position, missing),
                   Form::BrokenChain);
}
// The ids are joined without quotes, unlike quoted_list: r1, r2, r1 becomes "[r1, r2, r1]".
QorvError QorvError::cycle(const std::vector<std::string>& ids) {
  return with_text(Kind::ChainResolution,
                   fmt::format("circular reference detected among records: [{}]", fmt::join(ids, ", ")),
                   Form::Cycle);
}
// The amounts are signed and go into the text, as `n1` and `n2` are unsigned. to_string adds its
// own prefix, so the full message reads "constraint violated: financial constraint violated:
// budget (actual: 1500 cents, max: 1000 cents)" for a constraint named budget.
QorvError QorvError::financial_violation(std::string_view name, std::int64_t actual, std::int64_t max) {
  return with_text(Kind::ConstraintViolation,
                   fmt::format("financial constraint violated: {} (actual: {} cents, max: {} cents)", name,
                               actual, max),
                   Form::Financial);
}
QorvError QorvError::temporal_violation(std::string_view t) {
  return with_text(Kind::ConstraintViolation, fmt::format("temporal constraint violated: {}", t), Form::Temporal);
}
QorvError QorvError::data_access_violation(std::string_view classification, std::string_view required) {
  return with_text(Kind::ConstraintViolation,
                   fmt::format("data access constraint violated: classification {}, required {}",
                               classification, required),
                   Form::DataAccess);
}
QorvError QorvError::operational_violation(std::string_view operation, std::string_view reason) {
  return with_text(Kind::ConstraintViolation,
                   fmt::format("operational constraint violated: {} \u2014 {}", operation, reason),
                   Form::Operational);
}
QorvError QorvError::communication_violation(std::string_view channel, std::string_view reason) {
  return with_text(Kind::ConstraintViolation,
                   fmt::format("communication constraint violated on channel {}: {}", channel, reason),
                   Form::Communication);
}
// Shares the ConstraintViolation kind with the five factories above, so telling them apart takes
// the form.
QorvError QorvError::tightening_violation(std::string_view dimension, std::string_view detail) {
  return with_text(Kind::ConstraintViolation,
                   fmt::format("constraint tightening violation in {}: {}", dimension, detail), Form::Tightening);
}
// Here the record id is in `a` and the reason in `b`, while expired_credential below keeps its
// record id in `text`.
QorvError QorvError::revoked_record(std::string record_id, std::string reason) {
  QorvError e = with_text(Kind::RevokedRecord, {});
  e.a = std::move(record_id);
  e.b = std::move(reason);
  return e;
}
QorvError QorvError::expired_credential(std::string record_id) {
  return with_text(Kind::ExpiredCredential, std::move(record_id));
}
QorvError QorvError::invalid_reasoning(std::string t) { return with_text(Kind::InvalidReasoning, std::move(t)); }
// Takes the inner error as an already rendered message, and the form stays None. Python sees this
// kind under its own name as a delegation error, while shamir below gets the general name and
// class.
QorvError QorvError::multi_sig(std::string inner) { return with_text(Kind::MultiSig, std::move(inner)); }
QorvError QorvError::shamir(std::string inner) { return with_text(Kind::Shamir, std::move(inner)); }
// Only the org id is stored, here and in the next two factories; the advice about which call to
// use instead is added by to_string.
QorvError QorvError::duplicate_authority(std::string org_id) {
  return with_text(Kind::DuplicateAuthority, std::move(org_id));
}
QorvError QorvError::replace_requires_force(std::string org_id) {
  return with_text(Kind::ReplaceRequiresForce, std::move(org_id));
}
QorvError QorvError::no_such_authority(std::string org_id) { return with_text(Kind::NoSuchAuthority, std::move(org_id)); }
QorvError QorvError::rfc3161(std::string t) { return with_text(Kind::Rfc3161, std::move(t)); }
QorvError QorvError::internal(std::string t) { return with_text(Kind::Internal, std::move(t)); }

}  // namespace rudivir::qorv
