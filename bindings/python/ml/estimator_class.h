// The class frame of every estimator class of rudivir.ml. A class is declared by
// one ClassSpec (name, text signature and documentation, the ordered keyword
// table with kinds and defaults, how the engine configuration is built, how it
// scores, which keywords its repr shows) and made into a native type object:
//
//   constexpr Keyword kTreeKeywords[] = {optional_kw(int_kw("max_depth")), int_kw("min_samples_split", 2)};
//   constexpr ClassSpec kTreeSpec{.name = "DecisionTreeRegressor",
//                                 .signature = "max_depth=None, min_samples_split=2",
//                                 .doc = "A decision tree regressor.", .keywords = kTreeKeywords,
//                                 .score = ScoreKind::Regressor, .build = &build_tree};
//   add_to_module(module, "DecisionTreeRegressor", boxed_class<kTreeSpec>());
//
// A boxed class holds one immutable engine Estimator and a FittedSlot of its
// Predictor, and gets fit, predict, score, get_params and __repr__ from the
// frame. A concrete class (concrete_class.h) keeps its own configuration and
// model types under the same spec, with method bodies of its own.
//
// Type objects are final (no Python subclass), carry no __dict__ and no weak
// reference slot, report "rudivir.ml" as their module and are made once per
// process. Every method holds a shared borrow of the object, converts its
// arguments with the interpreter lock held, then runs the engine without it:
// a fit builds the new model unlocked and swaps it into the slot; predict and
// score copy the model pointer and compute on it. No lock is held while engine
// or Python code runs, so a method may be re-entered from any thread.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ml/arrays.h"
#include "ml/core/estimator.h"
#include "ml/core/fitted_slot.h"
#include "toolkit/argument_errors.h"
#include "toolkit/borrow.h"

namespace rudivir::python::ml_area {

namespace py = pybind11;

// ---- keyword kinds ---------------------------------------------------------------

// float: what the interpreter converts to a float; integer: 0 to 2^64 - 1 from int,
// bool or __index__; bool: True/False or NumPy's bool; word: a str, matched against
// its word table after every keyword is converted.
enum class KwKind : std::uint8_t { Float, Integer, Bool, Word };

struct WordTable {
  std::span<const std::string_view> words;
  // The ValueError text for a word outside the table; null gives
  // "unknown <keyword>: '<word>' — use <first>, <second>, ...".
  std::string (*unknown)(std::string_view keyword, std::string_view word) = nullptr;
};

struct KwDefault {
  enum class Is : std::uint8_t { Absent, Float, Integer, Bool, Word, FloatList, IntegerList, WordList };
  Is is = Is::Absent;
  double f = 0.0;
  std::uint64_t u = 0;
  bool b = false;
  std::string_view word;
  std::span<const double> floats;
  std::span<const std::uint64_t> integers;
  std::span<const std::string_view> words;
};

// A converted keyword: absent (None), one value of its kind or a list of them.
using KwValue = std::variant<std::monostate, double, std::uint64_t, bool, std::string, std::vector<double>,
                             std::vector<std::uint64_t>, std::vector<std::string>>;

struct Keyword {
  const char* name;
  KwKind kind = KwKind::Float;
  bool optional = false;  // None is accepted and means absent
  bool list = false;      // any sequence but a str, each item of the kind
  bool required = false;  // no default (leading keywords only)
  KwDefault default_value;
  const WordTable* words = nullptr;
  // A conversion of its own for a value no kind describes (a list of tuples): it
  // replaces the kind's conversion and its result is read back by the builder.
  KwValue (*convert)(py::handle object) = nullptr;
};

constexpr Keyword float_kw(const char* name, double value) {
  return {.name = name, .kind = KwKind::Float, .default_value = {.is = KwDefault::Is::Float, .f = value}};
}
constexpr Keyword int_kw(const char* name, std::uint64_t value) {
  return {.name = name, .kind = KwKind::Integer, .default_value = {.is = KwDefault::Is::Integer, .u = value}};
}
constexpr Keyword bool_kw(const char* name, bool value) {
  return {.name = name, .kind = KwKind::Bool, .default_value = {.is = KwDefault::Is::Bool, .b = value}};
}
constexpr Keyword word_kw(const char* name, std::string_view value, const WordTable& words) {
  return {.name = name,
          .kind = KwKind::Word,
          .default_value = {.is = KwDefault::Is::Word, .word = value},
          .words = &words};
}
// The kind's keyword without a default of its own: float_kw("alpha") and the like,
// for optional_kw, list_kw and required_kw.
constexpr Keyword float_kw(const char* name) { return {.name = name, .kind = KwKind::Float}; }
constexpr Keyword int_kw(const char* name) { return {.name = name, .kind = KwKind::Integer}; }
constexpr Keyword bool_kw(const char* name) { return {.name = name, .kind = KwKind::Bool}; }
constexpr Keyword word_kw(const char* name, const WordTable& words) {
  return {.name = name, .kind = KwKind::Word, .words = &words};
}
// None or a value of the kind; the default stays the kind's (None when it has none).
constexpr Keyword optional_kw(Keyword keyword) {
  keyword.optional = true;
  return keyword;
}
// A list of the kind, with a default list.
constexpr Keyword list_kw(Keyword keyword) {
  keyword.list = true;
  return keyword;
}
constexpr Keyword list_kw(Keyword keyword, std::span<const double> value) {
  keyword.list = true;
  keyword.default_value = {.is = KwDefault::Is::FloatList, .floats = value};
  return keyword;
}
constexpr Keyword list_kw(Keyword keyword, std::span<const std::uint64_t> value) {
  keyword.list = true;
  keyword.default_value = {.is = KwDefault::Is::IntegerList, .integers = value};
  return keyword;
}
constexpr Keyword list_kw(Keyword keyword, std::span<const std::string_view> value) {
  keyword.list = true;
  keyword.default_value = {.is = KwDefault::Is::WordList, .words = value};
  return keyword;
}
constexpr Keyword required_kw(Keyword keyword) {
  keyword.required = true;
  return keyword;
}
constexpr Keyword custom_kw(Keyword keyword, KwValue (*convert)(py::handle object)) {
  keyword.convert = convert;
  return keyword;
}


// The converted constructor keywords, in table order, read by name by the
// configuration builders. Asking for a name the table lacks or for the wrong kind
// is a programming error (std::logic_error, RuntimeError in Python).
class KwArgs {
 public:
  KwArgs() = default;
  KwArgs(std::span<const Keyword> keywords, std::vector<KwValue> values)
      : keywords_(keywords), values_(std::move(values)) {}

