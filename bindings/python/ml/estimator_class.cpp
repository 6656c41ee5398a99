// The estimator class frame: keyword conversion, the generic constructor, the
// type objects and the methods of the boxed classes.
#include "ml/estimator_class.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "ml/core/number_text.h"
#include "ml/ml_error.h"
#include "toolkit/argument_errors.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python::ml_area {

// ---- KwArgs ----------------------------------------------------------------------

const KwValue& KwArgs::value(std::string_view name) const {
  // The keyword table and the values are parallel arrays, so the index of a matching name picks
  // its value. The scan is linear.
  for (std::size_t i = 0; i < keywords_.size(); ++i) {
    if (name == keywords_[i].name) return values_[i];
  }
  // A missing name is a mistake in the C++ caller or its table, not in the Python call, hence
  // logic_error rather than a ValueError about user input.
  throw std::logic_error("estimator keyword table has no keyword '" + std::string(name) + "'");
}

// A value read as a type other than the one stored is a slip between a class's keyword table and
// the code reading it, so it is reported as logic_error like an unknown name.
void KwArgs::wrong_kind(std::string_view name) {
  throw std::logic_error("estimator keyword '" + std::string(name) + "' read as another kind");
}

namespace {

// Separators go before every part except the first, so {"1", "2"} gives "[1, 2]" and an empty list
// gives "[]".
std::string join(std::span<const std::string> parts) {
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out + "]";
}

// Turns each element to text with the given function and leaves the brackets and commas to join,
// so the three list kinds share one layout.
template <typename T, typename F>
std::string list_text(const std::vector<T>& values, F&& one) {
  std::vector<std::string> parts;
  parts.reserve(values.size());
  for (const T& v : values) parts.push_back(one(v));
  return join(parts);
}

}  // namespace

// The text that estimator_repr puts after each '='. The branches are chosen by exact type at
// compile time, so a new alternative in KwValue lands in the last branch and must fit it or get
// its own.
std::string kw_value_text(const KwValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "None";
        } else if constexpr (std::is_same_v<T, double>) {
          return ml::number_text(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Words are shown without quotes, so a repr reads name=word and not name='word'. The
          // list branch at the end does the same for its elements.
          return v;
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return list_text(v, [](double d) { return ml::number_text(d); });
        } else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) {
          // Keywords of kind Bool that take a list also arrive here, because list_value stores
          // them as 0 and 1: [True, False] is shown as [1, 0].
          return list_text(v, [](std::uint64_t u) { return std::to_string(u); });
        } else {
          return list_text(v, [](const std::string& s) { return s; });
        }
      },
      value);
}

// ---- ClassInfo -------------------------------------------------------------------

namespace {

// The parameter names of a text signature "a=1, b=(1, 2), c='x, y'": the text before
// each '=' (or the whole part) of the top-level comma-separated parts.
std::vector<std::string> signature_names(std::string_view signature) {
  // A one-pass scanner. For "a=1, b=(1, 2), c='x, y'" it returns a, b, c: the comma in the tuple
  // is skipped because depth is 1 there, and the one in the string because quote is set.
  std::vector<std::string> names;
  int depth = 0;
  char quote = 0;
  std::string current;
  bool in_name = true;
  auto finish = [&] {
    std::string name = current;
    // Trims blanks on both sides. For a part that is all blanks the first erase removes
    // everything, and the second then gets npos + 1, which is 0, and leaves it empty, so an empty
    // signature yields no names.
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (!name.empty()) names.push_back(name);
    current.clear();
    in_name = true;
  };
  for (char c : signature) {
    // Inside a string nothing but the matching quote counts, so brackets, commas and equals signs
    // in a default value cannot disturb depth or split a part.
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      finish();
      continue;
    } else if (c == '=' && depth == 0) {
      // From here to the next top-level comma the characters belong to the default value and are
      // dropped; finish turns collection back on.
      in_name = false;
    }
    if (in_name && depth == 0) current += c;
  }
  // The last part has no comma after it, so it has to be closed by hand.
  finish();
  return names;
}

}  // namespace

