/*
 * Exposes orlan::AuthGuard to Python as a final class. Each static factory converts its Python
 * argument, builds the C++ rule and passes it to make, which wraps it in an AuthGuardObject;
 * auth_guard_of takes the rule out again. Both directions go through auth_guard_class, which
 * auth_guard_type fills, so the type has to be created before a guard is made or read.
 */
#include "auth_guard.h"

#include <string>
#include <utility>
#include <vector>

#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

struct AuthGuardObject {
  orlan::AuthGuard guard;
};

ClassType auth_guard_class{"AuthGuard"};

py::object make(orlan::AuthGuard guard) {
  (void)auth_guard_class.get();
  // py::cast looks up the Python type registered for AuthGuardObject, so it depends on the
  // py::class_ in auth_guard_type having run.
  return py::cast(AuthGuardObject{std::move(guard)});
}

void define_members(py::class_<AuthGuardObject>& cls) {
  cls.def_static(
      "require_auth", [] { return make(orlan::AuthGuard::require_auth()); },
      signature_doc("require_auth", "", "Any authenticated caller (a token with a non-empty subject).").c_str());
  // Taking a bare handle lets any object through pybind11's overload matching, so the conversion
  // and its errors belong to the lambda.
  cls.def_static(
      "require_role",
      [](py::handle role) {
        return make(orlan::AuthGuard::require_role(argument("role", [&] { return extract_string(role); })));
      },
      py::arg("role"), signature_doc("require_role", "role", "Callers whose token carries exactly this role.").c_str());
  cls.def_static(
      "require_permission",
      [](py::handle perm) {
        return make(orlan::AuthGuard::require_permission(argument("perm", [&] { return extract_string(perm); })));
      },
      py::arg("perm"),
      signature_doc("require_permission", "perm", "Callers whose token lists this permission.").c_str());
  cls.def_static(
      "require_any_role",
      [](py::handle roles) {
        return make(orlan::AuthGuard::require_any_role(argument("roles", [&] { return extract_str_sequence(roles); })));
      },
      py::arg("roles"),
      signature_doc("require_any_role", "roles",
                    "Callers whose token carries one of these roles; an empty list admits no one.")
          .c_str());
  cls.def_static(
      "require_all_permissions",
      [](py::handle perms) {
        return make(
            orlan::AuthGuard::require_all_permissions(argument("perms", [&] { return extract_str_sequence(perms); })));
      },
      py::arg("perms"),
      signature_doc("require_all_permissions", "perms",
                    "Callers whose token lists every one of these permissions; an empty list admits no one.")
          .c_str());
  cls.def(
      "__repr__", [](const AuthGuardObject& self) { return to_py_str(self.guard.debug()); },
      signature_doc("__repr__", "self, /").c_str());
}

}  // namespace

py::handle auth_guard_type(py::module_ module) {
  return auth_guard_class.get_or_create([&] {
    DocOptions options;
    py::class_<AuthGuardObject> cls(module, "AuthGuard", "Authentication guard for handlers and endpoints.",
                                    py::is_final());
    define_members(cls);
    set_class_module(cls, "builtins");
    // The static methods still work, because py::cast builds an instance without calling __init__.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

orlan::AuthGuard auth_guard_of(py::handle object) {
  // An exact type comparison is enough, as is_final rules out Python subclasses.
  if (Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(auth_guard_class.get().ptr())) {
    throw_not_instance(object, "AuthGuard");
  }
  // The cast refers into the Python object; returning by value frees the caller from its lifetime.
  return object.cast<const AuthGuardObject&>().guard;
}

}  // namespace rudivir::python
