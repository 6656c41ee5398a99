/*
 * Exposes the database framework and its row streams to Python as two pybind11 classes. Calls
 * check their Python arguments under the interpreter lock, run the slow engine work without it,
 * and take it back before building results or raising errors. A borrow flag in each Python object
 * guards it against conflicting use, with model registration as the exclusive case. Opening a
 * stream yields a separate object whose state has its own mutex, and rows reach Python either one
 * at a time through a buffered batch or as whole batches that bypass that buffer.
 */
#include "vuzuvozu/framework.h"

#include <atomic>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/nodes/model_nodes.h"
#include "dudirar_evuvozaz/express/stream.h"
#include "node_registry.h"
#include "redact/url_mask.h"
#include "toolkit/binding.h"
#include "vuzuvozu/clearance.h"
#include "vuzuvozu/config.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/express.h"
#include "vuzuvozu/model.h"
#include "vuzuvozu/pool.h"
#include "vuzuvozu/transaction.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;
using Err = dz::VuzuvozuError;

namespace {

// The C++ value behind a Python Vuzuvozu. The stored configuration is the effective one, after the
// constructor's adjustments, so later readers such as the config property see what the engine was
// connected with.
struct FrameworkObject {
  FrameworkObject(FrameworkConfig c, dz::Vuzuvozu e) : config(std::move(c)), engine(std::move(e)) {}
  FrameworkConfig config;
  dz::Vuzuvozu engine;
  // Set by close() and read by pool_metrics(). It is atomic because close() sets it under only a
  // shared borrow, so the borrow alone does not order it against a reader.
  std::atomic<bool> closed{false};
  BorrowFlag borrow;
};

// ---- row streams -------------------------------------------------------------------------

// One fetched batch as the driver returned it. Rows become dicts straight from the
// driver's cells (no intermediate value maps); the key objects are made once per batch.
struct Batch {
  // Takes ownership of the rows and works out once which column feeds each dict key. With columns
  // b, a, b the sorted indexes are 1, 0, 2; index 0 is dropped because the next entry has the same
  // name, leaving 1, 2, so the dict is a from column 1 and b from column 2.
  explicit Batch(sql::Rows r) : rows(std::move(r)) {
    // A dict's keys in the order of the framework's row maps (ascending bytes); of several
    // columns sharing a name the last one gives the value.
    const auto& columns = rows.columns();
    order.resize(columns.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort must be stable: equal names have to stay in column order, or the last of a run
    // would no longer be the last column of that name.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
    std::vector<std::size_t> unique;
    for (std::size_t k = 0; k < order.size(); ++k) {
      // Skips an entry whose successor has the same name, so only the end of each run of equal
      // names survives. The bound check comes first because the last entry has no successor.
      if (k + 1 < order.size() && columns[order[k]] == columns[order[k + 1]]) continue;
      unique.push_back(order[k]);
    }
    order = std::move(unique);
  }
  sql::Rows rows;
  // Column indexes, one per distinct name, sorted by name. Position k here matches position k in
  // the keys tuple, so the two must be built from the same order.
  std::vector<std::size_t> order;
  PyRef keys;  // tuple of str, made under the interpreter lock on first use
};

// The engine's stream behind the iterator's buffer.
struct StreamState {
  // Held by the row iterator, next_batch() and close() while they touch the fields below. A thread
  // must not block on it while holding the interpreter lock: its owner may need that lock to
  // finish, and both would wait forever.
  std::mutex mu;
  std::shared_ptr<Batch> pending;  // the iterator's buffer: rows [next, size) not yet handed out
  // Index of the next row to hand out from the pending batch. It is claimed and advanced under the
  // mutex, so two threads iterating one stream get different rows.
  std::size_t next = 0;
  // Optional so that close can take the stream out and leave an empty slot, which later fetches
  // and closes read as already closed.
  std::optional<dz::RowStream> stream;  // present until close
  bool finished = false;  // the iterator reported the end
  sql::Rows spare;        // storage of a spent batch, reused by the next fetch