  const KwValue& value(std::string_view name) const;
  bool present(std::string_view name) const { return !std::holds_alternative<std::monostate>(value(name)); }
  double f64(std::string_view name) const { return get<double>(name); }
  std::uint64_t u64(std::string_view name) const { return get<std::uint64_t>(name); }
  bool flag(std::string_view name) const { return get<bool>(name); }
  const std::string& word(std::string_view name) const { return get<std::string>(name); }
  std::optional<double> opt_f64(std::string_view name) const { return opt<double>(name); }
  std::optional<std::uint64_t> opt_u64(std::string_view name) const { return opt<std::uint64_t>(name); }
  std::optional<bool> opt_flag(std::string_view name) const { return opt<bool>(name); }
  std::optional<std::string> opt_word(std::string_view name) const { return opt<std::string>(name); }
  const std::vector<double>& f64_list(std::string_view name) const { return get<std::vector<double>>(name); }
  const std::vector<std::uint64_t>& u64_list(std::string_view name) const {
    return get<std::vector<std::uint64_t>>(name);
  }
  const std::vector<std::string>& word_list(std::string_view name) const {
    return get<std::vector<std::string>>(name);
  }

  std::span<const Keyword> keywords() const noexcept { return keywords_; }
  std::span<const KwValue> values() const noexcept { return values_; }

 private:
  template <typename T>
  const T& get(std::string_view name) const;
  template <typename T>
  std::optional<T> opt(std::string_view name) const {
    const KwValue& v = value(name);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return get<T>(name);
  }
  [[noreturn]] static void wrong_kind(std::string_view name);

  std::span<const Keyword> keywords_;
  std::vector<KwValue> values_;
};

// A boxed class's build function from one that reads its configuration: the
// family's make_estimator overload, found by argument-dependent lookup, boxes it.
template <auto Configure>
std::unique_ptr<ml::Estimator> boxed_build(const KwArgs& k) {
  return make_estimator(Configure(k));
}

template <typename T>
const T& KwArgs::get(std::string_view name) const {
  const KwValue& v = value(name);
  if (const T* found = std::get_if<T>(&v)) return *found;
  wrong_kind(name);
}

// A keyword value as its repr shows it: floats in the shortest plain form ("1",
// "0.0001", "NaN", "inf"), integers in decimal, True/False, words bare, None,
// lists in brackets.
std::string kw_value_text(const KwValue& value);

// ---- class spec ------------------------------------------------------------------

// How `score` compares predictions with y: the coefficient of determination, the
// share within 1e-10, or no score method.
enum class ScoreKind : std::uint8_t { Regressor, Classifier, None };

// Method docstrings of a boxed class that says more than the text signatures;
// a null entry keeps the frame's "<method>($self, ...)\n--\n\n".
struct MethodDocs {
  const char* fit = nullptr;
  const char* predict = nullptr;
  const char* score = nullptr;
  const char* get_params = nullptr;
};

// The RuntimeError text of `score` before a fit: the frame's shared
// "Estimator is not fitted yet -- call fit() first", or the class's own
// "<Name> is not fitted yet -- call fit() first".
enum class ScoreNotFitted : std::uint8_t { Shared, ClassName };

struct ClassSpec {
  const char* name;
  // The constructor's parameters as the text signature shows them, without the
  // class name and parentheses: "max_depth=None, min_samples_split=2".
  const char* signature;
  // The class documentation after the signature; may be empty.
  const char* doc = "";
  std::span<const Keyword> keywords;
  ScoreKind score = ScoreKind::Regressor;
  // Keywords printed as name=value before the fit state, in this order.
  std::span<const std::string_view> repr;
  NoneText none_text = NoneText::TypeName;
  // Boxed classes: the engine estimator of the converted keywords. It may raise
  // a Python error (a word the class refuses) but judges no numeric range.
  std::unique_ptr<ml::Estimator> (*build)(const KwArgs&) = nullptr;
  // Boxed classes: method docstrings of the class's own, and the text of an
  // unfitted score.
  const MethodDocs* method_docs = nullptr;
  ScoreNotFitted score_not_fitted = ScoreNotFitted::Shared;
};

// What the frame derives from a spec once per class: the qualified names of its
// callables for binding errors, and its not-fitted texts.
struct ClassInfo {
  explicit ClassInfo(const ClassSpec& spec);

