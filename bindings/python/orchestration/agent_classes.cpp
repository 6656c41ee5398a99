// Agents of a plan: designed agent specifications, the capability registry and the
// spawn-or-inline decision, the lifecycle manager with its records and states, the
// delegation result, orchestration decisions and the agent governance context.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvel_agents/messages.h"
#include "morvel_agents/planning.h"
#include "orchestration/orch_area.h"
#include "orchestration/gov_area.h"
#include "orchestration/orch_classes.h"

namespace rudivir::python::orch_area {

// These three slots stand outside the unnamed namespace and so have external linkage: other
// bindings can check or create instances of the same Python classes through them. The slots
// further down are private to this source file.
ClassType orchestration_decision_class{"OrchOrchestrationDecision"};
ClassType agent_context_class{"OrchAgentContext"};
ClassType lifecycle_manager_class{"OrchAgentLifecycleManager"};

namespace {

namespace ma = morvel_agents;
namespace mec = morvel_executor_core;

// The wrappers from here on hold their engine value directly, so a Python instance owns its data
// and the value lives as long as the instance does.
struct SpecObject {
  ma::DesignedAgentSpec value;
};
struct CapabilityObject {
  ma::RegisteredAgent value;
};
struct MatcherObject {
  ma::CapabilityMatcher value;
};
struct SpawnPolicyObject {
  ma::SpawnPolicyConfig value;
};
// Holds a record taken from the manager at one moment. Later transitions or new children in the
// manager do not show up here; call get_record again to see them.
struct RecordObject {
  ma::AgentRecord value;
};
struct StateObject {
  ma::LifecycleState value;
};
// Outputs are kept as one JSON text per key instead of as Python objects, so the engine can fill
// them without the interpreter. Being a std::map, it keeps its keys unique and sorted, whatever
// order the Python dict had.
struct DelegateResultObject {
  std::map<std::string, core::JsonText> outputs;
  double cost_usd = 0.0;
  bool success = true;
};

// One slot per Python class. The argument helpers use a slot to check that an object is of the
// class, and make_value uses it to create an instance, so both must be given the slot that belongs
// to the wrapper type.
ClassType spec_class{"OrchDesignedAgentSpec"};
ClassType capability_class{"OrchAgentCapability"};
ClassType matcher_class{"OrchCapabilityMatcher"};
ClassType spawn_policy_class{"OrchSpawnPolicyConfig"};
ClassType record_class{"OrchAgentRecord"};
ClassType state_class{"OrchLifecycleState"};
ClassType delegate_result_class{"OrchDelegateResult"};

// ---- designed agents and capability matching -------------------------------------------

void define_spec(py::class_<SpecObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle description, py::handle capabilities, py::handle tool_ids,
                      py::handle system_prompt, py::handle is_novel) {
            // The arguments are converted one by one in signature order, so the first bad one
            // decides which error Python sees. The unique_ptr frees the half-filled object if a
            // conversion raises.
            auto self = std::make_unique<SpecObject>();
            ma::DesignedAgentSpec& s = self->value;
            s.name = text_arg("name", name);
            s.description = text_arg("description", description);
            s.capabilities = strs_arg("capabilities", capabilities);
            // None leaves the field at the engine's default. The capabilities above have no such
            // escape and must be given.
            if (!tool_ids.is_none()) s.tool_ids = strs_arg("tool_ids", tool_ids);
            s.system_prompt = optional_text_arg("system_prompt", system_prompt);
            s.is_novel = bool_arg("is_novel", is_novel);
            return self;
          }),
          py::arg("name"), py::arg("description"), py::arg("capabilities"), py::arg("tool_ids") = py::none(),
          py::arg("system_prompt") = py::none(), py::arg("is_novel") = false,
          signature_doc("__init__", "self, name, description, capabilities, tool_ids=None, system_prompt=None, is_novel=False").c_str());
  cls.def_property_readonly("name", [](SpecObject& self) { return to_py_str(self.value.name); });
  cls.def_property_readonly("description", [](SpecObject& self) { return to_py_str(self.value.description); });
  cls.def_property_readonly("capabilities", [](SpecObject& self) { return str_list(self.value.capabilities); });
  cls.def_property_readonly("tool_ids", [](SpecObject& self) { return str_list(self.value.tool_ids); });
  cls.def_property_readonly("system_prompt", [](SpecObject& self) -> py::object {
    // A prompt that was never given reads as None, which keeps it distinct from an empty string.
    if (!self.value.system_prompt) return py::none();
    return to_py_str(*self.value.system_prompt);
  });
  cls.def_property_readonly("is_novel", [](SpecObject& self) { return self.value.is_novel; });
  cls.def(
      "to_json", [](SpecObject& self) { return to_py_str(mec::to_json(self.value)); },
      signature_doc("to_json", "$self", "The specification as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle json) {
        // Text that does not describe a specification raises here instead of giving a partly
        // filled object. The result is created through the same slot as constructed instances, so
        // Python cannot tell the two apart by type.
        return make_value<SpecObject>(spec_class,
                                      json_or_raise(mec::deserialize_designed_agent_spec(json_text_arg(json))));
      },
      py::arg("json"), signature_doc("from_json", "json", "A specification read from JSON text.").c_str());
  define_repr(cls, [](SpecObject& self) {
    return "OrchDesignedAgentSpec('" + self.value.name + "', novel=" + std::string(bool_text(self.value.is_novel)) +
           ")";
  });
}

