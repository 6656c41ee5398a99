// The delegate runtime's identity records: the principal on whose behalf a
// delegate acts, the identity record tying a delegate to its sovereign, role
// binding and genesis, and the identity metadata. Every field is required.
//
// Debug: Principal { agent_id: AgentId("a-1") }, DelegateIdentity { delegate_id:
// DelegateId(<uuid>), sovereign_ref: "...", ... }.
#pragma once

#include <string>

#include "core/record.h"
#include "delegate/ids.h"

namespace rudivir::core {
class DebugWriter;
}  // namespace rudivir::core

namespace rudivir::delegate {

struct Principal {
  std::string agent_id;
  friend bool operator==(const Principal&, const Principal&) = default;
};

struct DelegateIdentity {
  DelegateId delegate_id;
  std::string sovereign_ref;
  std::string role_binding_ref;
  std::string genesis_ref;
  friend bool operator==(const DelegateIdentity&, const DelegateIdentity&) = default;
};

struct DelegateIdentityMetadata {
  std::string organization_id;
  RoleId role_id;
  std::string spec_version;
  friend bool operator==(const DelegateIdentityMetadata&, const DelegateIdentityMetadata&) = default;
};

void write_debug(core::DebugWriter& w, const Principal& v);
void write_debug(core::DebugWriter& w, const DelegateIdentity& v);
void write_debug(core::DebugWriter& w, const DelegateIdentityMetadata& v);

}  // namespace rudivir::delegate

namespace rudivir::core {

template <>
struct JsonCodec<delegate::Principal> {
  static JsonResult read(JsonReader& r, delegate::Principal& out);
  static void write(JsonWriter& w, const delegate::Principal& v);
};
template <>
struct JsonCodec<delegate::DelegateIdentity> {
  static JsonResult read(JsonReader& r, delegate::DelegateIdentity& out);
  static void write(JsonWriter& w, const delegate::DelegateIdentity& v);
};
template <>
struct JsonCodec<delegate::DelegateIdentityMetadata> {
  static JsonResult read(JsonReader& r, delegate::DelegateIdentityMetadata& out);
  static void write(JsonWriter& w, const delegate::DelegateIdentityMetadata& v);
};

}  // namespace rudivir::core
