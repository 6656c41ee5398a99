/*
 * Decides whether a tenant's agent may move to a given posture, and keeps the history and latest
 * recovery behind that decision. Both maps use the same tenant and agent pair as key and are
 * guarded by one mutex. Public methods take the lock, and the helpers named with _locked expect it
 * to be held already. A new record passes the cooling-off check before it is appended, so a
 * refused one leaves both maps untouched.
 */
#include "trust_directory/posture_store.h"

#include <limits>

namespace rudivir::trust_directory {
namespace {

PostureStoreError store_error(PostureStoreError::Kind kind) { return PostureStoreError{kind, {}, {}, {}}; }

PostureResult check_ids(const std::string& tenant_id, const std::string& agent_id) {
  if (tenant_id.empty()) return std::unexpected(store_error(PostureStoreError::Kind::EmptyTenantId));
  if (agent_id.empty()) return std::unexpected(store_error(PostureStoreError::Kind::EmptyAgentId));
  return {};
}

}  // namespace

// Equal or lower targets never cool off. The end is inclusive: a recovery at second 1000 gives an
// end of 605800, and an upgrade at exactly that time is still refused.
std::optional<std::pair<core::Timestamp, core::Timestamp>> cooling_off_until(
    const std::optional<core::Timestamp>& recovered_at, PostureNumber current, PostureNumber target,
    core::Timestamp now) {
  if (!recovered_at || target <= current) return std::nullopt;
  // Subtracting from the maximum keeps the test itself from overflowing, which would be undefined
  // for signed seconds.
  if (recovered_at->secs > std::numeric_limits<std::int64_t>::max() - kCoolingOffSeconds) {
    // The end cannot be formed: cooling off for good is the safe answer.
    return std::pair{*recovered_at, core::Timestamp{std::numeric_limits<std::int64_t>::max(), 999'999'999}};
  }
  const core::Timestamp until{recovered_at->secs + kCoolingOffSeconds, recovered_at->nanos};
  if (now <= until) return std::pair{*recovered_at, until};
  return std::nullopt;
}

// Walks from the last appended record back and takes the first one not later than `at`. Append
// order decides, not time order: with times 10, 30, 20 appended, asking at 35 returns the posture
// recorded at 20.
PostureNumber PostureStore::posture_at_locked(const Key& key, core::Timestamp at) const {
  auto it = history_.find(key);
  if (it == history_.end()) return 0;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (r->time <= at) return r->posture;
  }
  return 0;
}

std::expected<PostureNumber, PostureStoreError> PostureStore::posture_at(const std::string& tenant_id,
                                                                         const std::string& agent_id,
                                                                         core::Timestamp at) const {
  if (auto ok = check_ids(tenant_id, agent_id); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  return posture_at_locked({tenant_id, agent_id}, at);
}

std::optional<core::Timestamp> PostureStore::recovered_at(const std::string& tenant_id,
                                                          const std::string& agent_id) const {
  std::lock_guard lock(mutex_);
  auto it = recoveries_.find({tenant_id, agent_id});
  if (it == recoveries_.end()) return std::nullopt;
  return it->second;
}

PostureResult PostureStore::check_locked(const Key& key, PostureNumber target, AttestedTimeSource* source,
                                         std::string_view request) const {
  auto recovery = recoveries_.find(key);
  if (recovery == recoveries_.end()) return {};
  const PostureNumber current = posture_at_locked(key, core::Timestamp::now());
  // Downgrades and repeats leave here, so they need no time source even after a recovery.
  if (target <= current) return {};
  // Only attested time decides for a recovered principal; the system clock never does.
  if (!source || request.empty()) return std::unexpected(store_error(PostureStoreError::Kind::AttestedTimeUnavailable));
  // Runs with the mutex held, so a source that calls back into this store would deadlock.
  auto now = source->attested_now(request);
  if (!now) return std::unexpected(store_error(PostureStoreError::Kind::AttestedTimeUnavailable));
  if (auto active = cooling_off_until(recovery->second, current, target, *now)) {
    return std::unexpected(
        PostureStoreError{PostureStoreError::Kind::CoolingOffActive, {}, active->second, active->first});
  }
  return {};
}

PostureResult PostureStore::check_transition(const std::string& tenant_id, const std::string& agent_id,
                                             PostureNumber target, AttestedTimeSource* source,
                                             std::string_view request) const {
  if (auto ok = check_ids(tenant_id, agent_id); !ok) return ok;
  std::lock_guard lock(mutex_);
  return check_locked({tenant_id, agent_id}, target, source, request);
}

PostureResult PostureStore::record_posture(const std::string& tenant_id, const std::string& agent_id,
                                           PostureNumber posture, PostureRecord record) {
  if (auto ok = check_ids(tenant_id, agent_id); !ok) return ok;
  if (record.tenant_id != tenant_id) return std::unexpected(store_error(PostureStoreError::Kind::TenantMismatch));
  std::lock_guard lock(mutex_);
  const Key key{tenant_id, agent_id};
  // A recovery record skips the cooling-off check and sets its start instead. Other records are
  // checked without a time source, so once a recovery exists a higher posture is refused here.
  if (!record.recovered_at) {
    if (auto ok = check_locked(key, posture, nullptr, {}); !ok) return ok;
  } else {
    // The latest recovery is the largest recovered_at, whatever the order of records.
    auto [it, fresh] = recoveries_.try_emplace(key, *record.recovered_at);
    // Recoveries at 500 and then 300 keep 500, so a late-arriving older record cannot shorten the
    // wait.
    if (!fresh && it->second < *record.recovered_at) it->second = *record.recovered_at;
  }
  // The checked argument replaces whatever posture the record carried.
  record.posture = posture;
  history_[key].push_back(std::move(record));
  return {};
}

}  // namespace rudivir::trust_directory
