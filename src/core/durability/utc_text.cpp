/*
 * Formats clock seconds as UTC text, clamping at the epoch. The current-time text is cached per
 * thread, so no lock is needed.
 */
#include "core/durability/utc_text.h"

#include "core/timestamp.h"

namespace rudivir::core {

std::string utc_seconds_text(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  return format_rfc3339(Timestamp{unix_seconds, 0}, Rfc3339Fraction::Secs, Rfc3339Zone::Z);
}

std::string utc_now_text() {
  // Runs stamp several records within one second: the text is made once per second.
  thread_local std::int64_t last_secs = -1;
  thread_local std::string last_text;
  const std::int64_t secs = Timestamp::now().secs;
  // The empty check covers a first call whose clock reads -1, which would otherwise match the
  // initial last_secs.
  if (secs != last_secs || last_text.empty()) {
    last_text = utc_seconds_text(secs);
    last_secs = secs;
  }
  return last_text;
}

std::string utc_cutoff_text_at(std::int64_t now_unix_seconds, std::uint64_t age_secs) {
  // Testing the age first keeps the cast and subtraction below in range: now 100 with age 30 gives
  // 70, with age 100 gives 0.
  if (now_unix_seconds <= 0 || age_secs >= static_cast<std::uint64_t>(now_unix_seconds))
    return utc_seconds_text(0);
  return utc_seconds_text(now_unix_seconds - static_cast<std::int64_t>(age_secs));
}

std::string utc_cutoff_text(std::uint64_t age_secs) { return utc_cutoff_text_at(Timestamp::now().secs, age_secs); }

}  // namespace rudivir::core
