// PolicyEngine from Python: policies as plain dicts, requests as plain dicts, and
// decisions as "allow" or a dict naming why not.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access_area.h"
#include "core/debug_text.h"
#include "core/timestamp.h"
#include "toolkit/sequence.h"

namespace rudivir::python::access_area {
namespace {

// Exposes the policy engine to Python by translating in both directions: dicts become policies and
// access contexts on the way in, and decisions and policies become strings and dicts on the way
// out. The reading helpers validate shape and raise KeyError, TypeError or ValueError before the
// engine is called, while failures the engine reports itself pass through check. Each bound method
// first borrows the object, exclusively if it changes the policies and shared if it only reads
// them, and keeps that borrow while the arguments are converted. Texts such as the rule types and
// combine names appear in both directions and must stay in step.
struct PolicyEngineObject {
  ent::PolicyEngine engine;
  // Mutable so that const methods such as evaluate and get_policy can take a shared borrow.
  mutable BorrowFlag borrow;
};

ClassType policy_engine_class{"PolicyEngine"};

// Marked noreturn because required relies on it: past the call, its item is known to be non-null.
[[noreturn]] void raise_key_error(std::string_view message) { throw_python(PyExc_KeyError, message); }

// The value under `key`, or a null handle; a lookup error of the dict itself propagates.
py::handle lookup(py::handle dict, const char* key) {
  // The result is a borrowed reference, valid only while the dict keeps the entry, so callers
  // convert it to an engine value or hold on to the dict. A null without a pending Python error
  // means the key is absent; a null with one means that hashing or comparing failed.
  PyObject* item = PyDict_GetItemWithError(dict.ptr(), py::str(key).ptr());
  if (item == nullptr && PyErr_Occurred()) throw_current();
  return item;
}

// Only absence counts as missing. A key that is present with the value None is returned like any
// other, and the conversion that follows decides whether to accept it.
py::handle required(py::handle dict, const char* key, std::string_view missing) {
  py::handle item = lookup(dict, key);
  if (!item) raise_key_error(missing);
  return item;
}

// The "type" text picks the rule kind, and the fields are then read in a fixed order, so the first
// missing one is the one reported: {"type": "rbac", "role": "admin"} raises a KeyError saying
// "rbac rule missing 'resource'". Keys that the chosen kind does not use are ignored.
ent::PolicyRule read_rule(py::handle rule) {
  if (!PyDict_Check(rule.ptr())) throw_python(PyExc_TypeError, "each rule must be a dict");
  std::string type = extract_string(required(rule, "type", "rule dict missing 'type'"));
  if (type == "custom") {
    return ent::CustomRule{extract_string(required(rule, "expression", "custom rule missing 'expression'"))};
  }
  if (type == "rbac") {
    std::string role = extract_string(required(rule, "role", "rbac rule missing 'role'"));
    std::string resource = extract_string(required(rule, "resource", "rbac rule missing 'resource'"));
    std::string action = extract_string(required(rule, "action", "rbac rule missing 'action'"));
    return ent::RbacRule{std::move(role), std::move(resource), std::move(action)};
  }
  if (type == "abac") {
    std::string attribute = extract_string(required(rule, "attribute", "abac rule missing 'attribute'"));
    // Unlike the other fields this one need not be a string: it goes through the general
    // conversion to an engine value, and rule_to_py turns it back with json_value_to_py.
    core::Value value = py_any_to_json_value(required(rule, "value", "abac rule missing 'value'"));
    std::string resource = extract_string(required(rule, "resource", "abac rule missing 'resource'"));
    return ent::AbacRule{std::move(attribute), std::move(value), std::move(resource)};
  }
  // Matching is exact, so "RBAC" ends up here as well. Every accepted type has returned by now,
  // and the throw stands in for a return value.
  throw_python(PyExc_ValueError, "rule type must be 'rbac', 'abac', or 'custom', got " + core::debug_str(type));
}

// Builds the policy in a local object and returns it only when the whole dict has been read, so an
// error halfway, say in the third rule, never hands a partial policy to the engine.
ent::Policy read_policy_document(py::handle policy) {
  if (!PyDict_Check(policy.ptr())) throw_python(PyExc_TypeError, "policy must be a dict");
  std::string id = extract_string(required(policy, "id", "policy dict missing 'id'"));
  std::string name = extract_string(required(policy, "name", "policy dict missing 'name'"));
  // The factory supplies the values of all optional fields; the lookups below overwrite only those
  // whose key is present.
  ent::Policy out = ent::Policy::create(std::move(id), std::move(name));
  // The condition tests for a null handle, not for Python truth. An empty string is therefore
  // stored as given, and None still reaches extract_string instead of counting as absent.
  if (py::handle version = lookup(policy, "version")) out.version = extract_string(version);
  if (py::handle description = lookup(policy, "description")) out.description = extract_string(description);
  // These three spellings are the ones combination_name writes out, so a new combination has to be
  // added in both places.
  if (py::handle combine = lookup(policy, "combine")) {
    std::string text = extract_string(combine);
    if (text == "all_must_pass") {
      out.combination = ent::PolicyCombination::AllMustPass;
    } else if (text == "any_must_pass") {
      out.combination = ent::PolicyCombination::AnyMustPass;
    } else if (text == "majority_pass") {
      out.combination = ent::PolicyCombination::MajorityPass;
    } else {
      throw_python(PyExc_ValueError,
                   "combine must be 'all_must_pass', 'any_must_pass', or 'majority_pass', got " + core::debug_str(text));
    }
  }
  if (py::handle rules = lookup(policy, "rules")) {
    // Tuples and other sequences are refused. The unchecked list macros used below depend on this
    // test.
    if (!PyList_Check(rules.ptr())) throw_python(PyExc_TypeError, "rules must be a list");
    // The starting length is an upper bound, so rules that Python code appends during the loop are
    // not read.
    const Py_ssize_t length = PyList_GET_SIZE(rules.ptr());
    // A rule's conversion may run Python code that shrinks the list.
    for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(rules.ptr()); ++i) {
      // Takes a reference of its own, because converting the rule may run Python code that removes
      // it from the list, and the borrowed pointer alone would not keep it alive.
      py::object rule = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rules.ptr(), i));
      out.rules.push_back(read_rule(rule));
    }
  }
  return out;
}

