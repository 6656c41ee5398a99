/*
 * Binds two Python database facades to the engine: one whose calls may run side by side and which
 * also hands out awaitables, and one whose calls pass a mutex one at a time. A record operation
 * converts its Python arguments into owned C++ values and packs them into a `Job`; the job's gate
 * then decides how the engine is reached, with the interpreter lock released for that stretch.
 * Results and errors become Python objects once the lock is held again. A pending awaitable raises
 * the engine pointer's use count, and the first facade refuses to register a model while that
 * count is above one.
 */
#include "vuzuvozu/express.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "dudirar_evuvozaz/caller_clearance.h"
#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/express_sync.h"
#include "redact/url_mask.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "vuzuvozu/clearance.h"
#include "vuzuvozu/config.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/express_values.h"
#include "vuzuvozu/model.h"
#include "vuzuvozu/transaction.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;
using Err = dz::VuzuvozuError;
using dz::Record;

namespace {

// A prepared call: its inputs converted and owned, run once with the interpreter lock
// held (it releases the lock around the engine call itself).
using Job = std::function<py::object()>;

// State behind one Python ZevadevaRiduver. The pointer's use count doubles as the in-flight
// counter: it is 1 with the object alone, and with two awaitables pending it reads 3.
struct ExpressObject {
  explicit ExpressObject(dz::Express e) : engine(std::make_shared<dz::Express>(std::move(e))) {}
  // Shared with the awaitables in flight: register_model needs it unshared.
  std::shared_ptr<dz::Express> engine;
  // Taken in shared form by the methods that use the engine and in exclusive form by
  // register_model, which tests the use count under it. A new method that copies `engine` has to
  // take the shared form first, or the count could change after that test.
  BorrowFlag borrow;
};

// The engine's blocking facade, which owns the runtime its calls are driven on.
struct SyncObject {
  explicit SyncObject(dz::ZevadevaRiduverSync f) : facade(std::move(f)) {}
  // Serializes the calls of one object; once a call ends abnormally inside it the object
  // stays poisoned.
  std::mutex mu;
  // An engine error that comes back as a returned value does not set this; an exception that
  // escapes the engine call does. It is written with the inner lock held.
  bool poisoned = false;
  dz::ZevadevaRiduverSync facade;
};

// One class record per facade. The express one is used twice: by express_type to build the class
// and by express_argument to check an object against it.
ClassType express_class{"ZevadevaRiduver"};
ClassType sync_class{"ZevadevaRiduverSync"};

// Two texts for the same state: a required-field read on the blocking facade reports the second,
// its other gated calls the first.
constexpr const char* kPoisoned = "lock poisoned: poisoned lock: another task failed inside";
constexpr const char* kRequiredPoisoned = "required read lock poisoned";

// How a call reaches the engine: ZevadevaRiduver's calls run side by side; the blocking
// facade's go one at a time through its inner lock.
struct SharedGate {
  // A copy of the object's pointer, so a prepared job can still run after the Python object is
  // gone. This copy is also what raises the use count that register_model tests.
  std::shared_ptr<dz::Express> engine;
  // `call` comes by reference because the job owns it together with its captures. The interpreter
  // lock is taken back when `release` is destroyed, after the result has been built, so `call`
  // itself must not touch Python objects.
  template <typename F>
  auto run(F& call) {
    GilRelease release;
    return call(*engine);
  }
};

// Carries a raw pointer to the Python object's state, so a job built with it must run before the
// bound method returns. sync_call does exactly that; an awaitable could not use this gate.
struct LockedGate {
  SyncObject* object;
  const char* poisoned_message = kPoisoned;
  // `body` on the facade under the inner lock, the interpreter lock released.
  template <typename F>
  auto locked(F&& body) -> decltype(body(object->facade)) {
    // The result and both flags live outside the inner block because raising needs the interpreter
    // lock, which is back only after the block closes. Inside the block the outcome is merely
    // recorded.
    std::optional<decltype(body(object->facade))> out;
    bool poisoned = false;
    bool failed = false;
    {
      // The interpreter lock is given up before the inner lock is waited for. In the opposite
      // order a thread waiting its turn would stall the interpreter while another call is in the
      // engine. On leaving the block the inner lock goes first, so no call here waits for the
      // interpreter while holding it.
      GilRelease release;
      std::lock_guard lock(object->mu);
      if (object->poisoned) {
        poisoned = true;
      } else {
        // A failure that the engine returns as a value is stored like a success and leaves the
        // object usable. A C++ exception ends in the handler and is dropped there; the caller gets
        // the general RuntimeError below, not the exception's text.
        try {
          out.emplace(body(object->facade));
        } catch (...) {
          object->poisoned = true;
          failed = true;
        }
      }
    }
    // At most one of the flags is set. A call that finds the object poisoned has not run `body`;
    // one that poisons it has run it at least in part. Past both checks `out` is filled, so the
    // dereference holds.
    if (poisoned) throw_python(PyExc_RuntimeError, poisoned_message);
    if (failed) throw_python(PyExc_RuntimeError, "internal failure in an engine call; the object is now poisoned");
    return std::move(*out);
  }
  // An express operation, driven on the facade's runtime.
  template <typename F>
  auto run(F& call) -> decltype(call(object->facade.express())) {
    using R = decltype(call(object->facade.express()));
    // Folds two kinds of failure into one type: if the facade cannot run the callback, its error
    // becomes the error of `R`, and make_job treats it like one returned by the operation. `R`
    // must therefore be constructible from std::unexpected.
    return locked([&](dz::ZevadevaRiduverSync& facade) -> R {
      // Filled from inside the callback, which itself returns nothing. The dereference below
      // relies on a successful `ran` meaning that the callback was run.
      std::optional<R> out;
      auto ran = facade.run([&](dz::Express& e) { out.emplace(call(e)); });
      if (!ran) return R(std::unexpected(std::move(ran.error())));
      return std::move(*out);
    });
  }
};

// ---- conversions ------------------------------------------------------------------------

py::object record_to_py(const Record& r) { return json_object_to_py_dict(r); }

// A read that matches no row is a success holding no record, so it arrives here and becomes None
// without passing through the error path of make_job.
py::object optional_record_to_py(const std::optional<Record>& r) {
  if (!r) return py::none();
  return record_to_py(*r);
}

// Keeps the order of the rows. The list is made at its full length with empty slots and then
// filled by index, so no slot may be skipped.
py::object records_to_py(const std::vector<Record>& rows) {
  py::list out(static_cast<Py_ssize_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence `release()`; a py::object that kept it would
    // drop it a second time. If a later row fails to convert, the half-filled list can still be
    // destroyed, because CPython skips null slots when it frees a list.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), json_object_to_py_dict(rows[i]).release().ptr());
  }
  return out;
}

py::object bool_to_py(bool b) { return py::bool_(b); }
py::object count_to_py(std::int64_t n) { return py::int_(n); }

// A BulkResult with failures in it is still a success for make_job, so the caller learns of them
// through `failed` and `first_error` and not through an exception.
py::object bulk_result_to_dict(const dz::BulkResult& r) {
  py::dict out;
  out["operation"] = to_py_str(r.operation);
  out["model"] = to_py_str(r.model);
  out["attempted"] = py::int_(r.attempted);
  out["succeeded"] = py::int_(r.succeeded);
  out["failed"] = py::int_(r.failed);
  // The key is present without an error too, holding None. Both branches are wrapped as py::object
  // because the conditional operator needs one common type.
  out["first_error"] = r.first_error ? py::object(to_py_str(*r.first_error)) : py::object(py::none());
  return out;
}

// Joins three pieces: the gate reaches the engine, `call` performs one operation on it and returns
// an expected-like value, and `convert` builds the Python result. std::function demands a copyable
// target, so whatever `call` captures must be copyable. `operation` is kept as a bare pointer and
// needs static storage, which the literals passed in have.
template <typename Gate, typename Call, typename Convert>
Job make_job(Gate gate, const char* operation, Call call, Convert convert) {
  // `mutable` lets `call` move its captured records into the engine. They are left in a moved-from
  // state, so running the same job again would not repeat the same write.
  return [gate, operation, call = std::move(call), convert]() mutable -> py::object {
    auto result = gate.run(call);
    // The gate has returned, so the interpreter lock is held here and both raising and converting
    // may create Python objects.
    if (!result) raise_for_operation(operation, result.error());
    return convert(*result);
  };
}

// ---- arguments --------------------------------------------------------------------------

std::string text_arg(const char* name, py::handle value) {
  // Copied into an owned string, since the job that uses it runs with the interpreter lock
  // released and, for an awaitable, possibly after the Python argument is gone.
  return std::string(argument(name, [&] { return extract_str(value); }));
}

// None alone counts as absent; an empty string is passed on as a present value.
std::optional<std::string> optional_text_arg(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_arg(name, value);
}

// None and 0 stay apart: a limit of 0 reaches the engine as 0, None as no value.
std::optional<std::int64_t> optional_i64_arg(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_i64(value); });
}

bool bool_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}

// Kept apart from the conversion so that a caller can reject a wrong type early. The deprecated
// single-record writes use it to fail on a non-dict before their warning goes out.
void check_dict(const char* name, py::handle value) {
  argument(name, [&] {
    if (!PyDict_Check(value.ptr())) throw_not_instance(value, "PyDict");
  });
}

// Checks the type even where the caller has already done so, so the conversion does not depend on
// each bound method remembering it.
Record record_arg(const char* name, py::handle value) {
  check_dict(name, value);
  return py_dict_to_framework_map(value);
}

// Has to pass before records_arg or the loop in params_arg, which read the list through macros
// that do no type check.
void check_list(const char* name, py::handle value) {
  argument(name, [&] {
    if (!PyList_Check(value.ptr())) throw_not_instance(value, "PyList");
  });
}

// A list of dicts; the first other item raises TypeError `message`.
std::vector<Record> records_arg(py::handle list, const std::string& message) {
  // The caller must have run check_list. Conversion is all or nothing: for a list of a dict, the
  // number 3 and another dict, the first is converted, 3 raises, and the partial vector is
  // discarded before an engine call is prepared.
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  std::vector<Record> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list.ptr(), i);
    if (!PyDict_Check(item)) throw_python(PyExc_TypeError, message);
    out.push_back(py_dict_to_framework_map(item));
  }
  return out;
}

