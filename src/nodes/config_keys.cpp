/*
 * Validates a node's configuration map against its declared key list before the configuration is
 * relied on. The checks run in a fixed order and stop at the first problem: the reserved opt-out
 * flag, then the kinds of declared keys, then undeclared keys. The opt-out skips just the last
 * step, so a mistyped declared key is still refused. For an undeclared key, a sorted candidate
 * list feeds a spelling suggestion based on containment or edit distance. Nothing is kept between
 * calls.
 */
#include "nodes/config_keys.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nodes/value_kinds.h"

namespace rudivir::nodes {

namespace {

// Scans in order, so the first entry wins if a name is declared twice. The pointer refers into the
// caller's array and is valid only as long as that array is.
const DeclaredKey* find_declared(std::span<const DeclaredKey> declared, std::string_view name) {
  for (const DeclaredKey& key : declared) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

// Levenshtein distance over bytes, two rows.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1);
  std::vector<std::size_t> cur(b.size() + 1);
  // Row 0 is the cost of building each prefix of `b` from nothing, which is j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // Takes the cheapest of a deletion, an insertion and a substitution, the last being free
      // when the bytes match. "timeot" against "timeout" ends at 1, for the one inserted letter.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the finished row in `prev`. With an empty `a` the loop never runs and row 0
  // gives b.size().
  return prev[b.size()];
}

std::string suggestion_for(std::string_view unknown, const std::vector<std::string_view>& candidates) {
  const std::string_view* best = nullptr;
  std::size_t best_score = 0;
  for (const std::string_view& candidate : candidates) {
    std::size_t score;
    // Containment in either direction scores 0 and skips the limit, so "ttl" can suggest
    // "default_ttl_secs" despite the large length difference.
    if (candidate.find(unknown) != std::string_view::npos ||
        unknown.find(candidate) != std::string_view::npos) {
      score = 0;
    } else {
      score = edit_distance(unknown, candidate);
      // A third of the shorter name, but at least 2 edits: names of 6 and 7 bytes allow 2, names
      // of 12 and 15 allow 4. Anything further away gives no suggestion.
      std::size_t limit = std::max<std::size_t>(2, std::min(unknown.size(), candidate.size()) / 3);
      if (score > limit) continue;
    }
    // The strict comparison keeps the earlier candidate on a tie. The caller passes a sorted list,
    // so the result doesn't depend on declaration order.
    if (best == nullptr || score < best_score) {
      best = &candidate;
      best_score = score;
    }
  }
  if (best == nullptr) return {};
  return fmt::format(" -- did you mean `{}`?", *best);
}

}  // namespace

std::string_view config_kind_phrase(ConfigKind kind) noexcept {
  switch (kind) {
    case ConfigKind::Boolean: return "a boolean";
    case ConfigKind::Integer: return "an integer";
    case ConfigKind::String: return "a string";
    case ConfigKind::Array: return "an array";
    case ConfigKind::Object: return "an object";
  }
  // Reached only for a value outside the enumerators.
  return "a boolean";
}

bool config_kind_admits(ConfigKind kind, core::ValueKind value_kind) noexcept {
  switch (kind) {
    case ConfigKind::Boolean: return value_kind == core::ValueKind::Bool;
    case ConfigKind::Integer: return value_kind == core::ValueKind::Integer;
    case ConfigKind::String: return value_kind == core::ValueKind::String;
    case ConfigKind::Array: return value_kind == core::ValueKind::Array;
    case ConfigKind::Object: return value_kind == core::ValueKind::Object;
  }
  return false;
}

std::expected<void, core::NodeError> validate_config_keys(std::string_view node_type,
                                                          const core::ValueMap& config,
                                                          std::span<const DeclaredKey> declared) {
  bool opted_out = false;
  if (const core::Value* flag = config.get(kAllowUnknownConfigKeys)) {
    // Even Null is refused here, unlike on a declared key: a flag that isn't a boolean must not
    // quietly decide whether the check runs.
    if (!flag->is_bool()) {
      return std::unexpected(core::NodeError::invalid_input(
          std::string(kAllowUnknownConfigKeys),
          fmt::format("a boolean on `{}`; the unrecognised-key check stays ON unless this is "
                      "exactly `true`",
                      node_type),
          fmt::format("{} (value not shown)", kind_phrase(flag->kind()))));
    }
    opted_out = *flag->as_bool();
  }

  for (const auto& [key, value] : config) {
    if (key == kAllowUnknownConfigKeys) continue;
    const DeclaredKey* decl = find_declared(declared, key);
    // Undeclared keys are left to the later pass, and Null counts as not set.
    if (decl == nullptr || value.is_null()) continue;
    if (!config_kind_admits(decl->kind, value.kind())) {
      return std::unexpected(core::NodeError::invalid_input(
          key.str(),
          fmt::format("{} -- `{}` declares `{}` at that shape and would otherwise DISCARD this "
                      "value and apply its default",
                      config_kind_phrase(decl->kind), node_type, key.view()),
          fmt::format("{} (value not shown)", kind_phrase(value.kind()))));
    }
  }
  // Placed after the kind check so that opting out doesn't also let mistyped declared keys
  // through.
  if (opted_out) return {};

  std::vector<std::string_view> unknown;
  for (const auto& [key, value] : config) {
    if (key == kAllowUnknownConfigKeys || find_declared(declared, key) != nullptr) continue;
    unknown.push_back(key.view());
  }
  if (unknown.empty()) return {};

  std::vector<std::string_view> candidates;
  candidates.reserve(declared.size() + 1);
  for (const DeclaredKey& key : declared) candidates.push_back(key.name);
  // The reserved key is a candidate too, so a misspelling of it gets a suggestion. Sorting before
  // `unique` is required, as `unique` drops only adjacent duplicates, such as when a node declares
  // the reserved key itself.
  candidates.push_back(kAllowUnknownConfigKeys);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::string got = "an unrecognised configuration key (value not shown)";
  // The first unknown key is the error's subject, so only the rest are listed: three unknown keys
  // give "2 further".
  if (unknown.size() > 1) {
    got += fmt::format(" ({} further unrecognised key(s): {})", unknown.size() - 1,
                       fmt::join(unknown.begin() + 1, unknown.end(), ", "));
  }
  return std::unexpected(core::NodeError::invalid_input(
      std::string(unknown.front()),
      fmt::format("a configuration key declared by `{}`{} Declared keys: {}. To accept "
                  "unrecognised keys on this node deliberately, set `{}: true`",
                  node_type, suggestion_for(unknown.front(), candidates),
                  fmt::join(candidates, ", "), kAllowUnknownConfigKeys),
      std::move(got)));
}

}  // namespace rudivir::nodes