  ~StreamState() {
    // Dropped by Python: an open cursor's ROLLBACK runs without the interpreter lock.
    if (!stream || !PyGILState_Check()) return;
    // Reached only with the interpreter lock held; otherwise there is nothing to give up and
    // ordinary member destruction drops the stream. The lock is back when this body ends, before
    // the remaining members, including a pending batch with its Python keys, are destroyed.
    GilRelease release;
    stream.reset();
  }
};

// The C++ value behind a Python RowStream. The state sits behind a pointer because it holds a
// mutex and therefore cannot be moved into place after opening.
struct RowStreamObject {
  std::shared_ptr<StreamState> state;
  BorrowFlag borrow;
};

ClassType framework_class{"Vuzuvozu"};
ClassType stream_class{"RowStream"};

using BatchResult = std::expected<std::shared_ptr<Batch>, Err>;

// The next batch, or null at the end.
BatchResult fetch_next_batch(StreamState& s) {
  // A closed stream reads as exhausted, not as an error. The caller must hold the stream's mutex.
  if (!s.stream) return std::shared_ptr<Batch>();
  // Hands the spent batch's storage to the driver. The field is left moved-from, so it has to be
  // assigned again before it carries storage worth reusing.
  auto rows = s.stream->next_rows(std::move(s.spare));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Two levels are unwrapped here: the outer one tells failure from success, the inner one tells a
  // batch from the end of the result set.
  if (!*rows) return std::shared_ptr<Batch>();
  return std::make_shared<Batch>(std::move(**rows));
}

// Opens the engine stream first and builds the shared state only on success, so a failed open
// leaves nothing to clean up. It touches no Python objects and is called without the interpreter
// lock.
std::expected<std::shared_ptr<StreamState>, Err> open_row_stream(dz::Vuzuvozu& engine, std::string_view sql,
                                                                 std::vector<core::Value> params,
                                                                 std::optional<std::string> key_column,
                                                                 std::uint64_t batch_size) {
  auto stream = dz::RowStream::open(engine, sql, params, batch_size, key_column);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto state = std::make_shared<StreamState>();
  state->stream.emplace(std::move(*stream));
  return state;
}

std::expected<void, Err> close_row_stream(StreamState& s) {
  // The buffered rows are discarded before the stream is looked at, so iteration after close ends
  // at once even if rows had been fetched but not yet handed out.
  s.pending.reset();
  s.next = 0;
  s.finished = true;
  if (!s.stream) return {};
  // The stream leaves the state before close() runs on it. Whatever that call returns, the slot is
  // already empty, so a second close returns success through the early exit above and an error is
  // reported only once.
  std::optional<dz::RowStream> stream = std::move(s.stream);
  s.stream.reset();
  return stream->close();
}

// ---- argument helpers ---------------------------------------------------------------------

// A list or None; a tuple is refused like any other type.
void check_params_type(py::handle params) {
  // Split from the conversion so that callers can reject a wrong container type early, before the
  // clearance is set up and the elements are converted.
  if (!params.is_none() && !PyList_Check(params.ptr())) argument("params", [&] { throw_not_instance(params, "list"); });
}

// Converts the list into engine values while the interpreter lock is held, so the engine call can
// then run on plain C++ data. None and an empty list both give an empty vector; an element that
// fails to convert is reported under the name params.
std::vector<core::Value> params_arg(py::handle params) {
  std::vector<core::Value> values;
  if (params.is_none()) return values;
  check_params_type(params);
  const Py_ssize_t n = PyList_GET_SIZE(params.ptr());
  values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    values.push_back(argument("params", [&] { return py_any_to_framework_value(PyList_GET_ITEM(params.ptr(), i)); }));
  }
  return values;
}

py::list rows_to_py(const std::vector<dz::RawRow>& rows) {
  py::list out(static_cast<Py_ssize_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(). The list was created at its final
    // size, and each slot is filled exactly once.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), json_object_to_py_dict(rows[i]).release().ptr());
  }
  return out;
}

// Returns a new reference that the caller must own. SQL NULL leaves the switch and becomes None at
// the end.
PyObject* cell_to_py(const sql::SqlValue& cell) {
  switch (cell.type()) {
    case sql::SqlType::Null: break;
    case sql::SqlType::Bool: return checked(PyBool_FromLong(*cell.if_bool() ? 1 : 0));
    case sql::SqlType::Int: return checked(PyLong_FromLongLong(*cell.if_int()));
    case sql::SqlType::Double: return checked(PyFloat_FromDouble(*cell.if_double()));
    case sql::SqlType::Text: {
      const std::string& text = *cell.if_text();
      // A null error mode means strict decoding: text that is not valid UTF-8 raises instead of
      // being replaced. The explicit size keeps embedded zero bytes.
      return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    case sql::SqlType::Blob: {
      const sql::Blob& bytes = *cell.if_blob();
      return checked(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
    }
  }
  Py_RETURN_NONE;
}

// Row `i` of a batch as a dict (interpreter lock held).
py::dict batch_row_to_py(Batch& batch, std::size_t i) {
  // Built on the first row and shared by the rest of the batch, so a batch of 1000 rows with 5
  // columns makes 5 key strings and not 5000. The interpreter lock is what keeps two threads from
  // building it at once.
  if (!batch.keys) {
    const auto& columns = batch.rows.columns();
    py::tuple keys(static_cast<Py_ssize_t>(batch.order.size()));
    for (std::size_t k = 0; k < batch.order.size(); ++k) {
      PyTuple_SET_ITEM(keys.ptr(), static_cast<Py_ssize_t>(k), to_py_str(columns[batch.order[k]]).release().ptr());
    }
    batch.keys = PyRef(keys);
  }
  PyObject* keys = batch.keys.get();
  const sql::Row row = batch.rows[i];
  // Sized for the distinct column names, so that inserting them does not have to grow the dict
  // step by step.
  auto out = py::reinterpret_steal<py::dict>(checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(batch.order.size()))));
  for (std::size_t k = 0; k < batch.order.size(); ++k) {
    // PyDict_SetItem adds its own reference to the value, unlike the list and tuple macros used
    // elsewhere here, so the local owner has to stay and drop its reference on each pass.
    py::object value = py::reinterpret_steal<py::object>(cell_to_py(row[batch.order[k]]));
    if (PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(keys, static_cast<Py_ssize_t>(k)), value.ptr()) < 0) throw_current();
  }
  return out;
}

