// Pipeline, ColumnTransformer and FeatureUnion. Every method converts its arrays
// with the interpreter lock held, then copies x into an owned dataset and runs
// the engine without the lock: native entries of a column transformer or feature
// union fit on the data-parallel pool, while steps backed by Python code take the
// lock back themselves and keep the whole fit on the calling thread, in order.
// The fitted composite sits in a FittedSlot, so transforms and predictions on
// several threads share it without a lock.
#include "ml/pipeline.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "ml/arrays.h"
#include "ml/core/fitted_slot.h"
#include "ml/core/parallel.h"
#include "ml/estimator_extraction.h"
#include "ml/ml_error.h"
#include "ml/pipeline/column_transformer.h"
#include "ml/pipeline/feature_union.h"
#include "ml/pipeline/pipeline.h"
#include "ml/transformer_extraction.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python::ml_area {

namespace {

using ml::MlError;

// The rule about the last step is carried out in new_pipeline, which tries that step as an
// estimator first and as a transformer second.
constexpr const char* kPipelineDoc =
    "ML Pipeline: chain transformers with a final estimator.\n"
    "\n"
    "Args:\n"
    "    steps: List of (name, estimator) tuples. The last step, when it has a\n"
    "        `predict` method, is the final estimator; all other steps must be\n"
    "        transformers (have `transform`).\n"
    "\n"
    "Example:\n"
    "    pipe = Pipeline([(\"scaler\", StandardScaler()), (\"lr\", LinearRegression())])\n"
    "    pipe.fit(X, y)\n"
    "    predictions = pipe.predict(X_test)";

constexpr const char* kColumnTransformerDoc =
    "Apply different transformers to different column subsets.\n"
    "\n"
    "Args:\n"
    "    transformers: List of (name, transformer, columns) tuples; columns is a\n"
    "        list of column indices (ints).\n"
    "    remainder: \"drop\" (default) or \"passthrough\": what happens to the\n"
    "        columns no transformer takes (passthrough appends them, ascending).\n"
    "\n"
    "Example:\n"
    "    ct = ColumnTransformer([(\"scaled\", StandardScaler(), [0, 2])], remainder=\"passthrough\")\n"
    "    out = ct.fit_transform(X)";

constexpr const char* kFeatureUnionDoc =
    "Concatenate outputs of multiple transformers.\n"
    "\n"
    "Args:\n"
    "    transformers: List of (name, transformer) tuples; every transformer gets\n"
    "        the whole input and the outputs are placed side by side.\n"
    "\n"
    "Example:\n"
    "    fu = FeatureUnion([(\"a\", StandardScaler()), (\"b\", StandardScaler(with_mean=False))])\n"
    "    out = fu.fit_transform(X)";

// The calling thread's owned copy of x, made without the interpreter lock (the
// argument keeps the array alive). Its storage goes back to the thread when the
// copy ends and is reused by the next one (up to kKeptInputBytes): a large x then
// costs no fresh pages per call, which the allocator would otherwise map and give
// back every time once two such buffers are alive at once.
constexpr std::size_t kKeptInputBytes = std::size_t{64} << 20;
// Counted in values: 131072 doubles are 1 MiB. Below this, one thread does the copy.
constexpr std::size_t kParallelCopyValues = std::size_t{1} << 17;
// 32768 doubles are 256 KiB, so the smallest input copied on the pool holds four bands.
constexpr std::size_t kCopyBandValues = std::size_t{1} << 15;
// One buffer per thread, so no lock is needed. It is moved out while an InputCopy uses it, so a
// second copy alive on the same thread cannot share its storage.
thread_local ml::MatrixStorage t_kept_input;

// Owns one dense row-major copy of an input for the length of an engine call. It can be neither
// copied nor assigned, because its destructor gives the storage back to the thread.
class InputCopy {
 public:
  // The view is read only during construction; afterwards the copy no longer depends on the
  // array's memory.
  explicit InputCopy(const ArrayArg& x) : data_(copy(x.matrix())) {}
  InputCopy(const InputCopy&) = delete;
  InputCopy& operator=(const InputCopy&) = delete;
  ~InputCopy() {
    // The dataset is emptied here, so the storage can be moved on instead of freed with data_.
    if (std::optional<ml::Matrix> m = std::move(data_).take_dense()) {
      // Capacity is tested rather than size, because a large buffer reused for a small input still
      // holds its full memory. As an example, 8,000,000 doubles take 64,000,000 bytes and are
      // kept, being under 67,108,864, while 9,000,000 take 72,000,000 and are freed with m.
      if (m->data.capacity() * sizeof(double) <= kKeptInputBytes) t_kept_input = std::move(m->data);
    }
  }