void define_capability(py::class_<CapabilityObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle description, py::handle capabilities) {
            auto self = std::make_unique<CapabilityObject>();
            // This is the name of the agent, not of a capability: find_exact_match later reports
            // it as agent_name.
            self->value.name = text_arg("name", name);
            self->value.description = text_arg("description", description);
            self->value.capabilities = strs_arg("capabilities", capabilities);
            return self;
          }),
          py::arg("name"), py::arg("description"), py::arg("capabilities"),
          signature_doc("__init__", "self, name, description, capabilities").c_str());
  cls.def_property_readonly("name", [](CapabilityObject& self) { return to_py_str(self.value.name); });
  cls.def_property_readonly("description", [](CapabilityObject& self) { return to_py_str(self.value.description); });
  cls.def_property_readonly("capabilities",
                            [](CapabilityObject& self) { return str_list(self.value.capabilities); });
  define_repr(cls, [](CapabilityObject& self) {
    // Shows the number of capabilities and not their names: an agent 'a' with two of them prints
    // as OrchAgentCapability('a', 2 caps).
    return "OrchAgentCapability('" + self.value.name + "', " + std::to_string(self.value.capabilities.size()) +
           " caps)";
  });
}

void define_matcher(py::class_<MatcherObject>& cls) {
  cls.def(py::init([](py::handle capabilities) {
            auto self = std::make_unique<MatcherObject>();
            // The whole argument is converted before the first agent is registered, so a wrong
            // element raises before the matcher holds anything. Agents go in by list order, and
            // that order matters because a search reports the first agent that fits. An empty list
            // gives a matcher that finds nothing.
            for (CapabilityObject* entry : instances_arg<CapabilityObject>(capability_class, "capabilities", capabilities))
              self->value.register_agent(entry->value);
            return self;
          }),
          py::arg("capabilities"),
          signature_doc("__init__", "self, capabilities").c_str());
  cls.def(
      "find_exact_match",
      [](MatcherObject& self, py::handle capability) -> py::object {
        // Finding nothing is a normal outcome and gives None; only an argument of the wrong type
        // raises.
        auto match = self.value.find_exact_match(text_arg("capability", capability));
        if (!match) return py::none();
        py::dict out;
        // A fixed tag, since this method reports no other kind of match.
        out["match_type"] = to_py_str("exact");
        out["agent_name"] = to_py_str(match->agent_name);
        out["capabilities"] = str_list(match->capabilities);
        return out;
      },
      py::arg("capability"),
      signature_doc("find_exact_match", "$self, capability",
                    "The first registered agent offering exactly this capability, or None.")
          .c_str());
  cls.def(
      "decide_spawn",
      [](MatcherObject&, py::handle subtask, py::handle budget_remaining_pct, py::handle has_capability_match,
         py::handle config) {
        // The decision does not consult the registered agents, which is why the matcher parameter
        // has no name. Whether a capability matched is taken from the caller's flag, so the caller
        // has to do that search first, for example with find_exact_match. The subtask and config
        // references point into the Python arguments, which stay alive for the length of the call.
        const ma::Subtask& s = instance_argument<SubtaskObject>(subtask_class, "subtask", subtask).value;
        const double budget = f64_arg("budget_remaining_pct", budget_remaining_pct);
        const bool matched = bool_arg("has_capability_match", has_capability_match);
        const ma::SpawnPolicyConfig& policy =
            instance_argument<SpawnPolicyObject>(spawn_policy_class, "config", config).value;
        return to_py_str(ma::spawn_decision_name(ma::decide_spawn(s, budget, matched, policy)));
      },
      py::arg("subtask"), py::arg("budget_remaining_pct"), py::arg("has_capability_match"), py::arg("config"),
      signature_doc("decide_spawn", "$self, subtask, budget_remaining_pct, has_capability_match, config",
                    "\"spawn\" or \"inline\" for the subtask.")
          .c_str());
}