// None and an empty list both give an empty vector. Unlike records_arg this makes no check of its
// own on the items; what may be bound is up to the value converter.
std::vector<core::Value> params_arg(py::handle params) {
  std::vector<core::Value> values;
  if (params.is_none()) return values;
  check_list("params", params);
  const Py_ssize_t n = PyList_GET_SIZE(params.ptr());
  values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) values.push_back(py_any_to_framework_value(PyList_GET_ITEM(params.ptr(), i)));
  return values;
}

std::vector<std::string> required_fields_arg(py::handle value) {
  return argument("required_fields", [&] { return extract_str_sequence(value); });
}

// Takes a sequence of names for aggregate. In count_by and sum_by the argument of the same name is
// a single string, read by text_arg.
std::vector<std::string> group_columns_arg(py::handle value) {
  return argument("group_by", [&] { return extract_str_sequence(value); });
}

// The deprecation of a `_with_tenant` write; under warnings-as-errors it raises and the
// call ends before anything is written.
void warn_deprecated_tenant_form(std::string_view legacy, std::string_view replacement) {
  // Both names come without the class prefix, and only the legacy one is given it. For
  // create_with_tenant the text begins "ZevadevaRiduver.create_with_tenant is deprecated" and then
  // names create_scoped.
  std::string message = "ZevadevaRiduver.";
  message += legacy;
  message += " is deprecated \xE2\x80\x94 use ";
  message += replacement;
  message +=
      " with a WriteScope: replace the trailing `tenant_id` argument with `WriteScope(tenant_id=...)`. Warns now, "
      "removed in 5.0.0. The two are already ONE implementation, so the migration is a rename plus a scope object, "
      "never a behaviour change.";
  // The category is given explicitly because warnings.warn falls back to UserWarning. A warning
  // turned into an error comes back as a C++ exception and unwinds through the caller before its
  // job is built.
  py::module_::import("warnings").attr("warn")(to_py_str(message), py::handle(PyExc_DeprecationWarning));
}

// Sets the tenant and leaves the other fields at the defaults of WriteScope, so a deprecated write
// equals a scoped one that names nothing but a tenant.
dz::WriteScope tenant_scope(const std::string& tenant) {
  dz::WriteScope scope;
  scope.tenant_id = tenant;
  return scope;
}

// The scope a deprecated `_with_tenant` write stands for, read before its warning is given.
dz::WriteScope deprecated_tenant_scope(py::handle tenant_id, std::string_view legacy, std::string_view replacement) {
  // The tenant is converted first, so a wrong type raises its own error and no warning is spent on
  // that call.
  const std::string tenant = text_arg("tenant_id", tenant_id);
  warn_deprecated_tenant_form(legacy, replacement);
  return tenant_scope(tenant);
}

// The tenant of a grouped `_with_tenant` call; the plain form passes a null handle.
std::optional<std::string> given_tenant_arg(py::handle tenant_id) {
  std::optional<std::string> tenant;
  // Tests the handle's pointer, not Python None. The plain forms pass `py::handle()`; a None given
  // by the caller is a real object and goes to text_arg like another value.
  if (tenant_id) tenant = text_arg("tenant_id", tenant_id);
  return tenant;
}

// The view points into `text` and is valid only as long as that string is. The jobs use it on
// their own captured tenant, which outlives the engine call; a temporary would leave it dangling.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The patch of a bulk update, which has no default despite its keyword's None.
Record updates_arg(const char* op, py::handle updates) {
  // Three cases: a wrong type fails check_dict, None gets a TypeError that names the operation,
  // and a dict is converted. So bulk_update("User") without a patch raises "bulk_update requires
  // an updates dict", while an empty dict passes this check.
  if (!updates.is_none()) check_dict("updates", updates);
  if (updates.is_none()) throw_python(PyExc_TypeError, std::string(op) + " requires an updates dict");
  return py_dict_to_framework_map(updates);
}

std::string quoted_masked_url(const dz::Express& e) {
  std::string out;
  // Masking comes before quoting, so the masker sees the raw URL and not an escaped one. The cast
  // is needed because `engine()` is reached through a const reference here; the config is only
  // read.
  core::append_debug_str(out, redact::mask_url_credentials(const_cast<dz::Express&>(e).engine().config().database_url));
  return out;
}

// ---- the prepared calls, shared by both facades and the awaitables ----------------------

template <typename Gate>
Job create_job(Gate gate, const char* op, py::handle model_name, py::handle data, std::optional<dz::WriteScope> scope,
               bool validate) {
  // Conversion happens now, while the engine work waits for the job to run. A wrong argument
  // therefore raises from the bound method itself, for create_async at the call and not at the
  // await.
  std::string model = text_arg("model_name", model_name);
  Record record = record_arg("data", data);
  return make_job(
      gate, op,
      [model = std::move(model), record = std::move(record), scope = std::move(scope), validate](dz::Express& e) mutable {
        // Without a scope the plain create runs and `validate` is not consulted; it matters for
        // the scoped form alone. Either branch uses up the record.
        if (!scope) return e.create(model, std::move(record));
        return e.create_scoped(model, std::move(record), validate, *scope);
      },
      record_to_py);
}

// Takes values that the callers have already converted, so each caller fixes the order in which
// its bad arguments are reported.
template <typename Gate>
Job read_job(Gate gate, const char* op, std::string model, core::Value id, std::optional<std::string> tenant,
             bool include_deleted, std::vector<std::string> required) {
  return make_job(
      gate, op,
      [model = std::move(model), id = std::move(id), tenant = std::move(tenant), include_deleted,
       required = std::move(required)](dz::Express& e) {
        // An empty field list selects the ordinary reads, with or without a tenant. With names
        // given, one engine call covers both cases and takes the tenant as an optional view. So
        // read_required_fields("User", 1, []) without a tenant ends in the same `e.read` as a
        // plain read.
        if (required.empty()) {
          if (!tenant) return e.read(model, id, include_deleted);
          return e.read_with_tenant(model, id, *tenant, include_deleted);
        }
        return e.read_required_fields(model, id, optional_view(tenant), required, include_deleted);
      },
      optional_record_to_py);
}

// Converts in the order model name, key, patch, so a call with a bad name and a bad patch reports
// the name.
template <typename Gate>
Job update_job(Gate gate, const char* op, py::handle model_name, py::handle id, py::handle data,
               std::optional<dz::WriteScope> scope) {
  std::string model = text_arg("model_name", model_name);
  core::Value key = py_any_to_framework_value(id);
  Record patch = record_arg("data", data);
  return make_job(
      gate, op,
      [model = std::move(model), key = std::move(key), patch = std::move(patch), scope = std::move(scope)](
          dz::Express& e) mutable {
        // The key is only lent to the engine; the patch is moved, and that is why the lambda is
        // mutable.
        if (!scope) return e.update(model, key, std::move(patch));
        return e.update_scoped(model, key, std::move(patch), *scope, true);
      },
      record_to_py);
}

// The scope alone picks the engine method. The plain, awaitable, deprecated and scoped upserts
// differ only in the gate, the operation name and the scope they pass in.
template <typename Gate>
Job upsert_job(Gate gate, const char* op, py::handle model_name, py::handle data, std::optional<dz::WriteScope> scope) {
  std::string model = text_arg("model_name", model_name);
  Record record = record_arg("data", data);
  return make_job(
      gate, op,
      [model = std::move(model), record = std::move(record), scope = std::move(scope)](dz::Express& e) mutable {
        if (!scope) return e.upsert(model, std::move(record));
        return e.upsert_scoped(model, std::move(record), *scope, true);
      },
      record_to_py);
}

// The tenant travels as plain text here, not as a WriteScope. False from the engine is a normal
// answer and becomes Python False; an error value is what raises.
template <typename Gate>
Job delete_job(Gate gate, const char* op, std::string model, core::Value key, std::optional<std::string> tenant) {
  return make_job(
      gate, op,
      [model = std::move(model), key = std::move(key), tenant = std::move(tenant)](dz::Express& e) {
        if (!tenant) return e.delete_by_id(model, key);
        return e.delete_with_tenant(model, key, *tenant);
      },
      bool_to_py);
}

// Built like delete_job, with the same rule for the result: a row that was not restored gives
// False and no exception.
template <typename Gate>
Job restore_job(Gate gate, const char* op, std::string model, core::Value key, std::optional<std::string> tenant) {
  return make_job(
      gate, op,
      [model = std::move(model), key = std::move(key), tenant = std::move(tenant)](dz::Express& e) {
        if (!tenant) return e.restore(model, key);
        return e.restore_with_tenant(model, key, *tenant);
      },
      bool_to_py);
}

// The plain delete by key, as the facades and their awaitables prepare it.
template <typename Gate>
Job delete_by_key_job(Gate gate, py::handle model_name, py::handle id) {
  // The name is checked before the key is converted, so it is the one reported when both are
  // wrong.
  std::string model = text_arg("model_name", model_name);
  return delete_job(gate, "delete", std::move(model), py_any_to_framework_value(id), std::nullopt);
}

// Owns the converted arguments from preparation to the run. The request built later points into
// `filters`, so this struct has to stay in the job's captures for the whole engine call.
struct ListArgs {
  std::optional<std::vector<dz::FilterCondition>> filters;
  std::optional<std::string> order_by;
  std::optional<std::string> order_dir;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  bool include_deleted = false;
};

// Limit and offset are passed on as signed numbers with no range check at this level, so a
// negative value is left for the engine to judge.
ListArgs list_args(py::handle filters, py::handle order_by, py::handle order_dir, py::handle limit, py::handle offset,
                   bool include_deleted) {
  ListArgs a;
  a.filters = filters_arg("filters", filters);
  a.order_by = optional_text_arg("order_by", order_by);
  a.order_dir = optional_text_arg("order_dir", order_dir);
  a.limit = optional_i64_arg("limit", limit);
  a.offset = optional_i64_arg("offset", offset);
  a.include_deleted = include_deleted;
  return a;
}

template <typename Gate>
Job list_job(Gate gate, const char* op, std::string model, std::optional<std::string> tenant, ListArgs args) {
  return make_job(
      gate, op,
      [model = std::move(model), tenant = std::move(tenant), args = std::move(args)](dz::Express& e) {
        // Built when the job runs and not at preparation: the request holds a raw pointer into the
        // captures, and those are still moved about while the Job is being made.
        dz::ListRequest request;
        // Null stands for no filters, while a present but empty vector is passed by address, so
        // the engine can tell the two apart.
        request.filters = args.filters ? &*args.filters : nullptr;
        request.order_by = args.order_by;
        request.order_dir = args.order_dir;
        request.limit = args.limit;
        request.offset = args.offset;
        request.include_deleted = args.include_deleted;
        if (!tenant) return e.list(model, request);
        return e.list_with_tenant(model, *tenant, request);
      },
      records_to_py);
}

