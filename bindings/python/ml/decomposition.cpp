// The decomposition and kernel-approximation classes of rudivir.ml: PCA (with
// inverse_transform and its variance properties), IncrementalPCA (partial_fit),
// KernelPCA, TruncatedSVD, SparsePCA, RBFSampler, Nystroem, FastICA, NMF,
// LatentDirichletAllocation, DictionaryLearning, FactorAnalysis and TSNE (fit-only,
// no transform). Each converts its
// NumPy argument to a read-only view, runs the engine without the interpreter
// lock and swaps a new model into its slot only when the whole call succeeded.
#include "ml/decomposition.h"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/decomposition/decomposition_steps.h"
#include "ml/ml_error.h"
#include "toolkit/binding.h"

namespace rudivir::python::ml_area {

namespace {

// Binds the decomposition estimators to Python through the concrete-class templates, with a few
// shared method bodies instantiated once per class. Keywords pass through a configuration function
// into the object's config, a fit turns config and x into a model in the object's slot, and
// transforms and properties work on a pointer taken from that slot. A transform or property read
// therefore needs an earlier successful fit and raises RuntimeError without one. Incremental PCA
// alone also carries a lock in its settings, which orders its partial fits. Method tables are
// declared ahead of the ConcreteDefs and filled after them, since each refers to the other.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};
constexpr PyGetSetDef kPropertyEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Builds the qualified name used when binding arguments, for example "PCA.fit_transform". It
// serves the methods for which the bodies here take no ready-made name from ClassInfo, as they do
// with fit_name and transform_name.
std::string method_name(const ClassInfo& info, const char* method) { return std::string(info.spec.name) + "." + method; }

// The engine configuration of a class's settings.
template <typename Settings>
const auto& engine_of(const Settings& settings) {
  // Incremental PCA's settings hold the engine configuration next to a lock, so the engine part
  // has to be picked out; for the other classes the settings are the engine configuration. A
  // reference is returned either way, so the result is valid only as long as the settings object.
  if constexpr (std::is_same_v<Settings, IncrementalPcaSettings>) {
    return settings.engine;
  } else {
    return settings;
  }
}

// Serves every class in this file, TSNE included, because it asks only for a fit that takes a
// matrix view.
template <const auto& Def>
PyObject* fit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, o.info->fit_name, args, nargs, kwnames);
    // The lambda runs with the interpreter lock released, so it may touch only the settings and
    // the view of x, never a Python object. A failed refit leaves the earlier model in use.
    fit_and_store(o, [&](const auto& settings) { return engine_of(settings).fit(call.x.matrix()); });
    Py_RETURN_NONE;
  });
}

// Fits, transforms x with the new model and stores the model only when both
// succeeded; the result is computed before the store.
template <const auto& Def>
PyObject* fit_transform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Must not be split into a fit followed by a transform call: another thread could store its own
  // model between the two, and the result would then come from the wrong one.
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    using Model = typename std::decay_t<decltype(Def)>::model_type;
    const XArgument<Def> call(o, method_name(*o.info, "fit_transform"), args, nargs, kwnames);
    // The error is carried out of the unlocked block in this variable, because raising a Python
    // exception needs the interpreter lock.
    std::optional<ml::MlError> failed;
    ml::Matrix output;
    {
      GilRelease unlocked;
      const auto& config = engine_of(o.config);
      // Starts as a default-constructed Model, so the model type must be default constructible;
      // both branches below overwrite it with a fitted model or an error.
      std::expected<Model, ml::MlError> model;
      // The kernel engine hands back the embedding of the training data together with the model,
      // so this branch needs no second pass over x.
      if constexpr (std::is_same_v<Model, ml::FittedKernelPCA>) {
        auto done = config.fit_transform(call.x.matrix());
        if (done) {
          output = std::move(done->embedding);
          model = std::move(done->model);
        } else {
          model = std::unexpected(std::move(done.error()));
        }
      } else {
        model = config.fit(call.x.matrix());
        if (model) {
          // Works on the local model, which no other thread can see yet. x is read a second time
          // here, through the same view.
          auto out = model->transform(call.x.matrix());
          if (out) {
            output = std::move(*out);
          } else {
            // Replaces the fitted model with the error, so the test below skips the store. A fit
            // that worked but whose transform failed thus leaves the object as it was.
            model = std::unexpected(std::move(out.error()));
          }
        }
      }
      if (model) {
        // The output was moved out or computed before this line, so moving the model into the slot
        // cannot disturb it.
        o.fitted.store(std::make_shared<const Model>(std::move(*model)));
      } else {
        failed.emplace(std::move(model.error()));
      }
    }
    if (failed) error_from_display(*failed);
    // Runs with the interpreter lock held again, as creating a NumPy array requires; the matrix is
    // moved in, since nothing here uses it afterwards.
    return matrix_from(std::move(output)).release().ptr();
  });
}

