// The retrieval-diagnostics area: the five top-k metric functions, QueryEval (one
// query's input), RAGDiagnostics (the batch aggregator) and RetrieverLeaderboard (one
// report per retriever, ranked on request, with a deterministic JSON form).
//
// Everything here runs on the calling thread with the interpreter lock held: the work
// is a few linear scans, cheaper than a lock round trip. An undefined metric reaches
// Python as the str "NaN", in results and in the leaderboard's rows alike.
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "distill/diagnostics/leaderboard.h"
#include "distill/diagnostics/metrics.h"
#include "distill/diagnostics/report.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"

namespace rudivir::python {

namespace {

namespace dg = rudivir::distill::diagnostics;

// Given to all three classes through set_class_module, whatever module object they are created in.
// The metric functions take their module name from the module itself.
constexpr const char* kModule = "rudivir.rag_diagnostics";
// What report_mean returns for the text "NaN", the reverse of metric_value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- argument conversion ----

// "<type name>: <text>" of the error in flight, which is cleared.
std::string take_error_text() {
  // PyErr_Fetch hands over owned references and clears the error indicator, so the caller can
  // raise a new exception that carries this text.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched error may still hold a bare message or arguments in place of an exception object;
  // normalising makes the value an instance that str() can render.
  PyErr_NormalizeException(&type, &value, &traceback);
  // These holders release the three references on every way out. The raw pointers below stay
  // usable as long as the holders live.
  py::object held_type = py::reinterpret_steal<py::object>(type);
  py::object held_value = py::reinterpret_steal<py::object>(value);
  py::object held_traceback = py::reinterpret_steal<py::object>(traceback);
  std::string name = type != nullptr ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "?";
  std::string text;
  if (value != nullptr) {
    // Rendering can itself fail, in a __str__ that raises or in text with no UTF-8 form. The
    // message part is then left empty.
    PyObject* rendered = PyObject_Str(value);
    if (rendered != nullptr) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(rendered, &size);
      if (utf8 != nullptr) text.assign(utf8, static_cast<std::size_t>(size));
      Py_DECREF(rendered);
    }
    // Drops an error raised by the rendering, so that none is pending when the caller raises its
    // own.
    PyErr_Clear();
  }
  return name + ": " + text;
}

// The type name without its module path: "numpy.int64" gives "int64", and "int", which has no dot,
// stays as it is.
std::string item_type_name(PyObject* item) {
  const char* name = Py_TYPE(item)->tp_name;
  if (name == nullptr) return "?";
  std::string_view full(name);
  const auto dot = full.rfind('.');
  return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

// Walks any iterable; `each` gets every item with its position. Not iterable raises
// TypeError "<name> must be an iterable of <what>: <error>".
template <typename F>
void for_each_item(py::handle iterable, std::string_view name, std::string_view what, F&& each) {
  // Whatever error iter() raises is folded into the TypeError below. Passing 5 as retrieved gives
  // "retrieved must be an iterable of str: TypeError: 'int' object is not iterable".
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
  if (!iterator) {
    throw_python(PyExc_TypeError, fmt::format("{} must be an iterable of {}: {}", name, what, take_error_text()));
  }
  std::size_t index = 0;
  while (true) {
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (!item) {
      // PyIter_Next returns null both at the end and on an error, and only the error indicator
      // tells them apart. An exception from the iterable passes through unchanged.
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    each(item, index++);
  }
}

// Copies each id as UTF-8 bytes, so the result does not depend on the Python objects. Order and
// duplicates are kept, and an item that is not a str stops the walk with its position.
std::vector<std::string> id_list(py::handle iterable, std::string_view name) {
  std::vector<std::string> out;
  // The size is only a hint to avoid regrowth; other iterables, such as generators, work without
  // it.
  if (PyList_Check(iterable.ptr()) || PyTuple_Check(iterable.ptr())) {
    out.reserve(static_cast<std::size_t>(Py_SIZE(iterable.ptr())));
  }
  for_each_item(iterable, name, "str", [&](const py::object& item, std::size_t index) {
    if (!PyUnicode_Check(item.ptr())) {
      throw_python(PyExc_TypeError,
                   fmt::format("{}[{}] must be a str (got {})", name, index, item_type_name(item.ptr())));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    // A str with a lone surrogate has no UTF-8 form; Python's own encoding error is passed on.
    if (utf8 == nullptr) throw py::error_already_set();
    out.emplace_back(utf8, static_cast<std::size_t>(size));
  });
  return out;
}

// The nested name carries both positions: a number at the start of the third list is reported as
// "retrieved_batches[2][0] must be a str (got int)".
std::vector<std::vector<std::string>> id_lists(py::handle iterable, std::string_view name) {
  std::vector<std::vector<std::string>> out;
  for_each_item(iterable, name, "iterable[str]", [&](const py::object& item, std::size_t index) {
    out.push_back(id_list(item, fmt::format("{}[{}]", name, index)));
  });
  return out;
}

// Takes anything PyFloat_AsDouble can convert, so ints are accepted as well as floats. NaN and
// infinities pass through unchanged.
std::vector<double> float_list(py::handle iterable, std::string_view name) {
  std::vector<double> out;
  for_each_item(iterable, name, "float", [&](const py::object& item, std::size_t index) {
    const double value = PyFloat_AsDouble(item.ptr());
    // -1.0 is both the error mark and an ordinary value, so it counts as a failure only with an
    // error pending. That error is replaced by one that names the position.
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw_python(PyExc_TypeError, fmt::format("{}[{}] must be a float", name, index));
    }
    out.push_back(value);
  });
  return out;
}

std::uint64_t u64_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}

// None means "not given" and stays distinct from a count of 0.
std::optional<std::uint64_t> optional_u64_arg(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return u64_arg(name, value);
}

// A metric value as Python sees it: a float, or the str "NaN" (one object for the process).
py::object metric_value(double value) {
  if (std::isnan(value)) {
    // Created on first use and never released, so every undefined metric returns the same str
    // object.
    static PyObject* const nan_text = PyUnicode_InternFromString("NaN");
    return py::reinterpret_borrow<py::object>(nan_text);
  }
  return py::reinterpret_steal<py::object>(checked(PyFloat_FromDouble(value)));
}

// Turns the library's error result into a Python ValueError, so the metric bodies can work with
// plain values.
template <typename T>
T metric_or_raise(std::expected<T, dg::RagError> result) {
  if (!result) throw_python(PyExc_ValueError, result.error().fmt());
  return *result;
}

// ---- QueryEval ----

struct QueryEvalObject {
  dg::QueryEval query;
};

ClassType query_eval_class{"QueryEval"};

// Builds a new list on every call, so a caller that changes the result does not change the query.
py::list str_list(const std::vector<std::string>& items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence the release(), and does not free what was in the
    // slot. That is right only because the list is new and its slots are still empty.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), to_py_str(items[i]).release().ptr());
  }
  return out;
}

constexpr const char* kQueryEvalDoc =
    "One query's evaluation input: the retriever's ids (best first), the ground-truth\n"
    "relevant ids, optional graded gains aligned with `retrieved` (for nDCG) and optional\n"
    "context token counts (for utilisation). Immutable; ids compare as exact strings.";

// Adds the constructor and read-only properties. Self is const and nothing here writes after
// construction, so this class needs no borrow flag.
void define_query_eval(py::class_<QueryEvalObject>& cls) {
  using Self = const QueryEvalObject&;
  cls.def(py::init([](py::handle query_id, py::handle retrieved, py::handle relevant, py::handle relevance_scores,
                      py::handle context_tokens_used, py::handle context_tokens_retrieved) {
            auto out = std::make_unique<QueryEvalObject>();
            dg::QueryEval& q = out->query;
            // The conversion order decides which error a call with several bad arguments reports:
            // query_id, then the two token counts, then the lists. The object is returned only
            // when all have succeeded.
            q.query_id = argument("query_id", [&] { return extract_string(query_id); });
            q.context_tokens_used = optional_u64_arg("context_tokens_used", context_tokens_used);
            q.context_tokens_retrieved = optional_u64_arg("context_tokens_retrieved", context_tokens_retrieved);
            q.retrieved = id_list(retrieved, "retrieved");
            q.relevant = id_list(relevant, "relevant");
            // None leaves the optional empty, while an empty iterable gives a present but empty
            // list; the property returns None and [] for them. The length is not compared with
            // retrieved here.
            if (!relevance_scores.is_none()) q.relevance_scores = float_list(relevance_scores, "relevance_scores");
            return out;
          }),
          py::arg("query_id"), py::arg("retrieved"), py::arg("relevant"), py::arg("relevance_scores") = py::none(),
          py::arg("context_tokens_used") = py::none(), py::arg("context_tokens_retrieved") = py::none(),
          signature_doc("__init__",
                        "self, query_id, retrieved, relevant, relevance_scores=None, context_tokens_used=None, "
                        "context_tokens_retrieved=None")
              .c_str());
  cls.def_property_readonly(
      "query_id", [](Self self) { return to_py_str(self.query.query_id); }, "The query's label.");
  cls.def_property_readonly(
      "retrieved", [](Self self) { return str_list(self.query.retrieved); }, "The retrieved ids, best first.");
  cls.def_property_readonly(
      "relevant", [](Self self) { return str_list(self.query.relevant); }, "The ground-truth relevant ids.");
  cls.def_property_readonly(
      "relevance_scores",
      [](Self self) -> py::object {
        // As with the id lists, a present value is returned as a fresh Python list.
        if (!self.query.relevance_scores) return py::none();
        py::list out;
        for (double v : *self.query.relevance_scores) out.append(py::float_(v));
        return out;
      },
      "The graded gains aligned with `retrieved`, or None.");
  cls.def_property_readonly(
      "context_tokens_used",
      [](Self self) -> py::object {
        if (!self.query.context_tokens_used) return py::none();
        return py::int_(*self.query.context_tokens_used);
      },
      "Context tokens the generator consumed, or None.");
  cls.def_property_readonly(
      "context_tokens_retrieved",
      [](Self self) -> py::object {
        if (!self.query.context_tokens_retrieved) return py::none();
        return py::int_(*self.query.context_tokens_retrieved);
      },
      "Context tokens retrieved, or None.");
  // Shows the number of retrieved and relevant ids, not the ids, so the text stays short for long
  // lists.
  cls.def(
      "__repr__",
      [](Self self) {
        return ReprBuilder("QueryEval")
            .str("query_id", self.query.query_id)
            .unsigned_integer("retrieved", self.query.retrieved.size())
            .unsigned_integer("relevant", self.query.relevant.size())
            .finish();
      },
      signature_doc("__repr__", "$self").c_str());
}

// Later calls hand back the class already built. diagnostics_type needs this handle, so this one
// has to be created first.
py::handle query_eval_type(py::module_ module) {
  return query_eval_class.get_or_create([&] {
    py::class_<QueryEvalObject> cls(
        module, "QueryEval",
        signature_doc("QueryEval",
                      "query_id, retrieved, relevant, relevance_scores=None, context_tokens_used=None, "
                      "context_tokens_retrieved=None",
                      kQueryEvalDoc)
            .c_str());
    define_query_eval(cls);
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

// ---- RAGDiagnostics ----

struct DiagnosticsObject {
  // Holds only the library's aggregator with its fixed k. compute() is const, so batches leave no
  // state behind.
  dg::RAGDiagnostics diagnostics;
};

ClassType diagnostics_class{"RAGDiagnostics"};

// The keys must match those report_from_dict reads, since a dict from compute() is what push()
// takes. A new field has to be added in both places.
py::dict report_to_dict(const dg::RAGReport& report) {
  py::dict out;
  out["recall_at_k_mean"] = metric_value(report.recall_at_k_mean);
  out["precision_at_k_mean"] = metric_value(report.precision_at_k_mean);
  out["mrr"] = metric_value(report.mrr);
  out["ndcg_at_k_mean"] = metric_value(report.ndcg_at_k_mean);
  out["utilization_mean"] = metric_value(report.utilization_mean);
  out["k"] = py::int_(report.k);
  out["query_count"] = py::int_(report.query_count);
  return out;
}

constexpr const char* kDiagnosticsDoc =
    "Top-k aggregator of one retriever's output over a batch of QueryEval.\n"
    "\n"
    "compute(batch) returns {recall_at_k_mean, precision_at_k_mean, mrr, ndcg_at_k_mean,\n"
    "utilization_mean, k, query_count}; a mean no query defines is the str \"NaN\". k must be\n"
    "at least 1.";

constexpr const char* kComputeDoc =
    "Aggregate a batch (any iterable of QueryEval) into one report dict.\n"
    "\n"
    "Recall is averaged over the queries with relevant ids, precision and MRR over all,\n"
    "nDCG over the queries carrying relevance_scores, utilisation over those carrying both\n"
    "token counts with a non-zero retrieved count; an undefined mean is \"NaN\".";

// query_type is the QueryEval class that compute() checks each item against.
void define_diagnostics(py::class_<DiagnosticsObject>& cls, py::handle query_type) {
  using Self = const DiagnosticsObject&;
  cls.def(py::init([](py::handle k) {
            const std::uint64_t pinned = u64_arg("k", k);
            auto made = dg::RAGDiagnostics::create(static_cast<std::size_t>(pinned));
            // The aggregator is made by a factory that can refuse k, so the refusal becomes a
            // ValueError and no Python object is built.
            if (!made) throw_python(PyExc_ValueError, made.error());
            return std::unique_ptr<DiagnosticsObject>(new DiagnosticsObject{*made});
          }),
          py::arg("k"), signature_doc("__init__", "self, k").c_str());
  cls.def_property_readonly(
      "k", [](Self self) { return py::int_(self.diagnostics.k()); }, "The pinned top-k.");
  // The lambda stores a bare pointer and takes no reference, so the QueryEval class has to outlive
  // this method.
  PyObject* query_type_ptr = query_type.ptr();
  cls.def(
      "compute",
      [query_type_ptr](Self self, py::handle batch) {
        std::vector<dg::QueryEval> queries;
        // Only a capacity hint for lists; the walk below accepts any iterable.
        if (PyList_Check(batch.ptr())) queries.reserve(static_cast<std::size_t>(PyList_GET_SIZE(batch.ptr())));
        for_each_item(batch, "batch", "QueryEval", [&](const py::object& item, std::size_t index) {
          // The answer has three values: negative for an error raised by the check, 0 for no, 1
          // for yes. Only a yes goes on to cpp_self, and a null from either path ends in the same
          // TypeError.
          const int is = PyObject_IsInstance(item.ptr(), query_type_ptr);
          if (is < 0) throw py::error_already_set();
          const QueryEvalObject* query = is == 0 ? nullptr : cpp_self<QueryEvalObject>(item.ptr());
          if (query == nullptr) {
            throw_python(PyExc_TypeError, fmt::format("batch[{}] must be a QueryEval instance", index));
          }
          // The query is copied, so the Python item may go away as soon as the walk moves on, as
          // happens with a generator.
          queries.push_back(query->query);
        });
        // Aggregation starts once the whole batch has been converted, so one bad item means no
        // report at all.
        return report_to_dict(metric_or_raise(self.diagnostics.compute(queries)));
      },
      py::arg("batch"), signature_doc("compute", "$self, batch", kComputeDoc).c_str());
  cls.def(
      "__repr__", [](Self self) { return fmt::format("RAGDiagnostics(k={})", self.diagnostics.k()); },
      signature_doc("__repr__", "$self").c_str());
}

// query_type is used only on the call that builds the class; later calls return the existing class
// and ignore it.
py::handle diagnostics_type(py::module_ module, py::handle query_type) {
  return diagnostics_class.get_or_create([&] {
    py::class_<DiagnosticsObject> cls(module, "RAGDiagnostics",
                                      signature_doc("RAGDiagnostics", "k", kDiagnosticsDoc).c_str());
    define_diagnostics(cls, query_type);
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

// ---- RetrieverLeaderboard ----

struct LeaderboardObject {
  // Needed here because push() changes the board, while the other two classes are read-only after
  // construction.
  BorrowFlag borrow;
  dg::RetrieverLeaderboard board;
};

ClassType leaderboard_class{"RetrieverLeaderboard"};

// Gives the value for a key that must be present; a report without mrr raises KeyError with the
// text: missing key "mrr".
py::object required_key(py::handle report, const char* key) {
  PyObject* value = PyDict_GetItemString(report.ptr(), key);
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw_python(PyExc_KeyError, fmt::format("missing key \"{}\"", key));
  }
  // The dict lookup returns a borrowed reference. Taking our own keeps the value alive even if the
  // dict changes later.
  return py::reinterpret_borrow<py::object>(value);
}

// Reads one mean back from the form metric_value writes: a number, or the exact text "NaN". Any
// other str, such as "nan", is a ValueError that quotes it, and any other type is a TypeError;
// both name the key.
double report_mean(py::handle value, const char* key) {
  const double number = PyFloat_AsDouble(value.ptr());
  // A real -1.0 comes with no error pending and is returned as a number.
  if (!(number == -1.0 && PyErr_Occurred())) return number;
  PyErr_Clear();
  if (PyUnicode_Check(value.ptr())) {
    const std::string_view text = extract_str(value);
    if (text == "NaN") return kNaN;
    std::string quoted;
    core::append_debug_str(quoted, text);
    throw_python(PyExc_ValueError, fmt::format("{}: expected float or string \"NaN\", got {}", key, quoted));
  }
  throw_python(PyExc_TypeError, fmt::format("{}: expected float or string \"NaN\"", key));
}

// Reads k or query_count as an unsigned 64-bit number. PyNumber_Index refuses floats, so 10.0 is a
// TypeError and not quietly cut to 10; a negative number fails in the conversion after it.
std::uint64_t report_count(py::handle value) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  const unsigned long long out = PyLong_AsUnsignedLongLong(index.ptr());
  // The error mark equals the largest 64-bit value, which is also a valid count, so the error
  // indicator decides.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// Works in two passes: first all seven values are fetched, then they are converted. A missing key
// is thus reported ahead of a bad value, and the held references survive Python code run by a
// __float__ or __index__. Keys beyond the seven are not looked at.
dg::RAGReport report_from_dict(py::handle report) {
  py::object recall = required_key(report, "recall_at_k_mean");
  py::object precision = required_key(report, "precision_at_k_mean");
  py::object mrr = required_key(report, "mrr");
  py::object ndcg = required_key(report, "ndcg_at_k_mean");
  py::object utilization = required_key(report, "utilization_mean");
  py::object k = required_key(report, "k");
  py::object count = required_key(report, "query_count");
  dg::RAGReport out;
  out.recall_at_k_mean = report_mean(recall, "recall_at_k_mean");
  out.precision_at_k_mean = report_mean(precision, "precision_at_k_mean");
  out.mrr = report_mean(mrr, "mrr");
  out.ndcg_at_k_mean = report_mean(ndcg, "ndcg_at_k_mean");
  out.utilization_mean = report_mean(utilization, "utilization_mean");
  out.k = report_count(k);
  out.query_count = report_count(count);
  return out;
}

// Each row becomes a new dict, so changes made in Python do not reach the board.
py::list rows_to_list(std::span<const dg::LeaderboardRow> rows) {
  py::list out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    py::dict row;
    row["retriever"] = to_py_str(rows[i].retriever);
    row["report"] = report_to_dict(rows[i].report);
    // As in str_list, the new list's empty slot takes over the released reference.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());
  }
  return out;
}

constexpr const char* kLeaderboardDoc =
    "One RAGDiagnostics report per retriever, in push order.\n"
    "\n"
    "rank_by_mrr() and rank_by_ndcg() return sorted copies (descending, NaN last, ties in\n"
    "push order). to_json() writes a compact deterministic form, NaN as \"NaN\" and an\n"
    "infinity as null (which from_json refuses).";

// push() is the only method that changes an existing board and borrows exclusively; the other
// instance methods share. The constructor and from_json make new objects and need no borrow.
void define_leaderboard(py::class_<LeaderboardObject>& cls) {
  using Self = LeaderboardObject&;
  cls.def(py::init([] { return std::make_unique<LeaderboardObject>(); }),
          signature_doc("__init__", "self").c_str());
  cls.def(
      "push",
      [](Self self, py::handle retriever, py::handle report) {
        // Held during the conversions too, which can run Python code through __float__ or
        // __index__, and not just for the push itself.
        ExclusiveBorrow borrow(self.borrow);
        std::string name = argument("retriever", [&] { return extract_string(retriever); });
        py::dict dict = argument("report", [&] { return extract_dict(report); });
        // Converted in full before the push, so a bad report leaves the board as it was.
        const dg::RAGReport converted = report_from_dict(dict);
        self.board.push(std::move(name), converted);
      },
      py::arg("retriever"), py::arg("report"),
      signature_doc("push", "$self, retriever, report",
                    "Append one retriever's report (a compute() dict; extra keys ignored).")
          .c_str());
  cls.def(
      "rows",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        return rows_to_list(self.board.rows());
      },
      signature_doc("rows", "$self", "The rows in push order, as {retriever, report} dicts.").c_str());
  cls.def(
      "rank_by_mrr",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        // The ranked result is a temporary that lives until rows_to_list returns, so the span over
        // it stays valid. The board keeps its push order.
        return rows_to_list(self.board.rank_by_mrr());
      },
      signature_doc("rank_by_mrr", "$self", "The rows sorted by mrr, best first, NaN last.").c_str());
  cls.def(
      "rank_by_ndcg",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        return rows_to_list(self.board.rank_by_ndcg());
      },
      signature_doc("rank_by_ndcg", "$self", "The rows sorted by ndcg_at_k_mean, best first, NaN last.").c_str());
  cls.def(
      "to_json",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.board.to_json());
      },
      signature_doc("to_json", "$self", "The compact JSON form of the rows, in push order.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle json) {
        // A view into the Python str, with no copy; the caller's argument keeps it alive for the
        // length of the call.
        const std::string_view text = argument("json", [&] { return extract_str(json); });
        auto board = dg::RetrieverLeaderboard::from_json(text);
        if (!board) {
          throw_python(PyExc_ValueError, fmt::format("invalid leaderboard JSON: {}", board.error().to_string()));
        }
        // The Python object is made only after the text has parsed, so a failure leaves no
        // half-filled board.
        auto out = std::make_unique<LeaderboardObject>();
        out->board = std::move(*board);
        return out;
      },
      py::arg("json"), signature_doc("from_json", "json", "A new leaderboard from to_json()'s form.").c_str());
  cls.def(
      "__len__",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        return self.board.size();
      },
      signature_doc("__len__", "$self").c_str());
  cls.def(
      "__repr__",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        return fmt::format("RetrieverLeaderboard(rows={})", self.board.size());
      },
      signature_doc("__repr__", "$self").c_str());
}

