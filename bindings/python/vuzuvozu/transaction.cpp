/*
 * Gives Python two kinds of database transaction: one whose operations can block or be awaited,
 * and one with blocking calls alone. For the first kind, a method converts its arguments into an
 * OpArgs, run_op picks the calling thread or a worker thread, and a body function runs the engine
 * call under the cell's lock and converts the outcome. Threads and awaitables share the
 * transaction through a reference-counted cell, whose tx is emptied when the transaction ends. The
 * second kind keeps its transaction behind a plain mutex and asks the engine whether it is
 * finished. In both, the interpreter lock is dropped around engine work and held again before a
 * Python object is built or an error raised.
 */
#include "vuzuvozu/transaction.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/async_mutex.h"
#include "core/async/block_on.h"
#include "core/log.h"
#include "dudirar_evuvozaz/caller_clearance.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/express_sync.h"
#include "dudirar_evuvozaz/transaction.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "vuzuvozu/clearance.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/express_values.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;
using Err = dz::VuzuvozuError;

namespace {

// Shared by both transaction classes, so a finished transaction gives the same message whichever
// kind the caller holds.
constexpr const char* kFinished = "transaction already committed or rolled back";
constexpr std::string_view kLogTarget = "_rudivir::vuzuvozu";

// The whole state of one transaction: the engine transaction while it is open, behind a
// lock that serves waiters first come, first served and is held across the round trip.
struct TransactionCell {
  // Guards tx. Declared first, so it is destroyed after tx and still exists while an open
  // transaction is being released.
  core::async::AsyncMutex lock;
  // Empty means finished: finish and scope_exit reset it, and nothing fills it again after
  // new_cell. Code that holds the lock must test it before use.
  std::optional<dz::VuzuvozuTransaction> tx;
};

using CellPtr = std::shared_ptr<TransactionCell>;
using ModelPtr = std::shared_ptr<const dz::ModelDefinition>;
using ModelList = std::shared_ptr<const std::vector<ModelPtr>>;

// Releasing the last reference to an open transaction rolls it back; that round trip
// runs without the interpreter lock.
CellPtr new_cell(dz::VuzuvozuTransaction tx) {
  // The unique_ptr owns the cell until the shared_ptr takes over. If setting up the shared_ptr
  // fails, the standard has it call the deleter on the raw pointer, so the cell does not leak.
  auto cell = std::make_unique<TransactionCell>();
  cell->tx.emplace(std::move(tx));
  return CellPtr(cell.release(), [](TransactionCell* c) {
    // The last reference may be dropped on a thread that holds the interpreter lock or on one that
    // doesn't, and a lock that isn't held must not be released. A finished cell has no round trip
    // ahead, so it is simply deleted.
    if (c->tx && PyGILState_Check()) {
      GilRelease release;
      delete c;
    } else {
      delete c;
    }
  });
}

// What one Python object owns. The cell is shared because a worker thread may still be using it
// after the Python object is gone; models is the list of definitions taken when the transaction
// began, in which names are looked up.
struct TransactionObject {
  CellPtr cell;
  ModelList models;
};

ClassType transaction_class{"VuzuvozuTransaction"};

// Separates three results of trying to run work on a cell: it ran, the transaction was already
// finished, or the lock could not be had. An engine error is not among them; it sits inside value
// with the state Ran.
template <typename R>
struct Locked {
  // NoLock is the default, so run_locked can return an untouched Locked as soon as locking fails.
  // The value is set in the Ran state alone.
  enum class State : std::uint8_t { Ran, Finished, NoLock } state = State::NoLock;
  std::optional<R> value;
};

// Takes the lock without waiting when it is free; otherwise it drives the asynchronous wait to its
// end on the calling thread. Callers need the interpreter lock released, or every other Python
// thread would stall during the wait.
std::optional<core::async::AsyncMutexGuard> lock_cell(TransactionCell& cell) {
  if (auto guard = cell.lock.try_lock()) return guard;
  auto waited = core::async::drive_here(cell.lock.lock());
  // The wait can fail on two levels, in driving it and in the lock's own answer. Both become
  // nullopt, which run_locked reports as NoLock.
  if (!waited || !*waited) return std::nullopt;
  return std::move(**waited);
}

// Runs `body` on the open engine transaction under the cell's lock (interpreter lock
// released by the caller).
template <typename Body>
auto run_locked(TransactionCell& cell, Body&& body) {
  using R = std::invoke_result_t<Body, dz::VuzuvozuTransaction&>;
  Locked<R> out;
  // The guard lives until this function returns, so the lock covers the whole engine round trip
  // and operations on one transaction cannot interleave on its connection.
  auto guard = lock_cell(cell);
  if (!guard) return out;
  // Tested after the lock is held, because another thread may have committed while this one waited
  // in line.
  if (!cell.tx) {
    out.state = Locked<R>::State::Finished;
    return out;
  }
  // The body's result is stored before the state changes, so a body that throws never leaves a
  // result marked Ran.
  out.value.emplace(body(*cell.tx));
  out.state = Locked<R>::State::Ran;
  return out;
}

// Reads the cell under its lock whether it is open or not.
template <typename Read>
auto read_locked(TransactionCell& cell, Read&& read) {
  // Declared before the guard, so it is destroyed after it: the cell's lock is given back first
  // and the interpreter lock retaken second. The reverse would make a thread wait for the
  // interpreter lock while still blocking users of the cell.
  GilRelease release;
  auto guard = lock_cell(cell);
  return read(guard.has_value());
}

// Turns the two states without a value into a Python RuntimeError and otherwise hands out the
// value. It raises Python exceptions, so callers run it after their GilRelease scope has closed.
// The reference points into r, which must outlive its use.
template <typename R>
R& ran(Locked<R>& r) {
  if (r.state == Locked<R>::State::NoLock) throw_python(PyExc_RuntimeError, "transaction state unavailable");
  if (r.state == Locked<R>::State::Finished) throw_python(PyExc_RuntimeError, kFinished);
  return *r.value;
}

// Borrows the text without copying it. The result is valid for as long as the string it was made
// from, which here is a field of the OpArgs that stays alive across the engine call.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// ---- operation bodies ---------------------------------------------------------------------

// The converted arguments of one data operation.
struct OpArgs {
  // Shared ownership keeps the definition alive for a worker thread. It stays empty for
  // execute_raw, whose body does not read it.
  ModelPtr model;
  core::Value id;
  // The write bodies move this into the engine, so an OpArgs with data is good for one run;
  // run_async relies on its slot to ensure that.
  core::ValueMap data;
  std::optional<std::string> tenant;
  bool for_update = false;
  std::string sql;
  // Empty both when Python passed None and when it passed an empty list; execute_raw on this class
  // treats the two alike.
  std::vector<core::Value> params;
  std::string revision_column;
  std::int64_t expected_revision = 0;
  std::optional<std::string> order_by;
  std::optional<std::string> order_dir;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  bool include_deleted = false;
  std::vector<dz::FilterCondition> filters;
};

using OpBody = py::object (*)(TransactionCell&, OpArgs&);

// Raw statements take neither a model nor a tenant, and their errors carry a plain message prefix
// instead of going through raise_for_operation as the model operations do.
py::object body_execute_raw(TransactionCell& cell, OpArgs& a) {
  auto r = [&] {
    GilRelease release;
    return run_locked(cell, [&](dz::VuzuvozuTransaction& tx) { return tx.execute_raw_params(a.sql, a.params); });
  }();
  auto& rows = ran(r);
  if (!rows) raise_with_message("transaction execute failed: ", rows.error());
  // The list is created at its final size and filled slot by slot. PyList_SET_ITEM takes over the
  // reference it is given, hence the release() on each dict; without that, the dict would be freed
  // while the list still points to it.
  py::list out(static_cast<Py_ssize_t>(rows->size()));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), json_object_to_py_dict((*rows)[i]).release().ptr());
  }
  return out;
}

