// Shared by the translation units of the trust project: error builders with the
// project's fixed texts and the crash seam of the tests.
#pragma once

#include <string>
#include <string_view>

#include "trust_directory/error.h"
#include "trust_directory/project.h"

namespace rudivir::trust_directory::detail {

inline constexpr std::string_view kProjectTarget = "trustdir::project";

void maybe_crash(CrashPoint point);
TrustDirError qorv_error(std::string text);
TrustDirError key_error(std::string text);
TrustDirError violation(std::string text);
// The operational key is not bound: "cannot <operation>: ...".
TrustDirError unbound_key(std::string_view operation);

}  // namespace rudivir::trust_directory::detail
