// The four text estimators by name: parameter maps applied over the defaults
// (with_params), boxed DynTransformers for composites and the transformer
// registry, and the text entry points that the vectorisers answer instead of a
// Dataset. Only TfidfTransformer works on a Dataset; the three vectorisers refuse
// one and point to text_fit_transform.
//
//   auto box = make_text_transformer("TfidfVectorizer", &params);    // MlError for a bad "norm"
//   if (const TextTransformer* text = as_text_transformer(**box)) {
//     auto fitted = text->text_fit_transform(corpus);               // box + sparse matrix
//     auto later = fitted->transformer->text_transform(other);
//   }
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ml/core/dataset.h"
#include "ml/core/error.h"
#include "ml/core/param_value.h"
#include "ml/core/transformer.h"
#include "ml/text/count_vectorizer.h"
#include "ml/text/hashing_vectorizer.h"
#include "ml/text/tfidf.h"

namespace rudivir::ml {

// Keys of another kind than the key's leave the field as it is; unknown keys are
// ignored; negative integers count as 0 (so fit reports them); nothing is judged
// here but "norm" (InvalidParameter `norm` for a text other than l1, l2, none).
CountVectorizer with_params(const CountVectorizer& current, const ParamMap& params);
TfidfVectorizer with_params(const TfidfVectorizer& current, const ParamMap& params);
HashingVectorizer with_params(const HashingVectorizer& current, const ParamMap& params);
std::expected<TfidfTransformer, MlError> with_params(const TfidfTransformer& current, const ParamMap& params);

// The text entry points of the vectorisers' boxes, and of their fitted forms.
class TextTransformer {
 public:
  struct Fitted;

  virtual ~TextTransformer() = default;
  // Fits on the corpus and returns the fitted box with the corpus's sparse matrix.
  virtual std::expected<Fitted, MlError> text_fit_transform(std::span<const std::string> corpus) const = 0;
  virtual std::expected<Dataset, MlError> text_transform(std::span<const std::string> corpus) const = 0;
  virtual std::unique_ptr<TextTransformer> clone_text() const = 0;
};

struct TextTransformer::Fitted {
  std::unique_ptr<TextTransformer> transformer;
  Dataset data;
};

// The text side of a box made here (the three vectorisers), or null.
const TextTransformer* as_text_transformer(const DynTransformer& box);

// A null or empty map gives the defaults.
using TextFactoryResult = std::expected<std::unique_ptr<DynTransformer>, MlError>;
TextFactoryResult make_count_vectorizer(const ParamMap* params);
TextFactoryResult make_tfidf_vectorizer(const ParamMap* params);
TextFactoryResult make_hashing_vectorizer(const ParamMap* params);
TextFactoryResult make_tfidf_transformer(const ParamMap* params);
// One of the four names; InvalidParameter `name` for any other.
TextFactoryResult make_text_transformer(std::string_view name, const ParamMap* params);

// Puts the four into the transformer registry, in the order CountVectorizer,
// HashingVectorizer, TfidfTransformer, TfidfVectorizer (once per process).
void register_text_transformers();

}  // namespace rudivir::ml
