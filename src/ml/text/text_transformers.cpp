/*
 * Turns estimator names and parameter maps into boxed transformers, and carries fit and transform
 * calls from the boxes to the typed estimators. A factory applies the map to a default
 * configuration and wraps the result in a box; fitting leaves that box unchanged and returns a
 * new, fitted one together with the transformed data. The three vectorisers share VectorizerBox
 * and FittedTextBox, with a traits struct supplying the types, the name and the fit call, while
 * TfidfTransformer has its own pair of boxes because it works on a Dataset. Failures travel as
 * MlError values through every layer, so each step checks its result before using it.
 */
#include "ml/text/text_transformers.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "ml/core/registry.h"
#include "ml/text/sparse_rows.h"

namespace rudivir::ml {

namespace {

// ---- parameter maps ----------------------------------------------------------------

template <typename T>
const T* value_of(const ParamMap& params, const char* key) {
  // Null stands both for an absent key and for a value of another type, so callers cannot tell the
  // two apart and simply keep their field. The pointer refers into the map itself.
  auto found = params.find(key);
  return found == params.end() ? nullptr : std::get_if<T>(&found->second);
}

// The type must match exactly: an integer 1 under a flag's key does not count as true.
void set_flag(const ParamMap& params, const char* key, bool& field) {
  if (const bool* v = value_of<bool>(params, key)) field = *v;
}

// The sign is tested before the cast because a plain cast would wrap: -1 would become 2^64 - 1, a
// huge count, instead of 0.
std::uint64_t clamped(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

void set_count(const ParamMap& params, const char* key, std::uint64_t& field) {
  if (const std::int64_t* v = value_of<std::int64_t>(params, key)) field = clamped(*v);
}

void set_count_fields(const ParamMap& params, CountVectorizer& c) {
  set_flag(params, "lowercase", c.lowercase);
  set_flag(params, "binary", c.binary);
  set_count(params, "ngram_range_min", c.ngram_range_min);
  set_count(params, "ngram_range_max", c.ngram_range_max);
  // Three outcomes for an optional limit: an integer sets it (-3 gives a limit of 0, not an absent
  // one), an explicit null clears it, and a missing key or another type keeps it. A value holds
  // one type at a time, so at most one of these two lines acts.
  if (const std::int64_t* v = value_of<std::int64_t>(params, "max_features")) c.max_features = clamped(*v);
  if (value_of<ParamNull>(params, "max_features") != nullptr) c.max_features.reset();
}

// ---- boxes -------------------------------------------------------------------------

constexpr const char* kDash = " \xE2\x80\x94 ";

// The box's public name opens the sentence, so one helper serves all instantiations of
// VectorizerBox.
MlError needs_text(const char* name) {
  return MlError::invalid_input(std::string(name) + " requires text input" + kDash +
                                "use TextFitTransform::text_fit_transform(&[String]) instead of DataSet");
}
MlError text_not_fitted(const char* name) {
  return MlError::not_fitted_sentence(std::string(name) + " has not been fitted" + kDash +
                                      "call text_fit_transform first");
}
MlError text_already_fitted(const char* name) {
  return MlError::not_fitted_sentence(std::string(name) + " is already fitted" + kDash + "use text_transform");
}

// A fit-and-transform result as (model, matrix).
template <typename Model, typename Done>
std::expected<std::pair<Model, Dataset>, MlError> as_pair(std::expected<Done, MlError>&& done) {
  // The result is taken as an rvalue so that model and matrix can be moved out of it; the caller
  // must not read either afterwards.
  if (!done) return std::unexpected(done.error());
  return std::pair<Model, Dataset>{std::move(done->fitted), std::move(done->matrix)};
}

// What each vectoriser's box needs of its configuration.
struct CountTraits {
  using Config = CountVectorizer;
  using Model = FittedCountVectorizer;
  static constexpr const char* kName = "CountVectorizer";
  // Gives VectorizerBox the same (model, matrix) pair for every vectoriser, whatever struct the
  // estimator itself returns.
  static auto fit_transform(const Config& c, std::span<const std::string> corpus) {
    return as_pair<Model, CountFitTransformed>(c.fit_transform(corpus));
  }
};

struct TfidfTraits {
  using Config = TfidfVectorizer;
  using Model = FittedTfidfVectorizer;
  static constexpr const char* kName = "TfidfVectorizer";
  static auto fit_transform(const Config& c, std::span<const std::string> corpus) {
    return as_pair<Model, TfidfFitTransformed>(c.fit_transform(corpus));
  }
};

// The hashing vectoriser learns nothing: its fitted form is its configuration.
struct HashingTraits {
  using Config = HashingVectorizer;
  using Model = HashingVectorizer;
  static constexpr const char* kName = "HashingVectorizer";
  static std::expected<std::pair<Model, Dataset>, MlError> fit_transform(const Config& c,
                                                                         std::span<const std::string> corpus) {
    // Transforming is the whole of fitting here, so a corpus that transform rejects also fails the
    // fit, with the same error.
    auto done = c.transform(corpus);
    if (!done) return std::unexpected(done.error());
    // The configuration is copied as the model, so the fitted box does not depend on the box it
    // came from.
    return std::pair<Model, Dataset>{c, std::move(*done)};
  }
};

// The fitted side of a vectoriser. It is a TextTransformer but not a DynTransformer, so it is
// reached through TextTransformer::Fitted and cannot stand where a Dataset box is expected.
// Cloning copies just the shared pointer, which is sound because the model is const.
template <typename Traits>
class FittedTextBox final : public TextTransformer {
 public:
  explicit FittedTextBox(std::shared_ptr<const typename Traits::Model> model) : model_(std::move(model)) {}

  // Refitting is refused whatever the corpus; a new fit has to start from an unfitted
  // VectorizerBox.
  std::expected<Fitted, MlError> text_fit_transform(std::span<const std::string>) const override {
    return std::unexpected(text_already_fitted(Traits::kName));
  }
  std::expected<Dataset, MlError> text_transform(std::span<const std::string> corpus) const override {
    return model_->transform(corpus);
  }
  std::unique_ptr<TextTransformer> clone_text() const override { return std::make_unique<FittedTextBox>(model_); }

 private:
  std::shared_ptr<const typename Traits::Model> model_;  // immutable, shared by clones
};

// An unfitted vectoriser seen through two unrelated interfaces: DynTransformer lets factories and
// the registry hold it, TextTransformer does the work. Its Dataset methods exist to satisfy the
// first interface and answer with an error that names the right call. The configuration is never
// changed after construction, so one box can be fitted repeatedly, each fit giving an independent
// result.
template <typename Traits>
class VectorizerBox final : public DynTransformer, public TextTransformer {
 public:
  using Config = typename Traits::Config;
  explicit VectorizerBox(Config config) : config_(std::move(config)) {}

  std::expected<DynTransformer::Fitted, MlError> dyn_fit_transform(const Dataset&,
                                                                   std::optional<VectorView>) const override {
    return std::unexpected(needs_text(Traits::kName));
  }
  std::expected<Dataset, MlError> dyn_transform(const Dataset&) const override {
    return std::unexpected(text_not_fitted(Traits::kName));
  }
  // clone_box and clone_text build the same kind of copy; they differ in the base through which
  // the caller owns it.
  std::unique_ptr<DynTransformer> clone_box() const override { return std::make_unique<VectorizerBox>(config_); }

  std::expected<TextTransformer::Fitted, MlError> text_fit_transform(
      std::span<const std::string> corpus) const override {
    auto done = Traits::fit_transform(config_, corpus);
    if (!done) return std::unexpected(done.error());
    // The model moves into shared ownership and the matrix is moved separately below, so neither
    // is copied on the way to the caller.
    auto model = std::make_shared<const typename Traits::Model>(std::move(done->first));
    return TextTransformer::Fitted{std::make_unique<FittedTextBox<Traits>>(std::move(model)),
                                   std::move(done->second)};
  }
  std::expected<Dataset, MlError> text_transform(std::span<const std::string> corpus) const override {
    // Hashing needs no fit, so its unfitted box can already transform. The test is made at compile
    // time and the untaken branch is not instantiated, so a configuration type without a transform
    // method still compiles here.
    if constexpr (std::is_same_v<Config, HashingVectorizer>) {
      return config_.transform(corpus);
    } else {
      (void)corpus;
      return std::unexpected(text_not_fitted(Traits::kName));
    }
  }
  std::unique_ptr<TextTransformer> clone_text() const override { return std::make_unique<VectorizerBox>(config_); }

  const Config& config() const noexcept { return config_; }

 private:
  Config config_;
};

// The row-compressed matrix of a dataset: a sparse row-major one as it is, the
// others converted into `owned`.
const SparseMatrix& rows_of(const Dataset& x, std::optional<SparseMatrix>& owned) {
  // The result refers either into x or into `owned`, so both must outlive its use. Row-major
  // sparse input costs no copy; column-major and dense input fill `owned`.
  if (const SparseMatrix* sparse = x.sparse_matrix()) {
    if (sparse->order == SparseOrder::RowMajor) return *sparse;
    return owned.emplace(csr_of_columns(*sparse));
  }
  return owned.emplace(csr_of_dense(x.dense_matrix()->view()));
}

// Feature names travel with sparse input only.
Dataset::FeatureNames names_for(const Dataset& x) {
  return x.is_sparse() ? x.feature_names() : std::nullopt;
}

// Holds learned weights and applies them to any Dataset, dense or sparse, after bringing it to
// row-compressed form.
class FittedTfidfTransformerBox final : public DynTransformer {
 public:
  explicit FittedTfidfTransformerBox(std::shared_ptr<const FittedTfidfTransformer> model) : model_(std::move(model)) {}

  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset&, std::optional<VectorView>) const override {
    return std::unexpected(MlError::not_fitted_sentence(std::string("FittedTfidfTransformer is already fitted") +
                                                        kDash + "use dyn_transform"));
  }
  std::expected<Dataset, MlError> dyn_transform(const Dataset& x) const override {
    // Declared outside the call because the matrix passed to transform may live in it.
    std::optional<SparseMatrix> owned;
    return model_->transform(rows_of(x, owned), names_for(x));
  }
  std::unique_ptr<DynTransformer> clone_box() const override {
    return std::make_unique<FittedTfidfTransformerBox>(std::make_shared<const FittedTfidfTransformer>(*model_));
  }

 private:
  std::shared_ptr<const FittedTfidfTransformer> model_;
};

// Fits on a Dataset of counts. Unlike the vectorisers' boxes it has no text side, so
// as_text_transformer gives null for it.
class TfidfTransformerBox final : public DynTransformer {
 public:
  explicit TfidfTransformerBox(TfidfTransformer config) : config_(config) {}

  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView>) const override {
    std::optional<SparseMatrix> owned;
    // Converted once and used for both the fit and the transform, so the weights are learned from
    // exactly the matrix they are applied to.
    const SparseMatrix& counts = rows_of(x, owned);
    auto fitted = config_.fit(counts);
    if (!fitted) return std::unexpected(fitted.error());
    auto data = fitted->transform(counts, names_for(x));
    if (!data) return std::unexpected(data.error());
    // The model is moved out only now, since the transform above still needed it.
    auto model = std::make_shared<const FittedTfidfTransformer>(std::move(*fitted));
    return Fitted{std::make_unique<FittedTfidfTransformerBox>(std::move(model)), std::move(*data)};
  }
  std::expected<Dataset, MlError> dyn_transform(const Dataset&) const override {
    return std::unexpected(not_fitted());
  }
  std::unique_ptr<DynTransformer> clone_box() const override {
    return std::make_unique<TfidfTransformerBox>(config_);
  }

