/*
 * Writes approval states as debug text and keeps held actions in an in-process map keyed by id, so
 * nothing outlives the store object. Creating a record stamps it with a fresh id; later calls
 * change only its state, and reads hand out copies. One mutex guards both the map and the id
 * counter: readers share it, writers take it alone.
 */
#include "zelk/held_action.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/debug_text.h"
#include "core/log.h"

namespace rudivir::zelk {

std::string approval_state_debug(const ZelkApprovalState& state) {
  std::string out;
  if (std::holds_alternative<ApprovalPending>(state)) return "Pending";
  if (const auto* a = std::get_if<ApprovalApproved>(&state)) {
    out = "Approved { approved_by: ";
    core::append_debug_str(out, a->approved_by);
    out += ", approved_at: ";
    core::append_rfc3339(out, a->approved_at);
    out += " }";
    return out;
  }
  // Pending and Approved have returned by now. An alternative added to the variant needs its own
  // branch above, or std::get throws bad_variant_access here.
  const auto& r = std::get<ApprovalRejected>(state);
  out = "Rejected { rejected_by: ";
  core::append_debug_str(out, r.rejected_by);
  out += ", rejected_at: ";
  core::append_rfc3339(out, r.rejected_at);
  out += ", reason: ";
  core::append_debug_str(out, r.reason);
  out += " }";
  return out;
}

namespace {

StoreError not_found(std::uint64_t id) {
  std::string text = "held action ";
  text += std::to_string(id);
  return StoreError{StoreError::Kind::NotFound, std::move(text)};
}

class MemoryHeldActionStore final : public HeldActionStore {
 public:
  explicit MemoryHeldActionStore(std::size_t capacity) : capacity_(capacity) {}

  std::expected<std::uint64_t, StoreError> create(ZelkHeldAction action) override {
    std::unique_lock lock(mutex_);
    // The counter is separate from the map, so an evicted record's id is not handed out again. Any
    // action_id the caller set is overwritten, keeping the field equal to the map key.
    const std::uint64_t id = ++last_id_;
    action.action_id = id;
    // Ids only grow, so the map's first entry is the earliest stored.
    while (records_.size() >= capacity_ && !records_.empty()) {
      // Room is made before the insert, so the new record is not the one dropped: with capacity 2
      // and ids 1 and 2 stored, the next create evicts 1 and leaves 2 and 3.
      core::log_event(core::LogLevel::Warn, "zelk.store", "held action evicted at capacity",
                      {{"action_id", records_.begin()->first}});
      records_.erase(records_.begin());
    }
    records_.emplace(id, std::move(action));
    return id;
  }

  // An unknown id is a success holding nullopt here, while the two state changers report NotFound.
  std::expected<std::optional<ZelkHeldAction>, StoreError> get(std::uint64_t id) const override {
    std::shared_lock lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::optional<ZelkHeldAction>();
    return std::optional<ZelkHeldAction>(it->second);
  }

  std::expected<void, StoreError> update_state(std::uint64_t id, ZelkApprovalState state) override {
    std::unique_lock lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::unexpected(not_found(id));
    it->second.state = std::move(state);
    return {};
  }

  std::expected<std::optional<ZelkApprovalState>, StoreError> replace_state_if(std::uint64_t id,
                                                                              const ZelkApprovalState& expected,
                                                                              ZelkApprovalState state) override {
    std::unique_lock lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::unexpected(not_found(id));
    // The comparison covers the whole value, so an approval by the same name at another time
    // counts as different. It shares one exclusive lock with the write below, so no other writer
    // can slip in between.
    if (!(it->second.state == expected)) return std::optional<ZelkApprovalState>(it->second.state);
    it->second.state = std::move(state);
    return std::optional<ZelkApprovalState>();
  }

  std::expected<std::vector<ZelkHeldAction>, StoreError> list(bool pending_only) const override {
    std::shared_lock lock(mutex_);
    std::vector<ZelkHeldAction> out;
    out.reserve(records_.size());
    for (const auto& [id, record] : records_) {
      if (pending_only && !std::holds_alternative<ApprovalPending>(record.state)) continue;
      out.push_back(record);
    }
    return out;
  }

 private:
  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, ZelkHeldAction> records_;
};

}  // namespace

std::unique_ptr<HeldActionStore> make_memory_held_action_store(std::size_t capacity) {
  return std::make_unique<MemoryHeldActionStore>(capacity);
}

}  // namespace rudivir::zelk
