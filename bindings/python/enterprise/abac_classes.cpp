// AbacPolicy and AbacEvaluator, and the warning issued when a policy that can never
// apply is loaded into an evaluator.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access_area.h"
#include "core/debug_text.h"
#include "toolkit/sequence.h"

namespace rudivir::python::access_area {
namespace {

ClassType abac_policy_class{"AbacPolicy"};
ClassType abac_evaluator_class{"AbacEvaluator"};

ExceptionType unconstrained_warning{
    "UnconstrainedPolicyWarning",
    "Warned when an AbacPolicy declaring no action and no subject / resource / environment conditions is loaded "
    "into an evaluator.\n\n"
    "Such a policy can never be applicable to any request, so it is a dead control: it is counted by "
    "``policy_count`` and contributes to no decision. Before 4.44.0 it matched EVERY request instead of none.\n\n"
    "Escalate with ``warnings.simplefilter('error', UnconstrainedPolicyWarning)`` to fail startup on a "
    "misconfigured policy set.",
    [] { return PyExc_UserWarning; }};

// The accepted spellings of each operator, by the engine's own name.
struct OperatorSpelling {
  std::string_view text;
  ent::AbacOperator op;
};
constexpr OperatorSpelling kSpellings[] = {
    {"equals", ent::AbacOperator::Equals},
    {"eq", ent::AbacOperator::Equals},
    {"==", ent::AbacOperator::Equals},
    {"not_equals", ent::AbacOperator::NotEquals},
    {"ne", ent::AbacOperator::NotEquals},
    {"!=", ent::AbacOperator::NotEquals},
    {"contains", ent::AbacOperator::Contains},
    {"not_contains", ent::AbacOperator::NotContains},
    {"starts_with", ent::AbacOperator::StartsWith},
    {"ends_with", ent::AbacOperator::EndsWith},
    {"greater_than", ent::AbacOperator::GreaterThan},
    {"gt", ent::AbacOperator::GreaterThan},
    {">", ent::AbacOperator::GreaterThan},
    {"greater_than_or_equal", ent::AbacOperator::GreaterThanOrEqual},
    {"gte", ent::AbacOperator::GreaterThanOrEqual},
    {">=", ent::AbacOperator::GreaterThanOrEqual},
    {"less_than", ent::AbacOperator::LessThan},
    {"lt", ent::AbacOperator::LessThan},
    {"<", ent::AbacOperator::LessThan},
    {"less_than_or_equal", ent::AbacOperator::LessThanOrEqual},
    {"lte", ent::AbacOperator::LessThanOrEqual},
    {"<=", ent::AbacOperator::LessThanOrEqual},
    {"in", ent::AbacOperator::InList},
    {"in_list", ent::AbacOperator::InList},
    {"not_in", ent::AbacOperator::NotInList},
    {"not_in_list", ent::AbacOperator::NotInList},
    {"regex", ent::AbacOperator::RegexMatch},
    {"regex_match", ent::AbacOperator::RegexMatch},
    {"between", ent::AbacOperator::Between},
    {"is_null", ent::AbacOperator::IsNull},
    {"is_not_null", ent::AbacOperator::IsNotNull},
};

ent::AbacOperator parse_operator(std::string_view text) {
  for (const OperatorSpelling& s : kSpellings) {
    if (s.text == text) return s.op;
  }
  throw_python(PyExc_ValueError, "unknown ABAC operator: " + core::debug_str(text));
}

constexpr std::string_view kUnconstrainedTail =
    " declare no action and no subject/resource/environment conditions, so they can never be applicable to ANY "
    "request and contribute nothing to any decision. Before 4.44.0 such a policy matched EVERY request; it now "
    "matches none, which under the 'deny_override' strategy means an 'allow' policy that has silently stopped "
    "applying and a request that falls through to deny. Declare at least one constraint, or spell a deliberate "
    "catch-all as .with_action(\"*\"). Ask evaluator.unconstrained_policy_ids() for the same list at any time.";

// One warning naming every id; a warnings filter set to "error" makes it raise.
void warn_unconstrained_policies(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  py::object warnings = py::reinterpret_steal<py::object>(checked(PyImport_ImportModule("warnings")));
  std::string message = "AbacPolicy [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) message += ", ";
    core::append_debug_str(message, ids[i]);
  }
  message += ']';
  message += kUnconstrainedTail;
  warnings.attr("warn")(to_py_str(message), unconstrained_warning.handle());
}

py::object make_policy(ent::AbacPolicy policy) {
  return make_instance<AbacPolicyObject>(abac_policy_class, std::move(policy));
}

enum class ConditionList { Subject, Resource, Environment };

template <ConditionList List>
py::object with_condition(const AbacPolicyObject& self, py::handle attribute, py::handle op, py::handle value) {
  SharedBorrow borrow(self.borrow);
  std::string name = text_argument("attribute", attribute);
  ent::AbacOperator parsed = parse_operator(argument("operator", [&] { return extract_str(op); }));
  core::Value expected = argument("value", [&] { return py_any_to_json_value(value); });
  ent::AbacPolicy copy = self.value;
  ent::AbacCondition condition{std::move(name), parsed, std::move(expected)};
  if constexpr (List == ConditionList::Subject) copy.subject_conditions.push_back(std::move(condition));
  if constexpr (List == ConditionList::Resource) copy.resource_conditions.push_back(std::move(condition));
  if constexpr (List == ConditionList::Environment) copy.environment_conditions.push_back(std::move(condition));
  return make_policy(std::move(copy));
}

void define_abac_policy(py::class_<AbacPolicyObject>& cls) {
  cls.def(py::init([](py::handle id, py::handle effect) {
            std::string policy_id = text_argument("id", id);
            std::string effect_text = text_argument("effect", effect);
            auto parsed = ent::parse_abac_effect(effect_text);
            if (!parsed) {
              throw_python(PyExc_ValueError, "effect must be 'allow' or 'deny', got " + core::debug_str(effect_text));
            }
            ent::AbacPolicy policy;
            policy.id = std::move(policy_id);
            policy.effect = *parsed;
            return std::make_unique<AbacPolicyObject>(std::move(policy));
          }),
          py::arg("id"), py::arg("effect"), signature_doc("__init__", "self, id, effect").c_str());
  cls.def_property_readonly(
      "id",
      [](const AbacPolicyObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.value.id);
      },
      "The policy ID.");
  cls.def(
      "with_description",
      [](const AbacPolicyObject& self, py::handle description) {
        SharedBorrow borrow(self.borrow);
        ent::AbacPolicy copy = self.value;
        copy.description = text_argument("description", description);
        return make_policy(std::move(copy));
      },
      py::arg("description"),
      signature_doc("with_description", "$self, description", "Set a description for this policy.").c_str());
  cls.def("with_subject_condition", &with_condition<ConditionList::Subject>, py::arg("attribute"),
          py::arg("operator"), py::arg("value"),
          signature_doc("with_subject_condition", "$self, attribute, operator, value",
                        "Add a subject attribute condition.")
              .c_str());
  cls.def("with_resource_condition", &with_condition<ConditionList::Resource>, py::arg("attribute"),
          py::arg("operator"), py::arg("value"),
          signature_doc("with_resource_condition", "$self, attribute, operator, value",
                        "Add a resource attribute condition.")
              .c_str());
  cls.def("with_environment_condition", &with_condition<ConditionList::Environment>, py::arg("attribute"),
          py::arg("operator"), py::arg("value"),
          signature_doc("with_environment_condition", "$self, attribute, operator, value",
                        "Add an environment attribute condition.")
              .c_str());
  cls.def(
      "with_action",
      [](const AbacPolicyObject& self, py::handle action) {
        SharedBorrow borrow(self.borrow);
        ent::AbacPolicy copy = self.value;
        copy.action = text_argument("action", action);
        return make_policy(std::move(copy));
      },
      py::arg("action"), signature_doc("with_action", "$self, action", "Set the action this policy applies to.").c_str());
  cls.def(
      "is_constrained",
      [](const AbacPolicyObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.value.is_constrained();
      },
      signature_doc("is_constrained", "$self",
                    "Whether this policy declares any constraint at all.\n\n"
                    "A policy with no action and no conditions applies to nothing (an unfinished\n"
                    "policy, not a wildcard), and an evaluator holding it will never match it.\n"
                    "Check before handing a policy to AbacEvaluator if it was assembled from\n"
                    "configuration.")
          .c_str());
  cls.def("__repr__", [](const AbacPolicyObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "AbacPolicy(";
    core::append_debug_str(out, self.value.id);
    out += ", effect=";
    core::append_debug_str(out, self.value.effect == ent::AbacEffect::Allow ? "allow" : "deny");
    out += ')';
    return to_py_str(out);
  });
}