// With Inverse set, the same body calls inverse_transform instead. The flag is a template
// argument, so a class whose model has no inverse_transform still compiles as long as its table
// does not ask for it.
template <const auto& Def, bool Inverse = false>
PyObject* transform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const std::string name = Inverse ? method_name(*o.info, "inverse_transform") : o.info->transform_name;
    const XArgument<Def> call(o, name, args, nargs, kwnames);
    // Comes after x has been converted, so a bad x is reported before a missing fit. The pointer
    // keeps the model alive through the unlocked run even if a refit replaces it in the slot.
    auto model = model_or_raise(o, o.info->not_fitted_call);
    // Asks at compile time whether the model can write into a caller's buffer; a model without
    // transform_into takes the matrix path below. The array has one row per row of x, so 100 rows
    // in give 100 rows out, and it is created before the interpreter lock is released because it
    // is a Python object.
    if constexpr (!Inverse && requires { model->transform_into(call.x.matrix(), nullptr); }) {
      // Written straight into an uninitialised array: no zeroing pass over the output.
      NewArray out = new_matrix(call.x.matrix().rows, model->output_columns());
      std::expected<void, ml::MlError> written;
      {
        GilRelease unlocked;
        written = model->transform_into(call.x.matrix(), out.data);
      }
      // On an error this raises and the array is released with `out`, so Python never sees a
      // partly written result.
      unwrap_ml(std::move(written));
      return out.array.release().ptr();
    }
    std::expected<ml::Matrix, ml::MlError> result;
    {
      GilRelease unlocked;
      // Must be an `if constexpr`: only the chosen call is compiled, and many of the models are
      // used here without an inverse.
      if constexpr (Inverse) {
        result = model->inverse_transform(call.x.matrix());
      } else {
        result = model->transform(call.x.matrix());
      }
    }
    return matrix_from(unwrap_ml(std::move(result))).release().ptr();
  });
}

// The first call fits x whole (in batches of batch_size); later calls fold x in
// as one batch. Calls are ordered by the settings' lock; each folds into a copy
// of the stored state, so a failure changes nothing and readers never wait.
template <const auto& Def>
PyObject* partial_fit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Differs from fit_method in that the result depends on the model already stored, so loading,
  // folding and storing have to act as one step.
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, method_name(*o.info, "partial_fit"), args, nargs, kwnames);
    std::optional<ml::MlError> failed;
    {
      GilRelease unlocked;
      // Taken after the interpreter lock is released, so waiting for another thread's fold does
      // not stall the rest of Python. It is also destroyed before `unlocked`, so this lock is
      // given up before the thread waits to get the interpreter lock back.
      std::lock_guard order(*o.config.partial_fits);
      // Has to be loaded under the lock. If two threads call partial_fit on a new object, the
      // first stores a fitted model and the second then loads that model and folds into it; loaded
      // earlier, both would see an empty slot and one batch would be lost.
      auto current = o.fitted.load();
      if (!current) {
        auto fitted = o.config.engine.fit(call.x.matrix());
        if (fitted) {
          o.fitted.store(std::make_shared<const ml::FittedIncrementalPCA>(std::move(*fitted)));
        } else {
          failed.emplace(std::move(fitted.error()));
        }
      } else {
        // The stored model is const and may be in use by a transform, so the fold works on a full
        // copy. The cost is one copy of the model per call.
        auto next = std::make_shared<ml::FittedIncrementalPCA>(*current);
        if (auto folded = next->partial_fit(call.x.matrix()); folded) {
          // The pointer becomes a pointer to const on the way into the slot, so nobody changes the
          // model once it is shared.
          o.fitted.store(std::shared_ptr<const ml::FittedIncrementalPCA>(std::move(next)));
        } else {
          // The half-changed copy is dropped with `next`, and the slot still holds the state from
          // before the call.
          failed.emplace(std::move(folded.error()));
        }
      }
    }
    if (failed) error_from_display(*failed);
    Py_RETURN_NONE;
  });
}

// Fits the classes whose model stores components in the orientation Python shows; FactorAnalysis
// has its own getter, loadings_property.
template <const auto& Def>
PyObject* components_property(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    // Copies the matrix, because matrix_from is given one to consume and the model must keep its
    // own for later reads and transforms.
    return matrix_from(ml::Matrix(model->components)).release().ptr();
  });
}

// Factor analysis keeps its loadings as features × factors; Python shows them as
// factors × features.
PyObject* loadings_property(PyObject* self, void*);

// Fits and returns a copy of the new embedding; the model is stored first.
template <const auto& Def>
PyObject* embed_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    const XArgument<Def> call(o, method_name(*o.info, "fit_transform"), args, nargs, kwnames);
    std::optional<ml::MlError> failed;
    ml::Matrix output;
    {
      GilRelease unlocked;
      auto model = o.config.fit(call.x.matrix());
      if (model) {
        // Must come before the next line, which moves the model, embedding included, into the
        // shared object. It is a copy because the stored model still needs its embedding for the
        // embedding_ property.
        output = model->embedding;
        o.fitted.store(std::make_shared<const ml::FittedTSNE>(std::move(*model)));
      } else {
        failed.emplace(std::move(model.error()));
      }
    }
    if (failed) error_from_display(*failed);
    return matrix_from(std::move(output)).release().ptr();
  });
}

// Gives the embedding of the last successful fit, whether it was made by fit or by fit_transform.
// Each read returns its own copy.
template <const auto& Def>
PyObject* embedding_property(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    return matrix_from(ml::Matrix(model->embedding)).release().ptr();
  });
}

// Reads a single number from the current model, so it always belongs to the same fit as the
// pointer just loaded.
template <const auto& Def>
PyObject* kl_property(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    return PyFloat_FromDouble(model->kl_divergence);
  });
}

// Member is a pointer to a data member of the model. As a template argument it gives every
// property its own getter function, so the closure pointer that CPython passes as second argument
// is not needed.
template <const auto& Def, auto Member>
PyObject* vector_property(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    return vector_from((*model).*Member).release().ptr();
  });
}

// ---- settings ------------------------------------------------------------------------

