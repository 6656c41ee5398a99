// The planning values: subtasks, structured requests, research results, composed plans
// (nodes, edges, edge types), recomposition actions and results, diagnoses with their
// categories and recovery strategies.
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvel_agents/messages.h"
#include "morvel_agents/recovery.h"
#include "orchestration/orch_area.h"
#include "orchestration/orch_classes.h"

namespace rudivir::python::orch_area {

ClassType subtask_class{"OrchSubtask"};

namespace {

namespace ma = morvel_agents;
namespace mec = morvel_executor_core;

struct StructuredRequestObject {
  std::string user_message;
  core::JsonText schema;
  std::optional<std::string> system_prompt;
  std::uint32_t max_retries = 2;
  std::optional<std::string> model;
};
struct ResearchResultObject {
  ma::ResearchResult value;
};
struct EdgeTypeObject {
  ma::ComposedEdgeType value = ma::ComposedEdgeType::DataDependency;
};
struct EdgeObject {
  ma::ComposedEdge value;
};
struct NodeObject {
  ma::ComposedNode value;
};
struct PlanObject {
  ma::ComposedPlan value;
};
struct ActionObject {
  ma::RecompositionAction value;
};
struct RecompositionObject {
  ma::RecompositionResult value;
};
struct CategoryObject {
  ma::DiagnosisCategory value = ma::DiagnosisCategory::Transient;
};
struct StrategyObject {
  ma::RecoveryStrategy value = ma::RecoveryStrategy::Retry;
};
struct DiagnosisObject {
  ma::Diagnosis value;
};

ClassType structured_request_class{"OrchStructuredRequest"};
ClassType research_result_class{"OrchResearchResult"};
ClassType edge_type_class{"OrchComposedEdgeType"};
ClassType edge_class{"OrchComposedEdge"};
ClassType node_class{"OrchComposedNode"};
ClassType plan_class{"OrchComposedPlan"};
ClassType action_class{"OrchRecompositionAction"};
ClassType recomposition_class{"OrchRecompositionResult"};
ClassType category_class{"OrchDiagnosisCategory"};
ClassType strategy_class{"OrchRecoveryStrategy"};
ClassType diagnosis_class{"OrchDiagnosis"};

// ---- subtasks, structured requests, research results ---------------------------------

void define_subtask(py::class_<SubtaskObject>& cls) {
  cls.def(py::init([](py::handle description, py::handle capabilities, py::handle complexity,
                      py::handle dependencies, py::handle required_context_keys) {
            auto self = std::make_unique<SubtaskObject>();
            ma::Subtask& s = self->value;
            s.description = text_arg("description", description);
            s.capabilities = strs_arg("capabilities", capabilities);
            s.complexity = f64_arg("complexity", complexity);
            if (!dependencies.is_none()) {
              s.dependencies = argument("dependencies", [&] {
                std::vector<std::uint64_t> out;
                for (const py::object& item : sequence_items(dependencies)) out.push_back(extract_u64(item));
                return out;
              });
            }
            if (!required_context_keys.is_none()) s.required_context_keys = strs_arg("required_context_keys", required_context_keys);
            if (!(s.complexity >= 0.0 && s.complexity <= 1.0)) {
              throw_python(PyExc_ValueError, "complexity must be in [0.0, 1.0]");
            }
            return self;
          }),
          py::arg("description"), py::arg("capabilities"), py::arg("complexity"),
          py::arg("dependencies") = py::none(), py::arg("required_context_keys") = py::none(),
          signature_doc("__init__", "self, description, capabilities, complexity, dependencies=None, required_context_keys=None").c_str());
  cls.def_property_readonly("description", [](SubtaskObject& self) { return to_py_str(self.value.description); });
  cls.def_property_readonly("capabilities", [](SubtaskObject& self) { return str_list(self.value.capabilities); });
  cls.def_property_readonly("complexity", [](SubtaskObject& self) { return self.value.complexity; });
  cls.def_property_readonly("dependencies", [](SubtaskObject& self) {
    py::list out;
    for (std::uint64_t d : self.value.dependencies) out.append(py::int_(d));
    return out;
  });
  cls.def_property_readonly("required_context_keys",
                            [](SubtaskObject& self) { return str_list(self.value.required_context_keys); });
  define_repr(cls, [](SubtaskObject& self) {
    return "OrchSubtask('" + self.value.description + "', complexity=" + fixed_float(self.value.complexity, 2) + ")";
  });
}

void define_structured_request(py::class_<StructuredRequestObject>& cls) {
  cls.def(py::init([](py::handle user_message, py::handle response_schema_json, py::handle system_prompt,
                      py::handle max_retries, py::handle model) {
            auto self = std::make_unique<StructuredRequestObject>();
            self->user_message = text_arg("user_message", user_message);
            std::string schema = text_arg("response_schema_json", response_schema_json);
            self->system_prompt = optional_text_arg("system_prompt", system_prompt);
            self->max_retries = u32_arg("max_retries", max_retries);
            self->model = optional_text_arg("model", model);
            self->schema = json_arg("invalid schema JSON: ", schema);
            return self;
          }),
          py::arg("user_message"), py::arg("response_schema_json"), py::arg("system_prompt") = py::none(),
          py::arg("max_retries") = 2, py::arg("model") = py::none(),
          signature_doc("__init__", "self, user_message, response_schema_json, system_prompt=None, max_retries=2, model=None").c_str());
  cls.def_property_readonly("user_message",
                            [](StructuredRequestObject& self) { return to_py_str(self.user_message); });
  cls.def_property_readonly("response_schema_json",
                            [](StructuredRequestObject& self) { return to_py_str(self.schema.text()); });
  cls.def_property_readonly("system_prompt", [](StructuredRequestObject& self) -> py::object {
    if (!self.system_prompt) return py::none();
    return to_py_str(*self.system_prompt);
  });
  cls.def_property_readonly("max_retries", [](StructuredRequestObject& self) { return self.max_retries; });
  cls.def_property_readonly("model", [](StructuredRequestObject& self) -> py::object {
    if (!self.model) return py::none();
    return to_py_str(*self.model);
  });
  define_repr(cls, [](StructuredRequestObject& self) {
    return "OrchStructuredRequest(retries=" + std::to_string(self.max_retries) +
           ", model=" + debug_optional_str(self.model ? std::optional<std::string_view>(*self.model) : std::nullopt) +
           ")";
  });
}

void define_research_result(py::class_<ResearchResultObject>& cls) {
  cls.def(py::init([](py::handle sources, py::handle findings, py::handle synthesis) {
            auto self = std::make_unique<ResearchResultObject>();
            self->value.sources = strs_arg("sources", sources);
            self->value.findings = strs_arg("findings", findings);
            self->value.synthesis = text_arg("synthesis", synthesis);
            return self;
          }),
          py::arg("sources"), py::arg("findings"), py::arg("synthesis"),
          signature_doc("__init__", "self, sources, findings, synthesis").c_str());
  cls.def_property_readonly("sources", [](ResearchResultObject& self) { return str_list(self.value.sources); });
  cls.def_property_readonly("findings", [](ResearchResultObject& self) { return str_list(self.value.findings); });
  cls.def_property_readonly("synthesis", [](ResearchResultObject& self) { return to_py_str(self.value.synthesis); });
  cls.def(
      "to_json", [](ResearchResultObject& self) { return to_py_str(ma::to_json(self.value)); },
      signature_doc("to_json", "$self", "The result as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle json) {
        return make_value<ResearchResultObject>(research_result_class,
                                                json_or_raise(ma::research_result_from_json(json_text_arg(json))));
      },
      py::arg("json"), signature_doc("from_json", "json", "A research result read from JSON text.").c_str());
  define_repr(cls, [](ResearchResultObject& self) {
    return "OrchResearchResult(" + std::to_string(self.value.sources.size()) + " sources, " +
           std::to_string(self.value.findings.size()) + " findings)";
  });
}

// ---- composed plans --------------------------------------------------------------------

ma::ComposedEdgeType parse_edge_type(std::string_view text) {
  static constexpr std::string_view kNames[] = {"data", "data_dependency", "completion", "completion_dependency"};
  return parse_name("edge type", text, kNames) < 2 ? ma::ComposedEdgeType::DataDependency
                                                   : ma::ComposedEdgeType::CompletionDependency;
}

std::string_view edge_type_text(ma::ComposedEdgeType type) {
  return type == ma::ComposedEdgeType::DataDependency ? "data_dependency" : "completion_dependency";
}

void define_edge_type(py::class_<EdgeTypeObject>& cls) {
  cls.def(py::init([](py::handle name) {
            auto self = std::make_unique<EdgeTypeObject>();
            self->value = parse_edge_type(text_arg("name", name));
            return self;
          }),
          py::arg("name"),
          signature_doc("__init__", "self, name").c_str());
  cls.def_property_readonly("name", [](EdgeTypeObject& self) { return to_py_str(edge_type_text(self.value)); });
  define_repr(cls, [](EdgeTypeObject& self) {
    return "OrchComposedEdgeType('" + std::string(edge_type_text(self.value)) + "')";
  });
}

void define_edge(py::class_<EdgeObject>& cls) {
  cls.def(py::init([](py::handle from_node, py::handle to_node, py::handle edge_type) {
            auto self = std::make_unique<EdgeObject>();
            self->value.from_node = text_arg("from_node", from_node);
            self->value.to_node = text_arg("to_node", to_node);
            self->value.edge_type = parse_edge_type(text_arg("edge_type", edge_type));
            return self;
          }),
          py::arg("from_node"), py::arg("to_node"), py::arg("edge_type") = py::str("data_dependency"),
          signature_doc("__init__", "self, from_node, to_node, edge_type=\"data_dependency\"").c_str());
  cls.def_property_readonly("from_node", [](EdgeObject& self) { return to_py_str(self.value.from_node); });
  cls.def_property_readonly("to_node", [](EdgeObject& self) { return to_py_str(self.value.to_node); });
  cls.def_property_readonly(
      "edge_type", [](EdgeObject& self) { return make_value<EdgeTypeObject>(edge_type_class, self.value.edge_type); });
  define_repr(cls, [](EdgeObject& self) {
    return "OrchComposedEdge(" + self.value.from_node + " -> " + self.value.to_node + ")";
  });
}

void define_node(py::class_<NodeObject>& cls) {
  cls.def(py::init([](py::handle node_id, py::handle subtask_index, py::handle description, py::handle optional) {
            auto self = std::make_unique<NodeObject>();
            self->value.node_id = text_arg("node_id", node_id);
            self->value.subtask_index = u64_arg("subtask_index", subtask_index);
            self->value.description = text_arg("description", description);
            self->value.optional = bool_arg("optional", optional);
            return self;
          }),
          py::arg("node_id"), py::arg("subtask_index"), py::arg("description"), py::arg("optional") = false,
          signature_doc("__init__", "self, node_id, subtask_index, description, optional=False").c_str());
  cls.def_property_readonly("node_id", [](NodeObject& self) { return to_py_str(self.value.node_id); });
  cls.def_property_readonly("subtask_index", [](NodeObject& self) { return self.value.subtask_index; });
  cls.def_property_readonly("description", [](NodeObject& self) { return to_py_str(self.value.description); });
  cls.def_property_readonly("optional", [](NodeObject& self) { return self.value.optional; });
  define_repr(cls, [](NodeObject& self) {
    return "OrchComposedNode('" + self.value.node_id + "', optional=" + std::string(bool_text(self.value.optional)) +
           ")";
  });
}

void define_plan(py::class_<PlanObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle nodes, py::handle edges) {
            auto self = std::make_unique<PlanObject>();
            self->value.name = text_arg("name", name);
            for (NodeObject* node : instances_arg<NodeObject>(node_class, "nodes", nodes)) {
              self->value.nodes.push_back(node->value);
              self->value.nodes.back().agent_spec.reset();
            }
            for (EdgeObject* edge : instances_arg<EdgeObject>(edge_class, "edges", edges)) {
              self->value.edges.push_back(edge->value);
            }
            return self;
          }),
          py::arg("name"), py::arg("nodes"), py::arg("edges"),
          signature_doc("__init__", "self, name, nodes, edges").c_str());
  cls.def_property_readonly("name", [](PlanObject& self) { return to_py_str(self.value.name); });
  cls.def_property_readonly("nodes", [](PlanObject& self) {
    py::list out;
    for (const ma::ComposedNode& node : self.value.nodes) out.append(make_value<NodeObject>(node_class, node));
    return out;
  });
  cls.def_property_readonly("edges", [](PlanObject& self) {
    py::list out;
    for (const ma::ComposedEdge& edge : self.value.edges) out.append(make_value<EdgeObject>(edge_class, edge));
    return out;
  });
  cls.def(
      "to_json", [](PlanObject& self) { return to_py_str(ma::to_json(self.value)); },
      signature_doc("to_json", "$self", "The plan as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle json) {
        return make_value<PlanObject>(plan_class, json_or_raise(ma::composed_plan_from_json(json_text_arg(json))));
      },
      py::arg("json"), signature_doc("from_json", "json", "A plan read from JSON text.").c_str());
  define_repr(cls, [](PlanObject& self) {
    return "OrchComposedPlan('" + self.value.name + "', " + std::to_string(self.value.nodes.size()) + " nodes, " +
           std::to_string(self.value.edges.size()) + " edges)";
  });
}

