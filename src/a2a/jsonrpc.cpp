/*
 * Builds JSON-RPC response text and maps method names to enumerators and back. jsonrpc_response
 * writes the envelope and passes a failure to write_jsonrpc_error, which writes the details it
 * keeps through write_detail; all three append to one writer, so the order of calls is the order
 * of the output. The parameter checks stand apart: they keep no state and give back a value, a
 * reason or an A2aError.
 */
#include "a2a/jsonrpc.h"

#include <utility>

#include "a2a/internal/json_members.h"
#include "a2a/records_json.h"
#include "core/json_writer.h"

namespace rudivir::a2a {
namespace {

// Indexed by the value of A2aMethod, so the order must be that of the enumerators; a name out of
// place would make both lookups below give another method.
constexpr std::array<std::string_view, kMethodCount> kMethodNames{
    "SendMessage",
    "SendStreamingMessage",
    "GetTask",
    "ListTasks",
    "CancelTask",
    "SubscribeToTask",
    "CreateTaskPushNotificationConfig",
    "GetTaskPushNotificationConfig",
    "ListTaskPushNotificationConfigs",
    "DeleteTaskPushNotificationConfig",
    "GetExtendedAgentCard",
};

void write_id(core::JsonWriter& w, const RpcId& id) {
  if (const auto* text = std::get_if<std::string>(&id)) {
    w.string(*text);
  } else if (const auto* n = std::get_if<std::int64_t>(&id)) {
    w.i64(*n);
  } else {
    w.null();
  }
}

}  // namespace

std::string_view method_name(A2aMethod method) noexcept { return kMethodNames[static_cast<std::size_t>(method)]; }

std::optional<A2aMethod> method_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kMethodCount; ++i)
    if (kMethodNames[i] == name) return static_cast<A2aMethod>(i);
  return std::nullopt;
}

std::string ProtocolVersion::display() const { return std::to_string(major) + "." + std::to_string(minor); }

void write_detail(core::JsonWriter& w, const ErrorDetail& detail) {
  constexpr std::string_view kType = "@type";
  w.begin_object();
  bool type_written = false;
  // Merges "@type" into the members by writing it before the first name that sorts after it. '@'
  // is 0x40, below the letters, so with the single member "reason" the type comes first; with no
  // members the check after the loop writes it.
  for (const auto& [name, value] : detail.members) {
    if (!type_written && std::string_view(name) > kType) {
      w.key(kType);
      w.string(detail.type);
      type_written = true;
    }
    w.key(name);
    w.value(value);
  }
  if (!type_written) {
    w.key(kType);
    w.string(detail.type);
  }
  w.end_object();
}

void write_jsonrpc_error(core::JsonWriter& w, const A2aError& error) {
  w.begin_object();
  w.key("code");
  w.i64(jsonrpc_code(error.kind));
  w.key("message");
  w.string(error.message);
  bool any = false;
  for (const ErrorDetail& d : error.details) {
    if (d.type == kClientFailureType) continue;
    if (!any) {
      w.key("data");
      w.begin_array();
      any = true;
    }
    write_detail(w, d);
  }
  if (any) w.end_array();
  w.end_object();
}

std::string jsonrpc_response(const RpcId& id, const JsonResult& answer) {
  std::string out;
  out.reserve(answer ? answer->size() + 48 : 256);
  core::JsonWriter w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  write_id(w, id);
  if (answer) {
    w.key("result");
    // The result is already JSON text and goes in unquoted; text that is not one JSON value would
    // spoil the envelope.
    w.raw(*answer);
  } else {
    w.key("error");
    write_jsonrpc_error(w, answer.error());
  }
  w.end_object();
  return out;
}

std::expected<std::string, A2aError> require_string_param(const core::JsonText& params, std::string_view name) {
  if (auto m = internal::members_of(params)) {
    if (const core::JsonText* v = internal::find(*m, name)) {
      if (auto text = internal::string_of(*v)) return std::move(*text);
    }
  }
  const std::string field = "params." + std::string(name);
  return std::unexpected(A2aError::invalid_params(field + " is required and must be a string", field,
                                                  "required field is missing or not a string"));
}

std::optional<std::string_view> validate_context_id(std::string_view id) noexcept {
  if (id.empty()) return "must not be empty";
  if (id.size() > 256) return "exceeds the maximum length of 256 bytes";
  // The second byte matters only after C2, because 80 to 9F also occur inside other characters: C3
  // 80 is a letter and passes, while C2 85 is refused.
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return "must not contain control characters";
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return "must not contain control characters";
    }
  }
  return std::nullopt;
}

A2aError context_id_error(std::string_view reason) {
  return A2aError::invalid_params("contextId is not acceptable: " + std::string(reason), "message.contextId",
                                  std::string(reason));
}

}  // namespace rudivir::a2a
