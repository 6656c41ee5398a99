/*
 * Holds the built-in English stop words and turns a StopWords setting into the set of terms to
 * drop. The table is constant data; english_stop_words copies it into a TermSet of owned strings,
 * and materialise returns that set, a copy of the custom one, or nothing, depending on kind. No
 * set is cached here, so a caller that filters many tokens should keep the result.
 */
#include <array>
#include <string_view>

#include "ml/text/analyzer.h"

namespace rudivir::ml {

namespace {

// Sorted by byte value, lower case, apostrophes as 0x27.
constexpr std::array<std::string_view, 178> kEnglish = {
    "a",          "about",     "above",      "after",      "again",    "against",  "all",      "am",
    "an",         "and",       "any",        "are",        "aren",     "aren't",   "as",       "at",
    "be",         "because",   "been",       "before",     "being",    "below",    "between",  "both",
    "but",        "by",        "can",        "couldn",     "couldn't", "d",        "did",      "didn",
    "didn't",     "do",        "does",       "doesn",      "doesn't",  "doing",    "don",      "don't",
    "down",       "during",    "each",       "few",        "for",      "from",     "further",  "had",
    "hadn",       "hadn't",    "has",        "hasn",       "hasn't",   "have",     "haven",    "haven't",
    "having",     "he",        "her",        "here",       "hers",     "herself",  "him",      "himself",
    "his",        "how",       "i",          "if",         "in",       "into",     "is",       "isn",
    "isn't",      "it",        "it's",       "its",        "itself",   "just",     "ll",       "m",
    "ma",         "me",        "mightn",     "mightn't",   "more",     "most",     "mustn",    "mustn't",
    "my",         "myself",    "needn",      "needn't",    "no",       "nor",      "not",      "now",
    "o",          "of",        "off",        "on",         "once",     "only",     "or",       "other",
    "our",        "ours",      "ourselves",  "out",        "over",     "own",      "re",       "s",
    "same",       "shan",      "shan't",     "she",        "she's",    "should",   "should've", "shouldn",
    "shouldn't",  "so",        "some",       "such",       "t",        "than",     "that",     "that'll",
    "the",        "their",     "theirs",     "them",       "themselves", "then",   "there",    "these",
    "they",       "this",      "those",      "through",    "to",       "too",      "under",    "until",
    "up",         "ve",        "very",       "was",        "wasn",     "wasn't",   "we",       "were",
    "weren",      "weren't",   "what",       "when",       "where",    "which",    "while",    "who",
    "whom",       "why",       "will",       "with",       "won",      "won't",    "wouldn",   "wouldn't",
    "y",          "you",       "you'd",      "you'll",     "you're",   "you've",   "your",     "yours",
    "yourself",   "yourselves",
};

}  // namespace

// Builds a new set on each call. Lookup compares exact bytes, so tokens have to be lower-cased
// first: "the" is found, "The" is not.
TermSet english_stop_words() {
  TermSet words;
  // Room for the whole table up front spares rehashing while the set fills.
  words.reserve(kEnglish.size());
  for (std::string_view word : kEnglish) words.emplace(word);
  return words;
}

// nullopt stands for no stop words at all, which a caller can tell from an empty custom set, since
// that comes back as a set without words. The custom set is copied, so later changes to the
// setting do not reach the result.
std::optional<TermSet> StopWords::materialise() const {
  switch (kind) {
    case Kind::None:
      return std::nullopt;
    case Kind::English:
      return english_stop_words();
    case Kind::Custom:
      return custom;
  }
  // Reached only when kind holds a value other than the enumerators handled above; it then counts
  // as no stop words.
  return std::nullopt;
}

}  // namespace rudivir::ml
