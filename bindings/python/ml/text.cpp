// The text feature classes of rudivir.ml. The corpus (any sequence of str but a
// str) is copied into the engine as UTF-8 with the interpreter lock held; the
// engine then runs without it and hands back a sparse matrix, which becomes a
// dense float64 array allocated zero-filled in NumPy and filled without the lock
// (one copy; rows without entries leave their pages untouched). Fitted state sits
// in the object's slot: transforms work on a snapshot, and a fit stores its model
// only after the whole call has succeeded, so a failure keeps the earlier one.
#include "ml/text.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/concrete_class.h"
#include "ml/core/parallel.h"
#include "ml/estimator_class.h"
#include "ml/estimator_class_add.h"
#include "ml/ml_error.h"
#include "ml/text/count_vectorizer.h"
#include "ml/text/hashing_vectorizer.h"
#include "ml/text/sparse_rows.h"
#include "ml/text/tfidf.h"
#include "toolkit/binding.h"
#include "toolkit/extract.h"
#include "toolkit/sequence.h"

namespace rudivir::python::ml_area {

namespace {

using ml::MlError;

// Both flags together fix the C signature CPython calls: self, an argument array, a count and a
// tuple of keyword names. The method bodies in this file take exactly these, so a function with
// another parameter list must not be entered in a table with kFastcall.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
// CPython walks a method table until it meets a null name, so the tables in this file end with
// this entry; without it the walk would run past the array.
constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};
// The cap matters for narrow results: 256 KiB over 256 rows is 1024 bytes a row, so it decides the
// chunk size once a row has fewer than 128 columns.
constexpr std::size_t kRowsPerFillChunk = 256;

// ---- conversions -------------------------------------------------------------------

// A dense rows x cols array of a row-compressed matrix; a later entry of a repeated
// column replaces an earlier one.
py::object csr_to_dense(const ml::SparseMatrix& m) {
  // A zeroed allocation leaves the pages no entry falls on unmapped, which a wide
  // sparse result needs. When the entries reach about every page anyway, each
  // chunk clears its own rows as it fills them: the zeros are written once, in
  // parallel and while the rows are in cache.
  constexpr std::size_t kPage = 4096;
  const std::size_t stored = m.values.size();
  // The zero-column case is tested first because the bound on m.rows divides by m.cols, and that
  // bound keeps the byte count from overflowing. The last test asks for one entry per 4096-byte
  // page on average: 1000 rows of 1024 columns take 8,192,000 bytes or 2000 pages, so 2000 stored
  // entries choose the unset matrix and 1999 the zeroed one.
  const bool every_page = m.cols != 0 && m.rows <= SIZE_MAX / kPage / m.cols &&
                          stored >= m.rows * m.cols * sizeof(double) / kPage;
  // An unset matrix holds arbitrary values until the loop below clears it, so every_page has to
  // steer both the allocation here and the std::fill there. The array is a Python object and is
  // therefore made before the interpreter lock is released.
  NewArray out = every_page ? new_unset_matrix(m.rows, m.cols) : new_zeroed_matrix(m.rows, m.cols);
  {
    GilRelease unlocked;
    // Offsets count from the first one, so a matrix whose offsets begin above zero still indexes
    // its own values from zero: with offsets {10, 12, 15} the first row reads entries 0 and 1, the
    // second 2 to 4. An empty offsets vector has no front to read and gives 0.
    const std::size_t base = m.offsets.empty() ? 0 : m.offsets.front();
    // Chunks of about 256 KiB of the result, at most kRowsPerFillChunk rows.
    const std::size_t row_bytes = std::max<std::size_t>(1, m.cols) * sizeof(double);
    // The clamp guarantees at least one row, since the division yields zero for wide rows:
    // 1,048,576 columns are 8 MiB a row and give chunks of one row, while 1024 columns are 8 KiB
    // and give 32.
    const std::size_t rows = std::clamp<std::size_t>((std::size_t{1} << 18) / row_bytes, 1, kRowsPerFillChunk);
    // Chunks cover separate row ranges and write only their own rows of the result, so they need
    // no locking among themselves. The body must stay free of Python calls, as the interpreter
    // lock is not held here.
    ml::parallel::for_each_chunk(m.rows, rows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double* row = out.data + i * m.cols;
        // The row is cleared before its entries are written; the other order would wipe them out.
        if (every_page) std::fill(row, row + m.cols, 0.0);
        for (std::size_t k = m.offsets[i] - base; k < m.offsets[i + 1] - base; ++k) row[m.indices[k]] = m.values[k];
      }
    });
  }
  // out.array is a member, which a plain return would copy; the move hands its reference to the
  // caller.
  return std::move(out.array);
}