 private:
  TfidfTransformer config_;
};

// Works for configurations whose with_params overload returns the plain type. TfidfTransformer's
// overload can fail and returns an expected, so make_tfidf_transformer does the same steps by
// hand.
template <typename Config>
Config configured(const ParamMap* params) {
  Config config;
  if (params != nullptr && !params->empty()) config = with_params(config, *params);
  return config;
}

// An empty map, which the factories treat like a null one: the estimator's own member defaults
// apply.
ParamMap no_defaults() { return {}; }

// Each entry ties a name to its factory. The names repeat those that make_text_transformer
// compares, so a renamed or added estimator has to change in both places.
TransformerRegistration gCount{"CountVectorizer", &make_count_vectorizer, &no_defaults};
TransformerRegistration gHashing{"HashingVectorizer", &make_hashing_vectorizer, &no_defaults};
TransformerRegistration gTfidfTransformer{"TfidfTransformer", &make_tfidf_transformer, &no_defaults};
TransformerRegistration gTfidfVectorizer{"TfidfVectorizer", &make_tfidf_vectorizer, &no_defaults};

}  // namespace

CountVectorizer with_params(const CountVectorizer& current, const ParamMap& params) {
  // All the overloads work on a copy, so `current` keeps its values and can serve as the base for
  // several parameter maps.
  CountVectorizer next = current;
  set_count_fields(params, next);
  return next;
}

