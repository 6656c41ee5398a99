/*
 * Puts the hash-chained audit engine and the delegate lifecycle behind Python classes that hold
 * shared pointers to engine objects. A lifecycle takes its engine from a Python chain through
 * audit_chain_engine_of, so `record` and `transition` append to one sequence. Python arguments are
 * converted before the engine call and results are wrapped after it, because both need the
 * interpreter lock. Chain calls go through run_chain_call, while transitions block on the shared
 * runtime. Engine errors become DelegateError or DelegateLifecycleError, and failures of the
 * bridge itself become RuntimeError.
 */
#include "audit_chain_class.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "async_bridge.h"
#include "chain_id.h"
#include "core/debug_text.h"
#include "core/json_text.h"
#include "delegate/genesis.h"
#include "delegate/lifecycle.h"
#include "errors.h"
#include "qorv/ledger.h"
#include "record_class.h"
#include "record_classes.h"
#include "toolkit/binding.h"

namespace rudivir::python::delegate_area {
namespace {

RecordClass<delegate::AuditChainRecord> record_class{"DelegateAuditChainRecord", "AuditChainRecord", DocSet::Spine};

// The engine is shared rather than owned: lifecycles built on the chain keep it alive after the
// Python chain object has been collected.
struct ChainObject {
  std::shared_ptr<delegate::AuditChainEngine> engine;
  BorrowFlag borrow;
};

ClassType chain_class{"DelegateAuditChain"};

struct LifecycleObject {
  std::shared_ptr<delegate::DelegateLifecycle> lifecycle;
  BorrowFlag borrow;
};

ClassType lifecycle_class{"DelegateLifecycle"};

// Runs `op` with the interpreter lock released. The chain's work waits only on its own
// locks, so on a plain thread it is driven right here (no hand-off to the area's runtime
// and back, which cost several times an append); from a pool thread it goes through the
// runtime. Lifecycle moves, rare next to appends, keep the runtime hand-off.
// An engine error raises DelegateError "<prefix><error text>".
template <typename T>
std::expected<T, python::BridgeError> drive_chain_work(boost::asio::awaitable<T> op) {
  // Fetched before the lock is released, because creating the runtime can fail and raise a Python
  // exception, which needs the lock.
  core::async::ThreadPoolHost& runtime = delegate_shared_runtime();
  // Ends when the function returns, so run_chain_call holds the lock again when it looks at the
  // outcome and raises.
  GilRelease release;
  return python::bridge_drive_here(runtime, std::move(op));
}

// Unwraps two layers of result. The outer one fails when the work could not be driven, the inner
// one when the engine refused it. An append refused with the text "x" and the prefix "audit record
// failed: " raises DelegateError "audit record failed: x".
template <typename T>
T run_chain_call(boost::asio::awaitable<std::expected<T, qorv::QorvError>> op, const char* prefix) {
  auto outcome = drive_chain_work(std::move(op));
  if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
  if (!*outcome) delegate_error.raise(prefix + outcome->error().to_string());
  // The first star reaches the engine's result and the second its value; both layers were checked
  // above, and the raising calls do not return.
  return std::move(**outcome);
}

// The content as a JSON value through json.dumps, integers kept exact.
core::JsonText content_value(py::handle content) {
  // Calls into Python, so this has to happen while the interpreter lock is held, before the append
  // is started.
  std::string text = json_dumps(content);
  auto value = core::JsonText::parse(text);
  // Text that does not parse as a JSON value stops here, so nothing is appended to the chain for
  // it.
  if (!value) delegate_error.raise("value is not JSON-serializable: " + value.error().to_string());
  return std::move(*value);
}

}  // namespace

core::async::ThreadPoolHost& delegate_shared_runtime() {
  static std::mutex lock;
  // Allocated once and never deleted, so no static destructor tears the runtime down at process
  // exit.
  static GuardedRuntime* runtime = nullptr;
  // Covers both the test and the creation, so two threads making the first call together still get
  // one runtime.
  std::lock_guard guard(lock);
  if (!runtime) {
    try {
      runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-delegate", 2));
    } catch (const std::exception& e) {
      // The pointer is still null at this point, so a later call tries the creation again instead
      // of keeping the failure.
      throw_python(PyExc_RuntimeError,
                   std::string("the shared runtime for \"Delegate operation\" could not be created: ") + e.what());
    }
  }
  return runtime->get();
}

py::handle delegate_audit_chain_record_type(py::module_ module) {
  return record_class.type(module,
                           [](const delegate::AuditChainRecord& r) { return delegate::audit_chain_record_debug_text(r); });
}

py::object make_audit_chain_record(delegate::AuditChainRecord record) { return record_class.make(std::move(record)); }

py::handle delegate_audit_chain_type(py::module_ module) {
  return chain_class.get_or_create([&] {
    DocOptions options;
    py::class_<ChainObject> cls(
        module, "DelegateAuditChain",
        signature_doc("DelegateAuditChain", "chain_id",
                      "The M4 append-only hash-chained audit engine (the audit-append factor).\n"
                      "\n"
                      "Holds the newest 10000 entries in memory; lifecycles built on the chain\n"
                      "append to it too, in one sequence.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle chain_id) {
              // Converted first, so a bad chain id raises before an engine exists.
              delegate::ChainId id = chain_id_of(chain_id, "chain_id");
              auto object = std::make_unique<ChainObject>();
              object->engine = std::make_shared<delegate::AuditChainEngine>(std::move(id));
              return object;
            }),
            py::arg("chain_id"), signature_doc("__init__", "self, chain_id").c_str());
    cls.def(
        "record",
        [](ChainObject& self, py::handle content) {
          // A chain is borrowed only in shared mode in this file, so overlapping calls from
          // several threads do not exclude each other here; ordering the appends is left to the
          // engine.
          SharedBorrow borrow(self.borrow);
          core::JsonText value = content_value(content);
          // A local share keeps the engine alive until the awaitable made from it has finished.
          std::shared_ptr<delegate::AuditChainEngine> engine = self.engine;
          return make_audit_chain_record(run_chain_call(engine->append(std::move(value)), "audit record failed: "));
        },
        py::arg("content"),
        signature_doc("record", "$self, content",
                      "Append one Evidence record (the Python object is converted to canonical\n"
                      "JSON), returning the composed audit-chain record.")
            .c_str());
    cls.def(
        "verify_integrity",
        [](ChainObject& self) {
          SharedBorrow borrow(self.borrow);
          std::shared_ptr<delegate::AuditChainEngine> engine = self.engine;
          // A broken chain arrives as an engine error and raises inside run_chain_call, so a
          // verdict object is built only for a walk that ended without one.
          return make_ledger_integrity(
              run_chain_call(engine->verify_integrity(), "audit integrity verification failed: "));
        },
        signature_doc("verify_integrity", "$self",
                      "Verify the append-only hash chain end-to-end. Raises\n"
                      "`DelegateError` on any tamper / integrity failure.\n"
                      "\n"
                      "Returns a :class:`LedgerIntegrity` verdict: ``verified`` with the\n"
                      "entry count it was earned over, or ``not_determined`` when the chain\n"
                      "holds no entries. A walk that examined nothing is NOT a pass, and the\n"
                      "verdict is falsy in that case so `if chain.verify_integrity():` fails\n"
                      "closed.")
            .c_str());
    cls.def(
        "head_sequence",
        [](ChainObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          std::shared_ptr<delegate::AuditChainEngine> engine = self.engine;
          auto sequence = run_chain_call(engine->head_sequence(), "audit head read failed: ");
          // run_chain_call has removed both error layers, and what is left is an optional. The
          // test is for presence, not value: a head sequence of 0 is returned as 0, and only an
          // empty chain gives None.
          if (!sequence) return py::none();
          return py::int_(*sequence);
        },
        signature_doc("head_sequence", "$self",
                      "The current chain head's sequence number, or `None` for an empty\n"
                      "chain. (The head's identity/hash are internal; the sequence is the\n"
                      "stable, append-count-equivalent surface a Python consumer needs.)")
            .c_str());
    cls.def(
        "chain_id",
        [](ChainObject& self) {
          SharedBorrow borrow(self.borrow);
          // Read directly from the engine with no awaitable, so this neither releases the lock nor
          // needs the runtime.
          return make_chain_id(self.engine->chain_id());
        },
        signature_doc("chain_id", "$self", "The chain identity `(spec_version, tier)`.").c_str());
    cls.def(
        "__repr__",
        [](ChainObject& self) {
          SharedBorrow borrow(self.borrow);
          const delegate::ChainId& id = self.engine->chain_id();
          return to_py_str("DelegateAuditChain(spec_version=" + core::debug_str(id.spec_version) +
                           ", tier=" + core::debug_str(id.tier_text()) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

// Takes the engine out of a Python chain object, or raises with `parameter` named. The returned
// pointer is a share of its own, so it stays valid after the borrow ends and after the Python
// object is gone.
std::shared_ptr<delegate::AuditChainEngine> audit_chain_engine_of(py::handle object, const char* parameter) {
  auto& chain = argument(parameter, [&]() -> ChainObject& {
    // Compares the exact type, which loses nothing because the class is final and has no subclass
    // instances. chain_class.get() relies on the class having been created already.
    if (object.is_none() || Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(chain_class.get().ptr()))
      throw_not_instance(object, "DelegateAuditChain");
    return object.cast<ChainObject&>();
  });
  SharedBorrow borrow(chain.borrow);
  return chain.engine;
}

py::handle delegate_lifecycle_type(py::module_ module) {
  return lifecycle_class.get_or_create([&] {
    DocOptions options;
    py::class_<LifecycleObject> cls(
        module, "DelegateLifecycle",
        signature_doc("DelegateLifecycle", "audit",
                      "The guarded D3 lifecycle state machine (audit-before-apply).\n"
                      "\n"
                      "Starts at Proposed with a new delegate id; only the single legal forward\n"
                      "edge is accepted, and it is appended to the wired audit chain before the\n"
                      "state changes.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle audit) {
              // Resolved before the id is drawn, so a wrong argument raises without using any
              // random bytes.
              std::shared_ptr<delegate::AuditChainEngine> engine = audit_chain_engine_of(audit, "audit");
              auto id = core::Uuid::new_v4();
              // Without random bytes no lifecycle is created, so none exists with a missing
              // identity.
              if (!id) throw_python(PyExc_RuntimeError, "could not retrieve random bytes for uuid: " + id.error());
              auto object = std::make_unique<LifecycleObject>();
              // Passes the chain's engine itself, not a copy, which is what puts transition
              // records into the same sequence as direct `record` calls.
              object->lifecycle = std::make_shared<delegate::DelegateLifecycle>(delegate::DelegateId{*id}, engine);
              return object;
            }),
            py::arg("audit"), signature_doc("__init__", "self, audit").c_str());
    cls.def(
        "transition",
        [](LifecycleObject& self, py::handle to) {
          // Held across the engine wait: another thread on this lifecycle meanwhile is refused.
          ExclusiveBorrow borrow(self.borrow);
          auto& held = lifecycle_state_class.unwrap(to, "to");
          delegate::LifecycleState target;
          {
            // Held just long enough to copy the value out. The state object is free again before
            // the engine wait, so other threads can use it meanwhile.
            SharedBorrow state_borrow(held.borrow);
            target = held.value;
          }
          std::shared_ptr<delegate::DelegateLifecycle> lifecycle = self.lifecycle;
          // Gives the same two layers as a chain call, but the inner error is a variant, so it is
          // unpacked here and not by run_chain_call.
          auto outcome = python::block_on(delegate_shared_runtime(), lifecycle->transition(target));
          if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
          if (!*outcome) {
            const delegate::TransitionError& error = outcome->error();
            // An illegal edge is told apart from a failed append here. raise() does not return, so
            // the std::get below is reached only when the variant holds something other than a
            // LifecycleError.
            if (const auto* illegal = std::get_if<delegate::LifecycleError>(&error)) lifecycle_error.raise(illegal->message());
            delegate_error.raise("lifecycle audit-chain append failed: " + std::get<qorv::QorvError>(error).to_string());
          }
          return make_audit_chain_record(std::move(**outcome));
        },
        py::arg("to"),
        signature_doc("transition", "$self, to",
                      "Attempt the lifecycle transition to `to`.\n"
                      "\n"
                      "On a legal edge: appends one audit entry, advances the state, and\n"
                      "returns the audit record. On an illegal edge: raises\n"
                      "`DelegateLifecycleError` with NO audit entry and the state\n"
                      "unchanged.")
            .c_str());
    cls.def(
        "delegate_id",
        [](LifecycleObject& self) {
          SharedBorrow borrow(self.borrow);
          return id_class.make(self.lifecycle->delegate_id());
        },
        signature_doc("delegate_id", "$self", "This Delegate's opaque identity.").c_str());
    cls.def(
        "state",
        [](LifecycleObject& self) {
          // Conflicts with the exclusive borrow in `transition`: reading the state from another
          // thread during a transition is refused, not answered with the old state. The same goes
          // for delegate_id and __repr__.
          SharedBorrow borrow(self.borrow);
          return lifecycle_state_class.make(self.lifecycle->state());
        },
        signature_doc("state", "$self", "The current lifecycle state.").c_str());
    cls.def(
        "__repr__",
        [](LifecycleObject& self) {
          SharedBorrow borrow(self.borrow);
          return to_py_str("DelegateLifecycle(state=" + std::string(core::enum_name(self.lifecycle->state())) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

}  // namespace rudivir::python::delegate_area