// The data set must hold a sparse matrix, because the pointer from sparse_matrix() is dereferenced
// directly.
py::object dense_of(const ml::Dataset& d) { return csr_to_dense(*d.sparse_matrix()); }

// The checked row-compressed form of a dense view (run without the interpreter lock).
std::expected<ml::Dataset, MlError> dense_to_csr(ml::MatrixView x) { return ml::Dataset::sparse(ml::csr_of_dense(x)); }

// Yields owned C++ strings, after which the engine needs no Python object and can run unlocked.
// The name is the Python parameter name: "_corpus" in the hashing fit, "corpus" elsewhere.
std::vector<std::string> corpus_arg(const char* name, PyObject* object) {
  return argument(name, [&] { return extract_str_sequence(object); });
}

// Binds a call that takes a single parameter. The returned pointer is borrowed from the caller's
// arguments, so the methods here do not release it and convert it before they return.
PyObject* one_argument(const std::string& function, const char* name, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* given[1] = {nullptr};
  const std::string_view names[] = {name};
  bind_arguments(function, names, 1, args, nargs, kwnames, given);
  return given[0];
}

void no_arguments(const std::string& function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind_arguments(function, std::span<const std::string_view>{}, 0, args, nargs, kwnames, nullptr);
}

std::string method_name(const ClassInfo& info, const char* method) { return std::string(info.spec.name) + "." + method; }

// Runs an engine call without the interpreter lock; its error is raised with it.
template <typename Call>
auto unlocked(Call&& call) {
  // The optional lets the result be created inside the unlocked block yet outlive it, without
  // asking for a default constructor. The call itself must not touch Python objects.
  std::optional<decltype(call())> result;
  {
    GilRelease released;
    result.emplace(call());
  }
  return unwrap_ml(std::move(*result));
}

std::string fit_state_repr(const char* name, bool fitted) {
  return std::string(name) + (fitted ? "(fitted)" : "(unfitted)");
}

// ---- the stateful vectorisers ------------------------------------------------------

template <const auto& Def>
PyObject* vectorizer_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Everything that can throw stays inside guarded_call, since a C++ exception must not unwind
  // through CPython's C frames.
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given = one_argument(o.info->fit_name, "corpus", args, nargs, kwnames);
    // The borrow is taken before the corpus is read and lasts to the end of the call: reading a
    // sequence can run Python code, and the engine reads the configuration later without the
    // interpreter lock.
    SharedBorrow borrow(o.borrow);
    const std::vector<std::string> corpus = corpus_arg("corpus", given);
    // The callback only produces the model or an error and leaves storing to fit_and_store, so it
    // must not write the slot itself.
    fit_and_store(o, [&](const auto& config) { return config.fit(corpus); });
    Py_RETURN_NONE;
  });
}

template <const auto& Def>
PyObject* vectorizer_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    PyObject* given = one_argument(o.info->transform_name, "corpus", args, nargs, kwnames);
    SharedBorrow borrow(o.borrow);
    const std::vector<std::string> corpus = corpus_arg("corpus", given);
    // The corpus is converted before the model is asked for, so an unfitted vectoriser given a bad
    // corpus reports the corpus. Holding the model in a local keeps it alive to the end even if
    // another thread's fit replaces the one in the slot.
    auto model = model_or_raise(o, o.info->not_fitted_call);
    const ml::Dataset out = unlocked([&] { return model->transform(corpus); });
    return dense_of(out).release().ptr();
  });
}