TfidfVectorizer with_params(const TfidfVectorizer& current, const ParamMap& params) {
  TfidfVectorizer next = current;
  // The counting keys sit in the same flat map as the weighting keys: "ngram_range_max" next to
  // "use_idf", with no prefix for the nested count vectoriser.
  set_count_fields(params, next.count);
  set_flag(params, "use_idf", next.use_idf);
  set_flag(params, "smooth_idf", next.smooth_idf);
  set_flag(params, "sublinear_tf", next.sublinear_tf);
  return next;
}

HashingVectorizer with_params(const HashingVectorizer& current, const ParamMap& params) {
  HashingVectorizer next = current;
  // The fields are set one by one because set_count_fields takes a CountVectorizer; keys such as
  // "max_features" are ignored here.
  set_flag(params, "lowercase", next.lowercase);
  set_count(params, "ngram_range_min", next.ngram_range_min);
  set_count(params, "ngram_range_max", next.ngram_range_max);
  set_count(params, "n_features", next.n_features);
  set_flag(params, "alternate_sign", next.alternate_sign);
  return next;
}

std::expected<TfidfTransformer, MlError> with_params(const TfidfTransformer& current, const ParamMap& params) {
  TfidfTransformer next = current;
  set_flag(params, "use_idf", next.use_idf);
  set_flag(params, "smooth_idf", next.smooth_idf);
  set_flag(params, "sublinear_tf", next.sublinear_tf);
  if (const std::string* text = value_of<std::string>(params, "norm")) {
    auto norm = norm_from_text(*text);
    // The flags already set are lost with `next`, so the caller gets either a complete
    // configuration or an error.
    if (!norm) return std::unexpected(norm.error());
    next.norm = *norm;
  }
  return next;
}

