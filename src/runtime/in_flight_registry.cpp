// The in-flight registry: the runs executing now, by run id, for cancel and drain.
#include <atomic>
#include <string>
#include <vector>

#include "runtime/internal/run_state.h"

namespace rudivir::runtime::internal {

bool InFlightRegistry::insert(InFlightKey key, InFlightRun run) {
  // An id already registered keeps its entry untouched: try_emplace then inserts nothing and the
  // caller gets false.
  return runs_.with_shard_exclusive(key, [&](auto& runs) { return runs.try_emplace(key, std::move(run)).second; });
}

void InFlightRegistry::remove(InFlightKey key, std::uint64_t attempt) {
  runs_.with_shard_exclusive(key, [&](auto& runs) {
    auto it = runs.find(key);
    // The attempt must match, so a call with attempt 3 leaves an entry carrying attempt 5 in
    // place.
    if (it != runs.end() && it->second.attempt == attempt) runs.erase(it);
  });
}

std::optional<InFlightRun> InFlightRegistry::find(std::string_view run_id) const {
  std::optional<InFlightRun> found;
  // The copy shares its cause_cell with the entry, so a cause stored through it reaches the run.
  runs_.find_shared(InFlightKey::of(run_id), [&](const InFlightKey&, const InFlightRun& run) { found = run; });
  return found;
}

std::vector<InFlightRun> InFlightRegistry::snapshot() const {
  std::vector<InFlightRun> out;
  runs_.for_each_shared([&](const InFlightKey&, const InFlightRun& run) { out.push_back(run); });
  return out;
}

std::vector<std::string> InFlightRegistry::run_ids() const {
  std::vector<std::string> out;
  // Keys only view ids owned by the runs; the strings built here outlive them.
  runs_.for_each_shared([&](const InFlightKey& key, const InFlightRun&) { out.emplace_back(key.id); });
  return out;
}

std::size_t InFlightRegistry::size() const { return runs_.size(); }

std::uint64_t InFlightRegistry::next_attempt() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  // The first draw gives 1, as fetch_add returns the old value; relaxed order is enough for
  // distinct numbers.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace rudivir::runtime::internal
