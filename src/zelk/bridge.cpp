/*
 * Answers whether a bridge can be used at a given time and which paths it lets through, and turns
 * its data into JSON and debug text. Both path checks run through one helper, which refuses parent
 * segments first and then tries the globs in turn. The approval status has a hand-written JSON
 * codec because its rejected form carries a reason while the other two are plain names. The
 * usability check and the path checks are independent, so a caller needing both has to ask both.
 */
#include "zelk/bridge.h"

#include "core/record_variant.h"
#include "zelk/internal/debug_fields.h"

#include <array>
#include <cstdint>

namespace rudivir::zelk {

std::string display_text(const BridgeApprovalStatus& status) {
  switch (status.kind) {
    case BridgeApprovalStatus::Kind::Pending: return "pending";
    case BridgeApprovalStatus::Kind::Approved: return "approved";
    case BridgeApprovalStatus::Kind::Rejected: break;
  }
  return "rejected: " + status.reason;
}

// Both time limits compare strictly, so a review due exactly now is not yet overdue. A used_at on
// a bridge that is not one-time has no effect, and an overdue review counts only when
// suspend_on_overdue is set.
bool ZelkBridge::is_usable(core::Timestamp now) const noexcept {
  if (!active || approval_status.kind != BridgeApprovalStatus::Kind::Approved) return false;
  if (expires_at && *expires_at < now) return false;
  if (one_time_use && used_at) return false;
  if (suspend_on_overdue && next_review_at && *next_review_at < now) return false;
  return true;
}

// Compares whole segments, so "a/../b" is caught but "a/..b" is not. start never exceeds the
// path's length, even after a trailing slash, which keeps substr from throwing inside this
// noexcept function.
bool path_has_parent_segment(std::string_view path) noexcept {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Tries each way a wildcard can stretch, remembering the answer for every pattern and path
// position. Without the memo, patterns with several stars would repeat the same failing attempts
// over and over. The table takes (m + 1) * (n + 1) bytes, and the shortcut for match-all patterns
// avoids building it.
bool glob_match(std::string_view pattern, std::string_view path) {
  if (pattern == "**" || pattern == "**/*") return true;
  const std::size_t m = pattern.size();
  const std::size_t n = path.size();
  // memo[pi * (n + 1) + si]: 0 unknown, 1 no, 2 yes. Wildcards are ASCII, so
  // comparing UTF-8 bytes is comparing characters.
  std::vector<std::uint8_t> memo((m + 1) * (n + 1), 0);
  // The lambda receives itself as self because it cannot name itself. The slot reference stays
  // valid through the recursion since memo is never resized.
  auto match = [&](auto&& self, std::size_t pi, std::size_t si) -> bool {
    std::uint8_t& slot = memo[pi * (n + 1) + si];
    if (slot) return slot == 2;
    bool result = false;
    if (pi == m) {
      result = si == n;
    } else if (pattern[pi] == '*' && pi + 1 < m && pattern[pi + 1] == '*') {
      if (pi + 2 < m && pattern[pi + 2] == '/' && self(self, pi + 3, si)) {
        result = true;  // "**/" matching nothing
      } else {
        for (std::size_t k = si; k <= n && !result; ++k) result = self(self, pi + 2, k);
      }
    } else if (pattern[pi] == '*') {
      for (std::size_t k = si; k <= n && !result; ++k) {
        result = self(self, pi + 1, k);
        // The star may end in front of a slash but not swallow it: "*.txt" against "a/b.txt" tries
        // k = 0 and k = 1, then stops without a match.
        if (k < n && path[k] == '/') break;
      }
    } else {
      result = si < n && path[si] == pattern[pi] && self(self, pi + 1, si + 1);
    }
    slot = result ? 2 : 1;
    return result;
  };
  return match(match, 0, 0);
}

namespace {
bool path_allowed(const std::optional<std::vector<std::string>>& patterns, std::string_view path) {
  if (path_has_parent_segment(path)) return false;
  if (!patterns) return true;
  for (const auto& p : *patterns)
    if (glob_match(p, path)) return true;
  return false;
}
}  // namespace

bool ZelkBridge::path_allowed_for_read(std::string_view path) const { return path_allowed(read_paths, path); }
bool ZelkBridge::path_allowed_for_write(std::string_view path) const { return path_allowed(write_paths, path); }

}  // namespace rudivir::zelk

namespace rudivir::core {

namespace {

// Gives the payload of a rejection the shape of a record, so the shared field readers can parse
// it.
struct RejectedReason {
  std::string reason;
};

// The order has to follow Kind, because an index into this array is cast straight to it.
constexpr std::array<std::string_view, 3> kApprovalNames{"pending", "approved", "rejected"};

}  // namespace

template <>
struct RecordTraits<RejectedReason> {
  static constexpr std::string_view name = "BridgeApprovalStatus::Rejected";
  static constexpr auto fields = std::make_tuple(field("reason", &RejectedReason::reason));
};

// Accepts a bare name or an object with a single tag. On an error the caller should not rely on
// out: it is assigned before the closing of the tagged form is checked.
JsonResult JsonCodec<zelk::BridgeApprovalStatus>::read(JsonReader& r, zelk::BridgeApprovalStatus& out) {
  using Kind = zelk::BridgeApprovalStatus::Kind;
  std::string scratch;
  int c = r.peek();
  if (c == '"') {
    auto name = r.parse_string(scratch);
    if (!name) return std::unexpected(std::move(name.error()));
    int idx = internal::find_name(kApprovalNames, *name);
    if (idx < 0) return std::unexpected(r.data_error(unknown_variant_message(*name, kApprovalNames)));
    // "rejected" is a known name, but as a bare string it has no place for the reason, so it gets
    // its own error rather than the unknown-name one.
    if (idx == 2) return std::unexpected(r.data_error("invalid type: unit variant, expected struct variant"));
    out = {static_cast<Kind>(idx), {}};
    return {};
  }
  auto opened = open_tagged_variant(r, kApprovalNames, "enum BridgeApprovalStatus");
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::size_t idx = *opened;
  // The tagged form of a plain status must hold null, as in {"pending":null}.
  if (idx < 2) {
    auto is_null = internal::read_null(r);
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (!*is_null) return std::unexpected(r.invalid_type("unit variant"));
    out = {static_cast<Kind>(idx), {}};
  } else {
    RejectedReason reason;
    int v = r.peek();
    JsonResult res;
    // The reason may come by position in an array or by key in an object; both fill the same
    // record.
    if (v == '[') {
      if (auto d = r.enter(); !d) return d;
      r.bump();
      res = internal::read_record_fields_seq(r, reason, "struct variant BridgeApprovalStatus::Rejected");
    } else if (v == '{') {
      if (auto d = r.enter(); !d) return d;
      r.bump();
      res = internal::read_record_fields_map(r, reason);
    } else {
      // A negative peek means the input has ended, which is reported as such and not as a wrong
      // type.
      if (v < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
      res = std::unexpected(r.invalid_type("struct variant"));
    }
    if (!res) return res;
    out = zelk::BridgeApprovalStatus::rejected(std::move(reason.reason));
  }
  return close_tagged_variant(r);
}

// Writes a rejection only in its keyed form, though read takes the array form too.
void JsonCodec<zelk::BridgeApprovalStatus>::write(JsonWriter& w, const zelk::BridgeApprovalStatus& v) {
  using Kind = zelk::BridgeApprovalStatus::Kind;
  if (v.kind != Kind::Rejected) {
    w.string(v.kind == Kind::Pending ? "pending" : "approved");
    return;
  }
  w.begin_object();
  w.key("rejected");
  w.begin_object();
  w.key("reason");
  w.string(v.reason);
  w.end_object();
  w.end_object();
}

}  // namespace rudivir::core

namespace rudivir::zelk {

// Fields are written in declaration order, so a new member needs its own step here at the matching
// place. Each begin call needs a matching end.
std::string debug_text(const ZelkBridge& b, bool alternate) {
  std::string out;
  core::DebugWriter w(out, alternate);
  w.begin_struct("ZelkBridge");
  w.field_str("id", b.id);
  internal::field_address(w, "role_a_address", b.role_a_address);
  internal::field_address(w, "role_b_address", b.role_b_address);
  w.field_raw("bridge_type", core::enum_name(b.bridge_type));
  w.field("bilateral");
  w.boolean(b.bilateral);
  w.field_optional_str("scope", b.scope);
  internal::field_optional_time(w, "expires_at", b.expires_at);
  w.field_raw("max_classification", classification_debug_name(b.max_classification));
  w.field("active");
  w.boolean(b.active);
  w.field_optional_str("created_by", b.created_by);
  w.field_raw("approval_status", display_text(b.approval_status));
  w.field_optional_str("approved_by", b.approved_by);
  internal::field_optional_time(w, "approved_at", b.approved_at);
  w.field("lca_address");
  if (b.lca_address) {
    w.begin_some();
    b.lca_address->write_debug(w);
    w.end();
  } else {
    w.none();
  }
  // Pointers spare copying the lists. An absent list prints as none and an empty one as an empty
  // list inside some, keeping "not path-scoped" apart from "nothing allowed".
  for (auto [name, paths] : {std::pair{"read_paths", &b.read_paths}, std::pair{"write_paths", &b.write_paths}}) {
    w.field(name);
    if (!*paths) {
      w.none();
      continue;
    }
    w.begin_some();
    w.begin_list();
    for (const auto& p : **paths) {
      w.entry();
      w.str(p);
    }
    // The first end closes the list, the second the surrounding some.
    w.end();
    w.end();
  }
  w.field("review_interval_days");
  if (b.review_interval_days) {
    w.begin_some();
    w.unsigned_integer(*b.review_interval_days);
    w.end();
  } else {
    w.none();
  }
  internal::field_optional_time(w, "next_review_at", b.next_review_at);
  internal::field_optional_time(w, "last_reviewed_at", b.last_reviewed_at);
  w.field("suspend_on_overdue");
  w.boolean(b.suspend_on_overdue);
  w.field("one_time_use");
  w.boolean(b.one_time_use);
  internal::field_optional_time(w, "used_at", b.used_at);
  w.end();
  return out;
}

}  // namespace rudivir::zelk