// The tenant decides between two engine methods, and both take the same filter pointer and flag.
// The result is a number, so no row data is converted.
template <typename Gate>
Job count_job(Gate gate, const char* op, std::string model, std::optional<std::string> tenant,
              std::optional<std::vector<dz::FilterCondition>> filters, bool include_deleted) {
  return make_job(
      gate, op,
      [model = std::move(model), tenant = std::move(tenant), filters = std::move(filters),
       include_deleted](dz::Express& e) {
        // Taken at run time, once the captured optional has reached its final place in memory.
        const auto* f = filters ? &*filters : nullptr;
        if (!tenant) return e.count(model, f, include_deleted);
        return e.count_with_tenant(model, *tenant, f, include_deleted);
      },
      count_to_py);
}

// The engine gets the whole vector in one call. Moving it spares a second copy of the rows and
// leaves the job with nothing to send again.
template <typename Gate>
Job bulk_create_job(Gate gate, const char* op, std::string model, std::vector<Record> items,
                    std::optional<dz::WriteScope> scope) {
  return make_job(
      gate, op,
      [model = std::move(model), items = std::move(items), scope = std::move(scope)](dz::Express& e) mutable {
        if (!scope) return e.bulk_create(model, std::move(items));
        return e.bulk_create_scoped(model, std::move(items), *scope);
      },
      records_to_py);
}

// The plain bulk create, as the facades and their awaitables prepare it.
template <typename Gate>
Job unscoped_bulk_create_job(Gate gate, py::handle model_name, py::handle items) {
  // Errors come in a fixed order: the name, then a value that is not a list, then the first item
  // that is not a dict. check_list has to stand before records_arg.
  std::string model = text_arg("model_name", model_name);
  check_list("items", items);
  return bulk_create_job(gate, "bulk_create", std::move(model), records_arg(items, "bulk_create items must be dicts"),
                         std::nullopt);
}

// Serves the plain and the tenant form through one engine method. The tenant goes in as an
// optional view, so no branch is needed as in count_job.
template <typename Gate>
Job count_by_job(Gate gate, const char* op, py::handle model_name, py::handle group_by, py::handle tenant_id,
                 py::handle filters) {
  std::string model = text_arg("model_name", model_name);
  std::string group = text_arg("group_by", group_by);
  std::optional<std::string> tenant = given_tenant_arg(tenant_id);
  auto conditions = filters_arg("filters", filters);
  return make_job(
      gate, op,
      [model = std::move(model), group = std::move(group), tenant = std::move(tenant),
       conditions = std::move(conditions)](dz::Express& e) {
        return e.count_by(model, group, conditions ? &*conditions : nullptr, optional_view(tenant));
      },
      records_to_py);
}

// Reads `field` before `group_by` and the filters last. Both names are strings, so swapping them
// in a call would compile and sum the wrong column.
template <typename Gate>
Job sum_by_job(Gate gate, const char* op, py::handle model_name, py::handle field, py::handle group_by,
               py::handle tenant_id, py::handle filters) {
  std::string model = text_arg("model_name", model_name);
  std::string sum_field = text_arg("field", field);
  std::string group = text_arg("group_by", group_by);
  std::optional<std::string> tenant = given_tenant_arg(tenant_id);
  auto conditions = filters_arg("filters", filters);
  return make_job(
      gate, op,
      [model = std::move(model), sum_field = std::move(sum_field), group = std::move(group),
       tenant = std::move(tenant), conditions = std::move(conditions)](dz::Express& e) {
        return e.sum_by(model, sum_field, group, conditions ? &*conditions : nullptr, optional_view(tenant));
      },
      records_to_py);
}

template <typename Gate>
Job aggregate_job(Gate gate, const char* op, py::handle model_name, py::handle specs, py::handle group_by,
                  py::handle tenant_id, py::handle filters) {
  std::string model = text_arg("model_name", model_name);
  auto spec_list = specs_arg("specs", specs);
  auto groups = group_columns_arg(group_by);
  std::optional<std::string> tenant = given_tenant_arg(tenant_id);
  auto conditions = filters_arg("filters", filters);
  // Tested after the other arguments are converted, so a wrong type elsewhere is reported first.
  // With an empty specs list, aggregate raises ValueError "aggregate requires at least one
  // AggregateSpec" before a job exists; an empty `group_by` meets no such test.
  if (spec_list.empty()) throw_python(PyExc_ValueError, std::string(op) + " requires at least one AggregateSpec");
  return make_job(
      gate, op,
      [model = std::move(model), spec_list = std::move(spec_list), groups = std::move(groups),
       tenant = std::move(tenant), conditions = std::move(conditions)](dz::Express& e) {
        return e.aggregate(model, spec_list, groups, conditions ? &*conditions : nullptr, optional_view(tenant));
      },
      records_to_py);
}

// ---- awaitables -------------------------------------------------------------------------

// One awaitable call: the prepared job in a one-shot slot, run by the executor thread
// that asyncio.to_thread hands it to. The job holds the engine, so an object with
// awaitables alive refuses register_model.
struct AwaitableOperation {
  std::mutex mu;
  // Emptied by the first run and not filled again; an empty slot is how a second run is
  // recognised.
  std::optional<Job> input;
  // A bare pointer, so the text must outlive the awaitable; the callers pass string literals.
  const char* consumed_message;
};

py::object run_in_asyncio_thread(Job job, const char* consumed_message) {
  // Shared because the Python callable that captures it outlives this function and is freed when
  // the coroutine lets go of it.
  auto operation = std::make_shared<AwaitableOperation>();
  operation->input.emplace(std::move(job));
  operation->consumed_message = consumed_message;
  py::cpp_function pending([operation](const py::args&, const py::kwargs&) -> py::object {
    std::optional<Job> job;
    {
      std::lock_guard lock(operation->mu);
      // The job is taken out under the lock and run outside it. Of two concurrent runs one gets
      // the job and the other finds the slot empty at once, without waiting for the engine call to
      // end.
      job.swap(operation->input);
    }
    if (!job) throw_python(PyExc_RuntimeError, operation->consumed_message);
    // `job` is a local, so it is destroyed when the run ends, by return or by exception, and its
    // engine reference goes with it. From then on this awaitable no longer stands in the way of
    // register_model.
    return (*job)();
  });
  // The clearance of the context that drives the coroutine (to_thread copies it) is the
  // one the executor thread's call runs under.
  py::object inner = std::move(pending);
  // Both layers run on the executor thread. The outer one sets up the clearance and then calls the
  // inner one, so it covers the engine call as well as the conversion of the result.
  py::cpp_function outer([inner](const py::args&, const py::kwargs&) -> py::object {
    CallClearance clearance;
    return inner();
  });
  // asyncio.to_thread is a coroutine function, so nothing is scheduled until its result is
  // awaited. If that result is dropped unawaited, the callables and the job are freed with it and
  // the use count falls again.
  return py::module_::import("asyncio").attr("to_thread")(outer);
}

// The verdict fixed at call time, installed on the thread that runs the read.
struct FixedClearanceGate {
  std::shared_ptr<dz::Express> engine;
  // Read by the caller before the awaitable is returned. As a plain value it no longer depends on
  // the thread or context it came from.
  std::uint8_t verdict;
  template <typename F>
  auto run(F& call) {
    GilRelease release;
    // Set up after the CallClearance of the outer callable, on the same thread, so the fixed
    // verdict is the innermost one during the engine call. Being declared last, it ends before the
    // interpreter lock is taken back.
    dz::ScopedThreadClearance scope(verdict);
    return call(*engine);
  }
};

// ---- the facade classes -----------------------------------------------------------------

template <typename F>
py::object express_call(ExpressObject& self, F&& prepare) {
  // Locals are destroyed in reverse order, so the job and its engine reference are gone before the
  // borrow ends, and this call has then left the use count. The clearance is in place for the
  // preparation as well as for the run.
  SharedBorrow hold(self.borrow);
  CallClearance clearance;
  Job job = prepare(SharedGate{self.engine});
  return job();
}

template <typename F>
py::object express_async(ExpressObject& self, const char* consumed_message, F&& prepare) {
  // The borrow and the clearance cover the preparation only and end when the awaitable is
  // returned. From there the engine pointer inside the job marks it as in flight, and the executor
  // thread sets up a clearance of its own.
  SharedBorrow hold(self.borrow);
  CallClearance clearance;
  // Arguments are converted at this point, so later changes to a dict or list passed in do not
  // reach the write.
  Job job = prepare(SharedGate{self.engine});
  return run_in_asyncio_thread(std::move(job), consumed_message);
}

template <typename F>
py::object sync_call(SyncObject& self, F&& prepare, const char* poisoned_message = kPoisoned) {
  // No borrow flag is used: the inner lock keeps calls on this facade apart. Preparation runs
  // before that lock is taken, so a bad argument raises its own error even on a poisoned object.
  CallClearance clearance;
  Job job = prepare(LockedGate{&self, poisoned_message});
  return job();
}

// Returns an owning string. The call sites pass `c_str()` of the temporary, which lives until the
// end of the whole `def` statement.
std::string doc(const char* name, const char* signature, const char* text) { return signature_doc(name, signature, text); }

// The engine object a facade class opens: the express handle, or the blocking facade
// with its own runtime.
template <typename Engine>
Engine connect_or_raise(std::string_view url, bool auto_migrate, const char* prefix) {
  // The lambda bounds the stretch without the interpreter lock, because raise_with_message needs
  // it back. `url` is only a view, so the caller's string has to live through the call.
  auto e = [&] {
    GilRelease release;
    // Chosen at compile time: the two engine types open through differently named functions, and
    // the discarded branch is not instantiated.
    if constexpr (std::is_same_v<Engine, dz::Express>) {
      return dz::Express::connect(url, auto_migrate);
    } else {
      return dz::ZevadevaRiduverSync::open(url, auto_migrate);
    }
  }();
  if (!e) raise_with_message(prefix, e.error());
  return std::move(*e);
}

