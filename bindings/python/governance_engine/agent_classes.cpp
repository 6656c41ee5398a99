// The governed agent (tool registry under default-deny, each tool call checked against the
// role and, with a recorder, recorded before it is answered), the recorder it writes
// through, and the tiered audit dispatcher.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "governance_engine/class_frame.h"
#include "governance_engine/governance_classes.h"
#include "governance_engine/governance_engine.h"
#include "toolkit/borrow.h"
#include "zelk/agent.h"
#include "zelk/audit.h"

namespace rudivir::python::governance_engine {
namespace {

// The agent synchronises its own registry; the borrow flag guards refresh_context.
struct AgentObject {
  // Empty only between the object's creation and the emplace in made_agent; every binding
  // dereferences it without a test. It is mutable because bindings such as register_tool take the
  // object as const and still change the agent's registry.
  mutable std::optional<zelk::ZelkGovernedAgent> value;
  // Taken shared by every binding except refresh_context, which takes it exclusively because it
  // replaces the context that the others read.
  mutable BorrowFlag borrow;
};
ClassType agent_class{"ZelkGovernedAgent"};

// Has no borrow flag: the bindings only read counters through the recorder's sink and router, and
// with_recorder reads the recorder itself.
struct RecorderObject {
  zelk::ZelkRecorder value;
};
// Serves twice: it holds the type once built, and the static factories pass it to make_instance.
// They can only be called through the finished type, so the slot is filled by then.
ClassType recorder_class{"ZelkRecorder"};

// Has no borrow flag either; each binding forwards directly to the shared dispatcher.
struct DispatcherObject {
  std::shared_ptr<zelk::ZelkTieredAuditDispatcher> value;
};
ClassType dispatcher_class{"ZelkTieredAuditDispatcher"};


// None means "not given", while an empty string counts as a given value. The text is copied into a
// std::string because the callers hand it on by move.
std::optional<std::string> optional_string_arg(const char* name, py::handle object) {
  if (object.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_string(object); });
}

// Gives the caller a share in the engine, so an agent or recorder built on it does not depend on
// the Python engine object staying alive. An object that yields no engine is refused under the
// argument's name.
std::shared_ptr<zelk::ZelkGovernanceEngine> required_engine(py::handle engine) {
  return argument("engine", [&] {
    auto shared = engine_of(engine);
    if (!shared) throw_not_instance(engine, "ZelkGovernanceEngine");
    return shared;
  });
}

// Returns a reference into the Python recorder object, valid only while that object lives; callers
// use it within the call whose argument it is. The lambda's explicit return type is essential:
// without it a copy would be deduced, and the function would return a reference to a dead
// temporary.
const zelk::ZelkRecorder& recorder_argument(py::handle recorder) {
  return argument("recorder", [&]() -> const zelk::ZelkRecorder& {
    // Tested before the cast so that a wrong type gives the toolkit's error with the argument's
    // name instead of pybind11's cast error.
    if (!py::isinstance<RecorderObject>(recorder)) throw_not_instance(recorder, "ZelkRecorder");
    return recorder.cast<const RecorderObject&>().value;
  });
}

// Common end of both ways to make an agent. A refusal raises ValueError before any object is
// allocated, so Python never sees an AgentObject with an empty value.
std::unique_ptr<AgentObject> made_agent(std::expected<zelk::ZelkGovernedAgent, zelk::ZelkError> agent) {
  if (!agent) throw_python(PyExc_ValueError, agent.error().message());
  auto object = std::make_unique<AgentObject>();
  object->value.emplace(std::move(*agent));
  return object;
}

// Turns a refused registration into ValueError with the agent's own text. For example,
// re-registering at 5.0 an action declared at 10.0 would lower its cost, which the registration
// rule forbids.
void registration_result(std::expected<void, zelk::ZelkError>&& result) {
  if (!result) throw_python(PyExc_ValueError, result.error().message());
}

// None (no declared cost) stays distinct from 0.0 (a declared cost of zero). No range is checked
// here; the number is passed on as given.
std::optional<double> cost_arg(py::handle estimated_cost) {
  if (estimated_cost.is_none()) return std::nullopt;
  return argument("estimated_cost", [&] { return extract_f64(estimated_cost); });
}

// The first line, closed by "--", is CPython's convention for a text signature: inspect shows it
// as the constructor's parameters and it is cut from the visible doc. It must start with the class
// name and be kept in step with the py::init arguments below.
constexpr const char* kAgentDoc =
    "ZelkGovernedAgent(engine, role_address, posture)\n--\n\n"
    "A governed agent: one role and trust posture behind the governance engine. Only\n"
    "registered tools can pass (default-deny), a registration may only keep or tighten its\n"
    "cost and resource, and check_tool answers the verdict governance gives a tool action\n"
    "without running the tool. This constructor makes an enforcement-only agent; one made\n"
    "with with_recorder writes every decision through its recorder before answering, and\n"
    "refuses a decision that cannot be written.";

// Carries no signature line because the class has no constructor, only static factories; the same
// holds for the dispatcher's text.
constexpr const char* kRecorderDoc =
    "The audit and evidence pipeline of governed agents: audit rows go to the store of their\n"
    "posture tier, one evidence record per decision to the evidence sink. file_backed appends\n"
    "JSON Lines files (0o600) under a directory; in_memory keeps everything in memory and is\n"
    "for tests and short-lived processes only (its delegated tier is neither signed nor\n"
    "durable).";

constexpr const char* kDispatcherDoc =
    "Routes verdict-shaped audit anchors by gradient zone: auto_approved is ephemeral,\n"
    "flagged is also kept in a session buffer (at most 10,000; the oldest 1,000 go when it\n"
    "overflows) until flush_session, held and blocked are synchronous and durable. Each\n"
    "envelope's anchors form one hash chain, checked by verify_envelope_chain.";

}  // namespace

