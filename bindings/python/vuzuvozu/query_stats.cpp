/*
 * Exposes three final Python classes over the native query engine: a recorder of query timings, a
 * read-only record of one query's figures, and a plain holder of cache counters. Durations cross
 * the boundary as floating-point milliseconds and are held as chrono nanoseconds; millis_arg
 * converts on the way in and millis on the way out. The recorder passes each call to the engine it
 * owns, and its two listing methods share entries_to_py, which wraps copies of the engine's
 * records as Python objects. That step needs the record class to be registered, so it must exist
 * before a listing is asked for. The cache holder has no link to the engine.
 */
#include "vuzuvozu/query_stats.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/timestamp.h"
#include "dudirar_evuvozaz/query_engine.h"
#include "runtime.h"
#include "toolkit/binding.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

// One slot per class. Each *_type function below fills its own slot through get_or_create, and
// entries_to_py reads stats_class again without having a module at hand.
ClassType stats_class{"QueryStats"};
ClassType engine_class{"QueryEngine"};
ClassType cache_class{"CacheStats"};

// Holds its own copy of the record, so an object already handed to Python keeps its figures when
// the engine records more or is cleared.
struct StatsObject {
  dz::QueryStats stats;
};

// The constructor builds the engine in place from the threshold. Together with the unique_ptr
// returned by the init factory, this means the engine is neither copied nor moved on its way into
// Python.
struct EngineObject {
  explicit EngineObject(std::chrono::nanoseconds threshold) : engine(threshold) {}
  dz::QueryEngine engine;
};

// An aggregate filled by position in the __init__ factory. The four counters have the same type,
// so changing their order here without changing the factory would still compile and swap the
// values.
struct CacheObject {
  std::uint64_t hits, misses, evictions, entries;
  double hit_rate;
};

// Whole seconds and the remaining nanoseconds are converted to double separately and then added,
// so a long duration's full nanosecond count is not squeezed into a double in one step. For
// 1,500,000,000 ns this gives 1 + 0.5 = 1.5 s, then 1500.0 ms. Integer division and remainder both
// truncate toward zero, so the two parts of a negative duration carry the same sign.
double millis(std::chrono::nanoseconds d) {
  return (static_cast<double>(d.count() / 1'000'000'000) + static_cast<double>(d.count() % 1'000'000'000) / 1e9) *
         1000.0;
}

// Milliseconds as a duration; refusals name the value in seconds, as the conversion sees it.
std::chrono::nanoseconds millis_arg(const char* name, py::handle value) {
  const double ms = argument(name, [&] { return extract_f64(value); });
  // The shared conversion works in seconds, hence the division: 250.0 ms goes in as 0.25 and comes
  // back as 250,000,000 ns.
  auto d = seconds_to_duration(name, ms / 1000.0);
  // A refused value arrives as an error result, not an exception, so it must be turned into a
  // ValueError before d is dereferenced below.
  if (!d) throw_python(PyExc_ValueError, d.error());
  return d->to_chrono();
}

// Turns the engine's entries into a list of (text, QueryStats) tuples. The order is kept as
// received, so any sorting has to come from the engine; no entries give an empty list.
py::list entries_to_py(std::vector<std::pair<std::string, dz::QueryStats>> entries) {
  // py::cast in the loop can convert a StatsObject only once its class is registered with
  // pybind11, so the class is looked up before any entry is built.
  stats_class.get();
  py::list out;
  for (auto& [text, stats] : entries) {
    // The record is copied into a fresh heap object whose ownership passes to Python through the
    // unique_ptr, so it outlives the local vector.
    out.append(py::make_tuple(to_py_str(text), py::cast(std::make_unique<StatsObject>(StatsObject{stats}))));
  }
  return out;
}

}  // namespace

