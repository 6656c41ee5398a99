/*
 * Marks and reads failures that arise on the client's side, and rebuilds a remote agent's JSON-RPC
 * error as an A2aError. A local failure is recorded as one detail of type kClientFailureType,
 * written by attach_client_failure() and read back by client_failure_kind(). map_remote_error()
 * drops incoming details in that namespace, so a mark found on an error was set locally. Both
 * directions go through the one table of wire names.
 */
#include "a2a/client_failure.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"

namespace rudivir::a2a {
namespace {

// Indexed by the numeric value of ClientFailureKind and cast back from the index, so the order
// must follow the enumerators. The last entry doubles as the fallback for values out of range.
constexpr std::array<std::string_view, 6> kWireNames = {"POLICY_DENIED",  "DNS_FAILED",     "CONNECTION_FAILED",
                                                        "TIMED_OUT",      "NETWORK_FAILED", "UNDETERMINED"};

// The client-failure type up to and including its first "/": a remote agent may
// send nothing in this namespace.
std::string_view client_failure_namespace() noexcept {
  // Needs a "/" in the constant: without one, npos + 1 wraps to 0, the prefix is empty and
  // map_remote_error() would drop every detail.
  return kClientFailureType.substr(0, kClientFailureType.find('/') + 1);
}

// The required-field-disclosure type without its final "v1".
std::string_view disclosure_prefix() noexcept {
  // Dropping the two version characters lets other versions match too: a type that ends in "v2"
  // but is otherwise equal still counts.
  return kRequiredFieldDisclosureType.substr(0, kRequiredFieldDisclosureType.size() - 2);
}

std::optional<A2aErrorKind> kind_of_code(std::int32_t code) noexcept {
  // Walks the enumerators by value, which needs them contiguous from 0 with InternalError last; a
  // kind added after it would not be found.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(A2aErrorKind::InternalError); ++i) {
    auto kind = static_cast<A2aErrorKind>(i);
    if (jsonrpc_code(kind) == code) return kind;
  }
  return std::nullopt;
}

bool marks_disclosure(const core::Value& data) {
  const core::ValueArray* items = data.as_array();
  if (items == nullptr) return false;
  for (const auto& item : *items) {
    const core::ValueMap* object = item.as_object();
    if (object == nullptr) continue;
    const core::Value* type = object->get("@type");
    if (type != nullptr && type->is_string() && type->as_str()->starts_with(disclosure_prefix())) return true;
  }
  return false;
}

}  // namespace

std::string_view wire_name(ClientFailureKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  return i < kWireNames.size() ? kWireNames[i] : kWireNames.back();
}

A2aError attach_client_failure(A2aError error, ClientFailureKind kind) {
  // Earlier marks are removed first, so the error ends up with exactly one and the latest kind
  // wins; other details keep their order.
  std::erase_if(error.details, [](const ErrorDetail& d) { return d.type == kClientFailureType; });
  ErrorDetail detail;
  detail.type = std::string(kClientFailureType);
  detail.members.emplace("kind", core::Value(wire_name(kind)));
  error.details.push_back(std::move(detail));
  return error;
}

// No value means the error carries no mark; a mark whose kind is missing, not a string or unknown
// gives Undetermined.
std::optional<ClientFailureKind> client_failure_kind(const A2aError& error) {
  for (const auto& detail : error.details) {
    if (detail.type != kClientFailureType) continue;
    auto it = detail.members.find("kind");
    if (it == detail.members.end() || !it->second.is_string()) return ClientFailureKind::Undetermined;
    const std::string_view text = *it->second.as_str();
    // Stops before the last name, since "UNDETERMINED" and unknown texts share the return below.
    for (std::size_t i = 0; i + 1 < kWireNames.size(); ++i)
      if (text == kWireNames[i]) return static_cast<ClientFailureKind>(i);
    return ClientFailureKind::Undetermined;
  }
  return std::nullopt;
}

A2aError transport_failure_error(TransportMethod method, std::string_view url, const ClientFailure& failure) {
  return attach_client_failure(
      A2aError::make(A2aErrorKind::InternalError,
                     fmt::format("{} {} failed: {}", http_method_text(method), masked_url(url),
                                 failure.message)),
      failure.kind);
}

// A known code keeps its kind and the remote message; an unknown one becomes InternalError, or
// InvalidAgentResponse if the data holds a disclosure detail. The details are then copied over,
// and the first malformed one replaces the whole error, remote message included.
A2aError map_remote_error(const JsonRpcError& remote) {
  std::optional<core::Value> data;
  if (remote.data && !remote.data->is_null()) {
    auto parsed = core::read_json_value(remote.data->text());
    // The text came from a JSON reader, so it parses; a value it cannot hold is malformed.
    if (!parsed) return A2aError::make(A2aErrorKind::InvalidAgentResponse, "Invalid remote error details");
    data = std::move(*parsed);
  }
  A2aError result;
  if (auto kind = kind_of_code(remote.code)) {
    result = A2aError::make(*kind, remote.message);
  } else if (data && marks_disclosure(*data)) {
    result = A2aError::make(A2aErrorKind::InvalidAgentResponse, "Invalid remote disclosure error code");
  } else {
    result = A2aError::make(A2aErrorKind::InternalError,
                            fmt::format("agent returned JSON-RPC error code {} (not defined by A2A v1.0): {}",
                                        remote.code, remote.message));
  }
  if (!data) return result;
  const core::ValueArray* items = data->as_array();
  if (items == nullptr) return A2aError::make(A2aErrorKind::InvalidAgentResponse, "Invalid remote error details");
  for (const auto& item : *items) {
    const core::ValueMap* object = item.as_object();
    if (object == nullptr) return A2aError::make(A2aErrorKind::InvalidAgentResponse, "Invalid remote error detail");
    const core::Value* type = object->get("@type");
    if (type == nullptr || !type->is_string()) {
      return A2aError::make(A2aErrorKind::InvalidAgentResponse, "Remote error detail type missing");
    }
    const std::string_view type_text = *type->as_str();
    // Skipped, not refused: the remaining details and the error itself still get through.
    if (type_text.starts_with(client_failure_namespace())) continue;
    ErrorDetail detail;
    detail.type = std::string(type_text);
    // "@type" already went into detail.type, so only the other members are copied.
    for (const auto& [name, value] : *object)
      if (name.view() != "@type") detail.members.emplace(std::string(name.view()), value.clone());
    result.details.push_back(std::move(detail));
  }
  return result;
}

}  // namespace rudivir::a2a
