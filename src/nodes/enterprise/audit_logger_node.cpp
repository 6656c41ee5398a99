#include "nodes/enterprise/audit_logger_node.h"

#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_canonical.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "crypto/hex.h"
#include "crypto/hmac.h"
#include "nodes/edge/edge_support.h"
#include "nodes/enterprise/enterprise_support.h"
#include "nodes/value_kinds.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::enterprise {

namespace {

using core::NodeError;
using core::ParamType;
using PT = core::ParamType::Kind;
using core::Value;
using core::ValueMap;

constexpr std::string_view kCanonicalTag = "rudivir.audit.entry.v2";
constexpr std::string_view kScopeExpected = "an array of non-empty strings";

std::vector<core::ParamDef> input_list() {
  return {
      make_param("event_type", PT::String, "Type of audit event", true),
      make_param("actor_id", PT::String, "ID of the actor", true),
      make_param("actor_role", PT::String, "Role of the actor"),
      make_param("resource", PT::Object, "Resource being acted upon"),
      make_param("action", PT::String, "The action performed", true),
      make_param("outcome", PT::String, "Outcome: success or failure"),
      make_param("tenant_id", PT::String, "Tenant identifier"),
      make_param("metadata", PT::Object, "Additional metadata"),
      make_param("regulatory_scope", ParamType::array_of(PT::String),
                 "Uninterpreted compliance tags (not validated against any set)"),
  };
}

std::vector<core::ParamDef> output_list() {
  return {
      make_param("audit_id", PT::String, "Unique identifier of the audit entry"),
      make_param("timestamp", PT::String, "ISO 8601 timestamp"),
      make_param("signature", PT::String, "HMAC-SHA256 hex signature over all recorded fields"),
      make_param("stored", PT::Boolean, "Whether the entry was stored"),
  };
}

void append_framed(std::string& out, std::string_view element) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, element.size()).ptr;
  out.append(digits, end);
  out += ':';
  out.append(element);
  out += ',';
}

void append_framed_json(std::string& out, std::string& scratch, const Value& value) {
  scratch.clear();
  core::write_json_canonical(scratch, value);
  append_framed(out, scratch);
}

// Present: taken as it stands whatever its kind; absent: the empty object.
Value take_json_field(ValueMap& inputs, std::string_view key) {
  std::optional<Value> value = inputs.remove(key);
  return value ? std::move(*value) : Value::empty_object();
}

std::expected<std::vector<std::string>, NodeError> read_scope(const ValueMap& inputs) {
  std::vector<std::string> scope;
  const Value* value = inputs.get("regulatory_scope");
  if (value == nullptr || value->is_null()) return scope;
  if (!value->is_array()) {
    return std::unexpected(NodeError::invalid_input("regulatory_scope", std::string(kScopeExpected),
                                                    fmt::format("{} (not an array)", kind_phrase(value->kind()))));
  }
  const core::ValueArray& items = value->array_unchecked();
  scope.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = items[i].as_str();
    if (!text) {
      return std::unexpected(NodeError::invalid_input("regulatory_scope", std::string(kScopeExpected),
                                                      fmt::format("element {} is {}", i, kind_phrase(items[i].kind()))));
    }
    if (utf8::trim_white_space(*text).empty()) {
      return std::unexpected(NodeError::invalid_input("regulatory_scope", std::string(kScopeExpected),
                                                      fmt::format("element {} is blank", i)));
    }
    scope.emplace_back(*text);
  }
  return scope;
}

}  // namespace