// Instances reach Python only from entries_to_py, and all properties are getters over the stored
// copy, so a record cannot be altered from Python.
py::handle query_stats_type(py::module_ module) {
  return stats_class.get_or_create([&] {
    DocOptions options;
    py::class_<StatsObject> cls(module, stats_class.name(), "Performance statistics for a single query string.",
                                py::is_final());
    cls.def_property_readonly("execution_count", [](StatsObject& s) { return s.stats.count; },
                              "Number of times this query has been executed.");
    cls.def_property_readonly("total_duration_ms", [](StatsObject& s) { return millis(s.stats.total); },
                              "Cumulative wall-clock duration across all executions, in milliseconds.");
    cls.def_property_readonly("avg_duration_ms", [](StatsObject& s) { return millis(s.stats.average); },
                              "Average duration per execution, in milliseconds.");
    cls.def_property_readonly(
        "last_executed",
        [](StatsObject& s) {
          // The system clock's tick length depends on the platform. Casting to nanoseconds gives
          // the timestamp conversion one fixed unit.
          const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(s.stats.last_executed);
          return to_py_str(core::format_rfc3339(core::Timestamp::from_sys(at), core::Rfc3339Fraction::Auto,
                                                core::Rfc3339Zone::PlusZero));
        },
        "ISO 8601 timestamp of the most recent execution.");
    cls.def("__repr__", [](StatsObject& s) {
      // Two decimals are for display only: an average of 12.345678 ms prints as 12.35ms, while
      // avg_duration_ms returns the unrounded figure.
      return to_py_str(fmt::format("QueryStats(count={}, avg={:.2f}ms)", s.stats.count, millis(s.stats.average)));
    });
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle query_engine_type(py::module_ module) {
  return engine_class.get_or_create([&] {
    DocOptions options;
    // The docstring is a temporary that lives until the end of this declaration. pybind11 copies
    // the text while it creates the type, so the pointer is not needed afterwards; the same holds
    // for the method docstrings below.
    py::class_<EngineObject> cls(
        module, engine_class.name(),
        signature_doc("QueryEngine", "slow_threshold_ms",
                      "Query performance tracking engine.\n"
                      "\n"
                      "Records execution statistics per query string and reports slow queries.\n"
                      "slow_threshold_ms: the average duration, in milliseconds, above which slow_queries\n"
                      "reports a query. At most 4,096 distinct texts are tracked.\n"
                      "\n"
                      "Example::\n"
                      "\n"
                      "    engine = QueryEngine(100.0)\n"
                      "    engine.record_query(\"SELECT * FROM users\", 50.0)\n"
                      "    engine.record_query(\"SELECT * FROM users\", 60.0)\n"
                      "    engine.record_query(\"SELECT * FROM orders\", 150.0)\n"
                      "    engine.stats()         # [(query, stats)]\n"
                      "    engine.slow_queries()  # [(query, stats)]")
            .c_str(),
        py::is_final());
    // The argument is taken as a raw handle, so millis_arg does the conversion and raises the
    // errors instead of pybind11's own casters. QueryEngine(100.0) gives the engine a threshold of
    // 100,000,000 ns.
    cls.def(py::init([](py::handle slow_threshold_ms) {
              return std::make_unique<EngineObject>(millis_arg("slow_threshold_ms", slow_threshold_ms));
            }),
            py::arg("slow_threshold_ms"), signature_doc("__init__", "self, slow_threshold_ms").c_str());
    cls.def(
        "record_query",
        [](EngineObject& self, py::handle query, py::handle duration_ms) {
          // The query is converted before the duration, so when both are bad the error is about
          // the query, and nothing is recorded unless both convert.
          const std::string_view text = argument("query", [&] { return extract_str(query); });
          self.engine.record_query(text, millis_arg("duration_ms", duration_ms));
        },
        py::arg("query"), py::arg("duration_ms"),
        signature_doc("record_query", "$self, query, duration_ms", "Record a query execution.").c_str());
    cls.def(
        "stats", [](EngineObject& self) { return entries_to_py(self.engine.stats()); },
        signature_doc("stats", "$self",
                      "Returns statistics for all recorded queries.\n\n"
                      "Results are sorted by execution count (most executed first).")
            .c_str());
    cls.def(
        "slow_queries", [](EngineObject& self) { return entries_to_py(self.engine.slow_queries()); },
        signature_doc("slow_queries", "$self",
                      "Returns queries whose average duration exceeds the slow query threshold.\n\n"
                      "Results are sorted by average duration (slowest first).")
            .c_str());
    cls.def(
        "clear_stats", [](EngineObject& self) { self.engine.clear_stats(); },
        signature_doc("clear_stats", "$self", "Clears all recorded query statistics.").c_str());
    cls.def(
        "query_count", [](EngineObject& self) { return self.engine.query_count(); },
        signature_doc("query_count", "$self", "Returns the number of distinct queries being tracked.").c_str());
    cls.def("__repr__", [](EngineObject& self) {
      // The threshold is turned back from nanoseconds, so an engine made with 100.0 that tracks
      // two texts prints QueryEngine(threshold=100.0ms, queries=2).
      return to_py_str(fmt::format("QueryEngine(threshold={:.1f}ms, queries={})", millis(self.engine.slow_threshold()),
                                   self.engine.query_count()));
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// Unlike QueryStats, this class can be constructed from Python, and it holds just what the caller
// passes in.
py::handle cache_stats_type(py::module_ module) {
  return cache_class.get_or_create([&] {
    DocOptions options;
    py::class_<CacheObject> cls(module, cache_class.name(),
                                signature_doc("CacheStats", "hits, misses, evictions, entries, hit_rate",
                                              "Snapshot of query cache statistics.\n"
                                              "\n"
                                              "hits: Number of cache hits.\n"
                                              "misses: Number of cache misses.\n"
                                              "evictions: Number of entries evicted.\n"
                                              "entries: Current number of entries.\n"
                                              "hit_rate: the share of lookups that hit.")
                                    .c_str(),
                                py::is_final());
    cls.def(py::init([](py::handle hits, py::handle misses, py::handle evictions, py::handle entries,
                        py::handle hit_rate) {
              // Elements of a braced list are evaluated from left to right, so the arguments are
              // checked in parameter order and the first bad one raises. The hit rate is stored as
              // given and not checked against the counters: hits=3, misses=1, hit_rate=0.5 keeps
              // 0.5.
              return std::make_unique<CacheObject>(CacheObject{
                  argument("hits", [&] { return extract_u64(hits); }),
                  argument("misses", [&] { return extract_u64(misses); }),
                  argument("evictions", [&] { return extract_u64(evictions); }),
                  argument("entries", [&] { return extract_u64(entries); }),
                  argument("hit_rate", [&] { return extract_f64(hit_rate); })});
            }),
            py::arg("hits"), py::arg("misses"), py::arg("evictions"), py::arg("entries"), py::arg("hit_rate"),
            signature_doc("__init__", "self, hits, misses, evictions, entries, hit_rate").c_str());
    cls.def_property_readonly("hits", [](CacheObject& s) { return s.hits; }, "Number of cache hits.");
    cls.def_property_readonly("misses", [](CacheObject& s) { return s.misses; }, "Number of cache misses.");
    cls.def_property_readonly("evictions", [](CacheObject& s) { return s.evictions; }, "Number of entries evicted.");
    cls.def_property_readonly("entries", [](CacheObject& s) { return s.entries; }, "Current number of entries.");
    cls.def_property_readonly("hit_rate", [](CacheObject& s) { return s.hit_rate; }, "Cache hit rate.");
    cls.def("__repr__", [](CacheObject& s) {
      // The rate is rounded in the text alone: 0.756 prints as 0.76, while the hit_rate property
      // still returns 0.756.
      return to_py_str(fmt::format("CacheStats(hits={}, misses={}, evictions={}, entries={}, hit_rate={:.2f})", s.hits,
                                   s.misses, s.evictions, s.entries, s.hit_rate));
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