  // The reference is valid as long as this object lives. Callers that write InputCopy(xa).data()
  // inside a call rely on the temporary lasting to the end of that full expression.
  const ml::Dataset& data() const { return data_; }
  // Hands the copy over; its storage is not kept.
  ml::Dataset take() && { return std::exchange(data_, ml::Dataset::dense(ml::Matrix())); }

 private:
  // Static because it runs in the initializer of data_, before any member exists.
  static ml::Dataset copy(const ml::MatrixView& x) {
    // Takes the storage the previous copy on this thread left behind; the branches below size it
    // for n values.
    ml::MatrixStorage values = std::move(t_kept_input);
    const std::size_t n = x.rows * x.cols;
    if (x.is_contiguous_row_major() && n >= kParallelCopyValues) {
      // Large inputs are copied in bands on the pool, several threads reading at once.
      values.resize(n);
      // Each band is a range of values, not of rows, so a band may begin in the middle of a row.
      const std::size_t band = kCopyBandValues;
      ml::parallel::for_each_chunk(n, band, [&](std::size_t begin, std::size_t end) {
        // The bands do not overlap and the vector was sized beforehand, so the threads write
        // without a lock. begin and end count values, hence the factor sizeof(double).
        std::memcpy(values.data() + begin, x.data + begin, (end - begin) * sizeof(double));
      });
    } else if (x.is_contiguous_row_major()) {
      // assign writes the values straight in, without first filling them as resize might, and
      // reuses the capacity when it is large enough.
      values.assign(x.data, x.data + n);
    } else {
      // The source is not one row-major block, so each value is fetched by index. The target is
      // still row-major: a 2 x 3 input is written as (0,0), (0,1), (0,2), (1,0), (1,1), (1,2).
      values.resize(n);
      double* dst = values.data();
      for (std::size_t i = 0; i < x.rows; ++i)
        for (std::size_t j = 0; j < x.cols; ++j) *dst++ = x(i, j);
    }
    return ml::Dataset::dense(ml::Matrix(x.rows, x.cols, std::move(values)));
  }

  ml::Dataset data_;
};

// None means no target. Otherwise the returned argument must stay alive while its vector() view is
// in use, which pipeline_fit ensures by holding it to the end of the call.
std::optional<ArrayArg> optional_target(py::handle y) {
  if (y.is_none()) return std::nullopt;
  return vector_arg("y", y);
}

// "<Class>(steps=["a", "b"], fitted)".
std::string composite_repr(std::string_view class_name, const std::vector<std::string>& names, bool fitted) {
  std::string out(class_name);
  out += "(steps=[";
  // With no names the loop adds nothing and the text reads Pipeline(steps=[], unfitted).
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    core::append_debug_str(out, names[i]);
  }
  out += "], ";
  out += fitted ? "fitted" : "unfitted";
  out += ')';
  return out;
}

// Builds a new list at each call, so a caller who edits it does not change the stored names.
py::list names_list(const std::vector<std::string>& names) {
  py::list out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = to_py_str(names[i]);
  return out;
}

