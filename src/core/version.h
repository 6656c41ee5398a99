// The engine's version, as reported to Python and in logs.
#pragma once

#include <string_view>

namespace rudivir::core {

std::string_view version() noexcept;

}  // namespace rudivir::core