// Builds the per-class names and messages once, so that the methods can pass them on without
// formatting on each call, and checks the hand-written spec for contradictions. Any mismatch
// throws logic_error while the info is being built, before an object of the class can exist.
ClassInfo::ClassInfo(const ClassSpec& s)
    : spec(s),
      new_name(std::string(s.name) + ".__new__"),
      fit_name(std::string(s.name) + ".fit"),
      predict_name(std::string(s.name) + ".predict"),
      score_name(std::string(s.name) + ".score"),
      get_params_name(std::string(s.name) + ".get_params"),
      transform_name(std::string(s.name) + ".transform"),
      not_fitted_call(std::string(s.name) + " is not fitted yet -- call fit() first"),
      not_fitted_property(std::string(s.name) + " is not fitted yet") {
  // The text signature and the keyword table describe one constructor; a class
  // whose two disagree is refused when its type is made.
  std::vector<std::string> shown = signature_names(s.signature);
  // True until the first keyword with a default. Required keywords must form a prefix of the
  // table, because the binder is told just how many there are and not which: with required == 2
  // the first two must be given.
  bool leading = true;
  for (const Keyword& k : s.keywords) {
    keyword_names.emplace_back(k.name);
    if (k.required) {
      if (!leading) throw std::logic_error(std::string(s.name) + ": a required keyword follows one with a default");
      ++required;
    } else {
      leading = false;
    }
  }
  // Names and order must both agree. The sizes are compared first because the three-iterator
  // std::equal would otherwise read past the shorter keyword list.
  if (shown.size() != keyword_names.size() ||
      !std::equal(shown.begin(), shown.end(), keyword_names.begin())) {
    throw std::logic_error(std::string(s.name) + ": the text signature does not list the keyword table");
  }
  // Checked here so that estimator_repr, which looks up each of these names through KwArgs::value,
  // cannot hit the unknown-name error later.
  for (std::string_view piece : s.repr) {
    if (std::find(keyword_names.begin(), keyword_names.end(), piece) == keyword_names.end()) {
      throw std::logic_error(std::string(s.name) + ": repr shows '" + std::string(piece) + "', not a keyword");
    }
  }
}

// ---- keyword conversion ----------------------------------------------------------