// ---- diagnosis and recovery ------------------------------------------------------------

constexpr std::string_view kCategoryNames[] = {"transient", "permanent", "resource", "dependency", "configuration"};
constexpr std::string_view kStrategyNames[] = {"retry", "replace", "skip", "restructure", "abort"};

ma::DiagnosisCategory parse_category(std::string_view text) {
  return static_cast<ma::DiagnosisCategory>(parse_name("diagnosis category", text, kCategoryNames));
}
ma::RecoveryStrategy parse_strategy(std::string_view text) {
  return static_cast<ma::RecoveryStrategy>(parse_name("recovery strategy", text, kStrategyNames));
}
std::string_view category_text(ma::DiagnosisCategory c) { return kCategoryNames[static_cast<std::size_t>(c)]; }
std::string_view strategy_text(ma::RecoveryStrategy s) { return kStrategyNames[static_cast<std::size_t>(s)]; }

void define_category(py::class_<CategoryObject>& cls) {
  cls.def(py::init([](py::handle name) {
            auto self = std::make_unique<CategoryObject>();
            self->value = parse_category(text_arg("name", name));
            return self;
          }),
          py::arg("name"),
          signature_doc("__init__", "self, name").c_str());
  cls.def_property_readonly("name", [](CategoryObject& self) { return to_py_str(category_text(self.value)); });
  cls.def("__str__", [](CategoryObject& self) { return to_py_str(category_text(self.value)); });
  define_repr(cls, [](CategoryObject& self) {
    return "OrchDiagnosisCategory('" + std::string(category_text(self.value)) + "')";
  });
}

