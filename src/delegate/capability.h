// The capability kinds a delegate may hold (the trust protocol's action kinds)
// and CapabilitySet, an ordered list of them that keeps repeats:
// {"capabilities":["LlmCall","ToolCall"]}, debug CapabilitySet { capabilities: [LlmCall, ToolCall] }.
#pragma once

#include <vector>

#include "core/record.h"
#include "qorv/field_forms.h"

namespace rudivir::core {
class DebugWriter;
}  // namespace rudivir::core

namespace rudivir::delegate {

// The trust protocol's action kinds: one enumeration for delegations, trust blocks and
// delegates alike.
using CapabilityKind = qorv::ActionType;

struct CapabilitySet {
  std::vector<CapabilityKind> capabilities;
  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

void write_debug(core::DebugWriter& w, const CapabilitySet& set);

}  // namespace rudivir::delegate

namespace rudivir::core {
template <>
struct JsonCodec<delegate::CapabilitySet> {
  static JsonResult read(JsonReader& r, delegate::CapabilitySet& out);
  static void write(JsonWriter& w, const delegate::CapabilitySet& v);
};
}  // namespace rudivir::core