// Builds the type on the first call and returns the stored one afterwards. py::is_final makes
// Python refuse subclasses, so no subclass can override check_tool.
py::handle governed_agent_type(py::module_ module) {
  return agent_class.get_or_create([&] {
    DocOptions options;
    py::class_<AgentObject> cls(module, "ZelkGovernedAgent", kAgentDoc, py::is_final());
    cls.def(py::init([](py::handle engine, py::handle role_address, py::handle posture) {
              auto shared = required_engine(engine);
              // A view into the Python string, not a copy. It stays valid because the caller keeps
              // its arguments alive for the whole call; the same goes for the other text_arg
              // results in these bindings.
              std::string_view role = text_arg("role_address", role_address);
              const auto level = parse_posture_level(text_arg("posture", posture));
              return made_agent(zelk::ZelkGovernedAgent::create(std::move(shared), role, level));
            }),
            py::arg("engine"), py::arg("role_address"), py::arg("posture"));
    // Takes no engine, since the agent works on the one the recorder was made with; an agent and
    // its recorder therefore cannot be given different engines.
    cls.def_static(
        "with_recorder",
        [](py::handle recorder, py::handle role_address, py::handle posture) {
          const zelk::ZelkRecorder& rec = recorder_argument(recorder);
          std::string_view role = text_arg("role_address", role_address);
          const auto level = parse_posture_level(text_arg("posture", posture));
          return made_agent(zelk::ZelkGovernedAgent::with_recorder(rec, role, level));
        },
        py::arg("recorder"), py::arg("role_address"), py::arg("posture"),
        signature_doc("with_recorder", "recorder, role_address, posture",
                      "An agent on the recorder's engine that records every decision through it.")
            .c_str());
    cls.def(
        "register_tool",
        [](const AgentObject& self, py::handle action, py::handle estimated_cost, py::handle resource) {
          // The arguments are converted before the borrow is taken, so a conversion that fails or
          // runs Python code does so with no borrow held on the agent.
          std::string_view act = text_arg("action", action);
          auto cost = cost_arg(estimated_cost);
          auto res = optional_string_arg("resource", resource);
          // Shared is enough even though the registry changes, so registrations and checks may
          // overlap; only a context refresh must be kept out.
          SharedBorrow borrow(self.borrow);
          registration_result(self.value->register_tool(act, cost, std::move(res)));
        },
        py::arg("action"), py::arg("estimated_cost") = py::none(), py::arg("resource") = py::none(),
        signature_doc("register_tool", "$self, action, estimated_cost=None, resource=None",
                      "Registers a tool action with its declared cost (US dollars, judged as\n"
                      "transaction_amount) and resource (judged as the data source). Re-registration\n"
                      "may only raise the cost and must keep the resource.")
            .c_str());
    cls.def(
        "register_tool_with_description",
        [](const AgentObject& self, py::handle action, py::handle estimated_cost, py::handle resource,
           py::handle description) {
          std::string_view act = text_arg("action", action);
          auto cost = cost_arg(estimated_cost);
          auto res = optional_string_arg("resource", resource);
          // Unlike cost and resource, the description is not tested for None: leaving it out means
          // the empty string.
          std::string text = argument("description", [&] { return extract_string(description); });
          SharedBorrow borrow(self.borrow);
          registration_result(self.value->register_tool_with_description(act, cost, std::move(res), std::move(text)));
        },
        py::arg("action"), py::arg("estimated_cost") = py::none(), py::arg("resource") = py::none(),
        py::arg("description") = "",
        signature_doc("register_tool_with_description",
                      "$self, action, estimated_cost=None, resource=None, description=''",
                      "register_tool with a description.")
            .c_str());
    cls.def(
        "unregister_tool",
        [](const AgentObject& self, py::handle action) {
          std::string_view act = text_arg("action", action);
          SharedBorrow borrow(self.borrow);
          // Removing an action that was never registered is no error and simply gives False.
          return self.value->unregister_tool(act);
        },
        py::arg("action"),
        signature_doc("unregister_tool", "$self, action",
                      "Removes a registration (the action reverts to default-deny); whether one existed.")
            .c_str());
    cls.def(
        "is_tool_registered",
        [](const AgentObject& self, py::handle action) {
          std::string_view act = text_arg("action", action);
          SharedBorrow borrow(self.borrow);
          // Looks only at the registry. It gives no verdict, so True does not mean that check_tool
          // would let the action pass.
          return self.value->is_tool_registered(act);
        },
        py::arg("action"), signature_doc("is_tool_registered", "$self, action").c_str());
    cls.def(
        "registered_tools",
        [](const AgentObject& self) {
          SharedBorrow borrow(self.borrow);
          // The Python list is built from the names at this moment; later registrations do not
          // change it.
          return text_list(self.value->registered_tools());
        },
        signature_doc("registered_tools", "$self", "The registered actions, in byte order.").c_str());
    cls.def(
        "check_tool",
        [](const AgentObject& self, py::handle action) {
          std::string_view act = text_arg("action", action);
          SharedBorrow borrow(self.borrow);
          // A denied action is an ordinary return value, so callers must read the verdict and not
          // rely on an exception. engine_result raises only when the check itself fails, as when a
          // recording agent cannot write its decision.
          return make_verdict(engine_result(self.value->check_tool(act)));
        },
        py::arg("action"),
        signature_doc("check_tool", "$self, action",
                      "The verdict governance gives the tool action: blocked when it is not registered;\n"
                      "on a recording agent written through the recorder first.")
            .c_str());
    // The agent judges by a context computed earlier, so a changed envelope or clearance takes
    // effect on it only after this call.
    cls.def(
        "refresh_context",
        [](AgentObject& self) {
          // Exclusive, so that no check or context copy overlaps the replacement of the context.
          ExclusiveBorrow borrow(self.borrow);
          // Called only for its exception on failure; there is no value to return.
          engine_result(self.value->refresh_context());
        },
        signature_doc("refresh_context", "$self",
                      "Recomputes the frozen context after the engine's envelopes or clearances changed.")
            .c_str());
    cls.def(
        "context",
        [](const AgentObject& self) {
          SharedBorrow borrow(self.borrow);
          // Copied while the borrow is held, so a refresh cannot replace it halfway. The returned
          // object keeps its values after later refreshes.
          return make_context(self.value->context());
        },
        signature_doc("context", "$self", "A copy of the agent's frozen governance context.").c_str());
    cls.def_property_readonly("role_address", [](const AgentObject& self) {
      SharedBorrow borrow(self.borrow);
      return to_py_str(self.value->role_address().to_string());
    });
    cls.def_property_readonly("posture", [](const AgentObject& self) {
      SharedBorrow borrow(self.borrow);
      return to_py_str(zelk::posture_text(self.value->posture()));
    });
    // Tells the two kinds of agent apart: the constructor makes one that only enforces,
    // with_recorder one that also records.
    cls.def_property_readonly("is_recording", [](const AgentObject& self) {
      SharedBorrow borrow(self.borrow);
      return self.value->is_recording();
    });
    cls.def(
        "__repr__",
        [](const AgentObject& self) {
          SharedBorrow borrow(self.borrow);
          // This reference is used only while the borrow above is held, so all three parts
          // describe the agent under one context. With two registered actions the text ends in
          // "tools=2)".
          const auto& agent = *self.value;
          return to_py_str(fmt::format("ZelkGovernedAgent(role='{}', posture='{}', tools={})",
                                       agent.role_address().to_string(), zelk::posture_text(agent.posture()),
                                       agent.registered_tools().size()));
        },
        signature_doc("__repr__", "self, /").c_str());
    return finish_class(cls, true);
  });
}

