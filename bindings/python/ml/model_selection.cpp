// cross_val_score, the four splitter classes and the two search classes.
#include "model_selection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/arrays.h"
#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/metrics/scorer.h"
#include "ml/estimator_class.h"
#include "ml/estimator_extraction.h"
#include "ml/selection/cross_validate.h"
#include "ml/selection/kfold.h"
#include "ml/selection/search.h"
#include "ml_error.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python::ml_area {

namespace {

// ---- splitter refusals -------------------------------------------------------------

// The K-fold splitter of cross_val_score and the searches, noting in a flag of
// the caller whether it refused its settings: that refusal is ValueError with
// the splitter's text, unlike the engine's other errors.
class WatchedKFold final : public ml::CrossValidator {
 public:
  // Keeps the address of the caller's flag, so the flag must outlive this splitter and its clones.
  // The callers declare the flag before they build the splitter, and the flag is still alive when
  // the engine call returns.
  WatchedKFold(ml::KFold folds, std::atomic<bool>& refused) : folds_(folds), refused_(&refused) {}

  std::size_t n_splits() const override { return folds_.n_splits(); }
  // Ignores the targets, since K-fold cuts by sample count alone. On failure it sets the flag and
  // passes the error on unchanged; the flag is not cleared here, so one refusal marks the whole
  // call. The store is atomic so that split may run on any thread, and relaxed because the flag
  // carries no other data with it.
  std::expected<ml::Folds, ml::MlError> split(std::size_t n_samples, std::span<const double>) const override {
    auto folds = folds_.split(n_samples);
    if (!folds) refused_->store(true, std::memory_order_relaxed);
    return folds;
  }
  // The copy holds the same flag address, so a refusal met by a clone inside the engine still
  // reaches the caller.
  std::unique_ptr<ml::CrossValidator> clone_box() const override { return std::make_unique<WatchedKFold>(*this); }

 private:
  ml::KFold folds_;
  // Borrowed from the caller and not freed here.
  std::atomic<bool>* refused_;
};

// The ValueError route for splitter errors. It uses message(), while error_from_display uses
// to_string() and RuntimeError, so the two routes differ in text as well as in type.
[[noreturn]] void raise_refusal(const ml::MlError& error) { throw_python(PyExc_ValueError, error.message()); }

// Returns the value or raises. The error alone does not say where it came from, so the flag
// decides: a cv that the K-fold splitter refuses gives ValueError, while a model that fails to fit
// gives RuntimeError. It creates Python exceptions, so it is called after the interpreter lock has
// been taken back.
template <typename T>
T unwrap_selection(std::expected<T, ml::MlError>&& result, const std::atomic<bool>& refused) {
  if (!result) {
    if (refused.load(std::memory_order_relaxed)) raise_refusal(result.error());
    error_from_display(result.error());
  }
  return std::move(*result);
}

// The parameters arrive as plain handles and are converted here and in the helpers below, not by
// pybind11's own casters. The extraction runs inside argument(), which is given the parameter's
// Python name.
std::uint64_t u64_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}
// None means that no value was given, which differs from zero: random_state=0 yields the seed 0,
// random_state=None yields an empty optional.
std::optional<std::uint64_t> optional_u64_arg(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return u64_arg(name, value);
}
// Accepts True and False alone. An int is refused even when it is 0 or 1, so shuffle=1 raises
// instead of being read as true. Comparing with Py_True is enough because Python has just two bool
// objects.
bool bool_arg(std::string_view name, py::handle value) {
  return argument(name, [&] {
    if (!PyBool_Check(value.ptr())) throw_not_instance(value, "bool");
    return value.ptr() == Py_True;
  });
}
std::string str_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// ---- cross_val_score ---------------------------------------------------------------

constexpr std::string_view kCrossValClasses[] = {
    "LinearRegression", "Ridge", "Lasso", "LogisticRegression", "ElasticNet", "RidgeCV", "RidgeClassifier",
    "SGDClassifier", "SGDRegressor", "Perceptron", "BayesianRidge", "ARDRegression", "DecisionTreeClassifier",
    "DecisionTreeRegressor", "RandomForestRegressor", "AdaBoostClassifier", "AdaBoostRegressor",
    "GradientBoostingClassifier", "GradientBoostingRegressor", "HuberRegressor", "RANSACRegressor",
    "TheilSenRegressor", "TweedieRegressor", "PoissonRegressor", "GammaRegressor", "HistGradientBoostingRegressor",
    "HistGradientBoostingClassifier", "DartRegressor", "SVC", "LinearSVC", "SVR", "LinearSVR", "BaggingClassifier",
    "BaggingRegressor", "ExtraTreesRegressor", "StackingRegressor", "VotingRegressor",
};
// The type objects of those classes, read from the module when cross_val_score
// is added (the classes come first in the registration table); a class not
// built stays null. All of them are boxed classes. Interpreter lock held.
std::array<PyObject*, std::size(kCrossValClasses)> g_cross_val_types = {};
PyObject* g_cross_val_score = nullptr;

// Looks up each name of kCrossValClasses on the module and keeps the type object for
// accepted_by_cross_val. The classes must have been bound before this runs: a name that is absent
// leaves its slot null, and cross_val_score then refuses estimators of that class.
void collect_cross_val_types(py::module_& module) {
  for (std::size_t i = 0; i < std::size(kCrossValClasses); ++i) {
    // On a repeated call the filled slots stay as they are, so no second reference is taken; the
    // empty ones are looked up again.
    if (g_cross_val_types[i] != nullptr) continue;
    // PyObject_GetAttrString needs a null-terminated string, which a string_view does not promise
    // in general.
    const std::string name(kCrossValClasses[i]);
    PyObject* type = PyObject_GetAttrString(module.ptr(), name.c_str());
    if (type == nullptr) {
      // The failed lookup leaves an AttributeError pending. It has to be cleared, or a later
      // Python call would report it as its own failure.
      PyErr_Clear();
      continue;
    }
    if (PyType_Check(type)) {
      g_cross_val_types[i] = type;  // kept for the process, as the type is
    } else {
      // The lookup returned a new reference; an attribute that is not a type is not kept, so that
      // reference is given back.
      Py_DECREF(type);
    }
  }
}

// Accepts instances of the collected classes and of Python subclasses of them, because
// PyObject_TypeCheck follows inheritance. RandomForestClassifier, for example, is refused: it is
// bound as a concrete class and is not in the list.
bool accepted_by_cross_val(py::handle estimator) {
  for (PyObject* type : g_cross_val_types) {
    if (type != nullptr && PyObject_TypeCheck(estimator.ptr(), reinterpret_cast<PyTypeObject*>(type))) return true;
  }
  return false;
}

