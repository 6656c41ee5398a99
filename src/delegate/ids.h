// The delegate runtime's identifiers: DelegateId (a delegate's opaque identity)
// and RoleId (a role's identity). Both are UUIDs, written as one JSON string in
// the hyphenated lower-case form and read from any UUID text form; their debug
// form is the type name around the UUID: RoleId(67e55044-10b1-426f-9247-bb680e5fe0c8).
#pragma once

#include <compare>

#include "core/record.h"
#include "core/uuid.h"

namespace rudivir::core {
class DebugWriter;
}  // namespace rudivir::core

namespace rudivir::delegate {

struct DelegateId {
  core::Uuid value;
  friend auto operator<=>(const DelegateId&, const DelegateId&) = default;
};

struct RoleId {
  core::Uuid value;
  friend auto operator<=>(const RoleId&, const RoleId&) = default;
};

void write_debug(core::DebugWriter& w, const DelegateId& id);
void write_debug(core::DebugWriter& w, const RoleId& id);

namespace internal {
// A JSON string holding a UUID: "UUID parsing failed: <reason>" for bad text,
// "invalid type: ..., expected a formatted UUID string" for another kind.
core::JsonResult read_uuid(core::JsonReader& r, core::Uuid& out);
}  // namespace internal

}  // namespace rudivir::delegate

namespace rudivir::core {

template <>
struct JsonCodec<delegate::DelegateId> {
  static JsonResult read(JsonReader& r, delegate::DelegateId& out) {
    return delegate::internal::read_uuid(r, out.value);
  }
  static void write(JsonWriter& w, const delegate::DelegateId& v) { w.string(v.value.hyphenated()); }
};

template <>
struct JsonCodec<delegate::RoleId> {
  static JsonResult read(JsonReader& r, delegate::RoleId& out) {
    return delegate::internal::read_uuid(r, out.value);
  }
  static void write(JsonWriter& w, const delegate::RoleId& v) { w.string(v.value.hyphenated()); }
};

}  // namespace rudivir::core
