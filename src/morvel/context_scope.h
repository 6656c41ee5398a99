// Context scopes: a tree of key-value scopes through which agents share context. Reads go
// up the chain of ancestor snapshots, writes stay local, and a parent pulls a child's
// writes back with an explicit merge. Keys are filtered by glob projections and values by
// classification against the scope's clearance.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/value.h"
#include "morvel/agent_errors.h"
#include "morvel/glob_set.h"
#include "zelk/clearance.h"

namespace rudivir::morvel {

// A key is permitted when an allow pattern matches it and no deny pattern does.
class ScopeProjection {
 public:
  // "invalid glob pattern: {}" for the first pattern that does not compile, allow patterns first.
  static std::expected<ScopeProjection, ContextScopeError> create(std::vector<std::string> allow_patterns,
                                                                  std::vector<std::string> deny_patterns = {});
  static ScopeProjection unrestricted();

  ScopeProjection(const ScopeProjection& other);
  ScopeProjection& operator=(const ScopeProjection& other);
  ScopeProjection(ScopeProjection&&) noexcept = default;
  ScopeProjection& operator=(ScopeProjection&&) noexcept = default;

  const std::vector<std::string>& allow_patterns() const noexcept { return allow_; }
  const std::vector<std::string>& deny_patterns() const noexcept { return deny_; }
  bool permits(std::string_view key) const;
  // Conservative, on the allow patterns: each of ours is covered when the parent allows
  // "**", holds the same text, permits our pattern as a literal key (it has no glob
  // characters), or is a literal prefix followed by "*" or "**" that our pattern begins with.
  bool is_subset_of(const ScopeProjection& parent) const;

 private:
  ScopeProjection(std::vector<std::string> allow, std::vector<std::string> deny, GlobSet allow_set, GlobSet deny_set)
      : allow_(std::move(allow)), deny_(std::move(deny)), allow_set_(std::move(allow_set)), deny_set_(std::move(deny_set)) {}

  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  GlobSet allow_set_;
  GlobSet deny_set_;
};

struct ContextValue {
  core::Value value;
  core::Uuid written_by;
  core::Timestamp updated_at;
  zelk::ClassificationLevel classification = zelk::ClassificationLevel::Restricted;
};

struct MergeConflict {
  std::string key;
  core::Timestamp parent_updated_at;
  core::Timestamp child_updated_at;
};

struct MergeResult {
  std::vector<std::string> merged_keys;
  std::vector<std::string> skipped_keys;
  std::vector<MergeConflict> conflicts;
  std::size_t conflict_count() const noexcept { return conflicts.size(); }
};

// Used by one caller at a time; ancestor snapshots are immutable and shared.
class ContextScope {
 public:
  // Unrestricted projections, clearance TopSecret, values written as Restricted.
  static std::expected<ContextScope, ContextScopeError> root(core::Uuid owner_id);

  // The write projection defaults to the read projection. Adds the child to this scope's
  // children; the child sees this scope as it is now.
  std::expected<ContextScope, ContextScopeError> create_child(core::Uuid owner_id, ScopeProjection read_projection,
                                                              std::optional<ScopeProjection> write_projection = {});

  const core::Uuid& scope_id() const noexcept { return scope_id_; }
  const core::Uuid& owner_id() const noexcept { return owner_id_; }
  std::optional<core::Uuid> parent_id() const;
  const std::vector<core::Uuid>& children() const noexcept { return children_; }
  zelk::ClassificationLevel effective_clearance() const noexcept { return clearance_; }
  zelk::ClassificationLevel default_classification() const noexcept { return default_classification_; }
  const core::Timestamp& created_at() const noexcept { return created_at_; }
  const ScopeProjection& read_projection() const noexcept { return read_; }
  const ScopeProjection& write_projection() const noexcept { return write_; }

  std::optional<core::Value> get(std::string_view key) const;
  // "write projection denied key: {}".
  std::expected<void, ContextScopeError> set(std::string_view key, core::Value value);
  // The scope's own value only; no projection check.
  std::optional<core::Value> remove(std::string_view key);
  // Sorted by bytes, each key once.
  std::vector<std::string> visible_keys() const;
  core::ValueMap snapshot() const;
  // "scope is not a child: expected parent {}, got {}"; the child is left as it is.
  std::expected<MergeResult, ContextScopeError> merge_child_results(const ContextScope& child);

 private:
  ContextScope(core::Uuid scope_id, core::Uuid owner_id, ScopeProjection read, ScopeProjection write)
      : scope_id_(scope_id), owner_id_(owner_id), read_(std::move(read)), write_(std::move(write)) {}

  bool cleared(const ContextValue& value) const noexcept { return value.classification <= clearance_; }

  core::Uuid scope_id_;
  core::Uuid owner_id_;
  std::shared_ptr<const ContextScope> parent_;
  ScopeProjection read_;
  ScopeProjection write_;
  std::unordered_map<std::string, ContextValue> values_;
  std::vector<core::Uuid> children_;
  zelk::ClassificationLevel clearance_ = zelk::ClassificationLevel::TopSecret;
  zelk::ClassificationLevel default_classification_ = zelk::ClassificationLevel::Restricted;
  core::Timestamp created_at_ = core::Timestamp::now();
};

}  // namespace rudivir::morvel
