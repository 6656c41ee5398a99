// The distributed-lock area: the Lease value class, the in-memory and PostgreSQL
// lock classes, and the three lock exception types. Every lock call runs on one
// process-wide two-thread runtime, with the interpreter lock released.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async_bridge.h"
#include "redact/url_mask.h"
#include "registration.h"
#include "runtime.h"
#include "sql/pool.h"
#include "stores/sql_pool_open.h"
#include "task_queue/in_memory_distributed_lock.h"
#include "task_queue/sqlx_distributed_lock.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

using task_queue::DistributedLock;
using task_queue::DistributedLockError;
using task_queue::Lease;
using task_queue::LockOp;

// ---------------------------------------------------------------------------
// Exception types

ExceptionType distributed_lock_error{
    "DistributedLockError",
    "Root of every distributed-lock failure.\n"
    "\n"
    "Catch `DistributedLockError` to handle every lock failure at once; `LockAcquireTimeout`\n"
    "and `LeaseStale` derive from it. A backend or database error during an acquisition\n"
    "raises this base type: the caller holds no verified lease and must not enter the\n"
    "critical section.",
    [] { return PyExc_RuntimeError; }};

// The base is passed as a function, so the lookup can wait until the Python type is needed. A
// plain value would require the root exception type to exist during static initialization, before
// the interpreter can be relied on.
ExceptionType lock_acquire_timeout{
    "LockAcquireTimeout",
    "Raised by `acquire(...)` when the `wait_secs` budget elapses before the lock could be\n"
    "acquired.\n"
    "\n"
    "`try_acquire(...)` never raises it: it returns `None` while the lock is held and never\n"
    "waits.",
    [] { return distributed_lock_error.get(); }};

// A sibling of LockAcquireTimeout: catching one does not catch the other, but `except
// DistributedLockError` or `except RuntimeError` catches both.
ExceptionType lease_stale{
    "LeaseStale",
    "Raised by `extend(...)` and `release(...)` when the presented lease no longer matches the\n"
    "stored record.\n"
    "\n"
    "The lease expired and another holder took the key, or it was already released. The\n"
    "operation did not take effect.",
    [] { return distributed_lock_error.get(); }};

// The Python exception of an engine lock error. The time-out and stale texts are
// built from the error's fields; the others are the engine's text with any
// connection-string credentials masked.
[[noreturn]] void raise_lock_error(const DistributedLockError& error) {
  using Kind = DistributedLockError::Kind;
  // The cases have no break because raise() leaves by throwing. If it returned, a time-out would
  // run on into the stale-lease case.
  switch (error.kind()) {
    // For this kind and the next, the error's text() is used as the bare lock key, not as a full
    // sentence.
    case Kind::AcquireTimeout: {
      std::string message = "lock acquire timed out for key '";
      message += error.text();
      message += "' after ";
      core::append_duration_text(message, error.timeout());
      lock_acquire_timeout.raise(message);
    }
    // For key "jobs" and fence 7 the message reads: lease for key 'jobs' is stale (fence 7 no
    // longer current).
    case Kind::StaleLease: {
      std::string message = "lease for key '";
      message += error.text();
      message += "' is stale (fence ";
      message += std::to_string(error.fence());
      message += " no longer current)";
      lease_stale.raise(message);
    }
    default: break;
  }
  // The remaining kinds all raise the root type, so Python code can tell them apart only by their
  // message.
  distributed_lock_error.raise(redact::mask_url_credentials(error.to_string()));
}

// ---------------------------------------------------------------------------
// The shared lock runtime

std::atomic<core::async::ThreadPoolHost*> lock_runtime_cell{nullptr};

