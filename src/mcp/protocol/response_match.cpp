#include "mcp/protocol/response_match.h"

#include "mcp/protocol/jsonrpc.h"

namespace rudivir::mcp {

bool is_response_to(std::string_view text, const core::Value& expected_id) {
  auto members = skim_jsonrpc_members(text);
  if (!members || !members->object || members->has_method) return false;
  if (!members->has_error && !members->has_result) return false;
  const std::optional<core::Value>& id = members->id;
  // Equality first: a request sent with a null id is answered with a null id.
  if (id && *id == expected_id) return true;
  if (!id || id->is_null()) return members->has_error;
  return false;
}

}  // namespace rudivir::mcp
