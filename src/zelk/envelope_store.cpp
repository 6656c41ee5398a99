/*
 * Holds role and task envelopes in memory, in two hash maps guarded by one shared mutex. Lookups
 * copy values out under a shared lock, so results stay valid after later writes. The maps treat a
 * full store differently: a new role is refused, while a new task pushes out the earliest one,
 * found through a queue of task ids that is kept in step with the task map.
 */
#include "zelk/envelope_store.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/string_hash.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

namespace {

// The transparent hash and comparison let a string_view be looked up without building a string
// first.
template <class V>
using TextMap = std::unordered_map<std::string, V, core::SeededStringHash, std::equal_to<>>;

class MemoryEnvelopeStore final : public EnvelopeStore {
 public:
  explicit MemoryEnvelopeStore(std::size_t capacity) : capacity_(capacity) {}

  std::expected<std::optional<RoleEnvelope>, StoreError> get_role(std::string_view address_text) const override {
    std::shared_lock lock(mutex_);
    auto it = roles_.find(address_text);
    if (it == roles_.end()) return std::optional<RoleEnvelope>();
    return std::optional<RoleEnvelope>(it->second);
  }

  std::expected<void, StoreError> put_role(RoleEnvelope envelope) override {
    // The key text is built before the envelope is moved from, and outside the lock to keep the
    // exclusive section short.
    std::string key = envelope.role_address.to_string();
    std::unique_lock lock(mutex_);
    auto it = roles_.find(key);
    // Replacement is tried before the capacity test, so a full store still accepts updates to
    // roles it already holds.
    if (it != roles_.end()) {
      it->second = std::move(envelope);
      return {};
    }
    if (roles_.size() >= capacity_) return std::unexpected(StoreError::capacity_exceeded(roles_.size(), capacity_));
    roles_.emplace(std::move(key), std::move(envelope));
    return {};
  }

  std::expected<std::optional<TaskEnvelope>, StoreError> get_task(std::string_view task_id) const override {
    std::shared_lock lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return std::optional<TaskEnvelope>();
    return std::optional<TaskEnvelope>(it->second);
  }

  std::expected<void, StoreError> put_task(TaskEnvelope envelope) override {
    std::unique_lock lock(mutex_);
    std::string key = envelope.task_id;
    // A replaced task keeps its place in the queue, so eviction follows the first store and not
    // the latest update.
    if (auto it = tasks_.find(key); it != tasks_.end()) {
      it->second = std::move(envelope);
      return {};
    }
    // Losing a task envelope only narrows access, so eviction is safe here.
    while (tasks_.size() >= capacity_ && !task_order_.empty()) {
      std::string evicted = std::move(task_order_.front());
      task_order_.pop_front();
      // The warning is logged only if the id was really in the map.
      if (tasks_.erase(evicted))
        core::log_event(core::LogLevel::Warn, "zelk.store", "task envelope evicted at capacity",
                        {{"task_id", evicted}});
    }
    task_order_.push_back(key);
    tasks_.emplace(std::move(key), std::move(envelope));
    return {};
  }

  std::expected<void, StoreError> delete_task(std::string_view task_id) override {
    std::unique_lock lock(mutex_);
    if (auto it = tasks_.find(task_id); it != tasks_.end()) {
      tasks_.erase(it);
      // The id must leave the queue as well, or a task stored again under it could be evicted by
      // its old position. Deleting an unknown id succeeds without effect.
      std::erase(task_order_, task_id);
    }
    return {};
  }

  // Absent addresses are skipped, so results can be shorter than the request and must not be
  // matched to it by index. A repeated address is returned repeatedly.
  std::expected<std::vector<RoleEnvelope>, StoreError> get_roles(
      std::span<const std::string> address_texts) const override {
    std::vector<RoleEnvelope> out;
    std::shared_lock lock(mutex_);
    for (const auto& text : address_texts)
      if (auto it = roles_.find(text); it != roles_.end()) out.push_back(it->second);
    return out;
  }

  std::expected<std::vector<std::uint64_t>, StoreError> get_role_versions(
      std::span<const std::string> address_texts) const override {
    std::vector<std::uint64_t> out;
    // One lock spans the whole loop, so the versions all belong to the same state of the store.
    std::shared_lock lock(mutex_);
    for (const auto& text : address_texts)
      if (auto it = roles_.find(text); it != roles_.end()) out.push_back(it->second.version);
    return out;
  }

 private:
  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  TextMap<RoleEnvelope> roles_;
  TextMap<TaskEnvelope> tasks_;
  std::deque<std::string> task_order_;
};

}  // namespace

// Fallback for stores without a cheaper way: it fetches the full envelopes, keeps their versions
// in the same order and passes a failure on unchanged.
std::expected<std::vector<std::uint64_t>, StoreError> EnvelopeStore::get_role_versions(
    std::span<const std::string> address_texts) const {
  auto roles = get_roles(address_texts);
  if (!roles) return std::unexpected(std::move(roles.error()));
  std::vector<std::uint64_t> out;
  out.reserve(roles->size());
  for (const RoleEnvelope& role : *roles) out.push_back(role.version);
  return out;
}

std::unique_ptr<EnvelopeStore> make_memory_envelope_store(std::size_t capacity) {
  // The capacity applies to each map separately, so 10000 permits that many roles and as many
  // tasks.
  return std::make_unique<MemoryEnvelopeStore>(capacity);
}

}  // namespace rudivir::zelk
