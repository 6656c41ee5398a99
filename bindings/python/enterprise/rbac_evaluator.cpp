// RbacEvaluator, the role-based access checks from Python, and AccessDecision, the
// result of a role-based check that falls back to attribute-based policies.
#include <chrono>
#include <exception>
#include <new>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_area.h"
#include "core/debug_text.h"
#include "toolkit/fast_method.h"
#include "toolkit/sequence.h"

namespace rudivir::python::access_area {
namespace {

// The slot is empty only while add_role has taken the evaluator out.
struct RbacEvaluatorObject {
  // Readers must test this before use: held() turns an empty slot into a RuntimeError, __repr__
  // prints it as invalid, and fast_check leaves it to the bound method.
  std::optional<ent::RbacEvaluator> slot;
  // Mutable because const methods also record a borrow here; readers take it shared, add_role
  // takes it exclusively.
  mutable BorrowFlag borrow;
};
// Filled once by make_decision and then exposed to Python through read-only properties.
struct AccessDecisionObject {
  bool allowed = false;
  std::string reason;
  // An empty optional reaches Python as None.
  std::optional<std::string> matched_rule;
  std::uint64_t evaluation_time_us = 0;
  mutable BorrowFlag borrow;
};

ClassType rbac_evaluator_class{"RbacEvaluator"};
ClassType access_decision_class{"AccessDecision"};

// The returned reference points into the slot, so callers take a borrow on self before calling
// this and keep it while they use the evaluator.
const ent::RbacEvaluator& held(const RbacEvaluatorObject& self) {
  if (!self.slot) throw_python(PyExc_RuntimeError, "RbacEvaluator is in an invalid state");
  return *self.slot;
}

// The User argument, borrowed shared (into `hold`) for the rest of the call.
const ent::User& user_argument(py::handle user, std::optional<SharedBorrow>& hold) {
  // The explicit reference return type matters: with a deduced type the lambda would return a copy
  // of the User, and the reference handed to the caller would dangle.
  return argument("user", [&]() -> const ent::User& {
    const UserObject& object = user_instance(user);
    // The borrow is built in the caller's optional, not in a local, because a local one would end
    // on return while the caller still reads the User.
    hold.emplace(object.borrow);
    return object.value;
  });
}

// A text argument as a view into the str, which the caller's arguments keep alive.
std::string_view text_view(const char* name, py::handle value) {
  return argument(name, [&] { return extract_str(value); });
}

// Builds the whole list before the constructor adds anything, so a bad item raises before the
// first add_role. Order and duplicates are kept as given.
std::vector<ent::Role> read_roles(py::handle roles) {
  return argument("roles", [&] {
    std::vector<ent::Role> out;
    for (const py::object& item : sequence_items(roles)) {
      const RoleObject& object = role_instance(item);
      // Held for one iteration only, just long enough to copy the role out of its Python object.
      SharedBorrow borrow(object.borrow);
      out.push_back(object.value);
    }
    return out;
  });
}

// Whole microseconds, rounded down: 1999 ns gives 1 and 999 ns gives 0.
std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative count cast to unsigned would wrap to a huge number, so it is reported as 0.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// check(user, resource, action) with a User and two exact strs by position, without
// pybind11's dispatch; anything else takes the bound method.
SlowMethod slow_check;

// Returns a new reference, or null with a Python error set. Unsuitable arguments are not reported
// here; the call is handed to slow_check, which raises the proper error.
PyObject* fast_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* object = cpp_self<RbacEvaluatorObject>(self);
  // The count is tested before args[0] is read. A non-null user therefore also proves that args[1]
  // and args[2] exist, which the next condition relies on.
  const UserObject* user = nargs == 3 && kwnames == nullptr ? user_if_instance(args[0]) : nullptr;
  std::string_view resource;
  std::string_view action;
  // The order of the tests matters: object is checked for null before its slot is read, and
  // try_shared comes last so that no other failed test can leave a borrow behind when the slow
  // path starts.
  if (object == nullptr || !object->slot || user == nullptr || !fast_text(args[1], resource) ||
      !fast_text(args[2], action) || !object->borrow.try_shared()) {
    return call_slow(slow_check, self, args, nargs, kwnames);
  }
  // The evaluator's borrow is already held at this point, so it has to be given back before the
  // slow path takes its own.
  if (!user->borrow.try_shared()) {
    object->borrow.release_shared();
    return call_slow(slow_check, self, args, nargs, kwnames);
  }
  PyObject* result = nullptr;
  // This function is called straight from the interpreter's C code, which C++ exceptions must not
  // unwind through, so they are turned into Python errors here.
  try {
    result = PyBool_FromLong(object->slot->check_permission(user->value, resource, action));
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class; in the other order running out of memory
    // would surface as a RuntimeError.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  // Reached on success and after either catch block, so both borrows are released exactly once.
  // After an exception result is still null, which tells Python to look at the error set above.
  user->borrow.release_shared();
  object->borrow.release_shared();
  return result;
}

// The caller works out micros before this runs, so the time spent building the Python object is
// not counted.
py::object make_decision(bool allowed, std::string reason, std::optional<std::string> matched_rule,
                         std::uint64_t micros) {
  auto object = std::make_unique<AccessDecisionObject>();
  object->allowed = allowed;
  object->reason = std::move(reason);
  object->matched_rule = std::move(matched_rule);
  object->evaluation_time_us = micros;
  (void)access_decision_class.get();
  // pybind11 can only cast a registered type, so the class is requested before this line. The cast
  // passes ownership of the object to Python.
  return py::cast(std::move(object));
}

// Keys other than "allowed" are left out when they do not apply, rather than set to None, so
// Python callers should not index them blindly.
py::dict explanation_to_py(const ent::RbacExplanation& explanation) {
  py::dict out;
  out["allowed"] = py::bool_(explanation.allowed);
  if (explanation.matching_permission) {
    // Joined with a colon: resource "docs" and action "read" give "docs:read". The resource may
    // hold colons itself, as in "app:my-app:agents:invoke".
    out["matching_permission"] =
        to_py_str(explanation.matching_permission->resource + ":" + explanation.matching_permission->action);
  }
  if (explanation.role_source) out["role_source"] = to_py_str(*explanation.role_source);
  if (!explanation.condition_failures.empty()) {
    py::list failures;
    for (const std::string& text : explanation.condition_failures) failures.append(to_py_str(text));
    out["condition_failures"] = failures;
  }
  return out;
}

// read_attribute_map iterates its argument as a dict without checking it, so a context from Python
// passes through here first.
py::dict context_dict(py::handle context) {
  return argument("context", [&] { return extract_dict(context); });
}

void define_rbac_evaluator(py::class_<RbacEvaluatorObject>& cls) {
  cls.def(py::init([](py::handle roles) {
            auto object = std::make_unique<RbacEvaluatorObject>();
            // The slot needs an evaluator before any role can be added; None and an empty sequence
            // both leave it without roles.
            object->slot.emplace();
            if (!roles.is_none()) {
              for (ent::Role& role : read_roles(roles)) object->slot->add_role(std::move(role));
            }
            return object;
          }),
          py::arg("roles") = py::none(), signature_doc("__init__", "self, roles=None").c_str());
  cls.def(
      "add_role",
      [](RbacEvaluatorObject& self, py::handle role) {
        // Exclusive, since the evaluator changes in place and no check may be reading it
        // meanwhile.
        ExclusiveBorrow borrow(self.borrow);
        // The role is copied under its own shared borrow, which ends with the lambda; the copy is
        // then moved into the evaluator. A wrong argument raises before the evaluator is touched.
        ent::Role copy = argument("role", [&] {
          const RoleObject& object = role_instance(role);
          SharedBorrow role_borrow(object.borrow);
          return object.value;
        });
        if (!self.slot) throw_python(PyExc_RuntimeError, "RbacEvaluator is in an invalid state");
        self.slot->add_role(std::move(copy));
      },
      py::arg("role"),
      signature_doc("add_role", "$self, role", "Add a role to the evaluator (mutates in place).").c_str());
  cls.def(
      "check",
      [](const RbacEvaluatorObject& self, py::handle user, py::handle resource, py::handle action) {
        // Declared first so that it is released last: the evaluator stays borrowed until the
        // user's borrow has ended. The other checking methods follow the same order.
        SharedBorrow borrow(self.borrow);
        std::optional<SharedBorrow> user_borrow;
        const ent::User& u = user_argument(user, user_borrow);
        std::string_view r = text_view("resource", resource);
        std::string_view a = text_view("action", action);
        return held(self).check_permission(u, r, a);
      },
      py::arg("user"), py::arg("resource"), py::arg("action"),
      signature_doc("check", "$self, user, resource, action", "Check if a user has access to a resource/action.")
          .c_str());
  // Comes after the cls.def of check, which is the bound method that fast_check falls back to
  // through slow_check.
  install_fast_method(cls, "check", fast_check, slow_check,
                      signature_doc("check", "$self, user, resource, action",
                                    "Check if a user has access to a resource/action."));
  cls.def(
      "check_with_context",
      [](const RbacEvaluatorObject& self, py::handle user, py::handle resource, py::handle action,
         py::handle context) {
        SharedBorrow borrow(self.borrow);
        std::optional<SharedBorrow> user_borrow;
        const ent::User& u = user_argument(user, user_borrow);
        std::string_view r = text_view("resource", resource);
        std::string_view a = text_view("action", action);
        // Converted in full before the check starts, so a key that is not a str raises TypeError
        // and no decision is made.
        core::ValueMap attributes = read_attribute_map(context_dict(context));
        return held(self).check_permission(u, r, a, &attributes);
      },
      py::arg("user"), py::arg("resource"), py::arg("action"), py::arg("context"),
      signature_doc("check_with_context", "$self, user, resource, action, context",
                    "Check access with additional context attributes.\n\n"
                    "The context entries overlay the user's attributes of the same name.")
          .c_str());
  cls.def(
      "check_app_permission",
      [](const RbacEvaluatorObject& self, py::handle user, py::handle app_id, py::handle resource,
         py::handle action) {
        SharedBorrow borrow(self.borrow);
        std::optional<SharedBorrow> user_borrow;
        const ent::User& u = user_argument(user, user_borrow);
        std::string_view app = text_view("app_id", app_id);
        std::string_view r = text_view("resource", resource);
        std::string_view a = text_view("action", action);
        core::ValueMap attributes;
        // With app_id "my-app" the context is just application_id = "my-app". The resource is
        // passed on unchanged, so the caller still has to spell out something like
        // "app:my-app:agents".
        attributes.insert("application_id", core::Value(app));
        return held(self).check_permission(u, r, a, &attributes);
      },
      py::arg("user"), py::arg("app_id"), py::arg("resource"), py::arg("action"),
      signature_doc("check_app_permission", "$self, user, app_id, resource, action",
                    "Check if a user has permission within a specific application.\n\n"
                    "A convenience wrapper around check_with_context that injects the context\n"
                    "entry \"application_id\" set to `app_id`.\n\n"
                    "Example:\n"
                    "    evaluator = RbacEvaluator([app_admin_role(\"my-app\")])\n"
                    "    user = User(\"alice\").with_role(\"app_admin:my-app\")\n"
                    "    evaluator.check_app_permission(user, \"my-app\", \"app:my-app:agents\", \"invoke\")  # True")
          .c_str());
  cls.def(
      "explain",
      [](const RbacEvaluatorObject& self, py::handle user, py::handle resource, py::handle action) {
        SharedBorrow borrow(self.borrow);
        std::optional<SharedBorrow> user_borrow;
        const ent::User& u = user_argument(user, user_borrow);
        std::string_view r = text_view("resource", resource);
        std::string_view a = text_view("action", action);
        // No context map is passed here, so the result explains what check decides, not
        // check_with_context.
        return explanation_to_py(held(self).explain(u, r, a));
      },
      py::arg("user"), py::arg("resource"), py::arg("action"),
      signature_doc("explain", "$self, user, resource, action",
                    "Get a detailed explanation of an access decision.\n\n"
                    "Returns a dict with \"allowed\" and, as they apply, \"matching_permission\",\n"
                    "\"role_source\" and \"condition_failures\".")
          .c_str());
  cls.def(
      "evaluate_combined",
      [](const RbacEvaluatorObject& self, py::handle user, py::handle resource, py::handle action,
         py::handle abac_evaluator, py::handle context) {
        SharedBorrow borrow(self.borrow);
        std::optional<SharedBorrow> user_borrow;
        const ent::User& u = user_argument(user, user_borrow);
        std::string_view r = text_view("resource", resource);
        std::string_view a = text_view("action", action);
        const AbacEvaluatorObject& abac =
            argument("abac_evaluator", [&]() -> const AbacEvaluatorObject& { return abac_evaluator_instance(abac_evaluator); });
        // Held until return because the ABAC evaluator may be consulted further down.
        SharedBorrow abac_borrow(abac.borrow);
        // Only the dict type is checked at this point. The entries are converted after RBAC has
        // denied, so a key that is not a str goes unreported when RBAC allows.
        py::dict context_items = context_dict(context);
        // Started after the arguments are read, so the reported time covers evaluation and, on the
        // ABAC path, converting the context.
        auto start = std::chrono::steady_clock::now();
        // The context is not given to RBAC; it only feeds the ABAC fallback.
        if (held(self).check_permission(u, r, a)) {
          return make_decision(true, "RBAC: allowed", "rbac", micros_since(start));
        }
        // A copy, so that adding the context entries leaves the User itself unchanged.
        core::ValueMap subject = u.attributes;
        for (auto& [key, value] : read_attribute_map(context_items)) subject.insert(key, value);
        if (!abac.slot) throw_python(PyExc_RuntimeError, "AbacEvaluator is in an invalid state");
        core::ValueMap resource_map;
        // ABAC sees the resource string as an attribute: "docs" becomes type = "docs". The last
        // argument of evaluate stays an empty map because the context has already gone into
        // subject.
        resource_map.insert("type", core::Value(r));
        ent::AbacDecision decision = abac.slot->evaluate(subject, resource_map, a, core::ValueMap());
        bool allowed = decision.is_allowed();
        std::string reason = (allowed ? "ABAC override: " : "denied by both RBAC and ABAC: ") + decision.reason;
        std::optional<std::string> matched;
        // Set whenever ABAC names a policy, for denials as well as grants: policy "p1" gives
        // "abac:p1". With no policy named, matched_rule is None.
        if (decision.matched_policy) matched = "abac:" + *decision.matched_policy;
        return make_decision(allowed, std::move(reason), std::move(matched), micros_since(start));
      },
      py::arg("user"), py::arg("resource"), py::arg("action"), py::arg("abac_evaluator"), py::arg("context"),
      signature_doc("evaluate_combined", "$self, user, resource, action, abac_evaluator, context",
                    "Evaluate a combined RBAC+ABAC access decision.\n\n"
                    "Runs RBAC check first. If RBAC denies, falls back to ABAC as override.")
          .c_str());
  cls.def(
      "role_count",
      [](const RbacEvaluatorObject& self) {
        SharedBorrow borrow(self.borrow);
        return held(self).role_count();
      },
      signature_doc("role_count", "$self", "The number of roles registered.").c_str());
  cls.def(
      "validate_hierarchy",
      [](const RbacEvaluatorObject& self) {
        SharedBorrow borrow(self.borrow);
        auto checked = held(self).validate_hierarchy();
        // A valid hierarchy returns None to Python; there is no boolean result, so callers detect
        // a problem by catching the RuntimeError.
        if (!checked) throw_python(PyExc_RuntimeError, "hierarchy validation failed: " + checked.error().message());
      },
      signature_doc("validate_hierarchy", "$self", "Validate the role hierarchy (check for circular inheritance).")
          .c_str());
  cls.def("__repr__", [](const RbacEvaluatorObject& self) {
    SharedBorrow borrow(self.borrow);
    // Tests the slot directly instead of calling held(), so an empty one prints as text rather
    // than raising.
    if (!self.slot) return to_py_str("RbacEvaluator(invalid)");
    return to_py_str("RbacEvaluator(roles=" + std::to_string(self.slot->role_count()) + ")");
  });
}

void define_access_decision(py::class_<AccessDecisionObject>& cls) {
  cls.def_property_readonly("allowed", [](const AccessDecisionObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.allowed;
  });
  cls.def_property_readonly("reason", [](const AccessDecisionObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(self.reason);
  });
  // The declared return type lets None and the str leave through the same lambda.
  cls.def_property_readonly("matched_rule", [](const AccessDecisionObject& self) -> py::object {
    SharedBorrow borrow(self.borrow);
    if (!self.matched_rule) return py::none();
    return to_py_str(*self.matched_rule);
  });
  cls.def_property_readonly("evaluation_time_us", [](const AccessDecisionObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.evaluation_time_us;
  });
  // Lets the result of evaluate_combined be used directly in an if; without this Python would
  // treat a denied decision as true, like any plain object.
  cls.def("__bool__", [](const AccessDecisionObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.allowed;
  });
  cls.def("__repr__", [](const AccessDecisionObject& self) {
    SharedBorrow borrow(self.borrow);
    // Prints lowercase true or false, not Python's True and False, and leaves out matched_rule and
    // the time.
    std::string out = std::string("AccessDecision(allowed=") + (self.allowed ? "true" : "false") + ", reason=";
    core::append_debug_str(out, self.reason);
    out += ')';
    return to_py_str(out);
  });
}

}  // namespace

// The caller must pass a real dict. The first bad key throws and the partly filled map is
// discarded.
core::ValueMap read_attribute_map(py::handle dict) {
  core::ValueMap out;
  // reinterpret_borrow adds a reference but does no type check, hence the precondition.
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(dict)) {
    if (!PyUnicode_Check(key.ptr())) throw_python(PyExc_TypeError, "dict keys must be strings");
    std::string_view name = extract_str(key);
    out.insert(name, py_any_to_json_value(value));
  }
  return out;
}

