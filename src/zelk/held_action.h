// Actions held for human review: the record a held verdict leaves, its approval
// state, and the store the engine keeps them in.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/timestamp.h"
#include "zelk/verdict.h"
#include "zelk/zelk_error.h"

namespace rudivir::zelk {

struct ApprovalPending {
  friend bool operator==(const ApprovalPending&, const ApprovalPending&) = default;
};
struct ApprovalApproved {
  std::string approved_by;
  core::Timestamp approved_at;
  friend bool operator==(const ApprovalApproved&, const ApprovalApproved&) = default;
};
struct ApprovalRejected {
  std::string rejected_by;
  core::Timestamp rejected_at;
  std::string reason;
  friend bool operator==(const ApprovalRejected&, const ApprovalRejected&) = default;
};
using ZelkApprovalState = std::variant<ApprovalPending, ApprovalApproved, ApprovalRejected>;

// "Pending", "Approved { approved_by: \"a\", approved_at: 2026-01-01T00:00:00Z }", ...
std::string approval_state_debug(const ZelkApprovalState& state);

inline constexpr std::string_view kRejectedDeclaration = "//rejected-declaration";

struct ZelkHeldAction {
  std::uint64_t action_id = 0;
  std::string role_address;
  std::string action;
  std::map<std::string, double, std::less<>> context;
  ZelkGovernanceVerdict original_verdict;
  ZelkApprovalState state;
  core::Timestamp created_at;
  std::optional<std::string> data_source;

  friend bool operator==(const ZelkHeldAction&, const ZelkHeldAction&) = default;
};

class HeldActionStore {
 public:
  virtual ~HeldActionStore() = default;
  // Assigns and returns the record's id.
  virtual std::expected<std::uint64_t, StoreError> create(ZelkHeldAction action) = 0;
  virtual std::expected<std::optional<ZelkHeldAction>, StoreError> get(std::uint64_t id) const = 0;
  virtual std::expected<void, StoreError> update_state(std::uint64_t id, ZelkApprovalState state) = 0;
  // Replaces the state only while it is still `expected` (what the caller read): two
  // settlements racing on one action cannot both win. None when replaced; else the state
  // found instead. NotFound when no record has the id.
  virtual std::expected<std::optional<ZelkApprovalState>, StoreError> replace_state_if(
      std::uint64_t id, const ZelkApprovalState& expected, ZelkApprovalState state) = 0;
  // Copies of every record (or only the pending ones), by ascending id.
  virtual std::expected<std::vector<ZelkHeldAction>, StoreError> list(bool pending_only) const = 0;
};

// Ids from 1 upwards; at capacity the earliest record is dropped (with a warning).
std::unique_ptr<HeldActionStore> make_memory_held_action_store(std::size_t capacity = 10000);

}  // namespace rudivir::zelk
