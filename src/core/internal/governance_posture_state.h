// Test access: resets the process-wide once-flags and the set of reported opt-out
// sites, which otherwise only grow.
#pragma once

namespace rudivir::core::internal {

void reset_governance_warnings_for_test() noexcept;

}  // namespace rudivir::core::internal
