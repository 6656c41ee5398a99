/*
 * Writes both id types through one tuple helper, and holds the UUID parsing call here so that the
 * inline codecs in the header do not need record_codecs.h.
 */
#include "delegate/ids.h"

#include <string>

#include "core/debug_text.h"
#include "core/record_codecs.h"

namespace rudivir::delegate {

namespace {
void write_uuid_tuple(core::DebugWriter& w, std::string_view name, const core::Uuid& u) {
  w.begin_tuple(name);
  w.entry();
  // Written raw, so the UUID stands unquoted inside the parentheses.
  w.raw(u.hyphenated());
  w.end();
}
}  // namespace

void write_debug(core::DebugWriter& w, const DelegateId& id) { write_uuid_tuple(w, "DelegateId", id.value); }
void write_debug(core::DebugWriter& w, const RoleId& id) { write_uuid_tuple(w, "RoleId", id.value); }

namespace internal {

core::JsonResult read_uuid(core::JsonReader& r, core::Uuid& out) { return core::UuidString::read(r, out); }

}  // namespace internal
}  // namespace rudivir::delegate