const ent::AbacEvaluator& held(const AbacEvaluatorObject& self) {
  if (!self.slot) throw_python(PyExc_RuntimeError, "AbacEvaluator is in an invalid state");
  return *self.slot;
}

core::ValueMap dict_argument(const char* name, py::handle value) {
  py::dict dict = argument(name, [&] { return extract_dict(value); });
  return py_dict_to_json_object(dict);
}

void define_abac_evaluator(py::class_<AbacEvaluatorObject>& cls) {
  cls.def(py::init([](py::handle policies, py::handle strategy) {
            std::vector<ent::AbacPolicy> read = argument("policies", [&] {
              std::vector<ent::AbacPolicy> out;
              for (const py::object& item : sequence_items(policies)) {
                check_instance(item, abac_policy_class.get(), "AbacPolicy");
                const auto& object = item.cast<const AbacPolicyObject&>();
                SharedBorrow borrow(object.borrow);
                out.push_back(object.value);
              }
              return out;
            });
            std::string strategy_text = text_argument("strategy", strategy);
            auto parsed = ent::parse_combining_strategy(strategy_text);
            if (!parsed) {
              throw_python(PyExc_ValueError, "strategy must be 'first_applicable' or 'deny_override', got " +
                                                 core::debug_str(strategy_text));
            }
            ent::AbacEvaluator evaluator(std::move(read), *parsed);
            warn_unconstrained_policies(evaluator.unconstrained_policy_ids());
            auto object = std::make_unique<AbacEvaluatorObject>();
            object->slot = std::move(evaluator);
            return object;
          }),
          py::arg("policies"), py::arg("strategy") = py::str("first_applicable"),
          signature_doc("__init__", "self, policies, strategy=\"first_applicable\"").c_str());
  cls.def(
      "evaluate",
      [](const AbacEvaluatorObject& self, py::handle subject, py::handle resource, py::handle action,
         py::handle environment) {
        SharedBorrow borrow(self.borrow);
        core::ValueMap s = dict_argument("subject", subject);
        core::ValueMap r = dict_argument("resource", resource);
        std::string a = text_argument("action", action);
        core::ValueMap e = dict_argument("environment", environment);
        ent::AbacDecision decision = held(self).evaluate(s, r, a, e);
        py::dict out;
        out["allowed"] = py::bool_(decision.is_allowed());
        out["matched_policy_id"] = decision.matched_policy ? py::object(to_py_str(*decision.matched_policy)) : py::none();
        out["reason"] = to_py_str(decision.reason);
        return out;
      },
      py::arg("subject"), py::arg("resource"), py::arg("action"), py::arg("environment"),
      signature_doc("evaluate", "$self, subject, resource, action, environment",
                    "Evaluate policies against the given attributes.\n\n"
                    "Returns a dict with \"allowed\", \"matched_policy_id\" and \"reason\".")
          .c_str());
  cls.def(
      "add_policy",
      [](AbacEvaluatorObject& self, py::handle policy) {
        ExclusiveBorrow borrow(self.borrow);
        ent::AbacPolicy copy = argument("policy", [&] {
          check_instance(policy, abac_policy_class.get(), "AbacPolicy");
          const auto& object = policy.cast<const AbacPolicyObject&>();
          SharedBorrow policy_borrow(object.borrow);
          return object.value;
        });
        if (!self.slot) throw_python(PyExc_RuntimeError, "AbacEvaluator is in an invalid state");
        // A raising warning leaves the evaluator as it was.
        if (!copy.is_constrained()) warn_unconstrained_policies({copy.id});
        self.slot->add_policy(std::move(copy));
      },
      py::arg("policy"),
      signature_doc("add_policy", "$self, policy",
                    "Add a policy to the evaluator (mutates in place).\n\n"
                    "Runs the same check as the constructor: an unconstrained policy is warned\n"
                    "about with UnconstrainedPolicyWarning.")
          .c_str());
  cls.def(
      "unconstrained_policy_ids",
      [](const AbacEvaluatorObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        for (const std::string& id : held(self).unconstrained_policy_ids()) out.append(to_py_str(id));
        return out;
      },
      signature_doc("unconstrained_policy_ids", "$self",
                    "IDs of policies that declare no constraints and therefore never fire.\n\n"
                    "A non-empty result is a misconfiguration: those policies are counted by\n"
                    "policy_count but contribute nothing to any decision.")
          .c_str());
  cls.def(
      "policy_count",
      [](const AbacEvaluatorObject& self) {
        SharedBorrow borrow(self.borrow);
        return held(self).policy_count();
      },
      signature_doc("policy_count", "$self", "The number of policies.").c_str());
  cls.def("__repr__", [](const AbacEvaluatorObject& self) {
    SharedBorrow borrow(self.borrow);
    if (!self.slot) return to_py_str("AbacEvaluator(invalid)");
    return to_py_str("AbacEvaluator(policies=" + std::to_string(self.slot->policy_count()) + ")");
  });
}

}  // namespace

