#include "qorv/record_dict.h"

#include <map>
#include <utility>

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
constexpr DictKind kEnvelope{"envelope", "cannot deserialize constraint envelope: ", true};

using Members = std::map<std::string, core::JsonText>;

// The value the record reader gets, after the gate.
std::expected<core::JsonText, std::string> gate(const DictKind& kind, std::string_view json) {
  const std::string word(kind.word);
  auto value = core::JsonText::parse(json);
  if (!value) return std::unexpected("invalid " + word + " dict: " + value.error().to_string());
  if (!value->is_object()) return std::unexpected(word + " dict must be a JSON object");
  auto members = record_from_value<Members>(*value);
  if (!members) return std::unexpected("invalid " + word + " dict: " + members.error());
  auto alg = members->find("alg_id");
  if (alg == members->end())
    return std::unexpected("missing alg_id: every L2 " + word + " dict must carry a top-level alg_id");
  if (!alg->second.is_string()) return std::unexpected(std::string("alg_id must be a string"));
  auto token = record_from_value<std::string>(alg->second);
  if (!token) return std::unexpected(std::string("alg_id must be a string"));
  if (auto active = trust_sign::require_active_algorithm(*token); !active)
    return std::unexpected(active.error().to_string());
  if (!kind.drop_alg_id) return std::move(*value);
  members->erase(alg);
  return core::JsonText::from_normalised(core::record_to_json(*members));
}

template <class T>
std::expected<T, std::string> read_record(const DictKind& kind, std::string_view json) {
  auto value = gate(kind, json);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = record_from_value<T>(*value);
  if (!record) return std::unexpected(std::string(kind.read_prefix) + record.error());
  return std::move(*record);
}

template <class T, class Verify>
std::expected<T, std::string> read_projection(const DictKind& kind, std::string_view json, Verify verify) {
  auto record = read_record<T>(kind, json);
  if (!record) return record;
  if (auto ok = verify(*record); !ok)
    return std::unexpected("signature re-verification failed: " + ok.error().to_string());
  return record;
}

}  // namespace

std::expected<DelegationRecord, std::string> delegation_record_from_dict_json(std::string_view json) {
  auto record = read_record<DelegationRecord>(kDelegation, json);
  if (!record) return record;
  if (auto ok = verify_delegation_record(*record); !ok) return std::unexpected(ok.error().to_string());
  return record;
}

std::expected<AuditAnchor, std::string> audit_anchor_from_dict_json(std::string_view json) {
  return read_projection<AuditAnchor>(kAnchor, json, [](const AuditAnchor& r) { return verify_anchor(r); });
}

std::expected<CapabilityAttestation, std::string> attestation_from_dict_json(std::string_view json) {
  return read_projection<CapabilityAttestation>(kAttestation, json,
                                                [](const CapabilityAttestation& r) { return verify_attestation(r); });
}

std::expected<GenesisRecord, std::string> genesis_record_from_dict_json(std::string_view json) {
  return read_projection<GenesisRecord>(kGenesis, json, [](const GenesisRecord& r) { return verify_genesis_record(r); });
}

std::expected<ConstraintEnvelope, std::string> envelope_from_dict_json(std::string_view json) {
  return read_record<ConstraintEnvelope>(kEnvelope, json);
}

}  // namespace rudivir::qorv