const TextTransformer* as_text_transformer(const DynTransformer& box) {
  // A cast across to the sibling base, which needs the run-time type of the box. The pointer owns
  // nothing and is valid as long as the box is.
  return dynamic_cast<const TextTransformer*>(&box);
}

TextFactoryResult make_count_vectorizer(const ParamMap* params) {
  return std::make_unique<VectorizerBox<CountTraits>>(configured<CountVectorizer>(params));
}

TextFactoryResult make_tfidf_vectorizer(const ParamMap* params) {
  return std::make_unique<VectorizerBox<TfidfTraits>>(configured<TfidfVectorizer>(params));
}

TextFactoryResult make_hashing_vectorizer(const ParamMap* params) {
  return std::make_unique<VectorizerBox<HashingTraits>>(configured<HashingVectorizer>(params));
}

TextFactoryResult make_tfidf_transformer(const ParamMap* params) {
  TfidfTransformer config;
  if (params != nullptr && !params->empty()) {
    // On a bad norm no box is made and the error goes to the caller unchanged.
    auto next = with_params(config, *params);
    if (!next) return std::unexpected(next.error());
    config = *next;
  }
  return std::make_unique<TfidfTransformerBox>(config);
}

TextFactoryResult make_text_transformer(std::string_view name, const ParamMap* params) {
  // Names are matched exactly, case included: "countvectorizer" falls through to the error, which
  // quotes it.
  if (name == "CountVectorizer") return make_count_vectorizer(params);
  if (name == "HashingVectorizer") return make_hashing_vectorizer(params);
  if (name == "TfidfTransformer") return make_tfidf_transformer(params);
  if (name == "TfidfVectorizer") return make_tfidf_vectorizer(params);
  return std::unexpected(MlError::invalid_parameter(
      "name", "expected 'CountVectorizer', 'HashingVectorizer', 'TfidfTransformer' or 'TfidfVectorizer', got '" +
                  std::string(name) + "'"));
}

void register_text_transformers() {
  register_transformer(gCount);
  register_transformer(gHashing);
  register_transformer(gTfidfTransformer);
  register_transformer(gTfidfVectorizer);
}

}  // namespace rudivir::ml