void check_unit(const char* name, double value) {
  // Written as a negated range test so that NaN is refused too: both comparisons are false for
  // NaN, the negation is true and the error is raised. A test for value < 0.0 or value > 1.0 would
  // let NaN through. Both ends are allowed, so 0.0 and 1.0 pass while 1.5 raises.
  if (!(value >= 0.0 && value <= 1.0)) {
    throw_python(PyExc_ValueError,
                 std::string(name) + " out of range: " + plain_float(value) + " (must be within [0.0, 1.0])");
  }
}

void define_spawn_policy(py::class_<SpawnPolicyObject>& cls) {
  cls.def(py::init([](py::handle complexity_threshold, py::handle tool_count_threshold, py::handle min_budget_pct) {
            auto self = std::make_unique<SpawnPolicyObject>();
            ma::SpawnPolicyConfig& c = self->value;
            c.complexity_threshold = f64_arg("complexity_threshold", complexity_threshold);
            c.tool_count_threshold = u64_arg("tool_count_threshold", tool_count_threshold);
            c.min_budget_pct = f64_arg("min_budget_pct", min_budget_pct);
            // The range checks run after all three conversions, so an argument of the wrong type
            // is reported ahead of one that is out of range. The tool count is a whole number and
            // not a fraction, so it is not held to the unit range.
            check_unit("complexity_threshold", c.complexity_threshold);
            check_unit("min_budget_pct", c.min_budget_pct);
            return self;
          }),
          py::arg("complexity_threshold") = 0.5, py::arg("tool_count_threshold") = 3,
          py::arg("min_budget_pct") = 0.10,
          signature_doc("__init__", "self, complexity_threshold=0.5, tool_count_threshold=3, min_budget_pct=0.10").c_str());
  cls.def_property_readonly("complexity_threshold",
                            [](SpawnPolicyObject& self) { return self.value.complexity_threshold; });
  cls.def_property_readonly("tool_count_threshold",
                            [](SpawnPolicyObject& self) { return self.value.tool_count_threshold; });
  cls.def_property_readonly("min_budget_pct", [](SpawnPolicyObject& self) { return self.value.min_budget_pct; });
  define_repr(cls, [](SpawnPolicyObject& self) {
    return "OrchSpawnPolicyConfig(complexity=" + plain_float(self.value.complexity_threshold) +
           ", tools=" + std::to_string(self.value.tool_count_threshold) +
           ", budget=" + plain_float(self.value.min_budget_pct) + ")";
  });
}