constexpr std::string_view kNComponentsRepr[] = {"n_components"};

// This default of 2 appears again in the signature text of kPCASpec; the two have to be kept equal
// by hand.
constexpr Keyword kPCAKeywords[] = {int_kw("n_components", 2)};
// Starts from the engine's own defaults and assigns by member name, so any member not set here
// keeps its engine default. The other configuration functions below work the same way.
ml::PCA pca_config(const KwArgs& k) {
  ml::PCA config;
  config.n_components = k.u64("n_components");
  return config;
}

// batch_size has no default value and may be None, which is why it is read with opt_u64 and not
// u64.
constexpr Keyword kIncrementalKeywords[] = {int_kw("n_components", 2), optional_kw(int_kw("batch_size")),
                                            bool_kw("whiten", false)};
// Fills only the engine part; the lock used by partial_fit is left as the settings type creates
// it.
IncrementalPcaSettings incremental_config(const KwArgs& k) {
  IncrementalPcaSettings settings;
  settings.engine.n_components = k.u64("n_components");
  settings.engine.batch_size = k.opt_u64("batch_size");
  settings.engine.whiten = k.flag("whiten");
  return settings;
}

// The accepted kernel words. They are repeated in the error message below and in the class's doc
// text, so a new kernel has to be added in each place.
constexpr std::string_view kKernels[] = {"rbf", "linear", "poly", "sigmoid", "cosine"};
// Ignores its first argument. For the word foo the message starts with: Unknown kernel: 'foo'. Use
// 'rbf', and then goes on through the list.
std::string unknown_kernel(std::string_view, std::string_view word) {
  return "Unknown kernel: '" + std::string(word) + "'. Use 'rbf', 'linear', 'poly', 'sigmoid', or 'cosine'.";
}
// Pairs the accepted words with the function that words the complaint about any other.
constexpr WordTable kKernelWords{kKernels, &unknown_kernel};
// The default word "rbf" must itself be in kKernelWords.
constexpr Keyword kKernelPCAKeywords[] = {int_kw("n_components", 2), word_kw("kernel", "rbf", kKernelWords),
                                          float_kw("gamma", 0.0)};
ml::KernelPCA kernel_pca_config(const KwArgs& k) {
  ml::KernelPCA config;
  config.n_components = k.u64("n_components");
  // Dereferenced without a test, so every word that kKernelWords admits must also be known to
  // kernel_kind_named.
  config.kernel = *ml::kernel_kind_named(k.word("kernel"));
  // Passed on as given: the 0.0 that the doc text describes as automatic is not resolved here.
  config.gamma = k.f64("gamma");
  return config;
}

// Only random_state is optional; the two counts always have a value, 2 and 5 when not given.
constexpr Keyword kTruncatedKeywords[] = {int_kw("n_components", 2), int_kw("n_iter", 5),
                                          optional_kw(int_kw("random_state"))};
// An absent random_state stays an empty optional, so the engine can tell no seed from a seed of 0.
ml::TruncatedSVD truncated_config(const KwArgs& k) {
  ml::TruncatedSVD config;
  config.random_state = k.opt_u64("random_state");
  config.n_components = k.u64("n_components");
  config.n_iter = k.u64("n_iter");
  return config;
}

// alpha is declared with float_kw and read with f64. The declared kind and the reader have to
// agree, as they do for each keyword in these tables.
constexpr Keyword kSparseKeywords[] = {int_kw("n_components", 2), float_kw("alpha", 1.0), int_kw("max_iter", 1000),
                                       optional_kw(int_kw("random_state"))};
ml::SparsePCA sparse_config(const KwArgs& k) {
  ml::SparsePCA config;
  config.n_components = k.u64("n_components");
  config.alpha = k.f64("alpha");
  config.max_iter = k.u64("max_iter");
  config.random_state = k.opt_u64("random_state");
  return config;
}

// gamma comes first here, as in the signature text; the two orders should be changed together.
constexpr Keyword kSamplerKeywords[] = {float_kw("gamma", 1.0), int_kw("n_components", 100),
                                        optional_kw(int_kw("random_state"))};
ml::RBFSampler sampler_config(const KwArgs& k) {
  ml::RBFSampler config;
  config.gamma = k.f64("gamma");
  config.n_components = k.u64("n_components");
  config.random_state = k.opt_u64("random_state");
  return config;
}

// The default is 100 components, as for RBFSampler, while the PCA family starts from 2.
constexpr Keyword kNystroemKeywords[] = {int_kw("n_components", 100), optional_kw(int_kw("random_state"))};
ml::Nystroem nystroem_config(const KwArgs& k) {
  ml::Nystroem config;
  config.n_components = k.u64("n_components");
  config.random_state = k.opt_u64("random_state");
  return config;
}

// n_components is optional only in this class, so it is read with opt_u64 and can reach the engine
// empty.
constexpr Keyword kIcaKeywords[] = {optional_kw(int_kw("n_components")), int_kw("max_iter", 200),
                                    float_kw("tol", 1e-4), optional_kw(int_kw("random_state"))};
ml::FastICA ica_config(const KwArgs& k) {
  ml::FastICA config;
  config.n_components = k.opt_u64("n_components");
  config.max_iter = k.u64("max_iter");
  config.tol = k.f64("tol");
  config.random_state = k.opt_u64("random_state");
  return config;
}
// Shows nothing but the fit state, so the configuration argument goes unused. concrete_repr calls
// it in place of the general form because kFastICA supplies it.
std::string ica_repr(const ml::FastICA&, bool fitted) { return fitted ? "FastICA(fitted)" : "FastICA(unfitted)"; }

