/*
 * Strips row and key values from database error texts in two ways: case-insensitive patterns for
 * known phrases, and a scan for the quoted fields of the detailed rendering. redact_by_sqlstate
 * chooses between them by the first two characters of the code and adds blunter cuts at quotes and
 * parentheses for class 23. redact_driver_error makes the text valid UTF-8, then repeats the cut
 * of unclosed openings and the rules for closed ones until the text stops changing. The compiled
 * patterns are shared, built on first use and only read afterwards.
 */
#include "redact/driver_error_redact.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "utf8/utf8.h"

namespace rudivir::redact {
namespace {

// Each needle ends with the value's opening quote, so the byte after a match is the first byte of
// the value.
constexpr std::array<std::string_view, 4> kIntegrityNeedles = {"detail: Some(\"", "hint: Some(\"",
                                                               "where: Some(\"", "query: \""};
constexpr std::array<std::string_view, 5> kDataExceptionNeedles = {
    "message: \"", "detail: Some(\"", "hint: Some(\"", "where: Some(\"", "query: \""};

constexpr int kMaxPasses = 8;

struct Rule {
  std::unique_ptr<RE2> pattern;
  std::string rewrite;  // RE2 rewrite syntax (\1 for group 1)
};

// Rows of equal `family` share a closing text, which decides in cut_unclosed_openings which rows
// can enclose each other.
struct Opening {
  std::unique_ptr<RE2> pattern;
  std::string_view closing;
  int family;
};

struct Tables {
  std::array<Rule, 3> rules;
  std::array<Opening, 3> openings;
};

[[noreturn]] void fail_build_defect(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::unique_ptr<RE2> compile(std::string_view pattern, const char* failure) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) fail_build_defect(failure);
  return re;
}

const Tables& tables() {
  static const Tables instance = [] {
    constexpr const char* rule_failure = "driver_error_redact: invalid static regex pattern";
    constexpr const char* opening_failure =
        "driver_error_redact: invalid static unclosed-belt opening pattern";
    const std::string marker(kRedactedMarker);
    Tables t;
    // The dot matches newlines and the star is greedy, so a value that itself contains the closing
    // text is removed up to the last occurrence. The value has no group here, making the closing
    // text group 2; in the next two rules it is group 3.
    t.rules[0] = {compile(R"((?is)(Duplicate entry ').*(' for key ))", rule_failure),
                  "\\1" + marker + "\\2"};
    t.rules[1] = {compile(R"((?is)(Key \([^)]*\)=\()(.*)(\)))", rule_failure),
                  "\\1" + marker + "\\3"};
    t.rules[2] = {compile(R"((?is)(Failing row contains \()(.*)(\)))", rule_failure),
                  "\\1" + marker + "\\3"};
    // Each opening repeats the start of the rule with the same index; change the two together, or
    // truncated and complete texts are recognised differently.
    t.openings[0] = {compile(R"((?is)Duplicate entry ')", opening_failure), "' for key ", 0};
    t.openings[1] = {compile(R"((?is)Key \([^)]*\)=\()", opening_failure), ")", 1};
    t.openings[2] = {compile(R"((?is)Failing row contains \()", opening_failure), ")", 1};
    return t;
  }();
  return instance;
}

bool contains_ascii_ci(std::string_view haystack, std::string_view needle) noexcept {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(haystack[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// End of the first match of `re` in `text`, or npos. Every opening pattern has
// at most one match per start position and the leftmost one ends first, so
// "the pattern matches somewhere before position p" is `first_match_end <= p`.
std::size_t first_match_end(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m,
                1)) {
    return std::string_view::npos;
  }
  return static_cast<std::size_t>(m.data() - text.data()) + m.size();
}

// Cuts the text after the first opening of each row whose closing text never
// follows (and which does not sit inside a closed construct of the other family).
void cut_unclosed_openings(const Tables& t, std::string& text) {
  for (std::size_t row = 0; row < t.openings.size(); ++row) {
    const Opening& opening = t.openings[row];
    // A closing text "after position p" exists exactly when its last occurrence
    // starts at p or later; computed once so that many openings stay linear.
    std::array<std::size_t, 3> last_closing{};
    std::array<std::size_t, 3> first_end{};
    for (std::size_t other = 0; other < t.openings.size(); ++other) {
      last_closing[other] = text.rfind(t.openings[other].closing);
      // A row of the same family cannot enclose this opening: both need the same closing text, and
      // the check below is reached only when none follows.
      first_end[other] = t.openings[other].family == opening.family
                             ? std::string_view::npos
                             : first_match_end(*t.openings[other].pattern, text);
    }
    const re2::StringPiece whole(text.data(), text.size());
    std::size_t pos = 0;
    re2::StringPiece m;
    while (pos <= text.size() &&
           opening.pattern->Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      const auto ms = static_cast<std::size_t>(m.data() - text.data());
      const std::size_t me = ms + m.size();
      pos = me > ms ? me : ms + 1;
      // This one is closed and left to the rules, but a later opening may still be unclosed.
      if (last_closing[row] != std::string::npos && last_closing[row] >= me) continue;
      bool enclosed = false;
      // In "Duplicate entry 'Key (a)=(b' for key 'x'" the key opening spans 17 to 26 with no ")"
      // after it, but the duplicate-entry opening ends at 17 and its closing text starts at 27.
      // That phrase's rule removes the whole value, so a cut here would needlessly lose the text
      // behind it.
      for (std::size_t other = 0; other < t.openings.size() && !enclosed; ++other) {
        if (t.openings[other].family == opening.family) continue;
        enclosed = first_end[other] != std::string_view::npos && first_end[other] <= ms &&
                   last_closing[other] != std::string::npos && last_closing[other] >= me;
      }
      if (enclosed) continue;
      text.resize(me);
      text.append(kRedactedMarker);
      // `whole` and `m` still view the old buffer, which the append may have reallocated, so
      // matching must not go on.
      break;
    }
  }
}

std::string redact_valid_utf8(std::string text) {
  const Tables& t = tables();
  // "Key (id)=(42) exists" becomes "Key (id)=(<redacted-by-redact_driver_error>) exists" in the
  // first pass; the second replaces the marker by itself, sees no change and ends the loop.
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const std::string before = text;
    cut_unclosed_openings(t, text);
    for (const Rule& rule : t.rules) RE2::GlobalReplace(&text, *rule.pattern, rule.rewrite);
    if (text == before) break;
  }
  return text;
}

// One-line rule: the span from the first to the last `quote` becomes a quoted
// marker; a single quote cuts the rest of the text.
std::string redact_between_quotes(std::string_view text, char quote) {
  const std::size_t i = text.find(quote);
  if (i == std::string_view::npos) return std::string(text);
  const std::size_t j = text.rfind(quote);
  std::string out;
  out.reserve(text.size() + kRedactedMarker.size() + 2);
  out.append(text.substr(0, i));
  out.push_back(quote);
  out.append(kRedactedMarker);
  if (j > i) {
    out.push_back(quote);
    out.append(text.substr(j + 1));
  }
  return out;
}

// Keeps a key-violation text up to its first ")=(" and appends the marker.
bool cut_after_key_columns(std::string& text) {
  const std::size_t k = text.find(")=(");
  if (k == std::string::npos) return false;
  text.resize(k + 3);
  text.append(kRedactedMarker);
  return true;
}

}  // namespace

