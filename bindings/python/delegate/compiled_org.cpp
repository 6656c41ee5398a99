/*
 * Compiles an organisation definition into an opaque Python handle and runs the access check
 * against it. delegate_compile_org must come first, since the check takes its result as an
 * argument along with a role, a knowledge item, a posture, clearances, share policies and bridges.
 * The check borrows the larger inputs in place and copies the clearance, policies and bridges it
 * needs into C++ values. A grant comes back as a decision object that owns its result, while
 * denials and other failures are raised as exceptions. Decisions are rendered as JSON by one pair
 * of writers, which also feeds the dict form of the audit entries.
 */
#include "compiled_org.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/debug_text.h"
#include "core/json_writer.h"
#include "delegate/trust_gate.h"
#include "errors.h"
#include "toolkit/sequence.h"
#include "trust_errors.h"
#include "record_classes.h"
#include "toolkit/binding.h"
#include "zelk/zelk_error.h"

namespace rudivir::python::delegate_area {
namespace {

struct CompiledOrgObject {
  zelk::CompiledOrg value;
  BorrowFlag borrow;
};

struct DecisionObject {
  zelk::ZelkAccessDecision value;
  BorrowFlag borrow;
};

ClassType compiled_org_class{"DelegateCompiledOrg"};
ClassType decision_class{"DelegateAccessDecision"};
// Slots for the two module functions, handed to add_cached_function by the add_ functions below.
// They are raw pointers, so no destructor touches a Python object when the process ends.
PyObject* compile_fn = nullptr;
PyObject* check_fn = nullptr;

// Writes one complete object value and nothing around it, so it serves both as the whole document
// in audit_details() and as a nested value after a key in decision_json. With no entries it still
// writes an empty object.
void write_audit(core::JsonWriter& w, const zelk::ZelkAccessDecision& d) {
  w.begin_object();
  for (const auto& [key, value] : d.audit_details) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
}

// Keys are written in a fixed order, and access_path is present even when there is no path, as
// null. A reader can therefore tell "no path" from a missing field.
std::string decision_json(const zelk::ZelkAccessDecision& d) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("allowed");
  w.boolean(d.allowed);
  w.key("reason");
  w.string(d.reason);
  w.key("step_reached");
  w.u64(d.step_reached);
  w.key("access_path");
  if (d.access_path)
    w.string(*d.access_path);
  else
    w.null();
  w.key("audit_details");
  write_audit(w, d);
  w.end_object();
  return out;
}

// Returns a reference into the Python object instead of a copy, and passes its borrow flag out
// through `flag`. The caller must take a SharedBorrow on that flag before using the org, and must
// keep the Python argument alive as long as the reference. `flag` is set only on success; a wrong
// type throws first.
const zelk::CompiledOrg& compiled_org_of(py::handle object, BorrowFlag*& flag) {
  // The explicit return type matters: without it the lambda would return by value, and the
  // function would hand back a reference to a temporary.
  return argument("compiled_org", [&]() -> const zelk::CompiledOrg& {
    if (object.is_none() ||
        Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(compiled_org_class.get().ptr()))
      throw_not_instance(object, "DelegateCompiledOrg");
    auto& held = object.cast<CompiledOrgObject&>();
    flag = &held.borrow;
    return held.value;
  });
}

// The clearance of `role` in a dict argument from role id to DelegateRoleClearance,
// copied. Every entry is checked (a non-str key or a non-clearance value refuses the
// whole argument), but only the one the check can ask for is copied: the check looks up
// no other role, and the interpreter lock is held throughout, so this is the same as
// copying them all.
std::optional<zelk::RoleClearance> clearance_of(py::handle object, std::string_view role) {
  return argument("clearances", [&] {
    if (!PyDict_Check(object.ptr())) throw_not_instance(object, "dict");
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next yields borrowed references and must not run while the dict changes size, so the
    // loop body only inspects entries and stores nothing.
    while (PyDict_Next(object.ptr(), &pos, &key, &value)) {
      // The usual entry is checked by type alone; anything else takes the full path
      // that names what is wrong.
      if (PyUnicode_Check(key) && role_clearance_class.is_instance(value)) continue;
      (void)extract_str(key);
      (void)role_clearance_class.unwrap(value, "clearances");
    }
    // Stays empty when the dict has no entry for the role. That is not an error here: the engine
    // learns of it through the lookup and decides what it means.
    std::optional<zelk::RoleClearance> found;
    py::str wanted(role.data(), role.size());
    PyObject* entry = PyDict_GetItemWithError(object.ptr(), wanted.ptr());
    // A null entry has two meanings: with a Python error set the lookup itself failed, and without
    // one the key is absent. Dropping this test would treat a failed lookup as a missing clearance
    // and leave the error pending.
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (entry != nullptr) {
      // No type check is needed for this cast, because the loop above has already refused the dict
      // if any value was not a clearance.
      auto& held = py::handle(entry).cast<RecordClass<zelk::RoleClearance>::Object&>();
      SharedBorrow borrow(held.borrow);
      found = held.value;
    }
    return found;
  });
}

// Copies each record under a borrow that lasts for that one element, so the same object may appear
// twice in the sequence. One element of the wrong type refuses the whole argument under the name
// in `parameter`, and an empty sequence gives an empty vector.
template <class T>
std::vector<T> records_of(py::handle sequence, RecordClass<T>& cls, const char* parameter) {
  return argument(parameter, [&] {
    std::vector<T> out;
    for (const auto& item : sequence_items(sequence)) {
      auto& held = cls.unwrap(item, parameter);
      SharedBorrow borrow(held.borrow);
      out.push_back(held.value);
    }
    return out;
  });
}

}  // namespace