// Serves create and upsert. The two engine calls return different types, so the lambda reduces
// both to success or error, and Python gets None either way.
template <bool Upsert>
py::object body_write(TransactionCell& cell, OpArgs& a) {
  auto r = [&] {
    GilRelease release;
    return run_locked(cell, [&](dz::VuzuvozuTransaction& tx) -> std::expected<void, Err> {
      if constexpr (Upsert) {
        return tx.upsert(*a.model, std::move(a.data), view(a.tenant));
      } else {
        // The value create returns on success is dropped; an error is passed on, to be raised once
        // the interpreter lock is back.
        auto n = tx.create(*a.model, std::move(a.data), view(a.tenant));
        if (!n) return std::unexpected(std::move(n.error()));
        return {};
      }
    });
  }();
  auto& done = ran(r);
  if (!done) raise_for_operation(Upsert ? "upsert" : "create", done.error());
  return py::none();
}

py::object body_read_one(TransactionCell& cell, OpArgs& a) {
  auto r = [&] {
    GilRelease release;
    // The result has two layers: the outer one is the engine's error, the inner one tells whether
    // a row was found. They must be checked in that order, as below, since reading the inner layer
    // of a failed result is invalid.
    return run_locked(cell, [&](dz::VuzuvozuTransaction& tx) -> std::expected<std::optional<core::ValueMap>, Err> {
      return tx.read(*a.model, a.id, view(a.tenant), a.for_update);
    });
  }();
  auto& row = ran(r);
  if (!row) raise_for_operation("read_one", row.error());
  // A missing row is a normal answer and gives None, not an exception.
  if (!*row) return py::none();
  return json_object_to_py_dict(**row);
}

// The shared answer of update and delete. An Applied outcome with 3 rows gives applied and 3.
py::dict keyed_outcome_to_py(const dz::KeyedWriteOutcome& o) {
  using K = dz::KeyedWriteOutcome::Kind;
  py::dict out;
  out["outcome"] = o.kind == K::Applied ? "applied" : o.kind == K::Unchanged ? "unchanged" : "no_match";
  // The count is forced to zero unless the write was applied, so Unchanged and no-match answers
  // report 0 whatever the engine put in rows_affected.
  out["rows_affected"] = py::int_(o.kind == K::Applied ? o.rows_affected : 0);
  return out;
}

// Serves update and delete, whose engine calls return the same outcome type. The id is passed as
// it is, while update moves the data out of the arguments.
template <bool Delete>
py::object body_keyed_write(TransactionCell& cell, OpArgs& a) {
  auto r = [&] {
    GilRelease release;
    return run_locked(cell, [&](dz::VuzuvozuTransaction& tx) {
      if constexpr (Delete) {
        return tx.remove(*a.model, a.id, view(a.tenant));
      } else {
        return tx.update(*a.model, a.id, std::move(a.data), view(a.tenant));
      }
    });
  }();
  auto& outcome = ran(r);
  if (!outcome) raise_for_operation(Delete ? "delete" : "update", outcome.error());
  return keyed_outcome_to_py(*outcome);
}

// A lost race is reported as an outcome, not raised: exceptions are left for engine errors, a
// finished transaction and a failed lock.
py::object body_compare_and_set(TransactionCell& cell, OpArgs& a) {
  auto r = [&] {
    GilRelease release;
    return run_locked(cell, [&](dz::VuzuvozuTransaction& tx) {
      return tx.compare_and_set(*a.model, a.id, std::move(a.data), a.revision_column, a.expected_revision,
                                view(a.tenant));
    });
  }();
  auto& outcome = ran(r);
  if (!outcome) raise_for_operation("compare_and_set", outcome.error());
  using K = dz::RevisionOutcome::Kind;
  py::dict out;
  // The revision keys exist for the applied case alone. With revision_conflict or no_visible_row
  // the dict has just the outcome key, so a caller must test the outcome before reading
  // next_revision.
  switch (outcome->kind) {
    case K::AppliedPendingCommit:
      out["outcome"] = "applied_pending_commit";
      out["previous_revision"] = py::int_(outcome->previous_revision);
      out["next_revision"] = py::int_(outcome->next_revision);
      break;
    case K::RevisionConflict: out["outcome"] = "revision_conflict"; break;
    case K::NoVisibleRow: out["outcome"] = "no_visible_row"; break;
  }
  return out;
}

// Passes the optional settings on as they are: an absent limit or offset reaches the engine as
// nullopt instead of a made-up default, and no filters means an empty vector.
py::object body_list(TransactionCell& cell, OpArgs& a) {
  auto r = [&] {
    GilRelease release;
    return run_locked(cell, [&](dz::VuzuvozuTransaction& tx) -> std::expected<std::vector<core::ValueMap>, Err> {
      return tx.list(*a.model, view(a.order_by), view(a.order_dir), a.limit, a.offset, a.include_deleted,
                     view(a.tenant), a.for_update, a.filters);
    });
  }();
  auto& rows = ran(r);
  if (!rows) raise_for_operation("list", rows.error());
  // Filled in the same way as in body_execute_raw: sized first, then each slot takes ownership of
  // its dict. The rows keep the engine's order.
  py::list out(static_cast<Py_ssize_t>(rows->size()));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), json_object_to_py_dict((*rows)[i]).release().ptr());
  }
  return out;
}

// Uses the same filters, tenant and include_deleted settings as body_list, without ordering or
// paging, so a count can differ in number from a list that has a limit.
py::object body_count(TransactionCell& cell, OpArgs& a) {
  auto r = [&] {
    GilRelease release;
    return run_locked(cell,
                      [&](dz::VuzuvozuTransaction& tx) {
                        return tx.count(*a.model, a.include_deleted, view(a.tenant), a.filters);
                      });
  }();
  auto& n = ran(r);
  if (!n) raise_for_operation("count", n.error());
  return py::int_(*n);
}

// ---- finishing ------------------------------------------------------------------------------

