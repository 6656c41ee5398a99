// Debug-text fields shared by the governance records: optional times, lists of
// texts, addresses and levels, written the one way every record shows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug_text.h"
#include "core/timestamp.h"
#include "governance/address.h"

namespace rudivir::zelk::internal {

inline void time_value(core::DebugWriter& w, core::Timestamp t) { w.str(core::format_rfc3339(t)); }

inline void field_optional_time(core::DebugWriter& w, std::string_view name, const std::optional<core::Timestamp>& t) {
  w.field(name);
  if (!t) return w.none();
  w.begin_some();
  time_value(w, *t);
  w.end();
}

template <class Range>
void field_str_list(core::DebugWriter& w, std::string_view name, const Range& items) {
  w.field(name);
  w.begin_list();
  for (const auto& item : items) {
    w.entry();
    w.str(item);
  }
  w.end();
}

inline void field_address(core::DebugWriter& w, std::string_view name, const governance::Address& a) {
  w.field(name);
  a.write_debug(w);
}

}  // namespace rudivir::zelk::internal