void define_strategy(py::class_<StrategyObject>& cls) {
  cls.def(py::init([](py::handle name) {
            auto self = std::make_unique<StrategyObject>();
            self->value = parse_strategy(text_arg("name", name));
            return self;
          }),
          py::arg("name"),
          signature_doc("__init__", "self, name").c_str());
  cls.def_property_readonly("name", [](StrategyObject& self) { return to_py_str(strategy_text(self.value)); });
  cls.def("__str__", [](StrategyObject& self) { return to_py_str(strategy_text(self.value)); });
  define_repr(cls, [](StrategyObject& self) {
    return "OrchRecoveryStrategy('" + std::string(strategy_text(self.value)) + "')";
  });
}

void define_diagnosis(py::class_<DiagnosisObject>& cls) {
  cls.def(py::init([](py::handle category, py::handle root_cause, py::handle suggested_strategy, py::handle retryable,
                      py::handle context) {
            std::string category_name = text_arg("category", category);
            std::string cause = text_arg("root_cause", root_cause);
            std::string strategy_name = text_arg("suggested_strategy", suggested_strategy);
            const bool retry = bool_arg("retryable", retryable);
            std::optional<std::string> context_text = optional_text_arg("context", context);
            auto self = std::make_unique<DiagnosisObject>();
            ma::Diagnosis& d = self->value;
            d.category = parse_category(category_name);
            d.suggested_strategy = parse_strategy(strategy_name);
            d.context = context_text ? json_arg("invalid JSON: ", *context_text) : core::JsonText::from_normalised("{}");
            d.root_cause = std::move(cause);
            d.retryable = retry;
            return self;
          }),
          py::arg("category"), py::arg("root_cause"), py::arg("suggested_strategy"), py::arg("retryable"),
          py::arg("context") = py::none(),
          signature_doc("__init__", "self, category, root_cause, suggested_strategy, retryable, context=None").c_str());
  cls.def_property_readonly(
      "category", [](DiagnosisObject& self) { return make_value<CategoryObject>(category_class, self.value.category); });
  cls.def_property_readonly("root_cause", [](DiagnosisObject& self) { return to_py_str(self.value.root_cause); });
  cls.def_property_readonly("suggested_strategy", [](DiagnosisObject& self) {
    return make_value<StrategyObject>(strategy_class, self.value.suggested_strategy);
  });
  cls.def_property_readonly("retryable", [](DiagnosisObject& self) { return self.value.retryable; });
  cls.def_property_readonly("context", [](DiagnosisObject& self) { return to_py_str(self.value.context.text()); });
  define_repr(cls, [](DiagnosisObject& self) {
    return "OrchDiagnosis(" + std::string(category_text(self.value.category)) +
           ", retryable=" + std::string(bool_text(self.value.retryable)) + ")";
  });
}