// ---- the lifecycle manager ---------------------------------------------------------------

template <typename T>
T lifecycle_or_raise(std::expected<T, mec::ExecutorError>&& result) {
  // Unwraps a manager result: the value is handed on, and an error becomes a Python exception,
  // with RuntimeError as the type this file passes for manager errors. The manager calls that can
  // fail go through here, so the methods below never handle an error value themselves.
  return executor_or_raise(std::move(result), PyExc_RuntimeError);
}

void define_manager(py::class_<LifecycleManagerObject>& cls) {
  cls.def(py::init([] {
    auto self = std::make_unique<LifecycleManagerObject>();
    // Held by shared_ptr, so code that takes its own copy of the pointer can go on using the
    // manager after the Python object is gone.
    self->manager = std::make_shared<ma::AgentLifecycleManager>();
    return self;
  }),
          signature_doc("__init__", "self").c_str());
  cls.def(
      "spawn_for_node",
      [](LifecycleManagerObject& self, py::handle node_id, py::handle spec_id, py::handle parent_id) {
        // All the arguments are converted and the parent id is parsed before the manager is
        // called, so a bad argument leaves no agent behind.
        std::string node = text_arg("node_id", node_id);
        std::string spec = text_arg("spec_id", spec_id);
        std::optional<std::string> parent_text = optional_text_arg("parent_id", parent_id);
        std::optional<core::Uuid> parent;
        // Without a parent id the optional stays empty and the agent is spawned with no parent. An
        // empty string is not the same as None: it is still parsed as an id.
        if (parent_text) parent = parse_uuid(*parent_text);
        return uuid_text(lifecycle_or_raise(self.manager->spawn_for_node(node, spec, parent)));
      },
      py::arg("node_id"), py::arg("spec_id"), py::arg("parent_id") = py::none(),
      signature_doc("spawn_for_node", "$self, node_id, spec_id, parent_id=None",
                    "Registers a pending agent for the plan node and returns its id.")
          .c_str());
  cls.def(
      "transition",
      [](LifecycleManagerObject& self, py::handle agent_id, py::handle state) {
        std::string id_text = text_arg("agent_id", agent_id);
        // A copy is taken on purpose: it is moved into the manager below, and the caller's state
        // object must stay usable, for instance to move several agents to the same state.
        ma::LifecycleState target = instance_argument<StateObject>(state_class, "state", state).value;
        // The id is parsed only now, after both argument types were checked, so a state of the
        // wrong type is reported ahead of a malformed id.
        lifecycle_or_raise(self.manager->transition(parse_uuid(id_text), std::move(target)));
      },
      py::arg("agent_id"), py::arg("state"),
      signature_doc("transition", "$self, agent_id, state", "Moves an active agent to the state.").c_str());
  cls.def(
      "terminate",
      [](LifecycleManagerObject& self, py::handle agent_id, py::handle reason) {
        std::string id_text = text_arg("agent_id", agent_id);
        std::string why = text_arg("reason", reason);
        // The manager ends the whole subtree in one call and hands back the ids below the given
        // agent. The agent's own id is not among them, so ending an agent without children returns
        // an empty list.
        auto descendants = lifecycle_or_raise(self.manager->terminate(parse_uuid(id_text), why));
        py::list out;
        for (const core::Uuid& id : descendants) out.append(uuid_text(id));
        return out;
      },
      py::arg("agent_id"), py::arg("reason"),
      signature_doc("terminate", "$self, agent_id, reason",
                    "Terminates the agent and all its descendants; returns the descendants' ids.")
          .c_str());
  cls.def(
      "get_record",
      [](LifecycleManagerObject& self, py::handle agent_id) -> py::object {
        auto record = self.manager->get_record(uuid_argument("agent_id", agent_id));
        // An id the manager does not know gives None here and not an exception, so Python code can
        // use this method to test whether an agent exists.
        if (!record) return py::none();
        return make_value<RecordObject>(record_class, std::move(*record));
      },
      py::arg("agent_id"), signature_doc("get_record", "$self, agent_id", "A copy of the agent's record, or None.").c_str());
  cls.def(
      "count_active", [](LifecycleManagerObject& self) { return self.manager->count_active(); },
      signature_doc("count_active", "$self", "Agents pending, running or waiting.").c_str());
  cls.def(
      "count_total", [](LifecycleManagerObject& self) { return self.manager->count_total(); },
      signature_doc("count_total", "$self", "Every agent ever spawned.").c_str());
  define_repr(cls, [](LifecycleManagerObject& self) {
    // Active agents are part of the total, and ended ones stay in it: after three spawns and the
    // termination of one childless agent, this prints active=2, total=3.
    const std::size_t active = self.manager->count_active();
    const std::size_t total = self.manager->count_total();
    return "OrchAgentLifecycleManager(active=" + std::to_string(active) + ", total=" + std::to_string(total) + ")";
  });
}

