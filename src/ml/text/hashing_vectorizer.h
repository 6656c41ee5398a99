// The hashing vectoriser: no fitting; every term goes to the column its 64-bit
// FNV-1a hash picks (modulo n_features), signed by the hash's top bit when
// alternate_sign is on, and each row is normalised.
//
//   HashingVectorizer config;                    // 2^20 columns, l2 rows
//   auto hashed = config.transform(corpus);      // sparse, corpus.size() x n_features
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/text/analyzer.h"
#include "ml/text/norm.h"

namespace rudivir::ml {

// FNV-1a over the bytes: offset basis 0xcbf29ce484222325, prime 0x100000001b3.
std::uint64_t fnv1a_64(std::string_view bytes) noexcept;

class CompiledHashingVectorizer;

struct HashingVectorizer {
  StopWords stop_words;
  std::string token_pattern{kDefaultTokenPattern};
  std::uint64_t n_features = 1048576;
  std::uint64_t ngram_range_min = 1;
  std::uint64_t ngram_range_max = 1;
  bool lowercase = true;
  bool alternate_sign = true;
  AnalyzerKind analyzer = AnalyzerKind::Word;
  Norm norm = Norm::L2;

  // n_features ("must be >= 1, got 0"), then ngram_range, then the token pattern.
  std::expected<CompiledHashingVectorizer, MlError> compile() const;
  // compile, then the compiled transform.
  std::expected<Dataset, MlError> transform(std::span<const std::string> corpus) const;
};

class CompiledHashingVectorizer {
 public:
  // InvalidInput "corpus must not be empty".
  std::expected<Dataset, MlError> transform(std::span<const std::string> corpus) const;

 private:
  friend struct HashingVectorizer;
  CompiledHashingVectorizer(Analyzer analyzer, std::uint64_t n_features, bool alternate_sign, Norm norm)
      : analyzer_(std::move(analyzer)), n_features_(n_features), alternate_sign_(alternate_sign), norm_(norm) {}

  Analyzer analyzer_;
  std::uint64_t n_features_;
  bool alternate_sign_;
  Norm norm_;
};

}  // namespace rudivir::ml