template <typename Engine>
Engine connect_config_or_raise(py::handle config, const char* prefix) {
  // A local object, which lets its `engine` part be moved from below. Python errors from the
  // conversion are raised here, before the interpreter lock is given up.
  FrameworkConfig c = config_arg("config", config);
  // The query cache settings travel apart from the engine config, so a new cache option has to be
  // copied here as well or from_config would drop it.
  dz::ExpressOptions options;
  options.enable_query_cache = c.enable_query_cache;
  options.query_cache_ttl_secs = c.query_cache_ttl_secs;
  options.query_cache_max_entries = c.query_cache_max_entries;
  // `c.auto_migrate` may be read beside the moved `c.engine`, as they are separate members. One
  // branch is compiled for a given `Engine`, so nothing is moved twice.
  auto e = [&] {
    GilRelease release;
    if constexpr (std::is_same_v<Engine, dz::Express>) {
      return dz::Express::from_config(std::move(c.engine), c.auto_migrate, std::move(options));
    } else {
      return dz::ZevadevaRiduverSync::from_config(std::move(c.engine), c.auto_migrate, std::move(options));
    }
  }();
  if (!e) raise_with_message(prefix, e.error());
  return std::move(*e);
}

// Registration with the two failure messages told apart; the model stays registered
// when only the table creation fails.
void register_on(dz::Express& e, dz::ModelDefinition model, const std::function<void(std::function<void()>)>& gate) {
  // Both start as success, which is what a default-made std::expected<void, E> holds. `created`
  // keeps that value when auto_migrate is off or the registration failed, so a step that was not
  // run cannot raise.
  std::expected<void, Err> registered;
  std::expected<void, Err> created;
  // The gate settles the locking and must call the function just once, as the model is moved out
  // of it. Outcomes are stored and raised afterwards, with the interpreter lock held again. An
  // exception from the gate itself, such as a poisoned facade's, skips both checks.
  gate([&] {
    registered = e.engine().register_model(std::move(model));
    if (registered && e.auto_migrate()) created = e.create_tables();
  });
  if (!registered) raise_with_message("model registration failed: ", registered.error());
  // When the engine accepts the model but create_tables fails, `registered` holds and `created`
  // does not, so the message begins "auto-migrate create table failed: ".
  if (!created) raise_with_message("auto-migrate create table failed: ", created.error());
}

// Copies the definition under the model's own shared borrow, which ends on return. The engine
// receives the copy, so changes made to the Python model afterwards do not alter what was
// registered.
dz::ModelDefinition model_copy(py::handle model) {
  ModelObject& m = model_arg("model", model);
  SharedBorrow hold(m.borrow);
  return m.model;
}

// The name with its parameters, then `--` and a blank line, is the form CPython reads as a text
// signature. Breaking that pattern would turn the first line into ordinary help text.
constexpr const char* kExpressDoc =
    "ZevadevaRiduver(database_url, auto_migrate=True)\n--\n\n"
    "Convenience wrapper providing direct CRUD methods without workflow construction.\n\n"
    "Example:\n"
    "    db = ZevadevaRiduver(\"sqlite::memory:\")\n"
    "    model = ModelDefinition(\"User\", \"users\")\n"
    "    model.add_field(\"id\", FieldType.integer(), primary_key=True)\n"
    "    model.add_field(\"name\", FieldType.text())\n"
    "    db.register_model(model)\n"
    "    row = db.create(\"User\", {\"name\": \"Alice\"})\n"
    "    db.read(\"User\", row[\"id\"])\n"
    "    db.update(\"User\", row[\"id\"], {\"name\": \"Bob\"})\n"
    "    db.delete(\"User\", row[\"id\"])\n\n"
    "Behaviour kept on purpose: an awaitable never awaited writes nothing; a cancelled\n"
    "await whose job has started still writes; execute_raw runs the caller's SQL as given.";

constexpr const char* kSyncDoc =
    "ZevadevaRiduverSync(database_url, auto_migrate=True)\n--\n\n"
    "Synchronous CRUD wrapper without async runtime overhead.\n\n"
    "Unlike ZevadevaRiduver, which manages an asynchronous runtime of its own to bridge\n"
    "asynchronous operations, this class wraps an engine type that handles its blocking\n"
    "bridge internally; it suits scripts, command-line tools and synchronous Python code.\n"
    "One call reaches the engine at a time. A call that ends abnormally inside the engine\n"
    "poisons the object for good: later calls raise RuntimeError.\n\n"
    "Example:\n"
    "    db = ZevadevaRiduverSync(\"sqlite::memory:\", auto_migrate=True)\n"
    "    db.register_model(user_model)\n"
    "    row = db.create(\"User\", {\"name\": \"Alice\"})\n"
    "    db.read(\"User\", row[\"id\"])\n"
    "    db.update(\"User\", row[\"id\"], {\"name\": \"Bob\"})\n"
    "    db.delete(\"User\", row[\"id\"])\n"
    "    db.close()";

}  // namespace

// The constructor and from_config of both facades; `failed` prefixes connection errors.
template <typename Engine, typename Object>
void def_construction(py::class_<Object>& cls, const char* failed) {
  // `failed` is captured as a pointer and used whenever an object is constructed, so it must stay
  // valid as long as the class does.
  cls.def(py::init([failed](py::handle database_url, py::handle auto_migrate) {
            const std::string url = text_arg("database_url", database_url);
            const bool migrate = bool_arg("auto_migrate", auto_migrate);
            // The engine is opened first and then wrapped. make_unique builds the object in place,
            // which SyncObject needs because its mutex can be neither copied nor moved.
            return std::make_unique<Object>(connect_or_raise<Engine>(url, migrate, failed));
          }),
          py::arg("database_url"), py::arg("auto_migrate") = true,
          signature_doc("__init__", "self, database_url, auto_migrate=True").c_str());
  cls.def_static(
      "from_config",
      [failed](py::handle config) {
        // Wraps the engine as the constructor does, but the migration setting comes from the
        // config object and not from an argument.
        return std::make_unique<Object>(connect_config_or_raise<Engine>(config, failed));
      },
      py::arg("config"),
      doc("from_config", "config", "Open from a full VuzuvozuConfig, preserving its scoped migration window.").c_str());
}

// The record, list and grouped operations both facades offer, each reaching the engine
// through the facade's own `call`.
template <typename Object, typename Call>
void def_shared_operations(py::class_<Object>& cls, Call call, const char* upsert_doc) {
    // `call` hands each inner lambda a gate whose type depends on the facade, hence `auto gate`.
    // The inner lambdas capture the Python handles by reference, which holds because `call` runs
    // them before it returns; the jobs they build own converted values.
    cls.def(
        "read_required_fields",
        [call](Object& self, py::handle model_name, py::handle id, py::handle required_fields, py::handle tenant_id,
           py::handle include_deleted) {
          // The last argument matters to the blocking facade, where it replaces the usual poisoned
          // text. The express facade accepts it and ignores it.
          return call(
              self,
              [&](auto gate) {
            // The key is converted last, after the other arguments have passed, so an unusable key
            // is reported only when nothing else is wrong.
            std::string model = text_arg("model_name", model_name);
            auto required = required_fields_arg(required_fields);
            auto tenant = optional_text_arg("tenant_id", tenant_id);
            const bool deleted = bool_arg("include_deleted", include_deleted);
            return read_job(gate, "read_required_fields", std::move(model), py_any_to_framework_value(id), std::move(tenant),
                            deleted, std::move(required));
              },
              kRequiredPoisoned);
        },
        py::arg("model_name"), py::arg("id"), py::arg("required_fields"), py::kw_only(),
        py::arg("tenant_id") = py::none(), py::arg("include_deleted") = false,
        doc("read_required_fields", "$self, model_name, id, required_fields, *, tenant_id=None, include_deleted=False",
            "Read actual, non-null required fields, or raise RequiredFieldUnavailableError.\n"
            "Empty fields mean ordinary masked reads; None means no matching row.")
            .c_str());
    cls.def(
        "upsert",
        [call](Object& self, py::handle model_name, py::handle data) {
          // `{}` makes an empty optional and not a default WriteScope, so upsert_job takes its
          // unscoped branch.
          return call(self, [&](auto gate) { return upsert_job(gate, "upsert", model_name, data, {}); });
        },
        py::arg("model_name"), py::arg("data"),
        doc("upsert", "$self, model_name, data", upsert_doc).c_str());
    cls.def(
        "create",
        [call](Object& self, py::handle model_name, py::handle data) {
          // The trailing `true` has no effect here, as create_job consults `validate` only when a
          // scope is present.
          return call(self, [&](auto gate) { return create_job(gate, "create", model_name, data, {}, true); });
        },
        py::arg("model_name"), py::arg("data"),
        doc("create", "$self, model_name, data", "Insert a record and return the created row as a dict.").c_str());
    cls.def(
        "read",
        [call](Object& self, py::handle model_name, py::handle id, py::handle include_deleted) {
          return call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            const bool deleted = bool_arg("include_deleted", include_deleted);
            // The closing `{}` is an empty field list, which sends read_job to the ordinary read.
            return read_job(gate, "read", std::move(model), py_any_to_framework_value(id), std::nullopt, deleted, {});
          });
        },
        py::arg("model_name"), py::arg("id"), py::arg("include_deleted") = false,
        doc("read", "$self, model_name, id, include_deleted=False",
            "Read a single record by primary key.\n\nReturns the row as a dict, or None when no visible row has that key.")
            .c_str());
    cls.def(
        "update",
        [call](Object& self, py::handle model_name, py::handle id, py::handle data) {
          return call(self, [&](auto gate) { return update_job(gate, "update", model_name, id, data, {}); });
        },
        py::arg("model_name"), py::arg("id"), py::arg("data"),
        doc("update", "$self, model_name, id, data", "Update a record by primary key.\n\nReturns the updated row.")
            .c_str());
    cls.def(
        "delete",
        [call](Object& self, py::handle model_name, py::handle id) {
          // delete_async prepares its job through the same helper, so both report under the name
          // "delete" and check their arguments in the same order.
          return call(self, [&](auto gate) { return delete_by_key_job(gate, model_name, id); });
        },
        py::arg("model_name"), py::arg("id"),
        doc("delete", "$self, model_name, id",
            "Delete a record by primary key.\n\nSoft-deletes on soft-delete models; True when a visible row was deleted.")
            .c_str());
    cls.def(
        "restore",
        [call](Object& self, py::handle model_name, py::handle id) {
          return call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            return restore_job(gate, "restore", std::move(model), py_any_to_framework_value(id), std::nullopt);
          });
        },
        py::arg("model_name"), py::arg("id"),
        doc("restore", "$self, model_name, id",
            "Restore (un-delete) a soft-deleted record by primary key.\n\n"
            "Clears the soft-delete column so the row is visible to default reads. Restoring a\n"
            "live (non-tombstoned) or non-existent row is a no-op returning False; True if a\n"
            "tombstoned record was restored.")
            .c_str());
    cls.def(
        "list",
        [call](Object& self, py::handle model_name, py::handle filters, py::handle order_by, py::handle order_dir,
           py::handle limit, py::handle offset, py::handle include_deleted) {
          return call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            // bool_arg is evaluated before the body of list_args starts. With a bad `filters` and
            // a bad `include_deleted`, the latter is therefore the one reported.
            ListArgs args = list_args(filters, order_by, order_dir, limit, offset, bool_arg("include_deleted", include_deleted));
            return list_job(gate, "list", std::move(model), std::nullopt, std::move(args));
          });
        },
        py::arg("model_name"), py::arg("filters") = py::none(), py::arg("order_by") = py::none(),
        py::arg("order_dir") = py::none(), py::arg("limit") = py::none(), py::arg("offset") = py::none(),
        py::arg("include_deleted") = false,
        doc("list", "$self, model_name, filters=None, order_by=None, order_dir=None, limit=None, offset=None, include_deleted=False",
            "List records with optional filters, pagination, and sorting.\n\n"
            "order_dir is ascending unless \"desc\"; limit None means no limit; offset None means 0.")
            .c_str());
    cls.def(
        "count",
        [call](Object& self, py::handle model_name, py::handle filters, py::handle include_deleted) {
          return call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            // Unlike in `list`, the filters are converted in a statement of their own and so are
            // checked before `include_deleted`.
            auto f = filters_arg("filters", filters);
            return count_job(gate, "count", std::move(model), std::nullopt, std::move(f),
                             bool_arg("include_deleted", include_deleted));
          });
        },
        py::arg("model_name"), py::arg("filters") = py::none(), py::arg("include_deleted") = false,
        doc("count", "$self, model_name, filters=None, include_deleted=False", "Count records with optional filters.")
            .c_str());
    cls.def(
        "bulk_create",
        [call](Object& self, py::handle model_name, py::handle items) {
          return call(self, [&](auto gate) { return unscoped_bulk_create_job(gate, model_name, items); });
        },
        py::arg("model_name"), py::arg("items"),
        doc("bulk_create", "$self, model_name, items",
            "Insert multiple records in a single batch.\n\n"
            "Returns the rows written, in the order given, masked for the caller's clearance.")
            .c_str());
    cls.def(
        "count_by",
        [call](Object& self, py::handle model_name, py::handle group_by, py::handle filters) {
          // The null handle tells count_by_job that no tenant applies. Passing py::none() instead
          // would send None to text_arg as if the caller had given it.
          return call(
              self, [&](auto gate) { return count_by_job(gate, "count_by", model_name, group_by, py::handle(), filters); });
        },
        py::arg("model_name"), py::arg("group_by"), py::arg("filters") = py::none(),
        doc("count_by", "$self, model_name, group_by, filters=None",
            "Count records grouped by a column: one dict per group with the group column and \"count\".")
            .c_str());
    cls.def(
        "sum_by",
        [call](Object& self, py::handle model_name, py::handle field, py::handle group_by, py::handle filters) {
          return call(self, [&](auto gate) {
            return sum_by_job(gate, "sum_by", model_name, field, group_by, py::handle(), filters);
          });
        },
        py::arg("model_name"), py::arg("field"), py::arg("group_by"), py::arg("filters") = py::none(),
        doc("sum_by", "$self, model_name, field, group_by, filters=None",
            "Sum a numeric column grouped by another column: one dict per group with the group\ncolumn and \"sum\".")
            .c_str());
    cls.def(
        "aggregate",
        [call](Object& self, py::handle model_name, py::handle specs, py::handle group_by, py::handle filters) {
          return call(self, [&](auto gate) {
            return aggregate_job(gate, "aggregate", model_name, specs, group_by, py::handle(), filters);
          });
        },
        py::arg("model_name"), py::arg("specs"), py::arg("group_by"), py::arg("filters") = py::none(),
        doc("aggregate", "$self, model_name, specs, group_by, filters=None",
            "Execute a generic aggregate query: one dict per group with the group columns and\n"
            "the aggregated values.")
            .c_str());
}