const AbacEvaluatorObject& abac_evaluator_instance(py::handle object) {
  check_instance(object, abac_evaluator_class.get(), "AbacEvaluator");
  return object.cast<const AbacEvaluatorObject&>();
}

py::handle unconstrained_policy_warning() { return unconstrained_warning.handle(); }

py::handle abac_policy_type(py::module_ module) {
  return area_class_type<AbacPolicyObject>(
      abac_policy_class, module,
      signature_doc("AbacPolicy", "id, effect",
                    "An Attribute-Based Access Control (ABAC) policy.\n\n"
                    "ABAC policies evaluate access based on subject, resource, and environment\n"
                    "attributes using 16 comparison operators.\n\n"
                    "Example:\n"
                    "    policy = AbacPolicy(\"dept-match\", \"allow\")\n"
                    "    policy = policy.with_description(\"Allow same-department access\")\n"
                    "    policy = policy.with_subject_condition(\"department\", \"equals\", \"engineering\")\n"
                    "    policy = policy.with_action(\"read\")"),
      define_abac_policy);
}

py::handle abac_evaluator_type(py::module_ module) {
  return area_class_type<AbacEvaluatorObject>(
      abac_evaluator_class, module,
      signature_doc("AbacEvaluator", "policies, strategy=\"first_applicable\"",
                    "ABAC policy evaluator.\n\n"
                    "Evaluates attribute-based policies against subject, resource, action,\n"
                    "and environment attributes.\n\n"
                    "Args:\n"
                    "    policies: List of AbacPolicy objects.\n"
                    "    strategy: \"first_applicable\" or \"deny_override\" (default: \"first_applicable\")."),
      define_abac_evaluator);
}

}  // namespace rudivir::python::access_area