// ---- recomposition ---------------------------------------------------------------------

py::object action_object(ma::RecompositionAction action) {
  return make_value<ActionObject>(action_class, std::move(action));
}

void define_action(py::class_<ActionObject>& cls) {
  namespace rc = mec::recomposition;
  cls.def_static(
      "retry_node", [](py::handle node_id) { return action_object(rc::RetryNode{text_arg("node_id", node_id)}); },
      py::arg("node_id"), signature_doc("retry_node", "node_id", "Create a retry_node action.").c_str());
  cls.def_static(
      "skip_node",
      [](py::handle node_id, py::handle reason) {
        std::string node = text_arg("node_id", node_id);
        return action_object(rc::SkipNode{std::move(node), text_arg("reason", reason)});
      },
      py::arg("node_id"), py::arg("reason"),
      signature_doc("skip_node", "node_id, reason", "Create a skip_node action.").c_str());
  cls.def_static(
      "remove_node", [](py::handle node_id) { return action_object(rc::RemoveNode{text_arg("node_id", node_id)}); },
      py::arg("node_id"), signature_doc("remove_node", "node_id", "Create a remove_node action.").c_str());
  cls.def_static(
      "abort_plan", [](py::handle reason) { return action_object(rc::AbortPlan{text_arg("reason", reason)}); },
      py::arg("reason"), signature_doc("abort_plan", "reason", "Create an abort_plan action.").c_str());
  cls.def_static(
      "replace_node",
      [](py::handle old_node_id, py::handle new_description, py::handle new_capabilities) {
        rc::ReplaceNode a;
        a.old_node_id = text_arg("old_node_id", old_node_id);
        a.new_description = text_arg("new_description", new_description);
        a.new_capabilities = strs_arg("new_capabilities", new_capabilities);
        return action_object(std::move(a));
      },
      py::arg("old_node_id"), py::arg("new_description"), py::arg("new_capabilities"),
      signature_doc("replace_node", "old_node_id, new_description, new_capabilities", "Create a replace_node action.")
          .c_str());
  cls.def_static(
      "add_node",
      [](py::handle description, py::handle capabilities, py::handle depends_on) {
        rc::AddNode a;
        a.description = text_arg("description", description);
        a.capabilities = strs_arg("capabilities", capabilities);
        a.depends_on = strs_arg("depends_on", depends_on);
        return action_object(std::move(a));
      },
      py::arg("description"), py::arg("capabilities"), py::arg("depends_on"),
      signature_doc("add_node", "description, capabilities, depends_on", "Create an add_node action.").c_str());
  cls.def_property_readonly(
      "action_type", [](ActionObject& self) { return to_py_str(ma::recomposition_action_kind(self.value)); },
      "The action type name.");
  cls.def(
      "to_json", [](ActionObject& self) { return to_py_str(mec::to_json(self.value)); },
      signature_doc("to_json", "$self", "The action as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle json) { return action_object(json_or_raise(mec::deserialize_recomposition_action(json_text_arg(json)))); },
      py::arg("json"), signature_doc("from_json", "json", "An action read from JSON text.").c_str());
  define_repr(cls, [](ActionObject& self) {
    return "OrchRecompositionAction('" + std::string(ma::recomposition_action_kind(self.value)) + "')";
  });
}

void define_recomposition(py::class_<RecompositionObject>& cls) {
  cls.def(py::init([](py::handle strategy, py::handle description, py::handle actions) {
            std::string strategy_name = text_arg("strategy", strategy);
            std::string text = text_arg("description", description);
            auto given = instances_arg<ActionObject>(action_class, "actions", actions);
            auto self = std::make_unique<RecompositionObject>();
            self->value.strategy = parse_strategy(strategy_name);
            self->value.description = std::move(text);
            for (ActionObject* action : given) self->value.actions.push_back(action->value);
            return self;
          }),
          py::arg("strategy"), py::arg("description"), py::arg("actions"),
          signature_doc("__init__", "self, strategy, description, actions").c_str());
  cls.def_property_readonly("strategy", [](RecompositionObject& self) {
    return make_value<StrategyObject>(strategy_class, self.value.strategy);
  });
  cls.def_property_readonly("description",
                            [](RecompositionObject& self) { return to_py_str(self.value.description); });
  cls.def_property_readonly("actions", [](RecompositionObject& self) {
    py::list out;
    for (const ma::RecompositionAction& action : self.value.actions) out.append(action_object(action));
    return out;
  });
  cls.def(
      "to_json", [](RecompositionObject& self) { return to_py_str(mec::to_json(self.value)); },
      signature_doc("to_json", "$self", "The result as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle json) {
        return make_value<RecompositionObject>(
            recomposition_class, json_or_raise(mec::deserialize_recomposition_result(json_text_arg(json))));
      },
      py::arg("json"), signature_doc("from_json", "json", "A result read from JSON text.").c_str());
  define_repr(cls, [](RecompositionObject& self) {
    return "OrchRecompositionResult(strategy='" + std::string(strategy_text(self.value.strategy)) + "', " +
           std::to_string(self.value.actions.size()) + " actions)";
  });
}

}  // namespace