// Without a py::init, calling the class from Python raises TypeError; file_backed and in_memory
// are the only ways to an instance.
py::handle recorder_type(py::module_ module) {
  return recorder_class.get_or_create([&] {
    DocOptions options;
    py::class_<RecorderObject> cls(module, "ZelkRecorder", kRecorderDoc, py::is_final());
    cls.def_static(
        "file_backed",
        [](py::handle engine, py::handle audit_dir) {
          // The engine is checked before the path is even read, so a wrong engine leaves no
          // directory behind.
          auto shared = required_engine(engine);
          std::string dir = argument("audit_dir", [&] { return extract_string(audit_dir); });
          auto recorder = zelk::ZelkRecorder::file_backed(std::move(shared), dir);
          // The error is raised as OSError so that Python callers can handle it like other file
          // failures.
          if (!recorder) throw_python(PyExc_OSError, recorder.error().message());
          return make_instance<RecorderObject>(recorder_class, std::move(*recorder));
        },
        py::arg("engine"), py::arg("audit_dir"),
        signature_doc("file_backed", "engine, audit_dir",
                      "A durable recorder appending zone1-pseudo.jsonl, zone2-guardian.jsonl,\n"
                      "zone3-cognate.jsonl and evidence.jsonl under audit_dir (created with its\n"
                      "parents). It has no store for the delegated tier, so delegated agents on it\n"
                      "refuse every decision.")
            .c_str());
    cls.def_static(
        "in_memory",
        [](py::handle engine) {
          // The result is used directly: this factory has no failure to report, unlike
          // file_backed, which has to open its storage.
          return make_instance<RecorderObject>(recorder_class, zelk::ZelkRecorder::in_memory(required_engine(engine)));
        },
        py::arg("engine"),
        signature_doc("in_memory", "engine", "A recorder keeping its rows and evidence in memory (tests only).").c_str());
    cls.def(
        "evidence_count",
        [](const RecorderObject& self) {
          // Counting is asked of the sink and may fail, in which case RuntimeError is raised
          // rather than a misleading 0 being returned.
          auto count = self.value.sink->count();
          if (!count) throw_python(PyExc_RuntimeError, count.error().message());
          return *count;
        },
        signature_doc("evidence_count", "$self", "The number of evidence records the sink holds.").c_str());
    // Read from the router, not the sink: it concerns audit rows, while evidence_count concerns
    // evidence records, so the two numbers need not add up to anything.
    cls.def(
        "dropped_count", [](const RecorderObject& self) { return self.value.router->dropped_count(); },
        signature_doc("dropped_count", "$self", "Audit rows dropped because their tier has no store.").c_str());
    // A fixed text on purpose of staying free of failure: showing the evidence count would mean
    // asking the sink, which can return an error.
    cls.def(
        "__repr__", [](const RecorderObject&) { return std::string("ZelkRecorder()"); },
        signature_doc("__repr__", "self, /").c_str());
    return finish_class(cls, false);
  });
}