// Attributes of a user or the environment: str keys, engine values.
core::ValueMap read_attributes(py::handle dict) {
  // The dict is reinterpreted without a type check, so callers have to test PyDict_Check first, as
  // read_access_context does for both of its uses.
  core::ValueMap out;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(dict)) {
    std::string_view name = extract_str(key);
    out.insert(name, py_any_to_json_value(value));
  }
  return out;
}

// Reads the user part in full before resource and action, so a context with several mistakes
// reports the one in the user dict first. Only user, user_id, resource and action are required;
// roles, attributes and environment may be left out.
ent::AccessContext read_access_context(py::handle context) {
  if (!PyDict_Check(context.ptr())) throw_python(PyExc_TypeError, "context must be a dict");
  py::handle user = required(context, "user", "context missing 'user'");
  if (!PyDict_Check(user.ptr())) throw_python(PyExc_TypeError, "context['user'] must be a dict");
  ent::AccessContext out;
  // Creates the user from the id alone; roles and attributes keep what the factory gave them
  // unless the dict supplies them.
  out.user = ent::AccessUser::create(extract_string(required(user, "user_id", "user dict missing 'user_id'")));
  if (py::handle roles = lookup(user, "roles")) out.user.roles = extract_str_sequence(roles);
  if (py::handle attributes = lookup(user, "attributes")) {
    if (!PyDict_Check(attributes.ptr())) throw_python(PyExc_TypeError, "user['attributes'] must be a dict");
    out.user.attributes = read_attributes(attributes);
  }
  out.resource = extract_string(required(context, "resource", "context missing 'resource'"));
  out.action = extract_string(required(context, "action", "context missing 'action'"));
  if (py::handle environment = lookup(context, "environment")) {
    if (!PyDict_Check(environment.ptr())) throw_python(PyExc_TypeError, "context['environment'] must be a dict");
    out.environment = read_attributes(environment);
  }
  return out;
}