void finish(TransactionCell& cell, bool commit) {
  // Goes through the same lock as the data operations, so a commit waits for an operation already
  // running on another thread. A second commit or rollback finds the cell empty and raises the
  // finished message through ran.
  auto r = [&] {
    GilRelease release;
    return run_locked(cell, [&](dz::VuzuvozuTransaction& tx) {
      auto done = commit ? tx.commit() : tx.rollback();
      // A failed attempt finishes the engine transaction too (its connection was given up,
      // rolled back): the cell follows the engine.
      if (tx.is_finished()) cell.tx.reset();
      // By now the reset may have destroyed the object tx refers to, so nothing after it may use
      // tx. The outcome was saved in done beforehand for this reason.
      return done;
    });
  }();
  auto& done = ran(r);
  if (!done) raise_with_message(commit ? "transaction commit failed: " : "transaction rollback failed: ", done.error());
}

// The end of a with block: a rollback when the body raised (its failure only logged, the
// transaction finished regardless), a commit otherwise (its failure raised, the
// transaction finished and rolled back). Nothing when the body already finished it.
void scope_exit(TransactionCell& cell, bool raised) {
  auto r = [&] {
    GilRelease release;
    return run_locked(cell, [&](dz::VuzuvozuTransaction& tx) -> std::expected<void, Err> {
      if (raised) {
        // A failed rollback is logged here and not returned, because an error raised from the exit
        // method would take the place of the exception that ended the body.
        if (auto done = tx.rollback(); !done) {
          RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget,
                      "VuzuvozuTransaction: rollback on scope exit failed; the body's exception is re-raised and the "
                      "transaction did not commit",
                      {"error", done.error().display()});
        }
        // Unlike the commit path below, this empties the cell without asking the engine, so the
        // transaction counts as finished even when its rollback failed.
        cell.tx.reset();
        return {};
      }
      auto done = tx.commit();
      if (tx.is_finished()) cell.tx.reset();
      return done;
    });
  }();
  // Tested before ran, which would raise for this state. A body that called commit itself can then
  // leave its with block without an error. A lock failure still raises.
  if (r.state == Locked<std::expected<void, Err>>::State::Finished) return;
  auto& done = ran(r);
  if (!done) raise_with_message("transaction commit failed: ", done.error());
}

// ---- call frames ----------------------------------------------------------------------------

TransactionObject& self_of(py::handle self) { return py::cast<TransactionObject&>(self); }

// Walks the list in order and returns the first definition whose name equals the given one
// exactly. An unknown name raises under the operation's own name, so an error from update mentions
// update and not the lookup.
ModelPtr find_model(const ModelList& models, std::string_view name, std::string_view operation) {
  for (const auto& m : *models) {
    if (m->name() == name) return m;
  }
  raise_for_operation(operation, Err::not_found(fmt::format("model not registered: {}", name)));
}

// None means that the caller named no tenant and stays nullopt; other values must convert as a
// string, which is copied out for use without the interpreter lock.
std::optional<std::string> tenant_arg(py::handle tenant_id) {
  if (tenant_id.is_none()) return std::nullopt;
  return std::string(argument("tenant_id", [&] { return extract_str(tenant_id); }));
}

py::object run_in_thread(py::cpp_function worker) {
  // asyncio.to_thread is a coroutine function, so this call starts nothing: the worker runs once
  // the returned coroutine is awaited or made into a task.
  return cached_module(PyModuleId::Asyncio).attr("to_thread")(std::move(worker));
}

// The awaitable form: the inputs are taken by the first run of the worker; the verdict of
// the call governs the work.
py::object run_async(const CellPtr& cell, const char* operation, OpArgs args, OpBody body) {
  // Holds the arguments between the call and the first run of the worker. It sits behind a
  // shared_ptr because the worker must be copyable, and the mutex lets exactly one run take the
  // arguments even if two threads start it.
  struct Slot {
    std::mutex mu;
    std::optional<OpArgs> args;
  };
  auto slot = std::make_shared<Slot>();
  slot->args.emplace(std::move(args));
  // Read now, on the calling thread, so that a clearance changed between making the awaitable and
  // awaiting it has no effect on this operation.
  const std::uint8_t level = current_clearance_from_contextvar();
  py::cpp_function worker([cell, slot, level, body, operation](const py::args&, const py::kwargs&) -> py::object {
    std::optional<OpArgs> taken;
    {
      std::lock_guard lock(slot->mu);
      // The swap empties the slot under the mutex; the work itself then runs outside it. The
      // emptied slot is how a later run is recognised.
      taken.swap(slot->args);
    }
    // A repeated run has no arguments left and must not reach the engine. For the operation list
    // the message begins with list_async.
    if (!taken) throw_python(PyExc_RuntimeError, fmt::format("{}_async coroutine was awaited more than once", operation));
    // Applies the captured level to the worker thread for the length of the body, and ends it on
    // return, since pool threads are reused for other work.
    dz::ScopedThreadClearance scope(level);
    return body(*cell, *taken);
  });
  return run_in_thread(std::move(worker));
}

// The common end of the model and raw operations. The argument conversion has been done by now in
// both forms, so a bad argument to an async method raises at the call and not at the await.
py::object run_op(py::handle self, const char* operation, OpArgs args, OpBody body, bool async) {
  TransactionObject& tx = self_of(self);
  if (async) return run_async(tx.cell, operation, std::move(args), body);
  CallClearance clearance;
  // A copy of its own keeps the cell alive while the body runs without the interpreter lock, when
  // another thread could drop the Python object.
  CellPtr cell = tx.cell;
  return body(*cell, args);
}

OpArgs model_args(py::handle self, const char* operation, py::handle model_name) {
  // This view points into the Python string, which is fine here because the lookup finishes with
  // the interpreter lock held and the view is not stored.
  const std::string_view name = argument("model_name", [&] { return extract_str(model_name); });
  OpArgs a;
  a.model = find_model(self_of(self).models, name, operation);
  return a;
}

template <bool Upsert, bool Async>
py::object write_method(py::handle self, py::handle model_name, py::handle data, py::handle tenant_id) {
  const char* operation = Upsert ? "upsert" : "create";
  (void)argument("model_name", [&] { return extract_str(model_name); });
  // Checks come in a fixed order: the types of model_name, data and tenant_id, then whether the
  // model is registered, then the values inside the dict. A data argument that isn't a dict is
  // thus reported even when the model name is unknown as well.
  py::dict dict = argument("data", [&] { return extract_dict(data); });
  auto tenant = tenant_arg(tenant_id);
  OpArgs a = model_args(self, operation, model_name);
  // Converts the contents after the model lookup, so an unregistered model is reported before a
  // value that cannot be converted. The result is a C++ copy, and later changes to the Python dict
  // do not reach an awaitable that is still pending.
  a.data = argument("data", [&] { return py_dict_to_framework_map(dict); });
  a.tenant = std::move(tenant);
  // Two template flags choose the variant: Upsert selects the body, Async selects the thread. The
  // four Python methods create, upsert and their async forms all come from this function.
  return run_op(self, operation, std::move(a), &body_write<Upsert>, Async);
}

