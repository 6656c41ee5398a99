// The debug text of any delegate record: debug_text(role) gives
// Role { role_id: RoleId(...), ... }; `alternate` gives one field per line.
#pragma once

#include <string>

#include "core/debug_text.h"

namespace rudivir::delegate {

template <class T>
std::string debug_text(const T& value, bool alternate = false) {
  std::string out;
  core::DebugWriter w(out, alternate);
  write_debug(w, value);
  return out;
}

}  // namespace rudivir::delegate