// Allow is the plain string "allow" and everything else is a dict, so callers can test result ==
// "allow". Cases where nothing was decided also carry "deny", so code that knows only that key
// treats them as refusals, while "no_decision" lets others tell them from a real denial.
py::object decision_to_py(const ent::PolicyDecision& decision) {
  using Kind = ent::PolicyDecision::Kind;
  using Reason = ent::PolicyDecision::NoDecisionReason;
  if (decision.kind() == Kind::Allow) return to_py_str("allow");
  py::dict out;
  if (decision.kind() == Kind::Deny) {
    out["deny"] = to_py_str(decision.text());
    return out;
  }
  // There is no default branch: a reason added to the enum needs a case here, or the caller would
  // receive an empty dict without "deny".
  switch (decision.no_decision_reason()) {
    case Reason::NoPoliciesConfigured:
      out["deny"] = to_py_str("no policies configured");
      out["no_decision"] = to_py_str("no_policies_configured");
      break;
    case Reason::PolicyNotFound:
      // The "deny" text is meant for people and includes the decision's own text; the
      // "no_decision" value beside it is a fixed token that programs can compare.
      out["deny"] = to_py_str("policy not found: " + decision.text());
      out["no_decision"] = to_py_str("policy_not_found");
      break;
    case Reason::PolicyHasNoRules:
      out["deny"] = to_py_str("policy has no rules, so it evaluated nothing: " + decision.text());
      out["no_decision"] = to_py_str("policy_has_no_rules");
      break;
  }
  return out;
}

// The inverse of the "combine" parsing in read_policy_document. The returned views point at string
// literals, so they stay valid for the life of the program.
std::string_view combination_name(ent::PolicyCombination combination) {
  switch (combination) {
    case ent::PolicyCombination::AllMustPass: return "all_must_pass";
    case ent::PolicyCombination::AnyMustPass: return "any_must_pass";
    case ent::PolicyCombination::MajorityPass: return "majority_pass";
  }
  // Reached only by a value outside the three enumerators; it falls back to the name that the
  // add_policy docstring gives as the default.
  return "all_must_pass";
}

// Writes the same keys that read_rule requires, so a rule read from a policy can be passed back in
// unchanged.
py::dict rule_to_py(const ent::PolicyRule& rule) {
  py::dict out;
  if (const auto* rbac = std::get_if<ent::RbacRule>(&rule)) {
    out["type"] = to_py_str("rbac");
    out["role"] = to_py_str(rbac->role);
    out["resource"] = to_py_str(rbac->resource);
    out["action"] = to_py_str(rbac->action);
  } else if (const auto* custom = std::get_if<ent::CustomRule>(&rule)) {
    out["type"] = to_py_str("custom");
    out["expression"] = to_py_str(custom->expression);
  } else {
    // The last branch assumes that the variant holds an AbacRule. With a fourth kind of rule,
    // std::get would throw std::bad_variant_access here, so such a kind needs a branch above.
    const auto& abac = std::get<ent::AbacRule>(rule);
    out["type"] = to_py_str("abac");
    out["attribute"] = to_py_str(abac.attribute);
    out["value"] = json_value_to_py(abac.value);
    out["resource"] = to_py_str(abac.resource);
  }
  return out;
}

// The result can serve as input for add_policy or reload_policy: the keys match those of
// read_policy_document, which does not look at created_at and updated_at, so the timestamps are
// informative only.
py::dict policy_to_py(const ent::Policy& policy) {
  py::dict out;
  out["id"] = to_py_str(policy.id);
  out["version"] = to_py_str(policy.version);
  out["name"] = to_py_str(policy.name);
  // The key is left out when there is no description. Writing None instead would send None to
  // extract_string if the dict were passed back in.
  if (policy.description) out["description"] = to_py_str(*policy.description);
  out["combine"] = to_py_str(combination_name(policy.combination));
  py::list rules;
  for (const ent::PolicyRule& rule : policy.rules) rules.append(rule_to_py(rule));
  out["rules"] = rules;
  out["created_at"] =
      to_py_str(core::format_rfc3339(policy.created_at, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero));
  out["updated_at"] =
      to_py_str(core::format_rfc3339(policy.updated_at, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero));
  return out;
}

py::list policy_ids(const ent::PolicyEngine& engine) {
  py::list out;
  for (const std::string& id : engine.list_policies()) out.append(to_py_str(id));
  return out;
}

