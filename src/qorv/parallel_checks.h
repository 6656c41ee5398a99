// Many independent checks (signatures above all) run on a few threads of the shared
// blocking pool, the caller's own included. The results come back in item order, so a
// caller reports the error a sequential walk would meet first.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "qorv/qorv_error.h"

namespace rudivir::qorv {

// Below this many items the thread hand-off costs more than it saves.
inline constexpr std::size_t kParallelCheckMinItems = 256;
// The same bound for items that each verify a signature (tens of microseconds apiece).
inline constexpr std::size_t kParallelSignatureCheckMinItems = 32;

// check(i) for every i below count; an allocation failure in one becomes an internal
// error "out of memory <doing>" for that item.
std::vector<std::expected<void, QorvError>> check_in_parallel(
    std::size_t count, const std::function<std::expected<void, QorvError>(std::size_t)>& check,
    std::string_view doing);

}  // namespace rudivir::qorv