namespace {

// 0 to 2^64 - 1, from int, bool or __index__: OverflowError "can't convert
// negative int to unsigned" below, "out of range integral type conversion
// attempted" above.
std::uint64_t to_count(PyObject* object) {
  // PyNumber_Index returns a new reference, which every way out below must release. A float has no
  // __index__ and is refused at this point instead of being truncated.
  PyObject* index = checked(PyNumber_Index(object));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  // 2^64 - 1 is both a legal result and the error marker, so the error indicator has to be asked
  // as well. Without that check the largest count would be treated as a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // The sign is read before the reference is dropped. A negative number keeps the interpreter's
    // own message, while one that is too large, such as 2^64, gets its text replaced.
    const bool negative = _PyLong_Sign(index) < 0;
    Py_DECREF(index);
    if (!negative && PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      throw_python(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    throw_current();
  }
  Py_DECREF(index);
  return v;
}

// Converts a single value by the keyword's kind. The word is copied into a std::string, so the
// stored value does not depend on the Python object staying alive.
KwValue one_value(const Keyword& k, py::handle object) {
  switch (k.kind) {
    case KwKind::Float:
      return extract_f64(object);
    case KwKind::Integer:
      return to_count(object.ptr());
    case KwKind::Bool:
      return extract_bool(object);
    case KwKind::Word:
      return std::string(extract_str(object));
  }
  return std::monostate{};
}

// Converts element by element, and the first element that fails ends the call with its error. An
// empty sequence gives an empty list of the right type, not monostate.
KwValue list_value(const Keyword& k, py::handle object) {
  std::vector<py::object> items = sequence_items(object);
  switch (k.kind) {
    case KwKind::Float: {
      std::vector<double> out;
      out.reserve(items.size());
      for (const py::object& item : items) out.push_back(extract_f64(item));
      return out;
    }
    case KwKind::Integer:
    // Booleans share the integer list, since the value type has no list of bool; each element
    // still goes through extract_bool, so an element is judged as a bool and then stored as 0 or
    // 1.
    case KwKind::Bool: {
      std::vector<std::uint64_t> out;
      out.reserve(items.size());
      for (const py::object& item : items) {
        out.push_back(k.kind == KwKind::Bool ? static_cast<std::uint64_t>(extract_bool(item)) : to_count(item.ptr()));
      }
      return out;
    }
    case KwKind::Word: {
      std::vector<std::string> out;
      out.reserve(items.size());
      for (const py::object& item : items) out.emplace_back(extract_str(item));
      return out;
    }
  }
  return std::monostate{};
}

// Copies the default out of the static table into an owned value. The case follows the tag of the
// default itself and not the keyword's kind, so the table must pair the two correctly. Absent
// gives monostate, the same value as an explicit None for an optional keyword.
KwValue default_value(const Keyword& k) {
  const KwDefault& d = k.default_value;
  switch (d.is) {
    case KwDefault::Is::Absent:
      return std::monostate{};
    case KwDefault::Is::Float:
      return d.f;
    case KwDefault::Is::Integer:
      return d.u;
    case KwDefault::Is::Bool:
      return d.b;
    case KwDefault::Is::Word:
      return std::string(d.word);
    case KwDefault::Is::FloatList:
      return std::vector<double>(d.floats.begin(), d.floats.end());
    case KwDefault::Is::IntegerList:
      return std::vector<std::uint64_t>(d.integers.begin(), d.integers.end());
    case KwDefault::Is::WordList:
      return std::vector<std::string>(d.words.begin(), d.words.end());
  }
  return std::monostate{};
}

std::string unknown_word_text(const Keyword& k, std::string_view word) {
  // A word table may bring its own message; otherwise the words are listed in table order, as in:
  // unknown mode: 'z', a dash, then use a, b. The escaped bytes are the UTF-8 form of that dash.
  if (k.words->unknown != nullptr) return k.words->unknown(k.name, word);
  std::string text = "unknown " + std::string(k.name) + ": '" + std::string(word) + "' \xE2\x80\x94 use ";
  for (std::size_t i = 0; i < k.words->words.size(); ++i) {
    if (i > 0) text += ", ";
    text += k.words->words[i];
  }
  return text;
}

// The comparison is exact, so case and surrounding blanks matter. It requires k.words to be set,
// which bind_constructor tests before calling.
void check_word(const Keyword& k, const std::string& word) {
  const auto& words = k.words->words;
  if (std::find(words.begin(), words.end(), word) == words.end()) {
    throw_python(PyExc_ValueError, unknown_word_text(k, word));
  }
}

}  // namespace

// Fills given with one pointer per keyword in table order. They are borrowed from args and kwargs,
// so they must not be used after those are released, and given must have room for the whole table.
void bind_constructor_objects(const ClassInfo& info, PyObject* args, PyObject* kwargs, PyObject** given) {
  // The call in the vectorcall form the binder reads: positional values, then the
  // keyword values, their names in a tuple.
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  // For a call with positional 1, 2 and keyword c=3 the stack is {1, 2, 3} and the name tuple is
  // ('c',): the name at index k belongs to the value at nargs + k.
  std::vector<PyObject*> stack(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  py::object kwnames;
  if (nkw > 0) {
    kwnames = py::reinterpret_steal<py::object>(checked(PyTuple_New(nkw)));
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0, k = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next hands out borrowed references, while PyTuple_SET_ITEM takes over the one it is
      // given. Without this increment the dict's key would lose a reference when the tuple is
      // freed.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.ptr(), k, key);
      stack[static_cast<std::size_t>(nargs + k)] = value;
      ++k;
    }
  }
  bind_arguments(info.new_name, info.keyword_names, info.required, stack.data(), nargs,
                 nkw > 0 ? kwnames.ptr() : nullptr, given);
}

KwArgs bind_constructor(const ClassInfo& info, PyObject* args, PyObject* kwargs) {
  const std::span<const Keyword> keywords = info.spec.keywords;
  // Starts as all null, and a slot that is still null after binding marks a keyword the caller
  // left out.
  std::vector<PyObject*> given(keywords.size(), nullptr);
  bind_constructor_objects(info, args, kwargs, given.data());

  std::vector<KwValue> values;
  values.reserve(keywords.size());
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    const Keyword& k = keywords[i];
    py::handle object(given[i]);
    if (given[i] == nullptr) {
      values.push_back(default_value(k));
    } else if (k.optional && object.is_none()) {
      values.emplace_back(std::monostate{});
    } else {
      values.push_back(argument(k.name, [&] {
        // A converter of the keyword's own replaces the whole kind and list choice, but a word it
        // returns is still checked against the word table below.
        if (k.convert != nullptr) return k.convert(object);
        return k.list ? list_value(k, object) : one_value(k, object);
      }));
    }
  }
  // Words are judged once every keyword has converted, in table order.
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    const Keyword& k = keywords[i];
    if (k.kind != KwKind::Word || k.words == nullptr) continue;
    // Defaults pass through here too, so a default word must itself be in the table. A monostate
    // value matches neither get_if and is skipped. Because this is a second pass, a value of the
    // wrong type in a later keyword is reported before an unknown word in an earlier one.
    if (const auto* word = std::get_if<std::string>(&values[i])) check_word(k, *word);
    if (const auto* list = std::get_if<std::vector<std::string>>(&values[i])) {
      for (const std::string& word : *list) check_word(k, word);
    }
  }
  return KwArgs(keywords, std::move(values));
}

