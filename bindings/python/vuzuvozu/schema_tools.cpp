/*
 * Exposes a database's schema to Python through two classes: one made of static calls that ask the
 * engine directly, and one whose instances pass their own cache into the engine calls. A call
 * converts its Python arguments to C++ values first, hands the engine work to run_engine, and
 * turns the C++ result into dicts and lists once the interpreter lock is held again. That order
 * matters, because Python objects may not be touched while the lock is released. The two type
 * functions at the end build the classes through static ClassType holders.
 */
#include "vuzuvozu/schema_tools.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/float_format.h"
#include "dudirar_evuvozaz/inspector.h"
#include "dudirar_evuvozaz/schema_cache.h"
#include "runtime.h"
#include "toolkit/binding.h"
#include "vuzuvozu/clearance.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/framework.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;
using Err = dz::VuzuvozuError;

namespace {

ClassType inspector_class{"VuzuvozuInspector"};
ClassType schema_cache_class{"SchemaCache"};

// Builds the dict for a single column. The keys set here are what Python callers index by, so
// renaming one breaks them.
py::dict column_to_py(const dz::ColumnInfo& c) {
  py::dict d;
  d["name"] = to_py_str(c.name);
  d["data_type"] = to_py_str(c.data_type);
  d["is_nullable"] = py::bool_(c.is_nullable);
  d["is_primary_key"] = py::bool_(c.is_primary_key);
  // Both arms are wrapped in py::object because the conditional operator needs one common type,
  // and a str and None have different C++ wrappers. A column without a default gives None, which
  // stays distinct from a default whose text is empty.
  d["default_value"] = c.default_value ? py::object(to_py_str(*c.default_value)) : py::object(py::none());
  return d;
}

// Keeps the engine's column order; an empty vector gives an empty list, not None.
py::list columns_to_py(const std::vector<dz::ColumnInfo>& columns) {
  py::list out;
  for (const auto& c : columns) out.append(column_to_py(c));
  return out;
}

// Gives a list of dicts, each holding a nested list of column names in the order the engine
// reports them, so a two-column index yields one dict with two names under columns. Both the
// inspector and the cache return this shape.
py::list indexes_to_py(const std::vector<dz::IndexInfo>& indexes) {
  py::list out;
  for (const auto& i : indexes) {
    py::dict d;
    d["name"] = to_py_str(i.name);
    d["table"] = to_py_str(i.table);
    py::list columns;
    for (const auto& c : i.columns) columns.append(to_py_str(c));
    d["columns"] = std::move(columns);
    d["is_unique"] = py::bool_(i.is_unique);
    out.append(std::move(d));
  }
  return out;
}

py::list names_to_py(const std::vector<std::string>& names) {
  py::list out;
  for (const auto& n : names) out.append(to_py_str(n));
  return out;
}

// Copies the text into a std::string so the name no longer depends on the Python object. The
// engine lambdas read it by reference while the interpreter lock is released, when the Python
// string must not be used.
std::string table_arg(py::handle table) { return std::string(argument("table", [&] { return extract_str(table); })); }

// The engine call without the interpreter lock, under the context's clearance; an error
// raises under `prefix`.
template <typename Run>
auto run_engine(std::string_view prefix, Run&& run) {
  // Declared outside the inner lambda, so it is set up with the interpreter lock still held and
  // stays in force until the engine call has finished and its result is checked.
  CallClearance clearance;
  // The immediately called lambda bounds the time without the interpreter lock: release is
  // destroyed when the lambda returns, so the error raised below and the conversions in the
  // callers run with the lock held. Moving the check inside would raise a Python exception without
  // it.
  auto result = [&] {
    GilRelease release;
    return run();
  }();
  if (!result) raise_with_message(prefix, result.error());
  return std::move(*result);
}

// The C++ state behind one Python SchemaCache: the engine's cache together with the flag its
// methods borrow.
struct SchemaCacheObject {
  explicit SchemaCacheObject(dz::SchemaCache c) : cache(std::move(c)) {}
  dz::SchemaCache cache;
  // The methods and the repr take a SharedBorrow on this flag before they touch the cache, and
  // keep it until they return.
  BorrowFlag borrow;
};

// Renders the time-to-live in seconds for the repr, or None when the cache has none.
std::string ttl_repr(const dz::SchemaCache& cache) {
  if (!cache.ttl()) return "SchemaCache(ttl=None)";
  const auto ns = cache.ttl()->count();
  // Whole seconds and the remainder are converted separately, so a large count is not squeezed
  // into a double before the division. For 1,500,000,000 ns the quotient is 1 and the remainder
  // 500,000,000, which becomes 0.5, and the sum is 1.5.
  const double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return "SchemaCache(ttl=Some(" + core::debug_float(secs) + "))";
}

}  // namespace