// Shares max_iter and tol defaults with FastICA, but n_components here has a plain default of 2
// and cannot be None.
constexpr Keyword kNmfKeywords[] = {int_kw("n_components", 2), int_kw("max_iter", 200), float_kw("tol", 1e-4),
                                    optional_kw(int_kw("random_state"))};
ml::NMF nmf_config(const KwArgs& k) {
  ml::NMF config;
  config.n_components = k.u64("n_components");
  config.max_iter = k.u64("max_iter");
  config.tol = k.f64("tol");
  config.random_state = k.opt_u64("random_state");
  return config;
}

// Both defaults are 10, one for components and one for iterations, so a mix-up between them would
// not show in a test that uses only defaults.
constexpr Keyword kLdaKeywords[] = {int_kw("n_components", 10), int_kw("max_iter", 10),
                                    optional_kw(int_kw("random_state"))};
ml::LatentDirichletAllocation lda_config(const KwArgs& k) {
  ml::LatentDirichletAllocation config;
  config.n_components = k.u64("n_components");
  config.max_iter = k.u64("max_iter");
  config.random_state = k.opt_u64("random_state");
  return config;
}

// The same four keywords and defaults as SparsePCA, kept as a separate table so that either class
// can change alone.
constexpr Keyword kDictionaryKeywords[] = {int_kw("n_components", 2), float_kw("alpha", 1.0),
                                           int_kw("max_iter", 1000), optional_kw(int_kw("random_state"))};
ml::DictionaryLearning dictionary_config(const KwArgs& k) {
  ml::DictionaryLearning config;
  config.n_components = k.u64("n_components");
  config.alpha = k.f64("alpha");
  config.max_iter = k.u64("max_iter");
  config.random_state = k.opt_u64("random_state");
  return config;
}

// Has no random_state, and its tolerance of 1e-2 is looser than the 1e-4 used by FastICA and NMF.
constexpr Keyword kFactorKeywords[] = {int_kw("n_components", 2), int_kw("max_iter", 1000), float_kw("tol", 1e-2)};
ml::FactorAnalysis factor_config(const KwArgs& k) {
  ml::FactorAnalysis config;
  config.n_components = k.u64("n_components");
  config.max_iter = k.u64("max_iter");
  config.tol = k.f64("tol");
  return config;
}

// perplexity and learning_rate are floats, while n_components and n_iter are integers read with
// u64.
constexpr Keyword kTsneKeywords[] = {int_kw("n_components", 2), float_kw("perplexity", 30.0),
                                     float_kw("learning_rate", 200.0), int_kw("n_iter", 1000),
                                     optional_kw(int_kw("random_state"))};
ml::TSNE tsne_config(const KwArgs& k) {
  ml::TSNE config;
  config.n_components = k.u64("n_components");
  config.perplexity = k.f64("perplexity");
  config.learning_rate = k.f64("learning_rate");
  config.n_iter = k.u64("n_iter");
  config.random_state = k.opt_u64("random_state");
  return config;
}

}  // namespace

// ---- the classes -----------------------------------------------------------------------

constexpr ClassSpec kPCASpec{.name = "PCA",
                             .signature = "n_components=2",
                             .doc = "Principal Component Analysis.\n\nArgs:\n"
                                    "    n_components: Number of components to keep.",
                             .keywords = kPCAKeywords,
                             .score = ScoreKind::None,
                             .repr = kNComponentsRepr,
                             .none_text = NoneText::NoneWord};
// The repr list names n_components alone, so batch_size and whiten do not appear in the printed
// form.
constexpr ClassSpec kIncrementalSpec{
    .name = "IncrementalPCA",
    .signature = "n_components=2, batch_size=None, whiten=False",
    .doc = "Incremental PCA that processes data in batches.\n\nArgs:\n"
           "    n_components: Number of components to keep.\n"
           "    batch_size: Samples per batch (None = all at once).\n"
           "    whiten: Whether to whiten output to unit variance (default False).",
    .keywords = kIncrementalKeywords,
    .score = ScoreKind::None,
    .repr = kNComponentsRepr,
    .none_text = NoneText::NoneWord};
// The three byte escapes make up one UTF-8 character, which keeps the source plain ASCII. The
// space after the last one matters: a hex escape takes in every hex digit that follows it.
constexpr ClassSpec kKernelSpec{
    .name = "KernelPCA",
    .signature = "n_components=2, kernel=\"rbf\", gamma=0.0",
    .doc = "Kernel PCA \xE2\x80\x94 nonlinear dimensionality reduction via the kernel trick.\n\nArgs:\n"
           "    n_components: Number of components to keep.\n"
           "    kernel: Kernel type (\"rbf\", \"linear\", \"poly\", \"sigmoid\", \"cosine\").\n"
           "    gamma: Kernel parameter (default 0.0 = auto for RBF/poly/sigmoid).",
    .keywords = kKernelPCAKeywords,
    .score = ScoreKind::None,
    .repr = kNComponentsRepr,
    .none_text = NoneText::NoneWord};
// Like the other specs, this one is referenced by its ConcreteDef and not copied into it, so it
// must stay an object with static storage.
constexpr ClassSpec kTruncatedSpec{.name = "TruncatedSVD",
                                   .signature = "n_components=2, n_iter=5, random_state=None",
                                   .doc = "Truncated SVD (LSA). Works on sparse or dense matrices.\n\nArgs:\n"
                                          "    n_components: Number of components.\n"
                                          "    n_iter: Number of power iterations (default 5).\n"
                                          "    random_state: Random seed.",
                                   .keywords = kTruncatedKeywords,
                                   .score = ScoreKind::None,
                                   .repr = kNComponentsRepr,
                                   .none_text = NoneText::NoneWord};