// Drops the iterator's buffer, keeping its storage for the next fetch when no other
// thread still converts one of its rows (caller holds the stream's lock).
void spend(StreamState& st) {
  // A count of one means only the buffer refers to the batch. A converting thread holds a second
  // reference and still reads the cells without the mutex, so taking the rows then would pull them
  // from under it. New references are made only under the mutex, so the count cannot grow during
  // this check.
  if (st.pending && st.pending.use_count() == 1) st.spare = std::move(st.pending->rows);
  st.pending.reset();
}

// The next row of a stream as a dict, or a null object at the end. A row of the buffered
// batch is handed out without giving up the interpreter lock (the stream's lock is only
// tried, so no thread waits for it while holding the interpreter); a fetch, or a lock
// another thread holds, waits without it.
py::object next_stream_row(RowStreamObject& self) {
  // Two attempts share one rule: claim a row index under the mutex, then convert the row after
  // letting the mutex go. The first attempt serves buffered rows cheaply; the second may wait and
  // fetch. In both, the local batch pointer keeps the cells valid even if another thread replaces
  // or closes the buffer meanwhile.
  SharedBorrow hold(self.borrow);
  std::shared_ptr<Batch> batch;  // keeps the row's cells alive while it converts
  std::size_t index = 0;
  if (std::unique_lock lock(self.state->mu, std::try_to_lock); lock.owns_lock()) {
    StreamState& st = *self.state;
    if (st.pending && st.next < st.pending->rows.size()) {
      batch = st.pending;
      // With next at 4 this claims row 4 and leaves 5 for whichever thread comes next. The row
      // counts as handed out even if its conversion to Python then fails.
      index = st.next++;
    }
  }
  if (!batch) {
    std::optional<Err> failed;
    {
      // Declared before the mutex guard so that it is destroyed after it: the mutex is unlocked
      // first and the interpreter lock taken back second. In the opposite order this thread would
      // wait for the interpreter while holding the mutex.
      GilRelease release;
      std::lock_guard lock(self.state->mu);
      StreamState& st = *self.state;
      // The buffer is tested again because another thread may have refilled it while this one
      // waited. Without this test, that fresh batch would be dropped and its rows lost.
      if ((!st.pending || st.next >= st.pending->rows.size()) && !st.finished && st.stream) {
        // Must come before the fetch, since the fetch hands the spare storage on to the driver.
        spend(st);
        auto fetched = fetch_next_batch(st);
        // The error is only stored here, because raising needs the interpreter lock. The finished
        // flag stays unset, so the next call tries to fetch again instead of reporting a normal
        // end.
        if (!fetched) failed.emplace(std::move(fetched.error()));
        else if (!*fetched) st.finished = true;
        else {
          st.pending = std::move(*fetched);
          st.next = 0;
        }
      }
      if (st.pending && st.next < st.pending->rows.size()) {
        batch = st.pending;
        index = st.next++;
      }
    }
    // Runs after the block has released the mutex and regained the interpreter lock. A failure is
    // checked before the missing row, or it would look like the end of the stream.
    if (failed) raise_for_operation("stream.next_batch", *failed);
    if (!batch) return py::object();
  }
  return batch_row_to_py(*batch, index);
}