// No constructor is defined, because a record only makes sense as something read from a manager;
// get_record creates the instances. The properties have no setters, so Python cannot change a
// snapshot.
void define_record(py::class_<RecordObject>& cls) {
  cls.def_property_readonly("agent_id", [](RecordObject& self) { return uuid_text(self.value.agent_id); });
  cls.def_property_readonly("node_id", [](RecordObject& self) { return to_py_str(self.value.node_id); });
  cls.def_property_readonly("spec_id", [](RecordObject& self) { return to_py_str(self.value.spec_id); });
  cls.def_property_readonly("parent_id", [](RecordObject& self) -> py::object {
    // None marks an agent that was spawned without a parent.
    if (!self.value.parent_id) return py::none();
    return uuid_text(*self.value.parent_id);
  });
  cls.def_property_readonly("children", [](RecordObject& self) {
    // A new list is built on each read, so changing it in Python does not alter the record.
    py::list out;
    for (const core::Uuid& id : self.value.children) out.append(uuid_text(id));
    return out;
  });
  cls.def_property_readonly("spawned_at", [](RecordObject& self) { return time_text(self.value.spawned_at); });
  define_repr(cls, [](RecordObject& self) {
    return "OrchAgentRecord(agent=" + self.value.agent_id.hyphenated() + ", node='" + self.value.node_id +
           "', spec='" + self.value.spec_id + "')";
  });
}

void define_state(py::class_<StateObject>& cls) {
  cls.def(py::init([](py::handle variant, py::handle detail) {
            std::string text = text_arg("variant", variant);
            // A missing detail and an empty one are treated alike from here on.
            std::string extra = optional_text_arg("detail", detail).value_or("");
            using K = ma::LifecycleState::Kind;
            // The accepted spellings. A new state needs an entry here before Python can construct
            // it, besides its Kind in the engine.
            static constexpr std::pair<std::string_view, K> kStates[] = {
                {"pending", K::Pending},     {"running", K::Running}, {"waiting", K::Waiting},
                {"completed", K::Completed}, {"failed", K::Failed},   {"terminated", K::Terminated}};
            for (const auto& [name, kind] : kStates) {
              // The comparison is exact, so 'Running' or ' running' matches no entry and ends in
              // the ValueError below.
              if (name != text) continue;
              auto self = std::make_unique<StateObject>();
              self->value.kind = kind;
              // Only the two states that carry a reason keep the detail. With 'failed' and
              // 'timeout' the text is stored; with 'running' and 'timeout' it is ignored without
              // an error.
              if (kind == K::Failed || kind == K::Terminated) self->value.detail = std::move(extra);
              return self;
            }
            // Reached only when no table entry matched, since a match returns from inside the
            // loop. The message repeats the text as the caller gave it.
            throw_python(PyExc_ValueError, "unknown lifecycle state: '" + text + "'");
          }),
          py::arg("variant"), py::arg("detail") = py::none(),
          signature_doc("__init__", "self, variant, detail=None").c_str());
  cls.def_property_readonly("variant", [](StateObject& self) { return to_py_str(self.value.text()); });
  cls.def_property_readonly("is_terminal", [](StateObject& self) { return self.value.is_terminal(); });
  define_repr(cls, [](StateObject& self) { return "OrchLifecycleState('" + std::string(self.value.text()) + "')"; });
}