constexpr ClassSpec kSparseSpec{.name = "SparsePCA",
                                .signature = "n_components=2, alpha=1.0, max_iter=1000, random_state=None",
                                .doc = "Sparse PCA \xE2\x80\x94 PCA with L1-regularized components.\n\nArgs:\n"
                                       "    n_components: Number of components (default 2).\n"
                                       "    alpha: Sparsity penalty (default 1.0).\n"
                                       "    max_iter: Maximum iterations (default 1000).\n"
                                       "    random_state: Random seed.",
                                .keywords = kSparseKeywords,
                                .score = ScoreKind::None,
                                .repr = kNComponentsRepr,
                                .none_text = NoneText::NoneWord};
// The signature gives gamma before n_components, matching kSamplerKeywords.
constexpr ClassSpec kSamplerSpec{.name = "RBFSampler",
                                 .signature = "gamma=1.0, n_components=100, random_state=None",
                                 .doc = "Random Fourier features for approximating the RBF kernel.\n\nArgs:\n"
                                        "    gamma: Kernel bandwidth (default 1.0).\n"
                                        "    n_components: Number of random features (default 100).\n"
                                        "    random_state: Random seed.",
                                 .keywords = kSamplerKeywords,
                                 .score = ScoreKind::None,
                                 .repr = kNComponentsRepr,
                                 .none_text = NoneText::NoneWord};
constexpr ClassSpec kNystroemSpec{.name = "Nystroem",
                                  .signature = "n_components=100, random_state=None",
                                  .doc = "Nystroem kernel approximation.\n\nArgs:\n"
                                         "    n_components: Number of components (default 100).\n"
                                         "    random_state: Random seed.",
                                  .keywords = kNystroemKeywords,
                                  .score = ScoreKind::None,
                                  .repr = kNComponentsRepr,
                                  .none_text = NoneText::NoneWord};

// The empty repr list goes with ica_repr, which prints this class without using the list.
constexpr ClassSpec kIcaSpec{.name = "FastICA",
                             .signature = "n_components=None, max_iter=200, tol=1e-4, random_state=None",
                             .doc = "FastICA \xE2\x80\x94 Independent Component Analysis.\n\nArgs:\n"
                                    "    n_components: Number of components (None = all).\n"
                                    "    max_iter: Maximum iterations (default 200).\n"
                                    "    tol: Convergence tolerance (default 1e-4).\n"
                                    "    random_state: Random seed (None = non-deterministic).",
                             .keywords = kIcaKeywords,
                             .score = ScoreKind::None,
                             .repr = {},
                             .none_text = NoneText::NoneWord};
constexpr ClassSpec kNmfSpec{.name = "NMF",
                             .signature = "n_components=2, max_iter=200, tol=1e-4, random_state=None",
                             .doc = "Non-negative Matrix Factorization.\n\nArgs:\n"
                                    "    n_components: Number of components.\n"
                                    "    max_iter: Maximum iterations (default 200).\n"
                                    "    tol: Convergence tolerance (default 1e-4).\n"
                                    "    random_state: Random seed.",
                             .keywords = kNmfKeywords,
                             .score = ScoreKind::None,
                             .repr = kNComponentsRepr,
                             .none_text = NoneText::NoneWord};
// The doc text calls the components topics; in the binding they are the ordinary n_components
// setting.
constexpr ClassSpec kLdaSpec{.name = "LatentDirichletAllocation",
                             .signature = "n_components=10, max_iter=10, random_state=None",
                             .doc = "Latent Dirichlet Allocation (topic modeling).\n\nArgs:\n"
                                    "    n_components: Number of topics (default 10).\n"
                                    "    max_iter: Maximum EM iterations (default 10).\n"
                                    "    random_state: Random seed.",
                             .keywords = kLdaKeywords,
                             .score = ScoreKind::None,
                             .repr = kNComponentsRepr,
                             .none_text = NoneText::NoneWord};
constexpr ClassSpec kDictionarySpec{
    .name = "DictionaryLearning",
    .signature = "n_components=2, alpha=1.0, max_iter=1000, random_state=None",
    .doc = "Dictionary Learning \xE2\x80\x94 learns a sparse dictionary of atoms.\n\nArgs:\n"
           "    n_components: Number of dictionary atoms (default 2).\n"
           "    alpha: Sparsity penalty (default 1.0).\n"
           "    max_iter: Maximum iterations (default 1000).\n"
           "    random_state: Random seed.",
    .keywords = kDictionaryKeywords,
    .score = ScoreKind::None,
    .repr = kNComponentsRepr,
    .none_text = NoneText::NoneWord};
// The iteration limit and tolerance in this text repeat the defaults in kFactorKeywords.
constexpr ClassSpec kFactorSpec{.name = "FactorAnalysis",
                                .signature = "n_components=2, max_iter=1000, tol=1e-2",
                                .doc = "Factor Analysis \xE2\x80\x94 latent factor model with EM algorithm.\n\nArgs:\n"
                                       "    n_components: Number of factors.\n"
                                       "    max_iter: Maximum EM iterations (default 1000).\n"
                                       "    tol: Convergence tolerance (default 1e-2).",
                                .keywords = kFactorKeywords,
                                .score = ScoreKind::None,
                                .repr = kNComponentsRepr,
                                .none_text = NoneText::NoneWord};