// Converts the arguments, checks the estimator's class, runs the engine without the interpreter
// lock and returns one score per fold. Because the conversions come first, a malformed array or cv
// is reported before an unsuitable estimator.
py::object cross_val_score(py::handle estimator, py::handle x, py::handle y, py::handle cv, py::handle scoring) {
  // xs and ys are read through matrix() and vector() while the lock is released, so these two
  // objects have to stay alive until the engine call is over.
  const ArrayArg xs = matrix_arg("x", x);
  const ArrayArg ys = vector_arg("y", y);
  const std::uint64_t n_splits = u64_arg("cv", cv);
  const std::string scorer = str_arg("scoring", scoring);
  // This has to come before boxed_estimator, which is thereby called just for objects of the
  // collected boxed classes.
  if (!accepted_by_cross_val(estimator)) {
    throw_python(PyExc_TypeError,
                 "cross_val_score requires a supervised estimator with Mutex<SupervisedState> inner field");
  }
  // The unfitted estimator is immutable: it is lent as it is, and the object's
  // fitted model is neither read nor changed.
  const std::shared_ptr<const ml::Estimator> template_estimator = boxed_estimator(estimator.ptr());
  // Declared before the splitter that points to it, and therefore destroyed after it.
  std::atomic<bool> refused{false};
  // Shuffled with the fixed seed 0, which makes repeated calls comparable. The search classes
  // build ml::KFold from cv alone, so their folds are not the same as these for the same data.
  const WatchedKFold folds(ml::KFold(n_splits, true, std::uint64_t{0}), refused);
  std::expected<std::vector<double>, ml::MlError> scores;
  {
    // The lock is released for this block alone. The outcome goes into a variable outside it,
    // because raising an error and building the result array both need the lock.
    GilRelease unlocked;
    scores = ml::cross_val_score(*template_estimator, xs.matrix(), ys.vector(), folds, scorer);
  }
  return vector_from(unwrap_selection(std::move(scores), refused));
}

// ---- splitters ---------------------------------------------------------------------

// The index ints of one split call, each made once and shared by every list
// of the call. Int k is made with uses(k) more references, one per list slot
// that will hold it; until the slots are filled (handed_over) the destructor
// takes those back, so a failed call leaks nothing. Small ints are shared with
// the whole interpreter: the interpreter lock is held throughout.
template <typename Uses>
class SharedInts {
 public:
  // Reserves room for all n ints up front. add raises the reference count before it stores the
  // pointer, so a failed growth of the vector in between would lose those references. The reserve
  // also keeps data() stable while ints are added.
  explicit SharedInts(std::size_t n, Uses uses) : uses_(std::move(uses)) { items_.reserve(n); }
  // A copy would give back the same references a second time.
  SharedInts(const SharedInts&) = delete;
  SharedInts& operator=(const SharedInts&) = delete;
  // Take an int that five lists will hold: it is created with count 1 and add raises that to 6.
  // After handed_over the destructor drops its own reference and leaves 5, one per list slot.
  // Without handed_over it first takes the 5 back and then drops the last one, which frees the
  // int.
  ~SharedInts() {
    for (std::size_t k = 0; k < items_.size(); ++k) {
      if (!handed_over_) Py_SET_REFCNT(items_[k], Py_REFCNT(items_[k]) - static_cast<Py_ssize_t>(uses_(k)));
      Py_DECREF(items_[k]);
    }
  }

  // items_.size() is read before the push, so it is the position the new int will take. uses_ is
  // asked by that position and not by the int's value; the two differ when the values are added in
  // shuffled order.
  void add(std::size_t value) {
    PyObject* item = checked(PyLong_FromSize_t(value));
    Py_SET_REFCNT(item, Py_REFCNT(item) + static_cast<Py_ssize_t>(uses_(items_.size())));
    items_.push_back(item);
  }
  // Position k holds the k-th int added. The fills copy these pointers without touching reference
  // counts, since the counts were raised in add.
  PyObject* const* data() const { return items_.data(); }
  // To be called once the slots are filled: from then on the extra references belong to the lists,
  // and the destructor must not take them back.
  void handed_over() { handed_over_ = true; }

 private:
  Uses uses_;
  std::vector<PyObject*> items_;
  bool handed_over_ = false;
};

// Lets callers pass a lambda as the second argument, whose type cannot be written out as a
// template argument.
template <typename Uses>
SharedInts(std::size_t, Uses) -> SharedInts<Uses>;

// The lists of one split call, made with the interpreter lock and hidden from
// the cycle collector until they are complete: no other thread can reach them,
// so their slots are filled by plain stores without the lock, on the pool.
class ListBatch {
 public:
  ListBatch() = default;
  // Two batches with the same pointers would release each list twice.
  ListBatch(const ListBatch&) = delete;
  ListBatch& operator=(const ListBatch&) = delete;
  // pairs() leaves null in place of each list it has handed to a tuple, hence the XDECREF. Lists
  // still held here are released, which covers a call that fails half way; deallocating a list
  // accepts slots that are still null.
  ~ListBatch() {
    for (PyObject* list : lists_) Py_XDECREF(list);
  }

  // A new list of `size` empty slots.
  PyObject** add(std::size_t size) {
    // Makes room before the list exists, so the push_back below cannot throw and lose a list that
    // nothing owns yet.
    lists_.reserve(lists_.size() + 1);
    PyObject* list = checked(PyList_New(static_cast<Py_ssize_t>(size)));
    // A new list is tracked at once, and its slots are still null. While it is untracked, neither
    // a collection nor gc.get_objects can come across it in that state.
    PyObject_GC_UnTrack(list);
    lists_.push_back(list);
    // The raw slot array, valid as long as the list is not resized, which nothing here does. For a
    // list of size zero it may be null, and then no slot is written.
    return reinterpret_cast<PyListObject*>(list)->ob_item;
  }

  // Runs fill(t) for t below `tasks` without the interpreter lock.
  template <typename Fill>
  void fill(std::size_t tasks, Fill&& fill) {
    // The tasks run without the lock, so a fill may store pointers but must not create Python
    // objects or change reference counts.
    GilRelease unlocked;
    ml::parallel::for_each(tasks, fill);
  }

  // The lists, added in (train, test) order per fold, as a list of tuples.
  py::list pairs() {
    // All slots must be filled by now, since the collector and other threads may visit the lists
    // from here on.
    for (PyObject* list : lists_) PyObject_GC_Track(list);
    // Lists come in twos: with three folds there are six, and fold k has its training list at 2k
    // and its test list at 2k + 1.
    const std::size_t folds = lists_.size() / 2;
    py::list out = py::reinterpret_steal<py::list>(checked(PyList_New(static_cast<Py_ssize_t>(folds))));
    for (std::size_t k = 0; k < folds; ++k) {
      PyObject* pair = checked(PyTuple_New(2));
      // PyTuple_SET_ITEM takes over the reference, so the entry is set to null in the same step.
      // If creating a later tuple fails, the lists already moved are released through their tuples
      // and the rest by the destructor, each once.
      PyTuple_SET_ITEM(pair, 0, std::exchange(lists_[2 * k], nullptr));
      PyTuple_SET_ITEM(pair, 1, std::exchange(lists_[2 * k + 1], nullptr));
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), pair);
    }
    return out;
  }

 private:
  std::vector<PyObject*> lists_;
};

// Slots per task of the fills: the lists' fresh pages are first touched by the
// tasks, so that work is spread over the pool rather than over one task a list.
constexpr std::size_t kFillPiece = std::size_t{1} << 16;