// ---- delegation result -------------------------------------------------------------------

void define_delegate_result(py::class_<DelegateResultObject>& cls) {
  cls.def(py::init([](py::handle outputs, py::handle cost_usd, py::handle success) {
            // Stays empty when outputs is None, and the result then has an empty map. A value that
            // is not a dict is refused here, before cost and success are looked at.
            std::optional<py::dict> given;
            if (!outputs.is_none()) given = argument("outputs", [&] { return extract_dict(outputs); });
            auto self = std::make_unique<DelegateResultObject>();
            self->cost_usd = f64_arg("cost_usd", cost_usd);
            self->success = bool_arg("success", success);
            if (given) {
              // Python's own json module does the conversion, so its rules apply: a value it
              // cannot serialise, such as a set, raises from dumps, and a key such as the integer
              // 1 turns into the string "1".
              std::string text = extract_string(cached_module(PyModuleId::Json).attr("dumps")(*given));
              // Only the top level is split up; each value stays one piece of JSON text. For {"a":
              // [1, 2], "b": {"c": 3}} the map gets two entries, the list under "a" and the whole
              // inner object under "b".
              auto map = core::record_from_json<std::map<std::string, core::JsonText>>(text);
              if (!map) throw_python(PyExc_ValueError, "invalid outputs dict: " + map.error().to_string());
              self->outputs = std::move(*map);
            }
            return self;
          }),
          py::arg("outputs") = py::none(), py::arg("cost_usd") = 0.0, py::arg("success") = true,
          signature_doc("__init__", "self, outputs=None, cost_usd=0.0, success=True").c_str());
  cls.def_property_readonly("outputs", [](DelegateResultObject& self) {
    // Python objects are rebuilt from the stored JSON on each read, so changing the returned dict
    // does not change the result object. A value also comes back in its JSON form: a tuple passed
    // to the constructor reads as a list.
    return cached_module(PyModuleId::Json).attr("loads")(to_py_str(core::record_to_json(self.outputs)));
  });
  cls.def_property_readonly("cost_usd", [](DelegateResultObject& self) { return self.cost_usd; });
  cls.def_property_readonly("success", [](DelegateResultObject& self) { return self.success; });
  define_repr(cls, [](DelegateResultObject& self) {
    // Prints how many output keys there are and leaves the contents out, so large outputs do not
    // end up in logs through the repr.
    return "OrchDelegateResult(success=" + std::string(bool_text(self.success)) +
           ", cost_usd=" + plain_float(self.cost_usd) + ", outputs_keys=" + std::to_string(self.outputs.size()) + ")";
  });
}

// ---- decisions and agent context ---------------------------------------------------------

py::object decision_object(ma::OrchestrationDecision decision) {
  // The common last step of the static methods below: each converts its arguments, builds the
  // engine value and passes it here to be wrapped.
  return make_value<DecisionObject>(orchestration_decision_class, std::move(decision));
}