// The note about being fit-only matches kTsneMethods, which has no transform entry.
constexpr ClassSpec kTsneSpec{
    .name = "TSNE",
    .signature = "n_components=2, perplexity=30.0, learning_rate=200.0, n_iter=1000, random_state=None",
    .doc = "t-SNE \xE2\x80\x94 t-distributed Stochastic Neighbor Embedding.\n\n"
           "Note: t-SNE is fit-only (no separate transform on new data).\n\nArgs:\n"
           "    n_components: Output dimensions (default 2).\n"
           "    perplexity: Effective number of neighbors (default 30.0).\n"
           "    learning_rate: Gradient descent step size (default 200.0).\n"
           "    n_iter: Number of iterations (default 1000).\n"
           "    random_state: Random seed.",
    .keywords = kTsneKeywords,
    .score = ScoreKind::None,
    .repr = kNComponentsRepr,
    .none_text = NoneText::NoneWord};

namespace {
// Arrays of unknown length are enough here, since a ConcreteDef stores only a pointer to the first
// element. The full definitions must stay in the unnamed namespace too, or they would be different
// objects.
extern PyMethodDef kIcaMethods[];
extern PyMethodDef kNmfMethods[];
extern PyGetSetDef kNmfProperties[];
extern PyMethodDef kLdaMethods[];
extern PyGetSetDef kLdaProperties[];
extern PyMethodDef kDictionaryMethods[];
extern PyGetSetDef kDictionaryProperties[];
extern PyMethodDef kFactorMethods[];
extern PyGetSetDef kFactorProperties[];
extern PyMethodDef kTsneMethods[];
extern PyGetSetDef kTsneProperties[];
extern PyMethodDef kPCAMethods[];
extern PyGetSetDef kPCAProperties[];
// There is no property table to declare for this class, nor for KernelPCA, RBFSampler, Nystroem
// and FastICA.
extern PyMethodDef kIncrementalMethods[];
extern PyMethodDef kKernelMethods[];
extern PyMethodDef kTruncatedMethods[];
extern PyGetSetDef kTruncatedProperties[];
extern PyMethodDef kSparseMethods[];
extern PyGetSetDef kSparseProperties[];
extern PyMethodDef kSamplerMethods[];
extern PyMethodDef kNystroemMethods[];
}  // namespace

// Joins the configuration and model types with the spec, the configuration function and the
// tables. The shared bodies take it by reference as a template argument, which requires an object
// with static storage.
constexpr ConcreteDef<ml::PCA, ml::FittedPCA> kPCA{kPCASpec, &pca_config, kPCAMethods, kPCAProperties};
// The configuration type is the settings wrapper and not the engine type, which is what engine_of
// tests for. With no property table given, the pointer stays null and concrete_class adds no
// property slot.
constexpr ConcreteDef<IncrementalPcaSettings, ml::FittedIncrementalPCA> kIncrementalPCA{
    kIncrementalSpec, &incremental_config, kIncrementalMethods};
// The model type named here is what selects the combined fit and transform branch in
// fit_transform_method.
constexpr ConcreteDef<ml::KernelPCA, ml::FittedKernelPCA> kKernelPCA{kKernelSpec, &kernel_pca_config,
                                                                     kKernelMethods};
constexpr ConcreteDef<ml::TruncatedSVD, ml::FittedTruncatedSVD> kTruncatedSVD{
    kTruncatedSpec, &truncated_config, kTruncatedMethods, kTruncatedProperties};
constexpr ConcreteDef<ml::SparsePCA, ml::FittedSparsePCA> kSparsePCA{kSparseSpec, &sparse_config, kSparseMethods,
                                                                     kSparseProperties};
constexpr ConcreteDef<ml::RBFSampler, ml::FittedRBFSampler> kRBFSampler{kSamplerSpec, &sampler_config,
                                                                        kSamplerMethods};
constexpr ConcreteDef<ml::Nystroem, ml::FittedNystroem> kNystroem{kNystroemSpec, &nystroem_config,
                                                                  kNystroemMethods};

// The null stands for the property table; it has to be written out because the repr function comes
// after it in the list.
constexpr ConcreteDef<ml::FastICA, ml::FittedFastICA> kFastICA{kIcaSpec, &ica_config, kIcaMethods, nullptr,
                                                                &ica_repr};
constexpr ConcreteDef<ml::NMF, ml::FittedNMF> kNMF{kNmfSpec, &nmf_config, kNmfMethods, kNmfProperties};
constexpr ConcreteDef<ml::LatentDirichletAllocation, ml::FittedLatentDirichletAllocation>
    kLatentDirichletAllocation{kLdaSpec, &lda_config, kLdaMethods, kLdaProperties};
constexpr ConcreteDef<ml::DictionaryLearning, ml::FittedDictionaryLearning> kDictionaryLearning{
    kDictionarySpec, &dictionary_config, kDictionaryMethods, kDictionaryProperties};
// Its property table uses loadings_property, so components_ is transposed for this class alone.
constexpr ConcreteDef<ml::FactorAnalysis, ml::FittedFactorAnalysis> kFactorAnalysis{
    kFactorSpec, &factor_config, kFactorMethods, kFactorProperties};
constexpr ConcreteDef<ml::TSNE, ml::FittedTSNE> kTSNE{kTsneSpec, &tsne_config, kTsneMethods, kTsneProperties};

