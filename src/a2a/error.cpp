/*
 * Builds the errors that the service and client exchange. One table gives each kind its reason
 * name and JSON-RPC code. A2aError::make starts an error with an ErrorInfo detail whose reason
 * comes from that table, and invalid_params builds on make by adding a field violation.
 */
#include "a2a/error.h"

#include <array>
#include <utility>

namespace rudivir::a2a {
namespace {

struct KindInfo {
  std::string_view name;
  std::int32_t code;
};

// Indexed by the numeric value of A2aErrorKind, so the entries must stay in the enum's order:
// VersionNotSupported is 8 and picks -32009. A new kind needs its entry at the same position.
constexpr std::array<KindInfo, 14> kKinds = {{
    {"TASK_NOT_FOUND", -32001},
    {"TASK_NOT_CANCELABLE", -32002},
    {"PUSH_NOTIFICATION_NOT_SUPPORTED", -32003},
    {"UNSUPPORTED_OPERATION", -32004},
    {"CONTENT_TYPE_NOT_SUPPORTED", -32005},
    {"INVALID_AGENT_RESPONSE", -32006},
    {"EXTENDED_AGENT_CARD_NOT_CONFIGURED", -32007},
    {"EXTENSION_SUPPORT_REQUIRED", -32008},
    {"VERSION_NOT_SUPPORTED", -32009},
    {"PARSE_ERROR", -32700},
    {"INVALID_REQUEST", -32600},
    {"METHOD_NOT_FOUND", -32601},
    {"INVALID_PARAMS", -32602},
    {"INTERNAL_ERROR", -32603},
}};

}  // namespace

std::string_view kind_name(A2aErrorKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)].name; }

std::int32_t jsonrpc_code(A2aErrorKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)].code; }

ErrorDetail a2a_error_info_detail(std::string_view reason,
                                  const std::optional<std::map<std::string, std::string>>& metadata) {
  ErrorDetail detail;
  detail.type = std::string(kErrorInfoType);
  detail.members.emplace("reason", core::Value(std::string(reason)));
  detail.members.emplace("domain", core::Value(std::string(kErrorDomain)));
  // An empty map that is given still writes an empty "metadata" object; only an absent one leaves
  // the member out.
  if (metadata) {
    core::ValueMap map;
    for (const auto& [key, value] : *metadata) map.insert(key, core::Value(value));
    detail.members.emplace("metadata", core::Value(std::move(map)));
  }
  return detail;
}

ErrorDetail bad_request_detail(const std::vector<FieldViolation>& violations) {
  core::ValueArray list;
  list.reserve(violations.size());
  for (const FieldViolation& v : violations) {
    core::ValueMap entry;
    entry.insert("field", core::Value(v.field));
    entry.insert("description", core::Value(v.description));
    list.emplace_back(std::move(entry));
  }
  ErrorDetail detail;
  detail.type = std::string(kBadRequestType);
  detail.members.emplace("fieldViolations", core::Value(std::move(list)));
  return detail;
}

A2aError A2aError::invalid_params(std::string message, std::string field, std::string description) {
  A2aError error = make(A2aErrorKind::InvalidParams, std::move(message));
  // Appended after make has added the ErrorInfo, so the BadRequest is always the second detail.
  error.details.push_back(bad_request_detail({{std::move(field), std::move(description)}}));
  return error;
}

A2aError A2aError::make(A2aErrorKind kind, std::string message) {
  A2aError error;
  error.kind = kind;
  error.message = std::move(message);
  error.details.push_back(a2a_error_info_detail(kind_name(kind)));
  return error;
}

}  // namespace rudivir::a2a