template <bool Async>
py::object read_one_method(py::handle self, py::handle model_name, py::handle id, py::handle tenant_id,
                           py::handle for_update) {
  (void)argument("model_name", [&] { return extract_str(model_name); });
  auto tenant = tenant_arg(tenant_id);
  // Extracted before the model lookup along with the other simple arguments; the id may be of
  // various Python types and is converted after it.
  const bool lock = argument("for_update", [&] { return extract_bool(for_update); });
  OpArgs a = model_args(self, "read_one", model_name);
  a.id = argument("id", [&] { return py_any_to_framework_value(id); });
  a.tenant = std::move(tenant);
  a.for_update = lock;
  return run_op(self, "read_one", std::move(a), &body_read_one, Async);
}

template <bool Async>
py::object update_method(py::handle self, py::handle model_name, py::handle id, py::handle data,
                         py::handle tenant_id) {
  (void)argument("model_name", [&] { return extract_str(model_name); });
  // Requires a dict up front, as write_method does; the id and the dict's contents are converted
  // after the model is found, the id first.
  py::dict dict = argument("data", [&] { return extract_dict(data); });
  auto tenant = tenant_arg(tenant_id);
  OpArgs a = model_args(self, "update", model_name);
  a.id = argument("id", [&] { return py_any_to_framework_value(id); });
  a.data = argument("data", [&] { return py_dict_to_framework_map(dict); });
  a.tenant = std::move(tenant);
  return run_op(self, "update", std::move(a), &body_keyed_write<false>, Async);
}

template <bool Async>
py::object delete_method(py::handle self, py::handle model_name, py::handle id, py::handle tenant_id) {
  (void)argument("model_name", [&] { return extract_str(model_name); });
  auto tenant = tenant_arg(tenant_id);
  // Follows the order of update_method without the data step, and ends in the same body with
  // Delete set, so both return the same kind of dict.
  OpArgs a = model_args(self, "delete", model_name);
  a.id = argument("id", [&] { return py_any_to_framework_value(id); });
  a.tenant = std::move(tenant);
  return run_op(self, "delete", std::move(a), &body_keyed_write<true>, Async);
}

template <bool Async>
py::object compare_and_set_method(py::handle self, py::handle model_name, py::handle id, py::handle data,
                                  py::handle revision_column, py::handle expected_revision, py::handle tenant_id) {
  (void)argument("model_name", [&] { return extract_str(model_name); });
  py::dict dict = argument("data", [&] { return extract_dict(data); });
  std::string column(argument("revision_column", [&] { return extract_str(revision_column); }));
  // The expected revision must fit a signed 64-bit integer and is checked before the model lookup,
  // like the column name.
  const std::int64_t expected = argument("expected_revision", [&] { return extract_i64(expected_revision); });
  auto tenant = tenant_arg(tenant_id);
  OpArgs a = model_args(self, "compare_and_set", model_name);
  // From here the steps match update_method: first the id, then the data. The column name and the
  // expected number travel beside the data and are not merged into it.
  a.id = argument("id", [&] { return py_any_to_framework_value(id); });
  a.data = argument("data", [&] { return py_dict_to_framework_map(dict); });
  a.revision_column = std::move(column);
  a.expected_revision = expected;
  a.tenant = std::move(tenant);
  return run_op(self, "compare_and_set", std::move(a), &body_compare_and_set, Async);
}

// None or a sequence of FilterCondition, copied.
std::vector<dz::FilterCondition> filters_of(py::handle filters) {
  // None gives an empty vector, so the bodies need no separate case for a call without filters.
  return filters_arg("filters", filters).value_or(std::vector<dz::FilterCondition>{});
}

// Keeps None apart from 0: a limit of None becomes nullopt, while 0 is passed on as a real value.
// The name is used in the error for a value that doesn't convert.
std::optional<std::int64_t> optional_i64(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_i64(value); });
}

template <bool Async>
py::object list_method(py::handle self, py::handle model_name, py::handle filters, py::handle order_by,
                       py::handle order_dir, py::handle limit, py::handle offset, py::handle include_deleted,
                       py::handle tenant_id, py::handle for_update) {
  (void)argument("model_name", [&] { return extract_str(model_name); });
  // Fills the arguments first and looks the model up last, unlike the write methods. A bad filter
  // or limit is therefore reported before an unregistered model.
  OpArgs a;
  a.filters = filters_of(filters);
  if (!order_by.is_none()) a.order_by = std::string(argument("order_by", [&] { return extract_str(order_by); }));
  if (!order_dir.is_none()) a.order_dir = std::string(argument("order_dir", [&] { return extract_str(order_dir); }));
  a.limit = optional_i64("limit", limit);
  a.offset = optional_i64("offset", offset);
  a.include_deleted = argument("include_deleted", [&] { return extract_bool(include_deleted); });
  a.tenant = tenant_arg(tenant_id);
  a.for_update = argument("for_update", [&] { return extract_bool(for_update); });
  // model_args builds a whole OpArgs, of which just the model is taken; assigning all of it would
  // wipe the filters and options set above.
  a.model = model_args(self, "list", model_name).model;
  return run_op(self, "list", std::move(a), &body_list, Async);
}

template <bool Async>
py::object count_method(py::handle self, py::handle model_name, py::handle filters, py::handle include_deleted,
                        py::handle tenant_id) {
  (void)argument("model_name", [&] { return extract_str(model_name); });
  // Same order as list_method: filters, flags and tenant first, the model last.
  OpArgs a;
  a.filters = filters_of(filters);
  a.include_deleted = argument("include_deleted", [&] { return extract_bool(include_deleted); });
  a.tenant = tenant_arg(tenant_id);
  a.model = model_args(self, "count", model_name).model;
  return run_op(self, "count", std::move(a), &body_count, Async);
}

template <bool Async>
py::object execute_raw_method(py::handle self, py::handle sql, py::handle params) {
  OpArgs a;
  a.sql = std::string(argument("sql", [&] { return extract_str(sql); }));
  // None skips the conversion and leaves params empty. A list is converted item by item into C++
  // values, and an item that fails is reported under the name params.
  if (!params.is_none()) {
    py::list list = argument("params", [&] { return extract_list(params); });
    a.params.reserve(list.size());
    for (py::handle item : list) a.params.push_back(argument("params", [&] { return py_any_to_framework_value(item); }));
  }
  return run_op(self, "execute_raw", std::move(a), &body_execute_raw, Async);
}

// Python passes None as the exception type when a with block ends cleanly, so anything else means
// that the body raised.
bool exit_flag(py::handle exc_type) { return !exc_type.is_none(); }

// A finishing awaitable: nothing is consumed, so a second run simply runs it again.
template <typename Work>
py::object finishing_async(py::handle self, Work work) {
  // The worker captures this copy and not self, so the cell survives until the worker has run even
  // if the Python transaction object is released first.
  CellPtr cell = self_of(self).cell;
  // No arguments are stored, so no slot is needed. A second run meets the finished cell: for
  // commit or rollback that raises, while scope_exit returns quietly.
  py::cpp_function worker([cell, work](const py::args&, const py::kwargs&) { return work(*cell); });
  return run_in_thread(std::move(worker));
}

