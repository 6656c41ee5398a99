// The organisation YAML document: the organisation with its clearances, role
// envelopes, bridges and knowledge-share policies, read by one loader.
//
//   auto config = load_yaml_org_config(text);  // YamlOrgConfig or a Store error
//
// Every failure is a Store error (SerializationError) whose text is one of
// "YAML parse error: <reader's description with its position>", the clearance
// entry texts ("invalid classification level '<as written>' for role '<id>':
// ...", "invalid vetting status: ..."), "invalid role_address '<text>' in
// envelope entry: <address error>" or "invalid set_by address '<text>' in
// envelope entry: <address error>". Clearances are all checked before any
// envelope entry; entries are returned with their texts as written.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/yaml_record.h"
#include "qorv/constraint_envelope.h"
#include "zelk/bridge.h"
#include "zelk/clearance.h"
#include "zelk/knowledge.h"
#include "zelk/org_definition.h"
#include "zelk/zelk_error.h"

namespace rudivir::zelk {

// One entry of the document's `envelopes` list: addresses stay text until the
// loader parses them.
struct YamlEnvelopeEntry {
  std::string role_address;
  qorv::ConstraintEnvelope envelope;
  std::string set_by;

  friend bool operator==(const YamlEnvelopeEntry&, const YamlEnvelopeEntry&) = default;
};

struct YamlOrgConfig {
  OrgDefinition org;
  std::vector<YamlClearanceEntry> clearances;
  std::vector<YamlEnvelopeEntry> envelopes;
  std::vector<ZelkBridge> bridges;
  std::vector<KnowledgeSharePolicy> ksps;
};

std::expected<YamlOrgConfig, ZelkError> load_yaml_org_config(std::string_view yaml_text);

}  // namespace rudivir::zelk

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::YamlEnvelopeEntry> {
  using T = rudivir::zelk::YamlEnvelopeEntry;
  static constexpr std::string_view name = "YamlEnvelopeEntry";
  static constexpr auto fields = std::make_tuple(field("role_address", &T::role_address),
                                                 field("envelope", &T::envelope), field("set_by", &T::set_by));
};

template <>
struct rudivir::core::RecordTraits<rudivir::zelk::YamlOrgConfig> {
  using T = rudivir::zelk::YamlOrgConfig;
  static constexpr std::string_view name = "YamlOrgConfig";
  static constexpr auto fields =
      std::make_tuple(field("org", &T::org), field_default("clearances", &T::clearances),
                      field_default("envelopes", &T::envelopes), field_default("bridges", &T::bridges),
                      field_default("ksps", &T::ksps));
};

// The organisation records keep their field declarations beside their JSON
// codecs; these read them from YAML by the same declarations.
namespace rudivir::core {
template <>
struct YamlCodec<zelk::RoleConfig> {
  static YamlResult read(const YamlNode& node, zelk::RoleConfig& out);
};
template <>
struct YamlCodec<zelk::TeamConfig> {
  static YamlResult read(const YamlNode& node, zelk::TeamConfig& out);
};
template <>
struct YamlCodec<zelk::DepartmentConfig> {
  static YamlResult read(const YamlNode& node, zelk::DepartmentConfig& out);
};
template <>
struct YamlCodec<zelk::OrgDefinition> {
  static YamlResult read(const YamlNode& node, zelk::OrgDefinition& out);
};
template <>
struct YamlCodec<zelk::YamlClearanceEntry> {
  static YamlResult read(const YamlNode& node, zelk::YamlClearanceEntry& out);
};
}  // namespace rudivir::core