// Runs of ints copied into list slots, cut into pieces of at most kFillPiece
// and copied on the pool.
class RunCopies {
 public:
  // Records the pieces; nothing is copied until run. A run of 150000 entries becomes pieces of
  // 65536, 65536 and 18928. A run of zero entries records none, so memcpy is not reached with the
  // null slots of an empty list.
  void add(PyObject** slots, PyObject* const* items, std::size_t count) {
    for (std::size_t at = 0; at < count; at += kFillPiece)
      pieces_.push_back({slots + at, items + at, std::min(kFillPiece, count - at)});
  }
  // The pieces recorded by one caller cover separate slots, so the tasks can finish in any order
  // without locking.
  void run(ListBatch& lists) {
    lists.fill(pieces_.size(), [&](std::size_t p) {
      const Piece& piece = pieces_[p];
      // Copies the bare pointers. This is correct because SharedInts has already counted one
      // reference for each slot.
      std::memcpy(piece.slots, piece.items, piece.count * sizeof(PyObject*));
    });
  }

 private:
  struct Piece {
    PyObject** slots;
    PyObject* const* items;
    std::size_t count;
  };
  std::vector<Piece> pieces_;
};

// K-fold runs: the ints are made in fold order, so that every list is a copy
// of one or two runs of them, and every int is listed once per fold.
py::list runs_to_py(const ml::FoldRuns& runs) {
  // order holds the sample indices fold after fold, and bounds has one entry more than there are
  // folds: fold f owns the positions from bounds[f] up to, but not including, bounds[f + 1].
  const std::size_t n = runs.order.size();
  const std::size_t k = runs.bounds.size() - 1;
  ListBatch lists;
  std::vector<PyObject**> slots;
  for (std::size_t f = 0; f < k; ++f) {
    const std::size_t size = runs.bounds[f + 1] - runs.bounds[f];
    // The training list is added before the test list, which is the order pairs() expects; slots
    // therefore has fold f at 2f and 2f + 1.
    slots.push_back(lists.add(n - size));
    slots.push_back(lists.add(size));
  }
  // Each sample is in the test list of one fold and in the training lists of the other k - 1,
  // which makes k references.
  SharedInts ints(n, [k](std::size_t) { return k; });
  // Added in fold order and not by value, so that a test fold is one unbroken stretch of the
  // pointer array.
  for (std::size_t value : runs.order) ints.add(value);
  RunCopies copies;
  // With six samples and bounds 0, 2, 4, 6, fold 1 tests positions 2 and 3. Its training list
  // takes positions 0 and 1 into slots 0 and 1, then positions 4 and 5 into slots 2 and 3. The
  // first fold has nothing before its test run and the last has nothing after it; those runs are
  // empty and add records no piece.
  for (std::size_t f = 0; f < k; ++f) {
    const std::size_t start = runs.bounds[f];
    const std::size_t end = runs.bounds[f + 1];
    copies.add(slots[2 * f + 1], ints.data() + start, end - start);
    copies.add(slots[2 * f], ints.data(), start);
    // The run before the test fold has filled exactly start slots, so the second run continues at
    // that slot.
    copies.add(slots[2 * f] + start, ints.data() + end, n - end);
  }
  copies.run(lists);
  // Follows run, when the slots really hold the pointers.
  ints.handed_over();
  return lists.pairs();
}

// Time-series windows: every list is one run of consecutive ints.
py::list windows_to_py(const std::vector<ml::Window>& windows) {
  // low and high become the range of indices that the windows touch, so ints are made just for
  // that range. With a limited training size and late windows, the early samples need none.
  std::size_t low = SIZE_MAX;
  std::size_t high = 0;
  for (const ml::Window& w : windows) {
    low = std::min(low, w.train_begin);
    high = std::max(high, w.test_end);
  }
  // Without windows low would still be SIZE_MAX and the subtractions below would wrap around; this
  // makes the range empty.
  if (windows.empty()) low = high = 0;
  ListBatch lists;
  std::vector<PyObject**> slots;
  // How many lists hold each int: +1 where a run starts, -1 past its end.
  std::vector<std::int64_t> steps(high - low + 1, 0);
  // Take training [0, 2) with test [2, 4), and training [0, 4) with test [4, 6). The steps come
  // out as +2 at 0, 0 at 2, -1 at 4 and -1 at 6. Their running sum is 2 for the ints 0 to 3 and 1
  // for 4 and 5, which is the number of lists holding each.
  for (const ml::Window& w : windows) {
    slots.push_back(lists.add(w.train_end - w.train_begin));
    slots.push_back(lists.add(w.test_end - w.test_begin));
    for (const auto& [begin, end] : {std::pair{w.train_begin, w.train_end}, std::pair{w.test_begin, w.test_end}}) {
      ++steps[begin - low];
      // An end may equal high, one past the last int; steps has one extra entry for that case.
      --steps[end - low];
    }
  }
  // Turns the steps into counts by a running sum. An int lying in a gap can have the count 0: it
  // is still made, so that positions stay equal to index minus low, and is freed when SharedInts
  // goes away.
  std::vector<std::size_t> uses(high - low);
  std::int64_t running = 0;
  for (std::size_t k = 0; k < uses.size(); ++k) {
    running += steps[k];
    uses[k] = static_cast<std::size_t>(running);
  }
  // The lambda reads uses by reference, and uses is declared earlier, so it is still there when
  // the SharedInts destructor asks for the counts.
  SharedInts ints(uses.size(), [&](std::size_t k) { return uses[k]; });
  for (std::size_t i = low; i < high; ++i) ints.add(i);
  RunCopies copies;
  for (std::size_t f = 0; f < windows.size(); ++f) {
    const ml::Window& w = windows[f];
    // The ints start at low, so an index is turned into a position by subtracting low.
    copies.add(slots[2 * f], ints.data() + (w.train_begin - low), w.train_end - w.train_begin);
    copies.add(slots[2 * f + 1], ints.data() + (w.test_begin - low), w.test_end - w.test_begin);
  }
  copies.run(lists);
  ints.handed_over();
  return lists.pairs();
}