// There is no constructor; Python code makes a decision through the static method of its category,
// so a decision always has the fields that category needs.
void define_decision(py::class_<DecisionObject>& cls) {
  using D = ma::OrchestrationDecision;
  cls.def_static(
      "decomposition",
      [](py::handle subtask_count) { return decision_object(D::decomposition(u64_arg("subtask_count", subtask_count))); },
      py::arg("subtask_count"), signature_doc("decomposition", "subtask_count").c_str());
  cls.def_static(
      "design",
      [](py::handle subtask_description, py::handle is_novel) {
        // Converted in its own statement because C++ does not fix the order in which call
        // arguments are evaluated. With both conversions inside the call below, it would be open
        // which error is raised when both arguments are wrong.
        std::string description = text_arg("subtask_description", subtask_description);
        return decision_object(D::design(std::move(description), bool_arg("is_novel", is_novel)));
      },
      py::arg("subtask_description"), py::arg("is_novel"),
      signature_doc("design", "subtask_description, is_novel").c_str());
  cls.def_static(
      "recomposition",
      [](py::handle strategy, py::handle action_count) {
        // Converted ahead of the count for the same reason as in design: a wrong strategy is
        // reported first.
        std::string text = text_arg("strategy", strategy);
        return decision_object(D::recomposition(std::move(text), u64_arg("action_count", action_count)));
      },
      py::arg("strategy"), py::arg("action_count"), signature_doc("recomposition", "strategy, action_count").c_str());
  cls.def_static(
      "context_injection",
      [](py::handle method, py::handle selected_key_count) {
        std::string text = text_arg("method", method);
        return decision_object(D::context_injection(std::move(text), u64_arg("selected_key_count", selected_key_count)));
      },
      py::arg("method"), py::arg("selected_key_count"),
      signature_doc("context_injection", "method, selected_key_count").c_str());
  cls.def_static(
      "escalation", [](py::handle action) { return decision_object(D::escalation(text_arg("action", action))); },
      py::arg("action"), signature_doc("escalation", "action").c_str());
  // The plain display text; the repr wraps the same text in the class name and quotes.
  cls.def("__str__", [](DecisionObject& self) { return to_py_str(self.value.display()); });
  define_repr(cls, [](DecisionObject& self) { return "OrchOrchestrationDecision('" + self.value.display() + "')"; });
}

void define_agent_context(py::class_<AgentContextObject>& cls) {
  cls.def(py::init([](py::handle effective_clearance, py::handle daily_spending_usd) {
            // Only the type is checked here. The level name itself is parsed after the spending
            // check, so a call with both an unknown level and an infinite amount reports the
            // amount.
            std::string level = text_arg("effective_clearance", effective_clearance);
            auto self = std::make_unique<AgentContextObject>();
            self->daily_spending_usd = f64_arg("daily_spending_usd", daily_spending_usd);
            // NaN compares false with any limit and an infinity swamps any sum, so neither can
            // serve as a spending figure.
            if (!std::isfinite(self->daily_spending_usd)) {
              throw_python(PyExc_ValueError, "daily_spending_usd must be finite (not NaN or Inf)");
            }
            self->clearance = parse_classification_level(level);
            return self;
          }),
          py::arg("effective_clearance"), py::arg("daily_spending_usd") = 0.0,
          signature_doc("__init__", "self, effective_clearance, daily_spending_usd=0.0").c_str());
  cls.def_property_readonly("daily_spending_usd", [](AgentContextObject& self) { return self.daily_spending_usd; });
  define_repr(cls, [](AgentContextObject& self) {
    // The clearance has no property of its own, so the repr is where Python code can see which
    // level was parsed.
    return "OrchAgentContext(clearance=" + std::string(zelk::classification_debug_name(self.clearance)) +
           ", daily_spending=" + plain_float(self.daily_spending_usd) + ")";
  });
}

}  // namespace

