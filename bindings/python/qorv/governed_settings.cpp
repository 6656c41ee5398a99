/*
 * Builds the Python classes for the governed loop's settings, the strict verdict policy and the
 * view of pending holds. In the enforcer, a verdict argument is converted and passed through
 * strict_verdict, then either answered at once or, by the enforcing methods, expanded by decision
 * and stored by append_decision. The listing methods read that same log, and both sides take its
 * mutex and refuse a poisoned log. The hold queue class only asks the engine's queue for its count
 * or its holds and turns the answer into Python values.
 */
#include "governed_settings.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "class_shape.h"
#include "core/timestamp.h"
#include "enum_classes.h"
#include "exceptions.h"
#include "hook_handles.h"
#include "shared_runtime.h"
#include "verdicts.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// The runner's settings; the ones no member shows keep their defaults, unread here.
struct GovernedTaodConfigObject {
  // The first three defaults appear again in the constructor's py::arg values and signature texts,
  // so a change must be made in all of them. The constructor overwrites these three members on
  // every call, so Python callers get the py::arg values.
  bool block_on_held = true;
  bool reasoning_required = false;
  std::uint64_t max_verification_log = 10000;
  qorv::ResourceLimits limits{50, 20, 100000, 300};
  double warn_fraction = 0.8;
  double stop_fraction = 0.95;
};

ClassType governed_config_class{"QorvGovernedTaodConfig"};
ClassType strict_enforcer_class{"QorvStrictEnforcer"};
ClassType hold_queue_class{"QorvHoldQueue"};

// Lower-case words, so the config's repr reads block_on_held=true rather than Python's True.
const char* flag(bool value) { return value ? "true" : "false"; }

// The strict mapping: Flagged is blocked, everything else keeps its zone.
qorv::QorvVerdict strict_verdict(qorv::QorvVerdict given) {
  // Held passes through unchanged; it is refused later, by the tests for AutoApproved in decision
  // and permits.
  return given == qorv::QorvVerdict::Flagged ? qorv::QorvVerdict::Blocked : given;
}

// Expands a raw verdict into a full record. Flagged gives input Flagged, verdict Blocked, allowed
// false and no held behaviour; Held under the Queue setting gives verdict Held, allowed false and
// held behaviour Queue.
StrictDecisionRecord decision(qorv::QorvVerdict given, qorv::HeldBehavior on_held) {
  StrictDecisionRecord record;
  record.input = given;
  record.verdict = strict_verdict(given);
  // Tests the mapped verdict against one value, so any zone other than AutoApproved is refused by
  // default.
  record.allowed = record.verdict == qorv::QorvVerdict::AutoApproved;
  if (record.verdict == qorv::QorvVerdict::Held) record.held_behavior = on_held;
  return record;
}

// The input stays beside the mapped verdict so that a reader can tell a Flagged turned into
// Blocked from one that came in as Blocked.
py::dict decision_dict(const StrictDecisionRecord& record) {
  py::dict out;
  out["input"] = to_py_str(qorv::verdict_text(record.input));
  out["verdict"] = to_py_str(qorv::verdict_text(record.verdict));
  out["allowed"] = py::bool_(record.allowed);
  // The key is present in every dict, with None unless the verdict is Held. The py::object wrapper
  // gives both arms of the conditional one type.
  out["held_behavior"] =
      record.held_behavior ? py::object(to_py_str(qorv::held_behavior_text(*record.held_behavior))) : py::none();
  return out;
}

// Both callers hold the log's mutex at this point; the exception unwinds their lock_guard, which
// releases it.
[[noreturn]] void raise_poisoned() { qorv_validation_error().raise("enforcer record lock poisoned"); }

// Stores a copy of the record and builds the returned dict from its own. The inner block frees the
// mutex before any Python object is made, so the lock covers just the check and the push.
py::dict append_decision(StrictEnforcerObject& self, StrictDecisionRecord record) {
  {
    std::lock_guard guard(self.log->lock);
    if (self.log->poisoned) raise_poisoned();
    self.log->records.push_back(record);
  }
  return decision_dict(record);
}

// Every record, or those not allowed, built under the log's lock.
py::list listed_decisions(StrictEnforcerObject& self, bool refused_only) {
  // Held through the whole loop, because a push_back from another thread could reallocate the
  // vector under the iteration.
  std::lock_guard guard(self.log->lock);
  if (self.log->poisoned) raise_poisoned();
  py::list out;
  for (const StrictDecisionRecord& record : self.log->records) {
    // With AutoApproved, Flagged and Held recorded in that order, the refused list has the last
    // two, since Held does not allow the action either.
    if (refused_only && record.allowed) continue;
    out.append(decision_dict(record));
  }
  return out;
}

qorv::QorvVerdict verdict_of(py::handle verdict) { return qorv_verdict_argument(verdict, "verdict"); }