// Folds from each sample's test fold: training lists ascend, and so do test
// lists unless `test_orders` gives their order. Every int is listed once per fold.
// The samples are cut into pieces of kFillPiece; a first pass counts each
// piece's samples per fold, so that every (fold, piece) task knows where its
// entries start.
py::list assignment_to_py(const std::vector<std::size_t>& fold_of, std::size_t n_splits,
                          const std::vector<std::vector<std::size_t>>* test_orders = nullptr) {
  const std::size_t n = fold_of.size();
  // Rounded up: 150000 samples make 3 pieces, and zero samples make none.
  const std::size_t pieces = (n + kFillPiece - 1) / kFillPiece;
  // tested[p * n_splits + f]: samples of fold f in the pieces before p (then, at
  // p = pieces, in all of them).
  std::vector<std::size_t> tested((pieces + 1) * n_splits, 0);
  {
    // Counting reads plain C++ data, so it can run on the pool without the lock.
    GilRelease unlocked;
    ml::parallel::for_each(pieces, [&](std::size_t p) {
      // Piece p counts into row p + 1, a row no other task writes. Row 0 stays zero, which is the
      // right start for the first piece. The values in fold_of must be below n_splits, as they
      // index into the row.
      std::size_t* count = tested.data() + (p + 1) * n_splits;
      const std::size_t end = std::min(n, (p + 1) * kFillPiece);
      for (std::size_t i = p * kFillPiece; i < end; ++i) ++count[fold_of[i]];
    });
  }
  // Adds the rows up, so that a count per piece becomes a count of all pieces before it. If fold 0
  // has 3 samples in the first piece and 5 in the second, its column reads 0, 3, 8.
  for (std::size_t p = 1; p <= pieces; ++p)
    for (std::size_t f = 0; f < n_splits; ++f) tested[p * n_splits + f] += tested[(p - 1) * n_splits + f];
  ListBatch lists;
  std::vector<PyObject**> slots;
  for (std::size_t f = 0; f < n_splits; ++f) {
    // The last row holds the totals, which are the sizes of the test lists.
    const std::size_t test_size = tested[pieces * n_splits + f];
    slots.push_back(lists.add(n - test_size));
    slots.push_back(lists.add(test_size));
  }
  // One reference for the fold that tests the sample and n_splits - 1 for the folds that train on
  // it.
  SharedInts ints(n, [n_splits](std::size_t) { return n_splits; });
  // Added in ascending order, so items[i] is the int i and a sample index can be used directly.
  for (std::size_t i = 0; i < n; ++i) ints.add(i);
  PyObject* const* items = ints.data();
  // Tasks [0, n_splits * pieces): the training entries of one fold in one piece
  // (and its test entries when they ascend); then, with `test_orders`, the test
  // lists in pieces of their own.
  std::vector<std::pair<std::size_t, std::size_t>> ordered;  // (fold, first entry)
  // Ordered test lists cannot be written along with the training entries, because their order is
  // unrelated to the pieces of samples. They get tasks of their own, cut to the same size.
  if (test_orders != nullptr) {
    for (std::size_t f = 0; f < n_splits; ++f)
      for (std::size_t at = 0; at < (*test_orders)[f].size(); at += kFillPiece) ordered.emplace_back(f, at);
  }
  lists.fill(n_splits * pieces + ordered.size(), [&](std::size_t t) {
    // Task numbers beyond the (fold, piece) grid stand for entries of ordered.
    if (t >= n_splits * pieces) {
      const auto [f, at] = ordered[t - n_splits * pieces];
      const std::vector<std::size_t>& order = (*test_orders)[f];
      const std::size_t end = std::min(order.size(), at + kFillPiece);
      PyObject** test = slots[2 * f + 1];
      // The slot follows the order the caller gave, while the int is found by the sample index
      // stored there.
      for (std::size_t k = at; k < end; ++k) test[k] = items[order[k]];
      return;
    }
    // With 3 pieces, task 7 is fold 2, piece 1. Without samples pieces is zero, but then the grid
    // has no tasks and this division is not reached.
    const std::size_t f = t / pieces;
    const std::size_t p = t % pieces;
    const std::size_t begin = p * kFillPiece;
    const std::size_t end = std::min(n, begin + kFillPiece);
    // The fold's test samples in earlier pieces. The other begin - before samples ahead of this
    // piece are training entries, so the training writes start there: at begin 65536 with 13000
    // test samples before it, the first training slot is 52536.
    const std::size_t before = tested[p * n_splits + f];
    PyObject** train = slots[2 * f] + (begin - before);
    if (test_orders == nullptr) {
      PyObject** test = slots[2 * f + 1] + before;
      // Each sample moves one of the two pointers forward. Tasks of the same fold do not collide,
      // because each starts where the counts say the previous piece ends.
      for (std::size_t i = begin; i < end; ++i) *(fold_of[i] == f ? test++ : train++) = items[i];
      return;
    }
    // With given test orders the test list is filled by the other tasks, and this one writes
    // training entries alone.
    for (std::size_t i = begin; i < end; ++i) {
      if (fold_of[i] != f) *train++ = items[i];
    }
  });
  ints.handed_over();
  return lists.pairs();
}

// For the split methods, where the splitter itself is the source of the error. No flag is needed
// there, and each error becomes ValueError.
template <typename T>
T split_or_refuse(std::expected<T, ml::MlError>&& result) {
  if (!result) raise_refusal(result.error());
  return std::move(*result);
}

// The repr methods print the lower-case words, not Python's True and False.
const char* flag_text(bool value) { return value ? "true" : "false"; }

// The C++ side of a Python KFold: just its settings. Nothing is split when it is built, and an
// error that the engine returns for the settings is raised by split. The three structs below
// follow the same pattern.
struct KFoldObject {
  ml::KFold settings;
};
struct StratifiedKFoldObject {
  ml::StratifiedKFold settings;
};
struct GroupKFoldObject {
  ml::GroupKFold settings;
};
struct TimeSeriesSplitObject {
  ml::TimeSeriesSplit settings;
};

// One holder per class. The functions below pass get_or_create a lambda that builds the class, and
// add_model_selection binds the type they return under the row's name.
ClassType kfold_class{"KFold"};
ClassType stratified_class{"StratifiedKFold"};
ClassType group_class{"GroupKFold"};
ClassType time_series_class{"TimeSeriesSplit"};

constexpr const char* kShuffledArgs =
    "Args:\n"
    "    n_splits: Number of folds (default 5).\n"
    "    shuffle: Whether to shuffle before splitting (default False).\n"
    "    random_state: Random seed (None = non-deterministic).";

