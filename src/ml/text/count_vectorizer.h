// The count vectoriser: learns a vocabulary from a corpus and counts, per document,
// the occurrences of each vocabulary term. Results are checked row-compressed
// sparse datasets, one row per document, one column per term (ascending byte order
// of the terms for a learned vocabulary).
//
//   CountVectorizer config;                       // unigrams of "(?u)\b\w\w+\b"
//   config.max_features = 1000;
//   auto fitted = config.fit(corpus);             // MlError for bad settings, empty corpus
//   auto counts = fitted->transform(other);       // sparse, other.size() x vocabulary size
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/text/analyzer.h"
#include "ml/text/terms.h"

namespace rudivir::ml {

// A document-frequency bound: a share of the documents (0.0 to 1.0) or a count.
struct DocFrequencyLimit {
  enum class Kind : std::uint8_t { Fraction, Count };
  Kind kind = Kind::Count;
  double fraction = 0.0;
  std::uint64_t count = 0;

  static DocFrequencyLimit of_fraction(double value) { return {Kind::Fraction, value, 0}; }
  static DocFrequencyLimit of_count(std::uint64_t value) { return {Kind::Count, 0.0, value}; }
};

class FittedCountVectorizer;
struct CountFitTransformed;
struct CountFitFrequencies;

struct CountVectorizer {
  DocFrequencyLimit max_df = DocFrequencyLimit::of_fraction(1.0);
  DocFrequencyLimit min_df = DocFrequencyLimit::of_count(1);
  std::optional<std::uint64_t> max_features;
  StopWords stop_words;
  std::string token_pattern{kDefaultTokenPattern};
  std::uint64_t ngram_range_min = 1;
  std::uint64_t ngram_range_max = 1;
  // Used instead of a learned one; it must map its n terms onto 0..n-1, each once.
  std::optional<Vocabulary> vocabulary;
  bool lowercase = true;
  bool binary = false;
  AnalyzerKind analyzer = AnalyzerKind::Word;

  // Checks in this order: ngram_range, max_df, min_df, the corpus, the token
  // pattern, a fixed vocabulary; then learns the vocabulary.
  std::expected<FittedCountVectorizer, MlError> fit(std::span<const std::string> corpus) const;
  // fit, then transform of the same corpus, analysing each document once.
  std::expected<CountFitTransformed, MlError> fit_transform(std::span<const std::string> corpus) const;
  // fit, with the number of documents of the corpus each vocabulary term occurs
  // in (the columns of fit_transform's matrix with a stored entry), no matrix made.
  std::expected<CountFitFrequencies, MlError> fit_frequencies(std::span<const std::string> corpus) const;

  AnalyzerConfig analyzer_config() const;
};

class FittedCountVectorizer {
 public:
  FittedCountVectorizer(std::vector<std::string> feature_names, Vocabulary vocabulary, Analyzer analyzer, bool binary)
      : feature_names_(std::move(feature_names)),
        vocabulary_(std::move(vocabulary)),
        analyzer_(std::move(analyzer)),
        binary_(binary) {}

  // InvalidInput "corpus must not be empty"; terms outside the vocabulary are ignored.
  std::expected<Dataset, MlError> transform(std::span<const std::string> corpus) const;

  const std::vector<std::string>& feature_names() const noexcept { return feature_names_; }
  const Vocabulary& vocabulary() const noexcept { return vocabulary_; }
  std::size_t n_features() const noexcept { return feature_names_.size(); }
  const Analyzer& analyzer() const noexcept { return analyzer_; }
  bool binary() const noexcept { return binary_; }

 private:
  friend struct CountVectorizer;
  // The count matrix of an analyzed corpus.
  std::expected<Dataset, MlError> count_terms(const std::vector<std::vector<std::string>>& terms) const;

  std::vector<std::string> feature_names_;
  Vocabulary vocabulary_;
  Analyzer analyzer_;
  bool binary_;
};

struct CountFitTransformed {
  FittedCountVectorizer fitted;
  Dataset matrix;
};

struct CountFitFrequencies {
  FittedCountVectorizer fitted;
  std::vector<double> document_frequency;  // per column
};

// InvalidInput "corpus must not be empty" for an empty corpus.
std::expected<void, MlError> check_corpus(std::span<const std::string> corpus);

}  // namespace rudivir::ml