core::NodeMetadata EnterpriseAuditLoggerNode::metadata() {
  return enterprise_metadata(
      kTypeName,
      "Regulatory-scope audit logging with HMAC-SHA256 signatures over every recorded field, for tamper detection",
      input_list(), output_list(), {"enterprise", "audit", "compliance", "signature"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EnterpriseAuditLoggerNode::create(ValueMap config) {
  const Value* value = config.get("signing_key");
  std::optional<std::string_view> text = value != nullptr ? value->as_str() : std::nullopt;
  std::string_view key = text ? utf8::trim_white_space(*text) : std::string_view();
  if (key.empty()) {
    return std::unexpected(NodeError::invalid_input(
        "signing_key",
        "a non-empty signing key supplied by configuration (audit signatures are unforgeable only if the key is "
        "a real secret; there is deliberately no default)",
        "no `signing_key`, or an empty one"));
  }
  return std::make_unique<EnterpriseAuditLoggerNode>(std::string(key));
}

EnterpriseAuditLoggerNode::EnterpriseAuditLoggerNode(std::string signing_key)
    : LibraryNode(input_list(), output_list()), signing_key_(std::string_view(signing_key)) {}

std::string audit_canonical_form(const EnterpriseAuditEntry& entry) {
  std::string out;
  std::string scratch;
  out.reserve(256);
  append_framed(out, kCanonicalTag);
  append_framed(out, entry.audit_id);
  append_framed(out, entry.event_type);
  append_framed(out, entry.actor_id);
  append_framed(out, entry.actor_role);
  append_framed_json(out, scratch, entry.resource);
  append_framed(out, entry.action);
  append_framed(out, entry.outcome);
  append_framed(out, entry.tenant_id);
  append_framed_json(out, scratch, entry.metadata);
  append_framed(out, std::to_string(entry.regulatory_scope.size()));
  for (const std::string& tag : entry.regulatory_scope) append_framed(out, tag);
  append_framed(out, entry.timestamp);
  return out;
}

std::string audit_signature(std::string_view key, const EnterpriseAuditEntry& entry) {
  crypto::Sha256Digest mac = crypto::hmac_sha256(key, audit_canonical_form(entry));
  return crypto::hex_encode(crypto::ByteView(mac.data(), mac.size()));
}

std::string audit_signature(const crypto::HmacSha256Key& key, const EnterpriseAuditEntry& entry) {
  crypto::Sha256Digest mac = key.mac(audit_canonical_form(entry));
  return crypto::hex_encode(crypto::ByteView(mac.data(), mac.size()));
}

std::expected<ValueMap, NodeError> EnterpriseAuditLoggerNode::execute(const core::ExecutionContext&,
                                                                      ValueMap inputs) const {
  EnterpriseAuditEntry entry;
  for (auto [key, field] : {std::pair{"event_type", &entry.event_type}, std::pair{"actor_id", &entry.actor_id},
                            std::pair{"action", &entry.action}}) {
    auto text = edge::require_string_input(inputs, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::string(*text);
  }
  entry.actor_role = std::string(edge::optional_string_input(inputs, "actor_role").value_or("user"));
  entry.resource = take_json_field(inputs, "resource");
  std::string_view outcome = utf8::trim_white_space(edge::optional_string_input(inputs, "outcome").value_or(""));
  entry.outcome = outcome.empty() ? "unknown" : std::string(outcome);
  entry.tenant_id = std::string(edge::optional_string_input(inputs, "tenant_id").value_or("default"));
  entry.metadata = take_json_field(inputs, "metadata");
  auto scope = read_scope(inputs);
  if (!scope) return std::unexpected(std::move(scope.error()));
  entry.regulatory_scope = std::move(*scope);

  auto audit_id = fresh_identifier();
  if (!audit_id) return std::unexpected(std::move(audit_id.error()));
  entry.audit_id = std::move(*audit_id);
  entry.timestamp = core::format_rfc3339(core::Timestamp::now(), core::Rfc3339Fraction::Auto,
                                         core::Rfc3339Zone::PlusZero);
  std::string signature = audit_signature(signing_key_, entry);
  entry.signature = signature;

  ValueMap out;
  out.insert("audit_id", Value(entry.audit_id));
  out.insert("timestamp", Value(entry.timestamp));
  out.insert("signature", Value(signature));
  out.insert("stored", Value(true));
  std::string id = entry.audit_id;
  enterprise_audit_store().insert_or_assign(id, std::move(entry));
  core::log_event(core::LogLevel::Info, "rudivir_nodes::enterprise::audit_logger", "enterprise audit event logged",
                  {{"audit", true}, {"audit_id", id}});
  return out;
}

}  // namespace rudivir::nodes::enterprise
