// The error object of a peer's JSON-RPC answer, read straight from the answer's
// text at the value of its "error" member.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/json_text.h"
#include "core/record.h"

namespace rudivir::a2a {

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<core::JsonText> data;  // null reads as absent
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// null gives none; otherwise an object (or the array of code, message, data).
std::expected<std::optional<JsonRpcError>, core::JsonError> read_jsonrpc_error(core::JsonReader& r);

}  // namespace rudivir::a2a

namespace rudivir::core {
template <>
struct RecordTraits<a2a::JsonRpcError> {
  static constexpr std::string_view name = "JsonRpcError";
  static constexpr auto fields =
      std::make_tuple(field("code", &a2a::JsonRpcError::code), field("message", &a2a::JsonRpcError::message),
                      field_default("data", &a2a::JsonRpcError::data));
};
}  // namespace rudivir::core