namespace {

// Written for this one class, so it names kFactorAnalysis directly and has to follow that
// definition. A model of 5 features and 2 factors holds a 5 × 2 matrix; the view turns it into 2 ×
// 5 without moving data, and copy_of then gives the result storage of its own while the model is
// still held.
PyObject* loadings_property(PyObject* self, void*) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kFactorAnalysis>(self);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    return matrix_from(ml::Matrix::copy_of(model->components.view().transposed())).release().ptr();
  });
}

}  // namespace

// Returns null, without a Python exception, for an empty handle or an object of another type, so
// the caller can go on to try something else. The interpreter lock must be held, because
// concrete_class may have to create the type.
std::unique_ptr<ml::DynTransformer> pca_step_from_python(py::handle object) {
  // Compares for the exact type, so an instance of a Python subclass of PCA would be turned down
  // as well. The null test has to come first, since Py_TYPE reads the object. Only after this
  // check is the cast in concrete_self valid.
  if (object.ptr() == nullptr || Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(concrete_class<kPCA>().ptr()))
    return nullptr;
  // Passes on the settings alone: a model already fitted on the Python object plays no part in the
  // step. No borrow is needed, as config does not change after construction.
  return ml::make_pca_step(concrete_self<kPCA>(object.ptr()).config);
}

