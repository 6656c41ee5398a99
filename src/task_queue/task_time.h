// The timestamp text of the task queues: UTC to the whole second, fixed width
// ("2024-02-29T23:59:30Z"), so the database compares times as text. Deadlines
// and cut-offs are computed on whole Unix seconds.
#pragma once

#include <cstdint>
#include <string>

namespace rudivir::task_queue {

// The last second whose text keeps the fixed width (9999-12-31T23:59:59Z).
inline constexpr std::uint64_t kLastTaskTimeSecs = 253'402'300'799;

// The system clock's whole seconds since 1970; 0 for a clock before 1970.
std::uint64_t unix_now_secs();

// The text of a second since 1970. A later second than kLastTaskTimeSecs is
// written as that second: a wider text would sort before every ordinary time
// and so turn a far deadline into one long past.
std::string task_time_text(std::uint64_t unix_secs);

// `now` plus `secs`, saturating, as text.
std::string task_time_after(std::uint64_t now, std::uint64_t secs);

// Now minus `seconds` (never before 1970-01-01T00:00:00Z) as text: heartbeats
// older than this count as dead.
std::string heartbeat_cutoff_text(std::uint64_t seconds);
std::string heartbeat_cutoff_text_at(std::uint64_t now, std::uint64_t seconds);

}  // namespace rudivir::task_queue
