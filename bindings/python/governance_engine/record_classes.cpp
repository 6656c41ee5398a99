// The governance area's record classes: verdicts and access decisions, the governance
// context, the compiled organisation's view and vacancies, and the knowledge records.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "governance_engine/class_frame.h"
#include "governance_engine/governance_classes.h"
#include "toolkit/fast_method.h"
#include "toolkit/sequence.h"
#include "validation.h"

namespace rudivir::python::governance_engine {
namespace {

// Wraps governance records as Python classes with read-only properties. The Object structs own
// their record, save for the compiled organisation, which is shared. C++ code hands results out
// through the make_ functions and gets records back through knowledge_item_argument and
// vacancy_designation_of, which lend the record inside a Python object. The _type functions build
// a class on first use and keep it in its ClassType, from which the make_ functions take it.
// Properties that return lists, dicts or nested records build new objects, so Python code cannot
// change a record through them.
struct VerdictObject {
  zelk::ZelkGovernanceVerdict value;
};
// The plain value behind a class that Python code constructs itself. `zone` is free text here, not
// the engine's zone enum, and is stored as given. The struct is separate from its wrapper because
// the property helpers read the wrapped value.
struct DimensionVerdictValue {
  std::string dimension, zone, detail;
};
struct DimensionVerdictObject {
  DimensionVerdictValue value;
};
struct AccessDecisionObject {
  zelk::ZelkAccessDecision value;
};
struct ExplainStepObject {
  zelk::ZelkExplainStep value;
};
struct ExplainedObject {
  zelk::ZelkExplainedAccessDecision value;
};
struct ContextObject {
  zelk::ZelkGovernanceContext value;
};
// Shares the organisation through a pointer to const instead of copying it, so the Python object
// keeps the structure alive and cannot change it. The getters dereference the pointer directly, so
// it must not be null.
struct CompiledOrgObject {
  std::shared_ptr<const zelk::CompiledOrg> value;
};
struct OrgNodeObject {
  zelk::OrgNode value;
};
struct RoleSummaryObject {
  zelk::RoleSummary value;
};
struct VacancyStatusObject {
  zelk::VacancyStatus value;
};
struct DesignationObject {
  zelk::ZelkVacancyDesignation value;
};
struct KnowledgeItemObject {
  zelk::KnowledgeItem value;
};
struct PolicyObject {
  zelk::KnowledgeSharePolicy value;
};
struct ClearanceObject {
  zelk::RoleClearance value;
};

// These objects link the two halves of the file: a _type function fills its ClassType through
// get_or_create, and the matching make_ function names the same object when it creates an
// instance. Pairing a wrapper struct with another class's entry would produce the wrong Python
// type.
ClassType verdict_class{"ZelkGovernanceVerdict"};
ClassType dimension_verdict_class{"ZelkDimensionVerdict"};
ClassType access_decision_class{"ZelkAccessDecision"};
ClassType explain_step_class{"ZelkExplainStep"};
ClassType explained_class{"ZelkExplainedAccessDecision"};
ClassType context_class{"ZelkGovernanceContext"};
ClassType compiled_org_class{"ZelkCompiledOrg"};
ClassType org_node_class{"ZelkOrgNode"};
ClassType role_summary_class{"ZelkRoleSummary"};
ClassType vacancy_status_class{"ZelkVacancyStatus"};
ClassType designation_class{"ZelkVacancyDesignation"};
ClassType knowledge_item_class{"ZelkKnowledgeItem"};
ClassType policy_class{"ZelkKnowledgeSharePolicy"};
ClassType clearance_class{"ZelkRoleClearance"};

// An unset instant becomes None, not an empty string, so that Python code can tell an open end
// from a real time.
py::object optional_time(const std::optional<core::Timestamp>& t) {
  if (!t) return py::none();
  return to_py_str(property_time(*t));
}

py::object optional_level(const std::optional<zelk::ClassificationLevel>& level) {
  if (!level) return py::none();
  return make_classification_level(*level);
}

// Turns a lookup result into Python. The node is copied into the new object, so it stays usable
// after the organisation is gone; a null pointer, meaning no such node, becomes None.
py::object node_lookup(const zelk::OrgNode* node) {
  if (node == nullptr) return py::none();
  return make_org_node(*node);
}

}  // namespace

// ---- verdicts and access decisions --------------------------------------------------------------

py::object make_verdict(zelk::ZelkGovernanceVerdict verdict) {
  (void)verdict_class.get();
  // Unlike the other make_ functions here, this one does not go through make_instance. The class
  // is fetched first and the handle dropped, because adopt_value is given just the heap object,
  // which it takes over through the unique_ptr. The matching deallocator is installed in
  // governance_verdict_type, so the two must be changed together.
  return adopt_value(std::make_unique<VerdictObject>(VerdictObject{std::move(verdict)}));
}

py::handle governance_verdict_type(py::module_ module) {
  return verdict_class.get_or_create([&] {
    DocOptions options;
    py::class_<VerdictObject> cls(module, "ZelkGovernanceVerdict",
                                  "The result of verifying an action through the governance gradient: its zone,\n"
                                  "whether it may proceed, the reason, the action and further details.",
                                  py::is_final());
    text_property(cls, "zone", [](const zelk::ZelkGovernanceVerdict& v) { return zelk::zone_text(v.zone); },
                  "\"auto_approved\", \"flagged\", \"held\" or \"blocked\".");
    // Here `allowed` is a method of the record, worked out at the time of the read, whereas
    // ZelkAccessDecision below reads a stored field.
    property(cls, "allowed", [](const zelk::ZelkGovernanceVerdict& v) { return v.allowed(); },
             "True for auto_approved and flagged.");
    // The explicit reference return type matters: a lambda without it would return the string by
    // value and copy it on each read. Getters whose text is built on the spot have to return by
    // value instead.
    text_property(cls, "reason", [](const zelk::ZelkGovernanceVerdict& v) -> const std::string& { return v.reason; });
    text_property(cls, "action", [](const zelk::ZelkGovernanceVerdict& v) -> const std::string& { return v.action; });
    cls.def_property_readonly(
        "details",
        [](const VerdictObject& self) {
          // The dict is filled from the record at each read, so two reads give two separate dicts
          // and edits to one do not reach the verdict.
          py::dict out;
          for (const auto& [k, v] : self.value.details) out[to_py_str(k)] = to_py_str(v);
          return out;
        },
        "A new dict of the verdict's details.");
    define_repr(cls, [](const zelk::ZelkGovernanceVerdict& v) {
      return fmt::format("ZelkGovernanceVerdict(zone='{}', allowed={}, action='{}')", zelk::zone_text(v.zone),
                         bool_text(v.allowed()), v.action);
    });
    // The class is finished first, since use_value_dealloc works on the type object that
    // finish_class returns. It is the counterpart of the adopt_value call in make_verdict, and no
    // other class in this file needs it.
    py::object type = finish_class(cls, false);
    use_value_dealloc<VerdictObject>(type);
    return type;
  });
}

py::handle dimension_verdict_type(py::module_ module) {
  return dimension_verdict_class.get_or_create([&] {
    DocOptions options;
    // The first docstring line followed by the "--" marker is CPython's text-signature form, from
    // which tools such as inspect can read the parameters. It is written by hand, so it has to
    // follow the py::arg list of the constructor below.
    py::class_<DimensionVerdictObject> cls(module, "ZelkDimensionVerdict",
                                           "ZelkDimensionVerdict(dimension, zone, detail)\n--\n\n"
                                           "The result of evaluating one constraint dimension.");
    // The parameters are bare handles, so pybind11 accepts whatever is passed and the conversion
    // happens inside `argument`, which knows the parameter's name. With std::string parameters a
    // wrong type would end in pybind11's general message about incompatible arguments. The
    // conversions run in signature order, so the first bad argument is the one reported.
    cls.def(py::init([](py::handle dimension, py::handle zone, py::handle detail) {
              DimensionVerdictObject o;
              o.value.dimension = argument("dimension", [&] { return extract_string(dimension); });
              o.value.zone = argument("zone", [&] { return extract_string(zone); });
              o.value.detail = argument("detail", [&] { return extract_string(detail); });
              return o;
            }),
            py::arg("dimension"), py::arg("zone"), py::arg("detail"));
    text_property(cls, "dimension", [](const DimensionVerdictValue& v) -> const std::string& { return v.dimension; });
    text_property(cls, "zone", [](const DimensionVerdictValue& v) -> const std::string& { return v.zone; });
    text_property(cls, "detail", [](const DimensionVerdictValue& v) -> const std::string& { return v.detail; });
    define_repr(cls, [](const DimensionVerdictValue& v) {
      return fmt::format("ZelkDimensionVerdict(dimension='{}', zone='{}', detail='{}')", v.dimension, v.zone, v.detail);
    });
    // str() is the short form and repr() the full one: for ("cost", "held", "over limit") str()
    // gives "cost: held (over limit)", while repr() names the class and its three fields.
    define_str(cls, [](const DimensionVerdictValue& v) { return fmt::format("{}: {} ({})", v.dimension, v.zone, v.detail); });
    // In this file the flag is true for the classes that define a constructor with py::init and
    // false for those that Python code just receives. Adding or removing a constructor means
    // looking at this flag too.
    return finish_class(cls, true);
  });
}

py::object make_access_decision(zelk::ZelkAccessDecision decision) {
  return make_instance<AccessDecisionObject>(access_decision_class, std::move(decision));
}

py::handle access_decision_type(py::module_ module) {
  return access_decision_class.get_or_create([&] {
    DocOptions options;
    py::class_<AccessDecisionObject> cls(module, "ZelkAccessDecision", "The result of a knowledge access check.");
    property(cls, "allowed", [](const zelk::ZelkAccessDecision& d) { return d.allowed; });
    text_property(cls, "reason", [](const zelk::ZelkAccessDecision& d) -> const std::string& { return d.reason; });
    // Cast to int so that Python sees a plain number, the same one the repr prints as `step`.
    property(cls, "step_reached", [](const zelk::ZelkAccessDecision& d) { return static_cast<int>(d.step_reached); });
    cls.def_property_readonly("access_path",
                              [](const AccessDecisionObject& self) { return optional_text(self.value.access_path); });
    define_repr(cls, [](const zelk::ZelkAccessDecision& d) {
      return fmt::format("ZelkAccessDecision(allowed={}, step={}, reason='{}')", bool_text(d.allowed),
                         static_cast<int>(d.step_reached), d.reason);
    });
    return finish_class(cls, false);
  });
}

py::handle explain_step_type(py::module_ module) {
  return explain_step_class.get_or_create([&] {
    DocOptions options;
    py::class_<ExplainStepObject> cls(module, "ZelkExplainStep",
                                      "One step of an access decision's trace: preconditions, public shortcut,\n"
                                      "classification gate, compartment gate, bridge or policy check.");
    property(cls, "step", [](const zelk::ZelkExplainStep& s) { return static_cast<int>(s.step); });
    text_property(cls, "name", [](const zelk::ZelkExplainStep& s) -> const std::string& { return s.name; });
    // Read through explain_result_text, as in the repr below, so the property and the repr cannot
    // show different words for one result.
    text_property(cls, "result", [](const zelk::ZelkExplainStep& s) { return zelk::explain_result_text(s.result); },
                  "\"pass\", \"allow\", \"deny\" or \"skip\".");
    text_property(cls, "reason", [](const zelk::ZelkExplainStep& s) -> const std::string& { return s.reason; });
    define_repr(cls, [](const zelk::ZelkExplainStep& s) {
      return fmt::format("ZelkExplainStep(step={}, name='{}', result='{}')", static_cast<int>(s.step), s.name,
                         zelk::explain_result_text(s.result));
    });
    return finish_class(cls, false);
  });
}

py::object make_explained_access_decision(zelk::ZelkExplainedAccessDecision decision) {
  return make_instance<ExplainedObject>(explained_class, std::move(decision));
}

py::handle explained_access_decision_type(py::module_ module) {
  return explained_class.get_or_create([&] {
    DocOptions options;
    py::class_<ExplainedObject> cls(module, "ZelkExplainedAccessDecision",
                                    "An access decision with its step-by-step trace.");
    // `self` is const and make_access_decision takes its argument by value, so the decision is
    // copied. Two reads give two distinct Python objects with equal content.
    cls.def_property_readonly(
        "decision", [](const ExplainedObject& self) { return make_access_decision(self.value.decision); },
        "A new ZelkAccessDecision holding a copy of the decision.");
    cls.def_property_readonly(
        "steps",
        [](const ExplainedObject& self) {
          const auto& steps = self.value.steps;
          py::list out(steps.size());
          // The list already has its final size, and filling it by index keeps the trace order.
          // The step is copied into its own object, so it outlives the decision it came from.
          for (std::size_t i = 0; i < steps.size(); ++i)
            out[i] = make_instance<ExplainStepObject>(explain_step_class, steps[i]);
          return out;
        },
        "A new list of the steps, in trace order.");
    // Taken straight from the inner decision, so `allowed` and `reason` agree with
    // `decision.allowed` and `decision.reason` without creating the intermediate object.
    property(cls, "allowed", [](const zelk::ZelkExplainedAccessDecision& d) { return d.decision.allowed; });
    text_property(cls, "reason",
                  [](const zelk::ZelkExplainedAccessDecision& d) -> const std::string& { return d.decision.reason; });
    define_repr(cls, [](const zelk::ZelkExplainedAccessDecision& d) {
      return fmt::format("ZelkExplainedAccessDecision(allowed={}, steps={})", bool_text(d.decision.allowed),
                         d.steps.size());
    });
    return finish_class(cls, false);
  });
}

// ---- governance context -------------------------------------------------------------------------

py::object make_context(zelk::ZelkGovernanceContext context) {
  // The context is moved into its Python object and keeps no link to an engine, which is why a
  // change made in the engine later does not appear in it.
  return make_instance<ContextObject>(context_class, std::move(context));
}

py::handle governance_context_type(py::module_ module) {
  return context_class.get_or_create([&] {
    DocOptions options;
    py::class_<ContextObject> cls(module, "ZelkGovernanceContext",
                                  "The frozen, read-only view of what one role may do: its address, organisation,\n"
                                  "trust posture, allowed actions, compartments and clearance. Ask the engine again\n"
                                  "for a fresh one after a change.");
    text_property(cls, "role_address",
                  [](const zelk::ZelkGovernanceContext& c) -> const std::string& { return c.role_address; });
    text_property(cls, "org_id", [](const zelk::ZelkGovernanceContext& c) -> const std::string& { return c.org_id; });
    text_property(cls, "posture", [](const zelk::ZelkGovernanceContext& c) { return zelk::posture_text(c.posture); });
    cls.def(
        "is_action_allowed",
        [](const ContextObject& self, py::handle action) {
          // The lookup compares the text as given, with no trimming or change of case here, and an
          // empty set answers False. A non-text argument raises instead of answering False.
          std::string_view a = argument("action", [&] { return extract_str(action); });
          return self.value.allowed_actions.find(std::string(a)) != self.value.allowed_actions.end();
        },
        py::arg("action"),
        signature_doc("is_action_allowed", "$self, action", "Whether the action is in the allowed set.").c_str());
    cls.def(
        "has_compartment",
        [](const ContextObject& self, py::handle compartment) {
          // Tests membership in the compartment set alone; the clearance level plays no part and
          // has to be asked through has_clearance_for.
          std::string_view c = argument("compartment", [&] { return extract_str(compartment); });
          return self.value.compartments.find(std::string(c)) != self.value.compartments.end();
        },
        py::arg("compartment"),
        signature_doc("has_compartment", "$self, compartment", "Whether the role reaches the compartment.").c_str());
    cls.def(
        "has_clearance_for",
        [](const ContextObject& self, py::handle level) {
          std::string_view text = argument("level", [&] { return extract_str(level); });
          // The level is parsed before the clearance is looked at, so the text goes through the
          // parser even for a role that has no clearance.
          const zelk::ClassificationLevel wanted = py_parse_classification_level(text);
          // The presence test must come first, because the comparison dereferences the optional.
          // No clearance therefore means False, even for the lowest level. The comparison is
          // inclusive: a role cleared to exactly the wanted level gets True.
          return self.value.effective_clearance && *self.value.effective_clearance >= wanted;
        },
        py::arg("level"),
        signature_doc("has_clearance_for", "$self, level", "Whether the role's clearance reaches the level.").c_str());
    define_repr(cls, [](const zelk::ZelkGovernanceContext& c) {
      return fmt::format("ZelkGovernanceContext(role='{}', org='{}', posture='{}')", c.role_address, c.org_id,
                         zelk::posture_text(c.posture));
    });
    return finish_class(cls, false);
  });
}

// ---- compiled organisation and vacancies --------------------------------------------------------

py::object make_compiled_org(std::shared_ptr<const zelk::CompiledOrg> org) {
  // Moves the pointer, not the organisation, so the cost does not grow with its size and the
  // Python object becomes one more owner.
  return make_instance<CompiledOrgObject>(compiled_org_class, std::move(org));
}

py::handle compiled_org_type(py::module_ module) {
  return compiled_org_class.get_or_create([&] {
    DocOptions options;
    using Org = std::shared_ptr<const zelk::CompiledOrg>;
    py::class_<CompiledOrgObject> cls(module, "ZelkCompiledOrg",
                                      "An immutable, validated organisational structure: departments, teams and\n"
                                      "roles, each node at its positional address.");
    // The wrapped value is the shared_ptr itself, so these getters take the pointer type and read
    // through it. The references they return stay valid because the object holds its share of the
    // organisation.
    text_property(cls, "org_id", [](const Org& o) -> const std::string& { return o->org_id; });
    text_property(cls, "name", [](const Org& o) -> const std::string& { return o->name; });
    cls.def(
        "get_node",
        [](const CompiledOrgObject& self, py::handle address) {
          std::string_view text = argument("address", [&] { return extract_str(address); });
          // The text is handed to the lookup as it came, without address parsing in this method,
          // so a malformed address and an absent one both end as None when the lookup finds
          // nothing.
          return node_lookup(self.value->node(text));
        },
        py::arg("address"),
        signature_doc("get_node", "$self, address", "The node at the exact address text, or None.").c_str());
    cls.def(
        "get_node_by_role_id",
        [](const CompiledOrgObject& self, py::handle role_id) {
          std::string_view text = argument("role_id", [&] { return extract_str(role_id); });
          return node_lookup(self.value->node_by_role_id(text));
        },
        py::arg("role_id"),
        signature_doc("get_node_by_role_id", "$self, role_id", "The node of a configured role id, or None.").c_str());
    // The two counts are methods, not properties, so Python code needs the parentheses: without
    // them it gets a bound method, which is true in a condition even when the count is 0.
    cls.def(
        "node_count", [](const CompiledOrgObject& self) { return self.value->node_count(); },
        signature_doc("node_count", "$self").c_str());
    cls.def(
        "role_count", [](const CompiledOrgObject& self) { return self.value->role_count(); },
        signature_doc("role_count", "$self").c_str());
    define_repr(cls, [](const Org& o) {
      return fmt::format("ZelkCompiledOrg(org_id='{}', nodes={}, roles={})", o->org_id, o->node_count(),
                         o->role_count());
    });
    return finish_class(cls, false);
  });
}

py::object make_org_node(zelk::OrgNode node) { return make_instance<OrgNodeObject>(org_node_class, std::move(node)); }

py::handle org_node_type(py::module_ module) {
  return org_node_class.get_or_create([&] {
    DocOptions options;
    using N = zelk::OrgNode;
    py::class_<OrgNodeObject> cls(module, "ZelkOrgNode", "One node of the compiled organisation.");
    // The address is stored in parsed form and turned into text at each read, hence the return by
    // value; a reference would point at a temporary.
    text_property(cls, "address", [](const N& n) { return n.address.to_string(); });
    text_property(cls, "name", [](const N& n) -> const std::string& { return n.name; });
    text_property(cls, "node_id", [](const N& n) -> const std::string& { return n.node_id; });
    property(cls, "is_vacant", [](const N& n) { return n.is_vacant; });
    property(cls, "is_external", [](const N& n) { return n.is_external; });
    // A node without a parent gives None. The lambda spells out py::object as its return type
    // because its two branches return different types, None and a str, and deduction would fail.
    cls.def_property_readonly("parent_address", [](const OrgNodeObject& self) -> py::object {
      if (!self.value.parent_address) return py::none();
      return to_py_str(self.value.parent_address->to_string());
    });
    cls.def_property_readonly("children", [](const OrgNodeObject& self) {
      // The children are given as address texts, not as node objects, so reading one node does not
      // copy the tree below it. To go down, look the texts up with get_node on the organisation.
      const auto& children = self.value.children;
      py::list out(children.size());
      for (std::size_t i = 0; i < children.size(); ++i) out[i] = to_py_str(children[i].to_string());
      return out;
    });
    define_repr(cls, [](const N& n) { return fmt::format("ZelkOrgNode(address='{}', name='{}')", n.address.to_string(), n.name); });
    return finish_class(cls, false);
  });
}

py::object make_role_summary(zelk::RoleSummary summary) {
  return make_instance<RoleSummaryObject>(role_summary_class, std::move(summary));
}

py::handle role_summary_type(py::module_ module) {
  return role_summary_class.get_or_create([&] {
    DocOptions options;
    using S = zelk::RoleSummary;
    py::class_<RoleSummaryObject> cls(module, "ZelkRoleSummary",
                                      "One role: its address, configured role id, name and department.");
    // Unlike ZelkOrgNode, this record already holds its address as text, so the getter can return
    // a reference.
    text_property(cls, "address", [](const S& s) -> const std::string& { return s.address; });
    text_property(cls, "role_id", [](const S& s) -> const std::string& { return s.role_id; });
    text_property(cls, "name", [](const S& s) -> const std::string& { return s.name; });
    text_property(cls, "department", [](const S& s) -> const std::string& { return s.department; });
    define_repr(cls, [](const S& s) {
      return fmt::format("ZelkRoleSummary(address='{}', role_id='{}', name='{}')", s.address, s.role_id, s.name);
    });
    return finish_class(cls, false);
  });
}

py::object make_vacancy_status(zelk::VacancyStatus status) {
  return make_instance<VacancyStatusObject>(vacancy_status_class, std::move(status));
}

py::handle vacancy_status_type(py::module_ module) {
  return vacancy_status_class.get_or_create([&] {
    DocOptions options;
    using V = zelk::VacancyStatus;
    py::class_<VacancyStatusObject> cls(module, "ZelkVacancyStatus",
                                        "The vacancy summary of the compiled organisation (designations do not\n"
                                        "change it).");
    property(cls, "total_roles", [](const V& v) { return v.total_roles; });
    property(cls, "vacant_roles", [](const V& v) { return v.vacant_roles; });
    // A fraction, not a percentage: the repr multiplies it by 100.
    property(cls, "vacancy_rate", [](const V& v) { return v.vacancy_rate; });
    cls.def_property_readonly("vacant_role_ids",
                              [](const VacancyStatusObject& self) { return text_list(self.value.vacant_role_ids); });
    // With 8 roles, 1 of them vacant and a stored rate of 0.125, this prints "total=8, vacant=1,
    // rate=12.5%". The rate is taken from the record, not worked out from the two counts.
    define_repr(cls, [](const V& v) {
      return fmt::format("ZelkVacancyStatus(total={}, vacant={}, rate={:.1f}%)", v.total_roles, v.vacant_roles,
                         v.vacancy_rate * 100.0);
    });
    return finish_class(cls, false);
  });
}

py::object make_vacancy_designation(zelk::ZelkVacancyDesignation designation) {
  return make_instance<DesignationObject>(designation_class, std::move(designation));
}

// Lends the designation inside the Python object, with no copy and no new reference, so the
// pointer is valid only while that object lives. Subclass instances are accepted.
const zelk::ZelkVacancyDesignation* vacancy_designation_of(py::handle object) {
  // The test must precede the cast, which throws for a foreign object. If the class has not been
  // built yet, pybind11 knows no type for it and the test is simply false.
  if (!py::isinstance<DesignationObject>(object)) return nullptr;
  return &object.cast<const DesignationObject&>().value;
}

py::handle vacancy_designation_type(py::module_ module) {
  return designation_class.get_or_create([&] {
    DocOptions options;
    using D = zelk::ZelkVacancyDesignation;
    py::class_<DesignationObject> cls(
        module, "ZelkVacancyDesignation",
        "ZelkVacancyDesignation(role_address, acting_occupant, designated_by, expiry_hours=24)\n--\n\n"
        "A time-bounded designation that lets an acting occupant operate on behalf of a vacant\n"
        "role. It has no effect on an engine until handed to it.");
    cls.def(py::init([](py::handle role_address, py::handle acting_occupant, py::handle designated_by,
                        py::handle expiry_hours) {
              // designation_from_args does the conversions and checks, so this constructor and the
              // engine's set_vacancy_designation keep the same rules. The default of 24 hours
              // comes to 24 * 3600 = 86400 seconds.
              return DesignationObject{designation_from_args(role_address, acting_occupant, designated_by, expiry_hours)};
            }),
            py::arg("role_address"), py::arg("acting_occupant"), py::arg("designated_by"),
            py::arg("expiry_hours") = 24);
    text_property(cls, "role_address", [](const D& d) { return d.role_address.to_string(); });
    text_property(cls, "acting_occupant", [](const D& d) -> const std::string& { return d.acting_occupant; });
    text_property(cls, "designated_by", [](const D& d) -> const std::string& { return d.designated_by; });
    text_property(cls, "designated_at", [](const D& d) { return property_time(d.designated_at); });
    text_property(cls, "expires_at", [](const D& d) { return property_time(d.expires_at); });
    cls.def(
        "is_active",
        [](const DesignationObject& self) {
          // Compared with the clock at the time of the call, not stored, so one object can answer
          // True now and False later without being changed.
          return zelk::designation_is_current(self.value.expires_at, core::Timestamp::now());
        },
        signature_doc("is_active", "$self", "Whether the designation has not expired yet.").c_str());
    // The `active` part also reads the clock, so the repr of an unchanged designation differs
    // before and after its expiry. Do not use it as a key or compare it.
    define_repr(cls, [](const D& d) {
      return fmt::format("ZelkVacancyDesignation(role='{}', acting='{}', active={})", d.role_address.to_string(),
                         d.acting_occupant, bool_text(zelk::designation_is_current(d.expires_at, core::Timestamp::now())));
    });
    return finish_class(cls, true);
  });
}

// ---- knowledge records ------------------------------------------------------------------------

const zelk::KnowledgeItem& knowledge_item_argument(std::string_view name, py::handle object) {
  // The lambda's explicit reference return type is essential: without it the item would be
  // returned by value, and the reference handed to the caller would dangle. As written it points
  // into the Python object, which the caller has to keep alive.
  return argument(name, [&]() -> const zelk::KnowledgeItem& {
    // Checked before the cast so that a wrong object is reported with the expected class name,
    // inside the note that `argument` adds, and not as a pybind11 cast error.
    if (!py::isinstance<KnowledgeItemObject>(object)) throw_not_instance(object, "ZelkKnowledgeItem");
    return object.cast<const KnowledgeItemObject&>().value;
  });
}

py::handle knowledge_item_type(py::module_ module) {
  return knowledge_item_class.get_or_create([&] {
    DocOptions options;
    using K = zelk::KnowledgeItem;
    py::class_<KnowledgeItemObject> cls(
        module, "ZelkKnowledgeItem",
        "ZelkKnowledgeItem(id, owner_address, classification, compartments=None, org_id='default', name=None, "
        "path=None, knowledge_type=None)\n--\n\n"
        "A knowledge item protected by governance: owned by a role, with a classification\n"
        "level and optional compartments. Hand it to the engine's access checks.");
    // Works in two passes: first the Python arguments are converted in signature order, then the
    // owner address and the level are parsed. Type errors therefore come before errors of content:
    // with an empty owner_address and org_id=5, the complaint is about org_id. An exception in
    // either pass discards the half-filled item, so Python never receives one.
    cls.def(py::init([](py::handle id, py::handle owner_address, py::handle classification, py::handle compartments,
                        py::handle org_id, py::handle name, py::handle path, py::handle knowledge_type) {
              KnowledgeItemObject o;
              K& item = o.value;
              item.id = argument("id", [&] { return extract_string(id); });
              std::string_view owner = argument("owner_address", [&] { return extract_str(owner_address); });
              std::string_view level = argument("classification", [&] { return extract_str(classification); });
              // Stays empty when compartments is None, so leaving the argument out and passing an
              // empty list give the same item.
              std::vector<std::string> parts;
              if (!compartments.is_none())
                parts = argument("compartments", [&] { return extract_str_sequence(compartments); });
              item.org_id = argument("org_id", [&] { return extract_string(org_id); });
              // None means not given and becomes an empty optional. An empty string is kept as a
              // present value, so the two remain distinct in the item.
              const auto optional_str = [](const char* arg, py::handle h) -> std::optional<std::string> {
                if (h.is_none()) return std::nullopt;
                return argument(arg, [&] { return extract_string(h); });
              };
              item.name = optional_str("name", name);
              item.path = optional_str("path", path);
              item.knowledge_type = optional_str("knowledge_type", knowledge_type);
              // record_address raises ValueError both for an empty text and for one that the
              // address grammar refuses, so an item cannot exist without a parsed owner.
              item.owner_address = record_address(owner);
              item.classification = py_parse_classification_level(level);
              // The set drops duplicates and sorts: ["b", "a", "b"] is stored as a, b. The move
              // iterators take the strings out of `parts`, which must not be read after this.
              item.compartments = std::set<std::string>(std::make_move_iterator(parts.begin()),
                                                        std::make_move_iterator(parts.end()));
              // The creation time and the lifecycle are fixed here; the class offers neither an
              // argument nor a property for them. An item made from Python is thus published from
              // the start.
              item.created_at = core::Timestamp::now();
              item.lifecycle = zelk::KnowledgeLifecycle::Published;
              return o;
            }),
            py::arg("id"), py::arg("owner_address"), py::arg("classification"), py::arg("compartments") = py::none(),
            py::arg("org_id") = "default", py::arg("name") = py::none(), py::arg("path") = py::none(),
            py::arg("knowledge_type") = py::none());
    text_property(cls, "id", [](const K& k) -> const std::string& { return k.id; });
    text_property(cls, "owner_address", [](const K& k) { return k.owner_address.to_string(); });
    // Gives a level object, whereas the repr below prints the number behind the level.
    cls.def_property_readonly("classification", [](const KnowledgeItemObject& self) {
      return make_classification_level(self.value.classification);
    });
    // Comes from the stored set, so the list shows neither the order nor the repetitions of the
    // constructor argument.
    cls.def_property_readonly("compartments",
                              [](const KnowledgeItemObject& self) { return text_set_list(self.value.compartments); });
    text_property(cls, "org_id", [](const K& k) -> const std::string& { return k.org_id; });
    cls.def_property_readonly("path", [](const KnowledgeItemObject& self) { return optional_text(self.value.path); });
    cls.def_property_readonly("knowledge_type",
                              [](const KnowledgeItemObject& self) { return optional_text(self.value.knowledge_type); });
    define_repr(cls, [](const K& k) {
      return fmt::format("ZelkKnowledgeItem(id='{}', classification={})", k.id, static_cast<int>(k.classification));
    });
    return finish_class(cls, true);
  });
}

// Wraps the policy by value, so the object shows the policy as it was when it was handed over.
// Python code cannot construct this class itself, as it defines no constructor.
py::object make_knowledge_share_policy(zelk::KnowledgeSharePolicy policy) {
  return make_instance<PolicyObject>(policy_class, std::move(policy));
}

py::handle knowledge_share_policy_type(py::module_ module) {
  return policy_class.get_or_create([&] {
    DocOptions options;
    using P = zelk::KnowledgeSharePolicy;
    py::class_<PolicyObject> cls(module, "ZelkKnowledgeSharePolicy",
                                 "A policy authorising knowledge sharing from one organisational unit to another.");
    text_property(cls, "id", [](const P& p) -> const std::string& { return p.id; });
    text_property(cls, "source_unit_address", [](const P& p) { return p.source_unit_address.to_string(); });
    text_property(cls, "target_unit_address", [](const P& p) { return p.target_unit_address.to_string(); });
    cls.def_property_readonly("max_classification", [](const PolicyObject& self) {
      return make_classification_level(self.value.max_classification);
    });
    // The stored switch alone. It says nothing about the time window, which has its own property,
    // and unlike is_active of ZelkVacancyDesignation it is a property and does not look at the
    // clock.
    property(cls, "is_active", [](const P& p) { return p.is_active; });
    cls.def_property_readonly("shared_paths",
                              [](const PolicyObject& self) { return text_list(self.value.shared_paths); });
    cls.def_property_readonly("shared_types",
                              [](const PolicyObject& self) { return text_set_list(self.value.shared_types); });
    cls.def_property_readonly("shared_classifications", [](const PolicyObject& self) {
      const auto& levels = self.value.shared_classifications;
      py::list out(levels.size());
      // The levels are walked with a range loop, so a separate counter supplies the list index. It
      // must advance once per level, or slots of the pre-sized list would stay unset.
      std::size_t i = 0;
      for (auto level : levels) out[i++] = make_classification_level(level);
      return out;
    });
    cls.def_property_readonly("min_clearance",
                              [](const PolicyObject& self) { return optional_level(self.value.min_clearance); });
    // None when the policy asks for no minimum; otherwise the posture's text, not a posture
    // object.
    cls.def_property_readonly("min_authority_level", [](const PolicyObject& self) -> py::object {
      if (!self.value.min_authority_level) return py::none();
      return to_py_str(zelk::posture_text(*self.value.min_authority_level));
    });
    cls.def_property_readonly("time_window", [](const PolicyObject& self) -> py::object {
      // None covers two cases, a policy without conditions and one whose conditions have no
      // window. The order of the tests matters, since the second reads through the first.
      const auto& conditions = self.value.conditions;
      if (!conditions || !conditions->time_window) return py::none();
      // Either end may be open: a window with just not_after set gives (None, text). A caller has
      // to test both places, as a window with no end set would still be a tuple and not None.
      return py::make_tuple(optional_time(conditions->time_window->not_before),
                            optional_time(conditions->time_window->not_after));
    });
    define_repr(cls, [](const P& p) {
      return fmt::format("ZelkKnowledgeSharePolicy(id='{}', active={})", p.id, bool_text(p.is_active));
    });
    return finish_class(cls, false);
  });
}

py::object make_role_clearance(zelk::RoleClearance clearance) {
  // The clearance is moved into its own Python object, so a grant changed in the engine afterwards
  // needs a new object to be seen.
  return make_instance<ClearanceObject>(clearance_class, std::move(clearance));
}

py::handle role_clearance_type(py::module_ module) {
  return clearance_class.get_or_create([&] {
    DocOptions options;
    using C = zelk::RoleClearance;
    py::class_<ClearanceObject> cls(module, "ZelkRoleClearance", "A role's security clearance grant.");
    text_property(cls, "role_id", [](const C& c) -> const std::string& { return c.role_id; });
    cls.def_property_readonly("max_clearance", [](const ClearanceObject& self) {
      return make_classification_level(self.value.max_clearance);
    });
    // A new list built from the stored compartments, so edits to it do not widen the grant.
    cls.def_property_readonly("compartments",
                              [](const ClearanceObject& self) { return text_set_list(self.value.compartments); });
    cls.def_property_readonly("vetting_status",
                              [](const ClearanceObject& self) { return make_vetting_status(self.value.vetting_status); });
    property(cls, "nda_signed", [](const C& c) { return c.nda_signed; });
    cls.def_property_readonly("granted_by",
                              [](const ClearanceObject& self) { return optional_text(self.value.granted_by); });
    // Mixes two forms: the clearance is printed as its number and the vetting status in upper
    // case, such as PENDING, while the properties return objects for both.
    define_repr(cls, [](const C& c) {
      return fmt::format("ZelkRoleClearance(role_id='{}', max={}, vetting={})", c.role_id,
                         static_cast<int>(c.max_clearance), vetting_upper_text(c.vetting_status));
    });
    return finish_class(cls, false);
  });
}

}  // namespace rudivir::python::governance_engine
