// AgentSpec (the blueprint of an agent), AgentInstance (one running agent) and
// AgentState (its lifecycle state with the legal changes).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan_runtime/plan_area.h"
#include "toolkit/sequence.h"
#include "trust_directory/envelope_class.h"

namespace rudivir::python::plan_area {

// Defined outside the unnamed namespace, so other source files can link to it; the two ClassType
// objects below are used only in this file.
ClassType agent_spec_class{"AgentSpec"};

namespace {

struct AgentStateObject {
  morvel::AgentState value;
};
// The value can change through transition_to and set_parent, so each method that touches it from
// Python takes the borrow first: exclusive for those two, shared for the reads. AgentStateObject
// has no such flag because none of its methods changes its value.
struct InstanceObject {
  morvel::AgentInstance value;
  BorrowFlag borrow;
};

ClassType agent_state_class{"AgentState"};
ClassType agent_instance_class{"AgentInstance"};

// None gives a default-constructed envelope. Otherwise the native value is copied while the shared
// borrow is held, since the return value is built before the borrow is destroyed. The spec or
// instance that receives the copy does not see later changes to the Python object.
trust_directory::ConstraintEnvelope envelope_copy(std::string_view name, py::handle envelope) {
  if (envelope.is_none()) return {};
  ConstraintEnvelopeObject& object = envelope_argument(name, envelope);
  SharedBorrow borrow(object.borrow);
  return object.value;
}

void define_spec(py::class_<AgentSpecObject>& cls) {
  cls.def(py::init([](py::handle spec_id, py::handle name, py::handle envelope, py::handle description,
                      py::handle capabilities, py::handle tool_ids, py::handle max_children, py::handle max_depth,
                      py::handle max_lifetime_secs, py::handle metadata) {
            // The spec is filled field by field and handed to pybind11 only at the end, so an
            // exception from any argument destroys the half-built spec and Python gets no object.
            // An optional argument left as None is skipped and its field keeps the default of
            // morvel::AgentSpec.
            auto self = std::make_unique<AgentSpecObject>();
            morvel::AgentSpec& s = self->value;
            s.spec_id = argument("spec_id", [&] { return extract_string(spec_id); });
            s.name = argument("name", [&] { return extract_string(name); });
            // Only checks the type and drops the result; the copy is taken further down. A wrong
            // envelope is thus reported before a wrong description or any later argument, while
            // the copied value is the one the envelope holds after those arguments were converted.
            if (!envelope.is_none()) (void)envelope_argument("envelope", envelope);
            if (!description.is_none()) s.description = argument("description", [&] { return extract_string(description); });
            if (!capabilities.is_none()) {
              s.capabilities = argument("capabilities", [&] { return extract_str_sequence(capabilities); });
            }
            if (!tool_ids.is_none()) s.tool_ids = argument("tool_ids", [&] { return extract_str_sequence(tool_ids); });
            if (!max_children.is_none()) s.max_children = argument("max_children", [&] { return extract_u64(max_children); });
            if (!max_depth.is_none()) s.max_depth = argument("max_depth", [&] { return extract_u64(max_depth); });
            // Held in a local because the work is split: the float is extracted in parameter
            // order, but its conversion to a duration waits until metadata has been checked. If
            // metadata is not a dict and the lifetime cannot be converted either, the metadata
            // error is the one raised.
            std::optional<double> lifetime;
            if (!max_lifetime_secs.is_none()) {
              lifetime = argument("max_lifetime_secs", [&] { return extract_f64(max_lifetime_secs); });
            }
            std::optional<py::dict> meta;
            if (!metadata.is_none()) meta = argument("metadata", [&] { return extract_dict(metadata); });
            s.envelope = envelope_copy("envelope", envelope);
            if (lifetime) s.max_lifetime = secs_to_duration("max_lifetime_secs", *lifetime);
            if (meta) s.metadata = py_dict_to_json_map(*meta);
            return self;
          }),
          py::arg("spec_id"), py::arg("name"), py::arg("envelope") = py::none(), py::arg("description") = py::none(),
          py::arg("capabilities") = py::none(), py::arg("tool_ids") = py::none(), py::arg("max_children") = py::none(),
          py::arg("max_depth") = py::none(), py::arg("max_lifetime_secs") = py::none(),
          py::arg("metadata") = py::none(),
          signature_doc("__init__",
                        "self, spec_id, name, envelope=None, description=None, capabilities=None, tool_ids=None, "
                        "max_children=None, max_depth=None, max_lifetime_secs=None, metadata=None")
              .c_str());
  cls.def_property_readonly(
      "spec_id", [](AgentSpecObject& self) { return to_py_str(self.value.spec_id); }, "The spec's identifier.");
  cls.def_property_readonly(
      "name", [](AgentSpecObject& self) { return to_py_str(self.value.name); }, "The human-readable name.");
  cls.def_property_readonly(
      "description", [](AgentSpecObject& self) { return to_py_str(self.value.description); }, "The description.");
  cls.def_property_readonly(
      "capabilities", [](AgentSpecObject& self) { return str_list(self.value.capabilities); }, "The capabilities.");
  cls.def_property_readonly(
      "tool_ids", [](AgentSpecObject& self) { return str_list(self.value.tool_ids); }, "The tool identifiers.");
  cls.def_property_readonly(
      "envelope", [](AgentSpecObject& self) { return make_constraint_envelope(self.value.envelope); },
      "A copy of the constraint envelope.");
  cls.def_property_readonly(
      "max_children", [](AgentSpecObject& self) { return optional_u64(self.value.max_children); },
      "The maximum number of children, or None.");
  cls.def_property_readonly(
      "max_depth", [](AgentSpecObject& self) { return optional_u64(self.value.max_depth); },
      "The maximum delegation depth, or None.");
  cls.def_property_readonly(
      "max_lifetime_secs",
      [](AgentSpecObject& self) -> py::object {
        // Presence decides, not the number: a stored duration of zero gives 0.0, and only an unset
        // limit gives None.
        if (!self.value.max_lifetime) return py::none();
        return py::float_(duration_secs(*self.value.max_lifetime));
      },
      "The maximum lifetime in seconds, or None.");
  cls.def_property_readonly(
      "metadata",
      [](AgentSpecObject& self) {
        // Builds a new dict from the stored values on each read. An assignment such as
        // spec.metadata["a"] = 1 changes only that temporary dict, and the next read shows the
        // stored values again.
        py::dict out;
        for (const auto& [key, value] : self.value.metadata) out[to_py_str(key)] = json_value_to_py(value);
        return out;
      },
      "A copy of the metadata.");
  cls.def(
      "to_json", [](AgentSpecObject& self) { return to_py_str(morvel::to_json(self.value)); },
      signature_doc("to_json", "$self", "The spec as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle s) {
        return make_value<AgentSpecObject>(agent_spec_class, from_json_argument(s, morvel::agent_spec_from_json));
      },
      py::arg("s"), signature_doc("from_json", "s", "Reads a spec from JSON text.").c_str());
  define_repr(cls, [](AgentSpecObject& self) {
    return "AgentSpec(id=" + self.value.spec_id + ", name=" + self.value.name + ")";
  });
}

// The static factories, from_json and the instance's state property all create their Python
// objects here. The state is taken by value, so the new object shares nothing with the caller's
// variable.
py::object make_state(morvel::AgentState state) {
  return make_value<AgentStateObject>(agent_state_class, std::move(state));
}

// The reference points into the Python object passed in, so it may be used only while the caller
// holds that argument. can_transition_to and transition_to both finish with it before they return.
const morvel::AgentState& state_argument(std::string_view name, py::handle object) {
  return instance_argument<AgentStateObject>(agent_state_class, name, object).value;
}

// Adds no constructor: Python code makes a state through the static methods below, which take an
// argument only where the state carries a payload.
void define_state(py::class_<AgentStateObject>& cls) {
  using namespace morvel;
  // Registers a static method without arguments that returns a fixed state. The state is captured
  // by value because the inner lambda lives on in the class after define_state has returned. Each
  // call passes a copy to make_state, so callers get separate objects.
  auto unit = [&cls](const char* name, AgentState state, const char* doc) {
    cls.def_static(name, [state] { return make_state(state); }, signature_doc(name, "", doc).c_str());
  };
  unit("pending", agent_state::Pending{}, "Pending.");
  unit("running", agent_state::Running{}, "Running.");
  unit("waiting_child_agent", agent_state::Waiting{wait_reason::ChildAgent{}}, "Waiting for a child agent.");
  unit("waiting_human_approval", agent_state::Waiting{wait_reason::HumanApproval{}}, "Waiting for human approval.");
  unit("waiting_external_resource", agent_state::Waiting{wait_reason::ExternalResource{}},
       "Waiting for an external resource.");
  unit("waiting_resource_availability", agent_state::Waiting{wait_reason::ResourceAvailability{}},
       "Waiting for resources to become available.");
  unit("terminated_cancelled", agent_state::Terminated{termination_reason::Cancelled{}}, "Terminated: cancelled.");
  unit("terminated_timeout", agent_state::Terminated{termination_reason::Timeout{}}, "Terminated: timed out.");
  unit("terminated_parent", agent_state::Terminated{termination_reason::ParentTerminated{}},
       "Terminated: the parent was terminated.");
  // The Python result is converted to a JSON value at once, so later changes to the Python object
  // do not reach the state.
  cls.def_static(
      "completed", [](py::handle result) { return make_state(agent_state::Completed{py_object_to_json_value(result)}); },
      py::arg("result"), signature_doc("completed", "result", "Completed with a result.").c_str());
  cls.def_static(
      "failed",
      [](py::handle error) {
        return make_state(agent_state::Failed{argument("error", [&] { return extract_string(error); })});
      },
      py::arg("error"), signature_doc("failed", "error", "Failed with an error text.").c_str());
  cls.def_static(
      "terminated_budget_exhausted",
      [](py::handle dimension) {
        std::string name = argument("dimension", [&] { return extract_string(dimension); });
        return make_state(agent_state::Terminated{termination_reason::BudgetExhausted{std::move(name)}});
      },
      py::arg("dimension"),
      signature_doc("terminated_budget_exhausted", "dimension", "Terminated: a budget dimension ran out.").c_str());
  cls.def_property_readonly(
      "label", [](AgentStateObject& self) { return to_py_str(morvel::label(self.value)); }, "The state's name.");
  cls.def_property_readonly(
      "is_terminal", [](AgentStateObject& self) { return morvel::is_terminal(self.value); },
      "True for Completed, Failed and Terminated.");
  cls.def(
      "can_transition_to",
      [](AgentStateObject& self, py::handle target) {
        return morvel::can_transition_to(self.value, state_argument("target", target));
      },
      py::arg("target"),
      signature_doc("can_transition_to", "$self, target", "Whether the move to `target` is allowed.").c_str());
  cls.def(
      "to_json", [](AgentStateObject& self) { return to_py_str(morvel::to_json(self.value)); },
      signature_doc("to_json", "$self", "The state as JSON text.").c_str());
  cls.def_static(
      "from_json", [](py::handle s) { return make_state(from_json_argument(s, morvel::agent_state_from_json)); },
      py::arg("s"), signature_doc("from_json", "s", "Reads a state from JSON text.").c_str());
  define_repr(cls, [](AgentStateObject& self) { return "AgentState(" + std::string(morvel::label(self.value)) + ")"; });
  // Compares the native values, so AgentState.pending() == AgentState.pending() holds although
  // each call creates a different object.
  define_value_equality(cls, [](AgentStateObject& a, AgentStateObject& b) { return a.value == b.value; });
}

// Wraps a finished native instance for from_spec and from_json. The wrapper is created first and
// the value moved into it, so the borrow flag starts fresh.
py::object make_instance(morvel::AgentInstance instance) {
  auto object = std::make_unique<InstanceObject>();
  object->value = std::move(instance);
  return make_object(agent_instance_class, std::move(object));
}

// Sets what __init__ and from_spec have in common: a fresh id, the card name and the creation
// time. Fields not set here, such as state and parent_instance_id, keep the defaults of
// morvel::AgentInstance. from_json does not come through here; its values come from the parser.
morvel::AgentInstance new_instance(std::string card_name) {
  morvel::AgentInstance instance;
  instance.instance_id = new_id();
  instance.agent_card_name = std::move(card_name);
  instance.created_at = core::Timestamp::now();
  return instance;
}

void define_instance(py::class_<InstanceObject>& cls) {
  cls.def(py::init([](py::handle agent_card_name) {
            auto self = std::make_unique<InstanceObject>();
            self->value = new_instance(argument("agent_card_name", [&] { return extract_string(agent_card_name); }));
            return self;
          }),
          py::arg("agent_card_name"), signature_doc("__init__", "self, agent_card_name").c_str());
  cls.def_static(
      "from_spec",
      [](py::handle spec_id, py::handle agent_card_name, py::handle envelope) {
        // Each argument is converted before new_instance runs, so a bad one raises before an id or
        // a creation time is taken. The spec_id is stored as plain text and no AgentSpec is looked
        // up, so the envelope has to be passed separately.
        std::string spec = argument("spec_id", [&] { return extract_string(spec_id); });
        std::string card = argument("agent_card_name", [&] { return extract_string(agent_card_name); });
        trust_directory::ConstraintEnvelope active = envelope_copy("envelope", envelope);
        morvel::AgentInstance instance = new_instance(std::move(card));
        instance.spec_id = std::move(spec);
        instance.active_envelope = std::move(active);
        return make_instance(std::move(instance));
      },
      py::arg("spec_id"), py::arg("agent_card_name"), py::arg("envelope") = py::none(),
      signature_doc("from_spec", "spec_id, agent_card_name, envelope=None",
                    "A new instance of a spec, running under `envelope` (the default envelope when None).")
          .c_str());
  cls.def(
      "transition_to",
      [](InstanceObject& self, py::handle new_state) {
        // Taken before the argument is read and held until the change is done, so the check and
        // the change happen under one borrow. It is a local object, so it also ends when
        // throw_python leaves the lambda.
        ExclusiveBorrow borrow(self.borrow);
        // This refers to the argument's own value. The state property returns a copy, so
        // inst.transition_to(inst.state) does not alias the state being changed.
        const morvel::AgentState& next = state_argument("new_state", new_state);
        if (auto ok = self.value.transition_to(next); !ok) throw_python(PyExc_RuntimeError, ok.error().to_string());
      },
      py::arg("new_state"),
      signature_doc("transition_to", "$self, new_state",
                    "Moves to `new_state`; RuntimeError when the move is not allowed.")
          .c_str());
  cls.def(
      "set_parent",
      [](InstanceObject& self, py::handle parent_id) {
        ExclusiveBorrow borrow(self.borrow);
        // If uuid_argument raises, the assignment does not happen and the previous parent stays.
        self.value.parent_instance_id = uuid_argument("parent_id", parent_id);
      },
      py::arg("parent_id"), signature_doc("set_parent", "$self, parent_id", "Sets the parent instance.").c_str());
  cls.def(
      "to_json",
      [](InstanceObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(morvel::to_json(self.value));
      },
      signature_doc("to_json", "$self", "The instance as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle s) { return make_instance(from_json_argument(s, morvel::agent_instance_from_json)); },
      py::arg("s"), signature_doc("from_json", "s", "Reads an instance from JSON text.").c_str());
  // Defines a read-only property whose getter runs under a shared borrow. The get function is
  // copied into the lambda, as the property outlives define_instance. It must return a finished
  // Python object rather than a reference into the instance, because the borrow ends when the
  // getter returns.
  auto read = [&cls](const char* name, const char* doc, auto get) {
    cls.def_property_readonly(
        name,
        [get](InstanceObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          return get(self.value);
        },
        doc);
  };
  read("instance_id", "The instance's UUID.", [](const morvel::AgentInstance& i) { return uuid_text(i.instance_id); });
  read("agent_card_name", "The agent card's name.",
       [](const morvel::AgentInstance& i) { return to_py_str(i.agent_card_name); });
  read("spec_id", "The spec's id (may be empty).", [](const morvel::AgentInstance& i) { return to_py_str(i.spec_id); });
  // This is a snapshot: a state fetched before transition_to still shows the old state afterwards.
  read("state", "A copy of the current state.", [](const morvel::AgentInstance& i) { return make_state(i.state); });
  read("is_terminal", "Whether the current state is terminal.",
       [](const morvel::AgentInstance& i) { return py::bool_(morvel::is_terminal(i.state)); });
  // The return type is spelled out because the two branches return different types.
  read("parent_instance_id", "The parent's UUID, or None.", [](const morvel::AgentInstance& i) -> py::object {
    if (!i.parent_instance_id) return py::none();
    return uuid_text(*i.parent_instance_id);
  });
  read("effective_max_depth", "The remaining delegation depth, or None.",
       [](const morvel::AgentInstance& i) { return optional_u64(i.effective_max_depth); });
  read("created_at", "When the instance was made (RFC 3339).",
       [](const morvel::AgentInstance& i) { return time_text(i.created_at); });
  define_repr(cls, [](InstanceObject& self) {
    SharedBorrow borrow(self.borrow);
    const morvel::AgentInstance& i = self.value;
    return "AgentInstance(id=" + i.instance_id.hyphenated() + ", card=" + i.agent_card_name +
           ", state=" + std::string(morvel::label(i.state)) + ")";
  });
}

}  // namespace

py::handle agent_spec_type(py::module_ module) {
  return final_class<AgentSpecObject>(
      agent_spec_class, module,
      signature_doc("AgentSpec",
                    "spec_id, name, envelope=None, description=None, capabilities=None, tool_ids=None, "
                    "max_children=None, max_depth=None, max_lifetime_secs=None, metadata=None",
                    "The blueprint of an agent: identity, capabilities, tools, constraint envelope and limits."),
      define_spec, true);
}

py::handle agent_state_type(py::module_ module) {
  // The last argument is false here and true for the two classes whose define functions add an
  // __init__.
  return final_class<AgentStateObject>(agent_state_class, module,
                                       "The lifecycle state of an agent instance, with its payload.", define_state,
                                       false);
}

py::handle agent_instance_type(py::module_ module) {
  return final_class<InstanceObject>(
      agent_instance_class, module,
      signature_doc("AgentInstance", "agent_card_name",
                    "One agent of the plan-execution runtime: identity, card, spec, parent, envelope and state."),
      define_instance, true);
}

}  // namespace rudivir::python::plan_area
