/*
 * Tests how an AnalyzerConfig is checked and built, and how the resulting analyzer cuts a document
 * into terms. Tables of cases fix the order of terms, the handling of stop words and Unicode, and
 * the exact error texts; further tests cover custom patterns, match limits and the stop word list.
 * The last test runs the default pattern against an equivalent spelling on generated text and
 * demands equal terms. An analysis can fail, so results are checked before most reads.
 */
#include "ml/text/analyzer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rudivir::ml {
namespace {

using Terms = std::vector<std::string>;

// One row of the table below; what names the case in failure messages, since all cases run inside
// one test.
struct AnalyzeCase {
  const char* what;
  AnalyzerConfig config;
  std::string document;
  Terms expected;
};

// Settings that differ from the defaults only in the n-gram range and the kind of unit. The range
// is not checked here, so the refusal tests can pass a bad one.
AnalyzerConfig ngrams(std::size_t min_n, std::size_t max_n, AnalyzerKind kind = AnalyzerKind::Word) {
  AnalyzerConfig config;
  config.min_n = min_n;
  config.max_n = max_n;
  config.kind = kind;
  return config;
}

AnalyzerConfig english(std::size_t min_n = 1, std::size_t max_n = 1, bool lowercase = true) {
  AnalyzerConfig config = ngrams(min_n, max_n);
  config.stop_words = english_stop_words();
  config.lowercase = lowercase;
  return config;
}

// Terms come out by n-gram length first and by position within a length. Stop words go before
// n-grams are formed, so "big the dog" yields the bigram "big dog". They are compared after any
// lower-casing: with lowercase off, "The" survives the lower-case list. Character n-grams count
// scalar values, not bytes, and the word-bounded kind pads each word with a space on both sides,
// so "hi" gives " h", "hi", "i ".
TEST(Analyzer, TermsInOrder) {
  const AnalyzeCase cases[] = {
      {"default", {}, "The Quick brown fox", {"the", "quick", "brown", "fox"}},
      {"single letters are no tokens", {}, "a b cd", {"cd"}},
      {"empty document", {}, "", {}},
      {"no two adjacent word characters", {}, "a, b; c!", {}},
      {"unigrams then bigrams", ngrams(1, 2), "big red dog", {"big", "red", "dog", "big red", "red dog"}},
      {"stop words removed", english(), "the cat is here", {"cat"}},
      {"bigram spans a removed word", english(1, 2), "big the dog", {"big", "dog", "big dog"}},
      {"stop words are lower case", english(1, 1, false), "The cat", {"The", "cat"}},
      {"too few tokens for min_n", ngrams(3, 3), "one two", {}},
      {"n above the token count", ngrams(1, 3), "one two", {"one", "two", "one two"}},
      {"char n-grams", ngrams(2, 3, AnalyzerKind::Char), "abc", {"ab", "bc", "abc"}},
      {"char n-grams keep spaces", ngrams(2, 2, AnalyzerKind::Char), "ab c", {"ab", "b ", " c"}},
      {"word-bounded char n-grams", ngrams(2, 2, AnalyzerKind::CharWordBounded), "hi you",
       {" h", "hi", "i ", " y", "yo", "ou", "u "}},
      {"non-ASCII lower-cased", {}, "\xC3\x80"
                                    "B",
       {"\xC3\xA0"
        "b"}},
      {"final sigma", {}, "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3",
       {"\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"}},
      {"chars are scalar values", ngrams(1, 1, AnalyzerKind::Char), "\xC3\xA9"
                                                                    "a",
       {"\xC3\xA9", "a"}},
      {"unicode word characters and digits", {}, "caf\xC3\xA9 x_1 42",
       {"caf\xC3\xA9", "x_1", "42"}},
      {"letters beyond the basic plane", {}, "x\xF0\x9F\x98\x80 \xC3\xA9" "b\xF0\x9D\x92\x9C" "c d\xC3\xA9",
       {"\xC3\xA9" "b\xF0\x9D\x92\x9C" "c", "d\xC3\xA9"}},
      {"ill-formed bytes split tokens", {}, "ab\xFF" "cd \xE2\x82" "ef", {"ab", "cd", "ef"}},
  };
  for (const AnalyzeCase& c : cases) {
    auto analyzer = c.config.build();
    // ASSERT, because the analyzer is dereferenced next.
    ASSERT_TRUE(analyzer) << c.what << ": " << analyzer.error().to_string();
    auto terms = analyzer->analyze(c.document);
    ASSERT_TRUE(terms) << c.what;
    EXPECT_EQ(*terms, c.expected) << c.what;
  }
}

// A bad range must give the same text from validate and build, so a caller may check early or just
// build.
TEST(Analyzer, RefusesBadSettings) {
  struct Case {
    AnalyzerConfig config;
    const char* text;
  } cases[] = {
      {ngrams(0, 1), "invalid parameter `ngram_range`: min_n must be >= 1, got 0"},
      {ngrams(3, 2), "invalid parameter `ngram_range`: min_n (3) must be <= max_n (2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.config.validate().error().to_string(), c.text);
    EXPECT_EQ(c.config.build().error().to_string(), c.text);
  }
  // The n-gram range is fine here, so the refusal can only come from the pattern.
  AnalyzerConfig bad;
  bad.token_pattern = "(";
  auto error = bad.build().error();
  EXPECT_EQ(error.kind(), MlError::Kind::InvalidParameter);
  // For an invalid parameter, message() is the parameter's name and detail() the explanation.
  EXPECT_EQ(error.message(), "token_pattern");
  // rfind with position 0 tests for a prefix; the rest of the detail is left open and printed on
  // failure.
  EXPECT_EQ(error.detail().rfind("invalid regex: ", 0), 0u) << error.detail();
  // validate refuses the pattern too, not just the range.
  EXPECT_FALSE(bad.validate());
}

// Inline flags in a custom pattern are accepted and take effect. With lowercase off, "ABxcab"
// gives "AB" and "cab": the i flag lets [a-c] match capitals, the x splits the run, and the terms
// keep their case.
TEST(Analyzer, PatternFlagsAndOwnPatterns) {
  AnalyzerConfig config;
  config.token_pattern = "(?iu)[a-c]+";
  auto analyzer = config.build();
  ASSERT_TRUE(analyzer) << analyzer.error().to_string();
  config.lowercase = false;
  EXPECT_EQ(*config.build()->analyze("ABxcab"), (Terms{"AB", "cab"}));
  // This pattern has no word boundary or minimum length, so punctuation stays and a single "z"
  // counts as a token.
  config.token_pattern = "\\S+";
  EXPECT_EQ(*config.build()->analyze("x+y  z"), (Terms{"x+y", "z"}));
}

// A search that runs out of its limit must fail the whole analysis. Treating it as "no match"
// would silently lose tokens, and the resulting counts would look valid.
TEST(Analyzer, SearchLimitFailsInsteadOfDroppingTokens) {
  AnalyzerConfig config;
  // Nested repeats let a run of a's be divided in exponentially many ways. With no b to end the
  // match, a backtracking search tries them all, so the single time step allowed is soon used up.
  config.token_pattern = "(a+)+b";
  config.limits.time_steps = 1;
  const std::string hostile = std::string(40, 'a') + "!";
  auto analyzer = config.build();
  // The limits act while matching, so building still succeeds.
  ASSERT_TRUE(analyzer);
  auto terms = analyzer->analyze(hostile);
  ASSERT_FALSE(terms);
  EXPECT_EQ(terms.error().to_string(), "invalid parameter `token_pattern`: match limit exceeded");

  AnalyzerConfig deep;
  deep.token_pattern = "(a|b)*c";
  // The repeated group needs backtracking state for each character, so 100000 of them overrun 1024
  // bytes. Running out of stack is reported with the same text as running out of time.
  deep.limits.stack_bytes = 1024;
  auto stack_bound = deep.build()->analyze(std::string(100000, 'a'));
  ASSERT_FALSE(stack_bound);
  EXPECT_EQ(stack_bound.error().to_string(), "invalid parameter `token_pattern`: match limit exceeded");
}

TEST(Analyzer, EnglishStopWords) {
  const TermSet words = english_stop_words();
  // A set drops duplicates, so this size also shows that the table's 178 entries are all
  // different.
  EXPECT_EQ(words.size(), 178u);
  for (const char* word : {"a", "yourselves", "should've", "the"}) EXPECT_TRUE(words.contains(word)) << word;
  EXPECT_FALSE(words.contains("The"));
}


TEST(Analyzer, AsciiWordScanMatchesTheRegexEngine) {
  // The default pattern's ASCII documents are scanned without the regex engine;
  // the same pattern spelt so the scan does not know it goes through ICU. Every
  // byte below 0x80 turns up, with the word bytes and their edges most often.
  AnalyzerConfig engine;
  // Matches the same tokens as the default, two or more word characters between boundaries.
  engine.token_pattern = "\\b\\w{2,}\\b";
  for (const bool lowercase : {true, false}) {
    AnalyzerConfig scanned;
    // Both sides need the same setting, or the terms would differ by case alone.
    scanned.lowercase = engine.lowercase = lowercase;
    const auto fast = scanned.build(), slow = engine.build();
    ASSERT_TRUE(fast && slow);
    // One matcher per analyzer serves all the documents, so state left over from an earlier text
    // would show up as a mismatch.
    auto fast_matcher = fast->matcher(), slow_matcher = slow->matcher();
    const std::string common = "aZ09_ -.,'\t\n";
    // A fixed seed, set anew for each lowercase round, makes failures repeatable and gives both
    // rounds the same texts.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int document = 0; document < 400; ++document) {
      std::string text;
      // Lengths run from 0 to 39, ten documents of each, so empty and one-character texts are
      // included.
      const std::size_t length = document % 40;
      for (std::size_t i = 0; i < length; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The high bits are used because the low bits of such a generator repeat with short
        // periods.
        const unsigned r = static_cast<unsigned>(state >> 33);
        // A third of the draws take a byte from 0 to 127, the rest one of the 12 common ones. For
        // example, r = 195 gives 65, 'A'; r = 196 gives 65 % 12 = 5, the space.
        text.push_back(r % 3 == 0 ? static_cast<char>(r / 3 % 128) : common[r / 3 % common.size()]);
      }
      const auto want = slow->analyze(text, slow_matcher), got = fast->analyze(text, fast_matcher);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(*got, *want) << text;
    }
    // Text beyond ASCII still takes the engine's Unicode classes.
    EXPECT_EQ(*fast->analyze("na\xC3\xAFve caf\xC3\xA9 a\xCC\x81" "b", fast_matcher),
              *slow->analyze("na\xC3\xAFve caf\xC3\xA9 a\xCC\x81" "b", slow_matcher));
  }
}

}  // namespace
}  // namespace rudivir::ml
