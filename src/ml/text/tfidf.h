// TF-IDF weighting: the transformer learns one inverse document frequency per
// column of a row-compressed count matrix and reweights and normalises count
// matrices with it; the vectoriser chains a count vectoriser with it, so it reads
// text directly.
//
//   TfidfTransformer config;                          // smoothed idf, l2 rows
//   auto fitted = config.fit(counts);                 // counts: row-compressed
//   auto weighted = fitted->transform(counts);
//   auto [vectoriser, matrix] = *TfidfVectorizer{}.fit_transform(corpus);
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/text/count_vectorizer.h"
#include "ml/text/norm.h"

namespace rudivir::ml {

class FittedTfidfTransformer;

struct TfidfTransformer {
  bool use_idf = true;
  bool smooth_idf = true;
  bool sublinear_tf = false;
  Norm norm = Norm::L2;

  // counts must be row-compressed (as every producer here makes it). InvalidInput
  // "count matrix must have at least 1 row and 1 column" for an empty one.
  std::expected<FittedTfidfTransformer, MlError> fit(const SparseMatrix& counts) const;
};

class FittedTfidfTransformer {
 public:
  FittedTfidfTransformer(std::vector<double> idf, Norm norm, bool use_idf, bool sublinear_tf)
      : idf_(std::move(idf)), norm_(norm), use_idf_(use_idf), sublinear_tf_(sublinear_tf) {}

  // DimensionMismatch "<idf length> features" / "<columns> columns"; entries not
  // above 0 are dropped. The result carries `names`.
  std::expected<Dataset, MlError> transform(const SparseMatrix& counts,
                                            Dataset::FeatureNames names = std::nullopt) const;

  const std::vector<double>& idf() const noexcept { return idf_; }
  Norm norm() const noexcept { return norm_; }
  bool use_idf() const noexcept { return use_idf_; }
  bool sublinear_tf() const noexcept { return sublinear_tf_; }

 private:
  std::vector<double> idf_;
  Norm norm_;
  bool use_idf_;
  bool sublinear_tf_;
};

class FittedTfidfVectorizer;
struct TfidfFitTransformed;

struct TfidfVectorizer {
  CountVectorizer count;
  bool use_idf = true;
  bool smooth_idf = true;
  bool sublinear_tf = false;
  Norm norm = Norm::L2;

  TfidfTransformer weighting() const { return {use_idf, smooth_idf, sublinear_tf, norm}; }
  std::expected<FittedTfidfVectorizer, MlError> fit(std::span<const std::string> corpus) const;
  std::expected<TfidfFitTransformed, MlError> fit_transform(std::span<const std::string> corpus) const;
};

class FittedTfidfVectorizer {
 public:
  FittedTfidfVectorizer(FittedCountVectorizer count, FittedTfidfTransformer weighting)
      : count_(std::move(count)), weighting_(std::move(weighting)) {}

  std::expected<Dataset, MlError> transform(std::span<const std::string> corpus) const;

  const FittedCountVectorizer& count() const noexcept { return count_; }
  const FittedTfidfTransformer& weighting() const noexcept { return weighting_; }
  const std::vector<std::string>& feature_names() const noexcept { return count_.feature_names(); }
  const Vocabulary& vocabulary() const noexcept { return count_.vocabulary(); }

 private:
  FittedCountVectorizer count_;
  FittedTfidfTransformer weighting_;
};

struct TfidfFitTransformed {
  FittedTfidfVectorizer fitted;
  Dataset matrix;
};

}  // namespace rudivir::ml