// Engine failures: an unknown policy to remove is a KeyError, every other one a ValueError.
void check(std::expected<void, ent::EnterpriseError> result, PyObject* type = PyExc_ValueError) {
  // The engine reports failure as a value, not by throwing; this turns it into a Python exception
  // whose message is the engine's text whichever type is chosen.
  if (!result) throw_python(type, result.error().message());
}

void define_policy_engine(py::class_<PolicyEngineObject>& cls) {
  cls.def(py::init([] { return std::make_unique<PolicyEngineObject>(); }), signature_doc("__init__", "self").c_str());
  cls.def(
      "add_policy",
      [](PolicyEngineObject& self, py::handle policy) {
        // Taken before the dict is converted, since conversion can run Python code: if that code
        // uses the same engine, it meets a borrow that is already held.
        ExclusiveBorrow borrow(self.borrow);
        // A malformed dict throws out of read_policy_document before add_policy is entered,
        // leaving the stored policies as they were.
        check(self.engine.add_policy(read_policy_document(policy)));
      },
      py::arg("policy"),
      signature_doc("add_policy", "$self, policy",
                    "Adds a policy from a Python dict.\n\n"
                    "Keys: \"id\" and \"name\" (required), \"version\" (default \"1.0\"), \"description\",\n"
                    "\"combine\" (\"all_must_pass\", \"any_must_pass\" or \"majority_pass\"; default\n"
                    "\"all_must_pass\") and \"rules\", a list of dicts with \"type\" and:\n"
                    "    rbac: \"role\", \"resource\", \"action\"\n"
                    "    abac: \"attribute\", \"value\", \"resource\"\n"
                    "    custom: \"expression\"")
          .c_str());
  cls.def(
      "remove_policy",
      [](PolicyEngineObject& self, py::handle id) {
        ExclusiveBorrow borrow(self.borrow);
        std::string policy_id = text_argument("id", id);
        check(self.engine.remove_policy(policy_id), PyExc_KeyError);
      },
      py::arg("id"), signature_doc("remove_policy", "$self, id", "Removes a policy by ID.").c_str());
  cls.def(
      "get_policy",
      [](const PolicyEngineObject& self, py::handle id) -> py::object {
        SharedBorrow borrow(self.borrow);
        std::string policy_id = text_argument("id", id);
        // Points to the policy instead of copying it. The conversion below copies the contents
        // into Python objects while the shared borrow is still held, so the pointer does not
        // outlive the call.
        const ent::Policy* policy = self.engine.get_policy(policy_id);
        // An unknown id gives None here, in contrast to remove_policy, where the engine's failure
        // is raised as a KeyError.
        if (policy == nullptr) return py::none();
        return policy_to_py(*policy);
      },
      py::arg("id"),
      signature_doc("get_policy", "$self, id", "Returns a policy as a dict, or None if not found.").c_str());
  cls.def(
      "list_policies",
      [](const PolicyEngineObject& self) {
        SharedBorrow borrow(self.borrow);
        return policy_ids(self.engine);
      },
      signature_doc("list_policies", "$self", "Returns a list of policy IDs.").c_str());
  cls.def(
      "evaluate",
      [](const PolicyEngineObject& self, py::handle policy_id, py::handle context) {
        SharedBorrow borrow(self.borrow);
        std::string id = text_argument("policy_id", policy_id);
        // The id is not tested here. The engine answers with a decision, and decision_to_py turns
        // the reason PolicyNotFound into a dict, not an exception.
        return decision_to_py(self.engine.evaluate(id, read_access_context(context)));
      },
      py::arg("policy_id"), py::arg("context"),
      signature_doc("evaluate", "$self, policy_id, context",
                    "Evaluates one policy against an access context.\n\n"
                    "Returns \"allow\" or {\"deny\": \"reason\"}; a policy that decided nothing adds\n"
                    "\"no_decision\" naming why.")
          .c_str());
  cls.def(
      "evaluate_all",
      [](const PolicyEngineObject& self, py::handle context) {
        SharedBorrow borrow(self.borrow);
        return decision_to_py(self.engine.evaluate_all(read_access_context(context)));
      },
      py::arg("context"),
      signature_doc("evaluate_all", "$self, context",
                    "Evaluates all policies against an access context.\n\n"
                    "Returns \"allow\", {\"deny\": \"reason\"}, or, when no policies are configured,\n"
                    "{\"deny\": \"reason\", \"no_decision\": \"no_policies_configured\"}.")
          .c_str());
  cls.def(
      "load_from_json",
      [](PolicyEngineObject& self, py::handle json) {
        ExclusiveBorrow borrow(self.borrow);
        std::string text = text_argument("json", json);
        // The text goes to the engine unparsed, so the dict checks of read_policy_document do not
        // apply, and failures surface as ValueError with the engine's message.
        check(self.engine.load_from_json(text));
      },
      py::arg("json"),
      signature_doc("load_from_json", "$self, json", "Loads a policy from a JSON string and adds it.").c_str());
  cls.def(
      "reload_policy",
      [](PolicyEngineObject& self, py::handle id, py::handle policy) {
        ExclusiveBorrow borrow(self.borrow);
        std::string policy_id = text_argument("id", id);
        // Both the id argument and the id inside the dict reach the engine; they are not compared
        // here. An engine failure is a ValueError, as check is called with its default type.
        check(self.engine.reload_policy(policy_id, read_policy_document(policy)));
      },
      py::arg("id"), py::arg("policy"),
      signature_doc("reload_policy", "$self, id, policy",
                    "Replaces an existing policy with a new version (hot-reload).")
          .c_str());
  cls.def(
      "rollback_policy",
      [](PolicyEngineObject& self, py::handle id, py::handle version) {
        ExclusiveBorrow borrow(self.borrow);
        std::string policy_id = text_argument("id", id);
        std::string version_text = text_argument("version", version);
        // Only the two texts are passed on; finding the version in the policy's history is left to
        // the engine.
        check(self.engine.rollback_policy(policy_id, version_text));
      },
      py::arg("id"), py::arg("version"),
      signature_doc("rollback_policy", "$self, id, version",
                    "Restores an earlier version of a policy from its history.")
          .c_str());
  cls.def(
      "policy_versions",
      [](const PolicyEngineObject& self, py::handle id) {
        SharedBorrow borrow(self.borrow);
        std::string policy_id = text_argument("id", id);
        py::list out;
        for (const std::string& version : self.engine.policy_versions(policy_id)) out.append(to_py_str(version));
        return out;
      },
      py::arg("id"),
      signature_doc("policy_versions", "$self, id",
                    "Returns the version history for a policy as a list of version strings.")
          .c_str());
  cls.def("__repr__", [](const PolicyEngineObject& self) {
    SharedBorrow borrow(self.borrow);
    // Counts through the same id list that list_policies returns, so two policies print as
    // PolicyEngine(policies=2).
    return to_py_str("PolicyEngine(policies=" + std::to_string(py::len(policy_ids(self.engine))) + ")");
  });
}

}  // namespace