// Makes one engine call that returns both matrix and model, so the corpus is converted once. It
// stores the model by hand instead of through fit_and_store, because the array has to exist first.
template <const auto& Def>
PyObject* vectorizer_fit_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    using Model = typename std::decay_t<decltype(Def)>::model_type;
    PyObject* given = one_argument(method_name(*o.info, "fit_transform"), "corpus", args, nargs, kwnames);
    SharedBorrow borrow(o.borrow);
    const std::vector<std::string> corpus = corpus_arg("corpus", given);
    auto done = unlocked([&] { return o.config.fit_transform(corpus); });
    // The array is built before the model is stored: if its allocation fails, the exception leaves
    // the earlier model in place.
    py::object array = dense_of(done.matrix);
    // The model is shared as const, so transforms that already hold the previous one keep it by
    // reference count, and later ones can read the new one together without altering it.
    auto model = std::make_shared<const Model>(std::move(done.fitted));
    {
      GilRelease released;  // the slot's lock is never taken with the interpreter lock
      o.fitted.store(std::move(model));
    }
    return array.release().ptr();
  });
}

template <const auto& Def>
PyObject* vectorizer_feature_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    no_arguments(method_name(*o.info, "get_feature_names_out"), args, nargs, kwnames);
    SharedBorrow borrow(o.borrow);
    // An unfitted object fails with the not_fitted_property text here, not with the
    // not_fitted_call text of transform.
    auto model = model_or_raise(o, o.info->not_fitted_property);
    py::list names;
    for (const std::string& name : model->feature_names()) names.append(to_py_str(name));
    return names.release().ptr();
  });
}

// Keys in column order, which for a learned vocabulary is ascending term order.
template <const auto& Def>
PyObject* vectorizer_vocabulary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<Def>(self);
    no_arguments(method_name(*o.info, "get_vocabulary"), args, nargs, kwnames);
    SharedBorrow borrow(o.borrow);
    auto model = model_or_raise(o, o.info->not_fitted_property);
    py::dict vocabulary;
    // The reference points into the model, which the local above keeps alive through the loop.
    // Names map to their positions, so "cat" and "dog" become {"cat": 0, "dog": 1}, and the value
    // is the term's column in the matrix from transform.
    const std::vector<std::string>& names = model->feature_names();
    for (std::size_t j = 0; j < names.size(); ++j) vocabulary[to_py_str(names[j])] = py::int_(j);
    return vocabulary.release().ptr();
  });
}


// ---- CountVectorizer ---------------------------------------------------------------

constexpr Keyword kCountKeywords[] = {optional_kw(int_kw("max_features")), int_kw("ngram_range_min", 1),
                                      int_kw("ngram_range_max", 1), bool_kw("lowercase", true),
                                      bool_kw("binary", false)};
// The signature text, the doc text and kCountKeywords each spell out the names and defaults on
// their own, so a changed default has to be edited in all three.
constexpr ClassSpec kCountSpec{
    .name = "CountVectorizer",
    .signature = "max_features=None, ngram_range_min=1, ngram_range_max=1, lowercase=True, binary=False",
    .doc = "CountVectorizer: converts text to a matrix of token counts.\n\nArgs:\n"
           "    max_features: Keep at most this many terms, the most frequent (default None: no limit).\n"
           "    ngram_range_min: Smallest n-gram length (default 1).\n"
           "    ngram_range_max: Largest n-gram length (default 1).\n"
           "    lowercase: Lower-case documents before tokenising (default True).\n"
           "    binary: Record presence (1.0) instead of counts (default False).",
    .keywords = kCountKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};

// The keywords the two stateful vectorisers share.
void read_count_keywords(const KwArgs& k, ml::CountVectorizer& c) {
  // max_features stays an optional, so None reaches the engine as no value and not as a number.
  // The names read here must be present in both kCountKeywords and kTfidfKeywords, as either table
  // can lie behind k.
  c.max_features = k.opt_u64("max_features");
  c.ngram_range_min = k.u64("ngram_range_min");
  c.ngram_range_max = k.u64("ngram_range_max");
  c.lowercase = k.flag("lowercase");
}

ml::CountVectorizer count_config(const KwArgs& k) {
  ml::CountVectorizer c;
  read_count_keywords(k, c);
  // Read here and not in read_count_keywords because TfidfVectorizer has no such keyword; its
  // nested count settings keep the engine's default.
  c.binary = k.flag("binary");
  return c;
}

std::string count_repr(const ml::CountVectorizer&, bool fitted) { return fit_state_repr("CountVectorizer", fitted); }