// Builds the Python class KFold. Its methods take handles and convert them with the helpers above,
// then run the engine without the lock and turn the outcome into lists with runs_to_py. The other
// splitter classes are built the same way and differ in which function makes the lists.
py::handle kfold_type(py::module_& module) {
  return kfold_class.get_or_create([&] {
    DocOptions options;
    py::class_<KFoldObject> cls(module, "KFold",
                                signature_doc("KFold", "n_splits=5, shuffle=False, random_state=None",
                                              std::string("K-Fold cross-validation splitter.\n\n") + kShuffledArgs)
                                    .c_str());
    cls.def(py::init([](py::handle n_splits, py::handle shuffle, py::handle random_state) {
              // Converted in separate statements, so that with several bad arguments the first one
              // in the signature is reported; the order of evaluation inside a call's argument
              // list is not fixed.
              const std::uint64_t n = u64_arg("n_splits", n_splits);
              const bool s = bool_arg("shuffle", shuffle);
              return KFoldObject{ml::KFold(n, s, optional_u64_arg("random_state", random_state))};
            }),
            py::arg("n_splits") = 5, py::arg("shuffle") = false, py::arg("random_state") = py::none(),
            signature_doc("__init__", "self, n_splits=5, shuffle=False, random_state=None").c_str());
    cls.def(
        "split",
        [](const KFoldObject& self, py::handle n_samples) {
          const std::uint64_t n = u64_arg("n_samples", n_samples);
          std::expected<ml::FoldRuns, ml::MlError> runs;
          {
            GilRelease unlocked;
            // Yields the sample order and the fold bounds, not finished lists, so that each int
            // object is made once and shared by the folds.
            runs = self.settings.runs(n);
          }
          return runs_to_py(split_or_refuse(std::move(runs)));
        },
        py::arg("n_samples"),
        signature_doc("split", "$self, n_samples", "Generate (train, test) index splits.").c_str());
    // Shows n_splits and shuffle; random_state is left out, so two differently seeded splitters
    // print alike.
    cls.def("__repr__", [](const KFoldObject& self) {
      return "KFold(n_splits=" + std::to_string(self.settings.n_splits()) +
             ", shuffle=" + flag_text(self.settings.shuffle()) + ")";
    });
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

py::handle stratified_type(py::module_& module) {
  return stratified_class.get_or_create([&] {
    DocOptions options;
    py::class_<StratifiedKFoldObject> cls(
        module, "StratifiedKFold",
        signature_doc("StratifiedKFold", "n_splits=5, shuffle=False, random_state=None",
                      std::string("Stratified K-Fold: preserves class proportions.\n\n") + kShuffledArgs)
            .c_str());
    cls.def(py::init([](py::handle n_splits, py::handle shuffle, py::handle random_state) {
              const std::uint64_t n = u64_arg("n_splits", n_splits);
              const bool s = bool_arg("shuffle", shuffle);
              // The braces follow the member order of ml::StratifiedKFold, with the seed first,
              // and not the order of the Python arguments.
              return StratifiedKFoldObject{{optional_u64_arg("random_state", random_state), n, s}};
            }),
            py::arg("n_splits") = 5, py::arg("shuffle") = false, py::arg("random_state") = py::none(),
            signature_doc("__init__", "self, n_splits=5, shuffle=False, random_state=None").c_str());
    cls.def(
        "split",
        [](const StratifiedKFoldObject& self, py::handle y) {
          const ArrayArg labels = vector_arg("y", y);
          const ml::VectorView v = labels.vector();
          std::expected<std::vector<std::vector<std::size_t>>, ml::MlError> tests;
          // Sized here and filled below with the inverse of the test lists: for each sample, the
          // fold that tests it.
          std::vector<std::size_t> fold_of(v.size);
          {
            GilRelease unlocked;
            // A strided view is gathered first; a contiguous one is read in place.
            std::vector<double> gathered;
            // The engine wants contiguous labels. A column taken from a wider array has a stride
            // other than 1 and is copied element by element through the view, which applies the
            // stride.
            if (v.stride != 1) {
              gathered.resize(v.size);
              for (std::size_t i = 0; i < v.size; ++i) gathered[i] = v[i];
            }
            // The result consists of index lists and does not point into the labels, so gathered
            // may end with this block.
            tests = self.settings.tests(v.stride == 1 ? std::span<const double>(v.data, v.size)
                                                      : std::span<const double>(gathered));
            // Every sample is in exactly one test list.
            if (tests) {
              // Skipped on an error; the refusal is raised further down, once the lock is held
              // again.
              for (std::size_t f = 0; f < tests->size(); ++f) {
                for (std::size_t i : (*tests)[f]) fold_of[i] = f;
              }
            }
          }
          const auto test_lists = split_or_refuse(std::move(tests));
          // Hands over both forms: fold_of decides the training entries, and test_lists gives the
          // test lists in the order the engine chose. The fold count is taken from the lists
          // themselves.
          return assignment_to_py(fold_of, test_lists.size(), &test_lists);
        },
        py::arg("y"),
        signature_doc("split", "$self, y", "Generate (train, test) index splits preserving class proportions.")
            .c_str());
    cls.def("__repr__", [](const StratifiedKFoldObject& self) {
      return "StratifiedKFold(n_splits=" + std::to_string(self.settings.n_splits) +
             ", shuffle=" + flag_text(self.settings.shuffle) + ")";
    });
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

// Reads the group labels as 64-bit ints. A list is read in place, which saves making an owned
// reference per item; another sequence is first turned into a vector of owned objects and
// converted after that.
std::vector<std::int64_t> groups_arg(py::handle groups) {
  return argument("groups", [&] {
    PyObject* o = groups.ptr();
    if (PyList_Check(o)) {
      // Read in place: the size is read again at every step, as a list
      // iterator does, since an item's __index__ may change the list.
      std::vector<std::int64_t> out;
      out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        PyObject* item = PyList_GET_ITEM(o, i);
        // For an exact int no Python code runs during the conversion, so the borrowed pointer
        // cannot become invalid. Subclasses of int take the other branch.
        if (PyLong_CheckExact(item)) {
          const long v = PyLong_AsLong(item);
          // -1 is a legal label as well as the error value, so the pending exception has to be
          // checked too.
          if (v == -1 && PyErr_Occurred()) throw_current();
          out.push_back(v);
        } else {
          // An __index__ method may remove the item from the list, so a reference is held while
          // the item is being converted.
          out.push_back(extract_i64(py::reinterpret_borrow<py::object>(item)));
        }
      }
      return out;
    }
    std::vector<py::object> items = sequence_items(groups);
    std::vector<std::int64_t> out;
    out.reserve(items.size());
    for (const py::object& item : items) out.push_back(extract_i64(item));
    return out;
  });
}

py::handle group_type(py::module_& module) {
  return group_class.get_or_create([&] {
    DocOptions options;
    py::class_<GroupKFoldObject> cls(module, "GroupKFold",
                                     signature_doc("GroupKFold", "n_splits=5",
                                                   "Group K-Fold: no group appears in both train and test.\n\n"
                                                   "Args:\n"
                                                   "    n_splits: Number of folds (default 5).")
                                         .c_str());
    cls.def(py::init([](py::handle n_splits) { return GroupKFoldObject{{u64_arg("n_splits", n_splits)}}; }),
            py::arg("n_splits") = 5, signature_doc("__init__", "self, n_splits=5").c_str());
    cls.def(
        "split",
        [](const GroupKFoldObject& self, py::handle n_samples, py::handle groups) {
          const std::uint64_t n = u64_arg("n_samples", n_samples);
          const std::vector<std::int64_t> labels = groups_arg(groups);
          std::expected<std::vector<std::size_t>, ml::MlError> assigned;
          {
            GilRelease unlocked;
            // The labels were copied into a vector of our own, so they can be read without the
            // lock.
            assigned = self.settings.assign(n, labels);
          }
          // No test orders are passed, so the test lists ascend like the training lists. The fold
          // numbers in assigned index rows of n_splits entries there and must be below n_splits.
          return assignment_to_py(split_or_refuse(std::move(assigned)), self.settings.n_splits);
        },
        py::arg("n_samples"), py::arg("groups"),
        signature_doc("split", "$self, n_samples, groups", "Generate (train, test) splits based on group labels.")
            .c_str());
    cls.def("__repr__", [](const GroupKFoldObject& self) {
      return "GroupKFold(n_splits=" + std::to_string(self.settings.n_splits) + ")";
    });
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

py::handle time_series_type(py::module_& module) {
  return time_series_class.get_or_create([&] {
    DocOptions options;
    py::class_<TimeSeriesSplitObject> cls(
        module, "TimeSeriesSplit",
        signature_doc("TimeSeriesSplit", "n_splits=5, max_train_size=None, test_size=None, gap=0",
                      "Time-series cross-validation with expanding training window.\n\n"
                      "Args:\n"
                      "    n_splits: Number of folds (default 5).\n"
                      "    max_train_size: Maximum training set size (None = unlimited).\n"
                      "    test_size: Test set size (None = auto).\n"
                      "    gap: Gap between train and test (default 0).")
            .c_str());
    cls.def(py::init([](py::handle n_splits, py::handle max_train_size, py::handle test_size, py::handle gap) {
              // As in KFold, separate statements keep the errors in the order of the signature.
              const std::uint64_t n = u64_arg("n_splits", n_splits);
              const std::optional<std::uint64_t> max_train = optional_u64_arg("max_train_size", max_train_size);
              const std::optional<std::uint64_t> test = optional_u64_arg("test_size", test_size);
              const std::uint64_t g = u64_arg("gap", gap);
              // The member order of ml::TimeSeriesSplit again differs from the Python signature:
              // the training limit and test size come before n_splits and gap.
              return TimeSeriesSplitObject{{max_train, test, n, g}};
            }),
            py::arg("n_splits") = 5, py::arg("max_train_size") = py::none(), py::arg("test_size") = py::none(),
            py::arg("gap") = 0,
            signature_doc("__init__", "self, n_splits=5, max_train_size=None, test_size=None, gap=0").c_str());
    cls.def(
        "split",
        [](const TimeSeriesSplitObject& self, py::handle n_samples) {
          const std::uint64_t n = u64_arg("n_samples", n_samples);
          std::expected<std::vector<ml::Window>, ml::MlError> windows;
          {
            GilRelease unlocked;
            windows = self.settings.windows(n);
          }
          // Each window has one run for training and one for testing, which is why this class
          // needs the counting in windows_to_py: a sample may be in several lists or in none.
          return windows_to_py(split_or_refuse(std::move(windows)));
        },
        py::arg("n_samples"),
        signature_doc("split", "$self, n_samples", "Generate (train, test) splits preserving temporal order.")
            .c_str());
    // Shows n_splits alone, even when a gap or sizes were set.
    cls.def("__repr__", [](const TimeSeriesSplitObject& self) {
      return "TimeSeriesSplit(n_splits=" + std::to_string(self.settings.n_splits) + ")";
    });
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

// ---- searches ----------------------------------------------------------------------

// Bool, then a 64-bit int (ints and __index__ objects), then a float (an int
// beyond 64 bits lands here), then str, then None.
ml::ParamValue grid_value(py::handle item) {
  PyObject* o = item.ptr();
  // Has to be tested before the ints: bool is a subclass of int, and True would otherwise become
  // the number 1.
  if (PyBool_Check(o)) return o == Py_True;
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    // Null when the object's __index__ fails; the error is cleared below and the value gets its
    // chance as a float.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (index) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
      // For 2**70 overflow is set, so the value goes on to the float branch and becomes about
      // 1.18e21. A genuine -1 is kept, since no exception is pending then.
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(v);
    }
    PyErr_Clear();
  }
  // Strings and None are kept away from the float conversion, which would fail on them. Other
  // objects pass here if Python can turn them into a float, and otherwise reach the TypeError at
  // the end.
  if (!PyUnicode_Check(o) && o != Py_None) {
    const double f = PyFloat_AsDouble(o);
    // -1.0 doubles as the error value, so it counts as a failure just when an exception is
    // pending.
    if (!(f == -1.0 && PyErr_Occurred())) return f;
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return extract_string(item);
  if (o == Py_None) return ml::ParamNull{};
  std::string name = type_name(item);
  if (name.empty()) name = "unknown";
  throw_python(PyExc_TypeError, "unsupported parameter value type: " + name);
}

// Turns a dict of lists into the engine's grid. Keys must be strings. Values must be lists or
// subclasses of list, so a tuple such as (0.1, 1.0) is refused with the key in the message, and so
// is a single number.
ml::ParamGrid param_grid_from_py(const py::dict& dict) {
  ml::ParamGrid grid;
  walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
    std::string name = extract_string(key);
    if (!PyList_Check(value)) {
      std::string type = type_name(value);
      if (type.empty()) type = "unknown";
      throw_python(PyExc_TypeError, "param_grid values must be lists, got " + type + " for key '" + name + "'");
    }
    std::vector<ml::ParamValue> values;
    const Py_ssize_t n = PyList_GET_SIZE(value);
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Holds the item while grid_value runs, since that may call the item's own __index__ or
      // __float__.
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value, i));
      values.push_back(grid_value(item));
    }
    grid.insert_or_assign(std::move(name), std::move(values));
  });
  return grid;
}

// What both search classes share: the settings taken when the object is built and the slot for the
// outcome. fit works on a clone of the estimator and fills the slot; predict, the result
// properties and the repr read the slot.
struct SearchObject {
  std::unique_ptr<ml::Estimator> estimator;  // the template of every candidate, never changed
  std::string estimator_class;               // its Python class name
  ml::ParamGrid grid;
  std::string scoring;
  std::size_t cv = 5;
  // Empty until a fit succeeds. A fit that fails leaves it as it was, so an earlier result stays
  // readable.
  ml::FittedSlot<ml::SearchResult> result;
};
struct GridObject : SearchObject {};
struct RandomObject : SearchObject {
  std::size_t n_iter = 10;
  // An empty optional means that no seed was given.
  std::optional<std::uint64_t> random_state;
};

// What a search reads for its run: copies of the arrays, owned by the call, so
// that the search runs without the interpreter lock on data no Python code can
// change under it.
struct OwnedData {
  ml::Matrix x;
  std::vector<double> y;
};

// Reads y element by element through the view, so a strided array comes out contiguous.
OwnedData copy_data(const ArrayArg& x, const ArrayArg& y) {
  OwnedData data{ml::Matrix::copy_of(x.matrix()), std::vector<double>(y.vector().size)};
  const ml::VectorView v = y.vector();
  for (std::size_t i = 0; i < v.size; ++i) data.y[i] = v[i];
  return data;
}

// The candidates of a search, each one the estimator applies, made before any runs.
template <typename Search>
std::vector<ml::ParamMap> settable_candidates(const SearchObject& self, const Search& search) {
  // Raises if the engine cannot produce the candidates, before any model is fitted. The list is
  // then adjusted in place by make_candidates_settable and returned.
  std::vector<ml::ParamMap> candidates = unwrap_ml(search.candidates());
  make_candidates_settable(*self.estimator, self.estimator_class, candidates);
  return candidates;
}

// The common body of both fit methods. It converts and checks the data, builds the candidates,
// runs the search without the lock and stores the result. search is taken by value and its
// splitter points to refused, so that flag belongs to the caller, which outlasts this call.
template <typename Search>
void run_fit(SearchObject& self, Search search, std::atomic<bool>& refused, py::handle x, py::handle y) {
  const ArrayArg xs = matrix_arg("x", x);
  const ArrayArg ys = vector_arg("y", y);
  // The data and scorer checks of the search come first, as a fit makes them.
  unwrap_ml(ml::check_consistent_length(xs.matrix(), ys.vector()));
  // Called for its error alone: an unknown scoring name is reported here, before any candidate is
  // built.
  static_cast<void>(unwrap_ml(ml::get_scorer(search.scoring)));
  // Needs the lock, as it may raise Python exceptions, and so stands outside the block below.
  std::vector<ml::ParamMap> candidates = settable_candidates(self, search);
  std::expected<ml::SearchResult, ml::MlError> result;
  {
    GilRelease unlocked;
    const OwnedData data = copy_data(xs, ys);
    // Gets the prepared candidates instead of making its own, so what runs is exactly the list
    // that was checked.
    result = search.fit_candidates(data.x.view(), ml::VectorView::of(data.y), std::move(candidates));
  }
  ml::SearchResult done = unwrap_selection(std::move(result), refused);
  // The last step: whatever throws above leaves the previous result in place.
  self.result.store(std::make_unique<ml::SearchResult>(std::move(done)));
}

// The result, or RuntimeError `not_fitted`.
std::shared_ptr<const ml::SearchResult> result_of(const SearchObject& self, const std::string& not_fitted) {
  // The shared pointer keeps this result alive for the caller even if another thread's fit
  // replaces it in the slot meanwhile.
  std::shared_ptr<const ml::SearchResult> result = self.result.load();
  if (!result) throw_python(PyExc_RuntimeError, not_fitted);
  return result;
}

// Shared by both classes. The array is converted first, so a bad x is reported even on an unfitted
// search. The message for the unfitted case is built from name and differs from the one the result
// properties use.
py::object search_predict(const SearchObject& self, py::handle x, const char* name, const char* no_model) {
  const ArrayArg xs = matrix_arg("x", x);
  const std::shared_ptr<const ml::SearchResult> result =
      result_of(self, std::string(name) + " is not fitted yet -- call fit() first");
  // A result may exist without a best model, so this is checked apart from the unfitted case.
  if (!result->best_estimator) throw_python(PyExc_RuntimeError, no_model);
  std::expected<std::vector<double>, ml::MlError> predicted;
  {
    GilRelease unlocked;
    // Runs without the lock on the model held by result, the local shared pointer, so a fit on
    // another thread cannot free it during the prediction.
    predicted = result->best_estimator->predict(xs.matrix());
  }
  return vector_from(unwrap_ml(std::move(predicted)));
}

// One dict per candidate, in the order the engine reports them. That need not be the order of
// rank, which is a separate entry.
py::list cv_results(const ml::SearchResult& result) {
  py::list out(result.cv_results.size());
  for (std::size_t i = 0; i < result.cv_results.size(); ++i) {
    const ml::CandidateResult& c = result.cv_results[i];
    py::dict entry;
    entry["params"] = param_dict(c.params);
    entry["mean_test_score"] = py::float_(c.mean_test_score);
    entry["std_test_score"] = py::float_(c.std_test_score);
    entry["rank"] = py::int_(c.rank);
    out[i] = entry;
  }
  return out;
}

// Adds best_params_, best_score_ and predict to either class. not_fitted is copied into the
// lambdas as a string, but name and no_model are captured as bare pointers and must be string
// literals or live as long as the class. documented is false for RandomizedSearchCV, whose members
// get empty texts.
template <typename Object>
void define_result_members(py::class_<Object>& cls, const char* name, const std::string& not_fitted,
                           const char* no_model, bool documented) {
  // The temporary shared pointer from result_of lives until the whole expression is evaluated, so
  // best_params is still valid while the dict is built.
  cls.def_property_readonly(
      "best_params_",
      [not_fitted](const Object& self) { return param_dict(result_of(self, not_fitted)->best_params); },
      documented ? "Best hyperparameters found." : "");
  cls.def_property_readonly(
      "best_score_", [not_fitted](const Object& self) { return result_of(self, not_fitted)->best_score; },
      documented ? "Best mean cross-validation score." : "");
  cls.def(
      "predict", [name, no_model](const Object& self, py::handle x) { return search_predict(self, x, name, no_model); },
      py::arg("x"),
      signature_doc("predict", "$self, x",
                    documented ? "Predict using the best model found by grid search." : "")
          .c_str());
}

const char* fit_state(const SearchObject& self) { return self.result.has_value() ? "fitted" : "unfitted"; }

ClassType grid_class{"GridSearchCV"};
ClassType random_class{"RandomizedSearchCV"};

constexpr const char* kGridDoc =
    "Exhaustive grid search with cross-validation.\n"
    "\n"
    "Every combination of the candidate values is scored by K-fold\n"
    "cross-validation (folds in order, not shuffled); the best is refitted on\n"
    "all the data and used by predict.\n"
    "\n"
    "Args:\n"
    "    estimator: The estimator to tune (any supervised estimator).\n"
    "    param_grid: Dict of parameter name -> list of values to try.\n"
    "    scoring: Scoring metric name (e.g. \"r2\", \"accuracy\", \"neg_mean_squared_error\").\n"
    "    cv: Number of cross-validation folds (default 5).\n"
    "\n"
    "Example:\n"
    "    search = GridSearchCV(Ridge(), {\"alpha\": [0.1, 1.0, 10.0]}, scoring=\"r2\")\n"
    "    search.fit(X, y)\n"
    "    print(search.best_params_, search.best_score_)";

constexpr const char* kRandomDoc =
    "Randomized hyperparameter search with cross-validation.\n"
    "\n"
    "Args:\n"
    "    estimator: The estimator to tune (any supervised estimator).\n"
    "    param_distributions: Dict of parameter name -> list of candidate values.\n"
    "    n_iter: Number of parameter settings sampled (default 10).\n"
    "    scoring: Scoring metric name (e.g. \"r2\", \"accuracy\").\n"
    "    cv: Number of cross-validation folds (default 5).\n"
    "    random_state: Random seed (None = non-deterministic).";

// Checks the container alone; the keys and lists inside are converted later by param_grid_from_py.
// The name is a parameter because the two classes call this argument param_grid and
// param_distributions.
py::dict grid_dict_arg(const char* name, py::handle grid) {
  return argument(name, [&] { return extract_dict(grid); });
}

py::handle grid_type(py::module_& module) {
  return grid_class.get_or_create([&] {
    DocOptions options;
    py::class_<GridObject> cls(
        module, "GridSearchCV",
        signature_doc("GridSearchCV", "estimator, param_grid, scoring=\"r2\", cv=5", kGridDoc).c_str());
    cls.def(py::init([](py::handle estimator, py::handle param_grid, py::handle scoring, py::handle cv) {
              // The dict check comes first and the conversion of its contents last. A param_grid
              // that is no dict is therefore reported before a bad scoring or cv, and an
              // unsupported value inside it after them.
              const py::dict grid = grid_dict_arg("param_grid", param_grid);
              auto self = std::make_unique<GridObject>();
              self->scoring = str_arg("scoring", scoring);
              self->cv = u64_arg("cv", cv);
              self->estimator = extract_estimator(estimator);
              // Taken from the Python object and kept, because the C++ estimator is later passed
              // together with this name when the candidates are checked.
              self->estimator_class = type_name(estimator);
              self->grid = param_grid_from_py(grid);
              return self;
            }),
            py::arg("estimator"), py::arg("param_grid"), py::arg("scoring") = "r2", py::arg("cv") = 5,
            signature_doc("__init__", "self, estimator, param_grid, scoring=\"r2\", cv=5").c_str());
    cls.def(
        "fit",
        [](GridObject& self, py::handle x, py::handle y) {
          std::atomic<bool> refused{false};
          // Each fit builds a new search from the stored settings: the estimator is cloned and the
          // grid copied, so fit can be called again with the same starting point.
          ml::GridSearchCV search{self.scoring, self.estimator->clone_box(),
                                  std::make_unique<WatchedKFold>(ml::KFold(self.cv), refused), self.grid, true,
                                  self.estimator_class};
          run_fit(self, std::move(search), refused, x, y);
        },
        py::arg("x"), py::arg("y"), signature_doc("fit", "$self, x, y", "Run the grid search.").c_str());
    const std::string not_fitted = "GridSearchCV is not fitted yet";
    define_result_members(cls, "GridSearchCV", not_fitted,
                          "GridSearchCV was run with refit=False, no best model available", true);
    // Defined here and not in define_result_members, so RandomizedSearchCV does not have this
    // property.
    cls.def_property_readonly(
        "cv_results_", [not_fitted](const GridObject& self) { return cv_results(*result_of(self, not_fitted)); },
        "Cross-validation results as a list of dicts.");
    cls.def("__repr__", [](const GridObject& self) {
      return "GridSearchCV(scoring='" + self.scoring + "', cv=" + std::to_string(self.cv) + ", " +
             fit_state(self) + ")";
    });
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

py::handle random_type(py::module_& module) {
  return random_class.get_or_create([&] {
    DocOptions options;
    py::class_<RandomObject> cls(
        module, "RandomizedSearchCV",
        signature_doc("RandomizedSearchCV",
                      "estimator, param_distributions, n_iter=10, scoring=\"r2\", cv=5, random_state=None",
                      kRandomDoc)
            .c_str());
    cls.def(py::init([](py::handle estimator, py::handle param_distributions, py::handle n_iter,
                        py::handle scoring, py::handle cv, py::handle random_state) {
              // The same scheme as in GridSearchCV: container first, then the settings in between,
              // then the estimator, and the contents of the dict last.
              const py::dict grid = grid_dict_arg("param_distributions", param_distributions);
              auto self = std::make_unique<RandomObject>();
              self->n_iter = u64_arg("n_iter", n_iter);
              self->scoring = str_arg("scoring", scoring);
              self->cv = u64_arg("cv", cv);
              self->random_state = optional_u64_arg("random_state", random_state);
              self->estimator = extract_estimator(estimator);
              self->estimator_class = type_name(estimator);
              self->grid = param_grid_from_py(grid);
              return self;
            }),
            py::arg("estimator"), py::arg("param_distributions"), py::arg("n_iter") = 10,
            py::arg("scoring") = "r2", py::arg("cv") = 5, py::arg("random_state") = py::none(),
            signature_doc("__init__",
                          "self, estimator, param_distributions, n_iter=10, scoring=\"r2\", cv=5, "
                          "random_state=None")
                .c_str());
    cls.def(
        "fit",
        [](RandomObject& self, py::handle x, py::handle y) {
          std::atomic<bool> refused{false};
          // The values follow the member order of ml::RandomizedSearchCV, with the seed first. The
          // stored dict of lists is the same type of grid as in GridSearchCV and is wrapped as a
          // search space.
          ml::RandomizedSearchCV search{self.random_state,
                                        self.scoring,
                                        self.estimator->clone_box(),
                                        std::make_unique<WatchedKFold>(ml::KFold(self.cv), refused),
                                        ml::SearchSpace(self.grid),
                                        self.n_iter,
                                        true,
                                        self.estimator_class};
          run_fit(self, std::move(search), refused, x, y);
        },
        py::arg("x"), py::arg("y"), signature_doc("fit", "$self, x, y").c_str());
    // These texts serve the properties and a missing best model. An unfitted predict still gives
    // the longer message that search_predict builds from the class name.
    define_result_members(cls, "RandomizedSearchCV", "Not fitted yet", "No best model available", false);
    cls.def("__repr__", [](const RandomObject& self) {
      return "RandomizedSearchCV(n_iter=" + std::to_string(self.n_iter) + ", scoring='" + self.scoring +
             "', cv=" + std::to_string(self.cv) + ", " + fit_state(self) + ")";
    });
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

}  // namespace

// Lets the engine check the candidates against the estimator and adjust them in place. An
// InvalidParameter error becomes ValueError with just its detail text; other errors become
// RuntimeError with the full text.
void make_candidates_settable(const ml::Estimator& estimator, const std::string& class_name,
                              std::vector<ml::ParamMap>& candidates) {
  if (auto ok = ml::make_settable(estimator, class_name, candidates); !ok) {
    if (ok.error().kind() == ml::MlError::Kind::InvalidParameter) throw_python(PyExc_ValueError, ok.error().detail());
    error_from_display(ok.error());
  }
}

// The add step behind seven rows of the registration table, choosing by name. The class branches
// leave a type for the shared add_to_module at the end, while cross_val_score is a function and is
// finished in its own branch.
void add_model_selection(py::module_& module, const char* name) {
  const std::string_view wanted(name);
  if (wanted == "cross_val_score") {
    // Done at this point because the estimator rows of the table have already run, so their types
    // can be found on the module.
    collect_cross_val_types(module);
    DocOptions options;
    add_cached_function(g_cross_val_score, module, "cross_val_score", &cross_val_score, py::arg("estimator"),
                        py::arg("x"), py::arg("y"), py::arg("cv") = 5, py::arg("scoring") = "accuracy",
                        signature_doc("cross_val_score", "estimator, x, y, cv=5, scoring=\"accuracy\"",
                                      "Cross-validation score: evaluate an estimator with cross-validation.\n\n"
                                      "The folds are K-fold over shuffled rows with seed 0, so a repeated call\n"
                                      "gives the same scores. The estimator's own fitted model is not touched.\n\n"
                                      "Args:\n"
                                      "    estimator: A built-in supervised estimator.\n"
                                      "    x: 2-D float64 array of samples.\n"
                                      "    y: 1-D float64 array of targets.\n"
                                      "    cv: Number of folds (default 5).\n"
                                      "    scoring: \"accuracy\", \"r2\", \"neg_mean_squared_error\",\n"
                                      "        \"neg_mean_absolute_error\", \"precision\", \"recall\" or \"f1\".\n\n"
                                      "Returns:\n"
                                      "    1-D float64 array, one score per fold.")
                            .c_str());
    // add_cached_function was given the module and the name, so the type handling below is not
    // meant for this case.
    return;
  }
  py::handle type;
  if (wanted == "KFold") {
    type = kfold_type(module);
  } else if (wanted == "StratifiedKFold") {
    type = stratified_type(module);
  } else if (wanted == "GroupKFold") {
    type = group_type(module);
  } else if (wanted == "TimeSeriesSplit") {
    type = time_series_type(module);
  } else if (wanted == "GridSearchCV") {
    type = grid_type(module);
  } else if (wanted == "RandomizedSearchCV") {
    type = random_type(module);
  } else {
    // An unknown name adds nothing and raises nothing, so a new class needs both a row in the
    // table and a branch here.
    return;
  }
  add_to_module(module, name, type);
}

}  // namespace rudivir::python::ml_area
