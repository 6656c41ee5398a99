/*
 * Turns whole Unix seconds into text for deadlines and heartbeat cut-offs; both kinds end in
 * task_time_text, which applies the upper bound.
 */
#include "task_queue/task_time.h"

#include <algorithm>

#include "core/durability/utc_text.h"
#include "core/timestamp.h"

namespace rudivir::task_queue {

std::uint64_t unix_now_secs() {
  const std::int64_t secs = core::Timestamp::now().secs;
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string task_time_text(std::uint64_t unix_secs) {
  // Clamping before the cast also keeps the value within int64_t.
  return core::utc_seconds_text(static_cast<std::int64_t>(std::min(unix_secs, kLastTaskTimeSecs)));
}

std::string task_time_after(std::uint64_t now, std::uint64_t secs) {
  // Compares with the room left, since now + secs could itself wrap to a small, long-past time.
  const std::uint64_t sum = secs > UINT64_MAX - now ? UINT64_MAX : now + secs;
  return task_time_text(sum);
}

std::string heartbeat_cutoff_text_at(std::uint64_t now, std::uint64_t seconds) {
  // With now at 100, 30 gives second 70, while 100 or more gives 0 instead of an unsigned wrap.
  return task_time_text(seconds >= now ? 0 : now - seconds);
}

std::string heartbeat_cutoff_text(std::uint64_t seconds) { return heartbeat_cutoff_text_at(unix_now_secs(), seconds); }

}  // namespace rudivir::task_queue