// This and the functions after it follow one pattern: they pair a class slot with its docstring
// and with the define function that adds the members. The wrapper type, the slot and the define
// function must belong together.
py::handle designed_agent_spec_type(py::module_ m) {
  return orch_class<SpecObject>(
      spec_class, m,
      signature_doc("OrchDesignedAgentSpec", "name, description, capabilities, tool_ids=None, system_prompt=None, "
                                             "is_novel=False",
                    "A designed agent specification with its JSON form."),
      define_spec);
}
py::handle agent_capability_type(py::module_ m) {
  return orch_class<CapabilityObject>(
      capability_class, m,
      signature_doc("OrchAgentCapability", "name, description, capabilities",
                    "A registered agent and the capabilities it offers."),
      define_capability);
}
py::handle capability_matcher_type(py::module_ m) {
  return orch_class<MatcherObject>(
      matcher_class, m,
      signature_doc("OrchCapabilityMatcher", "capabilities",
                    "Finds registered agents by capability and decides between spawning and inline work."),
      define_matcher);
}
py::handle spawn_policy_config_type(py::module_ m) {
  return orch_class<SpawnPolicyObject>(
      spawn_policy_class, m,
      signature_doc("OrchSpawnPolicyConfig", "complexity_threshold=0.5, tool_count_threshold=3, min_budget_pct=0.10",
                    "Thresholds of the spawn-or-inline decision."),
      define_spawn_policy);
}
py::handle lifecycle_manager_type(py::module_ m) {
  return orch_class<LifecycleManagerObject>(
      lifecycle_manager_class, m,
      signature_doc("OrchAgentLifecycleManager", "",
                    "The agents spawned for plan nodes, their states and cascade termination."),
      define_manager);
}
py::handle agent_record_type(py::module_ m) {
  // The last argument is false for the two classes that define no constructor, this one and the
  // decision class. Both also pass a plain docstring, as there is no constructor signature to
  // show.
  return orch_class<RecordObject>(record_class, m, "A snapshot of one spawned agent's record.", define_record, false);
}
py::handle lifecycle_state_type(py::module_ m) {
  return orch_class<StateObject>(
      state_class, m,
      signature_doc("OrchLifecycleState", "variant, detail=None",
                    "An agent lifecycle state: pending, running, waiting, completed, failed, terminated."),
      define_state);
}
py::handle delegate_result_type(py::module_ m) {
  return orch_class<DelegateResultObject>(
      delegate_result_class, m,
      signature_doc("OrchDelegateResult", "outputs=None, cost_usd=0.0, success=True",
                    "The outcome of a governed delegation: outputs, cost and success."),
      define_delegate_result);
}
py::handle orchestration_decision_type(py::module_ m) {
  // The docstring shows the static methods in place of a constructor signature, because they are
  // how Python code creates a decision.
  return orch_class<DecisionObject>(
      orchestration_decision_class, m,
      "The five categories of LLM-driven orchestration decisions.\n\nExample:\n"
      "    OrchOrchestrationDecision.decomposition(3)\n"
      "    OrchOrchestrationDecision.design(\"parse CSV\", True)\n"
      "    OrchOrchestrationDecision.recomposition(\"Replace\", 2)\n"
      "    OrchOrchestrationDecision.context_injection(\"Semantic\", 4)\n"
      "    OrchOrchestrationDecision.escalation(\"Retry\")",
      define_decision, false);
}
py::handle agent_context_type(py::module_ m) {
  return orch_class<AgentContextObject>(
      agent_context_class, m,
      signature_doc("OrchAgentContext", "effective_clearance, daily_spending_usd=0.0",
                    "Agent governance context for MCP bridge evaluation.\n\nArgs:\n    effective_clearance: "
                    "Clearance level name.\n    daily_spending_usd: Cumulative daily spending in USD."),
      define_agent_context);
}

// Wraps an engine result for Python without going through the constructor, and so without its JSON
// conversion: the engine already holds the outputs as JSON text per key. The parameter is taken by
// value so the map can be moved out of it; a caller that no longer needs its result should pass it
// with std::move to avoid copying the outputs.
py::object make_delegate_result(morvel_agents::DelegateResult result) {
  auto object = std::make_unique<DelegateResultObject>();
  object->outputs = std::move(result.outputs);
  object->cost_usd = result.cost_usd;
  object->success = result.success;
  return make_object(delegate_result_class, std::move(object));
}

}  // namespace rudivir::python::orch_area