py::handle policy_engine_type(py::module_ module) {
  return area_class_type<PolicyEngineObject>(
      policy_engine_class, module,
      signature_doc("PolicyEngine", "",
                    "Unified policy engine combining RBAC, ABAC, and custom expression rules.\n\n"
                    "Supports policy CRUD, evaluation with combination strategies,\n"
                    "versioning with hot-reload, and rollback.\n\n"
                    "Example:\n"
                    "    from rudivir import PolicyEngine\n"
                    "    engine = PolicyEngine()\n"
                    "    engine.add_policy({\n"
                    "        \"id\": \"admin-access\",\n"
                    "        \"name\": \"Admin Access\",\n"
                    "        \"rules\": [{\"type\": \"rbac\", \"role\": \"admin\", \"resource\": \"users\", \"action\": \"write\"}],\n"
                    "        \"combine\": \"all_must_pass\",\n"
                    "    })\n"
                    "    result = engine.evaluate(\"admin-access\", {\n"
                    "        \"user\": {\"user_id\": \"alice\", \"roles\": [\"admin\"], \"attributes\": {}},\n"
                    "        \"resource\": \"users\",\n"
                    "        \"action\": \"write\",\n"
                    "        \"environment\": {},\n"
                    "    })\n"
                    "    assert result == \"allow\""),
      define_policy_engine);
}

}  // namespace rudivir::python::access_area