// Shows the keywords listed in spec.repr, in that order, then the state: Name(a=1, b=True,
// unfitted). Each pair brings its own trailing comma, so an empty list gives Name(unfitted).
std::string estimator_repr(const ClassInfo& info, const KwArgs& args, bool fitted) {
  std::string text = std::string(info.spec.name) + "(";
  for (std::string_view piece : info.spec.repr) {
    text += piece;
    text += '=';
    text += kw_value_text(args.value(piece));
    text += ", ";
  }
  text += fitted ? "fitted)" : "unfitted)";
  return text;
}

// To be called from inside a catch block, as clone_boxed_estimator does, since it works on the
// exception currently being handled.
void set_boundary_error() noexcept { set_python_error_from_current_exception(); }

// ---- type objects ----------------------------------------------------------------

py::object make_class_type(const ClassSpec& spec, std::size_t basic_size, std::span<const PyType_Slot> slots) {
  // The interpreter keeps the spec's name as the type's tp_name: it must live
  // for the process, as the type does.
  static auto* names = new std::vector<std::unique_ptr<std::string>>();  // interpreter lock held
  // Each string sits in its own allocation, so growing the vector moves the pointers and not the
  // characters. Holding the strings directly could move a short name's bytes and leave an earlier
  // type with a dangling name.
  names->push_back(std::make_unique<std::string>(std::string("rudivir.ml.") + spec.name));
  const std::string doc = signature_doc(spec.name, spec.signature, spec.doc);

  std::vector<PyType_Slot> all(slots.begin(), slots.end());
  // doc is a local, which is enough here because PyType_FromSpec makes its own copy of the
  // docstring, unlike the method table passed through the slots.
  all.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  // The zero entry ends the slot list. It is added here, so callers pass their slots without one.
  all.push_back({0, nullptr});
  PyType_Spec type_spec{};
  type_spec.name = names->back()->c_str();
  type_spec.basicsize = static_cast<int>(basic_size);
  type_spec.itemsize = 0;
  // Not Py_TPFLAGS_BASETYPE: Python code cannot subclass the class.
  type_spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  type_spec.slots = all.data();
  return py::reinterpret_steal<py::object>(checked(PyType_FromSpec(&type_spec)));
}

// ---- boxed classes ---------------------------------------------------------------