// Built on first use and never torn down. Concurrent first callers may each build
// one; one is installed and the others are dropped off the calling thread.
core::async::ThreadPoolHost& distributed_lock_runtime() {
  // The acquire load pairs with the release half of the exchange below: a thread that sees the
  // pointer also sees a fully built host. After the first use this is the whole cost of a call.
  if (auto* host = lock_runtime_cell.load(std::memory_order_acquire)) return *host;
  std::unique_ptr<core::async::ThreadPoolHost> built;
  try {
    // If construction throws, the cell is still null, so the failure is not remembered and the
    // next call tries again.
    built = std::make_unique<core::async::ThreadPoolHost>("rudivir-rt", 2);
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to create shared \"distributed-lock\" runtime: ") + e.what());
  }
  // Must be null, so that the exchange succeeds only while no host is installed. When it fails,
  // the exchange writes the winner's pointer here, and the last line returns it.
  core::async::ThreadPoolHost* expected = nullptr;
  if (lock_runtime_cell.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
    // release() gives up ownership on purpose: the host now belongs to the cell for the life of
    // the process, and the unique_ptr must not destroy it on return.
    return *built.release();
  }
  // This thread lost the race. Its own host was never published, so no work can be running on it
  // when it is handed away.
  drop_runtime_on_thread(std::move(built));
  return *expected;
}

// Waits for `work` on the lock runtime with the interpreter lock released; a
// lock error becomes its Python exception.
template <typename T>
T run_lock_op(boost::asio::awaitable<std::expected<T, DistributedLockError>> work) {
  // The result has two layers. The outer one tells whether block_on could deliver a result at all,
  // the inner one whether the lock operation succeeded; they are tested in that order because the
  // inner layer exists only if the outer one holds a value.
  core::async::ThreadPoolHost& host = distributed_lock_runtime();
  auto done = python::block_on(host, std::move(work));
  // A failure to run the work is a plain RuntimeError, not a DistributedLockError, so handlers for
  // lock errors do not catch it.
  if (!done) throw_python(PyExc_RuntimeError, done.error().message);
  if (!*done) raise_lock_error(done->error());
  // release and ensure_schema have a void result, so there is nothing to unwrap. Otherwise the
  // first star opens the outer layer and the second the inner one. For try_acquire the value is
  // itself an optional, and an empty one means that the lock is held, not that the call failed.
  if constexpr (!std::is_void_v<T>) return std::move(**done);
}

// The operations, each owning a reference to its lock so that the Python object
// may go away while a call runs.
LockOp<std::optional<Lease>> try_acquire_op(std::shared_ptr<DistributedLock> lock, std::string key,
                                            core::Duration ttl) {
  // The lock and key are by-value parameters, so they live in the coroutine frame until the
  // operation ends. An asio awaitable does not start until it is awaited, so reference parameters
  // could dangle by then. The key is passed without a move, which keeps it intact in the frame
  // while the engine call is pending.
  auto pending = lock->try_acquire(key, ttl);
  co_return co_await std::move(pending);
}
LockOp<Lease> acquire_op(std::shared_ptr<DistributedLock> lock, std::string key, core::Duration ttl,
                         core::Duration wait) {
  // The time to live and the wait budget have the same type, so swapping them would compile; the
  // engine takes the time to live first.
  auto pending = lock->acquire(key, ttl, wait);
  co_return co_await std::move(pending);
}
LockOp<Lease> extend_op(std::shared_ptr<DistributedLock> lock, Lease lease, core::Duration ttl) {
  // The lease stays in this frame for the whole call, and the engine answers with a lease of its
  // own, which becomes the result.
  auto pending = lock->extend(lease, ttl);
  co_return co_await std::move(pending);
}
LockOp<void> release_op(std::shared_ptr<DistributedLock> lock, Lease lease) {
  auto pending = lock->release(lease);
  co_return co_await std::move(pending);
}
LockOp<void> ensure_schema_op(std::shared_ptr<DistributedLock> lock) {
  auto pending = lock->ensure_schema();
  co_return co_await std::move(pending);
}

// ---------------------------------------------------------------------------
// Lease

struct LeaseObject {
  Lease lease;
};

