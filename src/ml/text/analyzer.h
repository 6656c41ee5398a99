// The text analyzer: one document in, its ordered terms out. Word n-grams of the
// tokens a token regular expression finds (ICU, Unicode \w and \b), or character
// n-grams of the whole text or of each token padded by one space. An Analyzer is
// compiled once and shared read-only by the threads that analyze with it; each
// thread matches through a Matcher of its own.
//
//   AnalyzerConfig config;                      // "(?u)\b\w\w+\b", unigrams, lower-cased
//   auto analyzer = config.build();             // MlError for bad n-gram bounds or pattern
//   auto matcher = analyzer->matcher();
//   auto terms = analyzer->analyze("The Quick fox", matcher);   // the, quick, fox
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/text/terms.h"

namespace rudivir::ml {

enum class AnalyzerKind : std::uint8_t {
  Word = 0,             // word n-grams of the tokens
  Char = 1,             // character n-grams of the whole document
  CharWordBounded = 2,  // character n-grams of " " + token + " ", token by token
};

inline constexpr std::string_view kDefaultTokenPattern = "(?u)\\b\\w\\w+\\b";

// The 178 built-in English stop words, a fresh set per call.
TermSet english_stop_words();

// The stop-word setting of the vectorisers.
struct StopWords {
  enum class Kind : std::uint8_t { None, English, Custom };
  Kind kind = Kind::None;
  TermSet custom;  // Custom only

  static StopWords english() { return {Kind::English, {}}; }
  static StopWords of(TermSet words) { return {Kind::Custom, std::move(words)}; }
  // The set handed to the analyzer: none, the English words or a copy of the custom set.
  std::optional<TermSet> materialise() const;
};

// Bounds on one search of the token pattern, so that a hostile pattern or document
// cannot run without end: ICU's match time limit (in its steps, each of the order of
// a millisecond) and its backtrack stack in bytes. A limit hit fails the call.
struct MatchLimits {
  std::int32_t time_steps = 2000;
  std::int32_t stack_bytes = 8 << 20;
};

class Analyzer;

// InvalidParameter `ngram_range`: "min_n must be >= 1, got 0", then
// "min_n (<min>) must be <= max_n (<max>)".
std::expected<void, MlError> check_ngram_range(std::size_t min_n, std::size_t max_n);

struct AnalyzerConfig {
  std::string token_pattern{kDefaultTokenPattern};
  std::size_t min_n = 1;
  std::size_t max_n = 1;
  std::optional<TermSet> stop_words;
  bool lowercase = true;
  AnalyzerKind kind = AnalyzerKind::Word;
  MatchLimits limits;

  // The analyzer a vectoriser's settings describe (its stop words materialised).
  static AnalyzerConfig of(std::string_view token_pattern, std::uint64_t min_n, std::uint64_t max_n,
                           const StopWords& stop_words, bool lowercase, AnalyzerKind kind);

  // The n-gram bounds (ngram_range), then the pattern (token_pattern).
  std::expected<void, MlError> validate() const;
  std::expected<Analyzer, MlError> build() const;
};

class Analyzer {
 public:
  // A search state over the shared compiled pattern; one per thread.
  class Matcher {
   public:
    struct State;
    Matcher(Matcher&&) noexcept;
    Matcher& operator=(Matcher&&) noexcept;
    ~Matcher();

   private:
    friend class Analyzer;
    explicit Matcher(State* state) noexcept : state_(state) {}
    State* state_;
  };

  struct Pattern;

  Analyzer(const Analyzer&) = default;
  Analyzer& operator=(const Analyzer&) = default;
  Analyzer(Analyzer&&) noexcept = default;
  Analyzer& operator=(Analyzer&&) noexcept = default;
  ~Analyzer();

  Matcher matcher() const;
  // The terms of one document. Fails only when a search hits its limits
  // (InvalidParameter `token_pattern` "match limit exceeded") or the document is
  // too long for ICU's 32-bit lengths.
  std::expected<std::vector<std::string>, MlError> analyze(std::string_view document, Matcher& matcher) const;
  // The same through a matcher made for this call.
  std::expected<std::vector<std::string>, MlError> analyze(std::string_view document) const;

  std::size_t min_n() const noexcept { return min_n_; }
  std::size_t max_n() const noexcept { return max_n_; }
  AnalyzerKind kind() const noexcept { return kind_; }
  bool lowercase() const noexcept { return lowercase_; }
  const std::optional<TermSet>& stop_words() const noexcept { return stop_words_; }

 private:
  friend struct AnalyzerConfig;
  Analyzer() = default;

  std::expected<void, MlError> tokens(std::string_view text, Matcher& matcher,
                                      std::vector<std::string_view>& out) const;

  std::shared_ptr<const Pattern> pattern_;  // immutable, shared by copies
  std::size_t min_n_ = 1;
  std::size_t max_n_ = 1;
  std::optional<TermSet> stop_words_;
  AnalyzerKind kind_ = AnalyzerKind::Word;
  bool lowercase_ = true;
  MatchLimits limits_;
};

}  // namespace rudivir::ml
