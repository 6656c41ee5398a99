/*
 * Makes adapter ids from random UUIDs or from text. A failing random source ends the process
 * inside fresh_uuid, so generate has no error to return, while parse hands a malformed text back
 * as an error.
 */
#include "adapter_serving/adapter_id.h"

#include "core/uuid_brief.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace rudivir::adapter_serving {

core::Uuid fresh_uuid() {
  auto id = core::Uuid::new_v4();
  if (!id) {
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", id.error().c_str());
    std::abort();
  }
  return *id;
}

AdapterId AdapterId::generate() { return AdapterId(fresh_uuid()); }

std::expected<AdapterId, std::string> AdapterId::parse(std::string_view text) {
  auto id = core::parse_uuid_brief(text);
  if (!id) return std::unexpected(std::move(id.error().message));
  return AdapterId(*id);
}

}  // namespace rudivir::adapter_serving