// Table and definition need each other: the entries are templates instantiated with kCount, and
// kCount stores the table's address. Declaring the array first breaks the circle, since the
// constant needs only the address. The other classes below follow the same pattern.
extern PyMethodDef kCountMethods[];
constexpr ConcreteDef<ml::CountVectorizer, ml::FittedCountVectorizer> kCount{kCountSpec, &count_config, kCountMethods,
                                                                            nullptr, &count_repr};
PyMethodDef kCountMethods[] = {
    {"fit", fastcall<&vectorizer_fit<kCount>>(), kFastcall,
     "fit($self, corpus)\n--\n\nFit on a list of text documents."},
    {"transform", fastcall<&vectorizer_transform<kCount>>(), kFastcall,
     "transform($self, corpus)\n--\n\nTransform text documents to a dense count matrix."},
    {"fit_transform", fastcall<&vectorizer_fit_transform<kCount>>(), kFastcall,
     "fit_transform($self, corpus)\n--\n\nFit and transform in one step."},
    {"get_vocabulary", fastcall<&vectorizer_vocabulary<kCount>>(), kFastcall,
     "get_vocabulary($self)\n--\n\nGet the learned vocabulary as a dict mapping terms to column indices."},
    {"get_feature_names_out", fastcall<&vectorizer_feature_names<kCount>>(), kFastcall,
     "get_feature_names_out($self)\n--\n\nGet the feature names (sorted vocabulary)."},
    kMethodEnd,
};

// ---- TfidfVectorizer ---------------------------------------------------------------

constexpr Keyword kTfidfKeywords[] = {optional_kw(int_kw("max_features")), int_kw("ngram_range_min", 1),
                                      int_kw("ngram_range_max", 1),        bool_kw("lowercase", true),
                                      bool_kw("use_idf", true),            bool_kw("smooth_idf", true),
                                      bool_kw("sublinear_tf", false)};
constexpr ClassSpec kTfidfSpec{
    .name = "TfidfVectorizer",
    .signature = "max_features=None, ngram_range_min=1, ngram_range_max=1, lowercase=True, use_idf=True, "
                 "smooth_idf=True, sublinear_tf=False",
    .doc = "TfidfVectorizer: combines CountVectorizer + TfidfTransformer.\n\nArgs:\n"
           "    max_features: Keep at most this many terms, the most frequent (default None: no limit).\n"
           "    ngram_range_min: Smallest n-gram length (default 1).\n"
           "    ngram_range_max: Largest n-gram length (default 1).\n"
           "    lowercase: Lower-case documents before tokenising (default True).\n"
           "    use_idf: Whether to apply IDF weighting (default True).\n"
           "    smooth_idf: Smooth IDF by adding 1 to document frequencies (default True).\n"
           "    sublinear_tf: Apply sublinear TF scaling (1+log(tf)) (default False).",
    .keywords = kTfidfKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};

ml::TfidfVectorizer tfidf_config(const KwArgs& k) {
  ml::TfidfVectorizer c;
  // The term limit, n-gram and lowercase settings belong to the nested count member, while the
  // weighting flags below sit on the vectoriser itself.
  read_count_keywords(k, c.count);
  c.use_idf = k.flag("use_idf");
  c.smooth_idf = k.flag("smooth_idf");
  c.sublinear_tf = k.flag("sublinear_tf");
  return c;
}

std::string tfidf_repr(const ml::TfidfVectorizer&, bool fitted) { return fit_state_repr("TfidfVectorizer", fitted); }

extern PyMethodDef kTfidfMethods[];
constexpr ConcreteDef<ml::TfidfVectorizer, ml::FittedTfidfVectorizer> kTfidf{kTfidfSpec, &tfidf_config, kTfidfMethods,
                                                                             nullptr, &tfidf_repr};
// There is no get_vocabulary entry; a term's column is its position in the list from
// get_feature_names_out.
PyMethodDef kTfidfMethods[] = {
    {"fit", fastcall<&vectorizer_fit<kTfidf>>(), kFastcall, "fit($self, corpus)\n--\n\n"},
    {"transform", fastcall<&vectorizer_transform<kTfidf>>(), kFastcall, "transform($self, corpus)\n--\n\n"},
    {"fit_transform", fastcall<&vectorizer_fit_transform<kTfidf>>(), kFastcall, "fit_transform($self, corpus)\n--\n\n"},
    {"get_feature_names_out", fastcall<&vectorizer_feature_names<kTfidf>>(), kFastcall,
     "get_feature_names_out($self)\n--\n\n"},
    kMethodEnd,
};

