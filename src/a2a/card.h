// The agent card: an agent's self-description (interfaces, capabilities, media
// types, skills, security declarations, signatures) and its one JSON form.
//
// Reading (a parsed value or JSON text, see records_json.h): the members without a
// default are required ("missing field `x`"), "skills" reads as empty when absent,
// optional members take null as absent, unknown members are skipped, a member
// given twice in text is a "duplicate field". Interface URLs are normalised for
// their binding on read and on write. Writing leaves absent optionals out and
// emits every object's members in ascending byte order of their names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/security.h"
#include "core/json_text.h"
#include "core/record.h"

namespace rudivir::a2a {

struct AgentInterface {
  std::string url;
  std::string protocol_binding;
  std::string protocol_version;
  std::optional<std::string> tenant;
  friend bool operator==(const AgentInterface&, const AgentInterface&) = default;
};

struct AgentProvider {
  std::string organization;
  std::string url;
  friend bool operator==(const AgentProvider&, const AgentProvider&) = default;
};

struct AgentExtension {
  std::string uri;
  std::optional<std::string> description;
  std::optional<bool> required;
  std::optional<std::map<std::string, core::JsonText>> params;
  friend bool operator==(const AgentExtension&, const AgentExtension&) = default;
};

// Each flag is true, false or absent; absent is not false.
struct AgentCapabilities {
  std::optional<bool> streaming;
  std::optional<bool> push_notifications;
  std::optional<std::vector<AgentExtension>> extensions;
  std::optional<bool> extended_agent_card;
  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
};

struct AgentSkill {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> examples;
  std::optional<std::vector<std::string>> input_modes;
  std::optional<std::vector<std::string>> output_modes;
  std::optional<std::vector<SecurityRequirement>> security_requirements;
  friend bool operator==(const AgentSkill&, const AgentSkill&) = default;
};

// Carried as given; nothing here makes or checks signatures.
struct AgentCardSignature {
  std::string protected_header;
  std::string signature;
  std::optional<std::map<std::string, core::JsonText>> header;
  friend bool operator==(const AgentCardSignature&, const AgentCardSignature&) = default;
};

struct AgentCard {
  std::string name;
  std::string description;
  std::string version;
  std::vector<AgentInterface> supported_interfaces;
  AgentCapabilities capabilities;
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  std::vector<AgentSkill> skills;
  std::optional<AgentProvider> provider;
  std::optional<std::string> documentation_url;
  std::optional<std::string> icon_url;
  std::optional<SecuritySchemes> security_schemes;
  std::optional<std::vector<SecurityRequirement>> security_requirements;
  std::optional<std::vector<AgentCardSignature>> signatures;
  friend bool operator==(const AgentCard&, const AgentCard&) = default;
};

// A gRPC binding (any letter case) takes its URL without a lower-case "http://".
std::string normalise_interface_url(std::string_view url, std::string_view protocol_binding);

// The card as a JSON value, members sorted at every level.
core::JsonText serialize(const AgentCard& card);
// The same as its canonical text: members sorted, no white space.
std::string canonical_text(const AgentCard& card);

// A service's own card before its interface and capabilities are added: version
// "0.1.0", "text/plain" in and out, one skill named after the service whose tags
// are `skill_tags`, or the name without surrounding white space when none are given.
AgentCard base_agent_card(std::string_view name, std::string_view description,
                          const std::vector<std::string>& skill_tags);

}  // namespace rudivir::a2a

