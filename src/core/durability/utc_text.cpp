#include "core/durability/utc_text.h"

#include "core/timestamp.h"

namespace rudivir::core {

std::string utc_seconds_text(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  return format_rfc3339(Timestamp{unix_seconds, 0}, Rfc3339Fraction::Secs, Rfc3339Zone::Z);
}

std::string utc_now_text() { return utc_seconds_text(Timestamp::now().secs); }

std::string utc_cutoff_text_at(std::int64_t now_unix_seconds, std::uint64_t age_secs) {
  if (now_unix_seconds <= 0 || age_secs >= static_cast<std::uint64_t>(now_unix_seconds))
    return utc_seconds_text(0);
  return utc_seconds_text(now_unix_seconds - static_cast<std::int64_t>(age_secs));
}

std::string utc_cutoff_text(std::uint64_t age_secs) { return utc_cutoff_text_at(Timestamp::now().secs, age_secs); }

}  // namespace rudivir::core
