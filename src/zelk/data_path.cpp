/*
 * Reduces data-source paths to one comparable spelling and finds envelope entries that could never
 * match anything. Normalising rewrites a path and never fails, while the declaration check only
 * accepts or refuses the text as given. The deny-entry test joins the two: an entry is usable if
 * some spelling passes the check and normalises back to the entry's own canonical form. The
 * envelope check applies that test to denied data sources and a character test to operation
 * entries, stopping at the first problem.
 */
#include "zelk/data_path.h"

#include <fmt/format.h>

#include <array>

#include "utf8/utf8.h"

namespace rudivir::zelk {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Collapses the first occurrence of `pattern` to its first character.
bool collapse_first(std::string& s, std::string_view pattern) {
  auto pos = s.find(pattern);
  if (pos == std::string::npos) return false;
  // Keeps the leading slash of the pattern: "a/./b" becomes "a/b". Only one occurrence is handled,
  // so callers loop; "///" needs two rounds to become "/".
  s.erase(pos + 1, pattern.size() - 1);
  return true;
}

}  // namespace

std::string normalize_data_path(std::string_view path) {
  std::string s(utf8::trim_white_space(path));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  // One rewrite can expose another, so the passes repeat. Each rewrite shortens the text, which is
  // why an unchanged size proves that nothing was left to do.
  for (;;) {
    const std::size_t before = s.size();
    while (collapse_first(s, "//")) {
    }
    while (s.size() > 2 && s.starts_with("./")) s.erase(0, 2);
    while (collapse_first(s, "/./")) {
    }
    bool stop = false;
    while (s.ends_with("/.")) {
      // Cutting two characters here would leave an empty string, so the root is set explicitly;
      // "a/." simply becomes "a".
      if (s == "/.") {
        s = "/";
        stop = true;
        break;
      }
      s.resize(s.size() - 2);
    }
    if (stop) break;
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    if (s.size() == before) break;
  }
  return s;
}

// Judges the raw text without normalising it, so upper case and single backslashes pass. The first
// failing test decides the reason, and the returned views point at string literals, so they stay
// valid.
std::optional<std::string_view> validate_data_source_declaration(std::string_view declared) {
  if (declared.empty()) return "empty";
  if (declared.size() > 512) return "exceeds maximum length";
  for (unsigned char c : declared)
    if (c < 0x20 || c > 0x7E) return "contains a non-printable or non-ASCII character";
  if (declared.find('%') != std::string_view::npos) return "contains a percent-escape";
  // Control characters were refused above, so a plain space is the only whitespace that can still
  // be found here.
  if (is_space(declared.front()) || is_space(declared.back())) return "has leading or trailing whitespace";
  // A ".." segment between separators (either kind) or at either end.
  for (std::size_t pos = declared.find(".."); pos != std::string_view::npos; pos = declared.find("..", pos + 1)) {
    // Dots count only when they fill a whole segment: "a/../b" is refused, while "a..b" and "..."
    // pass.
    const bool starts = pos == 0 || declared[pos - 1] == '/' || declared[pos - 1] == '\\';
    const bool ends = pos + 2 == declared.size() || declared[pos + 2] == '/' || declared[pos + 2] == '\\';
    if (starts && ends) return "contains a '..' path segment";
  }
  if (declared.find("//") != std::string_view::npos || declared.find("\\\\") != std::string_view::npos)
    return "contains a doubled path separator";
  return std::nullopt;
}

std::optional<std::string> deny_entry_unreachable_reason(std::string_view entry) {
  const std::string k = normalize_data_path(entry);
  // Tries the canonical form bare, with a trailing slash, with a leading "./", and with both. One
  // that is declarable and normalises back to k is enough.
  std::array<std::string, 4> spellings{k, k, "./", "./"};
  spellings[1] += '/';
  spellings[2] += k;
  spellings[3] += k;
  spellings[3] += '/';
  for (const auto& s : spellings)
    if (!validate_data_source_declaration(s) && normalize_data_path(s) == k) return std::nullopt;
  // The canonical form's own defect makes the most useful reason. An empty entry ends here with
  // "empty", since "/" and "./" are declarable but normalise to "/" and ".".
  if (auto reason = validate_data_source_declaration(k)) return std::string(*reason);
  return std::string("does not match any spelling a caller can declare, so the prohibition cannot fire");
}

namespace {

bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 32 || c == 127) return true;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8::decode(text, i, cp);
    // Bytes that do not decode are stepped over one at a time; without this step the loop would
    // never end.
    if (n == 0) {
      ++i;
      continue;
    }
    // Beyond ASCII this covers the C1 controls and the Unicode line and paragraph separators.
    if ((cp >= 128 && cp <= 159) || cp == 0x2028 || cp == 0x2029) return true;
    i += n;
  }
  return false;
}

std::optional<std::string> operation_problem(std::string_view field, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    std::string_view reason;
    if (has_control_character(e))
      reason = "contains a control character, which no action descriptor can carry";
    else if (e.find('%') != std::string::npos)
      reason = "contains a percent-escape, but the action descriptor carries the DECODED path";
    else
      continue;
    return fmt::format(
        "unusable {} entry: `{}` cannot match the action descriptor ({}); it would be accepted but never fire as "
        "written. The descriptor is `\"<METHOD> <decoded-path>\"` — declare the DECODED spelling, e.g. `GET /admin` "
        "rather than `GET /%61dmin`",
        field, e, reason);
  }
  return std::nullopt;
}

}  // namespace

// An absent dimension has no entries to test. Denied data sources are examined first, then denied
// operations, then approval entries, and only the first problem found is returned.
std::optional<std::string> envelope_descriptor_problem(const qorv::ConstraintEnvelope& envelope) {
  const auto& d = envelope.dimensions;
  if (d.data_access)
    for (const auto& e : d.data_access->denied_data_sources)
      if (auto reason = deny_entry_unreachable_reason(e))
        return fmt::format(
            "inert deny entry: `{}` can never match any declared data source ({}); it would be accepted but never "
            "fire. Declare the DECODED, canonical spelling of the resource instead",
            e, *reason);
  if (d.operational) {
    if (auto p = operation_problem("denied_operations", d.operational->denied_operations)) return p;
    if (auto p = operation_problem("require_approval_for", d.operational->require_approval_for)) return p;
  }
  return std::nullopt;
}

}  // namespace rudivir::zelk