py::handle inspector_type(py::module_ module) {
  return inspector_class.get_or_create([&] {
    DocOptions options;
    // An empty local type gives pybind11 something to register the class under. The methods are
    // static, so no value of it is ever needed.
    struct InspectorTag {};
    py::class_<InspectorTag> cls(module, inspector_class.name(),
                                 "Runtime schema and data inspector for Vuzuvozu databases.\n"
                                 "\n"
                                 "All methods are static; no instance is needed.",
                                 py::is_final());
    cls.def_static(
        "tables",
        [](py::handle vuzuvozu) {
          // The engine argument is converted before the table name, here and in the other methods
          // that take both; when both are bad, the caller sees the error about vuzuvozu.
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          return names_to_py(run_engine("inspector tables failed: ", [&] { return dz::inspector_tables(engine); }));
        },
        py::arg("vuzuvozu"),
        signature_doc("tables", "vuzuvozu",
                      "List all user-created table names in the database.\n\n"
                      "vuzuvozu: A connected Vuzuvozu instance.")
            .c_str());
    cls.def_static(
        "table_info",
        [](py::handle vuzuvozu, py::handle table) {
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          const std::string name = table_arg(table);
          auto info = run_engine("inspector table_info failed: ",
                                 [&] { return dz::inspector_table_info(engine, name); });
          py::dict d;
          // The name is the caller's own text handed back, not one read from the engine's result.
          d["name"] = to_py_str(name);
          d["columns"] = columns_to_py(info.columns);
          // The row count is optional in the engine's result. None means that no count was given,
          // which a caller must not read as zero rows.
          d["row_count"] = info.row_count ? py::object(py::int_(*info.row_count)) : py::object(py::none());
          return d;
        },
        py::arg("vuzuvozu"), py::arg("table"),
        signature_doc("table_info", "vuzuvozu, table",
                      "Get detailed metadata for a specific table.\n\n"
                      "vuzuvozu: A connected Vuzuvozu instance.\n"
                      "Raises RuntimeError: If the table does not exist or inspection fails.")
            .c_str());
    cls.def_static(
        "indexes",
        [](py::handle vuzuvozu, py::handle table) {
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          const std::string name = table_arg(table);
          return indexes_to_py(
              run_engine("inspector indexes failed: ", [&] { return dz::inspector_indexes(engine, name); }));
        },
        py::arg("vuzuvozu"), py::arg("table"),
        signature_doc("indexes", "vuzuvozu, table",
                      "List indexes for a specific table.\n\n"
                      "vuzuvozu: A connected Vuzuvozu instance.\n"
                      "Raises RuntimeError: If inspection fails.")
            .c_str());
    cls.def_static(
        "row_count",
        [](py::handle vuzuvozu, py::handle table) {
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          const std::string name = table_arg(table);
          return py::int_(
              run_engine("inspector row_count failed: ", [&] { return dz::inspector_row_count(engine, name); }));
        },
        py::arg("vuzuvozu"), py::arg("table"),
        signature_doc("row_count", "vuzuvozu, table",
                      "Get the number of rows in a table.\n\n"
                      "vuzuvozu: A connected Vuzuvozu instance.\n"
                      "Raises RuntimeError: If the count fails.")
            .c_str());
    cls.def_static(
        "sample",
        [](py::handle vuzuvozu, py::handle table, py::handle limit) {
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          const std::string name = table_arg(table);
          // Read as an unsigned 64-bit number and passed to the engine unchanged. The conversion
          // has to happen here, before run_engine gives up the interpreter lock.
          const std::uint64_t n = argument("limit", [&] { return extract_u64(limit); });
          auto rows = run_engine("inspector sample failed: ", [&] { return dz::inspector_sample(engine, name, n); });
          py::list out;
          // The rows are complete C++ values by now, so building the dicts needs no further
          // database access and runs under the interpreter lock.
          for (const auto& row : rows) out.append(json_object_to_py_dict(row));
          return out;
        },
        py::arg("vuzuvozu"), py::arg("table"), py::arg("limit") = 10,
        signature_doc("sample", "vuzuvozu, table, limit=10",
                      "Get a sample of rows from a table.\n\n"
                      "vuzuvozu: A connected Vuzuvozu instance.\n"
                      "limit: the most rows to return (default 10; not capped).\n"
                      "Raises RuntimeError: If the read fails.")
            .c_str());
    set_class_module(cls, "builtins");
    // Matches the static-only design: Python code has no use for an instance, and InspectorTag
    // holds nothing.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle schema_cache_type(py::module_ module) {
  return schema_cache_class.get_or_create([&] {
    DocOptions options;
    py::class_<SchemaCacheObject> cls(
        module, schema_cache_class.name(),
        signature_doc("SchemaCache", "ttl_secs=None",
                      "Thread-safe cache for schema introspection results.\n"
                      "\n"
                      "Wraps the inspector's table, column and index reads and keeps their results,\n"
                      "with an optional time-to-live (monotonic clock) for automatic expiry. Entries are\n"
                      "keyed by table name alone, so one cache serves every Vuzuvozu it is given.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle ttl_secs) {
              // None takes the default constructor. A number goes through seconds_to_duration,
              // whose error becomes a ValueError, so a rejected value fails here and no cache
              // object is created.
              if (ttl_secs.is_none()) return std::make_unique<SchemaCacheObject>(dz::SchemaCache());
              const double secs = argument("ttl_secs", [&] { return extract_f64(ttl_secs); });
              auto ttl = seconds_to_duration("ttl_secs", secs);
              if (!ttl) throw_python(PyExc_ValueError, ttl.error());
              return std::make_unique<SchemaCacheObject>(dz::SchemaCache::with_ttl(ttl->to_chrono()));
            }),
            py::arg("ttl_secs") = py::none(), signature_doc("__init__", "self, ttl_secs=None").c_str());
    cls.def(
        "get_tables",
        [](SchemaCacheObject& self, py::handle vuzuvozu) {
          // Held for the whole call, including the stretch in which run_engine drops the
          // interpreter lock and other Python threads can enter this same object.
          SharedBorrow hold(self.borrow);
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          return names_to_py(
              run_engine("schema cache get_tables failed: ", [&] { return dz::get_tables(self.cache, engine); }));
        },
        py::arg("vuzuvozu"),
        signature_doc("get_tables", "$self, vuzuvozu",
                      "Returns cached table names or fetches from the database.\n\n"
                      "vuzuvozu: A connected Vuzuvozu instance.")
            .c_str());
    cls.def(
        "get_columns",
        [](SchemaCacheObject& self, py::handle vuzuvozu, py::handle table) {
          SharedBorrow hold(self.borrow);
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          const std::string name = table_arg(table);
          // The lambda refers to self.cache directly, so the engine fills and reads the cache of
          // this very object. The returned columns become fresh Python objects on every call, and
          // changing the returned list leaves the cache as it was.
          return columns_to_py(run_engine("schema cache get_columns failed: ",
                                          [&] { return dz::get_columns(self.cache, engine, name); }));
        },
        py::arg("vuzuvozu"), py::arg("table"),
        signature_doc("get_columns", "$self, vuzuvozu, table",
                      "Returns cached column metadata or fetches from the database.\n\n"
                      "vuzuvozu: A connected Vuzuvozu instance.")
            .c_str());
    cls.def(
        "get_indexes",
        [](SchemaCacheObject& self, py::handle vuzuvozu, py::handle table) {
          SharedBorrow hold(self.borrow);
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          const std::string name = table_arg(table);
          return indexes_to_py(run_engine("schema cache get_indexes failed: ",
                                          [&] { return dz::get_indexes(self.cache, engine, name); }));
        },
        py::arg("vuzuvozu"), py::arg("table"),
        signature_doc("get_indexes", "$self, vuzuvozu, table",
                      "Returns cached index metadata or fetches from the database.\n\n"
                      "vuzuvozu: A connected Vuzuvozu instance.")
            .c_str());
    cls.def(
        "invalidate",
        [](SchemaCacheObject& self) {
          SharedBorrow hold(self.borrow);
          // Runs with the interpreter lock held, unlike the reads, and involves no engine handle,
          // so no clearance is set up either.
          self.cache.invalidate();
        },
        signature_doc("invalidate", "$self", "Clears the entire cache.").c_str());
    cls.def(
        "invalidate_table",
        [](SchemaCacheObject& self, py::handle table) {
          SharedBorrow hold(self.borrow);
          // The name is converted first, so a bad argument raises before anything is dropped from
          // the cache.
          self.cache.invalidate_table(table_arg(table));
        },
        py::arg("table"), signature_doc("invalidate_table", "$self, table", "Clears cached data for a specific table.").c_str());
    cls.def(
        "__repr__",
        [](SchemaCacheObject& self) {
          SharedBorrow hold(self.borrow);
          return to_py_str(ttl_repr(self.cache));
        },
        signature_doc("__repr__", "$self").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
