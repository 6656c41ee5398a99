/*
 * Exposes a tenant scope to Python as a small final class that holds either one tenant id or none,
 * where none means the global scope. Instances come from the two static factories or from native
 * code through make_tenant_scope, because direct construction is forbidden. In the other direction
 * tenant_scope_of checks an argument's type and copies the scope out. Accessors and that copy take
 * a shared borrow on the object's flag before they touch the value.
 */
#include "tenant_scope.h"

#include <memory>
#include <string>

#include "core/debug_text.h"
#include "toolkit/binding.h"

namespace rudivir::python::delegate_area {
namespace {

// The native state behind one Python instance. The value is filled in once by make_tenant_scope,
// and the flag guards the reads that follow.
struct ScopeObject {
  delegate::TenantScope value;
  BorrowFlag borrow;
};

ClassType scope_class{"DelegateTenantScope"};

}  // namespace

// Native code and both static factories create instances here. The class is fetched first because
// pybind11 cannot convert a ScopeObject whose class is not registered.
py::object make_tenant_scope(delegate::TenantScope scope) {
  (void)scope_class.get();
  auto object = std::make_unique<ScopeObject>();
  object->value = std::move(scope);
  // Casting the unique_ptr hands ownership to the Python object, which then deletes the
  // ScopeObject.
  return py::cast(std::move(object));
}

py::handle delegate_tenant_scope_type(py::module_ module) {
  return scope_class.get_or_create([&] {
    DocOptions options;
    py::class_<ScopeObject> cls(module, "DelegateTenantScope",
                                "The cascade's tenant scope key (Option A; the M-1 typed-enum guard).",
                                py::is_final());
    cls.def_static(
        "tenant",
        [](py::handle tenant_id) {
          // Extraction runs inside argument so that a failure is tied to the tenant_id parameter.
          std::string id = argument("tenant_id", [&] { return extract_string(tenant_id); });
          return make_tenant_scope(delegate::TenantScope::of(std::move(id)));
        },
        py::arg("tenant_id"),
        signature_doc("tenant", "tenant_id",
                      "A concrete tenant boundary. A cascade bound to `tenant(a)` rejects a\n"
                      "child claiming `tenant(b)` or `global_()` fail-closed.")
            .c_str());
    // The trailing underscore is needed because global is a reserved word in Python and could not
    // be written as a method name.
    cls.def_static(
        "global_", [] { return make_tenant_scope(delegate::TenantScope::global()); },
        signature_doc("global_", "",
                      "The explicit unscoped / global scope \xe2\x80\x94 NO tenant boundary. A deliberate,\n"
                      "named choice (the M-1 guard), never an implicit `None`-default.")
            .c_str());
    cls.def(
        "is_global",
        [](ScopeObject& self) {
          SharedBorrow borrow(self.borrow);
          return !self.value.tenant.has_value();
        },
        signature_doc("is_global", "$self", "`True` iff this is the explicit global / unscoped variant.").c_str());
    cls.def(
        "tenant_id",
        [](ScopeObject& self) -> py::object {
          SharedBorrow borrow(self.borrow);
          if (!self.value.tenant) return py::none();
          return py::str(*self.value.tenant);
        },
        signature_doc("tenant_id", "$self", "The tenant id, or `None` for the global / unscoped variant.").c_str());
    cls.def(
        "__repr__",
        [](ScopeObject& self) {
          SharedBorrow borrow(self.borrow);
          // Handled first because the line after it dereferences the tenant, which is empty for
          // the global scope.
          if (!self.value.tenant) return std::string("DelegateTenantScope(global)");
          return "DelegateTenantScope(tenant=" + core::debug_str(*self.value.tenant) + ")";
        },
        signature_doc("__repr__", "$self, /").c_str());
    set_class_module(cls, "builtins");
    // Keeps the factories as the Python way in, so an instance always holds a scope that one of
    // them chose.
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    return py::object(cls);
  });
}

delegate::TenantScope tenant_scope_of(py::handle object, const char* parameter) {
  return argument(parameter, [&] {
    // An exact type comparison is enough because the class is final and has no subclasses. None is
    // refused through the same error.
    if (object.is_none() || Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(scope_class.get().ptr()))
      throw_not_instance(object, "DelegateTenantScope");
    auto& held = object.cast<ScopeObject&>();
    SharedBorrow borrow(held.borrow);
    // Returned by value, so the caller's copy stays valid after the borrow ends and the Python
    // object is gone.
    return held.value;
  });
}

}  // namespace rudivir::python::delegate_area