// The items of a list argument by index, from 0 while the index is below both
// the length at the start and the current length.
template <typename Visit>
void walk_list(const py::list& list, Visit&& visit) {
  // The starting length is fixed here, so items appended during the walk are not visited. The
  // current length is read again before each item because visit can run Python code that shortens
  // the list, and PyList_GET_ITEM does no bounds check.
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list.ptr()); ++i) {
    // Takes its own reference, so the item outlives its removal from the list during visit. The n
    // passed on is the starting length, which new_pipeline uses to recognise the last step.
    visit(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i)), i, n);
  }
}

// The tuple `item` with exactly `size` elements, else TypeError.
py::tuple entry_tuple(const py::object& item, Py_ssize_t size, const char* not_tuple, const char* wrong_size) {
  // The type is tested before the size because PyTuple_GET_SIZE is valid for tuples only. Tuple
  // subclasses pass, while a two-element list is refused.
  if (!PyTuple_Check(item.ptr())) throw_python(PyExc_TypeError, not_tuple);
  if (PyTuple_GET_SIZE(item.ptr()) != size) throw_python(PyExc_TypeError, wrong_size);
  return py::reinterpret_borrow<py::tuple>(item);
}

// Takes the content of a single-use slot out, or raises RuntimeError `taken`.
template <typename T>
T take_once(std::mutex& mutex, std::optional<T>& slot, const char* taken) {
  // Of two threads that start a fit at the same time, the lock lets one take the content and the
  // other finds the slot empty. The guard also releases the mutex when the raise leaves the
  // function.
  std::lock_guard lock(mutex);
  if (!slot) throw_python(PyExc_RuntimeError, taken);
  T out = std::move(*slot);
  // Moving out of an optional leaves it engaged, so without this reset a second call would receive
  // a moved-from value instead of the error.
  slot.reset();
  return out;
}

// The returned pointer shares ownership, so the model stays alive through an engine call made
// without the interpreter lock.
template <typename T>
std::shared_ptr<const T> fitted_or_raise(const ml::FittedSlot<T>& slot, const char* not_fitted) {
  std::shared_ptr<const T> model = slot.load();
  if (!model) throw_python(PyExc_RuntimeError, not_fitted);
  return model;
}

// The dense matrix of a composite's output.
ml::Matrix dense_of(ml::Dataset&& data) {
  // A dense result is moved out without a copy. Any other form is converted below from the same
  // data, which relies on take_dense leaving it intact when it returns nothing.
  if (std::optional<ml::Matrix> m = std::move(data).take_dense()) return std::move(*m);
  return *data.to_dense().dense_matrix();
}

// ---- Pipeline --------------------------------------------------------------------

struct PipelineObject {
  // Kept separately from the steps, because the steps property and the repr still need the names
  // after the fit has consumed the rest.
  std::vector<std::string> names;
  std::mutex steps_mutex;
  // Engaged from construction until the first fit takes the steps; an empty vector inside is a
  // valid pipeline without transformers.
  std::optional<std::vector<ml::PipelineStep>> pending_steps;
  std::mutex final_mutex;
  // The outer level tells whether the value is still there to be taken, the inner one whether the
  // pipeline has a final estimator at all.
  std::optional<std::optional<ml::NamedEstimator>> pending_final;
  // Stays empty until a fit succeeds; transform, predict and the repr look only here, not at the
  // pending members.
  ml::FittedSlot<ml::FittedPipeline> fitted;
};

constexpr const char* kPipelineRefit = "Pipeline has already been fitted -- create a new Pipeline to refit";
constexpr const char* kPipelineNotFitted = "Pipeline is not fitted yet -- call fit() first";