namespace {

// Joins string literals at compile time, so both arguments must be literals. An empty text leaves
// only the signature that CPython parses out of the docstring.
#define RUDIVIR_X_DOC(method, text) method "($self, x)\n--\n\n" text

// The one table here with inverse_transform, reached by setting the second template argument of
// transform_method.
PyMethodDef kPCAMethods[] = {
    {"fit", fastcall<&fit_method<kPCA>>(), kFastcall, RUDIVIR_X_DOC("fit", "Fit PCA on data (unsupervised).")},
    {"transform", fastcall<&transform_method<kPCA>>(), kFastcall,
     RUDIVIR_X_DOC("transform", "Transform data to reduced dimensionality.")},
    {"fit_transform", fastcall<&fit_transform_method<kPCA>>(), kFastcall,
     RUDIVIR_X_DOC("fit_transform", "Fit and transform in one step.")},
    {"inverse_transform", fastcall<&transform_method<kPCA, true>>(), kFastcall,
     RUDIVIR_X_DOC("inverse_transform", "Reconstruct data from reduced representation.")},
    {"get_params", fastcall<&concrete_get_params<kPCA>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
// vector_property is instantiated once for each member pointer, so the two variance entries have
// different getters although they share a body. The null setters make all three read-only.
PyGetSetDef kPCAProperties[] = {
    {"components_", &components_property<kPCA>, nullptr, "Principal components (n_components x n_features).",
     nullptr},
    {"explained_variance_", &vector_property<kPCA, &ml::FittedPCA::explained_variance>, nullptr,
     "Explained variance per component.", nullptr},
    {"explained_variance_ratio_", &vector_property<kPCA, &ml::FittedPCA::explained_variance_ratio>, nullptr,
     "Explained variance ratio per component.", nullptr},
    kPropertyEnd,
};
// partial_fit and fit fill the same slot, so a partial_fit after a fit goes on from the fitted
// model instead of starting again.
PyMethodDef kIncrementalMethods[] = {
    {"fit", fastcall<&fit_method<kIncrementalPCA>>(), kFastcall, RUDIVIR_X_DOC("fit", "")},
    {"partial_fit", fastcall<&partial_fit_method<kIncrementalPCA>>(), kFastcall,
     RUDIVIR_X_DOC("partial_fit", "Incrementally update the model with a new batch.")},
    {"transform", fastcall<&transform_method<kIncrementalPCA>>(), kFastcall, RUDIVIR_X_DOC("transform", "")},
    {"fit_transform", fastcall<&fit_transform_method<kIncrementalPCA>>(), kFastcall,
     RUDIVIR_X_DOC("fit_transform", "")},
    {"get_params", fastcall<&concrete_get_params<kIncrementalPCA>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
// fit_transform here goes through the kernel engine's own combined call and never runs the model's
// transform.
PyMethodDef kKernelMethods[] = {
    {"fit", fastcall<&fit_method<kKernelPCA>>(), kFastcall, RUDIVIR_X_DOC("fit", "")},
    {"transform", fastcall<&transform_method<kKernelPCA>>(), kFastcall, RUDIVIR_X_DOC("transform", "")},
    {"fit_transform", fastcall<&fit_transform_method<kKernelPCA>>(), kFastcall, RUDIVIR_X_DOC("fit_transform", "")},
    {"get_params", fastcall<&concrete_get_params<kKernelPCA>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
PyMethodDef kTruncatedMethods[] = {
    {"fit", fastcall<&fit_method<kTruncatedSVD>>(), kFastcall, RUDIVIR_X_DOC("fit", "")},
    {"transform", fastcall<&transform_method<kTruncatedSVD>>(), kFastcall, RUDIVIR_X_DOC("transform", "")},
    {"fit_transform", fastcall<&fit_transform_method<kTruncatedSVD>>(), kFastcall,
     RUDIVIR_X_DOC("fit_transform", "")},
    {"get_params", fastcall<&concrete_get_params<kTruncatedSVD>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
// The getter compiles only if the fitted model has a components matrix, which is checked when this
// entry is instantiated.
PyGetSetDef kTruncatedProperties[] = {
    {"components_", &components_property<kTruncatedSVD>, nullptr, nullptr, nullptr},
    kPropertyEnd,
};
PyMethodDef kSparseMethods[] = {
    {"fit", fastcall<&fit_method<kSparsePCA>>(), kFastcall, RUDIVIR_X_DOC("fit", "")},
    {"transform", fastcall<&transform_method<kSparsePCA>>(), kFastcall, RUDIVIR_X_DOC("transform", "")},
    {"fit_transform", fastcall<&fit_transform_method<kSparsePCA>>(), kFastcall, RUDIVIR_X_DOC("fit_transform", "")},
    {"get_params", fastcall<&concrete_get_params<kSparsePCA>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
PyGetSetDef kSparseProperties[] = {
    {"components_", &components_property<kSparsePCA>, nullptr, nullptr, nullptr},
    kPropertyEnd,
};
// Offers methods only; the class has no fitted property to read from Python.
PyMethodDef kSamplerMethods[] = {
    {"fit", fastcall<&fit_method<kRBFSampler>>(), kFastcall, RUDIVIR_X_DOC("fit", "")},
    {"transform", fastcall<&transform_method<kRBFSampler>>(), kFastcall, RUDIVIR_X_DOC("transform", "")},
    {"fit_transform", fastcall<&fit_transform_method<kRBFSampler>>(), kFastcall, RUDIVIR_X_DOC("fit_transform", "")},
    {"get_params", fastcall<&concrete_get_params<kRBFSampler>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
PyMethodDef kNystroemMethods[] = {
    {"fit", fastcall<&fit_method<kNystroem>>(), kFastcall, RUDIVIR_X_DOC("fit", "")},
    {"transform", fastcall<&transform_method<kNystroem>>(), kFastcall, RUDIVIR_X_DOC("transform", "")},
    {"fit_transform", fastcall<&fit_transform_method<kNystroem>>(), kFastcall, RUDIVIR_X_DOC("fit_transform", "")},
    {"get_params", fastcall<&concrete_get_params<kNystroem>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};

// The fit / transform / fit_transform / get_params table of a transformer class.
#define RUDIVIR_TRANSFORMER_METHODS(def)                                                                  \
  {"fit", fastcall<&fit_method<def>>(), kFastcall, RUDIVIR_X_DOC("fit", "")},                              \
      {"transform", fastcall<&transform_method<def>>(), kFastcall, RUDIVIR_X_DOC("transform", "")},        \
      {"fit_transform", fastcall<&fit_transform_method<def>>(), kFastcall, RUDIVIR_X_DOC("fit_transform", "")}, \
      {"get_params", fastcall<&concrete_get_params<def>>(), kFastcall, "get_params($self)\n--\n\n"}, kMethodEnd

// The macro supplies the closing entry as well, so nothing may be added after it: CPython would
// stop reading before it got there.
PyMethodDef kIcaMethods[] = {RUDIVIR_TRANSFORMER_METHODS(kFastICA)};
PyMethodDef kNmfMethods[] = {RUDIVIR_TRANSFORMER_METHODS(kNMF)};
PyGetSetDef kNmfProperties[] = {
    {"components_", &components_property<kNMF>, nullptr, nullptr, nullptr},
    kPropertyEnd,
};
// The long class name is only a template argument here; the method names Python sees come from the
// macro.
PyMethodDef kLdaMethods[] = {RUDIVIR_TRANSFORMER_METHODS(kLatentDirichletAllocation)};
PyGetSetDef kLdaProperties[] = {
    {"components_", &components_property<kLatentDirichletAllocation>, nullptr, nullptr, nullptr},
    kPropertyEnd,
};
PyMethodDef kDictionaryMethods[] = {RUDIVIR_TRANSFORMER_METHODS(kDictionaryLearning)};
PyGetSetDef kDictionaryProperties[] = {
    {"components_", &components_property<kDictionaryLearning>, nullptr, nullptr, nullptr},
    kPropertyEnd,
};
// transform works on the model's own loadings, so the transposing in loadings_property affects
// only what Python reads.
PyMethodDef kFactorMethods[] = {RUDIVIR_TRANSFORMER_METHODS(kFactorAnalysis)};
// Must name loadings_property and not components_property, which would compile too but show the
// matrix the wrong way round.
PyGetSetDef kFactorProperties[] = {
    {"components_", &loadings_property, nullptr, nullptr, nullptr},
    kPropertyEnd,
};
// Leaves out transform and points fit_transform at embed_method; the general body would call
// transform on the new model.
PyMethodDef kTsneMethods[] = {
    {"fit", fastcall<&fit_method<kTSNE>>(), kFastcall, RUDIVIR_X_DOC("fit", "")},
    {"fit_transform", fastcall<&embed_method<kTSNE>>(), kFastcall,
     RUDIVIR_X_DOC("fit_transform", "Fit and return the embedding.")},
    {"get_params", fastcall<&concrete_get_params<kTSNE>>(), kFastcall, "get_params($self)\n--\n\n"},
    kMethodEnd,
};
// Both properties come from the stored model, so they can be read after fit as well as after
// fit_transform.
PyGetSetDef kTsneProperties[] = {
    {"embedding_", &embedding_property<kTSNE>, nullptr, "The low-dimensional embedding.", nullptr},
    {"kl_divergence_", &kl_property<kTSNE>, nullptr, "Final KL divergence.", nullptr},
    kPropertyEnd,
};

#undef RUDIVIR_TRANSFORMER_METHODS
#undef RUDIVIR_X_DOC

}  // namespace

}  // namespace rudivir::python::ml_area
