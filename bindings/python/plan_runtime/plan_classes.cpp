// Plans of agent tasks: Plan, PlanNode, PlanEdge and PlanNodeOutput; the plan's
// lifecycle (PlanState), why and where it was suspended (SuspensionReason,
// SuspensionRecord), and the PlanEvent of a running plan.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvel/plan_event.h"
#include "morvel/plan_validation.h"
#include "plan_runtime/plan_area.h"
#include "toolkit/sequence.h"
#include "trust_directory/envelope_class.h"

namespace rudivir::python::plan_area {

// Gives Python the plan graph and the records around it. Scripts build nodes and edges, copy them
// into a Plan with add_node and add_edge, ask validate for findings, and read state, suspension
// and nodes back as copies. Since values cross by copy, changing a node after add_node, or one
// returned by get_node, does not alter the plan. Plan and PlanNode have methods that change them
// and guard access with a BorrowFlag; the other classes here offer no mutating method and carry
// none. The *_type functions at the end register each class once in its cell, which the make_
// helpers then use.
ClassType suspension_reason_class{"SuspensionReason"};
// This cell and the one above are declared extern in plan_area.h, so they must stay outside the
// unnamed namespace; inside it they would be different variables and the declared ones would have
// no definition.
ClassType plan_class{"Plan"};

namespace {

// add_input changes a node after construction, hence the flag. Python's node and the one stored in
// a plan are separate values, so this flag does not protect the plan's copy.
struct NodeObject {
  morvel::PlanNode value;
  BorrowFlag borrow;
};
// Holds no flag because an edge is complete when its static method returns and has only getters
// afterwards. Adding a method that changes it would call for one.
struct EdgeObject {
  morvel::PlanEdge value;
};
struct OutputObject {
  morvel::PlanNodeOutput value;
};
struct PlanStateObject {
  morvel::PlanState value;
};
// Holds its own copies of the reason and node lists, so it stays as captured while the plan moves
// on.
struct RecordObject {
  morvel::SuspensionRecord value;
};
struct EventObject {
  morvel::PlanEvent value;
};

// These cells are private to this translation unit; code elsewhere gets at the classes through the
// *_type functions.
ClassType plan_node_class{"PlanNode"};
ClassType plan_edge_class{"PlanEdge"};
ClassType plan_node_output_class{"PlanNodeOutput"};
ClassType plan_state_class{"PlanState"};
ClassType suspension_record_class{"SuspensionRecord"};
ClassType plan_event_class{"PlanEvent"};

// Gives an owned string that the records can store, and labels conversion errors with the
// parameter `name`.
std::string text(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// The JSON a record writes, as Python data with the keys of every object in order.
py::object json_text_data(const std::string& json) { return json_value_to_py(unwrap(core::JsonText::parse(json))); }

// The switch has no default label, so a compiler that checks switches can point out an enumerator
// added later.
std::string_view edge_type_name(morvel::EdgeType type) {
  switch (type) {
    case morvel::EdgeType::DataDependency: return "DataDependency";
    case morvel::EdgeType::CompletionDependency: return "CompletionDependency";
    case morvel::EdgeType::CoStart: return "CoStart";
  }
  // Reached only when the value is none of the three enumerators.
  return "DataDependency";
}

// The variant's index picks the name, so the tag table has to list its entries in the same order
// as the variant's alternatives.
std::string_view reason_kind(const morvel::SuspensionReason& reason) {
  return core::TaggedTraits<morvel::SuspensionReason>::tags[reason.index()];
}

// ---- SuspensionReason ---------------------------------------------------------------

py::object make_reason(morvel::SuspensionReason reason) {
  // The reason is moved into an object of its own, so a caller passing an lvalue, as the record's
  // getter does, hands out a copy.
  return make_value<SuspensionReasonObject>(suspension_reason_class, std::move(reason));
}

// One static method for each kind of reason. Three of them only convert texts, while
// budget_exceeded goes through a checked maker because its number can be refused.
void define_reason(py::class_<SuspensionReasonObject>& cls) {
  namespace sr = morvel::suspension_reason;
  cls.def_static(
      "human_approval_gate",
      [](py::handle held_node, py::handle reason) {
        sr::HumanApprovalGate r;
        r.held_node = text("held_node", held_node);
        r.reason = text("reason", reason);
        return make_reason(std::move(r));
      },
      py::arg("held_node"), py::arg("reason"),
      signature_doc("human_approval_gate", "held_node, reason", "A node waits in the held zone for an approver.")
          .c_str());
  cls.def_static(
      "circuit_breaker_tripped",
      [](py::handle breaker_id, py::handle triggering_node) {
        sr::CircuitBreakerTripped r;
        r.breaker_id = text("breaker_id", breaker_id);
        r.triggering_node = text("triggering_node", triggering_node);
        return make_reason(std::move(r));
      },
      py::arg("breaker_id"), py::arg("triggering_node"),
      signature_doc("circuit_breaker_tripped", "breaker_id, triggering_node",
                    "A downstream dependency's circuit breaker tripped.")
          .c_str());
  cls.def_static(
      "budget_exceeded",
      [](py::handle dimension, py::handle usage_pct, py::handle triggering_node) {
        // The three arguments are converted in parameter order before the maker sees them, so a
        // wrong type raises TypeError ahead of a complaint about the value.
        std::string dim = text("dimension", dimension);
        double usage = argument("usage_pct", [&] { return extract_f64(usage_pct); });
        std::string node = text("triggering_node", triggering_node);
        // The maker returns either a reason or an error. Filling the struct directly, as the other
        // factories do, would bypass its check.
        auto reason = morvel::make_budget_exceeded(std::move(dim), usage, std::move(node));
        if (!reason) throw_python(PyExc_ValueError, reason.error());
        return make_reason(std::move(*reason));
      },
      py::arg("dimension"), py::arg("usage_pct"), py::arg("triggering_node"),
      signature_doc("budget_exceeded", "dimension, usage_pct, triggering_node",
                    "An envelope dimension reached its threshold.")
          .c_str());
  cls.def_static(
      "explicit_cancellation",
      [](py::handle reason, py::handle resume_hint) {
        sr::ExplicitCancellation r;
        r.reason = text("reason", reason);
        r.resume_hint = text("resume_hint", resume_hint);
        return make_reason(std::move(r));
      },
      py::arg("reason"), py::arg("resume_hint"),
      signature_doc("explicit_cancellation", "reason, resume_hint", "A graceful pause with a hint on resuming.")
          .c_str());
  cls.def_property_readonly(
      "kind", [](SuspensionReasonObject& self) { return to_py_str(reason_kind(self.value)); }, "The kind tag.");
  // The dict is made by writing the JSON text and parsing it again, so to_dict and to_json cannot
  // drift apart in their fields. The price is a full write and parse on each call.
  cls.def(
      "to_dict", [](SuspensionReasonObject& self) { return json_text_data(morvel::to_json(self.value)); },
      signature_doc("to_dict", "$self", "The kind and the fields as a dict.").c_str());
  cls.def(
      "to_json", [](SuspensionReasonObject& self) { return to_py_str(morvel::to_json(self.value)); },
      signature_doc("to_json", "$self", "The reason as JSON text.").c_str());
  cls.def_static(
      "from_json", [](py::handle s) { return make_reason(from_json_argument(s, morvel::suspension_reason_from_json)); },
      py::arg("s"), signature_doc("from_json", "s", "Reads a reason from JSON text.").c_str());
  define_repr(cls, [](SuspensionReasonObject& self) {
    return "SuspensionReason(kind=" + std::string(reason_kind(self.value)) + ")";
  });
}

// ---- PlanState ------------------------------------------------------------------------

py::object make_plan_state(morvel::PlanState state) {
  return make_value<PlanStateObject>(plan_state_class, std::move(state));
}

// States are plain values for Python: five come without data, completed and failed carry some.
// Making one does not move a plan, since Plan exposes its state only for reading.
void define_plan_state(py::class_<PlanStateObject>& cls) {
  namespace ps = morvel::plan_state;
  // The state is captured by value and copied again on each call, so the registered method stays
  // reusable and does not refer to this function's locals.
  auto unit = [&cls](const char* name, morvel::PlanState state, const char* doc) {
    cls.def_static(name, [state] { return make_plan_state(state); }, signature_doc(name, "", doc).c_str());
  };
  unit("draft", ps::Draft{}, "Draft.");
  unit("validated", ps::Validated{}, "Validated.");
  unit("executing", ps::Executing{}, "Executing.");
  // This state is made without a reason. Why and where a plan stopped is kept in the
  // SuspensionRecord that the plan holds beside its state.
  unit("suspended", ps::Suspended{}, "Suspended.");
  unit("cancelled", ps::Cancelled{}, "Cancelled.");
  cls.def_static(
      "completed",
      [](py::handle results) {
        // PyDict_Check accepts dict and its subclasses but no other mapping, and it must come
        // first because the conversion below expects a dict.
        if (!PyDict_Check(results.ptr())) throw_python(PyExc_TypeError, "results must be a dict");
        return make_plan_state(ps::Completed{py_dict_to_json_map(results)});
      },
      py::arg("results"), signature_doc("completed", "results", "Completed with each node's result.").c_str());
  cls.def_static(
      "failed",
      [](py::handle failed_nodes) {
        ps::Failed state;
        // Reads a sequence of names without comparing them to a plan; a state has no plan to look
        // them up in.
        state.failed_nodes = argument("failed_nodes", [&] { return extract_str_sequence(failed_nodes); });
        return make_plan_state(std::move(state));
      },
      py::arg("failed_nodes"), signature_doc("failed", "failed_nodes", "Failed, naming the failed nodes.").c_str());
  cls.def_property_readonly(
      "label", [](PlanStateObject& self) { return to_py_str(morvel::label(self.value)); }, "The state's name.");
  cls.def_property_readonly(
      "is_terminal", [](PlanStateObject& self) { return morvel::is_terminal(self.value); },
      "True for Completed, Failed and Cancelled.");
  cls.def(
      "can_transition_to",
      [](PlanStateObject& self, py::handle target) {
        // Only asks the question: neither state changes. `target` must be a PlanState object, so
        // passing a label as str raises TypeError.
        return morvel::can_transition_to(
            self.value, instance_argument<PlanStateObject>(plan_state_class, "target", target).value);
      },
      py::arg("target"),
      signature_doc("can_transition_to", "$self, target", "Whether the move to `target` is allowed.").c_str());
  cls.def(
      "to_json", [](PlanStateObject& self) { return to_py_str(morvel::to_json(self.value)); },
      signature_doc("to_json", "$self", "The state as JSON text.").c_str());
  cls.def_static(
      "from_json", [](py::handle s) { return make_plan_state(from_json_argument(s, morvel::plan_state_from_json)); },
      py::arg("s"), signature_doc("from_json", "s", "Reads a state from JSON text.").c_str());
  // Prints the label alone; the results of a completed state and the node names of a failed one
  // are visible through to_json.
  define_repr(cls, [](PlanStateObject& self) { return "PlanState(" + std::string(morvel::label(self.value)) + ")"; });
}

// ---- SuspensionRecord -----------------------------------------------------------------

py::object make_record(morvel::SuspensionRecord record) {
  return make_value<RecordObject>(suspension_record_class, std::move(record));
}

// Records come from a live plan or from JSON text and are read-only afterwards. There is no
// constructor that would take the node lists from the caller.
void define_record(py::class_<RecordObject>& cls) {
  cls.def_static(
      "from_plan",
      [](py::handle reason, py::handle plan) {
        // Copied out of the Python object because the capture below consumes its reason; the
        // caller's object stays usable.
        morvel::SuspensionReason r =
            instance_argument<SuspensionReasonObject>(suspension_reason_class, "reason", reason).value;
        PlanObject& p = instance_argument<PlanObject>(plan_class, "plan", plan);
        // Held while the node lists are gathered, so the three lists describe the same moment of
        // the plan. The record is only returned; this lambda does not attach it to the plan.
        SharedBorrow borrow(p.borrow);
        return make_record(morvel::capture_suspension(std::move(r), p.value));
      },
      py::arg("reason"), py::arg("plan"),
      signature_doc("from_plan", "reason, plan",
                    "The plan's execution frontier now (running, ready and pending nodes) with the reason.")
          .c_str());
  cls.def_static(
      "from_json", [](py::handle s) { return make_record(from_json_argument(s, morvel::suspension_record_from_json)); },
      py::arg("s"), signature_doc("from_json", "s", "Reads a record from JSON text.").c_str());
  cls.def(
      "to_json", [](RecordObject& self) { return to_py_str(morvel::to_json(self.value)); },
      signature_doc("to_json", "$self", "The record as JSON text.").c_str());
  cls.def_property_readonly(
      "reason", [](RecordObject& self) { return make_reason(self.value.reason); }, "A copy of the reason.");
  cls.def_property_readonly(
      "suspended_at", [](RecordObject& self) { return time_text(self.value.suspended_at); },
      "When the plan was suspended (RFC 3339).");
  // Each access builds a new Python list, so appending to the result does not alter the record.
  // The same holds for the ready and pending lists.
  cls.def_property_readonly(
      "running_nodes", [](RecordObject& self) { return str_list(self.value.running_nodes); }, "Running node ids.");
  cls.def_property_readonly(
      "ready_nodes", [](RecordObject& self) { return str_list(self.value.ready_nodes); }, "Ready node ids.");
  cls.def_property_readonly(
      "pending_nodes", [](RecordObject& self) { return str_list(self.value.pending_nodes); }, "Pending node ids.");
  cls.def_property_readonly(
      "resume_context",
      [](RecordObject& self) -> py::object {
        // The optional must be tested before it is dereferenced; the explicit return type lets
        // both branches return different Python types.
        if (!self.value.resume_context) return py::none();
        return json_value_to_py(*self.value.resume_context);
      },
      "The caller's resume context, or None.");
  // Prints list sizes, not ids, to stay short for large plans: two running, no ready and three
  // pending nodes end in "running=2, ready=0, pending=3)".
  define_repr(cls, [](RecordObject& self) {
    const morvel::SuspensionRecord& r = self.value;
    return "SuspensionRecord(reason=" + std::string(reason_kind(r.reason)) +
           ", running=" + std::to_string(r.running_nodes.size()) + ", ready=" + std::to_string(r.ready_nodes.size()) +
           ", pending=" + std::to_string(r.pending_nodes.size()) + ")";
  });
}

// ---- PlanNodeOutput, PlanEdge, PlanNode ---------------------------------------------------

void define_output(py::class_<OutputObject>& cls) {
  // pybind11 takes over the returned unique_ptr. If the second text fails to convert, the pointer
  // frees the half-filled object and Python gets only the error.
  cls.def(py::init([](py::handle source_node, py::handle output_key) {
            auto self = std::make_unique<OutputObject>();
            self->value.source_node = text("source_node", source_node);
            self->value.output_key = text("output_key", output_key);
            return self;
          }),
          py::arg("source_node"), py::arg("output_key"),
          signature_doc("__init__", "self, source_node, output_key").c_str());
  cls.def_property_readonly(
      "source_node", [](OutputObject& self) { return to_py_str(self.value.source_node); }, "The producing node.");
  cls.def_property_readonly(
      "output_key", [](OutputObject& self) { return to_py_str(self.value.output_key); },
      "The key within that node's output.");
  define_repr(cls, [](OutputObject& self) {
    // Joins node and key with a dot: node "fetch" with key "rows" prints
    // PlanNodeOutput(fetch.rows). The parts are not escaped, so the text is for reading and not
    // for parsing back.
    return "PlanNodeOutput(" + self.value.source_node + "." + self.value.output_key + ")";
  });
  // Two references built separately compare equal when their records do. Defining equality this
  // way also makes them unhashable, so they cannot be dict keys or set members.
  define_value_equality(cls, [](OutputObject& a, OutputObject& b) { return a.value == b.value; });
}

// The static methods differ only in the edge type, so one local helper registers all three and the
// argument handling cannot diverge between them.
void define_edge(py::class_<EdgeObject>& cls) {
  auto constructor = [&cls](const char* name, morvel::EdgeType type, const char* doc) {
    cls.def_static(
        name,
        [type](py::handle from_node, py::handle to_node) {
          // The ids are plain texts and are not looked up, so an edge can be made before its nodes
          // exist.
          morvel::PlanEdge edge;
          edge.from = text("from_node", from_node);
          edge.to = text("to_node", to_node);
          edge.edge_type = type;
          return make_value<EdgeObject>(plan_edge_class, std::move(edge));
        },
        py::arg("from_node"), py::arg("to_node"), signature_doc(name, "from_node, to_node", doc).c_str());
  };
  // Direction matters: data("a", "b") makes b wait for a and prints as PlanEdge(a -> b,
  // type=DataDependency).
  constructor("data", morvel::EdgeType::DataDependency, "The target starts once the source completed successfully.");
  constructor("completion", morvel::EdgeType::CompletionDependency,
              "The target starts once the source completed, whatever the outcome.");
  constructor("co_start", morvel::EdgeType::CoStart, "The target starts when the source starts.");
  cls.def_property_readonly(
      "from_node", [](EdgeObject& self) { return to_py_str(self.value.from); }, "The source node id.");
  cls.def_property_readonly(
      "to_node", [](EdgeObject& self) { return to_py_str(self.value.to); }, "The target node id.");
  cls.def_property_readonly(
      "edge_type", [](EdgeObject& self) { return to_py_str(edge_type_name(self.value.edge_type)); },
      "\"DataDependency\", \"CompletionDependency\" or \"CoStart\".");
  define_repr(cls, [](EdgeObject& self) {
    return "PlanEdge(" + self.value.from + " -> " + self.value.to +
           ", type=" + std::string(edge_type_name(self.value.edge_type)) + ")";
  });
}

// Takes the node by value: get_node passes the stored one and thereby copies it. The new object
// starts with a fresh borrow flag, unrelated to the plan's.
py::object make_node(morvel::PlanNode node) {
  auto object = std::make_unique<NodeObject>();
  object->value = std::move(node);
  return make_object(plan_node_class, std::move(object));
}

// Python sets the id, spec, optional mark and inputs; state, instance id and retry count have
// getters only and start at the defaults of morvel::PlanNode.
void define_node(py::class_<NodeObject>& cls) {
  cls.def(py::init([](py::handle node_id, py::handle agent_spec, py::handle optional) {
            auto self = std::make_unique<NodeObject>();
            self->value.node_id = text("node_id", node_id);
            // The spec is copied into the node, so the AgentSpec object and the node are
            // independent from here on.
            self->value.agent_spec = instance_argument<AgentSpecObject>(agent_spec_class, "agent_spec", agent_spec).value;
            self->value.optional = argument("optional", [&] { return extract_bool(optional); });
            return self;
          }),
          py::arg("node_id"), py::arg("agent_spec"), py::arg("optional") = false,
          signature_doc("__init__", "self, node_id, agent_spec, optional=False").c_str());
  cls.def(
      "add_input",
      [](NodeObject& self, py::handle key, py::handle source) {
        ExclusiveBorrow borrow(self.borrow);
        // Key and source are both converted before the map is touched, so a failed call leaves the
        // inputs as they were.
        std::string k = text("key", key);
        morvel::PlanNodeOutput output = instance_argument<OutputObject>(plan_node_output_class, "source", source).value;
        // A repeated key replaces the earlier source: mapping "x" to a's output and then to b's
        // leaves only b's. The source node's existence is not checked, as a node knows no plan.
        self.value.input_mapping.insert_or_assign(std::move(k), std::move(output));
      },
      py::arg("key"), py::arg("source"),
      signature_doc("add_input", "$self, key, source", "Maps a local input key to another node's output.").c_str());
  // Wraps each getter in the shared borrow so that a property added through it cannot forget to
  // take one. `get` must return an object that no longer depends on the node, because the borrow
  // ends with the call.
  auto read = [&cls](const char* name, const char* doc, auto get) {
    cls.def_property_readonly(
        name,
        [get](NodeObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          return get(self.value);
        },
        doc);
  };
  read("node_id", "The node id.", [](const morvel::PlanNode& n) { return to_py_str(n.node_id); });
  read("spec_id", "The agent spec's id.", [](const morvel::PlanNode& n) { return to_py_str(n.agent_spec.spec_id); });
  read("optional", "Whether the node is optional.", [](const morvel::PlanNode& n) { return py::bool_(n.optional); });
  read("state", "The node state's name.", [](const morvel::PlanNode& n) { return to_py_str(morvel::label(n.state)); });
  read("is_terminal", "True for Completed, Failed and Skipped.",
       [](const morvel::PlanNode& n) { return py::bool_(morvel::is_terminal(n.state)); });
  // The explicit return type is needed: the branches yield None and a str, and a lambda cannot
  // deduce one type from both.
  read("instance_id", "The spawned instance's UUID, or None.", [](const morvel::PlanNode& n) -> py::object {
    if (!n.instance_id) return py::none();
    return uuid_text(*n.instance_id);
  });
  read("retry_count", "The retry count.", [](const morvel::PlanNode& n) { return py::int_(n.retry_count); });
  // The optional mark prints in lower case as true or false, unlike Python's own True and False.
  define_repr(cls, [](NodeObject& self) {
    SharedBorrow borrow(self.borrow);
    return "PlanNode(id=" + self.value.node_id + ", state=" + std::string(morvel::label(self.value.state)) +
           ", optional=" + (self.value.optional ? "true" : "false") + ")";
  });
}

// ---- Plan ---------------------------------------------------------------------------------

py::object make_plan(morvel::Plan plan) {
  // No id or time is stamped here, so a plan read from JSON keeps what the reader gave it; only
  // the Python constructor creates a new identity.
  auto object = std::make_unique<PlanObject>();
  object->value = std::move(plan);
  return make_object(plan_class, std::move(object));
}

// Methods that change the plan hold its ExclusiveBorrow, and those that read it hold a
// SharedBorrow, for their whole body. Arguments with flags of their own are borrowed separately.
void define_plan(py::class_<PlanObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle envelope, py::handle gradient) {
            std::string plan_name = text("name", name);
            // A null pointer stands for None. The pointers refer to objects owned by Python, which
            // the caller keeps alive for the length of the constructor call.
            ConstraintEnvelopeObject* env = envelope.is_none() ? nullptr : &envelope_argument("envelope", envelope);
            PlanGradientObject* grad =
                gradient.is_none() ? nullptr
                                   : &instance_argument<PlanGradientObject>(plan_gradient_class, "gradient", gradient);
            // The plan is created only after all three arguments were accepted, so a type error
            // costs no half-built object.
            auto self = std::make_unique<PlanObject>();
            morvel::Plan& p = self->value;
            p.name = std::move(plan_name);
            // The borrow covers just the copy. Afterwards the plan has its own envelope, and
            // changes to the caller's object do not reach it; without an envelope the default of
            // morvel::Plan stays.
            if (env != nullptr) {
              SharedBorrow borrow(env->borrow);
              p.envelope = env->value;
            }
            // Copied under its own borrow like the envelope, so one gradient object can serve
            // several plans without linking them.
            if (grad != nullptr) {
              SharedBorrow borrow(grad->borrow);
              p.gradient = grad->value;
            }
            p.created_at = core::Timestamp::now();
            // Copied instead of reading the clock twice, so a new plan has exactly equal times and
            // does not look modified.
            p.modified_at = p.created_at;
            // Can throw when the system's random source fails; the unique_ptr then frees the plan.
            p.plan_id = new_id();
            return self;
          }),
          py::arg("name"), py::arg("envelope") = py::none(), py::arg("gradient") = py::none(),
          signature_doc("__init__", "self, name, envelope=None, gradient=None").c_str());
  cls.def(
      "add_node",
      [](PlanObject& self, py::handle node) {
        ExclusiveBorrow borrow(self.borrow);
        NodeObject& n = instance_argument<NodeObject>(plan_node_class, "node", node);
        // Declared outside the inner scope so that it outlives the node's borrow. The node is
        // released as soon as it is copied, and only then is the plan changed.
        morvel::PlanNode copy;
        {
          SharedBorrow node_borrow(n.borrow);
          copy = n.value;
        }
        // The plan may refuse the node; its error text becomes a ValueError, and the caller's node
        // is untouched because only the copy was given away.
        if (auto ok = self.value.add_node(std::move(copy)); !ok) throw_python(PyExc_ValueError, ok.error().to_string());
      },
      py::arg("node"), signature_doc("add_node", "$self, node", "Adds a copy of the node under its id.").c_str());
  cls.def(
      "add_edge",
      [](PlanObject& self, py::handle edge) {
        ExclusiveBorrow borrow(self.borrow);
        // Unlike add_node this reports no refusal. Edges may therefore be added before their
        // nodes, and structural problems surface when validate is called.
        self.value.add_edge(instance_argument<EdgeObject>(plan_edge_class, "edge", edge).value);
      },
      py::arg("edge"), signature_doc("add_edge", "$self, edge", "Appends a copy of the edge (unchecked).").c_str());
  cls.def(
      "get_node",
      [](PlanObject& self, py::handle node_id) -> py::object {
        SharedBorrow borrow(self.borrow);
        std::string_view id = argument("node_id", [&] { return extract_str(node_id); });
        // The borrow above must last until the copy is made, since the iterator points into the
        // plan's map.
        auto it = self.value.nodes.find(id);
        // An unknown id is an ordinary answer and gives None; only an argument of the wrong type
        // raises.
        if (it == self.value.nodes.end()) return py::none();
        return make_node(it->second);
      },
      py::arg("node_id"), signature_doc("get_node", "$self, node_id", "A copy of the node, or None.").c_str());
  cls.def(
      "node_ids",
      [](PlanObject& self) {
        SharedBorrow borrow(self.borrow);
        std::vector<std::string> ids;
        ids.reserve(self.value.nodes.size());
        // Sorting comes from the map alone, and byte order is not numeric order: "n10" comes
        // before "n2" because "1" sorts below "2".
        for (const auto& [id, node] : self.value.nodes) ids.push_back(id);  // the map keeps byte order
        return str_list(ids);
      },
      signature_doc("node_ids", "$self", "Every node id, sorted.").c_str());
  // Static, so the plan arrives as an argument and needs the same type check and borrow as any
  // other. Findings are returned as texts and not raised, which lets a caller see them all at
  // once.
  cls.def_static(
      "validate",
      [](py::handle plan) {
        PlanObject& p = instance_argument<PlanObject>(plan_class, "plan", plan);
        SharedBorrow borrow(p.borrow);
        std::vector<morvel::ValidationError> findings = morvel::validate_plan_dag(p.value);
        // The list is created at full length with unset slots, so the loop must fill each index
        // before the list is handed to Python.
        py::list out(findings.size());
        for (std::size_t i = 0; i < findings.size(); ++i) out[i] = to_py_str(findings[i].to_string());
        return out;
      },
      py::arg("plan"),
      signature_doc("validate", "plan", "The plan's structural findings, \"[INV-PLAN-0n] message\"; empty when sound.")
          .c_str());
  cls.def(
      "to_json",
      [](PlanObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(morvel::to_json(self.value));
      },
      signature_doc("to_json", "$self", "The plan as JSON text.").c_str());
  // Reading does not call validate_plan_dag, so a plan that parses can still have findings;
  // callers that need a sound graph must run validate themselves.
  cls.def_static(
      "from_json", [](py::handle s) { return make_plan(from_json_argument(s, morvel::plan_from_json)); },
      py::arg("s"), signature_doc("from_json", "s", "Reads a plan from JSON text, exactly as written.").c_str());
  // Same pattern as for nodes: the shared borrow lives in one place, and `get` returns an
  // independent Python object before it is released.
  auto read = [&cls](const char* name, const char* doc, auto get) {
    cls.def_property_readonly(
        name,
        [get](PlanObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          return get(self.value);
        },
        doc);
  };
  read("plan_id", "The plan's UUID.", [](const morvel::Plan& p) { return uuid_text(p.plan_id); });
  read("name", "The plan's name.", [](const morvel::Plan& p) { return to_py_str(p.name); });
  read("node_count", "The number of nodes.", [](const morvel::Plan& p) { return py::int_(p.nodes.size()); });
  read("edge_count", "The number of edges.", [](const morvel::Plan& p) { return py::int_(p.edges.size()); });
  // Looks at nodes only. A plan that was given one edge and no node reports edge_count 1 and
  // is_empty True.
  read("is_empty", "True when the plan has no nodes.", [](const morvel::Plan& p) { return py::bool_(p.nodes.empty()); });
  // make_plan_state takes its argument by value, so Python holds a snapshot that does not follow
  // later changes of the plan. There is no setter.
  read("state", "A copy of the plan state.", [](const morvel::Plan& p) { return make_plan_state(p.state); });
  // The record is copied out of the optional, so it stays valid after the plan changes or is
  // destroyed.
  read("suspension", "A copy of the suspension record, or None.", [](const morvel::Plan& p) -> py::object {
    if (!p.suspension) return py::none();
    return make_record(*p.suspension);
  });
  // Builds the text from counts and the state label while the borrow is held, so the numbers
  // belong to one moment of the plan.
  define_repr(cls, [](PlanObject& self) {
    SharedBorrow borrow(self.borrow);
    const morvel::Plan& p = self.value;
    return "Plan(name=" + p.name + ", nodes=" + std::to_string(p.nodes.size()) +
           ", edges=" + std::to_string(p.edges.size()) + ", state=" + std::string(morvel::label(p.state)) + ")";
  });
}