namespace rudivir::core {

template <>
struct RecordTraits<a2a::AgentInterface> {
  static constexpr std::string_view name = "AgentInterfaceSerde";
  static constexpr auto fields = std::make_tuple(
      field("url", &a2a::AgentInterface::url), field("protocolBinding", &a2a::AgentInterface::protocol_binding),
      field("protocolVersion", &a2a::AgentInterface::protocol_version),
      field_default("tenant", &a2a::AgentInterface::tenant));
  static JsonResult finish(JsonReader&, a2a::AgentInterface& v) {
    v.url = a2a::normalise_interface_url(v.url, v.protocol_binding);
    return {};
  }
};
template <>
struct JsonCodec<a2a::AgentInterface> {
  static JsonResult read(JsonReader& r, a2a::AgentInterface& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::AgentInterface& v);
};

template <>
struct RecordTraits<a2a::AgentProvider> {
  static constexpr std::string_view name = "AgentProvider";
  static constexpr auto fields = std::make_tuple(field("organization", &a2a::AgentProvider::organization),
                                                 field("url", &a2a::AgentProvider::url));
};
template <>
struct JsonCodec<a2a::AgentProvider> {
  static JsonResult read(JsonReader& r, a2a::AgentProvider& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::AgentProvider& v) { a2a::internal::write_record_sorted(w, v); }
};
template <>
struct RecordTraits<a2a::AgentExtension> {
  static constexpr std::string_view name = "AgentExtension";
  static constexpr auto fields = std::make_tuple(
      field("uri", &a2a::AgentExtension::uri), field_default("description", &a2a::AgentExtension::description),
      field_default("required", &a2a::AgentExtension::required), field_default("params", &a2a::AgentExtension::params));
};
template <>
struct JsonCodec<a2a::AgentExtension> {
  static JsonResult read(JsonReader& r, a2a::AgentExtension& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::AgentExtension& v) { a2a::internal::write_record_sorted(w, v); }
};
template <>
struct RecordTraits<a2a::AgentCapabilities> {
  static constexpr std::string_view name = "AgentCapabilities";
  static constexpr auto fields =
      std::make_tuple(field_default("streaming", &a2a::AgentCapabilities::streaming),
                      field_default("pushNotifications", &a2a::AgentCapabilities::push_notifications),
                      field_default("extensions", &a2a::AgentCapabilities::extensions),
                      field_default("extendedAgentCard", &a2a::AgentCapabilities::extended_agent_card));
};
template <>
struct JsonCodec<a2a::AgentCapabilities> {
  static JsonResult read(JsonReader& r, a2a::AgentCapabilities& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::AgentCapabilities& v) { a2a::internal::write_record_sorted(w, v); }
};
template <>
struct RecordTraits<a2a::AgentSkill> {
  static constexpr std::string_view name = "AgentSkill";
  static constexpr auto fields = std::make_tuple(
      field("id", &a2a::AgentSkill::id), field("name", &a2a::AgentSkill::name),
      field("description", &a2a::AgentSkill::description), field("tags", &a2a::AgentSkill::tags),
      field_default("examples", &a2a::AgentSkill::examples), field_default("inputModes", &a2a::AgentSkill::input_modes),
      field_default("outputModes", &a2a::AgentSkill::output_modes),
      field_default_with<a2a::SecurityRequirementsCodec>("securityRequirements",
                                                         &a2a::AgentSkill::security_requirements));
};
template <>
struct JsonCodec<a2a::AgentSkill> {
  static JsonResult read(JsonReader& r, a2a::AgentSkill& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::AgentSkill& v) { a2a::internal::write_record_sorted(w, v); }
};
template <>
struct RecordTraits<a2a::AgentCardSignature> {
  static constexpr std::string_view name = "AgentCardSignature";
  static constexpr auto fields = std::make_tuple(field("protected", &a2a::AgentCardSignature::protected_header),
                                                 field("signature", &a2a::AgentCardSignature::signature),
                                                 field_default("header", &a2a::AgentCardSignature::header));
};
template <>
struct JsonCodec<a2a::AgentCardSignature> {
  static JsonResult read(JsonReader& r, a2a::AgentCardSignature& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::AgentCardSignature& v) { a2a::internal::write_record_sorted(w, v); }
};
template <>
struct RecordTraits<a2a::AgentCard> {
  static constexpr std::string_view name = "AgentCard";
  static constexpr auto fields = std::make_tuple(
      field("name", &a2a::AgentCard::name), field("description", &a2a::AgentCard::description),
      field("version", &a2a::AgentCard::version), field("supportedInterfaces", &a2a::AgentCard::supported_interfaces),
      field("capabilities", &a2a::AgentCard::capabilities),
      field("defaultInputModes", &a2a::AgentCard::default_input_modes),
      field("defaultOutputModes", &a2a::AgentCard::default_output_modes),
      field_default("skills", &a2a::AgentCard::skills), field_default("provider", &a2a::AgentCard::provider),
      field_default("documentationUrl", &a2a::AgentCard::documentation_url),
      field_default("iconUrl", &a2a::AgentCard::icon_url),
      field_default("securitySchemes", &a2a::AgentCard::security_schemes),
      field_default_with<a2a::SecurityRequirementsCodec>("securityRequirements",
                                                         &a2a::AgentCard::security_requirements),
      field_default("signatures", &a2a::AgentCard::signatures));
};
template <>
struct JsonCodec<a2a::AgentCard> {
  static JsonResult read(JsonReader& r, a2a::AgentCard& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const a2a::AgentCard& v) { a2a::internal::write_record_sorted(w, v); }
};

}  // namespace rudivir::core