namespace {

// A plain cast with no type check: the caller must pass an instance of a type made by
// make_boxed_type.
BoxedObject& boxed(PyObject* self) { return *reinterpret_cast<BoxedObject*>(self); }

// Undoes boxed_new. The members were built by placement new in raw memory, so their destructors
// are called by hand, in reverse order of construction.
void boxed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  BoxedObject& o = boxed(self);
  // A null info means the members were never constructed, because boxed_new sets it last in zeroed
  // memory; running the destructors then would act on objects that do not exist.
  if (o.info != nullptr) {
    o.handle.~EstimatorHandle();
    o.args.~KwArgs();
    o.borrow.~BorrowFlag();
  }
  // An instance of a heap type owns a reference to its type. The type is read before the memory
  // goes and released after it, since tp_free is reached through it.
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* boxed_repr(PyObject* self) {
  return guarded_call([&]() -> PyObject* {
    BoxedObject& o = boxed(self);
    SharedBorrow borrow(o.borrow);
    bool fitted = false;
    {
      GilRelease unlocked;  // no mutex is waited for with the interpreter lock held
      fitted = o.handle.fitted.has_value();
    }
    return to_py_str(estimator_repr(*o.info, o.args, fitted)).release().ptr();
  });
}

// The (x, y) arguments of fit and score: bound, then the object's shared borrow,
// then x and y converted, in that order; all released when the call ends.
struct XYArguments {
  // Members are initialised in the order they are declared, not the order written here, so given,
  // borrow, x and y must keep their order below: x and y read given, and their conversion has to
  // happen under the borrow. Destruction runs the other way, which gives the borrow back last.
  XYArguments(BoxedObject& o, const std::string& name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
      : given(bound(name, args, nargs, kwnames)),
        borrow(o.borrow),
        x(matrix_arg("x", given[0], o.info->spec.none_text)),
        y(vector_arg("y", given[1], o.info->spec.none_text)) {}

  static std::array<PyObject*, 2> bound(const std::string& name, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    std::array<PyObject*, 2> out{};
    bind_arguments(name, {"x", "y"}, 2, args, nargs, kwnames, out.data());
    return out;
  }

  std::array<PyObject*, 2> given;
  SharedBorrow borrow;
  const ArrayArg x;
  const ArrayArg y;
};

// Trains a new predictor and swaps it in; the estimator itself is const and keeps the
// constructor's settings.
PyObject* boxed_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    BoxedObject& o = boxed(self);
    const XYArguments call(o, o.info->fit_name, args, nargs, kwnames);
    std::expected<std::unique_ptr<ml::Predictor>, ml::MlError> fitted;
    {
      GilRelease unlocked;
      fitted = o.handle.estimator->fit(call.x.matrix(), call.y.vector(), ml::FitOptions{});
      // Stored just on success, so a failed refit leaves the previous model in place and predict
      // goes on answering from it.
      if (fitted) o.handle.fitted.store(std::move(*fitted));
    }
    // Raised after the scope above has closed, because setting a Python error needs the
    // interpreter lock back.
    if (!fitted) error_from_display(fitted.error());
    Py_RETURN_NONE;
  });
}

PyObject* boxed_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    BoxedObject& o = boxed(self);
    const ClassInfo& info = *o.info;
    PyObject* given[1];
    bind_arguments(info.predict_name, {"x"}, 1, args, nargs, kwnames, given);
    SharedBorrow borrow(o.borrow);
    // Converted before the model is looked up, so a bad x on an unfitted object reports the
    // problem with x and not the missing fit.
    const ArrayArg x = matrix_arg("x", given[0], info.spec.none_text);
    std::shared_ptr<const ml::Predictor> model;
    std::expected<std::vector<double>, ml::MlError> predicted;
    {
      GilRelease unlocked;
      // A shared pointer to the model of this moment: a fit on another thread may store a new one
      // meanwhile, and this call still finishes on the one it took.
      model = o.handle.fitted.load();
      if (model) predicted = model->predict(x.matrix());
    }
    // Must come before the check of predicted, which starts out as a successful empty vector;
    // without this test an unfitted object would answer with an empty result.
    if (!model) throw_python(PyExc_RuntimeError, info.not_fitted_call);
    if (!predicted) error_from_display(predicted.error());
    return answer_from(std::move(*predicted)).release().ptr();
  });
}

// 1 - SSres / SStot over the pairs up to the shorter of y and the predictions;
// 0.0 when SStot is 0 (constant or empty y).
double r2_of(ml::VectorView y, const std::vector<double>& p) {
  const std::size_t pairs = std::min(y.size, p.size());
  double ss_res = 0.0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const double d = y[i] - p[i];
    ss_res += d * d;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) sum += y[i];
  const double mean = y.size == 0 ? 0.0 : sum / static_cast<double>(y.size);
  double ss_tot = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    const double d = y[i] - mean;
    ss_tot += d * d;
  }
  if (ss_tot == 0.0) return 0.0;
  return 1.0 - ss_res / ss_tot;
}

// The share of pairs within 1e-10, over the length of y (NaN for an empty y).
double accuracy_of(ml::VectorView y, const std::vector<double>& p) {
  const std::size_t pairs = std::min(y.size, p.size());
  std::size_t hits = 0;
  for (std::size_t i = 0; i < pairs; ++i) hits += std::fabs(p[i] - y[i]) < 1e-10 ? 1 : 0;
  // Dividing by y.size and not by pairs makes a missing prediction count as a miss; a NaN
  // prediction is one too, as its comparison is false. Three hits for four labels give 0.75.
  return static_cast<double>(hits) / static_cast<double>(y.size);
}

