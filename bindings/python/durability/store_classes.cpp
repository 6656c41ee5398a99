#include "durability/store_classes.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "durability/record_classes.h"
#include "durability/shared_runtimes.h"
#include "sql/pool.h"
#include "stores/in_memory_checkpoint_store.h"
#include "stores/in_memory_dlq.h"
#include "stores/in_memory_execution_store.h"
#include "stores/sql_checkpoint_store.h"
#include "stores/sql_dead_letter_queue.h"
#include "stores/sql_execution_store.h"
#include "stores/sql_pool_open.h"
#include "stores/sqlite_checkpoint_store.h"
#include "toolkit/binding.h"

namespace rudivir::python::durability {
namespace {

namespace asio = boost::asio;
using Host = core::async::ThreadPoolHost;
using RuntimeGetter = Host& (*)();

// One engine store behind a shared handle. `Tag` gives each Python class its own
// C++ type, as pybind11 registers a C++ type once.
template <int Tag, class Store>
struct StoreObject {
  std::shared_ptr<Store> store;
  BorrowFlag borrow;
};

using InMemoryCheckpointObject = StoreObject<0, stores::CheckpointStore>;
using SqliteCheckpointObject = StoreObject<1, stores::CheckpointStore>;
using PostgresCheckpointObject = StoreObject<2, stores::CheckpointStore>;
using InMemoryExecutionObject = StoreObject<3, stores::ExecutionStore>;
using PostgresExecutionObject = StoreObject<4, stores::ExecutionStore>;
using InMemoryDlqObject = StoreObject<5, stores::DeadLetterQueue>;
using PostgresDlqObject = StoreObject<6, stores::DeadLetterQueue>;

ClassType in_memory_checkpoint_store_class{"InMemoryCheckpointStore"};
ClassType sqlite_checkpoint_store_class{"SqliteCheckpointStore"};
ClassType postgres_checkpoint_store_class{"PostgresCheckpointStore"};
ClassType in_memory_execution_store_class{"InMemoryExecutionStore"};
ClassType postgres_execution_store_class{"PostgresExecutionStore"};
ClassType in_memory_dlq_class{"InMemoryDlq"};
ClassType postgres_dlq_class{"PostgresDlq"};

// The store handle of a call, taken under a shared borrow: the call keeps the
// store alive even if the object goes meanwhile.
template <class Object>
auto hold_store(Object& self) {
  SharedBorrow borrow(self.borrow);
  return self.store;
}

std::string method_doc(const char* name, const char* signature, const char* description) {
  return signature_doc(name, signature, description == nullptr ? "" : description);
}

py::object optional_to_py(std::optional<core::WorkflowCheckpoint> value) {
  if (!value) return py::none();
  return make_workflow_checkpoint(std::move(*value));
}
py::object optional_to_py(std::optional<stores::ExecutionRecord> value) {
  if (!value) return py::none();
  return make_execution_record(std::move(*value));
}
py::object optional_to_py(std::optional<stores::DeadLetterEntry> value) {
  if (!value) return py::none();
  return make_dead_letter_entry(std::move(*value));
}

template <class Object>
void fixed_repr(py::class_<Object>& cls, const char* text) {
  cls.def(
      "__repr__",
      [text](Object& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(text);
      },
      signature_doc("__repr__", "self").c_str());
}

// ---- method sets -----------------------------------------------------------

enum class Docs { Described, Sqlite, SignatureOnly };

const char* described(Docs docs, const char* text) { return docs == Docs::SignatureOnly ? nullptr : text; }

template <class Object>
void define_checkpoint_methods(py::class_<Object>& cls, RuntimeGetter runtime, Docs docs) {
  cls.def(
      "save",
      [runtime](Object& self, py::handle checkpoint) {
        core::WorkflowCheckpoint record = extract_checkpoint_arg(checkpoint);
        auto store = hold_store(self);
        return to_py_str(run_store_call(runtime(), store->save(record)));
      },
      py::arg("checkpoint"),
      method_doc("save", "self, checkpoint", described(docs, "Persist a checkpoint and return its ID.")).c_str());
  cls.def(
      "load",
      [runtime](Object& self, py::handle checkpoint_id) {
        std::string id = argument("checkpoint_id", [&] { return extract_string(checkpoint_id); });
        auto store = hold_store(self);
        return optional_to_py(run_store_call(runtime(), store->load(id)));
      },
      py::arg("checkpoint_id"),
      method_doc("load", "self, checkpoint_id", described(docs, "Load a checkpoint by ID. Returns None if not found."))
          .c_str());
  cls.def(
      "load_latest",
      [runtime](Object& self, py::handle run_id) {
        std::string id = argument("run_id", [&] { return extract_string(run_id); });
        auto store = hold_store(self);
        return optional_to_py(run_store_call(runtime(), store->load_latest(id)));
      },
      py::arg("run_id"),
      method_doc("load_latest", "self, run_id", described(docs, "Load the most recent checkpoint for a run ID."))
          .c_str());
  cls.def(
      "list_incomplete",
      [runtime](Object& self) {
        auto store = hold_store(self);
        return checkpoints_to_py_list(run_store_call(runtime(), store->list_incomplete()));
      },
      method_doc("list_incomplete", "self", described(docs, "List all checkpoints with pending nodes.")).c_str());
  cls.def(
      "delete",
      [runtime](Object& self, py::handle checkpoint_id) {
        std::string id = argument("checkpoint_id", [&] { return extract_string(checkpoint_id); });
        auto store = hold_store(self);
        run_store_call(runtime(), store->remove(id));
        return py::none();
      },
      py::arg("checkpoint_id"),
      method_doc("delete", "self, checkpoint_id", described(docs, "Delete a checkpoint by ID.")).c_str());
  const char* gc_doc = docs == Docs::Sqlite
                           ? "Garbage-collect checkpoints older than `max_age_secs`.\n"
                             "Returns the number of checkpoints deleted."
                           : "Garbage-collect checkpoints older than max_age_secs.\n"
                             "Returns the number of checkpoints deleted.";
  cls.def(
      "gc",
      [runtime](Object& self, py::handle max_age_secs) {
        std::uint64_t age = argument("max_age_secs", [&] { return extract_u64(max_age_secs); });
        auto store = hold_store(self);
        return py::int_(run_store_call(runtime(), store->gc(age)));
      },
      py::arg("max_age_secs"), method_doc("gc", "self, max_age_secs", described(docs, gc_doc)).c_str());
}

template <class Object>
void define_execution_methods(py::class_<Object>& cls, RuntimeGetter runtime, Docs docs) {
  cls.def(
      "record",
      [runtime](Object& self, py::handle record) {
        stores::ExecutionRecord value = extract_execution_record_arg(record);
        auto store = hold_store(self);
        run_store_call(runtime(), store->record(value));
        return py::none();
      },
      py::arg("record"),
      method_doc("record", "self, record", described(docs, "Record a new execution or update an existing one."))
          .c_str());
  cls.def(
      "get",
      [runtime](Object& self, py::handle run_id) {
        std::string id = argument("run_id", [&] { return extract_string(run_id); });
        auto store = hold_store(self);
        return optional_to_py(run_store_call(runtime(), store->get(id)));
      },
      py::arg("run_id"),
      method_doc("get", "self, run_id", described(docs, "Get an execution record by run ID. Returns None if not found."))
          .c_str());
  cls.def(
      "search",
      [runtime](Object& self, py::handle query) {
        stores::ExecutionQuery value = extract_execution_query_arg(query);
        auto store = hold_store(self);
        return execution_records_to_py_list(run_store_call(runtime(), store->search(value)));
      },
      py::arg("query"),
      method_doc("search", "self, query", described(docs, "Search execution records matching a query.")).c_str());
  cls.def(
      "list_recent",
      [runtime](Object& self, py::handle limit) {
        std::uint64_t count = argument("limit", [&] { return extract_u64(limit); });
        auto store = hold_store(self);
        return execution_records_to_py_list(run_store_call(runtime(), store->list_recent(count)));
      },
      py::arg("limit"),
      method_doc("list_recent", "self, limit", described(docs, "List the most recent execution records.")).c_str());
  cls.def(
      "delete",
      [runtime](Object& self, py::handle run_id) {
        std::string id = argument("run_id", [&] { return extract_string(run_id); });
        auto store = hold_store(self);
        return py::bool_(run_store_call(runtime(), store->remove(id)));
      },
      py::arg("run_id"),
      method_doc("delete", "self, run_id", described(docs, "Delete an execution record. Returns True if found."))
          .c_str());
}

template <class Object>
void define_dlq_push(py::class_<Object>& cls, RuntimeGetter runtime, const char* doc) {
  cls.def(
      "push",
      [runtime](Object& self, py::handle entry) {
        stores::DeadLetterEntry value = extract_dead_letter_entry_arg(entry);
        auto queue = hold_store(self);
        run_store_call(runtime(), queue->push(std::move(value)));
        return py::none();
      },
      py::arg("entry"), method_doc("push", "self, entry", doc).c_str());
}

template <class Object>
void define_dlq_pop(py::class_<Object>& cls, RuntimeGetter runtime, const char* doc) {
  cls.def(
      "pop",
      [runtime](Object& self) {
        auto queue = hold_store(self);
        return optional_to_py(run_store_call(runtime(), queue->pop()));
      },
      method_doc("pop", "self", doc).c_str());
}

template <class Object>
void define_dlq_peek(py::class_<Object>& cls, const char* name, RuntimeGetter runtime, const char* doc) {
  cls.def(
      name,
      [runtime](Object& self, py::handle limit) {
        std::uint64_t count = argument("limit", [&] { return extract_u64(limit); });
        auto queue = hold_store(self);
        return dead_letters_to_py_list(run_store_call(runtime(), queue->peek(count)));
      },
      py::arg("limit"), method_doc(name, "self, limit", doc).c_str());
}

template <class Object>
void define_dlq_len(py::class_<Object>& cls, RuntimeGetter runtime, const char* len_doc, const char* empty_doc) {
  cls.def(
      "len",
      [runtime](Object& self) {
        auto queue = hold_store(self);
        return py::int_(run_store_call(runtime(), queue->len()));
      },
      method_doc("len", "self", len_doc).c_str());
  cls.def(
      "is_empty",
      [runtime](Object& self) {
        auto queue = hold_store(self);
        return py::bool_(run_store_call(runtime(), queue->is_empty()));
      },
      method_doc("is_empty", "self", empty_doc).c_str());
}

template <class Object>
void define_dlq_remove(py::class_<Object>& cls, RuntimeGetter runtime, const char* doc) {
  cls.def(
      "remove",
      [runtime](Object& self, py::handle id) {
        std::string key = argument("id", [&] { return extract_string(id); });
        auto queue = hold_store(self);
        return optional_to_py(run_store_call(runtime(), queue->remove(key)));
      },
      py::arg("id"), method_doc("remove", "self, id", doc).c_str());
}

// ---- SQL construction ------------------------------------------------------

template <class T>
using Built = std::expected<T, std::string>;

// A connection failure keeps the driver's text (without credentials); a failed
// schema step is the store's own storage error.
template <class StoreError, class T>
asio::awaitable<Built<T>> opened(asio::awaitable<std::expected<T, stores::OpenFailure<std::string>>> pending) {
  auto result = co_await std::move(pending);
  if (result) co_return std::move(*result);
  if (auto* failed = std::get_if<stores::ConnectFailure>(&result.error())) co_return std::unexpected(failed->text);
  co_return std::unexpected(StoreError::storage("schema error: " + std::get<1>(result.error())).to_string());
}

sql::Pool open_sql_pool(py::handle database_url) {
  std::string url = argument("database_url", [&] { return extract_string(database_url); });
  return run_store_call(durability_runtime(), opened<core::DurabilityError>(stores::open_schema_pool(std::move(url))));
}

asio::awaitable<Built<std::shared_ptr<stores::PostgresDlq>>> open_dlq(std::string url, std::size_t capacity) {
  auto opening = stores::open_store_pool(
      std::move(url), [capacity](sql::Pool& pool) { return stores::PostgresDlq::create(pool, capacity); });
  auto result = opened<core::DlqError>(std::move(opening));
  co_return co_await std::move(result);
}

constexpr const char* kInMemoryCheckpointDoc =
    "In-memory checkpoint store backed by a sharded concurrent map.\n\nSuitable for testing and development.";
constexpr const char* kInMemoryExecutionDoc =
    "In-memory execution store backed by a sharded concurrent map.\n\nSuitable for testing and development.";
constexpr const char* kInMemoryDlqDoc =
    "In-memory, bounded dead letter queue.\n\n"
    "Args:\n"
    "    capacity: Maximum number of entries (default 1000).";
constexpr const char* kSqliteDoc =
    "SQLite-backed workflow checkpoint store with WAL mode for crash safety.\n\n"
    "Args:\n"
    "    path: Path of the SQLite database file, or \":memory:\" for an in-memory database.\n\n"
    "Raises:\n"
    "    RuntimeError: If the database cannot be opened or the schema cannot be created.";
constexpr const char* kPostgresCheckpointDoc =
    "PostgreSQL (or SQLite) backed workflow checkpoint store.\n\n"
    "The connection pool accepts PostgreSQL and SQLite URLs alike. Construction creates\n"
    "the schema with CREATE TABLE IF NOT EXISTS statements, so it is safe from several\n"
    "concurrent workers.\n\n"
    "Args:\n"
    "    database_url: e.g. \"postgres://user:password@localhost/db\" or \"sqlite::memory:\".\n\n"
    "Raises:\n"
    "    RuntimeError: If the pool cannot connect or the schema cannot be initialised.";
constexpr const char* kPostgresExecutionDoc =
    "PostgreSQL (or SQLite) backed execution record store.\n\n"
    "Keeps the workflow execution history (status, timing, node count, error messages)\n"
    "so that operators can audit and replay past runs.\n\n"
    "Args:\n"
    "    database_url: e.g. \"postgres://user:password@localhost/db\" or \"sqlite::memory:\".\n\n"
    "Raises:\n"
    "    RuntimeError: If the pool cannot connect or the schema cannot be initialised.";
constexpr const char* kPostgresDlqDoc =
    "PostgreSQL (or SQLite) backed dead letter queue.\n\n"
    "Stores failed workflow executions for later inspection or retry.\n"
    "FIFO ordering is maintained via the `created_at` column.\n\n"
    "Args:\n"
    "    database_url: e.g. \"postgres://user:password@localhost/db\" or \"sqlite::memory:\".\n"
    "    capacity: Maximum number of entries (soft limit, default 1000).\n\n"
    "Raises:\n"
    "    RuntimeError: If the pool cannot connect or the schema cannot be initialised.";

// ---- classes ---------------------------------------------------------------

template <class Object>
py::class_<Object> open_class(py::module_ module, const char* name, const char* signature, const char* doc) {
  return py::class_<Object>(module, name, signature_doc(name, signature, doc).c_str());
}

template <class Object>
py::object finish_class(py::class_<Object>& cls) {
  set_class_module(cls, "builtins");
  return py::object(cls);
}

py::object define_in_memory_checkpoint_store(py::module_ module) {
  DocOptions options;
  auto cls = open_class<InMemoryCheckpointObject>(module, "InMemoryCheckpointStore", "", kInMemoryCheckpointDoc);
  cls.def(py::init([] {
            auto object = std::make_unique<InMemoryCheckpointObject>();
            object->store = std::make_shared<stores::InMemoryCheckpointStore>();
            return object;
          }),
          signature_doc("__init__", "self").c_str());
  define_checkpoint_methods(cls, &core_types_runtime, Docs::Described);
  fixed_repr(cls, "InMemoryCheckpointStore()");
  return finish_class(cls);
}

py::object define_in_memory_execution_store(py::module_ module) {
  DocOptions options;
  auto cls = open_class<InMemoryExecutionObject>(module, "InMemoryExecutionStore", "", kInMemoryExecutionDoc);
  cls.def(py::init([] {
            auto object = std::make_unique<InMemoryExecutionObject>();
            object->store = std::make_shared<stores::InMemoryExecutionStore>();
            return object;
          }),
          signature_doc("__init__", "self").c_str());
  define_execution_methods(cls, &core_types_runtime, Docs::Described);
  fixed_repr(cls, "InMemoryExecutionStore()");
  return finish_class(cls);
}

// The queue's length for __len__ and __repr__; a failed wait counts as empty.
std::size_t in_memory_dlq_len(InMemoryDlqObject& self) {
  auto queue = hold_store(self);
  auto counted = python::block_on(core_types_runtime(), queue->len());
  if (!counted || !*counted) return 0;
  return **counted;
}

py::object define_in_memory_dlq(py::module_ module) {
  DocOptions options;
  auto cls = open_class<InMemoryDlqObject>(module, "InMemoryDlq", "capacity=1000", kInMemoryDlqDoc);
  cls.def(py::init([](py::handle capacity) {
            std::uint64_t limit = argument("capacity", [&] { return extract_u64(capacity); });
            auto object = std::make_unique<InMemoryDlqObject>();
            object->store = std::make_shared<stores::InMemoryDlq>(static_cast<std::size_t>(limit));
            return object;
          }),
          py::arg("capacity") = 1000, signature_doc("__init__", "self, capacity=1000").c_str());
  RuntimeGetter runtime = &core_types_runtime;
  define_dlq_push(cls, runtime, "Push a failed execution entry onto the queue.");
  define_dlq_pop(cls, runtime, "Pop the oldest entry. Returns None if empty.");
  define_dlq_peek(cls, "peek", runtime, "Peek at up to ``limit`` entries without removing them.");
  define_dlq_len(cls, runtime, "Returns the number of entries in the queue.", "Returns True if the queue is empty.");
  define_dlq_remove(cls, runtime, "Remove an entry by its ID. Returns None if not found.");
  cls.def("__len__", &in_memory_dlq_len, signature_doc("__len__", "self, /").c_str());
  cls.def(
      "__repr__",
      [](InMemoryDlqObject& self) {
        return to_py_str("InMemoryDlq(entries=" + std::to_string(in_memory_dlq_len(self)) + ")");
      },
      signature_doc("__repr__", "self").c_str());
  return finish_class(cls);
}

py::object define_sqlite_checkpoint_store(py::module_ module) {
  DocOptions options;
  auto cls = open_class<SqliteCheckpointObject>(module, "SqliteCheckpointStore", "path", kSqliteDoc);
  cls.def(py::init([](py::handle path) {
            std::string_view file = argument("path", [&] { return extract_str(path); });
            // Opened here, on the caller's thread: it is a local file and needs no runtime.
            auto store = stores::SqliteCheckpointStore::open(file);
            if (!store) throw_python(PyExc_RuntimeError, store.error().to_string());
            auto object = std::make_unique<SqliteCheckpointObject>();
            object->store = std::move(*store);
            return object;
          }),
          py::arg("path"), signature_doc("__init__", "self, path").c_str());
  define_checkpoint_methods(cls, &durability_runtime, Docs::Sqlite);
  fixed_repr(cls, "SqliteCheckpointStore(...)");
  return finish_class(cls);
}

py::object define_postgres_checkpoint_store(py::module_ module) {
  DocOptions options;
  auto cls = open_class<PostgresCheckpointObject>(module, "PostgresCheckpointStore", "database_url",
                                                  kPostgresCheckpointDoc);
  cls.def(py::init([](py::handle database_url) {
            sql::Pool pool = open_sql_pool(database_url);
            auto object = std::make_unique<PostgresCheckpointObject>();
            object->store = std::make_shared<stores::PostgresCheckpointStore>(std::move(pool));
            return object;
          }),
          py::arg("database_url"), signature_doc("__init__", "self, database_url").c_str());
  define_checkpoint_methods(cls, &durability_runtime, Docs::SignatureOnly);
  fixed_repr(cls, "PostgresCheckpointStore(...)");
  return finish_class(cls);
}

py::object define_postgres_execution_store(py::module_ module) {
  DocOptions options;
  auto cls = open_class<PostgresExecutionObject>(module, "PostgresExecutionStore", "database_url",
                                                 kPostgresExecutionDoc);
  cls.def(py::init([](py::handle database_url) {
            sql::Pool pool = open_sql_pool(database_url);
            auto object = std::make_unique<PostgresExecutionObject>();
            object->store = std::make_shared<stores::PostgresExecutionStore>(std::move(pool));
            return object;
          }),
          py::arg("database_url"), signature_doc("__init__", "self, database_url").c_str());
  define_execution_methods(cls, &durability_runtime, Docs::SignatureOnly);
  fixed_repr(cls, "PostgresExecutionStore(...)");
  return finish_class(cls);
}

py::object define_postgres_dlq(py::module_ module) {
  DocOptions options;
  auto cls = open_class<PostgresDlqObject>(module, "PostgresDlq", "database_url, capacity=1000", kPostgresDlqDoc);
  cls.def(py::init([](py::handle database_url, py::handle capacity) {
            std::string url = argument("database_url", [&] { return extract_string(database_url); });
            std::uint64_t limit = argument("capacity", [&] { return extract_u64(capacity); });
            auto queue = run_store_call(durability_runtime(), open_dlq(std::move(url), static_cast<std::size_t>(limit)));
            auto object = std::make_unique<PostgresDlqObject>();
            object->store = std::move(queue);
            return object;
          }),
          py::arg("database_url"), py::arg("capacity") = 1000,
          signature_doc("__init__", "self, database_url, capacity=1000").c_str());
  RuntimeGetter runtime = &durability_runtime;
  define_dlq_push(cls, runtime, nullptr);
  define_dlq_peek(cls, "peek", runtime, nullptr);
  define_dlq_peek(cls, "list", runtime, "Alias for peek, provided for dashboard API compatibility.");
  define_dlq_remove(cls, runtime, nullptr);
  define_dlq_pop(cls, runtime, nullptr);
  define_dlq_len(cls, runtime, nullptr, nullptr);
  fixed_repr(cls, "PostgresDlq(...)");
  return finish_class(cls);
}

template <class Store, class... Objects>
std::shared_ptr<Store> store_of(py::handle object, std::string_view name, std::string_view expected,
                                std::pair<ClassType*, Objects*>... classes) {
  return argument(name, [&]() -> std::shared_ptr<Store> {
    std::shared_ptr<Store> found;
    bool matched = false;
    auto try_one = [&](ClassType* cls, auto* tag) {
      using Object = std::remove_pointer_t<decltype(tag)>;
      if (matched || !py::isinstance(object, cls->get())) return;
      matched = true;
      found = hold_store(object.cast<Object&>());
    };
    (try_one(classes.first, classes.second), ...);
    if (!matched) throw_not_instance(object, expected);
    return found;
  });
}

}  // namespace

py::handle in_memory_checkpoint_store_type(py::module_ module) {
  return in_memory_checkpoint_store_class.get_or_create([&] { return define_in_memory_checkpoint_store(module); });
}
py::handle in_memory_execution_store_type(py::module_ module) {
  return in_memory_execution_store_class.get_or_create([&] { return define_in_memory_execution_store(module); });
}
py::handle in_memory_dlq_type(py::module_ module) {
  return in_memory_dlq_class.get_or_create([&] { return define_in_memory_dlq(module); });
}
py::handle sqlite_checkpoint_store_type(py::module_ module) {
  return sqlite_checkpoint_store_class.get_or_create([&] { return define_sqlite_checkpoint_store(module); });
}
py::handle postgres_checkpoint_store_type(py::module_ module) {
  return postgres_checkpoint_store_class.get_or_create([&] { return define_postgres_checkpoint_store(module); });
}
py::handle postgres_execution_store_type(py::module_ module) {
  return postgres_execution_store_class.get_or_create([&] { return define_postgres_execution_store(module); });
}
py::handle postgres_dlq_type(py::module_ module) {
  return postgres_dlq_class.get_or_create([&] { return define_postgres_dlq(module); });
}

std::shared_ptr<stores::CheckpointStore> checkpoint_store_of(py::handle object, std::string_view name) {
  return store_of<stores::CheckpointStore>(
      object, name, "InMemoryCheckpointStore",
      std::pair{&in_memory_checkpoint_store_class, static_cast<InMemoryCheckpointObject*>(nullptr)},
      std::pair{&sqlite_checkpoint_store_class, static_cast<SqliteCheckpointObject*>(nullptr)},
      std::pair{&postgres_checkpoint_store_class, static_cast<PostgresCheckpointObject*>(nullptr)});
}

std::shared_ptr<stores::ExecutionStore> execution_store_of(py::handle object, std::string_view name) {
  return store_of<stores::ExecutionStore>(
      object, name, "InMemoryExecutionStore",
      std::pair{&in_memory_execution_store_class, static_cast<InMemoryExecutionObject*>(nullptr)},
      std::pair{&postgres_execution_store_class, static_cast<PostgresExecutionObject*>(nullptr)});
}

std::shared_ptr<stores::DeadLetterQueue> dead_letter_queue_of(py::handle object, std::string_view name) {
  return store_of<stores::DeadLetterQueue>(
      object, name, "InMemoryDlq", std::pair{&in_memory_dlq_class, static_cast<InMemoryDlqObject*>(nullptr)},
      std::pair{&postgres_dlq_class, static_cast<PostgresDlqObject*>(nullptr)});
}

}  // namespace rudivir::python::durability