// Unlike diagnostics_type this needs no other class, since reports arrive as plain dicts.
py::handle leaderboard_type(py::module_ module) {
  return leaderboard_class.get_or_create([&] {
    py::class_<LeaderboardObject> cls(module, "RetrieverLeaderboard",
                                      signature_doc("RetrieverLeaderboard", "", kLeaderboardDoc).c_str());
    define_leaderboard(cls);
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

// ---- the metric functions ----
//
// They run per query in user loops, where pybind11's dispatch would cost more than the
// metric: each is a vectorcall function that takes its positional arguments itself and hands
// a call with keywords to the pybind11 function of the same body.

py::object recall_body(py::handle retrieved, py::handle relevant, py::handle k) {
  // k is converted ahead of the lists, so a bad k is reported before either iterable is walked and
  // a generator passed with it is not used up.
  const std::uint64_t cut = u64_arg("k", k);
  const auto got = id_list(retrieved, "retrieved");
  const auto want = id_list(relevant, "relevant");
  return metric_value(metric_or_raise(dg::recall_at_k(got, want, static_cast<std::size_t>(cut))));
}

// Same argument order and conversions as recall_body; only the library call differs.
py::object precision_body(py::handle retrieved, py::handle relevant, py::handle k) {
  const std::uint64_t cut = u64_arg("k", k);
  const auto got = id_list(retrieved, "retrieved");
  const auto want = id_list(relevant, "relevant");
  return metric_value(metric_or_raise(dg::precision_at_k(got, want, static_cast<std::size_t>(cut))));
}

// Takes one id list per query on each side and has no k. Both arguments are converted in full
// before the library compares them.
py::object mrr_body(py::handle retrieved_batches, py::handle relevant_per_query) {
  const auto got = id_lists(retrieved_batches, "retrieved_batches");
  const auto want = id_lists(relevant_per_query, "relevant_per_query");
  return metric_value(metric_or_raise(dg::mean_reciprocal_rank(got, want)));
}

// Only the number of retrieved ids reaches the metric, not their text: the gains carry the
// relevance by position. The ids are still converted, so an item that is not a str is refused.
py::object ndcg_body(py::handle retrieved, py::handle relevance_scores, py::handle k) {
  const std::uint64_t cut = u64_arg("k", k);
  const auto got = id_list(retrieved, "retrieved");
  const auto gains = float_list(relevance_scores, "relevance_scores");
  return metric_value(metric_or_raise(dg::ndcg_at_k(got.size(), gains, static_cast<std::size_t>(cut))));
}

// Two routes to one result: exact ints are read directly, and everything else goes through the
// named argument conversion, which also words the errors.
py::object utilization_body(py::handle context_tokens_used, py::handle context_tokens_retrieved) {
  // CheckExact leaves out int subclasses, bool among them; these take the general route below.
  if (PyLong_CheckExact(context_tokens_used.ptr()) && PyLong_CheckExact(context_tokens_retrieved.ptr())) {
    const unsigned long long used = PyLong_AsUnsignedLongLong(context_tokens_used.ptr());
    const unsigned long long retrieved = PyLong_AsUnsignedLongLong(context_tokens_retrieved.ptr());
    if (!PyErr_Occurred()) return metric_value(dg::context_utilization(used, retrieved));
    // A negative or too large count: the argument conversion below reports it.
    PyErr_Clear();
  }
  const std::uint64_t used = u64_arg("context_tokens_used", context_tokens_used);
  const std::uint64_t retrieved = u64_arg("context_tokens_retrieved", context_tokens_retrieved);
  return metric_value(dg::context_utilization(used, retrieved));
}

// One metric function: its table entry, its keyword fallback and its module-level object,
// all kept for the process.
struct MetricFunction {
  // The first three fields are filled by the globals below; the rest stay empty until add_metric
  // sets them.
  const char* name;
  const char* signature;
  const char* doc;
  // The function object keeps a pointer to this entry and does not copy it, so the entry must stay
  // at a fixed address for as long as the function lives.
  PyMethodDef def{};
  // Owns the text that def's doc pointer refers to; changing it after registration would leave
  // that pointer dangling.
  std::string full_doc;
  // Two owned references that are never released: slow is the pybind11 function for keyword calls,
  // function the object users see in the module.
  PyObject* slow = nullptr;
  PyObject* function = nullptr;
};

// These entries are globals because each is also a template argument of fast_metric, which gives
// every metric its own C function with its entry built in.
MetricFunction g_recall{"recall_at_k", "retrieved, relevant, k",
                        "Hits among the first k retrieved ids divided by the number of relevant ids;\n"
                        "\"NaN\" when there are no relevant ids. A repeated relevant id counts at each\n"
                        "position, so the value can exceed 1.0."};
MetricFunction g_precision{"precision_at_k", "retrieved, relevant, k",
                           "Hits among the first k retrieved ids divided by k (also when fewer were\n"
                           "retrieved)."};
MetricFunction g_mrr{"mean_reciprocal_rank", "retrieved_batches, relevant_per_query",
                     "The mean over queries of 1 / the position of the first relevant id (no\n"
                     "cut-off; 0 without one); \"NaN\" for no queries."};
MetricFunction g_ndcg{"ndcg_at_k", "retrieved, relevance_scores, k",
                      "nDCG at k with linear gains (the raw scores) and log2 discounts; 0.0 when the\n"
                      "ideal gain is 0; the scores must align with `retrieved`."};
MetricFunction g_utilization{"context_utilization", "context_tokens_used, context_tokens_retrieved",
                             "used / retrieved, uncapped; \"NaN\" when nothing was retrieved."};

// The C entry point Python calls. noexcept means an exception that escaped would end the process,
// so Body runs inside fast_result.
template <MetricFunction& F, auto Body, std::size_t... I>
PyObject* fast_metric(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // A wrong number of positionals goes the slow way too, so pybind11 words the error: recall_at_k
  // with 2 arguments does not match its 3 indices. Keyword values lie after the positionals in
  // args, so the array is passed on unchanged.
  if (kwnames != nullptr || nargs != static_cast<Py_ssize_t>(sizeof...(I))) {
    return PyObject_Vectorcall(F.slow, args, static_cast<std::size_t>(nargs), kwnames);
  }
  // The pack spells out the call: indices 0, 1, 2 become Body(args[0], args[1], args[2]). The
  // handles borrow the arguments, which the caller keeps alive.
  return fast_result([&] { return Body(py::handle(args[I])...); });
}

// Builds a metric's function objects once and puts the fast one in the module. The pybind11
// function is kept only in F.slow and is not itself added to the module.
template <MetricFunction& F, auto Body, std::size_t... I, typename... Args>
void add_metric(py::module_ module, std::index_sequence<I...>, const Args&... args) {
  // function is set last, so it serves as the "built" mark. A further registration skips the build
  // and adds the same object again.
  if (F.function == nullptr) {
    // Has to be set before def is filled, which stores the c_str() of this very string.
    F.full_doc = signature_doc(F.name, F.signature, F.doc);
    py::cpp_function slow(Body, py::name(F.name), py::scope(module), args...);
    F.slow = slow.release().ptr();
    // The function has four parameters and PyCFunction two, so the pointer is cast by way of a
    // neutral function type; the two METH flags tell Python which signature to call it with.
    F.def = PyMethodDef{F.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_metric<F, Body, I...>)),
                        METH_FASTCALL | METH_KEYWORDS, F.full_doc.c_str()};
    py::object module_name = module.attr("__name__");
    // The new function takes its own references to the module name, so the local may go. F.slow is
    // already in place by now, ready for the first keyword call.
    F.function = checked(PyCFunction_NewEx(&F.def, nullptr, module_name.ptr()));
  }
  add_to_module(module, F.name, F.function);
}

// The length of each index sequence, the number of py::arg and the parameter count of the body
// must agree: 3 for recall_body, 2 for mrr_body. The names must also follow the body's order, or
// keyword calls would bind values to the wrong parameters.
void add_metric_functions(py::module_ module) {
  add_metric<g_recall, recall_body>(module, std::make_index_sequence<3>{}, py::arg("retrieved"), py::arg("relevant"),
                                    py::arg("k"));
  add_metric<g_precision, precision_body>(module, std::make_index_sequence<3>{}, py::arg("retrieved"),
                                          py::arg("relevant"), py::arg("k"));
  add_metric<g_mrr, mrr_body>(module, std::make_index_sequence<2>{}, py::arg("retrieved_batches"),
                              py::arg("relevant_per_query"));
  add_metric<g_ndcg, ndcg_body>(module, std::make_index_sequence<3>{}, py::arg("retrieved"),
                                py::arg("relevance_scores"), py::arg("k"));
  add_metric<g_utilization, utilization_body>(module, std::make_index_sequence<2>{}, py::arg("context_tokens_used"),
                                              py::arg("context_tokens_retrieved"));
}

}  // namespace

// Adds the three classes and the five metric functions to the module.
void register_retrieval_diagnostics(py::module_& module) {
  DocOptions options;
  // Comes first because RAGDiagnostics is defined against this class handle.
  py::handle query_type = query_eval_type(module);
  add_to_module(module, "QueryEval", query_type);
  add_to_module(module, "RAGDiagnostics", diagnostics_type(module, query_type));
  add_to_module(module, "RetrieverLeaderboard", leaderboard_type(module));
  add_metric_functions(module);
}

}  // namespace rudivir::python
