#include "redact/path_redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "utf8/utf8.h"

namespace rudivir::redact {
namespace {

// White space and word characters over all scripts, in PCRE2 terms. A word character
// is a letter, mark, decimal or letter number, connector punctuation, a joiner, or a
// circled letter (Unicode's \w); a subject name counts only when none stands before it.
#define RUDIVIR_WS R"(\p{White_Space})"
#define RUDIVIR_NOT_AFTER_WORD R"((?<![\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}]))"

// Backtracking on these patterns is shallow; the limit only bounds what a pathological
// line could cost.
constexpr std::uint32_t kMatchLimit = 1'000'000;

struct CodeFree {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const noexcept { pcre2_match_context_free(context); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

struct Patterns {
  Code subject;
  Code unc;
  Code posix;
  Code drive;
  std::unique_ptr<pcre2_match_context, MatchContextFree> context;
};

Code compile(const char* pattern, const char* failure) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr));
  if (!code) {
    std::fputs(failure, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
  return code;
}

const Patterns& patterns() {
  static const Patterns instance = [] {
    Patterns p;
    p.subject = compile(RUDIVIR_NOT_AFTER_WORD R"((CN|OU|O|C|ST|L)=("[^"]*"|(?:\\[,\\]|[^,)" RUDIVIR_WS R"(/])+))",
                        "static cert-subject regex compiles");
    p.unc = compile(R"(\\\\[^)" RUDIVIR_WS R"("'`,()\[\]\\]+(?:\\[^)" RUDIVIR_WS
                    R"("'`,()\[\]\\]+){1,})",
                    "static unc-path regex compiles");
    p.posix =
        compile(R"((?:/[^)" RUDIVIR_WS R"(:"'`,()\[\]]+){2,})", "static unix-path regex compiles");
    p.drive = compile(R"((?i)[a-z]:[\\/](?:[^)" RUDIVIR_WS
                      R"(:"'`,()\[\]\\/]+[\\/]){1,}[^)" RUDIVIR_WS R"(:"'`,()\[\]\\/]+)",
                      "static windows-path regex compiles");
    p.context.reset(pcre2_match_context_create(nullptr));
    if (!p.context) std::abort();
    pcre2_set_match_limit(p.context.get(), kMatchLimit);
    return p;
  }();
  return instance;
}

#undef RUDIVIR_NOT_AFTER_WORD
#undef RUDIVIR_WS

bool is_trailing_punctuation(char c) noexcept {
  return c == ',' || c == '.' || c == '!' || c == ':' || c == ';' || c == '?';
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) noexcept {
  if (suffix.size() > s.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool is_loggable_file_name(std::string_view name) noexcept {
  constexpr std::array<std::string_view, 9> kLoggable = {".toml", ".yaml", ".yml", ".json", ".conf",
                                                         ".cfg",  ".ini",  ".log", ".txt"};
  for (std::string_view ext : kLoggable) {
    if (ends_with_ascii_ci(name, ext)) return true;
  }
  return false;
}

// Length of the run of trailing punctuation at the end of a match.
std::size_t tail_length(std::string_view match) noexcept {
  std::size_t n = 0;
  while (n < match.size() && is_trailing_punctuation(match[match.size() - 1 - n])) ++n;
  return n;
}

void append_path_replacement(std::string& out, std::string_view match, char separator) {
  const std::size_t tail = tail_length(match);
  const std::string_view stem = match.substr(0, match.size() - tail);
  const std::size_t last = stem.rfind(separator);
  const std::string_view name = last == std::string_view::npos ? stem : stem.substr(last + 1);
  out.append(kPathMarker);
  if (!name.empty() && is_loggable_file_name(name)) {
    out.push_back('/');
    out.append(name);
  }
  out.append(match.substr(match.size() - tail));
}

// Replaces every non-overlapping match of `code` in `text` (valid UTF-8); `replace`
// appends the replacement of one match (given as the whole match and group 1) to `out`.
// Should matching fail (the match limit), the rest of the text is masked as one path:
// leaving it as it is could show what this pass exists to hide.
template <typename Replace>
std::string replace_all(std::string_view text, const pcre2_code* code, Replace replace) {
  std::string out;
  out.reserve(text.size());
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) {
    out.append(kPathMarker);
    return out;
  }
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t copied = 0;
  while (copied < text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), copied, PCRE2_NO_UTF_CHECK, data.get(),
                               patterns().context.get());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      out.append(kPathMarker);
      return out;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t ms = ovector[0];
    const std::size_t me = ovector[1];
    out.append(text.substr(copied, ms - copied));
    std::string_view group1;
    if (rc >= 2 && ovector[2] != PCRE2_UNSET) group1 = text.substr(ovector[2], ovector[3] - ovector[2]);
    replace(out, text.substr(ms, me - ms), group1);
    // No pattern here matches the empty string, so every match moves on.
    copied = me > ms ? me : ms + 1;
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

std::string redact_valid(std::string_view text) {
  const Patterns& p = patterns();
  std::string s = replace_all(text, p.subject.get(), [](std::string& out, std::string_view, std::string_view name) {
    out.append(name);
    out.push_back('=');
    out.append(kMaskedValue);
  });
  s = replace_all(
      s, p.unc.get(),
      [](std::string& out, std::string_view m, std::string_view) {
        append_path_replacement(out, m, '\\');
      });
  s = replace_all(
      s, p.posix.get(),
      [](std::string& out, std::string_view m, std::string_view) {
        append_path_replacement(out, m, '/');
      });
  s = replace_all(
      s, p.drive.get(),
      [](std::string& out, std::string_view m, std::string_view) {
        out.append(kPathMarker);
        out.append(m.substr(m.size() - tail_length(m)));
      });
  return s;
}

}  // namespace

std::string redact_paths_and_subjects(std::string_view text) {
  if (!utf8::is_valid(text)) return redact_valid(utf8::replace_ill_formed(text));
  return redact_valid(text);
}

}  // namespace rudivir::redact
