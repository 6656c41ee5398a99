// The delegate runtime's role records: a role's scope (its organisation address
// and capabilities), the role itself, and a delegate's binding to a role with its
// voice attributes. Plain values; JSON fields in declaration order, read in any
// order (unknown keys skipped) or from an array of the values.
//
//   {"role_id":"<uuid>","display_name":"Analyst",
//    "scope":{"domain":{"segments":[...]},"capabilities":{"capabilities":[...]}},
//    "lifecycle":"Active"}
//
// Debug: Role { role_id: RoleId(<uuid>), display_name: "Analyst", scope: RoleScope {
// domain: Address { segments: [...] }, capabilities: CapabilitySet { capabilities: [...] } },
// lifecycle: Active }.
#pragma once

#include <optional>
#include <string>

#include "core/record.h"
#include "delegate/capability.h"
#include "delegate/ids.h"
#include "delegate/states.h"
#include "governance/address.h"

namespace rudivir::core {
class DebugWriter;
}  // namespace rudivir::core

namespace rudivir::delegate {

struct RoleScope {
  governance::Address domain;
  CapabilitySet capabilities;
  friend bool operator==(const RoleScope&, const RoleScope&) = default;
};

struct Role {
  RoleId role_id;
  std::string display_name;
  RoleScope scope;
  RoleLifecycleState lifecycle = RoleLifecycleState::Draft;
  friend bool operator==(const Role&, const Role&) = default;
};

// How a delegate presents itself in a role; both optional, always written (null).
struct VoiceAttrs {
  std::optional<std::string> display_name;
  std::optional<std::string> attribution;
  friend bool operator==(const VoiceAttrs&, const VoiceAttrs&) = default;
};

struct RoleBinding {
  RoleId role_ref;
  VoiceAttrs voice;
  friend bool operator==(const RoleBinding&, const RoleBinding&) = default;
};

void write_debug(core::DebugWriter& w, const RoleScope& v);
void write_debug(core::DebugWriter& w, const Role& v);
void write_debug(core::DebugWriter& w, const VoiceAttrs& v);
void write_debug(core::DebugWriter& w, const RoleBinding& v);

}  // namespace rudivir::delegate

namespace rudivir::core {

template <>
struct JsonCodec<delegate::RoleScope> {
  static JsonResult read(JsonReader& r, delegate::RoleScope& out);
  static void write(JsonWriter& w, const delegate::RoleScope& v);
};
template <>
struct JsonCodec<delegate::Role> {
  static JsonResult read(JsonReader& r, delegate::Role& out);
  static void write(JsonWriter& w, const delegate::Role& v);
};
template <>
struct JsonCodec<delegate::VoiceAttrs> {
  static JsonResult read(JsonReader& r, delegate::VoiceAttrs& out);
  static void write(JsonWriter& w, const delegate::VoiceAttrs& v);
};
template <>
struct JsonCodec<delegate::RoleBinding> {
  static JsonResult read(JsonReader& r, delegate::RoleBinding& out);
  static void write(JsonWriter& w, const delegate::RoleBinding& v);
};

}  // namespace rudivir::core