// ---- PlanEvent ----------------------------------------------------------------------------

void define_event(py::class_<EventObject>& cls) {
  // Events have no factory for single kinds here; from Python they are made by reading JSON text.
  cls.def_static(
      "from_json",
      [](py::handle s) { return make_value<EventObject>(plan_event_class, from_json_argument(s, morvel::plan_event_from_json)); },
      py::arg("s"), signature_doc("from_json", "s", "Reads an event from JSON text.").c_str());
  cls.def_property_readonly(
      "kind", [](EventObject& self) { return to_py_str(morvel::kind(self.value)); }, "The event's kind.");
  cls.def_property_readonly(
      "is_governance_critical", [](EventObject& self) { return morvel::is_governance_critical(self.value); },
      "True for the kinds a stream must deliver: NodeHeld, NodeBudgetUndetermined, NodeBlocked, PlanFailed.");
  cls.def(
      "to_json", [](EventObject& self) { return to_py_str(morvel::to_json(self.value)); },
      signature_doc("to_json", "$self", "The event as JSON text.").c_str());
  // Goes through the JSON text like the reason's to_dict, so both forms of an event agree. The
  // result is not necessarily a dict, and callers should test its type before indexing.
  cls.def(
      "to_dict", [](EventObject& self) { return json_text_data(morvel::to_json(self.value)); },
      signature_doc("to_dict", "$self", "The event as Python data (the kind name for kinds without payload).")
          .c_str());
  define_repr(cls, [](EventObject& self) {
    return "PlanEvent(kind=" + std::string(morvel::kind(self.value)) +
           ", governance_critical=" + (morvel::is_governance_critical(self.value) ? "true" : "false") + ")";
  });
}

}  // namespace