// Sorts the list into transformer steps and at most one final estimator. For a scaler followed by
// a regressor, n is 2: item 0 goes straight to the transformers, and item 1 is tried as an
// estimator.
std::unique_ptr<PipelineObject> new_pipeline(py::handle steps) {
  py::list list = argument("steps", [&] { return extract_list(steps); });
  auto self = std::make_unique<PipelineObject>();
  std::vector<ml::PipelineStep> transformers;
  std::optional<ml::NamedEstimator> final_estimator;
  walk_list(list, [&](const py::object& item, Py_ssize_t i, Py_ssize_t n) {
    py::tuple step = entry_tuple(item, 2, "Pipeline steps must be a list of (name, estimator) tuples",
                                 "Each pipeline step must be a (name, estimator) tuple");
    std::string name(extract_str(step[0]));
    // Copies the name, since one of the branches below moves it into the engine step.
    self->names.push_back(name);
    py::object object = step[1];
    // Only the last item can become the final estimator, so an estimator placed earlier has to
    // pass extract_transformer.
    if (i == n - 1) {
      std::unique_ptr<ml::Estimator> estimator;
      try {
        // A Python error raised here is dropped and leaves the pointer null, so the same object
        // gets a second try as a transformer. Exceptions of other types are not caught.
        estimator = extract_estimator(object);
      } catch (py::error_already_set&) {
        // not an estimator: the last transformer step, or extract_transformer's error
      }
      if (estimator) {
        final_estimator = ml::NamedEstimator{std::move(name), std::move(estimator)};
        // Leaves the visitor, so the final estimator is not added to the transformers as well.
        return;
      }
    }
    // For a last step that is neither kind, the error raised here is the one the caller sees.
    transformers.push_back({std::move(name), extract_transformer(object)});
  });
  self->pending_steps = std::move(transformers);
  // This engages the outer optional even when no final estimator was found. The first fit can then
  // take an empty value instead of being refused.
  self->pending_final = std::move(final_estimator);
  return self;
}

// The arrays are converted before anything is taken, so an x or y that fails conversion leaves the
// pipeline ready for another fit.
void pipeline_fit(PipelineObject& self, py::handle x, py::handle y) {
  const ArrayArg xa = matrix_arg("x", x);
  const std::optional<ArrayArg> ya = optional_target(y);
  ml::Pipeline pipeline;
  // From here on the steps are gone, whatever the engine returns; nothing below puts them back.
  pipeline.steps = take_once(self.steps_mutex, self.pending_steps, kPipelineRefit);
  pipeline.final_estimator = take_once(self.final_mutex, self.pending_final, kPipelineRefit);
  // Carries the engine's error out of the unlocked block, because a Python exception may be raised
  // only with the interpreter lock held.
  std::optional<MlError> failed;
  {
    GilRelease unlocked;
    const InputCopy data(xa);
    std::optional<ml::VectorView> target;
    // Unlike x, the target is not copied: the view points into ya, which lives until the function
    // returns.
    if (ya) target = ya->vector();
    auto fitted = pipeline.fit(data.data(), target, ml::FitOptions{});
    if (fitted) {
      // The model is published only on success, so a failed fit leaves the slot empty and
      // transform keeps raising the not-fitted error.
      self.fitted.store(std::make_unique<ml::FittedPipeline>(std::move(*fitted)));
    } else {
      failed.emplace(std::move(fitted.error()));
    }
  }
  if (failed) error_from_display(*failed);
}

py::object pipeline_transform(PipelineObject& self, py::handle x) {
  const ArrayArg xa = matrix_arg("x", x);
  // The snapshot is taken while the interpreter lock is held, since a missing model raises here.
  auto fitted = fitted_or_raise(self.fitted, kPipelineNotFitted);
  std::expected<ml::Matrix, MlError> out;
  {
    GilRelease unlocked;
    InputCopy input(xa);
    // without steps the copy is the result; else its storage is kept for the next call
    out = fitted->steps.empty() ? fitted->transform(std::move(input).take()) : fitted->transform(input.data());
  }
  // Both unwrapping, which can raise, and building the array need the interpreter lock, so they
  // wait until the block above has ended.
  return matrix_from(unwrap_ml(std::move(out)));
}

py::object pipeline_predict(PipelineObject& self, py::handle x) {
  const ArrayArg xa = matrix_arg("x", x);
  auto fitted = fitted_or_raise(self.fitted, kPipelineNotFitted);
  std::expected<std::vector<double>, MlError> out;
  {
    GilRelease unlocked;
    // The temporary copy lives until the assignment is complete, then returns its storage to this
    // thread, still without the interpreter lock.
    out = fitted->predict(InputCopy(xa).data());
  }
  return vector_from(unwrap_ml(std::move(out)));
}

