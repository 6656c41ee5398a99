#include "mcp/protocol/response_match.h"

#include "core/json.h"

namespace rudivir::mcp {

bool is_response_to(std::string_view text, const core::Value& expected_id) {
  auto parsed = core::read_json_value(text);
  if (!parsed || !parsed->is_object()) return false;
  const core::ValueMap& object = parsed->object_unchecked();
  if (object.contains("method")) return false;
  const bool has_error = object.contains("error");
  if (!has_error && !object.contains("result")) return false;
  const core::Value* id = object.get("id");
  // Equality first: a request sent with a null id is answered with a null id.
  if (id != nullptr && *id == expected_id) return true;
  if (id == nullptr || id->is_null()) return has_error;
  return false;
}

}  // namespace rudivir::mcp
