/*
 * Turns a document into its ordered terms. analyze() lower-cases the text if asked, then cuts
 * character n-grams from it or has tokens() find tokens to build terms from. For the default
 * pattern on ASCII text tokens() uses a plain scan; otherwise it widens the text to UTF-16 and
 * runs ICU. Copies of an analyzer share one compiled regex, while search position and buffers live
 * in a Matcher, which two threads must not use at once. Tokens are views into the text and are
 * copied into strings before that text goes away.
 */
#include "ml/text/analyzer.h"

#include <unicode/parseerr.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <climits>
#include <new>
#include <string>
#include <utility>

#include "core/unicode_case.h"
#include "utf8/utf8.h"

namespace rudivir::ml {

// Held through a shared_ptr and not copied, because the destructor closes the raw handle; that
// happens when the last analyzer sharing it goes.
struct Analyzer::Pattern {
  URegularExpression* compiled = nullptr;  // never searched itself: matchers are its clones
  // The pattern is \b\w\w+\b: over ASCII text its matches are the runs of two or
  // more of [0-9A-Za-z_] (no combining marks there for \b to pass over), found by
  // a scan instead of the regex engine.
  bool ascii_words = false;
  ~Pattern() { uregex_close(compiled); }
};

// ICU searches UTF-16 text fastest, so each document is widened into the
// matcher's own buffer first, with the byte offset of every UTF-16 unit kept
// (for text that is not all ASCII) to cut the tokens from the UTF-8 original.
struct Analyzer::Matcher::State {
  URegularExpression* regex = nullptr;
  // ICU reads this buffer in place during a search, so it must not change until the search is
  // over.
  std::u16string units;
  std::vector<std::size_t> byte_of;  // per unit, and the text's length last; empty for ASCII
  ~State() { uregex_close(regex); }
};

namespace {

MlError limit_exceeded() { return MlError::invalid_parameter("token_pattern", "match limit exceeded"); }

MlError too_long() {
  return MlError::invalid_input("document is too long to analyze (more than 2^31 bytes after case mapping)");
}

// ICU reads Unicode classes always and knows no `u` flag; a leading "(?u)" (or the
// `u` among other leading flags) is dropped, every other flag is ICU's to judge.
std::string without_unicode_flag(std::string_view pattern) {
  if (pattern.size() < 3 || pattern[0] != '(' || pattern[1] != '?') return std::string(pattern);
  std::size_t end = 2;
  while (end < pattern.size() && ((pattern[end] >= 'a' && pattern[end] <= 'z') || pattern[end] == '-')) ++end;
  // Leaves the pattern as it is when no plain flag group leads it: "(?:" and "(?=" stop at end ==
  // 2, and "(?i:" has no closing parenthesis after the flags.
  if (end == 2 || end >= pattern.size() || pattern[end] != ')') return std::string(pattern);
  std::string flags;
  for (std::size_t i = 2; i < end; ++i)
    if (pattern[i] != 'u') flags.push_back(pattern[i]);
  std::string out;
  // Removing the u can leave nothing, as for "(?u)", or a lone dash, as for "(?-u)"; the whole
  // group then goes. "(?iu)x" becomes "(?i)x".
  if (!flags.empty() && flags != "-") out = "(?" + flags + ")";
  out.append(pattern.substr(end + 1));
  return out;
}

// On success the caller owns the handle and must close it.
std::expected<URegularExpression*, MlError> compile(std::string_view source) {
  const std::string pattern = without_unicode_flag(source);
  if (pattern.size() > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(MlError::invalid_parameter("token_pattern", "invalid regex: pattern is too long"));
  UParseError where{};
  // ICU calls return at once when status already holds a failure, so one check after both calls is
  // enough.
  UErrorCode status = U_ZERO_ERROR;
  UText source_text = UTEXT_INITIALIZER;
  utext_openUTF8(&source_text, pattern.data(), static_cast<std::int64_t>(pattern.size()), &status);
  URegularExpression* regex = uregex_openUText(&source_text, 0, &where, &status);
  utext_close(&source_text);
  if (U_FAILURE(status)) {
    uregex_close(regex);
    std::string reason = "invalid regex: " + std::string(u_errorName(status));
    // The offset refers to the pattern as compiled, after the u flag was dropped. A negative one
    // means that no position is known.
    if (where.offset >= 0) reason += " at offset " + std::to_string(where.offset);
    return std::unexpected(MlError::invalid_parameter("token_pattern", std::move(reason)));
  }
  return regex;
}

// Widens `text` into state.units (ill-formed bytes as U+FFFD, one per maximal
// ill-formed subpart) and fills state.byte_of unless the text is all ASCII.
void widen(std::string_view text, Analyzer::Matcher::State& state) {
  // Clearing keeps the capacity, so a matcher reused over many documents seldom allocates. An
  // empty byte_of later tells tokens() that units and bytes coincide.
  state.units.clear();
  state.byte_of.clear();
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    state.units.assign(text.begin(), text.end());
    return;
  }
  // The byte count is an upper bound on the units: sequences of one to three bytes give one unit,
  // those of four bytes give two.
  state.units.reserve(text.size());
  state.byte_of.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t length = utf8::decode(text, i, cp);
    // Zero marks an ill-formed sequence. The replacement length must be at least 1, or the loop
    // would not advance.
    if (length == 0) {
      length = utf8::ill_formed_length(text, i);
      cp = 0xFFFD;
    }
    if (cp < 0x10000) {
      state.units.push_back(static_cast<char16_t>(cp));
      state.byte_of.push_back(i);
    } else {
      // 0xD7C0 is 0xD800 - (0x10000 >> 10), which folds the usual subtraction into the constant.
      // U+1F600 gives 0xD7C0 + 0x7D = 0xD83D and 0xDC00 | 0x200 = 0xDE00.
      state.units.push_back(static_cast<char16_t>(0xD7C0 + (cp >> 10)));
      state.units.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
      // Both surrogates map to the first byte of the character, keeping byte_of parallel to units.
      state.byte_of.push_back(i);
      state.byte_of.push_back(i);
    }
    i += length;
  }
  // A match may end at the end of the text, so that position needs an entry too: "aé" gives 0, 1,
  // 3.
  state.byte_of.push_back(text.size());
}

bool is_ascii(std::string_view text) {
  // The high bit survives the OR if any byte has it. Empty text counts as ASCII.
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

bool is_ascii_word(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The matches of \b\w\w+\b in ASCII text: every run of two or more word bytes.
void ascii_word_runs(std::string_view text, std::vector<std::string_view>& out) {
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    if (!is_ascii_word(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < size && is_ascii_word(text[end])) ++end;
    // A run of one byte is dropped: "a bc_1" gives only "bc_1".
    if (end - i >= 2) out.push_back(text.substr(i, end - i));
    i = end;
  }
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Byte offsets of the characters of `text`, and its length last.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!is_continuation(text[i])) starts.push_back(i);
  // The closing entry lets character i be cut as starts[i] to starts[i + 1], the last one
  // included.
  starts.push_back(text.size());
  return starts;
}

// Appends all n-grams of one size, left to right, before the next size: "abc" with sizes 1 to 2
// gives a, b, c, ab, bc. Sizes count characters, not bytes.
void append_char_ngrams(std::string_view text, std::size_t min_n, std::size_t max_n, std::vector<std::string>& out) {
  const std::vector<std::size_t> starts = char_starts(text);
  const std::size_t chars = starts.size() - 1;
  // The bound by chars ends the loop early for a huge max_n and gives nothing for a text shorter
  // than min_n.
  for (std::size_t n = min_n; n <= max_n && n <= chars; ++n)
    for (std::size_t i = 0; i + n <= chars; ++i) out.emplace_back(text.substr(starts[i], starts[i + n] - starts[i]));
}

}  // namespace

// The source is left with a null state: it may be destroyed or assigned to, but not used for
// matching.
Analyzer::Matcher::Matcher(Matcher&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
Analyzer::Matcher& Analyzer::Matcher::operator=(Matcher&& other) noexcept {
  // Without this test a self-move would delete the state and then keep the dangling pointer.
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}
// Defined here because State is complete only in this file, and delete needs its destructor to
// close the regex.
Analyzer::Matcher::~Matcher() { delete state_; }

Analyzer::~Analyzer() = default;

std::expected<void, MlError> check_ngram_range(std::size_t min_n, std::size_t max_n) {
  // A size of 0 would make the word loop in analyze() read one past the last token.
  if (min_n == 0) return std::unexpected(MlError::invalid_parameter("ngram_range", "min_n must be >= 1, got 0"));
  if (max_n < min_n)
    return std::unexpected(MlError::invalid_parameter(
        "ngram_range", "min_n (" + std::to_string(min_n) + ") must be <= max_n (" + std::to_string(max_n) + ")"));
  return {};
}

AnalyzerConfig AnalyzerConfig::of(std::string_view token_pattern, std::uint64_t min_n, std::uint64_t max_n,
                                  const StopWords& stop_words, bool lowercase, AnalyzerKind kind) {
  // Nothing is checked here; that is left to validate() and build(). The match limits keep their
  // defaults.
  AnalyzerConfig config;
  config.token_pattern = std::string(token_pattern);
  config.min_n = static_cast<std::size_t>(min_n);
  config.max_n = static_cast<std::size_t>(max_n);
  config.stop_words = stop_words.materialise();
  config.lowercase = lowercase;
  config.kind = kind;
  return config;
}

std::expected<void, MlError> AnalyzerConfig::validate() const {
  if (auto bounds = check_ngram_range(min_n, max_n); !bounds) return bounds;
  auto compiled = compile(token_pattern);
  if (!compiled) return std::unexpected(compiled.error());
  // Compiled only to learn whether it is valid, so the handle is closed again at once.
  uregex_close(*compiled);
  return {};
}

std::expected<Analyzer, MlError> AnalyzerConfig::build() const {
  if (auto bounds = check_ngram_range(min_n, max_n); !bounds) return std::unexpected(bounds.error());
  auto compiled = compile(token_pattern);
  if (!compiled) return std::unexpected(compiled.error());
  auto pattern = std::make_shared<Analyzer::Pattern>();
  pattern->compiled = *compiled;
  // Compared after the u flag is dropped, so the pattern qualifies with or without "(?u)". With
  // another flag, such as "(?i)", it goes through ICU.
  pattern->ascii_words = without_unicode_flag(token_pattern) == "\\b\\w\\w+\\b";
  Analyzer analyzer;
  analyzer.pattern_ = std::move(pattern);
  analyzer.min_n_ = min_n;
  analyzer.max_n_ = max_n;
  analyzer.stop_words_ = stop_words;
  analyzer.kind_ = kind;
  analyzer.lowercase_ = lowercase;
  analyzer.limits_ = limits;
  return analyzer;
}

Analyzer::Matcher Analyzer::matcher() const {
  // The unique_ptr frees the state and its clone if the throw below is taken; release() then hands
  // ownership to the Matcher.
  auto state = std::make_unique<Matcher::State>();
  UErrorCode status = U_ZERO_ERROR;
  state->regex = uregex_clone(pattern_->compiled, &status);
  uregex_setTimeLimit(state->regex, limits_.time_steps, &status);
  uregex_setStackLimit(state->regex, limits_.stack_bytes, &status);
  if (U_FAILURE(status)) throw std::bad_alloc();  // a clone fails only for want of memory
  return Matcher(state.release());
}

std::expected<void, MlError> Analyzer::tokens(std::string_view text, Matcher& matcher,
                                              std::vector<std::string_view>& out) const {
  // This path leaves the matcher untouched. The scan itself needs no 32-bit length; the limit is
  // kept so that ASCII text of a given size is refused on either path.
  if (pattern_->ascii_words && is_ascii(text)) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(too_long());
    ascii_word_runs(text, out);
    return {};
  }
  Matcher::State& state = *matcher.state_;
  widen(text, state);
  // The limit applies to UTF-16 units, so a three-byte character counts once.
  if (state.units.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(too_long());
  const auto byte_at = [&](std::int32_t unit) {
    const auto u = static_cast<std::size_t>(unit);
    return state.byte_of.empty() ? u : state.byte_of[u];
  };
  UErrorCode status = U_ZERO_ERROR;
  // Also resets the search to the start, which is what lets one matcher serve document after
  // document.
  uregex_setText(state.regex, reinterpret_cast<const UChar*>(state.units.data()),
                 static_cast<std::int32_t>(state.units.size()), &status);
  // A false return means either no further match or a failure; status tells them apart after the
  // loop.
  while (U_SUCCESS(status) && uregex_findNext(state.regex, &status)) {
    // Group 0 is the whole match, so capture groups in the pattern do not change the tokens.
    const std::int32_t begin = uregex_start(state.regex, 0, &status);
    const std::int32_t end = uregex_end(state.regex, 0, &status);
    if (U_FAILURE(status)) break;
    const std::size_t from = byte_at(begin);
    out.push_back(text.substr(from, byte_at(end) - from));
  }
  // Tokens found before the limit was hit are still in out; analyze() discards them by returning
  // the error.
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) return std::unexpected(limit_exceeded());
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status)) return std::unexpected(too_long());
  return {};
}