PyObject* boxed_score(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    BoxedObject& o = boxed(self);
    const ClassInfo& info = *o.info;
    const XYArguments call(o, info.score_name, args, nargs, kwnames);
    std::shared_ptr<const ml::Predictor> model;
    std::expected<std::vector<double>, ml::MlError> predicted;
    double score = 0.0;
    {
      GilRelease unlocked;
      model = o.handle.fitted.load();
      if (model) predicted = model->predict(call.x.matrix());
      if (model && predicted) {
        // Every kind but Classifier falls to r2_of. Classes with ScoreKind::None do not get here,
        // as their method table has no score entry.
        score = info.spec.score == ScoreKind::Classifier ? accuracy_of(call.y.vector(), *predicted)
                                                         : r2_of(call.y.vector(), *predicted);
      }
    }
    if (!model) {
      throw_python(PyExc_RuntimeError, info.spec.score_not_fitted == ScoreNotFitted::ClassName
                                           ? info.not_fitted_call
                                           : std::string("Estimator is not fitted yet -- call fit() first"));
    }
    if (!predicted) error_from_display(predicted.error());
    return checked(PyFloat_FromDouble(score));
  });
}

PyObject* boxed_get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&]() -> PyObject* {
    BoxedObject& o = boxed(self);
    // Binds against an empty name list, so any argument is an error, and no output array is
    // needed.
    bind_arguments(o.info->get_params_name, std::span<const std::string_view>{}, 0, args, nargs, kwnames, nullptr);
    SharedBorrow borrow(o.borrow);
    // Asks the estimator for its parameters and not the stored keywords, so the dict may differ
    // from what repr shows. The interpreter lock stays held because Python objects are built from
    // the result.
    return param_dict(o.handle.estimator->get_params()).release().ptr();
  });
}

// The part up to the "--" line is the form CPython parses into __text_signature__, which
// inspect.signature reads; the text after it is the docstring proper, empty here.
constexpr const char* kFitDoc = "fit($self, x, y)\n--\n\n";
constexpr const char* kPredictDoc = "predict($self, x)\n--\n\n";
constexpr const char* kScoreDoc = "score($self, x, y)\n--\n\n";
constexpr const char* kGetParamsDoc = "get_params($self)\n--\n\n";