// Wraps an evaluator built in C++. It is moved into the slot, so the Python object starts out
// valid and owns it.
py::object make_rbac_evaluator(ent::RbacEvaluator evaluator) {
  auto object = std::make_unique<RbacEvaluatorObject>();
  object->slot = std::move(evaluator);
  (void)rbac_evaluator_class.get();
  // As in make_decision, the class is requested first because the cast needs a registered type.
  return py::cast(std::move(object));
}

py::handle rbac_evaluator_type(py::module_ module) {
  return area_class_type<RbacEvaluatorObject>(
      rbac_evaluator_class, module,
      signature_doc("RbacEvaluator", "roles=None",
                    "RBAC (Role-Based Access Control) permission evaluator.\n\n"
                    "Evaluates access decisions based on user roles and permissions,\n"
                    "supporting hierarchical role inheritance and wildcard matching.\n\n"
                    "Example:\n"
                    "    evaluator = RbacEvaluator()\n"
                    "    evaluator.add_role(Role(\"admin\").with_permission(Permission.global_wildcard()))\n"
                    "    evaluator.add_role(Role(\"viewer\").with_permission(Permission(\"docs\", \"read\")))\n"
                    "    user = User(\"alice\").with_role(\"admin\")\n"
                    "    evaluator.check(user, \"users\", \"delete\")  # True (admin has wildcard)"),
      define_rbac_evaluator);
}

// define_access_decision registers no __init__, so Python code cannot construct an AccessDecision;
// instances come from make_decision.
py::handle access_decision_type(py::module_ module) {
  return area_class_type<AccessDecisionObject>(
      access_decision_class, module,
      "Result of a combined RBAC+ABAC access evaluation.\n\n"
      "Attributes:\n"
      "    allowed: Whether access is granted.\n"
      "    reason: Human-readable explanation.\n"
      "    matched_rule: The rule that matched (e.g., \"rbac\" or \"abac:policy-id\").\n"
      "    evaluation_time_us: Evaluation time in microseconds.",
      define_access_decision, false);
}

}  // namespace rudivir::python::access_area