py::handle express_type(py::module_ module) {
  // The whole class definition sits in the callback; express_argument later takes the finished
  // type from the same `express_class`.
  return express_class.get_or_create([&] {
    DocOptions options;
    py::class_<ExpressObject> cls(module, express_class.name(), kExpressDoc);
    def_construction<dz::Express>(cls, "ZevadevaRiduver connection failed: ");
    cls.def(
        "register_model",
        [](ExpressObject& self, py::handle model) {
          // The exclusive borrow comes first and is held to the end, across the use count test and
          // the stretch without the interpreter lock. express_call and express_async take the
          // shared form before they copy the engine pointer.
          ExclusiveBorrow hold(self.borrow);
          dz::ModelDefinition copy = model_copy(model);
          CallClearance clearance;
          // The object's own pointer counts 1, so 2 or more means that a prepared job still
          // exists. One create_async result that was never awaited is enough to refuse: it keeps
          // the second reference until it is run or dropped.
          if (self.engine.use_count() > 1) {
            throw_python(PyExc_RuntimeError, "cannot register model: async operations are still in flight");
          }
          // This gate only drops the interpreter lock and takes no mutex, as the exclusive borrow
          // is held and no job shares the engine at this point.
          register_on(*self.engine, std::move(copy), [](const std::function<void()>& f) {
            GilRelease release;
            f();
          });
        },
        py::arg("model"),
        doc("register_model", "$self, model",
            "Register a model definition.\n\nWith auto_migrate enabled the table is created automatically.")
            .c_str());
    cls.def(
        "close",
        [](ExpressObject& self) {
          // Acts on the engine that awaitables share and leaves the pointer in place. A job still
          // pending keeps its reference, so closing does not lift the refusal in register_model.
          SharedBorrow hold(self.borrow);
          CallClearance clearance;
          GilRelease release;
          self.engine->close();
        },
        doc("close", "$self", "Close the connection pool.").c_str());
    cls.def(
        "transaction",
        [](ExpressObject& self) {
          SharedBorrow hold(self.borrow);
          // The transaction is given the inner engine and not the shared pointer, so it does not
          // add to the use count that register_model tests.
          return begin_transaction_object(self.engine->engine(), std::nullopt);
        },
        doc("transaction", "$self",
            "Begin a new database transaction.\n\nReturns a VuzuvozuTransaction context manager for use in a with\n"
            "statement: it commits on success and rolls back on an exception.")
            .c_str());
    cls.def(
        "__repr__",
        [](ExpressObject& self) {
          SharedBorrow hold(self.borrow);
          return to_py_str("ZevadevaRiduver(url=" + quoted_masked_url(*self.engine) + ")");
        },
        signature_doc("__repr__", "self, /").c_str());

    // --- single records
    def_shared_operations(
        cls, [](ExpressObject& self, auto&& prepare, const char* = nullptr) { return express_call(self, prepare); },
        "Insert or update a record by primary key.\n\n`data` includes the primary key; returns the row as stored.");
    cls.def(
        "create_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle data, py::handle tenant_id) {
          return express_call(self, [&](auto gate) {
            // create_job checks the dict again, but made here the check precedes the warning: a
            // non-dict raises TypeError and no warning is issued. The model name is checked after
            // the warning.
            check_dict("data", data);
            dz::WriteScope s = deprecated_tenant_scope(tenant_id, "create_with_tenant", "create_scoped");
            // The deprecated form has no `validate` argument and passes `true`; create_scoped
            // leaves the choice to the caller.
            return create_job(gate, "create_with_tenant", model_name, data, std::move(s), true);
          });
        },
        py::arg("model_name"), py::arg("data"), py::arg("tenant_id"),
        doc("create_with_tenant", "$self, model_name, data, tenant_id",
            "Insert a record scoped to a specific tenant and return the created row.\n\n"
            "Deprecated: use create_scoped with WriteScope(tenant_id=...).")
            .c_str());
    cls.def(
        "create_scoped",
        [](ExpressObject& self, py::handle model_name, py::handle data, py::handle validate, py::handle scope) {
          return express_call(self, [&](auto gate) {
            check_dict("data", data);
            // Checks run in the order data, validate, scope, and the model name last, inside
            // create_job.
            const bool v = bool_arg("validate", validate);
            dz::WriteScope s = write_scope_arg("scope", scope);
            return create_job(gate, "create_scoped", model_name, data, std::move(s), v);
          });
        },
        py::arg("model_name"), py::arg("data"), py::arg("validate"), py::arg("scope"),
        doc("create_scoped", "$self, model_name, data, validate, scope",
            "Insert a record under an explicit WriteScope and return the created row.\n\n"
            "The replacement for create_with_tenant; validate switches the model's validation\n"
            "rules on or off for this write.")
            .c_str());
    cls.def(
        "read_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle id, py::handle tenant_id, py::handle include_deleted) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            // The tenant is required here, unlike the optional one of read_required_fields, so
            // read_job gets a present value and picks the engine's tenant read.
            std::string tenant = text_arg("tenant_id", tenant_id);
            const bool deleted = bool_arg("include_deleted", include_deleted);
            return read_job(gate, "read_with_tenant", std::move(model), py_any_to_framework_value(id), std::move(tenant),
                            deleted, {});
          });
        },
        py::arg("model_name"), py::arg("id"), py::arg("tenant_id"), py::arg("include_deleted") = false,
        doc("read_with_tenant", "$self, model_name, id, tenant_id, include_deleted=False",
            "Read a single record by primary key, scoped to a tenant.\n\nA row of another tenant reads as None.")
            .c_str());
    cls.def(
        "update_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle id, py::handle data, py::handle tenant_id) {
          return express_call(self, [&](auto gate) {
            check_dict("data", data);
            // From here on the deprecated call is an ordinary scoped update. The operation name
            // stays the one the caller used, and it is what goes to raise_for_operation if the
            // engine fails.
            dz::WriteScope s = deprecated_tenant_scope(tenant_id, "update_with_tenant", "update_scoped");
            return update_job(gate, "update_with_tenant", model_name, id, data, std::move(s));
          });
        },
        py::arg("model_name"), py::arg("id"), py::arg("data"), py::arg("tenant_id"),
        doc("update_with_tenant", "$self, model_name, id, data, tenant_id",
            "Update a record by primary key, scoped to a tenant.\n\n"
            "Deprecated: use update_scoped with WriteScope(tenant_id=...).")
            .c_str());
    cls.def(
        "update_scoped",
        [](ExpressObject& self, py::handle model_name, py::handle id, py::handle data, py::handle scope) {
          return express_call(self, [&](auto gate) {
            check_dict("data", data);
            dz::WriteScope s = write_scope_arg("scope", scope);
            return update_job(gate, "update_scoped", model_name, id, data, std::move(s));
          });
        },
        py::arg("model_name"), py::arg("id"), py::arg("data"), py::arg("scope"),
        doc("update_scoped", "$self, model_name, id, data, scope",
            "Update a record under an explicit WriteScope; the replacement for update_with_tenant.\n\n"
            "Only the scope's tenant applies to an update: a row's classification is not changed.")
            .c_str());
    cls.def(
        "upsert_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle data, py::handle tenant_id) {
          return express_call(self, [&](auto gate) {
            // As in the other deprecated writes, a wrong type for `data` has to fail before the
            // warning goes out.
            check_dict("data", data);
            dz::WriteScope s = deprecated_tenant_scope(tenant_id, "upsert_with_tenant", "upsert_scoped");
            return upsert_job(gate, "upsert_with_tenant", model_name, data, std::move(s));
          });
        },
        py::arg("model_name"), py::arg("data"), py::arg("tenant_id"),
        doc("upsert_with_tenant", "$self, model_name, data, tenant_id",
            "Insert-or-update a record scoped to a specific tenant.\n\n"
            "Deprecated: use upsert_scoped with WriteScope(tenant_id=...).")
            .c_str());
    cls.def(
        "upsert_scoped",
        [](ExpressObject& self, py::handle model_name, py::handle data, py::handle scope) {
          return express_call(self, [&](auto gate) {
            check_dict("data", data);
            dz::WriteScope s = write_scope_arg("scope", scope);
            return upsert_job(gate, "upsert_scoped", model_name, data, std::move(s));
          });
        },
        py::arg("model_name"), py::arg("data"), py::arg("scope"),
        doc("upsert_scoped", "$self, model_name, data, scope",
            "Insert or update a record under an explicit WriteScope; the replacement for\nupsert_with_tenant.")
            .c_str());
    cls.def(
        "delete_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle id, py::handle tenant_id) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            // The key is converted before the tenant here, while restore_with_tenant does it the
            // other way round. A caller with two bad arguments sees that difference, so reordering
            // changes behaviour.
            core::Value key = py_any_to_framework_value(id);
            std::string tenant = text_arg("tenant_id", tenant_id);
            return delete_job(gate, "delete_with_tenant", std::move(model), std::move(key), std::move(tenant));
          });
        },
        py::arg("model_name"), py::arg("id"), py::arg("tenant_id"),
        doc("delete_with_tenant", "$self, model_name, id, tenant_id",
            "Delete a record by primary key, scoped to a tenant.")
            .c_str());
    cls.def(
        "restore_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle id, py::handle tenant_id) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            std::string tenant = text_arg("tenant_id", tenant_id);
            return restore_job(gate, "restore_with_tenant", std::move(model), py_any_to_framework_value(id),
                               std::move(tenant));
          });
        },
        py::arg("model_name"), py::arg("id"), py::arg("tenant_id"),
        doc("restore_with_tenant", "$self, model_name, id, tenant_id",
            "Restore a soft-deleted record belonging to a specific tenant.\n\n"
            "For multi-tenant models only a row of that tenant is restored.")
            .c_str());

    // --- many rows
    cls.def(
        "list_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle tenant_id, py::handle filters, py::handle order_by,
           py::handle order_dir, py::handle limit, py::handle offset, py::handle include_deleted) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            std::string tenant = text_arg("tenant_id", tenant_id);
            ListArgs args = list_args(filters, order_by, order_dir, limit, offset, bool_arg("include_deleted", include_deleted));
            // The same job as for `list`, but with a tenant present, which selects the engine's
            // tenant method.
            return list_job(gate, "list_with_tenant", std::move(model), std::move(tenant), std::move(args));
          });
        },
        py::arg("model_name"), py::arg("tenant_id"), py::arg("filters") = py::none(), py::arg("order_by") = py::none(),
        py::arg("order_dir") = py::none(), py::arg("limit") = py::none(), py::arg("offset") = py::none(),
        py::arg("include_deleted") = false,
        doc("list_with_tenant",
            "$self, model_name, tenant_id, filters=None, order_by=None, order_dir=None, limit=None, offset=None, "
            "include_deleted=False",
            "List records, scoped to a tenant.")
            .c_str());
    cls.def(
        "count_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle tenant_id, py::handle filters,
           py::handle include_deleted) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            std::string tenant = text_arg("tenant_id", tenant_id);
            auto f = filters_arg("filters", filters);
            return count_job(gate, "count_with_tenant", std::move(model), std::move(tenant), std::move(f),
                             bool_arg("include_deleted", include_deleted));
          });
        },
        py::arg("model_name"), py::arg("tenant_id"), py::arg("filters") = py::none(), py::arg("include_deleted") = false,
        doc("count_with_tenant", "$self, model_name, tenant_id, filters=None, include_deleted=False",
            "Count records, scoped to a tenant.")
            .c_str());

    // --- bulk
    cls.def(
        "bulk_create_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle items, py::handle tenant_id) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            // The list type is checked before the warning, the items after it. A tuple raises
            // without a warning; a list holding a dict and the number 5 first warns and then
            // raises TypeError for the 5. Nothing is written in either case, as no job is built.
            check_list("items", items);
            dz::WriteScope s = deprecated_tenant_scope(tenant_id, "bulk_create_with_tenant", "bulk_create_scoped");
            return bulk_create_job(gate, "bulk_create_with_tenant", std::move(model),
                                   records_arg(items, "bulk_create_with_tenant items must be dicts"), std::move(s));
          });
        },
        py::arg("model_name"), py::arg("items"), py::arg("tenant_id"),
        doc("bulk_create_with_tenant", "$self, model_name, items, tenant_id",
            "Insert multiple records scoped to a specific tenant.\n\n"
            "Deprecated: use bulk_create_scoped with WriteScope(tenant_id=...).")
            .c_str());
    cls.def(
        "bulk_create_scoped",
        [](ExpressObject& self, py::handle model_name, py::handle items, py::handle scope) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            check_list("items", items);
            // The scope is converted before the rows, so a wrong one is reported without
            // converting a long list first.
            dz::WriteScope s = write_scope_arg("scope", scope);
            return bulk_create_job(gate, "bulk_create_scoped", std::move(model),
                                   records_arg(items, "bulk_create_scoped items must be dicts"), std::move(s));
          });
        },
        py::arg("model_name"), py::arg("items"), py::arg("scope"),
        doc("bulk_create_scoped", "$self, model_name, items, scope",
            "Insert multiple records under an explicit WriteScope.")
            .c_str());
    cls.def(
        "bulk_update",
        [](ExpressObject& self, py::handle model_name, py::handle filter, py::handle updates) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            auto f = filters_arg("filter", filter);
            Record patch = updates_arg("bulk_update", updates);
            return make_job(
                gate, "bulk_update",
                [model = std::move(model), f = std::move(f), patch = std::move(patch)](dz::Express& e) mutable {
                  // A filter left at None is passed to the engine as null. bulk_delete differs: it
                  // has no default for `filter` and converts it with required_filters_arg.
                  return e.bulk_update(model, f ? &*f : nullptr, std::move(patch));
                },
                bulk_result_to_dict);
          });
        },
        py::arg("model_name"), py::arg("filter") = py::none(), py::arg("updates") = py::none(),
        doc("bulk_update", "$self, model_name, filter=None, updates=None",
            "Apply one partial update to every row matching `filter`.\n\nReturns the bulk result dict.")
            .c_str());
    cls.def(
        "bulk_delete",
        [](ExpressObject& self, py::handle model_name, py::handle filter) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            // `filter` has no default in the binding, so a call that leaves it out fails before
            // this lambda runs.
            auto f = required_filters_arg("filter", filter);
            return make_job(
                gate, "bulk_delete",
                [model = std::move(model), f = std::move(f)](dz::Express& e) { return e.bulk_delete(model, f); },
                bulk_result_to_dict);
          });
        },
        py::arg("model_name"), py::arg("filter"),
        doc("bulk_delete", "$self, model_name, filter",
            "Delete (or soft-delete) every row matching `filter`.\n\nReturns the bulk result dict.")
            .c_str());
    cls.def(
        "bulk_update_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle tenant_id, py::handle filter, py::handle updates) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            std::string tenant = text_arg("tenant_id", tenant_id);
            auto f = filters_arg("filter", filter);
            // The name given here appears in the TypeError for a missing patch, so it has to match
            // the method the caller used.
            Record patch = updates_arg("bulk_update_with_tenant", updates);
            return make_job(
                gate, "bulk_update_with_tenant",
                [model = std::move(model), tenant = std::move(tenant), f = std::move(f),
                 patch = std::move(patch)](dz::Express& e) mutable {
                  return e.bulk_update_with_tenant(model, tenant, f ? &*f : nullptr, std::move(patch));
                },
                bulk_result_to_dict);
          });
        },
        py::arg("model_name"), py::arg("tenant_id"), py::arg("filter") = py::none(), py::arg("updates") = py::none(),
        doc("bulk_update_with_tenant", "$self, model_name, tenant_id, filter=None, updates=None",
            "Bulk-update every row matching `filter`, scoped to a tenant.\n\nReturns the bulk result dict.")
            .c_str());
    cls.def(
        "bulk_delete_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle tenant_id, py::handle filter) {
          return express_call(self, [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            std::string tenant = text_arg("tenant_id", tenant_id);
            auto f = required_filters_arg("filter", filter);
            return make_job(
                gate, "bulk_delete_with_tenant",
                [model = std::move(model), tenant = std::move(tenant), f = std::move(f)](dz::Express& e) {
                  return e.bulk_delete_with_tenant(model, tenant, f);
                },
                bulk_result_to_dict);
          });
        },
        py::arg("model_name"), py::arg("tenant_id"), py::arg("filter"),
        doc("bulk_delete_with_tenant", "$self, model_name, tenant_id, filter",
            "Bulk-delete every row matching `filter`, scoped to a tenant.\n\nReturns the bulk result dict.")
            .c_str());
    // Common body of the three bulk upserts. An empty optional means that the method has no such
    // parameter, which is not the same as None from the caller. The callers pass neither, a tenant
    // alone or a scope alone, so the two assignments to `s` do not compete.
    auto bulk_upsert = [](ExpressObject& self, const char* op, py::handle model_name, py::handle records,
                          py::handle conflict_columns, std::optional<py::handle> tenant_id,
                          std::optional<py::handle> scope) {
      return express_call(self, [&](auto gate) {
        std::string model = text_arg("model_name", model_name);
        check_list("records", records);
        std::optional<std::string> tenant;
        if (tenant_id) tenant = text_arg("tenant_id", *tenant_id);
        std::optional<std::vector<std::string>> conflicts;
        // None reaches the engine as a null pointer, a sequence by address even when it is empty.
        if (!conflict_columns.is_none()) {
          conflicts = argument("conflict_columns", [&] { return extract_str_sequence(conflict_columns); });
        }
        std::optional<dz::WriteScope> s;
        if (scope) s = write_scope_arg("scope", *scope);
        // The warning waits until the conflict columns have been converted too. With tenant "t1"
        // it is issued, `s` becomes a scope naming "t1", and the job ends in `bulk_upsert_scoped`;
        // with neither tenant nor scope, `s` stays empty and `bulk_upsert` runs.
        if (tenant) {
          warn_deprecated_tenant_form("bulk_upsert_with_tenant", "bulk_upsert_scoped");
          s = tenant_scope(*tenant);
        }
        // Rows are converted last, after the warning. `op` becomes part of the message, so a bad
        // row given to bulk_upsert_scoped raises "bulk_upsert_scoped records must be dicts".
        auto rows = records_arg(records, std::string(op) + " records must be dicts");
        return make_job(
            gate, op,
            [model = std::move(model), rows = std::move(rows), conflicts = std::move(conflicts),
             s = std::move(s)](dz::Express& e) mutable {
              // Points into the captured `conflicts`, so it is taken when the job runs and not at
              // preparation.
              const auto* c = conflicts ? &*conflicts : nullptr;
              if (!s) return e.bulk_upsert(model, std::move(rows), c);
              return e.bulk_upsert_scoped(model, std::move(rows), c, *s);
            },
            bulk_result_to_dict);
      });
    };
    cls.def(
        "bulk_upsert",
        [bulk_upsert](ExpressObject& self, py::handle model_name, py::handle records, py::handle conflict_columns) {
          return bulk_upsert(self, "bulk_upsert", model_name, records, conflict_columns, std::nullopt, std::nullopt);
        },
        py::arg("model_name"), py::arg("records"), py::arg("conflict_columns") = py::none(),
        doc("bulk_upsert", "$self, model_name, records, conflict_columns=None",
            "Insert or update each record using the dialect's native UPSERT.\n\n"
            "The engine accepts only the primary key as a conflict target. Returns the bulk result dict.")
            .c_str());
    cls.def(
        "bulk_upsert_with_tenant",
        [bulk_upsert](ExpressObject& self, py::handle model_name, py::handle records, py::handle tenant_id,
                      py::handle conflict_columns) {
          // In Python `tenant_id` stands before `conflict_columns`; the shared lambda takes them
          // the other way round. Both are handles, so a swap here would compile and go unnoticed.
          return bulk_upsert(self, "bulk_upsert_with_tenant", model_name, records, conflict_columns, tenant_id,
                             std::nullopt);
        },
        py::arg("model_name"), py::arg("records"), py::arg("tenant_id"), py::arg("conflict_columns") = py::none(),
        doc("bulk_upsert_with_tenant", "$self, model_name, records, tenant_id, conflict_columns=None",
            "Insert-or-update multiple records scoped to a specific tenant.\n\n"
            "Deprecated: use bulk_upsert_scoped with WriteScope(tenant_id=...).")
            .c_str());
    cls.def(
        "bulk_upsert_scoped",
        [bulk_upsert](ExpressObject& self, py::handle model_name, py::handle records, py::handle conflict_columns,
                      py::handle scope) {
          // Behind `kw_only`, `scope` can stay without a default although `conflict_columns`
          // before it has one.
          return bulk_upsert(self, "bulk_upsert_scoped", model_name, records, conflict_columns, std::nullopt, scope);
        },
        py::arg("model_name"), py::arg("records"), py::arg("conflict_columns") = py::none(), py::kw_only(),
        py::arg("scope"),
        doc("bulk_upsert_scoped", "$self, model_name, records, conflict_columns=None, *, scope",
            "Insert or update multiple records under an explicit :class:`WriteScope`.\n\nReturns the bulk result dict.")
            .c_str());

    // --- grouped
    cls.def(
        "count_by_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle group_by, py::handle tenant_id, py::handle filters) {
          return express_call(self, [&](auto gate) {
            // The tenant handle is a real argument here, so given_tenant_arg reads it. That and
            // the operation name are the whole difference from count_by.
            return count_by_job(gate, "count_by_with_tenant", model_name, group_by, tenant_id, filters);
          });
        },
        py::arg("model_name"), py::arg("group_by"), py::arg("tenant_id"), py::arg("filters") = py::none(),
        doc("count_by_with_tenant", "$self, model_name, group_by, tenant_id, filters=None",
            "As count_by, with the tenant predicate applied before grouping (ignored for\nsingle-tenant models).")
            .c_str());
    cls.def(
        "sum_by_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle field, py::handle group_by, py::handle tenant_id,
           py::handle filters) {
          return express_call(self, [&](auto gate) {
            return sum_by_job(gate, "sum_by_with_tenant", model_name, field, group_by, tenant_id, filters);
          });
        },
        py::arg("model_name"), py::arg("field"), py::arg("group_by"), py::arg("tenant_id"),
        py::arg("filters") = py::none(),
        doc("sum_by_with_tenant", "$self, model_name, field, group_by, tenant_id, filters=None",
            "As sum_by, with the tenant predicate applied before grouping.")
            .c_str());
    cls.def(
        "aggregate_with_tenant",
        [](ExpressObject& self, py::handle model_name, py::handle specs, py::handle group_by, py::handle tenant_id,
           py::handle filters) {
          return express_call(self, [&](auto gate) {
            return aggregate_job(gate, "aggregate_with_tenant", model_name, specs, group_by, tenant_id, filters);
          });
        },
        py::arg("model_name"), py::arg("specs"), py::arg("group_by"), py::arg("tenant_id"),
        py::arg("filters") = py::none(),
        doc("aggregate_with_tenant", "$self, model_name, specs, group_by, tenant_id, filters=None",
            "As aggregate, with the tenant predicate applied before grouping.")
            .c_str());

    cls.def(
        "execute_raw",
        [](ExpressObject& self, py::handle sql, py::handle params) {
          // Built without make_job, since a failure here carries a fixed prefix and no operation
          // name. The borrow and the clearance that express_call would set up are therefore taken
          // by hand.
          SharedBorrow hold(self.borrow);
          const std::string text = text_arg("sql", sql);
          // params_arg tests this again; the check here puts a wrong type ahead of setting up the
          // clearance.
          if (!params.is_none()) check_list("params", params);
          CallClearance clearance;
          std::vector<core::Value> values = params_arg(params);
          // The lambda ends the stretch without the interpreter lock before an error is raised or
          // rows are converted. `text` and `values` are C++ copies, so the engine reads no Python
          // memory.
          auto rows = [&] {
            GilRelease release;
            return self.engine->engine().execute_raw(text, values);
          }();
          if (!rows) raise_with_message("SQL execution failed: ", rows.error());
          return records_to_py(*rows);
        },
        py::arg("sql"), py::arg("params") = py::none(),
        doc("execute_raw", "$self, sql, params=None",
            "Execute raw SQL with optional bind parameters.\n\n"
            "The statement is the caller's, run as given; returns one dict per result row.")
            .c_str());

    // --- awaitables
    cls.def(
        "create_async",
        [](ExpressObject& self, py::handle model_name, py::handle data) {
          // The text is for a second run of the same prepared call. Engine errors are reported
          // under "create", the name that the blocking method uses too.
          return express_async(self, "create_async coroutine was awaited more than once",
                               [&](auto gate) { return create_job(gate, "create", model_name, data, {}, true); });
        },
        py::arg("model_name"), py::arg("data"),
        doc("create_async", "$self, model_name, data",
            "Async version of :meth:`create`. Returns an awaitable.\n\n"
            "Example:\n    row = await db.create_async(\"User\", {\"name\": \"Alice\"})")
            .c_str());
    cls.def(
        "read_async",
        [](ExpressObject& self, py::handle model_name, py::handle id) {
          return express_async(self, "read_async coroutine was awaited more than once", [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            // `include_deleted` is fixed to false because the awaitable form has no such
            // parameter; the same holds for list_async and count_async.
            return read_job(gate, "read", std::move(model), py_any_to_framework_value(id), std::nullopt, false, {});
          });
        },
        py::arg("model_name"), py::arg("id"),
        doc("read_async", "$self, model_name, id", "Async version of :meth:`read`. Returns an awaitable.").c_str());
    cls.def(
        "read_required_fields_async",
        [](ExpressObject& self, py::handle model_name, py::handle id, py::handle required_fields, py::handle tenant_id,
           py::handle include_deleted) {
          // Not built with express_async, whose SharedGate would leave the read to the clearance
          // of the awaiting context. The borrow and the clearance of this call are set up by hand
          // for that reason.
          SharedBorrow hold(self.borrow);
          CallClearance clearance;
          std::string model = text_arg("model_name", model_name);
          auto required = required_fields_arg(required_fields);
          auto tenant = optional_text_arg("tenant_id", tenant_id);
          const bool deleted = bool_arg("include_deleted", include_deleted);
          core::Value key = py_any_to_framework_value(id);
          // The verdict in force now governs the read, whatever the awaiting context holds.
          FixedClearanceGate gate{self.engine, dz::thread_clearance()};
          // The gate was filled while `clearance` was alive, which is what makes its verdict that
          // of the calling context. It also copies the engine pointer, so this awaitable blocks
          // register_model like the others.
          Job job = read_job(gate, "read_required_fields_async", std::move(model), std::move(key), std::move(tenant),
                             deleted, std::move(required));
          return run_in_asyncio_thread(std::move(job), "required read already consumed");
        },
        py::arg("model_name"), py::arg("id"), py::arg("required_fields"), py::kw_only(),
        py::arg("tenant_id") = py::none(), py::arg("include_deleted") = false,
        doc("read_required_fields_async",
            "$self, model_name, id, required_fields, *, tenant_id=None, include_deleted=False",
            "Async required-field read. Captures the EXISTING clearance verdict NOW,\n"
            "before returning the awaitable, then installs it in a scoped worker context.\n"
            "Worker state restores on success/error, including when its awaiter cancels;\n"
            "cancelling to_thread does not abort a running native read.")
            .c_str());
    cls.def(
        "update_async",
        [](ExpressObject& self, py::handle model_name, py::handle id, py::handle data) {
          return express_async(self, "update_async coroutine was awaited more than once",
                               [&](auto gate) { return update_job(gate, "update", model_name, id, data, {}); });
        },
        py::arg("model_name"), py::arg("id"), py::arg("data"),
        doc("update_async", "$self, model_name, id, data", "Async version of :meth:`update`. Returns an awaitable.")
            .c_str());
    cls.def(
        "delete_async",
        [](ExpressObject& self, py::handle model_name, py::handle id) {
          return express_async(self, "delete_async coroutine was awaited more than once",
                               [&](auto gate) { return delete_by_key_job(gate, model_name, id); });
        },
        py::arg("model_name"), py::arg("id"),
        doc("delete_async", "$self, model_name, id", "Async version of :meth:`delete`. Returns an awaitable.").c_str());
    cls.def(
        "list_async",
        [](ExpressObject& self, py::handle model_name, py::handle filters, py::handle order_by, py::handle order_dir,
           py::handle limit, py::handle offset) {
          return express_async(self, "list_async coroutine was awaited more than once", [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            ListArgs args = list_args(filters, order_by, order_dir, limit, offset, false);
            return list_job(gate, "list", std::move(model), std::nullopt, std::move(args));
          });
        },
        py::arg("model_name"), py::arg("filters") = py::none(), py::arg("order_by") = py::none(),
        py::arg("order_dir") = py::none(), py::arg("limit") = py::none(), py::arg("offset") = py::none(),
        doc("list_async", "$self, model_name, filters=None, order_by=None, order_dir=None, limit=None, offset=None",
            "Async version of :meth:`list`.\n\n"
            "Args: model_name, filters=None, order_by=None, order_dir=None, limit=None, offset=None.\n"
            "An awaitable that resolves to list[dict].")
            .c_str());
    cls.def(
        "count_async",
        [](ExpressObject& self, py::handle model_name, py::handle filters) {
          return express_async(self, "count_async coroutine was awaited more than once", [&](auto gate) {
            std::string model = text_arg("model_name", model_name);
            auto f = filters_arg("filters", filters);
            return count_job(gate, "count", std::move(model), std::nullopt, std::move(f), false);
          });
        },
        py::arg("model_name"), py::arg("filters") = py::none(),
        doc("count_async", "$self, model_name, filters=None", "Async version of :meth:`count`. Returns an awaitable.")
            .c_str());
    cls.def(
        "upsert_async",
        [](ExpressObject& self, py::handle model_name, py::handle data) {
          return express_async(self, "upsert_async coroutine was awaited more than once",
                               [&](auto gate) { return upsert_job(gate, "upsert", model_name, data, {}); });
        },
        py::arg("model_name"), py::arg("data"),
        doc("upsert_async", "$self, model_name, data", "Async version of :meth:`upsert`. Returns an awaitable.")
            .c_str());
    cls.def(
        "bulk_create_async",
        [](ExpressObject& self, py::handle model_name, py::handle items) {
          // The rows are converted in the calling thread with the interpreter lock held, so a long
          // list costs its time here and not at the await.
          return express_async(self, "bulk_create_async coroutine was awaited more than once",
                               [&](auto gate) { return unscoped_bulk_create_job(gate, model_name, items); });
        },
        py::arg("model_name"), py::arg("items"),
        doc("bulk_create_async", "$self, model_name, items",
            "Async version of :meth:`bulk_create`. Returns an awaitable.")
            .c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle express_sync_type(py::module_ module) {
  return sync_class.get_or_create([&] {
    DocOptions options;
    py::class_<SyncObject> cls(module, sync_class.name(), kSyncDoc);
    def_construction<dz::ZevadevaRiduverSync>(cls, "ZevadevaRiduverSync connection failed: ");
    cls.def(
        "register_model",
        [](SyncObject& self, py::handle model) {
          // There is no use count test and no borrow of the facade here: it gives out no
          // awaitables, and the inner lock taken by the gate below keeps gated calls out during
          // the registration.
          dz::ModelDefinition copy = model_copy(model);
          CallClearance clearance;
          // Control passes from register_on through this gate to LockedGate::run, on to the
          // facade's runtime and then to the registration. An exception thrown inside poisons the
          // object, as in an ordinary gated call.
          register_on(self.facade.express(), std::move(copy), [&self](const std::function<void()>& f) {
            // The engine reference passed in is not needed, as `f` already works on the one given
            // to register_on. `true` only fills the return type; the real outcomes are kept in
            // register_on's own variables.
            auto call = [&f](dz::Express&) -> std::expected<bool, Err> {
              f();
              return true;
            };
            // An error here means that the facade could not run the call. A failure of the
            // registration or of the table creation is raised by register_on after the gate
            // returns.
            if (auto ran = LockedGate{&self}.run(call); !ran) raise_with_message("model registration failed: ", ran.error());
          });
        },
        py::arg("model"),
        doc("register_model", "$self, model",
            "Register a model definition.\n\nWith auto_migrate enabled the table is created automatically.")
            .c_str());
    cls.def(
        "create_tables",
        [](SyncObject& self) {
          return sync_call(self, [&](auto gate) {
            // make_job hands `*result` to its converter, which would not compile for an expected
            // that holds void. Success is therefore carried as a bool and then dropped in favour
            // of None.
            return make_job(
                gate, "create_tables",
                [](dz::Express& e) -> std::expected<bool, Err> {
                  if (auto ok = e.create_tables(); !ok) return std::unexpected(std::move(ok.error()));
                  return true;
                },
                [](bool) { return py::object(py::none()); });
          });
        },
        doc("create_tables", "$self", "Create tables for all registered models.").c_str());
    def_shared_operations(
        cls,
        [](SyncObject& self, auto&& prepare, const char* poisoned = kPoisoned) {
          // sync_call puts the poisoned text into the gate. It is shown by a call that finds the
          // object poisoned, not by the one that poisons it, which has a fixed message of its own.
          return sync_call(self, prepare, poisoned);
        },
        "Insert or update a record based on primary key conflict.");
    cls.def(
        "execute_raw_blocking",
        [](SyncObject& self, py::handle sql, py::handle params) {
          const std::string text = text_arg("sql", sql);
          if (!params.is_none()) check_list("params", params);
          CallClearance clearance;
          std::vector<core::Value> values = params_arg(params);
          // Uses `locked` and not `run`, because the facade has its own blocking entry for raw
          // SQL. The inner lock and the poison test still apply, and an SQL error returned as a
          // value leaves the object usable.
          auto rows = LockedGate{&self}.locked(
              [&](dz::ZevadevaRiduverSync& facade) { return facade.execute_raw_blocking(text, values); });
          if (!rows) raise_with_message("SQL execution failed (blocking): ", rows.error());
          return records_to_py(*rows);
        },
        py::arg("sql"), py::arg("params") = py::none(),
        doc("execute_raw_blocking", "$self, sql, params=None",
            "Execute raw SQL through the inner Vuzuvozu's sync blocking bridge.\n\n"
            "Mirrors execute_raw_blocking of Vuzuvozu, so holders of the facade can run setup DDL\n"
            "or read rows without a separate framework object.")
            .c_str());
    cls.def(
        "close",
        [](SyncObject& self) {
          CallClearance clearance;
          GilRelease release;
          std::lock_guard lock(self.mu);
          // On a poisoned object this neither closes nor raises, unlike the gated operations.
          // Otherwise it waits for a running call to finish, since it needs the same lock.
          if (!self.poisoned) self.facade.close();
        },
        doc("close", "$self", "Close the connection pool.").c_str());
    cls.def(
        "transaction",
        [](SyncObject& self) {
          // The flag is copied out so that the exception can be raised after the block, with the
          // interpreter lock held again.
          bool poisoned = false;
          {
            GilRelease release;
            std::lock_guard lock(self.mu);
            poisoned = self.poisoned;
          }
          if (poisoned) throw_python(PyExc_RuntimeError, kPoisoned);
          return begin_sync_transaction_object(self.facade);
        },
        doc("transaction", "$self",
            "Begin a new database transaction.\n\nReturns a VuzuvozuTransactionSync context manager.")
            .c_str());
    cls.def(
        "__repr__",
        [](SyncObject& self) {
          std::lock_guard lock(self.mu);
          // A poisoned facade is not consulted even for its URL; a fixed marker takes its place,
          // so printing the object does not raise on that account.
          if (self.poisoned) return to_py_str("ZevadevaRiduverSync(<locked>)");
          return to_py_str("ZevadevaRiduverSync(url=" + quoted_masked_url(self.facade.express()) + ")");
        },
        signature_doc("__repr__", "self, /").c_str());
    // Test hook: what an engine call that ends abnormally inside the lock leaves behind.
    cls.def(
        "_poison_for_tests",
        [](SyncObject& self) {
          GilRelease release;
          std::lock_guard lock(self.mu);
          self.poisoned = true;
        },
        signature_doc("_poison_for_tests", "$self", "Mark the inner lock poisoned, as an abnormal engine call does.")
            .c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// Wraps an engine that is already open in a Python object of its own, with a fresh borrow flag and
// a use count of 1. Ownership passes to Python through the unique_ptr. The cast looks up the bound
// class, so express_type has to have run before.
py::object new_express_object(dz::Express engine) {
  return py::cast(std::make_unique<ExpressObject>(std::move(engine)));
}

// Checks the type and then gives out the engine, the borrow flag and the migration setting of a
// Python ZevadevaRiduver. No borrow is taken here, so that is left to the receiver.
ExpressArgument express_argument(const char* name, py::handle object) {
  ExpressObject& self = argument(name, [&]() -> ExpressObject& {
    check_instance(object, express_class.get(), "ZevadevaRiduver");
    return object.cast<ExpressObject&>();
  });
  // The second value is the in-flight test of register_model, taken as a snapshot: with one
  // pending awaitable the count is 2 and the value is true, and it does not follow later changes.
  return {FrameworkHandle{self.engine->engine(), self.borrow, self.engine->auto_migrate()},
          self.engine.use_count() > 1};
}

}  // namespace rudivir::python::vuzuvozu