// ---- HashingVectorizer -------------------------------------------------------------

// The hashing vectoriser keeps no fitted state; its slot stays empty.
struct NoModel {};

// The result is dense, so one row at this default (2 to the power 20) takes 8 MiB and 100
// documents take 800 MiB of address space. Pages without entries stay unwritten unless the matrix
// averages 2048 or more entries a row.
constexpr Keyword kHashingKeywords[] = {int_kw("n_features", 1048576), bool_kw("lowercase", true),
                                        bool_kw("alternate_sign", true)};
constexpr ClassSpec kHashingSpec{
    .name = "HashingVectorizer",
    .signature = "n_features=1048576, lowercase=True, alternate_sign=True",
    .doc = "HashingVectorizer: stateless text vectorizer using feature hashing.\n\nArgs:\n"
           "    n_features: Number of columns of the output (default 1048576).\n"
           "    lowercase: Lower-case documents before tokenising (default True).\n"
           "    alternate_sign: Sign each hashed token by its hash, so collisions tend to cancel (default True).",
    .keywords = kHashingKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};

ml::HashingVectorizer hashing_config(const KwArgs& k) {
  ml::HashingVectorizer c;
  c.n_features = k.u64("n_features");
  c.lowercase = k.flag("lowercase");
  c.alternate_sign = k.flag("alternate_sign");
  return c;
}

// The fitted flag is ignored because no method of this class stores a model; the text is, for
// example, "HashingVectorizer(n_features=1024)".
std::string hashing_repr(const ml::HashingVectorizer& c, bool) {
  return "HashingVectorizer(n_features=" + std::to_string(c.n_features) + ")";
}

extern PyMethodDef kHashingMethods[];
constexpr ConcreteDef<ml::HashingVectorizer, NoModel> kHashing{kHashingSpec, &hashing_config, kHashingMethods, nullptr,
                                                               &hashing_repr};

// The hashed corpus as a dense array; the engine checks n_features on every call.
py::object hash_corpus_to_array(const ml::HashingVectorizer& config, std::vector<std::string> corpus) {
  const ml::Dataset out = unlocked([&] { return config.transform(corpus); });
  // Destroys the strings before the dense array is allocated, so the heap text they own and the
  // result are not held at the same time. This is why the corpus is taken by value.
  corpus = {};
  return dense_of(out);
}

// FitTransform changes only the method name used when binding the argument; with nothing to fit,
// both methods do the same work.
template <bool FitTransform>
PyObject* hashing_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kHashing>(self);
    // One branch yields a temporary string, so the conditional does too, and binding it to a const
    // reference keeps it alive to the end of the body.
    const std::string& name = FitTransform ? method_name(*o.info, "fit_transform") : o.info->transform_name;
    PyObject* given = one_argument(name, "corpus", args, nargs, kwnames);
    SharedBorrow borrow(o.borrow);
    return hash_corpus_to_array(o.config, corpus_arg("corpus", given)).release().ptr();
  });
}

PyObject* hashing_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kHashing>(self);
    // The keyword is "_corpus" here but "corpus" in transform. The corpus is still extracted and
    // then dropped, so a value that is no sequence of str fails in fit as well.
    PyObject* given = one_argument(o.info->fit_name, "_corpus", args, nargs, kwnames);
    SharedBorrow borrow(o.borrow);
    (void)corpus_arg("_corpus", given);
    Py_RETURN_NONE;
  });
}

PyMethodDef kHashingMethods[] = {
    {"fit", fastcall<&hashing_fit>(), kFastcall,
     "fit($self, _corpus)\n--\n\nFit is a no-op for HashingVectorizer (stateless)."},
    {"transform", fastcall<&hashing_transform<false>>(), kFastcall,
     "transform($self, corpus)\n--\n\nTransform text documents to a dense feature matrix.\n"
     "HashingVectorizer is stateless -- no separate fit needed."},
    {"fit_transform", fastcall<&hashing_transform<true>>(), kFastcall, "fit_transform($self, corpus)\n--\n\n"},
    kMethodEnd,
};