ClassType pipeline_class{"Pipeline"};

py::handle pipeline_type(py::module_ module) {
  return pipeline_class.get_or_create([&] {
    // A named local, so it is in force until the class is fully registered.
    DocOptions options;
    // The doc text is a temporary that lasts to the end of the statement, which is enough because
    // pybind11 copies it during registration. The same holds for the method docs below.
    py::class_<PipelineObject> cls(module, "Pipeline", signature_doc("Pipeline", "steps", kPipelineDoc).c_str());
    cls.def(py::init(&new_pipeline), py::arg("steps"), signature_doc("__init__", "self, steps").c_str());
    // The default None for y reaches optional_target, which turns it into an absent target.
    cls.def("fit", &pipeline_fit, py::arg("x"), py::arg("y") = py::none(),
            signature_doc("fit", "$self, x, y=None",
                          "Fit the pipeline.\n\n"
                          "Every transformer step is fitted in order on the output of the one before,\n"
                          "then the final estimator (if any) on the last output and y. A pipeline fits\n"
                          "once: a second fit, or one after a failed fit, is refused.")
                .c_str());
    cls.def("transform", &pipeline_transform, py::arg("x"),
            signature_doc("transform", "$self, x", "Transform data through the pipeline (no final estimator prediction).")
                .c_str());
    cls.def("predict", &pipeline_predict, py::arg("x"),
            signature_doc("predict", "$self, x", "Predict using the fitted pipeline.").c_str());
    cls.def_property_readonly(
        "steps", [](PipelineObject& self) { return names_list(self.names); }, "Return step names.");
    cls.def("__repr__", [](PipelineObject& self) {
      return composite_repr("Pipeline", self.names, self.fitted.has_value());
    });
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

// ---- ColumnTransformer and FeatureUnion -------------------------------------------

// The two side-by-side composites share their life cycle: an engine
// configuration taken by the first fit_transform, then the fitted value.
template <typename Engine, typename Fitted>
struct CompositeObject {
  // The three texts are not owned: the constructors point them at string literals, which live as
  // long as the program.
  const char* class_name;
  const char* refit_text;       // a second fit_transform
  const char* not_fitted_text;  // transform before a successful fit_transform
  std::vector<std::string> names;
  std::mutex spec_mutex;
  // Filled as the last step of construction and emptied by the first fit_transform, even when that
  // call fails in the engine.
  std::optional<Engine> spec;
  ml::FittedSlot<Fitted> fitted;
};

using ColumnTransformerObject = CompositeObject<ml::ColumnTransformer, ml::FittedColumnTransformer>;
using FeatureUnionObject = CompositeObject<ml::FeatureUnion, ml::FittedFeatureUnion>;

// Follows the same order as pipeline_fit: convert x, take the configuration, run unlocked, then
// raise or return with the lock held.
template <typename Object>
py::object composite_fit_transform(Object& self, py::handle x) {
  const ArrayArg xa = matrix_arg("x", x);
  auto engine = take_once(self.spec_mutex, self.spec, self.refit_text);
  std::optional<MlError> failed;
  ml::Matrix output;
  {
    GilRelease unlocked;
    // No target is ever passed, since the Python method takes x alone.
    auto done = engine.fit_transform(InputCopy(xa).data(), std::nullopt);
    if (done) {
      // The output is made dense before the model is stored, so an exception during that
      // conversion leaves the object unfitted.
      output = dense_of(std::move(done->output));
      // The stored type is read off the engine's result, so one body serves both composites.
      self.fitted.store(std::make_unique<std::decay_t<decltype(done->fitted)>>(std::move(done->fitted)));
    } else {
      failed.emplace(std::move(done.error()));
    }
  }
  if (failed) error_from_display(*failed);
  return matrix_from(std::move(output));
}

// A column transformer reads x in place (its entries get copies of their
// columns); a feature union's entries get an owned copy of x.
std::expected<ml::Dataset, MlError> transform_input(const ml::FittedColumnTransformer& fitted, const ArrayArg& x) {
  return fitted.transform(x.matrix());
}
std::expected<ml::Dataset, MlError> transform_input(const ml::FittedFeatureUnion& fitted, const ArrayArg& x) {
  return fitted.transform(InputCopy(x).data());
}

// Reads a shared snapshot and changes nothing in the object, so it may be repeated and run on
// several threads, unlike fit_transform.
template <typename Object>
py::object composite_transform(Object& self, py::handle x) {
  const ArrayArg xa = matrix_arg("x", x);
  auto fitted = fitted_or_raise(self.fitted, self.not_fitted_text);
  std::optional<MlError> failed;
  ml::Matrix output;
  {
    GilRelease unlocked;
    // The overload is picked by the fitted type, and with it whether x is copied first.
    auto out = transform_input(*fitted, xa);
    if (out) {
      output = dense_of(std::move(*out));
    } else {
      failed.emplace(std::move(out.error()));
    }
  }
  if (failed) error_from_display(*failed);
  return matrix_from(std::move(output));
}

template <typename Object>
std::string composite_object_repr(Object& self) {
  return composite_repr(self.class_name, self.names, self.fitted.has_value());
}

// Keeps the given order and repeats: [2, 0, 2] gives 2, 0, 2. Indices are read as unsigned, so
// there is no counting from the end, and they cannot be compared with a column count here because
// x is not known yet.
std::vector<std::size_t> column_indices(py::handle columns) {
  std::vector<py::object> items = sequence_items(columns);
  std::vector<std::size_t> out;
  out.reserve(items.size());
  for (const py::object& item : items) out.push_back(static_cast<std::size_t>(extract_int<std::uint64_t>(item)));
  return out;
}

std::unique_ptr<ColumnTransformerObject> new_column_transformer(py::handle transformers, py::handle remainder) {
  py::list list = argument("transformers", [&] { return extract_list(transformers); });
  // The view refers to text inside the Python string, which the caller's argument keeps alive
  // during this call.
  const std::string_view mode = argument("remainder", [&] { return extract_str(remainder); });
  ml::ColumnTransformer spec;
  // For "drop" nothing is assigned, so the engine's default remainder stands. The comparison is
  // exact, so "Drop" is refused.
  if (mode == "passthrough") {
    spec.remainder = ml::Remainder::Passthrough;
  } else if (mode != "drop") {
    throw_python(PyExc_ValueError,
                 "Unknown remainder '" + std::string(mode) + "': expected 'drop' or 'passthrough'");
  }
  auto self = std::make_unique<ColumnTransformerObject>();
  self->class_name = "ColumnTransformer";
  self->refit_text = "ColumnTransformer already fitted -- create a new one";
  self->not_fitted_text = "ColumnTransformer is not fitted yet";
  walk_list(list, [&](const py::object& item, Py_ssize_t, Py_ssize_t) {
    py::tuple entry = entry_tuple(item, 3, "transformers must be list of (name, transformer, columns) tuples",
                                  "Each entry must be (name, transformer, columns)");
    std::string name(extract_str(entry[0]));
    // Columns are read before the transformer although they come last in the tuple. When both are
    // wrong, the error about the columns is raised.
    std::vector<std::size_t> columns = column_indices(entry[2]);
    std::unique_ptr<ml::DynTransformer> transformer = extract_transformer(entry[1]);
    // The name is copied first because the next statement moves it.
    self->names.push_back(name);
    // The engine entry puts the columns first, unlike the Python tuple, which starts with the
    // name.
    spec.transformers.push_back({ml::ColumnsByIndex{std::move(columns)}, std::move(name), std::move(transformer)});
  });
  self->spec = std::move(spec);
  return self;
}

// The same build-up as new_column_transformer without columns or remainder; each entry is just a
// name and an extracted transformer.
std::unique_ptr<FeatureUnionObject> new_feature_union(py::handle transformers) {
  py::list list = argument("transformers", [&] { return extract_list(transformers); });
  auto self = std::make_unique<FeatureUnionObject>();
  self->class_name = "FeatureUnion";
  self->refit_text = "FeatureUnion already fitted -- create a new one";
  self->not_fitted_text = "FeatureUnion is not fitted yet";
  ml::FeatureUnion spec;
  walk_list(list, [&](const py::object& item, Py_ssize_t, Py_ssize_t) {
    py::tuple entry = entry_tuple(item, 2, "transformers must be list of (name, transformer) tuples",
                                  "Each entry must be (name, transformer)");
    std::string name(extract_str(entry[0]));
    std::unique_ptr<ml::DynTransformer> transformer = extract_transformer(entry[1]);
    self->names.push_back(name);
    spec.transformers.push_back({std::move(name), std::move(transformer)});
  });
  self->spec = std::move(spec);
  return self;
}

// The class of one composite: its constructor, fit_transform, transform and repr.
template <typename Object, typename New, typename... Args>
py::object composite_class(py::module_ module, const char* name, const std::string& doc, New make,
                           const std::string& init_doc, const char* fit_transform_doc, const char* transform_doc,
                           Args... args) {
  py::class_<Object> cls(module, name, doc.c_str());
  // make is the factory that returns the owning pointer, and args supplies its py::arg entries, so
  // their number and order must match the factory's parameters.
  cls.def(py::init(make), args..., init_doc.c_str());
  cls.def("fit_transform", &composite_fit_transform<Object>, py::arg("x"),
          signature_doc("fit_transform", "$self, x", fit_transform_doc).c_str());
  cls.def("transform", &composite_transform<Object>, py::arg("x"),
          signature_doc("transform", "$self, x", transform_doc).c_str());
  cls.def("__repr__", &composite_object_repr<Object>);
  set_class_module(cls, "rudivir.ml");
  return py::object(cls);
}

ClassType column_transformer_class{"ColumnTransformer"};
ClassType feature_union_class{"FeatureUnion"};

// The default "drop" stands in two signature texts and in the py::arg below; a change has to reach
// all three.
py::handle column_transformer_type(py::module_ module) {
  return column_transformer_class.get_or_create([&] {
    DocOptions options;
    return composite_class<ColumnTransformerObject>(
        module, "ColumnTransformer",
        signature_doc("ColumnTransformer", "transformers, remainder=\"drop\"", kColumnTransformerDoc),
        &new_column_transformer, signature_doc("__init__", "self, transformers, remainder=\"drop\""),
        "Fit every transformer on its columns and return the joined outputs.\n\n"
        "A column transformer fits once: a second call is refused.",
        "Apply the fitted transformers to their columns of x.", py::arg("transformers"),
        py::arg("remainder") = py::str("drop"));
  });
}

py::handle feature_union_type(py::module_ module) {
  return feature_union_class.get_or_create([&] {
    DocOptions options;
    return composite_class<FeatureUnionObject>(
        module, "FeatureUnion", signature_doc("FeatureUnion", "transformers", kFeatureUnionDoc), &new_feature_union,
        signature_doc("__init__", "self, transformers"),
        "Fit every transformer on x and return their outputs side by side.\n\n"
        "A feature union fits once: a second call is refused.",
        "Apply the fitted transformers to x, outputs side by side.", py::arg("transformers"));
  });
}

}  // namespace

// Compares the text of the name, and a class is asked for only when its own name is passed.
void add_pipeline_class(py::module_& module, const char* name) {
  const std::string_view n(name);
  if (n == "Pipeline") {
    add_to_module(module, name, pipeline_type(module));
  } else if (n == "ColumnTransformer") {
    add_to_module(module, name, column_transformer_type(module));
  } else if (n == "FeatureUnion") {
    add_to_module(module, name, feature_union_type(module));
  }
}

}  // namespace rudivir::python::ml_area
