/*
 * Reads an optional error object through its record codec, so the field table in
 * RecordTraits<JsonRpcError> decides what is accepted.
 */
#include "a2a/jsonrpc_error.h"

#include <utility>

namespace rudivir::a2a {

std::expected<std::optional<JsonRpcError>, core::JsonError> read_jsonrpc_error(core::JsonReader& r) {
  std::optional<JsonRpcError> out;
  if (auto res = core::JsonCodec<std::optional<JsonRpcError>>::read(r, out); !res) {
    return std::unexpected(std::move(res.error()));
  }
  return out;
}

}  // namespace rudivir::a2a