constexpr const char* kClassDoc =
    "An open database transaction on one pinned pooled connection.\n"
    "\n"
    "Opened by transaction() or transaction_with_tenant() of Vuzuvozu; it has begun when it\n"
    "is returned. Every operation runs on that connection, so they commit or roll back\n"
    "together and reads see the transaction's own writes. As a context manager it commits\n"
    "on a clean exit and rolls back when the body raised.\n"
    "\n"
    "Example::\n"
    "\n"
    "    with vz.transaction() as tx:\n"
    "        tx.create(\"User\", {\"id\": 1, \"name\": \"Alice\"})\n"
    "\n"
    "    tx = vz.transaction()\n"
    "    tx.execute_raw(\"UPDATE users SET name = ? WHERE id = ?\", [\"Bob\", 1])\n"
    "    tx.commit()\n"
    "\n"
    "    async with vz.transaction_with_tenant(\"acme\") as tx:\n"
    "        await tx.create_async(\"Order\", {\"id\": 7})\n";

// ---- the blocking facade's transaction ---------------------------------------------------------

// The engine's blocking transaction behind an operating-system lock; any commit or rollback
// attempt finishes it, whatever the database answers.
struct SyncTransactionObject {
  explicit SyncTransactionObject(dz::VuzuvozuTransactionSync t) : tx(std::move(t)) {}
  // Guards poisoned and tx. Threads that wait for it through with_sync_lock have dropped the
  // interpreter lock first.
  std::mutex mu;
  // Set when an exception escapes work done under the lock, and not cleared anywhere; from then on
  // the methods and is_finished raise.
  bool poisoned = false;
  // Emptied in the destructor alone, so methods may dereference it without a test. Whether the
  // transaction is finished is asked of the engine object, not read from the optional as in
  // TransactionCell.
  std::optional<dz::VuzuvozuTransactionSync> tx;
  ~SyncTransactionObject() {
    // Still open: the engine rolls it back on release; that round trip runs without the
    // interpreter lock.
    if (!tx || tx->is_finished() || !PyGILState_Check()) return;
    GilRelease release;
    // Reset here by hand because members are destroyed after the destructor's body, when release
    // would already have taken the interpreter lock back.
    tx.reset();
  }
};

ClassType sync_transaction_class{"VuzuvozuTransactionSync"};

// Runs `work` under the object's lock with the interpreter lock released; a failure that
// escapes the work poisons the lock for good.
template <typename Work>
auto with_sync_lock(SyncTransactionObject& self, Work&& work) {
  // Stays empty just when the lock was poisoned. The work may itself return an optional, as
  // sync_finish does, and the extra layer keeps its nullopt apart from a poisoned lock.
  std::optional<decltype(work())> out;
  {
    // The order matters twice. The interpreter lock is dropped before waiting for the mutex, and
    // on leaving the block the mutex is freed before the interpreter lock is retaken. No thread
    // thus waits for the interpreter lock while holding the mutex, and this is what lets
    // sync_finished lock the mutex with the interpreter lock held.
    GilRelease release;
    std::lock_guard lock(self.mu);
    if (!self.poisoned) {
      try {
        out.emplace(work());
      } catch (...) {
        // Set while the mutex is still held, so the next thread to get it sees the flag. An engine
        // error returned as a value doesn't come here and leaves the object usable for reading its
        // state.
        self.poisoned = true;
        throw;
      }
    }
  }
  // Raised after the block has closed, when the interpreter lock is held again.
  if (!out) throw_python(PyExc_RuntimeError, "lock poisoned: poisoned lock: another task failed inside");
  return std::move(*out);
}

// Reads the state under the mutex, so it waits for a running operation to end. It keeps the
// interpreter lock, and a poisoned object raises instead of giving an answer that may be wrong.
bool sync_finished(SyncTransactionObject& self) {
  std::lock_guard lock(self.mu);
  if (self.poisoned) throw_python(PyExc_RuntimeError, "transaction state unavailable: lock poisoned");
  return self.tx->is_finished();
}

// Commits or rolls the engine transaction back; nullopt when it was already finished.
std::optional<std::expected<void, Err>> sync_finish(SyncTransactionObject& self, bool commit) {
  // Three answers come back: nullopt for a transaction already finished, an error from the engine,
  // or success. The test and the commit happen under one lock, so two threads cannot both pass the
  // test and finish the same transaction.
  return with_sync_lock(self, [&]() -> std::optional<std::expected<void, Err>> {
    if (self.tx->is_finished()) return std::nullopt;
    return commit ? self.tx->commit() : self.tx->rollback();
  });
}

}  // namespace