// `false` forbids direct construction, so each reason made in Python comes from a factory that
// sets exactly one kind, or from JSON text.
py::handle suspension_reason_type(py::module_ module) {
  return final_class<SuspensionReasonObject>(suspension_reason_class, module,
                                             "Why a plan was suspended: one of four kinds, each with its fields.",
                                             define_reason, false);
}

py::handle plan_state_type(py::module_ module) {
  return final_class<PlanStateObject>(plan_state_class, module, "The lifecycle state of a plan.", define_plan_state,
                                      false);
}

py::handle suspension_record_type(py::module_ module) {
  return final_class<RecordObject>(suspension_record_class, module,
                                   "Why a plan was suspended, when, and its execution frontier at that moment.",
                                   define_record, false);
}

// `true` keeps the constructor that define_output registers. The class text starts with the
// signature because this class is called directly.
py::handle plan_node_output_type(py::module_ module) {
  return final_class<OutputObject>(plan_node_output_class, module,
                                   signature_doc("PlanNodeOutput", "source_node, output_key",
                                                 "A reference to one output of another node."),
                                   define_output, true);
}

py::handle plan_edge_type(py::module_ module) {
  return final_class<EdgeObject>(plan_edge_class, module, "A dependency between two plan nodes.", define_edge, false);
}

// Constructible like PlanNodeOutput. The flag and the py::init in define_node belong together:
// with `false` the constructor would be forbidden.
py::handle plan_node_type(py::module_ module) {
  return final_class<NodeObject>(
      plan_node_class, module,
      signature_doc("PlanNode", "node_id, agent_spec, optional=False", "One agent task of a plan."), define_node, true);
}

// get_node, state and suspension return PlanNode, PlanState and SuspensionRecord objects. Those
// types must exist before their first instance, so their *_type functions have to run before these
// members are used.
py::handle plan_type(py::module_ module) {
  return final_class<PlanObject>(
      plan_class, module,
      signature_doc("Plan", "name, envelope=None, gradient=None",
                    "A directed graph of agent tasks with dependency edges, bounded by a constraint envelope\n"
                    "and steered by a plan gradient."),
      define_plan, true);
}

// Construction is blocked, which leaves from_json as the entry for events; the wrapped value can
// then be read but not changed.
py::handle plan_event_type(py::module_ module) {
  return final_class<EventObject>(plan_event_class, module, "An event of plan execution, of one of seventeen kinds.",
                                  define_event, false);
}

}  // namespace rudivir::python::plan_area
