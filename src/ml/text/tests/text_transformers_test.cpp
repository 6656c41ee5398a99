/*
 * Tests the layer that exposes the text vectorisers and the TF-IDF weighting as named, boxed
 * transformers set up from a ParamMap. It follows a box from parameters through creation, refusal
 * before fitting, fitting, cloning and transforming, and ends with lookup in the registry. Fitting
 * returns a separate fitted transformer along with the data, and leaves the box it was called on
 * as it was. Error texts are compared whole, so a change of wording shows up here.
 */
#include "ml/text/text_transformers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ml/core/registry.h"
#include "ml/text/tests/text_matrices.h"

namespace rudivir::ml {
namespace {

using text_testing::dense_rows;
using Corpus = std::vector<std::string>;
using Rows = std::vector<std::vector<double>>;

// The em dash of the error messages as UTF-8 bytes, so the tests do not depend on the source
// file's encoding.
const char* kDash = "\xE2\x80\x94";

// with_params returns a changed copy. A value of the wrong kind is skipped without an error, and
// negative integers become 0 instead of wrapping round to a huge unsigned number.
TEST(TextWithParams, AppliesKnownKeysOfTheirKind) {
  const CountVectorizer set = with_params(CountVectorizer{}, {{"max_features", std::int64_t{10}}, {"lowercase", false}});
  EXPECT_EQ(set.max_features, 10u);
  EXPECT_FALSE(set.lowercase);
  EXPECT_EQ(set.ngram_range_min, 1u);
  // A null value clears the optional limit that the first call set to 10.
  EXPECT_FALSE(with_params(set, {{"max_features", ParamNull{}}}).max_features);
  // The string "no" is not a boolean, so lowercase keeps its default of true.
  EXPECT_TRUE(with_params(CountVectorizer{}, {{"lowercase", std::string("no")}, {"min_df", std::int64_t{3}}}).lowercase);
  EXPECT_EQ(with_params(CountVectorizer{}, {{"ngram_range_min", std::int64_t{-4}}}).ngram_range_min, 0u);

  const TfidfVectorizer tfidf = with_params(TfidfVectorizer{}, {{"sublinear_tf", true}, {"binary", true}, {"norm", std::string("l1")}});
  EXPECT_TRUE(tfidf.sublinear_tf);
  // One flat map serves both levels: binary lands in the nested count settings, sublinear_tf in
  // the vectoriser itself.
  EXPECT_TRUE(tfidf.count.binary);
  EXPECT_EQ(tfidf.norm, Norm::L2);  // the vectorisers' norms have no key

  const HashingVectorizer hashing = with_params(HashingVectorizer{}, {{"n_features", std::int64_t{-1}}, {"alternate_sign", false}});
  EXPECT_EQ(hashing.n_features, 0u);
  EXPECT_FALSE(hashing.alternate_sign);

  EXPECT_EQ(with_params(TfidfTransformer{}, {{"norm", std::string("l1")}})->norm, Norm::L1);
  // A number is the wrong kind and leaves the default L2, whereas a string that names no norm is
  // an error, as the loop below shows.
  EXPECT_EQ(with_params(TfidfTransformer{}, {{"norm", std::int64_t{5}}})->norm, Norm::L2);
  for (const char* bad : {"l3", "L2"}) {
    const ParamMap params{{"norm", std::string(bad)}};
    auto refused = make_tfidf_transformer(&params);
    EXPECT_EQ(refused.error().to_string(), std::string("invalid parameter `norm`: expected 'l1', 'l2', or 'none', got '") + bad + "'");
  }
}

// The three vectorisers learn from strings, so their boxes refuse a numeric Dataset and point to
// the text interface. That interface is reached through as_text_transformer, which gives null for
// a box that is no text transformer.
TEST(TextTransformerBoxes, VectorisersAnswerTextOnly) {
  const Dataset data = Dataset::dense(Matrix(1, 1, 1.0));
  for (const char* name : {"CountVectorizer", "TfidfVectorizer", "HashingVectorizer"}) {
    auto box = make_text_transformer(name, nullptr);
    ASSERT_TRUE(box) << name;
    EXPECT_EQ((*box)->dyn_fit_transform(data, std::nullopt).error().to_string(),
              std::string("invalid input: ") + name + " requires text input " + kDash +
                  " use TextFitTransform::text_fit_transform(&[String]) instead of DataSet");
    auto unfitted = (*box)->dyn_transform(data);
    EXPECT_EQ(unfitted.error().kind(), MlError::Kind::NotFitted);
    EXPECT_EQ(unfitted.error().to_string(),
              std::string(name) + " has not been fitted " + kDash + " call text_fit_transform first");
    // A clone of an unfitted box is unfitted as well and gives an equal error.
    EXPECT_EQ((*box)->clone_box()->dyn_transform(data).error(), unfitted.error());

    const TextTransformer* text = as_text_transformer(**box);
    ASSERT_NE(text, nullptr);
    // The pointer is to const, so fitting cannot record its result in the box; what was learnt is
    // in fitted->transformer.
    auto fitted = text->text_fit_transform(Corpus{"the cat", "the dog"});
    ASSERT_TRUE(fitted) << name;
    EXPECT_EQ(fitted->data.n_rows(), 2u);
    // The clone must carry the learnt state, since transforming the training corpus has to
    // reproduce the matrix from fitting.
    EXPECT_EQ(dense_rows(*fitted->transformer->clone_text()->text_transform(Corpus{"the cat", "the dog"})),
              dense_rows(fitted->data));
    // A fitted transformer refuses to be fitted again, and does so with kind NotFitted.
    EXPECT_EQ(fitted->transformer->text_fit_transform(Corpus{"aa"}).error().kind(), MlError::Kind::NotFitted);
  }
  EXPECT_EQ(as_text_transformer(**make_tfidf_transformer(nullptr)), nullptr);
  EXPECT_EQ(make_text_transformer("Pipeline", nullptr).error().kind(), MlError::Kind::InvalidParameter);

  // Parameters reach the engine, and are judged when used.
  ParamMap counting{{"max_features", std::int64_t{1}}};
  // The terms occur once (x1), three times (y1) and once (z1), so a limit of one feature keeps y1,
  // with counts 2 and 1. The box is a temporary that ends with this statement, so fitting has to
  // happen within it.
  auto one = as_text_transformer(**make_count_vectorizer(&counting))->text_fit_transform(Corpus{"x1 y1 y1", "y1 z1"});
  EXPECT_EQ(dense_rows(one->data), (Rows{{2}, {1}}));
  ParamMap no_features{{"n_features", std::int64_t{0}}};
  auto hashing = make_hashing_vectorizer(&no_features);
  // Creation succeeds even with zero features; the refusal comes from the call that uses them.
  ASSERT_TRUE(hashing);
  EXPECT_EQ(as_text_transformer(**hashing)->text_fit_transform(Corpus{"aa"}).error().to_string(),
            "invalid parameter `n_features`: must be >= 1, got 0");
}

// The counts are those of "the cat" and "the dog" with columns cat, dog, the. A column found in
// one of two rows weighs ln(3/2) + 1 = 1.4055 and one found in both weighs 1, so row 0 has length
// 1.7249 and its entries become 0.8148 and 0.5797.
TEST(TextTransformerBoxes, TfidfTransformerOnDatasets) {
  Matrix counts(2, 3);
  counts(0, 0) = 1;
  counts(0, 2) = 1;
  counts(1, 1) = 1;
  counts(1, 2) = 1;
  auto box = make_tfidf_transformer(nullptr);
  ASSERT_TRUE(box);
  EXPECT_EQ((*box)->dyn_transform(Dataset::dense(counts)).error().to_string(),
            std::string("transformer has not been fitted ") + kDash + " call dyn_fit_transform first");
  auto fitted = (*box)->dyn_fit_transform(Dataset::dense(counts), std::nullopt);
  ASSERT_TRUE(fitted);
  // Dense input gives sparse output, and no feature names are made up for it.
  ASSERT_TRUE(fitted->data.is_sparse());
  EXPECT_FALSE(fitted->data.feature_names());
  const Rows rows = dense_rows(fitted->data);
  EXPECT_DOUBLE_EQ(rows[0][0], 0.8148024746671689);
  EXPECT_DOUBLE_EQ(rows[0][2], 0.5797386715376657);
  // The width is fixed by fitting: 3 columns were learnt, so 4 are refused.
  EXPECT_EQ(fitted->transformer->dyn_transform(Dataset::dense(Matrix(1, 4))).error().to_string(),
            "dimension mismatch: expected 3 features, got 4 columns");
  EXPECT_EQ(fitted->transformer->dyn_fit_transform(Dataset::dense(counts), std::nullopt).error().to_string(),
            std::string("FittedTfidfTransformer is already fitted ") + kDash + " use dyn_transform");

  // Sparse input keeps its names, row- or column-compressed alike.
  const std::vector<std::string> names = {"a", "b", "c"};
  // Both hold the dense counts from above. By rows, row 0 has columns 0 and 2; by columns, the
  // last column has rows 0 and 1.
  SparseMatrix by_rows{2, 3, SparseOrder::RowMajor, {0, 2, 4}, {0, 2, 1, 2}, {1, 1, 1, 1}};
  SparseMatrix by_columns{2, 3, SparseOrder::ColumnMajor, {0, 1, 2, 4}, {0, 1, 0, 1}, {1, 1, 1, 1}};
  for (const SparseMatrix& m : {by_rows, by_columns}) {
    // Going through a clone also shows that the copy carries the learnt weights.
    auto out = fitted->transformer->clone_box()->dyn_transform(*Dataset::sparse(m, names));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->feature_names(), names);
    EXPECT_EQ(dense_rows(*out), rows);
  }
}

TEST(TextTransformerBoxes, RegisteredByName) {
  register_text_transformers();
  // The second call is deliberate: registering again must not add the names twice, which the count
  // of 1 below checks.
  register_text_transformers();
  const auto names = registered_transformer_names();
  for (const char* name : {"CountVectorizer", "HashingVectorizer", "TfidfTransformer", "TfidfVectorizer"})
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  const TransformerRegistration* found = find_transformer("TfidfTransformer");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->default_params().empty());
  // The factory takes a null parameter map and then uses the defaults.
  EXPECT_TRUE(found->factory(nullptr));
}

}  // namespace
}  // namespace rudivir::ml