// The type's method descriptors point into this table, so it has static storage, and the null
// entry marks its end. The flags must match the (args, nargs, kwnames) form of the functions.
PyMethodDef kScoredMethods[] = {
    {"fit", fastcall<&boxed_fit>(), METH_FASTCALL | METH_KEYWORDS, kFitDoc},
    {"predict", fastcall<&boxed_predict>(), METH_FASTCALL | METH_KEYWORDS, kPredictDoc},
    {"score", fastcall<&boxed_score>(), METH_FASTCALL | METH_KEYWORDS, kScoreDoc},
    {"get_params", fastcall<&boxed_get_params>(), METH_FASTCALL | METH_KEYWORDS, kGetParamsDoc},
    {nullptr, nullptr, 0, nullptr},
};
// Without a score entry, so reading score on such an object raises AttributeError.
PyMethodDef kUnscoredMethods[] = {
    {"fit", fastcall<&boxed_fit>(), METH_FASTCALL | METH_KEYWORDS, kFitDoc},
    {"predict", fastcall<&boxed_predict>(), METH_FASTCALL | METH_KEYWORDS, kPredictDoc},
    {"get_params", fastcall<&boxed_get_params>(), METH_FASTCALL | METH_KEYWORDS, kGetParamsDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The method table of a class with docstrings of its own: a copy of the shared
// one with those docstrings in place, kept for the process (as the type is).
PyMethodDef* methods_with_docs(PyMethodDef* shared, const MethodDocs& docs) {
  static auto* tables = new std::vector<std::unique_ptr<std::vector<PyMethodDef>>>();  // interpreter lock held
  auto table = std::make_unique<std::vector<PyMethodDef>>();
  for (PyMethodDef* m = shared; m->ml_name != nullptr; ++m) {
    PyMethodDef entry = *m;
    const std::string_view name(m->ml_name);
    const char* doc = name == "fit"          ? docs.fit
                      : name == "predict"    ? docs.predict
                      : name == "score"      ? docs.score
                      : name == "get_params" ? docs.get_params
                                             : nullptr;
    // A null docstring keeps the shared text. The pointer is stored and not copied, so the strings
    // in docs must outlive the type.
    if (doc != nullptr) entry.ml_doc = doc;
    table->push_back(entry);
  }
  table->push_back({nullptr, nullptr, 0, nullptr});
  // Moved into the list after it is complete: a later push_back could reallocate the entries,
  // while moving the owning pointer leaves them where they are.
  tables->push_back(std::move(table));
  return tables->back()->data();
}

}  // namespace

// Maps each parameter type to its Python counterpart; whatever is not a bool, integer, double or
// string becomes None.
py::object param_to_py(const ml::ParamValue& value) {
  return std::visit(
      [](const auto& x) -> py::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return py::int_(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return py::float_(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return to_py_str(x);
        } else {
          return py::none();
        }
      },
      value);
}

py::dict param_dict(const ml::ParamMap& params) {
  py::dict out;
  // ParamMap keeps its names in ascending byte order: the dict's order.
  for (const auto& [name, value] : params) {
    // PyDict_SetItem takes references of its own, so the temporary key and value may be released
    // at the end of the statement.
    if (PyDict_SetItem(out.ptr(), to_py_str(name).ptr(), param_to_py(value).ptr()) != 0) throw_current();
  }
  return out;
}

// The body of tp_new. Everything that can fail for reasons of user input, conversion and building,
// runs before the allocation, so such an error leaves no half-made object behind.
PyObject* boxed_new(const ClassInfo& info, PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded_call([&]() -> PyObject* {
    KwArgs converted = bind_constructor(info, args, kwargs);
    std::unique_ptr<ml::Estimator> estimator = info.spec.build(converted);
    if (estimator == nullptr) throw std::logic_error(std::string(info.spec.name) + ": no estimator built");
    // tp_alloc returns zeroed memory, so info reads as null until the last assignment, which is
    // what boxed_dealloc relies on.
    PyObject* self = checked(type->tp_alloc(type, 0));
    BoxedObject& o = boxed(self);
    new (&o.borrow) BorrowFlag();
    // Moved after build has read the values; they are kept for repr.
    new (&o.args) KwArgs(std::move(converted));
    new (&o.handle) EstimatorHandle{std::shared_ptr<const ml::Estimator>(std::move(estimator))};
    // Stored as a bare pointer, so the ClassInfo must outlive every object of the class.
    o.info = &info;
    return self;
  });
}

// Picks the method table by score kind, then replaces it with a private copy if the spec has
// docstrings of its own. tp_new comes from the caller because the slot's signature has no room for
// the ClassInfo that boxed_new needs.
py::object make_boxed_type(const ClassInfo& info, newfunc tp_new) {
  if (info.spec.build == nullptr) throw std::logic_error(std::string(info.spec.name) + ": a boxed class needs build");
  PyMethodDef* methods = info.spec.score == ScoreKind::None ? kUnscoredMethods : kScoredMethods;
  if (info.spec.method_docs != nullptr) methods = methods_with_docs(methods, *info.spec.method_docs);
  const PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&boxed_repr)},
      {Py_tp_methods, methods},
  };
  return make_class_type(info.spec, sizeof(BoxedObject), slots);
}

// Returns shared ownership, so the estimator stays valid after the Python object is gone and after
// the borrow here has ended.
std::shared_ptr<const ml::Estimator> boxed_estimator(PyObject* object) {
  BoxedObject& o = boxed(object);
  SharedBorrow borrow(o.borrow);
  return o.handle.estimator;
}

// The caller owns the returned pointer and must delete it; null means that a Python error is set.
// It copies the estimator and not handle.fitted, so a trained model does not come along.
ml::Estimator* clone_boxed_estimator(PyObject* object) noexcept {
  try {
    BoxedObject& o = boxed(object);
    SharedBorrow borrow(o.borrow);
    return o.handle.estimator->clone_box().release();
  } catch (...) {
    set_boundary_error();
    return nullptr;
  }
}

}  // namespace rudivir::python::ml_area
