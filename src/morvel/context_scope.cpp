/*
 * Holds the layered lookup, local writes and merge of context scopes, together with the glob
 * projections that filter their keys. create_child checks the requested read projection against
 * the parent's, then gives the child a frozen copy of the parent, which get and visible_keys walk
 * upwards. Since set touches only the scope's own values, a child's work reaches the live parent
 * when merge_child_results is called on it.
 */
#include "morvel/context_scope.h"

#include <algorithm>

namespace rudivir::morvel {

namespace {

constexpr std::string_view kGlobCharacters = "*?[]{}\\";

bool is_literal(std::string_view text) { return text.find_first_of(kGlobCharacters) == std::string_view::npos; }

// The literal text before a final "*" or "**", when the pattern has that form.
std::optional<std::string_view> star_prefix(std::string_view pattern) {
  std::string_view head = pattern;
  if (head.ends_with("**")) {
    head.remove_suffix(2);
  } else if (head.ends_with('*')) {
    head.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  if (!is_literal(head)) return std::nullopt;
  return head;
}

std::expected<GlobSet, ContextScopeError> compile(const std::vector<std::string>& patterns) {
  auto set = compile_glob_set(patterns);
  // The error names the pattern alone; the compiler's reason is not part of it.
  if (!set) return std::unexpected(ContextScopeError{ContextScopeError::Kind::InvalidGlob, std::move(set.error().glob)});
  return std::move(*set);
}

// Already compiled once, so compiling again cannot fail.
GlobSet recompile(const std::vector<std::string>& patterns) { return std::move(*compile_glob_set(patterns)); }

std::expected<core::Uuid, ContextScopeError> fresh_id() {
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(ContextScopeError{ContextScopeError::Kind::IdUnavailable, id.error()});
  return *id;
}

}  // namespace

std::expected<ScopeProjection, ContextScopeError> ScopeProjection::create(std::vector<std::string> allow_patterns,
                                                                          std::vector<std::string> deny_patterns) {
  auto allow = compile(allow_patterns);
  if (!allow) return std::unexpected(std::move(allow.error()));
  auto deny = compile(deny_patterns);
  if (!deny) return std::unexpected(std::move(deny.error()));
  return ScopeProjection(std::move(allow_patterns), std::move(deny_patterns), std::move(*allow), std::move(*deny));
}

// Dereferenced without a check, which relies on "**" being a valid pattern.
ScopeProjection ScopeProjection::unrestricted() { return std::move(*create({"**"})); }

// A copy takes the pattern texts and builds its own glob sets from them, so copying a projection,
// or a scope holding two, costs a compilation of every pattern.
ScopeProjection::ScopeProjection(const ScopeProjection& other)
    : allow_(other.allow_), deny_(other.deny_), allow_set_(recompile(other.allow_)), deny_set_(recompile(other.deny_)) {}

ScopeProjection& ScopeProjection::operator=(const ScopeProjection& other) {
  // The copy is complete before it is moved in, so an exception while compiling leaves this
  // projection unchanged.
  if (this != &other) *this = ScopeProjection(other);
  return *this;
}

bool ScopeProjection::permits(std::string_view key) const {
  return allow_set_.is_match(key) && !deny_set_.is_match(key);
}

bool ScopeProjection::is_subset_of(const ScopeProjection& parent) const {
  const auto& theirs = parent.allow_;
  if (std::find(theirs.begin(), theirs.end(), "**") != theirs.end()) return true;
  for (const auto& ours : allow_) {
    // The parent has no "**" at this point. Without this line a parent pattern "*", whose prefix
    // is empty, would count as covering "**".
    if (ours == "**") return false;
    bool covered = std::any_of(theirs.begin(), theirs.end(), [&](const std::string& pattern) {
      if (pattern == ours) return true;
      auto prefix = star_prefix(pattern);
      return prefix && std::string_view(ours).starts_with(*prefix);
    });
    // Catches literals that the text tests miss: "log1" is neither equal to "log?" nor behind a
    // star prefix, yet the parent permits it. A parent deny pattern matching the literal leaves it
    // uncovered here.
    if (!covered && is_literal(ours)) covered = parent.permits(ours);
    if (!covered) return false;
  }
  return true;
}

std::expected<ContextScope, ContextScopeError> ContextScope::root(core::Uuid owner_id) {
  auto id = fresh_id();
  if (!id) return std::unexpected(std::move(id.error()));
  return ContextScope(*id, owner_id, ScopeProjection::unrestricted(), ScopeProjection::unrestricted());
}

std::expected<ContextScope, ContextScopeError> ContextScope::create_child(core::Uuid owner_id,
                                                                          ScopeProjection read_projection,
                                                                          std::optional<ScopeProjection> write_projection) {
  if (!read_projection.is_subset_of(read_)) {
    return std::unexpected(ContextScopeError{ContextScopeError::Kind::ProjectionNotSubset});
  }
  // Drawn before anything changes, so a failure leaves this scope's children as they were.
  auto id = fresh_id();
  if (!id) return std::unexpected(std::move(id.error()));
  // Must be copied before read_projection is moved into the child on the next line.
  ScopeProjection write = write_projection ? std::move(*write_projection) : read_projection;
  ContextScope child(*id, owner_id, std::move(read_projection), std::move(write));
  child.clearance_ = clearance_;
  child.default_classification_ = default_classification_;
  children_.push_back(*id);
  // The snapshot is a copy of this scope's values and projections, while its own ancestors are
  // shared by pointer. Values set here later stay unseen by the child. It is taken after the push,
  // so the snapshot lists the child too.
  child.parent_ = std::make_shared<const ContextScope>(*this);
  return child;
}

std::optional<core::Uuid> ContextScope::parent_id() const {
  if (!parent_) return std::nullopt;
  return parent_->scope_id_;
}

// Only this scope's read projection and clearance apply, also to values found in ancestors. A
// denied key, a missing key and a value above the clearance all give nullopt, so the caller cannot
// tell them apart.
std::optional<core::Value> ContextScope::get(std::string_view key) const {
  if (!read_.permits(key)) return std::nullopt;
  const std::string name(key);
  for (const ContextScope* layer = this; layer != nullptr; layer = layer->parent_.get()) {
    auto it = layer->values_.find(name);
    if (it == layer->values_.end()) continue;
    // The nearest layer holding the key decides. Searching on would return an older ancestor value
    // that this one has replaced.
    if (!cleared(it->second)) return std::nullopt;
    return it->second.value;
  }
  return std::nullopt;
}

std::expected<void, ContextScopeError> ContextScope::set(std::string_view key, core::Value value) {
  if (!write_.permits(key)) {
    return std::unexpected(ContextScopeError{ContextScopeError::Kind::WriteDenied, std::string(key)});
  }
  // Replaces the whole entry, including writer, time and classification. An ancestor's value under
  // the same key is hidden, not changed.
  values_.insert_or_assign(std::string(key),
                           ContextValue{std::move(value), owner_id_, core::Timestamp::now(), default_classification_});
  return {};
}

// If an ancestor also holds the key, get finds that value again after the removal.
std::optional<core::Value> ContextScope::remove(std::string_view key) {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  core::Value value = std::move(it->second.value);
  values_.erase(it);
  return value;
}

std::vector<std::string> ContextScope::visible_keys() const {
  std::vector<std::string> keys;
  for (const ContextScope* layer = this; layer != nullptr; layer = layer->parent_.get()) {
    for (const auto& [key, value] : layer->values_) {
      if (read_.permits(key) && cleared(value)) keys.push_back(key);
    }
  }
  // A key held by both a scope and its ancestor was added twice; unique drops only adjacent
  // duplicates, so the sort must come first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

core::ValueMap ContextScope::snapshot() const {
  core::ValueMap out;
  for (const auto& key : visible_keys()) {
    // visible_keys accepts a key when any layer's value is cleared, whereas get stops at the
    // nearest one, so a listed key may yield nothing and is left out.
    if (auto value = get(key)) out.insert(key, std::move(*value));
  }
  return out;
}

std::expected<MergeResult, ContextScopeError> ContextScope::merge_child_results(const ContextScope& child) {
  auto parent = child.parent_id();
  // Checked before any change, so a refused merge leaves this scope untouched.
  if (!parent || *parent != scope_id_) {
    ContextScopeError error{ContextScopeError::Kind::NotAChild};
    error.expected_parent = scope_id_;
    error.actual_parent = parent;
    return std::unexpected(std::move(error));
  }
  MergeResult result;
  for (const auto& [key, value] : child.values_) {
    // set has already applied this filter, but values the child merged from its own children were
    // stored without it.
    if (!child.write_.permits(key)) {
      result.skipped_keys.push_back(key);
      continue;
    }
    auto it = values_.find(key);
    // A conflict means this scope's value changed after the child was created. For a child created
    // at 10, a parent value from 12 is reported and one from 10 is not.
    if (it != values_.end() && it->second.updated_at > child.created_at_) {
      result.conflicts.push_back({key, it->second.updated_at, value.updated_at});
    }
    // The child's value wins even in a conflict, and keeps the child's writer, time and
    // classification. Keys the child removed are not removed here.
    values_.insert_or_assign(key, value);
    result.merged_keys.push_back(key);
  }
  // Takes the child off the list of children; merging it again still passes the parent check, and
  // this line then finds nothing to erase.
  std::erase(children_, child.scope_id_);
  return result;
}

}  // namespace rudivir::morvel
