#include "redact/path_redact.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "utf8/utf8.h"

namespace rudivir::redact {
namespace {

// Unicode White_Space, spelled out because the pattern engine's \s is ASCII only.
#define RUDIVIR_WS \
  R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

struct Patterns {
  std::unique_ptr<RE2> subject;
  std::unique_ptr<RE2> unc;
  std::unique_ptr<RE2> posix;
  std::unique_ptr<RE2> drive;
  std::unique_ptr<RE2> word_char;  // one Unicode word character, for the word boundary
};

std::unique_ptr<RE2> compile(const char* pattern, const char* failure) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    std::fputs(failure, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
  return re;
}

const Patterns& patterns() {
  static const Patterns instance = [] {
    Patterns p;
    // The leading word boundary is checked by hand (Unicode word characters).
    p.subject = compile(R"((CN|OU|O|C|ST|L)=("[^"]*"|(?:\\[,\\]|[^,)" RUDIVIR_WS R"(/])+))",
                        "static cert-subject regex compiles");
    p.unc = compile(R"(\\\\[^)" RUDIVIR_WS R"("'`,()\[\]\\]+(?:\\[^)" RUDIVIR_WS
                    R"("'`,()\[\]\\]+){1,})",
                    "static unc-path regex compiles");
    p.posix =
        compile(R"((?:/[^)" RUDIVIR_WS R"(:"'`,()\[\]]+){2,})", "static unix-path regex compiles");
    p.drive = compile(R"((?i)[a-z]:[\\/](?:[^)" RUDIVIR_WS
                      R"(:"'`,()\[\]\\/]+[\\/]){1,}[^)" RUDIVIR_WS R"(:"'`,()\[\]\\/]+)",
                      "static windows-path regex compiles");
    p.word_char = compile(R"([\pL\pM\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}])",
                          "static cert-subject regex compiles");
    return p;
  }();
  return instance;
}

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

// True when the code point that ends just before `at` is a word character.
bool word_char_before(const Patterns& p, std::string_view text, std::size_t at) {
  if (at == 0) return false;
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && at - start < 4) {
    --start;
  }
  const std::string_view cp = text.substr(start, at - start);
  return RE2::FullMatch(re2::StringPiece(cp.data(), cp.size()), *p.word_char);
}

// Replaces every non-overlapping match of `re` in `text`; `replace` appends the
// replacement of one match (given as the whole match and group 1) to `out`.
// `accept` may refuse a match position, in which case the search resumes one
// byte later, as a failing zero-width assertion would.
template <typename Replace, typename Accept>
std::string replace_all(std::string_view text, const RE2& re, Replace replace, Accept accept) {
  std::string out;
  out.reserve(text.size());
  const re2::StringPiece whole(text.data(), text.size());
  std::array<re2::StringPiece, 2> groups;
  const int ngroups = re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
    const auto ms = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t me = ms + groups[0].size();
    if (!accept(ms)) {
      pos = ms + 1;
      continue;
    }
    out.append(text.substr(copied, ms - copied));
    const std::string_view group1 =
        ngroups == 2 ? std::string_view(groups[1].data(), groups[1].size()) : std::string_view{};
    replace(out, text.substr(ms, me - ms), group1);
    copied = me;
    pos = me > ms ? me : ms + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_valid(std::string_view text) {
  const Patterns& p = patterns();
  const auto always = [](std::size_t) { return true; };
  std::string s = replace_all(
      text, *p.subject,
      [](std::string& out, std::string_view, std::string_view name) {
        out.append(name);
        out.push_back('=');
        out.append(kMaskedValue);
      },
      [&](std::size_t at) { return !word_char_before(p, text, at); });
  s = replace_all(
      s, *p.unc,
      [](std::string& out, std::string_view m, std::string_view) {
        append_path_replacement(out, m, '\\');
      },
      always);
  s = replace_all(
      s, *p.posix,
      [](std::string& out, std::string_view m, std::string_view) {
        append_path_replacement(out, m, '/');
      },
      always);
  s = replace_all(
      s, *p.drive,
      [](std::string& out, std::string_view m, std::string_view) {
        out.append(kPathMarker);
        out.append(m.substr(m.size() - tail_length(m)));
      },
      always);
  return s;
}

}  // namespace

std::string redact_paths_and_subjects(std::string_view text) {
  if (!utf8::is_valid(text)) return redact_valid(utf8::replace_ill_formed(text));
  return redact_valid(text);
}

}  // namespace rudivir::redact
