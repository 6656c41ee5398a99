/*
 * Turns one wire dict into a typed record in stages: parse the text, gate on the top-level
 * `alg_id`, read the record and, except for the envelope, verify it. The string_view overloads
 * only parse and then hand the value to the JsonText overload of the same name, so both routes
 * share one gate and one verification. A DictKind constant carries the error wording and says
 * whether the token is cut out before reading. Each stage returns at its first failure, so
 * verification only sees a record that the gate and the reader accepted.
 */
#include "qorv/record_dict.h"

#include <optional>
#include <utility>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "qorv/delegation.h"
#include "qorv/lineage.h"
#include "qorv/value_reader.h"
#include "trust_sign/algorithm_id.h"

namespace rudivir::qorv {
namespace {

struct DictKind {
  std::string_view word;          // "record", "anchor", ...
  std::string_view read_prefix;   // "cannot deserialize delegation record: "
  bool drop_alg_id;               // the record holds no token and refuses unknown keys
};

constexpr DictKind kDelegation{"record", "cannot deserialize delegation record: ", false};
constexpr DictKind kAnchor{"anchor", "cannot deserialize audit anchor: ", false};
constexpr DictKind kAttestation{"attestation", "cannot deserialize capability attestation: ", false};
constexpr DictKind kGenesis{"record", "cannot deserialize genesis record: ", false};
constexpr DictKind kLineage{"lineage", "cannot deserialize lineage chain: ", false};
constexpr DictKind kEnvelope{"envelope", "cannot deserialize constraint envelope: ", true};

// The top-level `alg_id` member of a parsed object: its value text and the bytes the
// member spans, comma included. Members come in byte order of their keys, so the scan
// stops at the first key past "alg_id" (usually the first one).
struct AlgMember {
  // A view into the scanned object's text, quotes included when it is a string, so it is usable
  // only while that text lives.
  std::string_view value;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Walks the raw key and value pairs without building the values. A missing key is nullopt, while a
// reader failure is an error text, so the gate can word the two differently.
std::expected<std::optional<AlgMember>, std::string> find_alg_id(const core::JsonText& object) {
  const std::string_view text = object.text();
  core::JsonReader r(text);
  r.set_from_value();
  r.peek();
  r.bump();  // the opening brace
  bool first = true;
  std::string scratch;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(more.error().to_string());
    if (!*more) return std::nullopt;
    const std::size_t key_at = r.offset();
    r.peek();
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(key.error().to_string());
    // Sound only because normalised text has its keys sorted; with unsorted keys an `alg_id`
    // behind a later key would read as missing.
    if (*key > std::string_view("alg_id")) return std::nullopt;
    const bool is_alg = *key == "alg_id";
    if (auto colon = r.parse_colon(); !colon) return std::unexpected(colon.error().to_string());
    // The value is consumed for other keys too, so that the next round starts at the separator
    // behind it.
    auto value = r.raw_value();
    if (!value) return std::unexpected(value.error().to_string());
    if (!is_alg) continue;
    AlgMember member{*value, key_at, r.offset()};
    // One adjoining comma goes with the member, so that cutting the span leaves valid JSON. In
    // {"agent":1,"alg_id":"x"} the key is at 11 and the span becomes 10 to 23, leaving
    // {"agent":1}. As first member in {"alg_id":"x","id":1} the span is 1 to 14, leaving {"id":1}.
    // A lone member has no comma on either side. The opening brace keeps begin - 1 in range.
    if (text[member.begin - 1] == ',') {
      --member.begin;
    } else if (text[member.end] == ',') {
      ++member.end;
    }
    return member;
  }
}

// The value the record reader gets, after the gate.
std::expected<core::JsonText, std::string> gate(const DictKind& kind, core::JsonText value) {
  const std::string word(kind.word);
  // Has to come before find_alg_id, which skips the first character as the opening brace without
  // looking at it.
  if (!value.is_object()) return std::unexpected(word + " dict must be a JSON object");
  auto alg = find_alg_id(value);
  if (!alg) return std::unexpected("invalid " + word + " dict: " + alg.error());
  if (!*alg) return std::unexpected("missing alg_id: every L2 " + word + " dict must carry a top-level alg_id");
  const auto member = **alg;
  // The raw value still has its quotes and escapes, so the string reader decodes it. A number,
  // null or object takes the other branch; its empty error is never shown, because the check below
  // gives one text for both failures.
  auto token = member.value.starts_with('"')
                   ? record_from_value<std::string>(core::JsonText::from_normalised(std::string(member.value)))
                   : std::unexpected(std::string());
  if (!token) return std::unexpected(std::string("alg_id must be a string"));
  if (auto active = trust_sign::require_active_algorithm(*token); !active)
    return std::unexpected(active.error().to_string());
  if (!kind.drop_alg_id) return value;
  // The span's offsets refer to this same text, so the copy is cut at exactly those bytes. The
  // remaining keys stay in order, which keeps the result normalised.
  std::string rest(value.text());
  rest.erase(member.begin, member.end - member.begin);
  return core::JsonText::from_normalised(std::move(rest));
}

std::expected<core::JsonText, std::string> parsed(const DictKind& kind, std::string_view json) {
  auto value = core::JsonText::parse(json);
  if (!value) return std::unexpected("invalid " + std::string(kind.word) + " dict: " + value.error().to_string());
  return std::move(*value);
}

// The parameter type of `read` picks the JsonText overload when a caller passes the overloaded
// name, so the call cannot come back to the string_view overload.
template <class T>
std::expected<T, std::string> from_text(const DictKind& kind, std::string_view json,
                                        std::expected<T, std::string> (*read)(core::JsonText)) {
  auto value = parsed(kind, json);
  if (!value) return std::unexpected(std::move(value.error()));
  return read(std::move(*value));
}

// Gate and reader only: a caller whose record is signed has to add the verification itself.
template <class T>
std::expected<T, std::string> read_record(const DictKind& kind, core::JsonText json) {
  auto value = gate(kind, std::move(json));
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = record_from_value<T>(*value);
  if (!record) return std::unexpected(std::string(kind.read_prefix) + record.error());
  return std::move(*record);
}

// `verify` takes the record and returns an expected whose error has to_string(). A record that
// fails it is dropped and only the text goes out.
template <class T, class Verify>
std::expected<T, std::string> read_projection(const DictKind& kind, core::JsonText json, Verify verify) {
  auto record = read_record<T>(kind, std::move(json));
  if (!record) return record;
  if (auto ok = verify(*record); !ok)
    return std::unexpected("signature re-verification failed: " + ok.error().to_string());
  return record;
}

}  // namespace

// Does not go through read_projection, because its verification text is returned without the
// "signature re-verification failed" prefix.
std::expected<DelegationRecord, std::string> delegation_record_from_dict_json(core::JsonText json) {
  auto record = read_record<DelegationRecord>(kDelegation, std::move(json));
  if (!record) return record;
  if (auto ok = verify_delegation_record(*record); !ok) return std::unexpected(ok.error().to_string());
  return record;
}

std::expected<AuditAnchor, std::string> audit_anchor_from_dict_json(core::JsonText json) {
  return read_projection<AuditAnchor>(kAnchor, std::move(json), [](const AuditAnchor& r) { return verify_anchor(r); });
}

std::expected<CapabilityAttestation, std::string> attestation_from_dict_json(core::JsonText json) {
  return read_projection<CapabilityAttestation>(kAttestation, std::move(json),
                                                [](const CapabilityAttestation& r) { return verify_attestation(r); });
}

std::expected<GenesisRecord, std::string> genesis_record_from_dict_json(core::JsonText json) {
  return read_projection<GenesisRecord>(kGenesis, std::move(json), [](const GenesisRecord& r) { return verify_genesis_record(r); });
}

std::expected<TrustLineageChain, std::string> lineage_from_dict_json(core::JsonText json) {
  auto lineage = read_record<TrustLineageChain>(kLineage, std::move(json));
  if (!lineage) return lineage;
  // One failure from verify_all refuses the whole chain; no partial lineage is returned.
  if (auto ok = verify_all(*lineage); !ok)
    return std::unexpected("aggregate child re-verification failed: " + ok.error().to_string());
  return lineage;
}

// Success means that the token passed the gate and the fields could be read; it says nothing about
// a signature.
std::expected<ConstraintEnvelope, std::string> envelope_from_dict_json(core::JsonText json) {
  return read_record<ConstraintEnvelope>(kEnvelope, std::move(json));
}

// The same readers over a dict's JSON text.
std::expected<DelegationRecord, std::string> delegation_record_from_dict_json(std::string_view json) {
  return from_text(kDelegation, json, &delegation_record_from_dict_json);
}
std::expected<AuditAnchor, std::string> audit_anchor_from_dict_json(std::string_view json) {
  return from_text(kAnchor, json, &audit_anchor_from_dict_json);
}
std::expected<CapabilityAttestation, std::string> attestation_from_dict_json(std::string_view json) {
  return from_text(kAttestation, json, &attestation_from_dict_json);
}
std::expected<GenesisRecord, std::string> genesis_record_from_dict_json(std::string_view json) {
  return from_text(kGenesis, json, &genesis_record_from_dict_json);
}
std::expected<TrustLineageChain, std::string> lineage_from_dict_json(std::string_view json) {
  return from_text(kLineage, json, &lineage_from_dict_json);
}
std::expected<ConstraintEnvelope, std::string> envelope_from_dict_json(std::string_view json) {
  return from_text(kEnvelope, json, &envelope_from_dict_json);
}

}  // namespace rudivir::qorv
