/*
 * Exposes to Python a delegation check bound to one tenant scope, together with the proof object
 * it hands back. A cascade object is built from a tenant argument and keeps only that scope. Its
 * cascade_child unwraps two delegation scopes and two envelopes, passes them with the child's
 * tenant to the engine, and either raises the engine's error or returns a new approval. The
 * approval copies what it reports, so it does not depend on the cascade or the arguments living
 * on. The accessors and calls take a shared borrow on an object before reading its fields.
 */
#include "cascade.h"

#include <memory>
#include <optional>
#include <string>

#include "core/debug_text.h"
#include "delegate/trust_gate.h"
#include "envelope_classes.h"
#include "record_classes.h"
#include "tenant_scope.h"
#include "toolkit/binding.h"
#include "trust_errors.h"

namespace rudivir::python::delegate_area {
namespace {

// Owns copies of the tenant and the domain rather than pointers into the cascade or the child
// scope, so an approval still reads correctly after both are gone. An empty optional means the
// global scope, which is different from a tenant whose text is empty.
struct ApprovalObject {
  std::optional<std::string> tenant;
  std::string child_domain;
  BorrowFlag borrow;
};

struct CascadeObject {
  explicit CascadeObject(delegate::TenantScope scope) : value(std::move(scope)) {}
  // The tenant boundary is fixed at construction; the object holds nothing else.
  delegate::TenantScopedCascade value;
  BorrowFlag borrow;
};

ClassType approval_class{"DelegateCascadeApproval"};
ClassType cascade_class{"DelegateTenantScopedCascade"};

// Tests the optional itself, not the text: no tenant gives "DelegateTenantScopedCascade(global)",
// while any present tenant, even an empty one, takes the "(tenant=...)" form.
std::string scope_repr(const char* class_name, const delegate::TenantScope& scope) {
  std::string out = class_name;
  if (!scope.tenant) return out + "(global)";
  return out + "(tenant=" + core::debug_str(*scope.tenant) + ")";
}

}  // namespace

py::handle delegate_cascade_approval_type(py::module_ module) {
  return approval_class.get_or_create([&] {
    DocOptions options;
    py::class_<ApprovalObject> cls(module, "DelegateCascadeApproval",
                                   "Proof that a cascade edge was accepted (the `&GrantMoment`-as-proof pattern).",
                                   py::is_final());
    cls.def_property_readonly(
        "tenant",
        [](ApprovalObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          if (!self.tenant) return py::none();
          return py::str(*self.tenant);
        },
        "The tenant boundary this edge was validated under (`None` = global).");
    cls.def_property_readonly(
        "child_domain",
        [](ApprovalObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.child_domain;
        },
        "The child delegation-scope domain that was accepted.");
    // Truth carries no information about the edge, because a rejected edge raises in cascade_child
    // and never produces an object to test.
    cls.def("__bool__", [](ApprovalObject&) { return true; }, signature_doc("__bool__", "$self, /").c_str());
    cls.def(
        "__repr__",
        [](ApprovalObject& self) {
          SharedBorrow borrow(self.borrow);
          std::string out = "DelegateCascadeApproval(tenant=";
          // Writes the optional as Some(...) or None, unlike the cascade's own repr, which prints
          // "(global)" for a missing tenant. Code that compares repr text has to expect both
          // forms.
          out += self.tenant ? "Some(" + core::debug_str(*self.tenant) + ")" : std::string("None");
          out += ", child_domain=" + core::debug_str(self.child_domain) + ")";
          return out;
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    // With no Python constructor, holding an approval means that cascade_child accepted an edge.
    // Adding one would let a script make the proof without the check.
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

py::handle delegate_tenant_scoped_cascade_type(py::module_ module) {
  return cascade_class.get_or_create([&] {
    DocOptions options;
    py::class_<CascadeObject> cls(
        module, "DelegateTenantScopedCascade",
        signature_doc("DelegateTenantScopedCascade", "tenant",
                      "A delegation cascade scoped to a single tenant (OPAQUE authority anchor).")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle tenant) {
              return std::make_unique<CascadeObject>(tenant_scope_of(tenant, "tenant"));
            }),
            py::arg("tenant"), signature_doc("__init__", "self, tenant").c_str());
    cls.def(
        "tenant",
        [](CascadeObject& self) {
          SharedBorrow borrow(self.borrow);
          return make_tenant_scope(self.value.scope());
        },
        signature_doc("tenant", "$self", "The tenant boundary this cascade is bound to.").c_str());
    // Arguments are unwrapped in signature order before the engine runs, so a wrongly typed
    // parent_env is reported even when child_tenant would also fail the tenant check.
    cls.def(
        "cascade_child",
        [](CascadeObject& self, py::handle parent, py::handle child, py::handle parent_env, py::handle child_env,
           py::handle child_tenant) {
          // This borrow and the four below stay in force until the lambda returns, because the
          // engine call reads the held values by reference and the approval is filled from self
          // and child afterwards.
          SharedBorrow borrow(self.borrow);
          auto& parent_scope = delegation_scope_class.unwrap(parent, "parent");
          SharedBorrow parent_borrow(parent_scope.borrow);
          auto& child_scope = delegation_scope_class.unwrap(child, "child");
          SharedBorrow child_borrow(child_scope.borrow);
          auto& parent_envelope = zelk_envelope_class.unwrap(parent_env, "parent_env");
          SharedBorrow parent_env_borrow(parent_envelope.borrow);
          auto& child_envelope = zelk_envelope_class.unwrap(child_env, "child_env");
          SharedBorrow child_env_borrow(child_envelope.borrow);
          delegate::TenantScope tenant = tenant_scope_of(child_tenant, "child_tenant");
          auto approved = self.value.cascade_child(parent_scope.value, child_scope.value, parent_envelope.value,
                                                   child_envelope.value, tenant);
          // Raising has to leave the function here: everything below treats the edge as accepted
          // and would otherwise build an approval for a rejected one.
          if (!approved) raise_trust_error(approved.error());
          (void)approval_class.get();
          // The approval class is fetched first because py::cast can only wrap a type that
          // pybind11 already has registered.
          auto object = std::make_unique<ApprovalObject>();
          // Takes the tenant from the cascade's own scope, not from the caller's child_tenant
          // argument, so the proof names the boundary that did the validating.
          object->tenant = self.value.scope().tenant;
          object->child_domain = child_scope.value.domain;
          // Moving the unique_ptr into py::cast hands ownership to the new Python object, so
          // nothing here frees the approval.
          return py::cast(std::move(object));
        },
        py::arg("parent"), py::arg("child"), py::arg("parent_env"), py::arg("child_env"), py::arg("child_tenant"),
        signature_doc("cascade_child", "$self, parent, child, parent_env, child_env, child_tenant",
                      "Validate ONE downward cascade edge, fail-closed in fixed order:\n"
                      "(1) tenant boundary \xe2\x80\x94 `child_tenant` MUST equal this cascade's tenant\n"
                      "(Option A, checked FIRST); (2) scope subset \xe2\x80\x94 `child` \xe2\x8a\x86 `parent` (F1,\n"
                      "downward-only); (3) envelope tightening \xe2\x80\x94 `child_env` does not widen any\n"
                      "of the 5 ZELK dimensions of `parent_env` (F5).\n\n"
                      "Returns a truthy `DelegateCascadeApproval` on accept. Raises a\n"
                      "`DelegateCascadeError` subclass on reject \xe2\x80\x94 `DelegateTenantIsolationError`\n"
                      "(cross-tenant), `DelegateCascadeWideningError` (scope not a subset), or\n"
                      "`DelegateTighteningError` (envelope dimension widened) \xe2\x80\x94 never a falsy\n"
                      "None.")
            .c_str());
    cls.def(
        "__repr__",
        [](CascadeObject& self) {
          SharedBorrow borrow(self.borrow);
          return scope_repr("DelegateTenantScopedCascade", self.value.scope());
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    // Together with py::is_final above, this keeps the Python type closed: it can be neither
    // subclassed nor weakly referenced.
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

}  // namespace rudivir::python::delegate_area
