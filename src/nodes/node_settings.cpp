/*
 * Turns the process environment and a node's config into a first-hop egress permission, and checks
 * URLs against that permission. The result of egress_refuses_private fits the posture argument of
 * read_allow_private_targets, whose own result fits the permission argument of
 * validate_egress_url; the caller connects the three, since no state is kept here. The other two
 * readers stand apart: one reads a flag that may be absent, the other turns scalars into text.
 * Refusals come back as invalid-input errors carrying the setting's name.
 */
#include "nodes/node_settings.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/governance_posture.h"
#include "netguard/address_guard.h"
#include "nodes/library_node.h"
#include "nodes/value_kinds.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::nodes {

bool egress_refuses_private() {
  // getenv needs a null-terminated name, which a string_view does not promise, so the name is
  // copied into a temporary that lives until the call returns.
  const char* raw = std::getenv(std::string(kEgressRefusePrivateEnv).c_str());
  if (raw == nullptr) return false;
  std::string_view text(raw);
  if (!utf8::is_valid(text)) return false;
  return core::parse_env_flag(kEgressRefusePrivateEnv, text);
}

core::ParamDef allow_private_targets_param() {
  return make_param(kAllowPrivateTargets, core::ParamType::Kind::Boolean,
                    "Build-time-only opt-in permitting this node to egress to an internal address "
                    "on its FIRST hop. Read from the node's config at construction; a runtime value "
                    "is IGNORED. The redirect chain is guarded unconditionally and this key does not "
                    "affect it.");
}

std::expected<bool, core::NodeError> read_allow_private_targets(bool posture_refuses_private,
                                                                const core::ValueMap& config) {
  const core::Value* value = config.get(kAllowPrivateTargets);
  if (value == nullptr) return !posture_refuses_private;
  // The kind is checked before the posture is consulted, so the text "true" is an error even when
  // the posture is off.
  if (!value->is_bool()) {
    return std::unexpected(core::NodeError::invalid_input(
        std::string(kAllowPrivateTargets),
        "a boolean: `true` permits this node to egress to an internal address on its FIRST hop "
        "when the RUDIVIR_EGRESS_REFUSE_PRIVATE posture is active; `false` (or omitting the key) "
        "refuses it. The redirect chain stays guarded either way",
        std::string(kind_word(value->kind()))));
  }
  // With the posture off, a configured false still gives true: the key can lift the posture's
  // refusal but cannot impose one. With the posture on, false gives false and true gives true.
  return posture_refuses_private ? *value->as_bool() : true;
}

std::expected<void, core::NodeError> validate_egress_url(std::string_view url, std::string_view name,
                                                         bool allow_private_targets) {
  auto parsed = rudivir::url::parse(url);
  if (!parsed) {
    return std::unexpected(core::NodeError::invalid_input(
        std::string(name), "an http or https URL",
        fmt::format("a malformed URL ({})", parsed.error().name())));
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected(core::NodeError::invalid_input(
        std::string(name), "an http or https URL", fmt::format("scheme '{}'", parsed->scheme)));
  }
  // This has to precede the serialization below, which dereferences the host.
  if (!parsed->host || parsed->host->kind == rudivir::url::HostKind::Empty) {
    return std::unexpected(core::NodeError::invalid_input(std::string(name), "a URL naming a host",
                                                          "a URL with no host"));
  }
  // The permission waives only the internal-address test; the scheme and host rules above bind
  // permitted nodes too.
  if (allow_private_targets) return {};

  std::string host = parsed->host->serialize();
  bool internal;
  if (auto ip = netguard::parse_host_ip(host)) {
    internal = netguard::is_private_ip(*ip, false);
  } else {
    internal = netguard::is_internal_hostname(host);
  }
  if (internal) {
    return std::unexpected(core::NodeError::invalid_input(
        std::string(name), "a public destination, or `allow_private_targets: true` on this node",
        fmt::format("the internal network address '{}'", host)));
  }
  return {};
}

std::expected<std::optional<bool>, core::NodeError> read_ungoverned_flag(const core::ValueMap& config) {
  const core::Value* value = config.get(kUngoverned);
  // Success with an empty optional means the key is absent, which callers can tell apart from a
  // configured false.
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_bool()) {
    return std::unexpected(core::NodeError::invalid_input(
        std::string(kUngoverned),
        "a boolean: `true` opts this node's direct model egress out of the governance_required "
        "posture; `false` (or omitting the key) keeps it gated",
        std::string(kind_word(value->kind()))));
  }
  return std::optional<bool>(*value->as_bool());
}

std::expected<std::string, core::NodeError> value_to_config_string(const core::Value& value,
                                                                   std::string_view name) {
  switch (value.kind()) {
    case core::ValueKind::Bool: return std::string(*value.as_bool() ? "true" : "false");
    case core::ValueKind::Integer: return fmt::format("{}", *value.as_integer());
    case core::ValueKind::Float: return core::display_float(*value.as_float());
    case core::ValueKind::String: return std::string(*value.as_str());
    // Kinds with no scalar text, Null included, leave the switch for the error below.
    default: break;
  }
  return std::unexpected(
      core::NodeError::invalid_input(std::string(name), "string or scalar", value.debug()));
}

}  // namespace rudivir::nodes