// The iterator slot of RowStream: `for row in stream` calls it directly, past the
// method-call machinery. The end is a null result with no error set.
PyObject* stream_iternext(PyObject* self) noexcept {
  // Stays null if the lambda throws, so the interpreter tells an error from the end by whether a
  // Python error is set. The function is noexcept, so an exception that got past the guard would
  // terminate the process.
  PyObject* out = nullptr;
  (void)run_guarded([&] { out = next_stream_row(py::cast<RowStreamObject&>(py::handle(self))).release().ptr(); });
  return out;
}

// Converts a whole batch for next_batch(). The batch belongs to that call alone, so no stream
// mutex is needed here.
py::list batch_to_py(Batch& batch) {
  const std::size_t n = batch.rows.size();
  py::list out(static_cast<Py_ssize_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), batch_row_to_py(batch, i).release().ptr());
  }
  return out;
}

// Wraps an opened stream for Python. py::cast can only do this once the class is registered with
// pybind11, which row_stream_type does.
py::object new_stream(std::shared_ptr<StreamState> state) {
  stream_class.get();
  auto object = std::make_unique<RowStreamObject>();
  object->state = std::move(state);
  return py::cast(std::move(object));
}

using RawRun = std::expected<std::vector<dz::RawRow>, Err> (dz::Vuzuvozu::*)(std::string_view,
                                                                           std::span<const core::Value>);

// The frame of every raw method: arguments, the caller's clearance, the engine call
// without the interpreter lock, and the error under the method's prefix.
template <typename Run>
auto run_raw(FrameworkObject& self, py::handle sql, py::handle params, std::string_view prefix, Run&& run) {
  // The shared borrow lasts for the whole call, including the part without the interpreter lock,
  // which keeps register_model's exclusive borrow out while the engine runs.
  SharedBorrow hold(self.borrow);
  const std::string_view text = argument("sql", [&] { return extract_str(sql); });
  check_params_type(params);
  CallClearance clearance;
  // The view points into the Python string's memory. The engine is given this copy instead, so
  // nothing it reads during the unlocked part belongs to the interpreter.
  const std::string owned(text);
  const std::vector<core::Value> values = params_arg(params);
  // The inner scope ends the lock release as soon as the engine returns, so the error below is
  // raised and the rows are converted with the interpreter lock held.
  auto result = [&] {
    GilRelease release;
    return run(owned, values);
  }();
  if (!result) raise_with_message(prefix, result.error());
  return std::move(*result);
}

// The engine method is a template argument, so each exposed name gets its own instance while
// sharing the argument and error handling of run_raw. Row conversion happens after run_raw has
// returned, back under the interpreter lock.
template <RawRun Run>
py::list raw_rows(FrameworkObject& self, py::handle sql, py::handle params, std::string_view prefix) {
  return rows_to_py(run_raw(self, sql, params, prefix, [&](const std::string& text, const std::vector<core::Value>& v) {
    return (self.engine.*Run)(text, v);
  }));
}

// The lambda keeps only the prefix pointer, so the text must outlive the class; the callers pass
// string literals. The docstring can be a temporary because pybind11 keeps its own copy.
template <RawRun Run>
void def_raw_rows(py::class_<FrameworkObject>& cls, const char* name, const char* prefix, const char* doc) {
  cls.def(
      name,
      [prefix](FrameworkObject& self, py::handle sql, py::handle params) {
        return raw_rows<Run>(self, sql, params, prefix);
      },
      py::arg("sql"), py::arg("params") = py::none(), signature_doc(name, "$self, sql, params=None", doc).c_str());
}

// Shared by create_tables and auto-migration, which differ only in the error prefix. The caller
// must already hold a borrow on the object, as none is taken here.
void run_ddl(FrameworkObject& self, const dz::ModelDefinition& model, std::string_view prefix) {
  std::expected<void, Err> done;
  {
    GilRelease release;
    done = self.engine.create_table(model);
  }
  if (!done) raise_with_message(prefix, done.error());
}

// Common path of stream and stream_keyset; a missing key column selects the unkeyed form. The
// framework borrow covers only the opening: the returned object has its own state and borrow flag,
// so an open stream does not block register_model.
py::object stream_method(FrameworkObject& self, py::handle sql, py::handle params, py::handle batch_size,
                         std::optional<py::handle> key_column, const char* operation) {
  SharedBorrow hold(self.borrow);
  const std::string_view text = argument("sql", [&] { return extract_str(sql); });
  std::optional<std::string> key;
  if (key_column) key = std::string(argument("key_column", [&] { return extract_str(*key_column); }));
  check_params_type(params);
  const auto batch = argument("batch_size", [&] { return extract_u64(batch_size); });
  CallClearance clearance;
  std::vector<core::Value> values = params_arg(params);
  std::expected<std::shared_ptr<StreamState>, Err> state;
  {
    GilRelease release;
    // The key and the values are moved in, so neither may be used after this point. The SQL view
    // stays valid because the caller still holds the Python string.
    state = open_row_stream(self.engine, text, std::move(values), std::move(key), batch);
  }
  if (!state) raise_for_operation(operation, state.error());
  return new_stream(std::move(*state));
}

