/*
 * Hands out ids for checkouts and keeps a location and a monotonic start time under each id until
 * it is checked in. collect_leaks measures the stored start times against one reading of the
 * clock, and scan logs what it returns. Neither removes anything, so a connection that stays out
 * is reported again by each later scan.
 */
#include "dudirar_evuvozaz/leak_detector.h"

#include <fmt/format.h>

#include "core/log.h"

namespace rudivir::dudirar_evuvozaz {

std::uint64_t LeakDetector::checkout(std::string_view location) {
  const std::uint64_t id = next_id_.fetch_add(1);
  checkouts_.insert_or_assign(id, Record{std::string(location), std::chrono::steady_clock::now()});
  return id;
}

void LeakDetector::checkin(std::uint64_t id) { checkouts_.erase(id); }

std::vector<LeakRecord> LeakDetector::collect_leaks() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<LeakRecord> out;
  checkouts_.for_each_shared([&](std::uint64_t id, const Record& r) {
    // A checkout registered by another thread after now was read can carry a later time; it counts
    // as held for zero.
    const auto held = r.at > now ? std::chrono::nanoseconds(0) : now - r.at;
    if (held >= threshold_) out.push_back({held, id, r.location});
  });
  return out;
}

std::vector<LeakRecord> LeakDetector::scan() const {
  constexpr std::string_view kTarget = "dudirar_evuvozaz::leak_detector";
  auto leaks = collect_leaks();
  const auto threshold_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(threshold_).count());
  for (const auto& leak : leaks) {
    // The cast drops the fraction: a connection held for 1.9 seconds is logged as 1s.
    const auto held_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(leak.held).count());
    const std::string text = fmt::format(
        "Potential connection leak detected: connection held for {}s (threshold: {}s) at '{}'", held_secs,
        threshold_secs, leak.location);
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, text, {"checkout_id", leak.id}, {"held_secs", held_secs},
                {"location", leak.location}, {"threshold_secs", threshold_secs});
  }
  if (!leaks.empty()) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "Total potential connection leaks detected",
                {"leak_count", leaks.size()});
  }
  return leaks;
}

}  // namespace rudivir::dudirar_evuvozaz
