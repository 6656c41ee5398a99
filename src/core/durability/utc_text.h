// The fixed-width UTC timestamp text of the durable stores.
//
// The stores write every timestamp as whole-second UTC text ("2026-03-07T09:05:00Z",
// 20 characters) and order, compare and expire records by comparing these texts
// byte by byte; cut-offs use the same form and never fall before the epoch.
#pragma once

#include <cstdint>
#include <string>

namespace rudivir::core {

// The real-time clock's whole seconds; a clock before the epoch counts as the epoch.
std::string utc_now_text();
// Whole seconds since the epoch; a negative count is the epoch.
std::string utc_seconds_text(std::int64_t unix_seconds);
// Now minus `age_secs`, never before the epoch.
std::string utc_cutoff_text(std::uint64_t age_secs);
// The same at a given "now" (whole seconds since the epoch).
std::string utc_cutoff_text_at(std::int64_t now_unix_seconds, std::uint64_t age_secs);

}  // namespace rudivir::core