void close_stream_object(RowStreamObject& self) {
  SharedBorrow hold(self.borrow);
  std::expected<void, Err> closed;
  {
    // As in row iteration, the release precedes the mutex guard, so this thread waits for a
    // running fetch without the interpreter lock and unlocks the mutex before taking that lock
    // back.
    GilRelease release;
    std::lock_guard lock(self.state->mu);
    closed = close_row_stream(*self.state);
  }
  if (!closed) raise_for_operation("stream.close", closed.error());
}

constexpr const char* kRawDoc = "Run SQL with ? placeholders on the main pool and return the rows as dicts.";

}  // namespace

// Returns the engine by value, so the borrow ends with this call and does not cover what the
// caller does with the result. The object must already be a Vuzuvozu; framework_engine_arg checks
// that first for arguments from Python.
dz::Vuzuvozu framework_engine(py::handle object) {
  FrameworkObject& self = py::cast<FrameworkObject&>(object);
  SharedBorrow hold(self.borrow);
  return self.engine;
}

dz::Vuzuvozu framework_engine_arg(const char* name, py::handle object) {
  argument(name, [&] { check_instance(object, framework_class.get(), "Vuzuvozu"); });
  return framework_engine(object);
}

py::handle framework_type(py::module_ module) {
  return framework_class.get_or_create([&] {
    DocOptions options;
    py::class_<FrameworkObject> cls(
        module, framework_class.name(),
        signature_doc("Vuzuvozu", "database_url, config=None, auto_migrate=False, test_mode=False",
                      "The database framework on one database: registered models, raw SQL, row streams\n"
                      "and pool status. Connects at construction; a given config alone decides the URL,\n"
                      "auto_migrate and test_mode.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle database_url, py::handle config, py::handle auto_migrate, py::handle test_mode) {
              // Each argument is checked even when a config is given and the values then go
              // unused, so a wrong type is reported in both cases.
              std::string url(argument("database_url", [&] { return extract_str(database_url); }));
              std::optional<FrameworkConfig> given;
              if (!config.is_none()) given = config_arg("config", config);
              const bool migrate = argument("auto_migrate", [&] { return extract_bool(auto_migrate); });
              const bool test = argument("test_mode", [&] { return extract_bool(test_mode); });
              // A given config replaces the URL, auto_migrate and test_mode together. For example,
              // auto_migrate=True beside a config that has it off leaves it off.
              FrameworkConfig effective = given ? std::move(*given) : default_framework_config(std::move(url));
              if (!given) {
                effective.auto_migrate = migrate;
                effective.engine.test_mode = test;
              }
              // One shared in-memory database needs one connection.
              if (effective.auto_migrate && effective.engine.database_url == "sqlite::memory:") {
                effective.engine.pool_size = dz::PoolSize::fixed(1);
                // A given config may ask for more, say a minimum of 2, which would exceed the
                // fixed pool of 1. The default configuration keeps its own value.
                if (given) effective.engine.min_connections = 1;
              }
              auto engine = [&] {
                GilRelease release;
                return dz::Vuzuvozu::connect(effective.engine);
              }();
              if (!engine) raise_with_message("Vuzuvozu connection failed: ", engine.error());
              return std::make_unique<FrameworkObject>(std::move(effective), std::move(*engine));
            }),
            py::arg("database_url"), py::arg("config") = py::none(), py::arg("auto_migrate") = false,
            py::arg("test_mode") = false,
            signature_doc("__init__", "self, database_url, config=None, auto_migrate=False, test_mode=False").c_str());

    cls.def(
        "create_tables",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          CallClearance clearance;
          // Works through the models one by one and stops at the first failure: the error names
          // the create step, and models later in the list are not attempted.
          for (const auto& model : self.engine.registered_models()) run_ddl(self, *model, "create table failed: ");
        },
        signature_doc("create_tables", "self, /", "Create the tables and indexes of every registered model.").c_str());
    cls.def(
        "close",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          CallClearance clearance;
          // Set before the pools start to close, so a concurrent pool_metrics() call that reads
          // the flag from here on answers None without asking the engine.
          self.closed.store(true);
          GilRelease release;
          self.engine.close();
        },
        signature_doc("close", "self, /",
                      "Stop the background tasks and close the pools. Idle connections close at once;\n"
                      "connections held by open streams close when they come back.")
            .c_str());
    cls.def(
        "health_check",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          CallClearance clearance;
          GilRelease release;
          // The acquired connection is a temporary that goes away at the end of this expression,
          // still without the interpreter lock. Any acquisition error simply becomes False, and
          // its details are not passed on.
          return self.engine.acquire_pool_connection().has_value();
        },
        signature_doc("health_check", "self, /", "True when a connection can be taken from the main pool.").c_str());
    cls.def(
        "is_connected",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          // Asks the pool itself and does not use the closed flag, so it reports the state of the
          // main pool.
          return !self.engine.main_pool().closed();
        },
        signature_doc("is_connected", "self, /", "True until close().").c_str());
    cls.def(
        "pool_status",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          const sql::PoolStats stats = self.engine.main_pool().stats();
          py::dict out;
          out["pool_size"] = py::int_(stats.open);
          out["idle"] = py::int_(stats.idle);
          return out;
        },
        signature_doc("pool_status", "self, /", "The main pool's open and idle connection counts.").c_str());
    cls.def(
        "pool_metrics",
        [](FrameworkObject& self) -> py::object {
          SharedBorrow hold(self.borrow);
          if (self.closed.load()) return py::none();
          auto metrics = self.engine.pool_metrics();
          // The same None stands for a closed object and for an engine that has no sample to give;
          // callers cannot tell the two apart.
          if (!metrics) return py::none();
          return pool_metrics_to_py(*metrics);
        },
        signature_doc("pool_metrics", "self, /", "The pool monitor's latest sample, or None without a monitor.").c_str());
    cls.def(
        "database_url_redacted",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          return to_py_str(redact::mask_url_credentials(self.config.engine.database_url));
        },
        signature_doc("database_url_redacted", "self, /", "The URL with its user information masked.").c_str());
    cls.def_property_readonly(
        "config",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          return config_to_py(self.config);
        },
        "A copy of the effective configuration.");
    auto names = [](FrameworkObject& self) {
      SharedBorrow hold(self.borrow);
      py::list out;
      for (const auto& m : self.engine.registered_models()) out.append(to_py_str(m->name()));
      return out;
    };
    cls.def_property_readonly("registered_models", names, "The registered models' names, in registration order.");
    cls.def_property_readonly("_registered_models", names, "The registered models' names, in registration order.");
    cls.def_property_readonly(
        "models",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          py::list out;
          for (const auto& m : self.engine.registered_models()) out.append(model_to_py(*m));
          return out;
        },
        "Copies of the registered models, in registration order.");
    cls.def_property_readonly(
        "express",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          return new_express_object(dz::Express::from_core(self.engine, self.config.auto_migrate));
        },
        "A new ZevadevaRiduver on this object's pools, knowing the models registered so far.\n\n"
        "Models registered here afterwards are not seen by it, nor are models registered on it\n"
        "seen here. Its close() leaves the pools open: they belong to this object.");
    cls.def(
        "register_model",
        [](FrameworkObject& self, py::handle model) {
          // The one exclusive borrow on the framework object in these bindings: registration
          // changes the engine's model list, which the other methods read under shared borrows.
          ExclusiveBorrow hold(self.borrow);
          ModelObject& m = model_arg("model", model);
          std::optional<dz::ModelDefinition> copy;
          {
            // The model is borrowed only while it is copied. The engine then owns an independent
            // definition, and later changes to the Python model do not reach it.
            SharedBorrow model_hold(m.borrow);
            copy.emplace(m.model);
          }
          CallClearance clearance;
          if (auto ok = self.engine.register_model(std::move(*copy)); !ok) {
            raise_with_message("model registration failed: ", ok.error());
          }
          if (self.config.auto_migrate) {
            auto models = self.engine.registered_models();
            // The list is in registration order, so the last entry is the model just added.
            // Registration comes first, so an error from the table creation is raised with the
            // model already registered.
            run_ddl(self, *models.back(), "auto-migrate create table failed: ");
          }
        },
        py::arg("model"),
        signature_doc("register_model", "self, model",
                      "Register a copy of the model; with auto_migrate its table is created at once.")
            .c_str());
    cls.def(
        "register_nodes",
        [](FrameworkObject& self, py::handle registry) {
          SharedBorrow hold(self.borrow);
          NodeRegistryObject& target = extract_node_registry_argument(registry, "registry");
          // Optional so that the borrow can be taken inside the argument wrapper, which reports a
          // conflict under the name registry, and still last until the nodes are registered.
          std::optional<ExclusiveBorrow> registry_hold;
          argument("registry", [&] {
            registry_hold.emplace(target.borrow);
            return 0;
          });
          // A count of one means the Python registry object is the sole owner. Any further owner
          // could be reading the registry while nodes are added, so the call is refused.
          if (target.registry.use_count() != 1) {
            throw_python(PyExc_RuntimeError, "cannot register nodes: registry is already shared with a Runtime");
          }
          // A model whose nodes cannot be registered is skipped and logged by the engine.
          (void)dz::register_nodes(self.engine, *target.registry);
        },
        py::arg("registry"),
        signature_doc("register_nodes", "self, registry",
                      "Register the generated workflow nodes of every registered model in the registry.")
            .c_str());
    cls.def(
        "resolve_pool_size",
        [](FrameworkObject& self, py::handle pool_size) {
          SharedBorrow hold(self.borrow);
          std::optional<dz::PoolSize> size;
          if (!pool_size.is_none()) {
            size = argument("pool_size", [&] {
              auto s = pool_size_of(pool_size);
              if (!s) throw_not_instance(pool_size, "PoolSize");
              return *s;
            });
          }
          CallClearance clearance;
          std::expected<std::uint32_t, Err> n;
          {
            GilRelease release;
            // Without an argument, the size from the effective configuration is used. That is 1
            // where the constructor forced a single connection.
            n = self.engine.resolve_pool_size(size.value_or(self.config.engine.pool_size));
          }
          if (!n) raise_with_message("failed to resolve pool size: ", n.error());
          return *n;
        },
        py::arg("pool_size") = py::none(),
        signature_doc("resolve_pool_size", "self, pool_size=None",
                      "The connection count a sizing strategy gives for this database.")
            .c_str());

    def_raw_rows<&dz::Vuzuvozu::execute_raw>(cls, "execute_raw", "SQL execution failed: ", kRawDoc);
    def_raw_rows<&dz::Vuzuvozu::execute_lightweight>(cls, "execute_lightweight", "lightweight SQL execution failed: ",
                                                     "As execute_raw, on the lightweight read pool when there is one.");
    // The blocking variants also go through run_raw, so the interpreter lock is free while they
    // wait for the database.
    def_raw_rows<&dz::Vuzuvozu::execute_raw_blocking>(
        cls, "execute_raw_blocking", "SQL execution failed (blocking): ",
        "As execute_raw, callable from any thread, with start and outcome events.");
    def_raw_rows<&dz::Vuzuvozu::execute_lightweight_blocking>(
        cls, "execute_lightweight_blocking", "lightweight SQL execution failed (blocking): ",
        "As execute_lightweight, callable from any thread, with start and outcome events.");
    cls.def(
        "execute_raw_params_affected",
        [](FrameworkObject& self, py::handle sql, py::handle params) {
          // Uses the same frame as the row-returning methods but passes the engine's number
          // through unchanged, so no row conversion follows.
          return run_raw(self, sql, params, "SQL execution failed: ",
                         [&](const std::string& text, const std::vector<core::Value>& v) {
                           return self.engine.execute_raw_params_affected(text, v);
                         });
        },
        py::arg("sql"), py::arg("params") = py::none(),
        signature_doc("execute_raw_params_affected", "$self, sql, params=None",
                      "Run a data-modifying statement and return the number of rows it changed.")
            .c_str());
    cls.def(
        "stream",
        [](FrameworkObject& self, py::handle sql, py::handle params, py::handle batch_size) {
          return stream_method(self, sql, params, batch_size, std::nullopt, "stream");
        },
        py::arg("sql"), py::arg("params") = py::none(), py::arg("batch_size") = std::uint64_t{dz::RowStream::kDefaultBatchSize},
        signature_doc("stream", "$self, sql, params=None, batch_size=1000",
                      "Open a memory-bounded read of a SELECT, fetched in batches (OFFSET paging on\n"
                      "SQLite and MySQL, a server-side cursor on PostgreSQL).")
            .c_str());
    cls.def(
        "stream_keyset",
        [](FrameworkObject& self, py::handle sql, py::handle key_column, py::handle params, py::handle batch_size) {
          return stream_method(self, sql, params, batch_size, key_column, "stream_keyset");
        },
        py::arg("sql"), py::kw_only(), py::arg("key_column"), py::arg("params") = py::none(),
        py::arg("batch_size") = std::uint64_t{dz::RowStream::kDefaultBatchSize},
        signature_doc("stream_keyset", "$self, sql, *, key_column, params=None, batch_size=1000",
                      "Open a read paged after the last value of a unique ascending key (linear on\n"
                      "SQLite and MySQL). Rows sharing a key value at a batch edge are skipped.")
            .c_str());
    cls.def(
        "__repr__",
        [](FrameworkObject& self) {
          SharedBorrow hold(self.borrow);
          // The URL is replaced by fixed text and not masked, so no part of it can reach logs
          // through repr().
          return to_py_str("Vuzuvozu(url=\"[REDACTED]\", models=" +
                           std::to_string(self.engine.registered_models().size()) + ")");
        },
        signature_doc("__repr__", "self, /").c_str());
    add_framework_transaction_methods(cls, &framework_engine);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle row_stream_type(py::module_ module) {
  return stream_class.get_or_create([&] {
    DocOptions options;
    py::class_<RowStreamObject> cls(
        module, stream_class.name(),
        "A memory-bounded streaming read over a held database connection.\n"
        "\n"
        "Created by stream() and stream_keyset() of Vuzuvozu. Consume it row by row\n"
        "(`for row in stream`), in explicit batches (next_batch()), or as a context manager\n"
        "for deterministic clean-up. Each row is a dict with the same value mapping as\n"
        "execute_raw() of Vuzuvozu.",
        py::is_final());
    cls.def(
        "next_batch",
        [](RowStreamObject& self) -> py::object {
          SharedBorrow hold(self.borrow);
          BatchResult batch;
          {
            GilRelease release;
            std::lock_guard lock(self.state->mu);
            // Fetches straight from the cursor and leaves the iterator's buffer and finished flag
            // alone. If iteration has handed out 3 rows of a batch of 10, this returns the batch
            // after it, and the other 7 still come from the iterator.
            batch = fetch_next_batch(*self.state);
          }
          if (!batch) raise_for_operation("stream.next_batch", batch.error());
          if (!*batch) return py::none();
          return batch_to_py(**batch);
        },
        signature_doc("next_batch", "self, /",
                      "Fetches the next batch of rows.\n"
                      "\n"
                      "A list of one up to batch-size rows while rows remain, None once the result set\n"
                      "is exhausted; after None (or after close) later calls answer None without\n"
                      "touching the database. Mixing next_batch with row iteration on one stream is not\n"
                      "recommended: each pulls from the cursor independently of the iteration buffer.")
            .c_str());
    cls.def(
        "close",
        [](RowStreamObject& self) { close_stream_object(self); },
        signature_doc("close", "self, /",
                      "Closes the stream and releases the connection deterministically.\n"
                      "\n"
                      "Optional, since dropping the stream also returns the connection, but preferred: on\n"
                      "PostgreSQL it ends the read snapshot with a clean COMMIT and surfaces any error of\n"
                      "that step. Idempotent.")
            .c_str());
    cls.def("__enter__", [](py::object self) { return self; }, signature_doc("__enter__", "self, /").c_str());
    cls.def(
        "__exit__",
        [](RowStreamObject& self, py::handle, py::handle, py::handle) {
          close_stream_object(self);
          // False tells Python not to suppress an exception from the with block. If closing itself
          // fails, that error is raised before this line is reached.
          return false;
        },
        py::arg("_exc_type") = py::none(), py::arg("_exc_value") = py::none(), py::arg("_traceback") = py::none(),
        signature_doc("__exit__", "self, _exc_type=None, _exc_value=None, _traceback=None",
                      "Closes the stream on context-manager exit. Answers False, so an exception in flight\n"
                      "propagates.")
            .c_str());
    cls.def("__iter__", [](py::object self) { return self; }, signature_doc("__iter__", "self, /").c_str());
    cls.def(
        "__next__",
        [](RowStreamObject& self) -> py::object {
          py::object row = next_stream_row(self);
          // An explicit call to __next__ must raise StopIteration, whereas the direct slot below
          // signals the end with a bare null.
          if (!row) throw py::stop_iteration();
          return row;
        },
        signature_doc("__next__", "self, /").c_str());
    // Defining __next__ installed the generic slot that looks the method up on every
    // call; iteration goes straight to the row instead.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Has to follow the definition of __next__, because assigning that attribute rewrites this
    // slot. Defining it again later would put the slower generic lookup back.
    type->tp_iternext = &stream_iternext;
    // Python caches type lookups, and a direct write to a slot does not invalidate them, so the
    // type has to be marked as changed by hand.
    PyType_Modified(type);
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

FrameworkHandle framework_handle(const char* name, py::handle object) {
  // The explicit reference return type matters: a plain lambda would return by value, and the
  // object cannot be copied because of its atomic flag.
  FrameworkObject& self = argument(name, [&]() -> FrameworkObject& {
    check_instance(object, framework_class.get(), "Vuzuvozu");
    return object.cast<FrameworkObject&>();
  });
  return {self.engine, self.borrow, self.config.auto_migrate};
}

}  // namespace rudivir::python::vuzuvozu