py::dict hold_dict(const qorv::PendingHold& hold) {
  py::dict out;
  out["hold_id"] = to_py_str(hold.hold_id.hyphenated());
  out["agent_id"] = to_py_str(hold.agent_id);
  out["reason"] = to_py_str(hold.reason);
  out["created_at"] = to_py_str(qorv::hold_time_text(hold.created_at));
  return out;
}

}  // namespace

py::handle qorv_governed_taod_config_type(py::module_ module) {
  // The builder captures `module` by reference, which is valid only while this call runs, so it
  // must not be kept for later use.
  return governed_config_class.get_or_create([&] {
    DocOptions options;
    using C = GovernedTaodConfigObject;
    // The temporary string from signature_doc lives to the end of the statement, which is enough
    // because pybind11 copies the docstring when it creates the type.
    py::class_<C> cls(module, "QorvGovernedTaodConfig",
                      signature_doc("QorvGovernedTaodConfig",
                                    "block_on_held=True, reasoning_required=False, max_verification_log=10000",
                                    "Configuration for the governed TAOD runner.")
                          .c_str(),
                      py::is_final());
    cls.def(py::init([](py::handle block_on_held, py::handle reasoning_required, py::handle max_log) {
              // The handles arrive unconverted and are extracted here one at a time in signature
              // order, so the first bad argument ends the call.
              C config;
              config.block_on_held = argument("block_on_held", [&] { return extract_bool(block_on_held); });
              config.reasoning_required =
                  argument("reasoning_required", [&] { return extract_bool(reasoning_required); });
              config.max_verification_log = argument("max_verification_log", [&] { return extract_u64(max_log); });
              return config;
            }),
            py::arg("block_on_held") = true, py::arg("reasoning_required") = false,
            py::arg("max_verification_log") = 10000,
            signature_doc("__init__",
                          "self, block_on_held=True, reasoning_required=False, max_verification_log=10000")
                .c_str());
    cls.def_property_readonly(
        "block_on_held", [](const C& c) { return c.block_on_held; }, "Whether a held verdict blocks the loop.");
    cls.def_property_readonly(
        "reasoning_required", [](const C& c) { return c.reasoning_required; },
        "Whether every step must carry reasoning.");
    cls.def_property_readonly(
        "max_verification_log", [](const C& c) { return c.max_verification_log; },
        "The most entries the runner's verification log keeps.");
    cls.def(
        "__repr__",
        [](const C& c) {
          return to_py_str(std::string("QorvGovernedTaodConfig(block_on_held=") + flag(c.block_on_held) +
                           ", reasoning_required=" + flag(c.reasoning_required) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

py::handle qorv_strict_enforcer_type(py::module_ module) {
  return strict_enforcer_class.get_or_create([&] {
    DocOptions options;
    using E = StrictEnforcerObject;
    py::class_<E> cls(module, "QorvStrictEnforcer",
                      signature_doc("QorvStrictEnforcer", "on_held=None",
                                    "Strict enforcement mode for QORV verdicts.\n"
                                    "\n"
                                    "Only AutoApproved lets an action proceed: Flagged is turned into Blocked,\n"
                                    "Held keeps the configured held behaviour. `enforce` and\n"
                                    "`enforce_classification` append each decision to a log that is never\n"
                                    "trimmed: it grows for the life of the enforcer.")
                          .c_str(),
                      py::is_final());
    cls.def(py::init([](py::handle on_held) {
              E enforcer;
              // None keeps the member's default, Queue.
              if (!on_held.is_none()) enforcer.on_held = qorv_held_behavior_argument(on_held, "on_held");
              // Each enforcer needs its own log from the start: append_decision and
              // listed_decisions dereference the pointer without a check. Holding the log by
              // pointer also lets the enforcer be returned by value, as a std::mutex can be
              // neither copied nor moved.
              enforcer.log = std::make_shared<StrictDecisionLog>();
              return enforcer;
            }),
            py::arg("on_held") = py::none(), signature_doc("__init__", "self, on_held=None").c_str());
    // Answers from the mapping without writing to the log, as classify and apply do; a check that
    // must leave a record goes through enforce.
    cls.def(
        "permits", [](const E&, py::handle verdict) { return strict_verdict(verdict_of(verdict)) == qorv::QorvVerdict::AutoApproved; },
        py::arg("verdict"), signature_doc("permits", "$self, verdict", "True only for AutoApproved.").c_str());
    cls.def(
        "classify",
        [](const E&, py::handle verdict) {
          // Flagged has become Blocked by now, so it lands in the default branch, which also
          // treats any value not named above as blocked.
          switch (strict_verdict(verdict_of(verdict))) {
            case qorv::QorvVerdict::AutoApproved: return to_py_str("allowed");
            case qorv::QorvVerdict::Held: return to_py_str("held");
            default: return to_py_str("blocked");
          }
        },
        py::arg("verdict"),
        signature_doc("classify", "$self, verdict", "The zone under the strict policy: allowed, held or blocked.")
            .c_str());
    cls.def(
        "apply", [](const E&, py::handle verdict) { return qorv_verdict_member(strict_verdict(verdict_of(verdict))); },
        py::arg("verdict"), signature_doc("apply", "$self, verdict", "The verdict after the strict mapping.").c_str());
    // The verdict is converted before append_decision runs, so a bad argument raises and leaves
    // the log untouched.
    cls.def(
        "enforce",
        [](E& self, py::handle verdict) { return append_decision(self, decision(verdict_of(verdict), self.on_held)); },
        py::arg("verdict"),
        signature_doc("enforce", "$self, verdict", "Applies the strict mapping and records the decision.").c_str());
    cls.def(
        "enforce_classification",
        [](E& self, py::handle action_level, py::handle clearance) {
          const auto action =
              argument("action_level", [&] { return qorv_confidentiality_level_of(action_level); });
          const auto cleared = argument("clearance", [&] { return qorv_confidentiality_level_of(clearance); });
          // Compares the enums' underlying numbers, so their order must run from least to most
          // confidential. Equal levels pass: action 2 with clearance 2 gives AutoApproved, action
          // 3 with clearance 2 gives Blocked. The result is never Held, so on_held has no effect
          // on these records.
          const qorv::QorvVerdict derived = static_cast<std::uint8_t>(action) > static_cast<std::uint8_t>(cleared)
                                                ? qorv::QorvVerdict::Blocked
                                                : qorv::QorvVerdict::AutoApproved;
          return append_decision(self, decision(derived, self.on_held));
        },
        py::arg("action_level"), py::arg("clearance"),
        signature_doc("enforce_classification", "$self, action_level, clearance",
                      "Blocks an action classified above the clearance; records the decision.")
            .c_str());
    // Each call builds a new list of new dicts, so a caller who changes them does not alter the
    // log.
    cls.def(
        "records", [](E& self) { return listed_decisions(self, false); },
        signature_doc("records", "$self", "Every recorded decision, oldest first.").c_str());
    cls.def(
        "review_queue", [](E& self) { return listed_decisions(self, true); },
        signature_doc("review_queue", "$self", "The decisions that did not allow the action, oldest first.")
            .c_str());
    cls.def_property_readonly(
        "on_held", [](const E& self) { return qorv_held_behavior_member(self.on_held); },
        "The behaviour applied to a held verdict.");
    cls.def(
        "__repr__",
        [](const E& self) {
          return to_py_str("QorvStrictEnforcer(on_held=" + std::string(qorv::held_behavior_text(self.on_held)) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

py::handle qorv_hold_queue_type(py::module_ module) {
  return hold_queue_class.get_or_create([&] {
    DocOptions options;
    using Q = HoldQueueObject;
    py::class_<Q> cls(module, "QorvHoldQueue",
                      signature_doc("QorvHoldQueue", "",
                                    "In-memory queue for pending human approvals.\n"
                                    "\n"
                                    "A read-only window: holds reach the queue only through the engine\n"
                                    "components that own it.")
                          .c_str(),
                      py::is_final());
    // Every object made from Python starts with a new engine queue of its own, shared with no
    // other QorvHoldQueue.
    cls.def(py::init([] { return Q{std::make_shared<qorv::HoldQueue>()}; }), signature_doc("__init__", "self").c_str());
    cls.def(
        "pending_count",
        [](const Q& self) {
          // This local owner keeps the queue alive until the engine call has finished, whatever
          // happens to the Python object meanwhile.
          std::shared_ptr<qorv::HoldQueue> queue = self.queue;
          return run_qorv_call(queue->pending_count());
        },
        signature_doc("pending_count", "$self", "The number of pending holds (no expiry runs).").c_str());
    cls.def(
        "pending_holds",
        [](const Q& self) {
          std::shared_ptr<qorv::HoldQueue> queue = self.queue;
          std::vector<qorv::PendingHold> holds = run_qorv_call(queue->pending_holds());
          py::list out;
          // The vector belongs to this call, so the dicts show the holds as they were when the
          // engine answered.
          for (const auto& hold : holds) out.append(hold_dict(hold));
          return out;
        },
        signature_doc("pending_holds", "$self",
                      "The pending holds as dicts (hold_id, agent_id, reason, created_at), in no set order.")
            .c_str());
    cls.def(
        "__repr__",
        [](const Q& self) {
          std::shared_ptr<qorv::HoldQueue> queue = self.queue;
          const std::size_t count = run_qorv_call(queue->pending_count());
          return to_py_str("QorvHoldQueue(pending=" + std::to_string(count) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python
