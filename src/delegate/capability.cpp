/*
 * Converts a CapabilitySet to and from JSON and renders it as debug text. The JSON side follows
 * one field table, while the debug text is written by hand, so a new field must be added to both.
 */
#include "delegate/capability.h"

#include <tuple>

#include "core/debug_text.h"

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::CapabilitySet> {
  using R = rudivir::delegate::CapabilitySet;
  static constexpr std::string_view name = "CapabilitySet";
  static constexpr auto fields = std::make_tuple(field("capabilities", &R::capabilities));
};

namespace rudivir::delegate {

void write_debug(core::DebugWriter& w, const CapabilitySet& set) {
  w.begin_struct("CapabilitySet");
  w.field("capabilities");
  w.begin_list();
  for (CapabilityKind k : set.capabilities) {
    w.entry();
    // Written raw, so kinds appear without quotes, as in [LlmCall, ToolCall].
    w.raw(qorv::enum_name(k));
  }
  w.end();
  w.end();
}

}  // namespace rudivir::delegate

namespace rudivir::core {
JsonResult JsonCodec<delegate::CapabilitySet>::read(JsonReader& r, delegate::CapabilitySet& out) {
  return read_record(r, out);
}
void JsonCodec<delegate::CapabilitySet>::write(JsonWriter& w, const delegate::CapabilitySet& v) {
  write_record(w, v);
}
}  // namespace rudivir::core