std::expected<std::vector<std::string>, MlError> Analyzer::analyze(std::string_view document,
                                                                   Matcher& matcher) const {
  // Declared outside the branch because text, and later the tokens, point into it until the terms
  // are built.
  std::string lowered;
  std::string_view text = document;
  if (lowercase_) {
    auto mapped = core::unicode_to_lower(document);
    if (!mapped) return std::unexpected(too_long());
    lowered = std::move(*mapped);
    text = lowered;
  }
  std::vector<std::string> terms;
  // Character n-grams of the whole text need neither the token pattern nor the stop words.
  if (kind_ == AnalyzerKind::Char) {
    append_char_ngrams(text, min_n_, max_n_, terms);
    return terms;
  }
  std::vector<std::string_view> found;
  if (auto done = tokens(text, matcher, found); !done) return std::unexpected(done.error());
  if (kind_ == AnalyzerKind::CharWordBounded) {
    std::string padded;
    for (std::string_view token : found) {
      padded.clear();
      padded.reserve(token.size() + 2);
      padded.push_back(' ');
      padded.append(token.data(), token.size());
      padded.push_back(' ');
      // The n-grams are copied out, so the buffer can be reused, and none spans two tokens. For
      // "ab" and n = 3 they are " ab" and "ab ".
      append_char_ngrams(padded, min_n_, max_n_, terms);
    }
    return terms;
  }
  if (stop_words_ && !stop_words_->empty()) {
    // Removal comes before joining, so n-grams bridge the gap: without "the", "quick the fox"
    // yields the bigram "quick fox". Words are compared after lower-casing, if that is on.
    std::erase_if(found, [&](std::string_view token) { return stop_words_->contains(token); });
  }
  const std::size_t count = found.size();
  // Gives the same terms as the loop below, with a single allocation for the list.
  if (min_n_ == 1 && max_n_ == 1) {
    terms.reserve(count);
    for (std::string_view token : found) terms.emplace_back(token);
    return terms;
  }
  // Shorter n-grams come first: three tokens with sizes 1 to 2 give three single words, then two
  // pairs. Fewer tokens than min_n give no terms.
  for (std::size_t n = min_n_; n <= max_n_ && n <= count; ++n) {
    for (std::size_t i = 0; i + n <= count; ++i) {
      std::string term(found[i]);
      for (std::size_t k = 1; k < n; ++k) term.append(" ").append(found[i + k]);
      terms.push_back(std::move(term));
    }
  }
  return terms;
}

std::expected<std::vector<std::string>, MlError> Analyzer::analyze(std::string_view document) const {
  // Clones the regex on each call; for many documents a matcher kept by the caller is cheaper.
  Matcher own = matcher();
  return analyze(document, own);
}

}  // namespace rudivir::ml