// in_memory is the only factory, and there is no constructor.
py::handle tiered_audit_dispatcher_type(py::module_ module) {
  return dispatcher_class.get_or_create([&] {
    DocOptions options;
    py::class_<DispatcherObject> cls(module, "ZelkTieredAuditDispatcher", kDispatcherDoc, py::is_final());
    cls.def_static(
        "in_memory",
        [] {
          // Each call makes a new dispatcher over newly built stores, so a chain must be verified
          // on the dispatcher that received its events.
          return make_instance<DispatcherObject>(
              dispatcher_class, std::make_shared<zelk::ZelkTieredAuditDispatcher>(zelk::build_default_memory()));
        },
        signature_doc("in_memory", "", "A dispatcher over four in-memory posture-tier stores.").c_str());
    cls.def(
        "dispatch_verdict_zone",
        [](const DispatcherObject& self, py::handle event_id, py::handle timestamp, py::handle role_address,
           py::handle posture, py::handle action, py::handle zone, py::handle reason, py::handle envelope_id,
           py::handle tenant_id) {
          // Every argument is first read as text, and only then are posture and zone parsed. With
          // an unknown posture and a non-string reason, it is therefore the reason that is
          // reported.
          zelk::TieredAuditEvent event;
          event.event_id = argument("event_id", [&] { return extract_string(event_id); });
          event.timestamp = argument("timestamp", [&] { return extract_string(timestamp); });
          event.role_address = argument("role_address", [&] { return extract_string(role_address); });
          std::string_view posture_text = text_arg("posture", posture);
          event.action = argument("action", [&] { return extract_string(action); });
          std::string_view zone_text = text_arg("zone", zone);
          event.reason = argument("reason", [&] { return extract_string(reason); });
          event.envelope_id = argument("envelope_id", [&] { return extract_string(envelope_id); });
          event.tenant_id = optional_string_arg("tenant_id", tenant_id);
          event.posture = parse_posture_level(posture_text);
          event.zone = parse_gradient_zone(zone_text);
          // Derived from the posture, so it must follow the assignment of event.posture. Tier and
          // zone are independent: the posture picks the store, the zone decides how the anchor is
          // dispatched.
          event.tier = zelk::tier_for_posture(event.posture);
          // Copied out first so that the call below does not read the event in one argument while
          // moving it in another.
          const zelk::GradientZone at = event.zone;
          auto tier = self.value->dispatch(std::move(event), at);
          if (!tier) throw_python(PyExc_ValueError, "dispatch failed: " + tier.error().message());
          // The label follows the zone: auto_approved gives "tier1_ephemeral", flagged gives
          // "tier2_session_buffered", held and blocked give "tier3_synchronous_durable".
          return to_py_str(zelk::dispatch_tier_label(*tier));
        },
        py::arg("event_id"), py::arg("timestamp"), py::arg("role_address"), py::arg("posture"), py::arg("action"),
        py::arg("zone"), py::arg("reason"), py::arg("envelope_id") = "", py::arg("tenant_id") = py::none(),
        signature_doc("dispatch_verdict_zone",
                      "$self, event_id, timestamp, role_address, posture, action, zone, reason, envelope_id='', "
                      "tenant_id=None",
                      "Stores an anchor built from the arguments in its posture tier's store and returns\n"
                      "the dispatch tier: \"tier1_ephemeral\", \"tier2_session_buffered\" or\n"
                      "\"tier3_synchronous_durable\".")
            .c_str());
    // The buffer is empty afterwards, so a second flush with no flagged event in between returns
    // 0.
    cls.def(
        "flush_session", [](const DispatcherObject& self) { return self.value->flush_session(); },
        signature_doc("flush_session", "$self", "Empties the session buffer; the number of anchors it held.").c_str());
    cls.def(
        "session_buffer_size", [](const DispatcherObject& self) { return self.value->session_buffer_size(); },
        signature_doc("session_buffer_size", "$self").c_str());
    // Explains a flush that returns fewer anchors than were flagged: after 10,500 flagged events
    // without a flush, the one overflow has dropped 1,000, so this gives 1,000 and the buffer
    // holds 9,500.
    cls.def(
        "evicted_count", [](const DispatcherObject& self) { return self.value->evicted_count(); },
        signature_doc("evicted_count", "$self", "Buffered anchors dropped by the cap, in all.").c_str());
    // Has three outcomes: a count when the anchors link up, None when there is nothing to check,
    // and ValueError when verification fails. The declared return type is needed because the
    // lambda returns both None and an int.
    cls.def(
        "verify_envelope_chain",
        [](const DispatcherObject& self, py::handle envelope_id) -> py::object {
          std::string_view id = text_arg("envelope_id", envelope_id);
          auto verified = self.value->verify_envelope_chain(id);
          if (!verified) throw_python(PyExc_ValueError, "chain verification failed: " + verified.error().message());
          // Tested before the count is read, so an envelope without anchors gives None and not a 0
          // that could pass for a verified chain.
          if (verified->kind == zelk::ChainVerification::Kind::NotDetermined) return py::none();
          return py::int_(verified->count);
        },
        py::arg("envelope_id"),
        signature_doc("verify_envelope_chain", "$self, envelope_id",
                      "The number of the envelope's anchors walked and linked, or None when it has none.")
            .c_str());
    cls.def(
        "__repr__",
        [](const DispatcherObject& self) {
          return to_py_str(fmt::format("ZelkTieredAuditDispatcher(buffer_size={}, evicted={})",
                                       self.value->session_buffer_size(), self.value->evicted_count()));
        },
        signature_doc("__repr__", "self, /").c_str());
    return finish_class(cls, false);
  });
}

}  // namespace rudivir::python::governance_engine
