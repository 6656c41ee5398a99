// A2aError: the one error of the agent-to-agent service and client. A kind
// (with its JSON-RPC code and reason name), a message, and structured details
// (type identifier plus members) written in order as the JSON-RPC "data".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace rudivir::a2a {

enum class A2aErrorKind : std::uint8_t {
  TaskNotFound,
  TaskNotCancelable,
  PushNotificationNotSupported,
  UnsupportedOperation,
  ContentTypeNotSupported,
  InvalidAgentResponse,
  ExtendedAgentCardNotConfigured,
  ExtensionSupportRequired,
  VersionNotSupported,
  ParseError,
  InvalidRequest,
  MethodNotFound,
  InvalidParams,
  InternalError,
};

// "TASK_NOT_FOUND", ..., "INTERNAL_ERROR": also the reason of the kind's ErrorInfo.
std::string_view kind_name(A2aErrorKind kind) noexcept;
// -32001, ..., -32603.
std::int32_t jsonrpc_code(A2aErrorKind kind) noexcept;

// The type identifier of the ErrorInfo detail.
inline constexpr std::string_view kErrorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";
// The error domain every ErrorInfo detail of this system names.
inline constexpr std::string_view kErrorDomain = "a2a-protocol.org";
// The type identifier of the detail of a refused required-field read (a
// handler that may not disclose a field); its one member "reason" names why.
inline constexpr std::string_view kRequiredFieldDisclosureType =
    "https://rudivir.dev/errors/required-field-disclosure/v1";

// The type identifier of the detail listing field violations.
inline constexpr std::string_view kBadRequestType = "type.googleapis.com/google.rpc.BadRequest";
// The type identifier of the detail the client attaches to its own transport
// failures; it is never written to the wire.
inline constexpr std::string_view kClientFailureType = "rudivir.dev/a2a-client-failure/v1";

struct ErrorDetail {
  std::string type;
  std::map<std::string, core::Value> members;  // written in ascending name order

  friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

// The ErrorInfo detail: members "reason", "domain" and, when given, "metadata"
// (each value a JSON string).
ErrorDetail a2a_error_info_detail(std::string_view reason,
                                  const std::optional<std::map<std::string, std::string>>& metadata = std::nullopt);

struct FieldViolation {
  std::string field;
  std::string description;
  friend bool operator==(const FieldViolation&, const FieldViolation&) = default;
};

// The BadRequest detail: one "fieldViolations" entry per violation, in order.
ErrorDetail bad_request_detail(const std::vector<FieldViolation>& violations);

struct A2aError {
  A2aErrorKind kind = A2aErrorKind::InternalError;
  std::string message;
  std::vector<ErrorDetail> details;

  // The error with the kind's ErrorInfo detail as its only detail.
  static A2aError make(A2aErrorKind kind, std::string message);
  // INVALID_PARAMS with the ErrorInfo and a BadRequest naming one field.
  static A2aError invalid_params(std::string message, std::string field, std::string description);

  friend bool operator==(const A2aError&, const A2aError&) = default;
};

}  // namespace rudivir::a2a