// Filled by lease_type, then read by lease_into_py and extract_lease_arg, neither of which has a
// module to create the class with.
ClassType lease_class{"Lease"};

constexpr const char* kLeaseDoc =
    "A held distributed lock with its fencing token.\n"
    "\n"
    "Present `lease.fence` to any resource mutated under the lock, so that the resource can\n"
    "refuse writes from a holder whose lease has been superseded, and pass the whole lease\n"
    "back to `extend(...)` / `release(...)`. Leases are immutable and are created only by the\n"
    "lock classes.";

// Serves both repr and str, and shows all three fields, the holder id included.
std::string lease_repr(const Lease& lease) {
  return ReprBuilder("Lease").str("key", lease.key).integer("fence", lease.fence).str("holder", lease.holder).finish();
}

py::handle lease_type(py::module_ module) {
  return lease_class.get_or_create([&] {
    DocOptions options;
    py::class_<LeaseObject> cls(module, "Lease", kLeaseDoc);
    cls.def_property_readonly(
        "key", [](const LeaseObject& self) { return to_py_str(self.lease.key); }, "The lock key this lease holds.");
    cls.def_property_readonly(
        "fence", [](const LeaseObject& self) { return self.lease.fence; },
        "The fencing token: strictly increases on every acquisition of `key`. Present it to the\n"
        "protected resource so that writes from a stale holder are rejected.");
    cls.def_property_readonly(
        "holder", [](const LeaseObject& self) { return to_py_str(self.lease.holder); },
        "The opaque holder id of this one acquisition (a version-4 UUID); it tells this\n"
        "acquisition apart from a later one of the same key.");
    cls.def(
        "__repr__", [](const LeaseObject& self) { return to_py_str(lease_repr(self.lease)); },
        signature_doc("__repr__", "self, /").c_str());
    cls.def(
        "__str__", [](const LeaseObject& self) { return to_py_str(lease_repr(self.lease)); },
        signature_doc("__str__", "self, /").c_str());
    cls.def(
        "__eq__",
        [](const LeaseObject& self, py::handle other) -> py::object {
          // NotImplemented, instead of False or an error, lets Python try the other operand's
          // comparison and then fall back to identity, so `lease == 5` is simply False. The
          // singleton is borrowed, which adds a reference; stealing one would lose a count on
          // every such comparison.
          if (!py::isinstance<LeaseObject>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
          return py::bool_(self.lease == other.cast<const LeaseObject&>().lease);
        },
        py::arg("other"), signature_doc("__eq__", "self, other, /").c_str());
    cls.def(
        "__ne__",
        [](const LeaseObject& self, py::handle other) -> py::object {
          // The same fallback makes `lease != 5` True. For two leases the result is the exact
          // negation of __eq__, so the two methods cannot disagree.
          if (!py::isinstance<LeaseObject>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
          return py::bool_(!(self.lease == other.cast<const LeaseObject&>().lease));
        },
        py::arg("other"), signature_doc("__ne__", "self, other, /").c_str());
    // Setting __hash__ to None makes leases unhashable: putting one in a set or using it as a dict
    // key raises TypeError. Use lease.key or lease.holder there.
    cls.attr("__hash__") = py::none();
    set_class_module(cls, "builtins");
    // The class has no py::init either. Python gets its leases from lease_into_py, so the fence
    // and holder are values the engine gave out.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::object lease_into_py(Lease lease) {
  (void)lease_class.get();  // the type must exist before its first instance
  // Moves the lease into a heap object that the new Python object owns. This creates a Python
  // object, so it has to run after run_lock_op has returned and the interpreter lock is held
  // again.
  return py::cast(std::make_unique<LeaseObject>(LeaseObject{std::move(lease)}));
}

// Checks the type before casting, so that a wrong object raises an error naming "lease". It
// returns a copy, which the operation can own while the interpreter lock is released and other
// Python threads run.
Lease extract_lease_arg(py::handle object) {
  return argument("lease", [&] {
    check_instance(object, lease_class.get(), "Lease");
    return object.cast<const LeaseObject&>().lease;
  });
}

// ---------------------------------------------------------------------------
// Lock classes

core::Duration duration_arg(const char* name, double seconds) {
  // Second step for a number of seconds: seconds_arg has already dealt with the type, and a value
  // that cannot become a duration raises ValueError here with the converter's own text.
  auto d = seconds_to_duration(name, seconds);
  if (!d) throw_python(PyExc_ValueError, d.error());
  return *d;
}

// Copies the key into a std::string while the interpreter lock is held, so the operation needs no
// Python object later.
std::string key_arg(py::handle key) {
  return argument("key", [&] { return extract_string(key); });
}
double seconds_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_f64(value); });
}

// Has the same shape as SqlxLockObject but must be a type of its own, because pybind11 ties each
// C++ type to one Python class. Both name the pointer `engine`, which define_lock_methods relies
// on.
struct InMemoryLockObject {
  std::shared_ptr<DistributedLock> engine;
};
struct SqlxLockObject {
  std::shared_ptr<DistributedLock> engine;
};

ClassType in_memory_lock_class{"InMemoryDistributedLock"};
ClassType sqlx_lock_class{"SqlxDistributedLock"};

// Gives both lock classes the same methods; they differ only in the engine behind the base pointer
// and in the text for ensure_schema. Each method converts its arguments first, runs the operation
// with the interpreter lock released, and only then builds a Python result. Keep Python objects
// out of the middle step.
template <typename Object>
void define_lock_methods(py::class_<Object>& cls, const char* ensure_schema_doc) {
  cls.def(
      "try_acquire",
      [](const Object& self, py::handle key, py::handle ttl_secs) -> py::object {
        // Checked in the order key, type of ttl_secs, range of ttl_secs. No request reaches the
        // engine until all of them pass.
        std::string k = key_arg(key);
        const double ttl_value = seconds_arg("ttl_secs", ttl_secs);
        const core::Duration ttl = duration_arg("ttl_secs", ttl_value);
        auto got = run_lock_op(try_acquire_op(self.engine, std::move(k), ttl));
        // An empty result here can only mean that the lock is held: failures have already been
        // thrown by run_lock_op.
        if (!got) return py::none();
        return lease_into_py(std::move(*got));
      },
      py::arg("key"), py::arg("ttl_secs"),
      signature_doc("try_acquire", "self, key, ttl_secs",
                    "Attempt to acquire `key` for `ttl_secs`, without blocking.\n\n"
                    "Returns the lease on success, `None` if the lock is currently held (un-expired) by\n"
                    "another holder.")
          .c_str());
  cls.def(
      "acquire",
      [](const Object& self, py::handle key, py::handle ttl_secs, py::handle wait_secs) {
        std::string k = key_arg(key);
        const double ttl_value = seconds_arg("ttl_secs", ttl_secs);
        // Both numbers are checked for type before either is checked for range. A ttl_secs out of
        // range together with a wait_secs that is no number is therefore reported as a wait_secs
        // error.
        const double wait_value = seconds_arg("wait_secs", wait_secs);
        const core::Duration ttl = duration_arg("ttl_secs", ttl_value);
        const core::Duration wait = duration_arg("wait_secs", wait_value);
        // There is no None case as in try_acquire: running out of time arrives as an engine error,
        // which run_lock_op raises as LockAcquireTimeout. The calling thread blocks for the whole
        // wait, but other Python threads can run.
        return lease_into_py(run_lock_op(acquire_op(self.engine, std::move(k), ttl, wait)));
      },
      py::arg("key"), py::arg("ttl_secs"), py::arg("wait_secs"),
      signature_doc("acquire", "self, key, ttl_secs, wait_secs",
                    "Acquire `key` for `ttl_secs`, polling until `wait_secs` elapses.\n\n"
                    "Attempts at once, then every 50 milliseconds. Raises `LockAcquireTimeout` if the wait\n"
                    "budget is exhausted.")
          .c_str());
  cls.def(
      "extend",
      [](const Object& self, py::handle lease, py::handle ttl_secs) {
        Lease l = extract_lease_arg(lease);
        const double ttl_value = seconds_arg("ttl_secs", ttl_secs);
        const core::Duration ttl = duration_arg("ttl_secs", ttl_value);
        // Returns a new Lease object and leaves the one passed in unchanged, since the engine
        // worked on a copy.
        return lease_into_py(run_lock_op(extend_op(self.engine, std::move(l), ttl)));
      },
      py::arg("lease"), py::arg("ttl_secs"),
      signature_doc("extend", "self, lease, ttl_secs",
                    "Extend an owned `lease` by a fresh `ttl_secs`, keeping the same fence.\n\n"
                    "The new end counts from now. Raises `LeaseStale` if the lease was lost.")
          .c_str());
  cls.def(
      "release",
      [](const Object& self, py::handle lease) {
        Lease l = extract_lease_arg(lease);
        // The Python lease object is not marked as used. It can still be read afterwards, and
        // releasing it again is turned down by the engine as stale.
        run_lock_op(release_op(self.engine, std::move(l)));
      },
      py::arg("lease"),
      signature_doc("release", "self, lease", "Release an owned `lease`. Raises `LeaseStale` if the lease was already lost.")
          .c_str());
  // Takes no arguments and returns None; a failure goes through run_lock_op like that of any other
  // lock call.
  cls.def(
      "ensure_schema", [](const Object& self) { run_lock_op(ensure_schema_op(self.engine)); },
      signature_doc("ensure_schema", "self", ensure_schema_doc).c_str());
}

constexpr const char* kInMemoryLockDoc =
    "In-memory distributed lock — single-process, no external infrastructure.\n"
    "\n"
    "Excludes tasks and threads of this process only: it does not survive a restart and\n"
    "does not coordinate between processes. For tests and single-process deployments;\n"
    "`SqlxDistributedLock` is the cross-process lock with the same interface. Expiry is\n"
    "measured on the process's monotonic clock, and fences count 1, 2, 3, ... across all\n"
    "keys of one lock object.";

py::handle in_memory_lock_type(py::module_ module) {
  return in_memory_lock_class.get_or_create([&] {
    DocOptions options;
    py::class_<InMemoryLockObject> cls(module, "InMemoryDistributedLock",
                                       signature_doc("InMemoryDistributedLock", "", kInMemoryLockDoc).c_str());
    // Each construction makes a new engine, so threads that are to exclude each other must share
    // one lock object, not create one each. The engine is stored through the base pointer that the
    // shared methods expect.
    cls.def(py::init([] {
              return std::make_unique<InMemoryLockObject>(
                  InMemoryLockObject{std::make_shared<task_queue::InMemoryDistributedLock>()});
            }),
            signature_doc("__init__", "self").c_str());
    define_lock_methods(cls,
                        "Ensure the backing schema exists.\n\n"
                        "A no-op for the in-memory lock, there for symmetry with `SqlxDistributedLock`.");
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

constexpr const char* kSqlxLockDoc =
    "PostgreSQL-backed distributed lock with fencing tokens.\n"
    "\n"
    "Leases live in the table `_rudivir_locks` and fences come from the sequence\n"
    "`_rudivir_lock_fence`, so they increase across keys and processes (with gaps). Expiry\n"
    "is judged by the database clock, so the lock coordinates processes on different hosts.\n"
    "Only PostgreSQL is supported; the constructor connects and ensures the schema.\n"
    "\n"
    "Tenant isolation: the lock table has no tenant column. A multi-tenant deployment must\n"
    "use a separate connection string, and so a separate database or schema, per tenant.";

// Why opening a SQL lock failed: the pool could not be opened (message), or the
// schema step failed (lock error).
struct OpenFailure {
  // Exactly one of the two fields carries the reason. A pool failure fills message and leaves
  // lock_error empty; a schema failure sets lock_error and leaves message empty. Readers must
  // therefore test lock_error first.
  std::string message;
  std::optional<DistributedLockError> lock_error;
};

boost::asio::awaitable<std::expected<std::shared_ptr<DistributedLock>, OpenFailure>> open_sql_lock(std::string url) {
  // The callback receives the connected pool and opens the lock on it, so one awaitable covers
  // both connecting and the schema step, and its error is a variant telling which of them failed.
  auto opening =
      stores::open_store_pool(std::move(url), [](sql::Pool& pool) { return task_queue::SqlxDistributedLock::open(pool); });
  auto opened = co_await std::move(opening);
  // Converts the concrete lock pointer to the base type, so that from here on the SQL lock is
  // handled just like the in-memory one.
  if (opened) co_return std::shared_ptr<DistributedLock>(std::move(*opened));
  if (auto* failed = std::get_if<stores::ConnectFailure>(&opened.error())) {
    co_return std::unexpected(OpenFailure{failed->text, std::nullopt});
  }
  // Reached when the error is not a ConnectFailure. It picks the lock error by position, so
  // reordering the variant's alternatives would break this line even though the test above goes by
  // type.
  co_return std::unexpected(OpenFailure{{}, std::move(std::get<1>(opened.error()))});
}

py::handle sqlx_lock_type(py::module_ module) {
  return sqlx_lock_class.get_or_create([&] {
    DocOptions options;
    py::class_<SqlxLockObject> cls(module, "SqlxDistributedLock",
                                   signature_doc("SqlxDistributedLock", "database_url", kSqlxLockDoc).c_str());
    // The constructor blocks until the connection and schema are ready, and throws otherwise, so a
    // Python lock object never exists without an open engine.
    cls.def(py::init([](py::handle database_url) {
              std::string url = argument("database_url", [&] { return extract_string(database_url); });
              // The pool is opened on the same runtime that run_lock_op later uses for this lock's
              // operations.
              core::async::ThreadPoolHost& host = distributed_lock_runtime();
              // Calls block_on directly because the inner error is an OpenFailure, whereas
              // run_lock_op handles only lock errors.
              auto done = python::block_on(host, open_sql_lock(std::move(url)));
              if (!done) throw_python(PyExc_RuntimeError, done.error().message);
              if (!*done) {
                // A schema failure becomes a DistributedLockError or one of its subtypes, while a
                // pool that could not be opened becomes a plain RuntimeError. Code that wants to
                // handle both has to catch RuntimeError.
                if ((*done).error().lock_error) raise_lock_error(*(*done).error().lock_error);
                throw_python(PyExc_RuntimeError, (*done).error().message);
              }
              return std::make_unique<SqlxLockObject>(SqlxLockObject{std::move(**done)});
            }),
            py::arg("database_url"), signature_doc("__init__", "self, database_url").c_str());
    define_lock_methods(cls,
                        "Ensure the `_rudivir_locks` table + `_rudivir_lock_fence` sequence exist.\n\n"
                        "Idempotent. The constructor calls it eagerly; it is exposed for re-runs.");
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace

// Creates the types and adds them to the module. Lease has to be set up here because the lock
// methods return leases through lease_into_py, which only looks the class up and cannot create it
// without a module.
void register_distributed_locks(py::module_& module) {
  add_to_module(module, "Lease", lease_type(module));
  add_to_module(module, "InMemoryDistributedLock", in_memory_lock_type(module));
  add_to_module(module, "SqlxDistributedLock", sqlx_lock_type(module));
  add_to_module(module, "DistributedLockError", distributed_lock_error.handle());
  add_to_module(module, "LockAcquireTimeout", lock_acquire_timeout.handle());
  add_to_module(module, "LeaseStale", lease_stale.handle());
}

}  // namespace rudivir::python
