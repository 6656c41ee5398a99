#include "delegate/ids.h"

#include <string>

#include "core/debug_text.h"

namespace rudivir::delegate {

namespace {
void write_uuid_tuple(core::DebugWriter& w, std::string_view name, const core::Uuid& u) {
  w.begin_tuple(name);
  w.entry();
  w.raw(u.hyphenated());
  w.end();
}
}  // namespace

void write_debug(core::DebugWriter& w, const DelegateId& id) { write_uuid_tuple(w, "DelegateId", id.value); }
void write_debug(core::DebugWriter& w, const RoleId& id) { write_uuid_tuple(w, "RoleId", id.value); }

namespace internal {

core::JsonResult read_uuid(core::JsonReader& r, core::Uuid& out) {
  int c = r.peek();
  if (c != '"') {
    if (c < 0) return std::unexpected(r.peek_error(core::JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type("a formatted UUID string"));
  }
  std::string scratch;
  auto text = r.parse_string(scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  auto uuid = core::Uuid::parse(*text);
  if (!uuid) return std::unexpected(r.data_error("UUID parsing failed: " + uuid.error().message));
  out = *uuid;
  return {};
}

}  // namespace internal
}  // namespace rudivir::delegate