// ---- TfidfTransformer --------------------------------------------------------------

constexpr Keyword kWeightingKeywords[] = {bool_kw("use_idf", true), bool_kw("smooth_idf", true),
                                          bool_kw("sublinear_tf", false)};
constexpr ClassSpec kWeightingSpec{
    .name = "TfidfTransformer",
    .signature = "use_idf=True, smooth_idf=True, sublinear_tf=False",
    .doc = "TfidfTransformer: applies TF-IDF weighting to a count matrix.\n\nArgs:\n"
           "    use_idf: Whether to apply IDF weighting (default True).\n"
           "    smooth_idf: Smooth IDF by adding 1 to document frequencies (default True).\n"
           "    sublinear_tf: Apply sublinear TF scaling (1+log(tf)) (default False).",
    .keywords = kWeightingKeywords,
    .score = ScoreKind::None,
    .none_text = NoneText::NoneWord,
};

// The norm is fixed to L2 and is not a Python keyword. Designated initialisers must follow the
// order in which the engine type declares its fields.
ml::TfidfTransformer weighting_config(const KwArgs& k) {
  return {.use_idf = k.flag("use_idf"),
          .smooth_idf = k.flag("smooth_idf"),
          .sublinear_tf = k.flag("sublinear_tf"),
          .norm = ml::Norm::L2};
}

std::string weighting_repr(const ml::TfidfTransformer&, bool fitted) {
  return fit_state_repr("TfidfTransformer", fitted);
}

extern PyMethodDef kWeightingMethods[];
constexpr ConcreteDef<ml::TfidfTransformer, ml::FittedTfidfTransformer> kWeighting{
    kWeightingSpec, &weighting_config, kWeightingMethods, nullptr, &weighting_repr};

PyObject* weighting_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kWeighting>(self);
    const XArgument<kWeighting> call(o, o.info->fit_name, args, nargs, kwnames);
    // The conversion to sparse form happens inside the callback, so its cost falls in the unlocked
    // part and its error travels back as a value. counts owns the matrix that config.fit reads and
    // must live until that returns.
    fit_and_store(o, [&](const ml::TfidfTransformer& config) -> std::expected<ml::FittedTfidfTransformer, MlError> {
      auto counts = dense_to_csr(call.x.matrix());
      if (!counts) return std::unexpected(counts.error());
      return config.fit(*counts->sparse_matrix());
    });
    Py_RETURN_NONE;
  });
}

PyObject* weighting_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    auto& o = concrete_self<kWeighting>(self);
    const XArgument<kWeighting> call(o, o.info->transform_name, args, nargs, kwnames);
    // The fitted check comes before the conversion, so an unfitted transformer fails without
    // scanning the whole matrix.
    auto model = model_or_raise(o, o.info->not_fitted_call);
    // The return type is written out because the lambda returns both an unexpected and a data set.
    // call must outlive this step, since its matrix view is read while the lock is released.
    const ml::Dataset out = unlocked([&]() -> std::expected<ml::Dataset, MlError> {
      auto counts = dense_to_csr(call.x.matrix());
      if (!counts) return std::unexpected(counts.error());
      return model->transform(*counts->sparse_matrix());
    });
    return dense_of(out).release().ptr();
  });
}

PyMethodDef kWeightingMethods[] = {
    {"fit", fastcall<&weighting_fit>(), kFastcall,
     "fit($self, x)\n--\n\nFit on a dense count matrix (learns IDF weights)."},
    {"transform", fastcall<&weighting_transform>(), kFastcall,
     "transform($self, x)\n--\n\nTransform a dense count matrix to TF-IDF matrix."},
    kMethodEnd,
};

}  // namespace

// Names match exactly and by case. The tests are independent, but the four names differ, so at
// most one class is added. name must not be null, as a string_view is built from it.
void add_text_class(py::module_& module, const char* name) {
  const std::string_view n(name);
  if (n == "CountVectorizer") add_concrete<kCount>(module, name);
  if (n == "HashingVectorizer") add_concrete<kHashing>(module, name);
  if (n == "TfidfTransformer") add_concrete<kWeighting>(module, name);
  if (n == "TfidfVectorizer") add_concrete<kTfidf>(module, name);
}

}  // namespace rudivir::python::ml_area