std::span<const std::string_view> integrity_field_needles() noexcept { return kIntegrityNeedles; }

std::span<const std::string_view> data_exception_field_needles() noexcept {
  return kDataExceptionNeedles;
}

std::string redact_driver_error(std::string_view text) {
  // Without one of these phrases no pattern runs, and ill-formed bytes are returned as they came.
  if (!contains_ascii_ci(text, "Duplicate entry ") && !contains_ascii_ci(text, "key (") &&
      !contains_ascii_ci(text, "Failing row contains (")) {
    return std::string(text);
  }
  if (!utf8::is_valid(text)) return redact_valid_utf8(utf8::replace_ill_formed(text));
  return redact_valid_utf8(std::string(text));
}

std::string redact_quoted_fields(std::string_view text, std::span<const std::string_view> needles) {
  bool any = false;
  for (std::string_view needle : needles) {
    if (!needle.empty() && text.find(needle) != std::string_view::npos) {
      any = true;
      break;
    }
  }
  std::string out(text);
  if (!any) return out;
  // One pass per needle, building a fresh text, so that many fields stay linear.
  std::string next;
  for (std::string_view needle : needles) {
    // An empty needle would be found at `copied` itself; with a quote there, the loop below would
    // never advance.
    if (needle.empty() || out.find(needle) == std::string::npos) continue;
    next.clear();
    next.reserve(out.size());
    std::size_t copied = 0;
    while (true) {
      const std::size_t at = out.find(needle, copied);
      if (at == std::string::npos) break;
      const std::size_t v = at + needle.size();
      // Walks to the closing quote, stepping over a backslash together with the byte it escapes.
      // For detail: Some("a\"b") the value starts at 14 and i goes 14, 15, 17, 18, stopping at the
      // real closing quote.
      std::size_t i = v;
      while (i < out.size() && out[i] != '"') i += out[i] == '\\' ? 2 : 1;
      next.append(out, copied, v - copied);
      next.append(kRedactedMarker);
      // A backslash as the last byte carries i one past the end, hence the clamp. Otherwise
      // copying resumes at the closing quote, which stays in the output.
      copied = i < out.size() ? i : out.size();
    }
    next.append(out, copied, std::string::npos);
    out.swap(next);
  }
  return out;
}

std::string redact_by_sqlstate(std::string_view text, std::optional<std::string_view> sqlstate,
                               bool detailed) {
  // A code shorter than two characters counts as none and ends in redact_driver_error.
  const std::string_view cls =
      sqlstate && sqlstate->size() >= 2 ? sqlstate->substr(0, 2) : std::string_view{};
  if (cls == "22") {
    if (detailed) return redact_quoted_fields(text, kDataExceptionNeedles);
    return redact_between_quotes(text, '"');
  }
  if (cls == "23") {
    // Quoted fields go first, while their closing quotes are intact: the phrase rules remove text
    // up to the last ")" and could swallow them.
    std::string t = redact_driver_error(redact_quoted_fields(text, kIntegrityNeedles));
    if (t.find(kRedactedMarker) != std::string::npos) {
      cut_after_key_columns(t);
      return t;
    }
    // No value has been recognised, so cut more bluntly: "Column 'email' cannot be null" loses the
    // quoted name. If no ")=(" follows either, everything after the first parenthesis goes.
    t = redact_between_quotes(t, '\'');
    if (!cut_after_key_columns(t)) {
      const std::size_t paren = t.find('(');
      if (paren != std::string::npos) {
        t.resize(paren + 1);
        t.append(kRedactedMarker);
      }
    }
    return t;
  }
  return redact_driver_error(text);
}

}  // namespace rudivir::redact
