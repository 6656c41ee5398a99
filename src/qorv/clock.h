// The current UTC time, injectable where an operation compares against it.
#pragma once

#include <functional>

#include "core/timestamp.h"

namespace rudivir::qorv {

using Clock = std::function<core::Timestamp()>;

inline Clock system_clock() {
  return [] { return core::Timestamp::now(); };
}

}  // namespace rudivir::qorv