  const ClassSpec& spec;
  std::string new_name;  // "<Name>.__new__"
  std::string fit_name, predict_name, score_name, get_params_name, transform_name;
  std::string not_fitted_call;      // "<Name> is not fitted yet -- call fit() first"
  std::string not_fitted_property;  // "<Name> is not fitted yet"
  std::vector<std::string_view> keyword_names;
  std::size_t required = 0;
};

// Binds a constructor call to the spec's keyword table (the interpreter's wording,
// "<Name>.__new__() got an unexpected keyword argument 'C'"), converts each given
// keyword by its kind (the conversion's error with the note "while processing
// '<keyword>'"), fills the defaults and checks the words.
KwArgs bind_constructor(const ClassInfo& info, PyObject* args, PyObject* kwargs);
// The binding step alone, for a class whose keywords no kind converts: given[i]
// is keyword i's object (borrowed from the call), null when omitted.
void bind_constructor_objects(const ClassInfo& info, PyObject* args, PyObject* kwargs, PyObject** given);

// A new dict of an engine parameter map: bool, int, float, str, None for an absent
// value, in ascending byte order of the names.
py::dict param_dict(const ml::ParamMap& params);
py::object param_to_py(const ml::ParamValue& value);

// "Name(piece=value, ..., fitted)" / "(unfitted)".
std::string estimator_repr(const ClassInfo& info, const KwArgs& args, bool fitted);

void set_boundary_error() noexcept;

// Runs a method body as the Python boundary wants it: the result as a new
// reference, or null with the Python error set (MlError already mapped by the
// body; std::bad_alloc MemoryError; any other C++ exception RuntimeError).
template <typename Body>
PyObject* guarded_call(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    set_boundary_error();
    return nullptr;
  }
}

// A METH_FASTCALL | METH_KEYWORDS method as the PyCFunction a PyMethodDef holds.
template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// A type object from the spec with the given slots added (tp_new, tp_dealloc,
// methods, ...): name "rudivir.ml.<Name>", docstring "<Name>(<signature>)\n--\n\n<doc>",
// not a base type, no __dict__ and no weak references.
py::object make_class_type(const ClassSpec& spec, std::size_t basic_size, std::span<const PyType_Slot> slots);

// ---- boxed classes ---------------------------------------------------------------

// The estimator and fitted model of a boxed object. The estimator is never
// replaced, so it is read without a lock; the slot is swapped whole by each fit.
struct EstimatorHandle {
  std::shared_ptr<const ml::Estimator> estimator;
  ml::FittedSlot<ml::Predictor> fitted;
};

struct BoxedObject {
  PyObject_HEAD
  const ClassInfo* info;
  BorrowFlag borrow;
  KwArgs args;
  EstimatorHandle handle;
};

PyObject* boxed_new(const ClassInfo& info, PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;
py::object make_boxed_type(const ClassInfo& info, newfunc tp_new);

template <const ClassSpec& Spec>
const ClassInfo& class_info() {
  static const ClassInfo info(Spec);
  return info;
}

// The type object of a boxed class, made on first use.
template <const ClassSpec& Spec>
py::handle boxed_class() {
  static PyObject* type = nullptr;  // made and read with the interpreter lock held
  if (type == nullptr) {
    type = make_boxed_type(class_info<Spec>(), [](PyTypeObject* t, PyObject* a, PyObject* k) -> PyObject* {
             return boxed_new(class_info<Spec>(), t, a, k);
           }).release().ptr();
  }
  return type;
}

// For the engine binding: a boxed object's unfitted estimator (shared, immutable:
// what cross-validation lends) and an independent copy of it (what extraction
// hands out). `object` must be an instance of a boxed class.
std::shared_ptr<const ml::Estimator> boxed_estimator(PyObject* object);
// A new clone, or null with the Python error set; the ownership passes to the caller.
ml::Estimator* clone_boxed_estimator(PyObject* object) noexcept;

}  // namespace rudivir::python::ml_area
