/*
 * Returns the version as a view of a string literal.
 */
#include "core/version.h"

namespace rudivir::core {

std::string_view version() noexcept { return "0.1.0"; }

}  // namespace rudivir::core