// Builds the Python class with its blocking and async methods. Both forms are instances of the
// same templates, so a change to one argument list has to be made in both registrations here.
py::handle transaction_type(py::module_ module) {
  return transaction_class.get_or_create([&] {
    DocOptions options;
    py::class_<TransactionObject> cls(module, transaction_class.name(), kClassDoc, py::is_final());

    // The temporary CellPtr lasts until the call to finish has returned, so the cell cannot vanish
    // while the interpreter lock is released, even if another thread drops the Python object.
    cls.def(
        "commit", [](TransactionObject& self) { finish(*CellPtr(self.cell), true); },
        signature_doc("commit", "$self", "Commit the transaction.").c_str());
    cls.def(
        "rollback", [](TransactionObject& self) { finish(*CellPtr(self.cell), false); },
        signature_doc("rollback", "$self", "Roll back the transaction.").c_str());
    cls.def_property_readonly(
        "is_finished",
        [](TransactionObject& self) {
          CellPtr cell = self.cell;
          // Takes the cell's lock, so the property waits for an operation in progress and then
          // reports the state it left behind.
          return read_locked(*cell, [&](bool) { return !cell->tx.has_value(); });
        },
        "Whether the transaction has been committed or rolled back.");
    cls.def_property_readonly(
        "tenant_id",
        [](TransactionObject& self) -> py::object {
          CellPtr cell = self.cell;
          // The tenant id is copied to a C++ string under the lock, without the interpreter lock,
          // and becomes a Python str afterwards.
          auto tenant = read_locked(*cell, [&](bool) -> std::optional<std::string> {
            // A finished cell holds no engine transaction and so no binding: the property gives
            // None after a commit even if the transaction was opened for a tenant.
            if (!cell->tx || !cell->tx->tenant_binding()) return std::nullopt;
            return cell->tx->tenant_binding()->tenant_id;
          });
          if (!tenant) return py::none();
          return to_py_str(*tenant);
        },
        "The tenant ID (if this is a tenant-scoped transaction).");
    // Has nothing to start, since the transaction has begun before Python receives the object.
    cls.def("__enter__", [](py::object self) { return self; },
            signature_doc("__enter__", "$self", "Context manager entry: returns self.").c_str());
    cls.def(
        "__exit__",
        [](TransactionObject& self, py::handle exc_type, py::handle, py::handle) {
          scope_exit(*CellPtr(self.cell), exit_flag(exc_type));
          // False tells Python to let the body's exception continue; a true value would swallow
          // it.
          return false;
        },
        py::arg("exc_type") = py::none(), py::arg("_exc_val") = py::none(), py::arg("_exc_tb") = py::none(),
        signature_doc("__exit__", "$self, exc_type=None, _exc_val=None, _exc_tb=None",
                      "Context manager exit: commits on success, rolls back on exception.")
            .c_str());
    cls.def(
        "__repr__",
        [](TransactionObject& self) {
          CellPtr cell = self.cell;
          // Waits on the cell's lock like is_finished, so printing a transaction that is busy in
          // another thread blocks until its operation ends.
          const bool finished = read_locked(*cell, [&](bool) { return !cell->tx.has_value(); });
          return to_py_str(fmt::format("VuzuvozuTransaction(finished={})", finished ? "True" : "False"));
        },
        signature_doc("__repr__", "$self").c_str());

    constexpr const char* kRawDoc =
        "Execute raw SQL within this transaction.\n"
        "\n"
        "`?` placeholders are bound from `params` (a list); the statement runs as written,\n"
        "with no tenant or clearance filter. Returns the result rows as dicts (an empty list\n"
        "for a statement without a result set). Raises RuntimeError on a finished transaction.";
    cls.def("execute_raw", &execute_raw_method<false>, py::arg("sql"), py::arg("params") = py::none(),
            signature_doc("execute_raw", "$self, sql, params=None", kRawDoc).c_str());
    // The kw_only marker forces tenant_id to be given by name here and in the other model methods,
    // so a stray positional value cannot be taken for a tenant.
    cls.def("create", &write_method<false, false>, py::arg("model_name"), py::arg("data"), py::kw_only(),
            py::arg("tenant_id") = py::none(),
            signature_doc("create", "$self, model_name, data, *, tenant_id=None",
                          "Insert a record on this transaction's connection.\n"
                          "\n"
                          "The transaction's tenant, when bound, is written into the tenant column; a\n"
                          "different `tenant_id` raises TenantMismatchError. Returns None.")
                .c_str());
    cls.def("upsert", &write_method<true, false>, py::arg("model_name"), py::arg("data"), py::kw_only(),
            py::arg("tenant_id") = py::none(),
            signature_doc("upsert", "$self, model_name, data, *, tenant_id=None",
                          "Insert or update a record by primary key on this transaction's connection.\n"
                          "\n"
                          "A key that belongs to another tenant's row is left untouched and raises. Returns None.")
                .c_str());
    cls.def("read_one", &read_one_method<false>, py::arg("model_name"), py::arg("id"), py::kw_only(),
            py::arg("tenant_id") = py::none(), py::arg("for_update") = false,
            signature_doc("read_one", "$self, model_name, id, *, tenant_id=None, for_update=False",
                          "Read one record by primary key on this transaction's connection.\n"
                          "\n"
                          "Sees the transaction's own writes. With for_update the row stays locked until the\n"
                          "transaction ends (RowLockUnsupportedError on SQLite). Returns a dict or None.")
                .c_str());

    cls.def("update", &update_method<false>, py::arg("model_name"), py::arg("id"), py::arg("data"), py::kw_only(),
            py::arg("tenant_id") = py::none(),
            signature_doc("update", "$self, model_name, id, data, *, tenant_id=None",
                          "Update a record by primary key on this transaction's connection.\n"
                          "\n"
                          "Returns {\"outcome\": \"applied\" | \"unchanged\" | \"no_match\", \"rows_affected\": n}.")
                .c_str());
    cls.def("delete", &delete_method<false>, py::arg("model_name"), py::arg("id"), py::kw_only(),
            py::arg("tenant_id") = py::none(),
            signature_doc("delete", "$self, model_name, id, *, tenant_id=None",
                          "Delete a record by primary key on this transaction's connection (a soft delete\n"
                          "where the model has a soft-delete column). Returns the outcome dict of update.")
                .c_str());
    cls.def("compare_and_set", &compare_and_set_method<false>, py::arg("model_name"), py::arg("id"), py::arg("data"),
            py::arg("revision_column"), py::arg("expected_revision"), py::kw_only(), py::arg("tenant_id") = py::none(),
            signature_doc("compare_and_set",
                          "$self, model_name, id, data, revision_column, expected_revision, *, tenant_id=None",
                          "Apply `data` only while the integer `revision_column` equals `expected_revision`,\n"
                          "advancing it by one, inside this transaction.\n"
                          "\n"
                          "Returns {\"outcome\": \"applied_pending_commit\", \"previous_revision\": n,\n"
                          "\"next_revision\": n + 1}, {\"outcome\": \"revision_conflict\"} or\n"
                          "{\"outcome\": \"no_visible_row\"}; the write is durable only once the transaction commits.")
                .c_str());
    cls.def("update_async", &update_method<true>, py::arg("model_name"), py::arg("id"), py::arg("data"),
            py::kw_only(), py::arg("tenant_id") = py::none(),
            signature_doc("update_async", "$self, model_name, id, data, *, tenant_id=None",
                          "Async version of :meth:`update`. Returns an awaitable.")
                .c_str());
    cls.def("delete_async", &delete_method<true>, py::arg("model_name"), py::arg("id"), py::kw_only(),
            py::arg("tenant_id") = py::none(),
            signature_doc("delete_async", "$self, model_name, id, *, tenant_id=None",
                          "Async version of :meth:`delete`. Returns an awaitable.")
                .c_str());
    cls.def("compare_and_set_async", &compare_and_set_method<true>, py::arg("model_name"), py::arg("id"),
            py::arg("data"), py::arg("revision_column"), py::arg("expected_revision"), py::kw_only(),
            py::arg("tenant_id") = py::none(),
            signature_doc("compare_and_set_async",
                          "$self, model_name, id, data, revision_column, expected_revision, *, tenant_id=None",
                          "Async version of :meth:`compare_and_set`. Returns an awaitable.")
                .c_str());
    cls.def("list", &list_method<false>, py::arg("model_name"), py::arg("filters") = py::none(), py::kw_only(),
            py::arg("order_by") = py::none(), py::arg("order_dir") = py::none(), py::arg("limit") = py::none(),
            py::arg("offset") = py::none(), py::arg("include_deleted") = false, py::arg("tenant_id") = py::none(),
            py::arg("for_update") = false,
            signature_doc("list",
                          "$self, model_name, filters=None, *, order_by=None, order_dir=None, limit=None, "
                          "offset=None, include_deleted=False, tenant_id=None, for_update=False",
                          "List records on this transaction's connection, in the tenant's scope.\n"
                          "\n"
                          "order_dir \"desc\" (any case) orders descending; no limit reads every row. With\n"
                          "for_update every returned row stays locked until the transaction ends.")
                .c_str());
    cls.def("count", &count_method<false>, py::arg("model_name"), py::arg("filters") = py::none(), py::kw_only(),
            py::arg("include_deleted") = false, py::arg("tenant_id") = py::none(),
            signature_doc("count", "$self, model_name, filters=None, *, include_deleted=False, tenant_id=None",
                          "Count records on this transaction's connection, in the tenant's scope.")
                .c_str());
    // Has the same parameters and defaults as list. Its arguments are converted at the call, and
    // the database work waits until the awaitable runs.
    cls.def("list_async", &list_method<true>, py::arg("model_name"), py::arg("filters") = py::none(), py::kw_only(),
            py::arg("order_by") = py::none(), py::arg("order_dir") = py::none(), py::arg("limit") = py::none(),
            py::arg("offset") = py::none(), py::arg("include_deleted") = false, py::arg("tenant_id") = py::none(),
            py::arg("for_update") = false,
            signature_doc("list_async",
                          "$self, model_name, filters=None, *, order_by=None, order_dir=None, limit=None, "
                          "offset=None, include_deleted=False, tenant_id=None, for_update=False",
                          "Async version of :meth:`list`. Returns an awaitable.")
                .c_str());
    cls.def("count_async", &count_method<true>, py::arg("model_name"), py::arg("filters") = py::none(),
            py::kw_only(), py::arg("include_deleted") = false, py::arg("tenant_id") = py::none(),
            signature_doc("count_async", "$self, model_name, filters=None, *, include_deleted=False, tenant_id=None",
                          "Async version of :meth:`count`. Returns an awaitable.")
                .c_str());
    cls.def("execute_raw_async", &execute_raw_method<true>, py::arg("sql"), py::arg("params") = py::none(),
            signature_doc("execute_raw_async", "$self, sql, params=None",
                          "Async version of :meth:`execute_raw`. Returns an awaitable.")
                .c_str());
    cls.def("create_async", &write_method<false, true>, py::arg("model_name"), py::arg("data"), py::kw_only(),
            py::arg("tenant_id") = py::none(),
            signature_doc("create_async", "$self, model_name, data, *, tenant_id=None",
                          "Async version of :meth:`create`. Returns an awaitable.")
                .c_str());
    cls.def("upsert_async", &write_method<true, true>, py::arg("model_name"), py::arg("data"), py::kw_only(),
            py::arg("tenant_id") = py::none(),
            signature_doc("upsert_async", "$self, model_name, data, *, tenant_id=None",
                          "Async version of :meth:`upsert`. Returns an awaitable.")
                .c_str());
    cls.def("read_one_async", &read_one_method<true>, py::arg("model_name"), py::arg("id"), py::kw_only(),
            py::arg("tenant_id") = py::none(), py::arg("for_update") = false,
            signature_doc("read_one_async", "$self, model_name, id, *, tenant_id=None, for_update=False",
                          "Async version of :meth:`read_one`. Returns an awaitable.")
                .c_str());
    cls.def(
        "commit_async",
        [](py::handle self) {
          return finishing_async(self, [](TransactionCell& cell) {
            // finish returns nothing, but the worker has to hand a Python object back to asyncio,
            // hence the explicit None. Errors raised in finish surface at the await.
            finish(cell, true);
            return py::object(py::none());
          });
        },
        signature_doc("commit_async", "$self", "Async version of :meth:`commit`. Returns an awaitable.").c_str());
    cls.def(
        "rollback_async",
        [](py::handle self) {
          return finishing_async(self, [](TransactionCell& cell) {
            finish(cell, false);
            return py::object(py::none());
          });
        },
        signature_doc("rollback_async", "$self", "Async version of :meth:`rollback`. Returns an awaitable.").c_str());
    cls.def(
        "__aenter__",
        [](py::object self) {
          // Raises RuntimeError when no event loop is running, as get_running_loop does. There is
          // no blocking work to do on entry, so a completed future is enough and no worker thread
          // is used.
          py::object loop = cached_module(PyModuleId::Asyncio).attr("get_running_loop")();
          py::object future = loop.attr("create_future")();
          future.attr("set_result")(self);
          return future;
        },
        signature_doc("__aenter__", "$self",
                      "Resolves to this transaction, which has already begun; the result is an\n"
                      "already-completed future on the running loop.")
            .c_str());
    cls.def(
        "__aexit__",
        [](py::handle self, py::handle exc_type, py::handle, py::handle) {
          // Reduced to a bool at once, while the exception type is at hand. The worker then
          // captures a plain value instead of a borrowed Python handle that could be gone by the
          // time it runs.
          const bool raised = exit_flag(exc_type);
          return finishing_async(self, [raised](TransactionCell& cell) {
            scope_exit(cell, raised);
            // The awaited value has the same meaning as the return of the blocking exit method:
            // False lets the body's exception go on.
            return py::object(py::bool_(false));
          });
        },
        py::arg("exc_type") = py::none(), py::arg("_exc_val") = py::none(), py::arg("_exc_tb") = py::none(),
        signature_doc("__aexit__", "$self, exc_type=None, _exc_val=None, _exc_tb=None",
                      "Commits on a clean exit and rolls back when the body raised, on a worker thread;\n"
                      "never suppresses the exception.")
            .c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Builds the blocking class. Its methods work on the engine's synchronous transaction through
// with_sync_lock and do not use the cell, the model list or run_op.
py::handle sync_transaction_type(py::module_ module) {
  return sync_transaction_class.get_or_create([&] {
    DocOptions options;
    py::class_<SyncTransactionObject> cls(
        module, sync_transaction_class.name(),
        "Synchronous database transaction with context manager support.\n"
        "\n"
        "Wraps the engine transaction of the same name; unlike VuzuvozuTransaction, whose\n"
        "operations also come as awaitables, it uses blocking calls directly.\n"
        "\n"
        "Example::\n"
        "\n"
        "    express = ZevadevaRiduverSync(\"sqlite::memory:\")\n"
        "    with express.transaction() as tx:\n"
        "        tx.execute_raw(\"INSERT INTO users (name) VALUES ('Alice')\")\n"
        "    # commits on success, rolls back on exception",
        py::is_final());
    cls.def(
        "execute_raw",
        [](SyncTransactionObject& self, py::handle sql, py::handle params) -> py::object {
          const std::string text(argument("sql", [&] { return extract_str(sql); }));
          // Unset and empty differ here. With params=None the plain call runs and a row count
          // comes back; with params=[] the parameter form runs and a list of rows comes back.
          std::optional<std::vector<core::Value>> values;
          if (!params.is_none()) {
            py::list list = argument("params", [&] { return extract_list(params); });
            values.emplace();
            for (py::handle item : list) {
              // Converted before with_sync_lock drops the interpreter lock, since the items are
              // Python objects.
              values->push_back(argument("params", [&] { return py_any_to_framework_value(item); }));
            }
          }
          CallClearance clearance;
          using Rows = std::vector<dz::RawRow>;
          std::optional<std::expected<std::variant<std::uint64_t, Rows>, Err>> out =
              with_sync_lock(self, [&]() -> std::optional<std::expected<std::variant<std::uint64_t, Rows>, Err>> {
                // Tested under the mutex, in the same locked stretch as the statement, so no
                // commit from another thread can slip in between.
                if (self.tx->is_finished()) return std::nullopt;
                if (!values) {
                  auto n = self.tx->execute_raw(text);
                  if (!n) return std::unexpected(std::move(n.error()));
                  return std::variant<std::uint64_t, Rows>(*n);
                }
                auto rows = self.tx->execute_raw_params(text, *values);
                if (!rows) return std::unexpected(std::move(rows.error()));
                return std::variant<std::uint64_t, Rows>(std::move(*rows));
              });
          if (!out) throw_python(PyExc_RuntimeError, kFinished);
          if (!*out) raise_with_message("transaction execute failed: ", out->error());
          // Peels two layers, the optional and then the expected, both checked just above; what
          // remains is the variant, whose kind decides between an int and a list of dicts.
          if (auto* n = std::get_if<std::uint64_t>(&**out)) return py::int_(*n);
          py::list result;
          for (const auto& row : std::get<Rows>(**out)) result.append(json_object_to_py_dict(row));
          return result;
        },
        py::arg("sql"), py::arg("params") = py::none(),
        signature_doc("execute_raw", "$self, sql, params=None",
                      "Execute raw SQL within this transaction.\n"
                      "\n"
                      "With params the statement carries positional placeholders (\"?\" for SQLite and\n"
                      "MySQL, $N for PostgreSQL) bound from the list, so user data is never interpolated\n"
                      "into the statement text, and the result rows come back as dicts (a data-changing\n"
                      "statement without RETURNING gives an empty list). Without params the number of\n"
                      "rows affected is returned.")
            .c_str());
    // Makes the commit and rollback methods from one lambda. The inner lambda copies the bool, so
    // it doesn't depend on finisher after this function returns.
    auto finisher = [](bool commit) {
      return [commit](SyncTransactionObject& self) {
        CallClearance clearance;
        auto done = sync_finish(self, commit);
        // An explicit commit or rollback of a finished transaction is an error, whereas the exit
        // method below lets the same answer pass in silence.
        if (!done) throw_python(PyExc_RuntimeError, kFinished);
        if (!*done) raise_with_message(commit ? "transaction commit failed: " : "transaction rollback failed: ",
                                       done->error());
      };
    };
    cls.def("commit", finisher(true), signature_doc("commit", "$self", "Commit the transaction.").c_str());
    cls.def("rollback", finisher(false), signature_doc("rollback", "$self", "Roll back the transaction.").c_str());
    cls.def_property_readonly(
        "is_finished", [](SyncTransactionObject& self) { return sync_finished(self); },
        "Whether the local transaction handle was consumed, not its database outcome.\n\n"
        "Raises RuntimeError if the local state cannot be inspected.");
    cls.def("__enter__", [](py::object self) { return self; },
            signature_doc("__enter__", "$self", "Context manager entry: returns self.").c_str());
    cls.def(
        "__exit__",
        [](SyncTransactionObject& self, py::handle exc_type, py::handle, py::handle) {
          const bool raised = exit_flag(exc_type);
          // The flag is inverted because sync_finish takes commit: a clean body commits, a raised
          // one rolls back. An empty result means that the body finished the transaction itself,
          // and nothing more is done.
          auto done = sync_finish(self, !raised);
          // A failed rollback after the body raised is dropped: the body's exception goes on.
          if (done && !*done && !raised) raise_with_message("transaction commit failed: ", done->error());
          return false;
        },
        py::arg("exc_type") = py::none(), py::arg("_exc_val") = py::none(), py::arg("_exc_tb") = py::none(),
        signature_doc("__exit__", "$self, exc_type=None, _exc_val=None, _exc_tb=None",
                      "Context manager exit: commits on success, rolls back on exception.")
            .c_str());
    // Goes through sync_finished, so it waits for a running operation and raises on a poisoned
    // object.
    cls.def("__repr__", [](SyncTransactionObject& self) {
      return to_py_str(sync_finished(self) ? "VuzuvozuTransactionSync(finished=True)"
                                           : "VuzuvozuTransactionSync(finished=False)");
    });
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::object begin_sync_transaction_object(dz::ZevadevaRiduverSync& facade) {
  CallClearance clearance;
  auto tx = [&] {
    GilRelease release;
    return facade.transaction();
  }();
  if (!tx) raise_with_message("failed to begin transaction: ", tx.error());
  // The object holds a mutex and can be neither copied nor moved, so it is built in place on the
  // heap and the unique_ptr passes its ownership to Python.
  return py::cast(std::make_unique<SyncTransactionObject>(std::move(*tx)));
}

py::object begin_transaction_object(dz::Vuzuvozu engine, const std::optional<std::string>& tenant_id) {
  CallClearance clearance;
  auto tx = [&] {
    // Opening the transaction may wait for the database, so other Python threads run meanwhile.
    // The lambda ends before the error check, which needs the interpreter lock.
    GilRelease release;
    return tenant_id ? dz::VuzuvozuTransaction::begin_with_tenant(engine, *tenant_id)
                     : dz::VuzuvozuTransaction::begin(engine);
  }();
  if (!tx) {
    raise_with_message(tenant_id ? "failed to begin tenant transaction: " : "failed to begin transaction: ", tx.error());
  }
  auto object = std::make_unique<TransactionObject>();
  // From here the cell's deleter is responsible: if a later step throws, or Python drops the
  // object unfinished, the open transaction is rolled back.
  object->cell = new_cell(std::move(*tx));
  // The list is fixed at this point. A model registered after the transaction began is not found
  // by it, and the lookups need no lock because the vector is const.
  object->models = std::make_shared<const std::vector<ModelPtr>>(engine.registered_models());
  return py::cast(std::move(object));
}

// Adds the two opening methods to a Python class that already exists. The caller supplies
// engine_of to get the engine out of an instance, so this code needs no knowledge of how that
// class stores it.
void add_framework_transaction_methods(py::handle framework_class, dz::Vuzuvozu (*engine_of)(py::handle self)) {
  DocOptions options;
  py::object cls = py::reinterpret_borrow<py::object>(framework_class);
  // Assigned as a class attribute, with is_method marking it as a method of cls so that Python
  // passes the instance as self.
  cls.attr("transaction") = py::cpp_function(
      [engine_of](py::handle self) { return begin_transaction_object(engine_of(self), std::nullopt); },
      py::name("transaction"), py::is_method(cls),
      signature_doc("transaction", "$self", "Begin a new database transaction.").c_str());
  cls.attr("transaction_with_tenant") = py::cpp_function(
      [engine_of](py::handle self, py::handle tenant_id) {
        // Taken as a plain string, so None is rejected here instead of silently opening a
        // transaction without a tenant.
        std::string tenant(argument("tenant_id", [&] { return extract_str(tenant_id); }));
        return begin_transaction_object(engine_of(self), tenant);
      },
      py::name("transaction_with_tenant"), py::is_method(cls), py::arg("tenant_id"),
      signature_doc("transaction_with_tenant", "$self, tenant_id", "Begin a new tenant-scoped database transaction.")
          .c_str());
}

}  // namespace rudivir::python::vuzuvozu