py::handle delegate_compiled_org_type(py::module_ module) {
  return compiled_org_class.get_or_create([&] {
    DocOptions options;
    py::class_<CompiledOrgObject> cls(
        module, "DelegateCompiledOrg",
        "A compiled organisation: the address-assigned, grammar-validated organisation tree against which the "
        "five-step access check resolves roles. An opaque handle, made only by `delegate_compile_org`.",
        py::is_final());
    cls.def(
        "org_id",
        [](CompiledOrgObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.value.org_id;
        },
        signature_doc("org_id", "$self", "The organisation id the org was compiled for.").c_str());
    cls.def(
        "__repr__",
        [](CompiledOrgObject& self) {
          SharedBorrow borrow(self.borrow);
          return "DelegateCompiledOrg(org_id=" + core::debug_str(self.value.org_id) + ")";
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    // Leaves delegate_compile_org as the way to get a handle, so a script cannot hold one around
    // an organisation that was never compiled.
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

void add_compile_org(py::module_ module) {
  DocOptions options;
  add_cached_function(
      compile_fn, module, "delegate_compile_org",
      [](py::handle definition) {
        auto& held = org_definition_class.unwrap(definition, "definition");
        SharedBorrow borrow(held.borrow);
        auto compiled = zelk::compile_org(held.value);
        // The raise has to leave the function, because the code below moves the value out of
        // `compiled`, which holds one only on success.
        if (!compiled) delegate_error.raise("org compilation failed: " + compiled.error().message());
        (void)compiled_org_class.get();
        auto object = std::make_unique<CompiledOrgObject>();
        object->value = std::move(*compiled);
        return py::cast(std::move(object));
      },
      py::arg("definition"),
      signature_doc("delegate_compile_org", "definition",
                    "Compile a `DelegateOrgDefinition` into a `DelegateCompiledOrg`.\n\n"
                    "Raises `DelegateError` when the definition does not compile.")
          .c_str());
}

py::handle delegate_access_decision_type(py::module_ module) {
  return decision_class.get_or_create([&] {
    DocOptions options;
    py::class_<DecisionObject> cls(module, "DelegateAccessDecision",
                                   "The output of the five-step access check: whether access is granted and which "
                                   "step produced the decision. Made only by `delegate_check_zelk_access`.",
                                   py::is_final());
    cls.def_property_readonly(
        "allowed",
        [](DecisionObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.value.allowed;
        },
        "Whether access was granted.");
    cls.def_property_readonly(
        "reason",
        [](DecisionObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.value.reason;
        },
        "The human-readable explanation of the decision.");
    cls.def_property_readonly(
        "step_reached",
        [](DecisionObject& self) {
          SharedBorrow borrow(self.borrow);
          return static_cast<int>(self.value.step_reached);
        },
        "The step (0 to 4) that produced the decision.");
    cls.def_property_readonly(
        "access_path",
        [](DecisionObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          // A missing path becomes None, so Python callers can test for it without confusing it
          // with an empty string.
          if (!self.value.access_path) return py::none();
          return py::str(*self.value.access_path);
        },
        "The sub-path that granted access (\"1: public\", \"3a: same_unit\", ...).");
    cls.def(
        "audit_details",
        [](DecisionObject& self) {
          SharedBorrow borrow(self.borrow);
          std::string out;
          core::JsonWriter w(out);
          write_audit(w, self.value);
          // Going through JSON text gives a new dict on each call, so a caller that edits the
          // result does not change the decision or what a later call returns.
          return json_loads(out);
        },
        signature_doc("audit_details", "$self", "The audit entries of the deciding step, as a fresh dict.").c_str());
    cls.def(
        "to_json",
        [](DecisionObject& self) {
          SharedBorrow borrow(self.borrow);
          return decision_json(self.value);
        },
        signature_doc("to_json", "$self", "The whole decision as one line of JSON.").c_str());
    auto repr = [](DecisionObject& self) {
      SharedBorrow borrow(self.borrow);
      return std::string("DelegateAccessDecision(allowed=") + (self.value.allowed ? "true" : "false") +
             ", step_reached=" + std::to_string(self.value.step_reached) + ")";
    };
    cls.def("__repr__", repr, signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

// Registers the check. Its arguments are converted in signature order, so with several bad ones
// the leftmost is reported, and the engine does not run until all seven have been accepted.
void add_check_zelk_access(py::module_ module) {
  DocOptions options;
  add_cached_function(
      check_fn, module, "delegate_check_zelk_access",
      [](py::handle role_id, py::handle knowledge_item, py::handle posture, py::handle compiled_org,
         py::handle clearances, py::handle ksps, py::handle bridges) {
        // An owned copy, because the clearance search, the lookup closure and the engine call
        // below all read the role from it.
        std::string role = argument("role_id", [&] { return extract_string(role_id); });
        auto& item = knowledge_item_class.unwrap(knowledge_item, "knowledge_item");
        SharedBorrow item_borrow(item.borrow);
        auto& level = trust_posture_class.unwrap(posture, "posture");
        SharedBorrow posture_borrow(level.borrow);
        BorrowFlag* org_flag = nullptr;
        const zelk::CompiledOrg& org = compiled_org_of(compiled_org, org_flag);
        // The flag pointer starts null and is filled by compiled_org_of, which throws on failure,
        // so it can be dereferenced here but not before that call.
        SharedBorrow org_borrow(*org_flag);
        std::optional<zelk::RoleClearance> clearance = clearance_of(clearances, role);
        auto policies = records_of(ksps, share_policy_class, "ksps");
        auto bridge_list = records_of(bridges, bridge_class, "bridges");
        // Answers for the checked role and no other: with role "r1", asking for "r2" gives nullopt
        // even if the dict had a clearance for it. The closure captures locals by reference, so it
        // must not be kept beyond this call.
        zelk::ClearanceLookup lookup = [&](std::string_view id) -> std::optional<zelk::RoleClearance> {
          if (id != role) return std::nullopt;
          return clearance;
        };
        auto decision =
            delegate::check_zelk_access(role, org, item.value, level.value, lookup, policies, bridge_list);
        if (!decision) {
          // Only a denial goes through raise_trust_error, which keeps it apart from other
          // failures. Those raise DelegateError with the "trust gate error: " prefix, so a script
          // can tell "access refused" from "the check could not be completed".
          if (decision.error().kind == delegate::DelegateTrustError::Kind::AccessDenied)
            raise_trust_error(decision.error());
          delegate_error.raise("trust gate error: " + decision.error().message());
        }
        (void)decision_class.get();
        auto object = std::make_unique<DecisionObject>();
        // Reached only when the engine returned a decision rather than an error. The decision is
        // moved into the object, which then owns its reason, path and audit entries independently
        // of the inputs.
        object->value = std::move(*decision);
        return py::cast(std::move(object));
      },
      py::arg("role_id"), py::arg("knowledge_item"), py::arg("posture"), py::arg("compiled_org"),
      py::arg("clearances"), py::arg("ksps"), py::arg("bridges"),
      signature_doc("delegate_check_zelk_access",
                    "role_id, knowledge_item, posture, compiled_org, clearances, ksps, bridges",
                    "Run the ZELK five-step fail-closed access check.\n\n"
                    "Returns a granting `DelegateAccessDecision`; every denial, the step-4 default\n"
                    "denial included, raises `DelegateAccessDeniedError` carrying the step and the reason.")
          .c_str());
}

}  // namespace rudivir::python::delegate_area