py::handle subtask_type(py::module_ m) {
  return orch_class<SubtaskObject>(
      subtask_class, m,
      signature_doc("OrchSubtask", "description, capabilities, complexity, dependencies=None, required_context_keys=None",
                    "A validated subtask from task decomposition.\n\nRepresents a single unit of work with "
                    "capabilities, complexity, and\ndependency information."),
      define_subtask);
}
py::handle structured_request_type(py::module_ m) {
  return orch_class<StructuredRequestObject>(
      structured_request_class, m,
      signature_doc("OrchStructuredRequest",
                    "user_message, response_schema_json, system_prompt=None, max_retries=2, model=None",
                    "Configuration for a structured LLM request."),
      define_structured_request);
}
py::handle research_result_type(py::module_ m) {
  return orch_class<ResearchResultObject>(
      research_result_class, m,
      signature_doc("OrchResearchResult", "sources, findings, synthesis", "Structured output from a research agent."),
      define_research_result);
}
py::handle composed_edge_type_type(py::module_ m) {
  return orch_class<EdgeTypeObject>(
      edge_type_class, m,
      signature_doc("OrchComposedEdgeType", "name",
                    "Edge type in a composed plan.\n\nValues: data_dependency, completion_dependency."),
      define_edge_type);
}
py::handle composed_edge_type(py::module_ m) {
  return orch_class<EdgeObject>(
      edge_class, m,
      signature_doc("OrchComposedEdge", "from_node, to_node, edge_type=\"data_dependency\"",
                    "An edge in a composed plan."),
      define_edge);
}
py::handle composed_node_type(py::module_ m) {
  return orch_class<NodeObject>(
      node_class, m,
      signature_doc("OrchComposedNode", "node_id, subtask_index, description, optional=False",
                    "A node in a composed plan."),
      define_node);
}
py::handle composed_plan_type(py::module_ m) {
  return orch_class<PlanObject>(
      plan_class, m,
      signature_doc("OrchComposedPlan", "name, nodes, edges", "A composed plan with nodes and edges."), define_plan);
}
py::handle recomposition_action_type(py::module_ m) {
  return orch_class<ActionObject>(action_class, m, "A typed recomposition action. Serialize/deserialize via JSON.",
                                  define_action, false);
}
py::handle recomposition_result_type(py::module_ m) {
  return orch_class<RecompositionObject>(
      recomposition_class, m,
      signature_doc("OrchRecompositionResult", "strategy, description, actions",
                    "Recomposition result with strategy and typed actions."),
      define_recomposition);
}
py::handle diagnosis_category_type(py::module_ m) {
  return orch_class<CategoryObject>(
      category_class, m,
      signature_doc("OrchDiagnosisCategory", "name",
                    "Diagnosis category for failure classification.\n\nValues: transient, permanent, resource, "
                    "dependency, configuration."),
      define_category);
}
py::handle recovery_strategy_type(py::module_ m) {
  return orch_class<StrategyObject>(
      strategy_class, m,
      signature_doc("OrchRecoveryStrategy", "name",
                    "Recovery strategy for failure handling.\n\nValues: retry, replace, skip, restructure, abort."),
      define_strategy);
}
py::handle diagnosis_type(py::module_ m) {
  return orch_class<DiagnosisObject>(
      diagnosis_class, m,
      signature_doc("OrchDiagnosis", "category, root_cause, suggested_strategy, retryable, context=None",
                    "Diagnosis result from failure analysis."),
      define_diagnosis);
}

}  // namespace rudivir::python::orch_area
