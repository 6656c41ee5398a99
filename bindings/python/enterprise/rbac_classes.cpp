// The value classes of role-based access control: permissions, roles, users, the
// fluent policy builder and the finished policy, and the two application roles.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_area.h"
#include "toolkit/fast_method.h"
#include "core/debug_text.h"

namespace rudivir::python::access_area {
namespace {

// The builder objects hold their state in a slot that the consuming call empties.
struct RbacPolicyBuilderObject {
  // An empty vector and an empty optional mean different things: the first is a fresh builder
  // without roles, the second a builder whose roles have moved on and which refuses further use.
  std::optional<std::vector<ent::Role>> slot;
  mutable BorrowFlag borrow;
};
// Carries a role under construction together with the roles finished before it. The Python
// builders keep no link to each other, so the accumulated roles have to travel inside this value
// until done() hands them to a new policy builder.
struct RoleProgress {
  std::vector<ent::Role> roles;  // the parent builder's roles
  std::string name;
  std::optional<std::string> description;
  std::vector<ent::Permission> permissions;  // in order of addition, deduplicated by done()
  // Names of parent roles in the order given; nothing here checks that a role of that name exists.
  std::vector<std::string> inherits;
};
struct RoleBuilderObject {
  // Empty once any step or done() has taken the progress; after that only repr still works on the
  // object.
  std::optional<RoleProgress> slot;
  mutable BorrowFlag borrow;
};
// Has no borrow flag, unlike the other classes defined here: the policy is shared as const and
// neither field is changed after construction.
struct RbacPolicyObject {
  std::shared_ptr<const ent::RbacPolicy> policy;
  // The evaluator's role count, recorded once by wrap_rbac_policy for repr.
  std::size_t distinct_roles = 0;
};

// One slot per Python class. The type functions near the end pass them to area_class_type, and the
// make and instance helpers look the class up through them, so each C++ type has to keep to its
// own slot.
ClassType permission_class{"Permission"};
ClassType role_class{"Role"};
ClassType user_class{"User"};
ClassType rbac_policy_class{"RbacPolicy"};
ClassType rbac_policy_builder_class{"RbacPolicyBuilder"};
ClassType role_builder_class{"RoleBuilder"};

// Returns a temporary string, so the pointer from c_str() may be used only within the same full
// expression, as the calls below do.
std::string method_doc(std::string_view name, std::string_view signature, std::string_view doc) {
  return signature_doc(name, signature, doc);
}

py::object make_permission(ent::Permission permission) {
  return make_instance<PermissionObject>(permission_class, std::move(permission));
}
py::object make_role(ent::Role role) { return make_instance<RoleObject>(role_class, std::move(role)); }
py::object make_user(ent::User user) { return make_instance<UserObject>(user_class, std::move(user)); }

py::object wrap_rbac_policy(std::shared_ptr<const ent::RbacPolicy> policy) {
  // Read into a local before the policy is moved. Inside the argument list the order of evaluation
  // is not fixed, and the pointer could already be empty by then.
  std::size_t distinct = policy->evaluator().role_count();
  return make_instance<RbacPolicyObject>(rbac_policy_class, std::move(policy), distinct);
}

// Each call makes a separate Python object whose slot is engaged even for an empty vector, so a
// builder without roles counts as open.
py::object make_policy_builder(std::vector<ent::Role> roles) {
  auto object = std::make_unique<RbacPolicyBuilderObject>();
  object->slot = std::move(roles);
  (void)rbac_policy_builder_class.get();
  // Casting the unique_ptr passes ownership of the builder to the new Python object.
  return py::cast(std::move(object));
}

// Every builder step ends here with a fresh object, which is why Python code has to continue with
// the returned builder and not with the one it called.
py::object make_role_builder(RoleProgress progress) {
  auto object = std::make_unique<RoleBuilderObject>();
  object->slot = std::move(progress);
  (void)role_builder_class.get();
  return py::cast(std::move(object));
}

// A copy of the Permission argument, read under a shared borrow.
ent::Permission permission_argument(py::handle permission) {
  return argument("permission", [&] {
    const PermissionObject& object = permission_instance(permission);
    SharedBorrow borrow(object.borrow);
    // Returned by value, so the copy is complete before the borrow ends and the caller never holds
    // a reference into the Python object.
    return object.value;
  });
}

void define_permission(py::class_<PermissionObject>& cls) {
  cls.def(py::init([](py::handle resource, py::handle action) {
            // Arguments are converted in signature order, so when both are wrong the error
            // concerns the resource.
            std::string r = text_argument("resource", resource);
            std::string a = text_argument("action", action);
            return std::make_unique<PermissionObject>(ent::Permission::create(std::move(r), std::move(a)));
          }),
          py::arg("resource"), py::arg("action"), signature_doc("__init__", "self, resource, action").c_str());
  cls.def_static(
      "wildcard",
      [](py::handle resource) { return make_permission(ent::Permission::wildcard(text_argument("resource", resource))); },
      py::arg("resource"),
      method_doc("wildcard", "resource", "Creates a wildcard permission (all actions) for a resource.").c_str());
  cls.def_static(
      "global_wildcard", [] { return make_permission(ent::Permission::global_wildcard()); },
      method_doc("global_wildcard", "", "Creates a global wildcard permission (all actions on all resources).")
          .c_str());
  cls.def(
      "matches",
      [](const PermissionObject& self, py::handle resource, py::handle action) {
        SharedBorrow borrow(self.borrow);
        std::string r = text_argument("resource", resource);
        std::string a = text_argument("action", action);
        // The decision belongs to the engine's matches; this binding adds no wildcard handling of
        // its own.
        return self.value.matches(r, a);
      },
      py::arg("resource"), py::arg("action"),
      method_doc("matches", "$self, resource, action", "Check if this permission matches a resource/action pair.")
          .c_str());
  // Both parts go through the debug formatter, which quotes them, so a permission to read users
  // prints as Permission("users", "read").
  cls.def("__repr__", [](const PermissionObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "Permission(";
    core::append_debug_str(out, self.value.resource);
    out += ", ";
    core::append_debug_str(out, self.value.action);
    out += ')';
    return to_py_str(out);
  });
}

// Role behaves as a value: with_description, inherits and with_permission copy it, change the copy
// and return that. The original stays as it was, so a result that Python code does not keep is
// lost.
void define_role(py::class_<RoleObject>& cls) {
  cls.def(py::init([](py::handle name) { return std::make_unique<RoleObject>(ent::Role::create(text_argument("name", name))); }),
          py::arg("name"), signature_doc("__init__", "self, name").c_str());
  cls.def_property_readonly(
      "name",
      [](const RoleObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.value.name);
      },
      "The role name.");
  cls.def(
      "with_description",
      [](const RoleObject& self, py::handle description) {
        SharedBorrow borrow(self.borrow);
        ent::Role copy = self.value;
        // A description that fails to convert throws here, and only the unfinished copy is
        // dropped.
        copy.description = text_argument("description", description);
        return make_role(std::move(copy));
      },
      py::arg("description"), method_doc("with_description", "$self, description", "Set a description for this role.").c_str());
  cls.def(
      "inherits",
      [](const RoleObject& self, py::handle parent_role) {
        SharedBorrow borrow(self.borrow);
        std::string parent = text_argument("parent_role", parent_role);
        ent::Role copy = self.value;
        // Appended without a lookup or a test for repeats: naming "viewer" twice stores two
        // entries, and repr then shows inherits=2.
        copy.inherits.push_back(std::move(parent));
        return make_role(std::move(copy));
      },
      py::arg("parent_role"),
      method_doc("inherits", "$self, parent_role", "Set this role to inherit from another role.").c_str());
  cls.def(
      "with_permission",
      [](const RoleObject& self, py::handle permission) {
        SharedBorrow borrow(self.borrow);
        // Copies the permission under that object's own borrow, separate from the shared one
        // already held on the role.
        ent::Permission p = permission_argument(permission);
        ent::Role copy = self.value;
        // Permissions are inserted, not appended, so adding an equal one again does not raise the
        // count shown by repr.
        copy.permissions.insert(std::move(p));
        return make_role(std::move(copy));
      },
      py::arg("permission"), method_doc("with_permission", "$self, permission", "Add a permission to this role.").c_str());
  // Shows counts in place of contents: a role "editor" with one permission and one parent prints
  // as Role("editor", permissions=1, inherits=1).
  cls.def("__repr__", [](const RoleObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "Role(";
    core::append_debug_str(out, self.value.name);
    out += ", permissions=" + std::to_string(self.value.permissions.size());
    out += ", inherits=" + std::to_string(self.value.inherits.size()) + ")";
    return to_py_str(out);
  });
}

// Follows the same pattern as Role: each with_ method returns a changed copy, so calls can be
// chained and a partly configured user can serve as the base for several others.
void define_user(py::class_<UserObject>& cls) {
  cls.def(py::init([](py::handle user_id) {
            return std::make_unique<UserObject>(ent::User::create(text_argument("user_id", user_id)));
          }),
          py::arg("user_id"), signature_doc("__init__", "self, user_id").c_str());
  cls.def_property_readonly(
      "user_id",
      [](const UserObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.value.user_id);
      },
      "The user ID.");
  cls.def(
      "with_role",
      [](const UserObject& self, py::handle role_name) {
        SharedBorrow borrow(self.borrow);
        std::string role = text_argument("role_name", role_name);
        ent::User copy = self.value;
        // The role is kept as a bare name. Nothing here ties it to a policy, and assigning the
        // same name twice stores it twice.
        copy.roles.push_back(std::move(role));
        return make_user(std::move(copy));
      },
      py::arg("role_name"), method_doc("with_role", "$self, role_name", "Assign a role to this user.").c_str());
  cls.def(
      "with_attribute",
      [](const UserObject& self, py::handle key, py::handle value) {
        SharedBorrow borrow(self.borrow);
        std::string k = text_argument("key", key);
        // Converted before the user is copied. The conversion accepts general Python values and
        // may fail, in which case no copy has been made yet.
        core::Value v = argument("value", [&] { return py_any_to_json_value(value); });
        ent::User copy = self.value;
        copy.attributes.insert(k, std::move(v));
        return make_user(std::move(copy));
      },
      py::arg("key"), py::arg("value"),
      method_doc("with_attribute", "$self, key, value", "Set an attribute on this user.").c_str());
  cls.def(
      "with_direct_permission",
      [](const UserObject& self, py::handle permission) {
        SharedBorrow borrow(self.borrow);
        ent::Permission p = permission_argument(permission);
        ent::User copy = self.value;
        // Stored with the user itself, apart from the role names, so such a permission needs no
        // role to carry it.
        copy.direct_permissions.insert(std::move(p));
        return make_user(std::move(copy));
      },
      py::arg("permission"),
      method_doc("with_direct_permission", "$self, permission", "Add a direct permission to this user.").c_str());
  // Prints the id and the number of role entries only; attributes and direct permissions do not
  // show, so two different users can look alike here.
  cls.def("__repr__", [](const UserObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "User(";
    core::append_debug_str(out, self.value.user_id);
    out += ", roles=" + std::to_string(self.value.roles.size()) + ")";
    return to_py_str(out);
  });
}

// The progress of a RoleBuilder taken out of its slot, after the arguments were read.
RoleProgress take_progress(RoleBuilderObject& self) {
  // Callers convert their arguments before coming here, so a bad argument raises while the builder
  // is still usable.
  if (!self.slot) throw_python(PyExc_RuntimeError, "RoleBuilder already consumed");
  // Moving out of the optional leaves it engaged with a moved-from value. The reset on the
  // following line is what marks the builder as consumed; without it a second call would carry on
  // with emptied roles.
  RoleProgress progress = std::move(*self.slot);
  self.slot.reset();
  return progress;
}

// Registers a builder method that takes no argument. The method borrows the builder, takes its
// progress, lets change edit it and wraps the result in a new RoleBuilder.
template <typename Change>
void define_role_step(py::class_<RoleBuilderObject>& cls, const char* name, const char* signature, const char* doc,
                      Change change) {
  cls.def(name,
          [change](RoleBuilderObject& self) {
            ExclusiveBorrow borrow(self.borrow);
            RoleProgress progress = take_progress(self);
            change(progress);
            // The object that was called is now consumed. After b = builder.role("x"), calling
            // b.global_wildcard() and then b.done() raises, whereas b.global_wildcard().done()
            // works.
            return make_role_builder(std::move(progress));
          },
          method_doc(name, signature, doc).c_str());
}

// The counterpart of define_role_step for methods with a single string argument; change receives
// the text along with the progress.
template <typename Change>
void define_role_text_step(py::class_<RoleBuilderObject>& cls, const char* name, const char* arg,
                           const char* signature, const char* doc, Change change) {
  cls.def(name,
          [change, arg](RoleBuilderObject& self, py::handle value) {
            ExclusiveBorrow borrow(self.borrow);
            // Has to come before take_progress: if the value is not a string, the exception then
            // leaves the slot filled and the builder can be used again.
            std::string text = text_argument(arg, value);
            RoleProgress progress = take_progress(self);
            change(progress, std::move(text));
            return make_role_builder(std::move(progress));
          },
          py::arg(arg), method_doc(name, signature, doc).c_str());
}

void define_role_builder(py::class_<RoleBuilderObject>& cls) {
  // Assigns instead of appending, so a later description replaces an earlier one.
  define_role_text_step(cls, "description", "desc", "$self, desc", "Set a description for this role.",
                        [](RoleProgress& p, std::string text) { p.description = std::move(text); });
  // Written out by hand because it takes two strings, which the helper for one argument does not
  // cover. It keeps the same order: borrow, convert both, then take the progress.
  cls.def(
      "permission",
      [](RoleBuilderObject& self, py::handle resource, py::handle action) {
        ExclusiveBorrow borrow(self.borrow);
        std::string r = text_argument("resource", resource);
        std::string a = text_argument("action", action);
        RoleProgress progress = take_progress(self);
        // Only appended at this point; repeats are merged when done() inserts the list into the
        // role.
        progress.permissions.push_back(ent::Permission::create(std::move(r), std::move(a)));
        return make_role_builder(std::move(progress));
      },
      py::arg("resource"), py::arg("action"),
      method_doc("permission", "$self, resource, action", "Add a permission to this role.").c_str());
  // Takes the resource only; the factory supplies the action part that covers all actions.
  define_role_text_step(cls, "wildcard_permission", "resource", "$self, resource",
                        "Add a wildcard permission for a resource.", [](RoleProgress& p, std::string text) {
                          p.permissions.push_back(ent::Permission::wildcard(std::move(text)));
                        });
  define_role_step(cls, "global_wildcard", "$self", "Add a global wildcard permission.",
                   [](RoleProgress& p) { p.permissions.push_back(ent::Permission::global_wildcard()); });
  define_role_text_step(cls, "inherits", "role_name", "$self, role_name", "Set a role that this role inherits from.",
                        [](RoleProgress& p, std::string text) { p.inherits.push_back(std::move(text)); });
  // Closes the role and opens the next stage. With "viewer" already finished and "editor" in
  // progress, the new policy builder holds viewer and editor in that order. It is a new object;
  // the builder on which role() was called stays consumed.
  cls.def(
      "done",
      [](RoleBuilderObject& self) {
        ExclusiveBorrow borrow(self.borrow);
        RoleProgress progress = take_progress(self);
        ent::Role role = ent::Role::create(std::move(progress.name));
        role.description = std::move(progress.description);
        // Insertion drops repeats, so calling permission("docs", "read") twice leaves one
        // permission in the role.
        for (ent::Permission& p : progress.permissions) role.permissions.insert(std::move(p));
        role.inherits = std::move(progress.inherits);
        // The finished role goes behind the earlier ones, with no test for a role of the same
        // name.
        progress.roles.push_back(std::move(role));
        return make_policy_builder(std::move(progress.roles));
      },
      method_doc("done", "$self", "Finish this role and return to the parent policy builder.").c_str());
  cls.def("__repr__", [](const RoleBuilderObject& self) {
    SharedBorrow borrow(self.borrow);
    // Looks only at whether the slot is filled, so it works on a consumed builder instead of
    // raising.
    return to_py_str(self.slot ? "RoleBuilder(active)" : "RoleBuilder(consumed)");
  });
}

// Has to run before any access to the slot, since dereferencing an empty optional is undefined
// behavior.
void check_builder_open(const RbacPolicyBuilderObject& self) {
  if (!self.slot) throw_python(PyExc_RuntimeError, "RbacPolicyBuilder already consumed");
}

void define_policy_builder(py::class_<RbacPolicyBuilderObject>& cls) {
  cls.def(
      "role",
      [](RbacPolicyBuilderObject& self, py::handle name) {
        ExclusiveBorrow borrow(self.borrow);
        std::string text = text_argument("name", name);
        // Both the name conversion and this test come before the roles are moved out, so neither
        // failure costs the builder its contents.
        check_builder_open(self);
        RoleProgress progress;
        // All roles gathered so far move into the role builder. If that one is dropped without
        // done(), they are gone, as this builder keeps no copy.
        progress.roles = std::move(*self.slot);
        self.slot.reset();
        progress.name = std::move(text);
        return make_role_builder(std::move(progress));
      },
      py::arg("name"), method_doc("role", "$self, name", "Start building a new role.").c_str());
  cls.def(
      "add_role",
      [](RbacPolicyBuilderObject& self, py::handle role) {
        ExclusiveBorrow borrow(self.borrow);
        // Copies the Role under its own borrow, so the policy builder does not depend on the
        // Python object afterwards.
        ent::Role copy = argument("role", [&] {
          const RoleObject& object = role_instance(role);
          SharedBorrow role_borrow(object.borrow);
          return object.value;
        });
        check_builder_open(self);
        // Unlike role() and build(), this changes the builder in place and returns None, so the
        // same object stays open but the call cannot be chained.
        self.slot->push_back(std::move(copy));
      },
      py::arg("role"), method_doc("add_role", "$self, role", "Add a pre-built Role to the policy.").c_str());
  cls.def(
      "build",
      [](RbacPolicyBuilderObject& self) {
        ExclusiveBorrow borrow(self.borrow);
        check_builder_open(self);
        // Consumes the builder, so a second build() raises. A builder without roles passes this
        // point too and yields a policy made from an empty list.
        std::vector<ent::Role> roles = std::move(*self.slot);
        self.slot.reset();
        return wrap_rbac_policy(std::make_shared<const ent::RbacPolicy>(std::move(roles)));
      },
      method_doc("build", "$self", "Build the RbacPolicy from accumulated roles.").c_str());
  cls.def("__repr__", [](const RbacPolicyBuilderObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(self.slot ? "RbacPolicyBuilder(active)" : "RbacPolicyBuilder(consumed)");
  });
}

void define_rbac_policy(py::class_<RbacPolicyObject>& cls) {
  // The usual way in: role(), steps on the returned role builder, done(), and finally build(),
  // each called on the object that the previous call returned.
  cls.def_static(
      "builder", [] { return make_policy_builder({}); },
      method_doc("builder", "", "Creates a new RbacPolicyBuilder.").c_str());
  // The presets come from the engine as ready policies and skip the builders; wrap_rbac_policy
  // treats them exactly like built ones.
  cls.def_static(
      "admin_all", [] { return wrap_rbac_policy(ent::RbacPolicy::admin_all()); },
      method_doc("admin_all", "", "Preset: single \"admin\" role with global wildcard permission.").c_str());
  cls.def_static(
      "read_write_readonly", [] { return wrap_rbac_policy(ent::RbacPolicy::read_write_readonly()); },
      method_doc("read_write_readonly", "",
                 "Preset: three-tier hierarchy (admin, user, viewer).\n\n"
                 "- viewer: read-only access to all resources\n"
                 "- user: read + write access (inherits from viewer)\n"
                 "- admin: full access via global wildcard")
          .c_str());
  // The evaluator is taken from the const policy, and no borrow is needed because nothing can
  // change it.
  cls.def(
      "evaluator", [](const RbacPolicyObject& self) { return make_rbac_evaluator(self.policy->evaluator()); },
      method_doc("evaluator", "$self", "Returns an RbacEvaluator from this policy.").c_str());
  // Uses the recorded count, so a policy whose evaluator reported two roles prints as
  // RbacPolicy(roles=2).
  cls.def("__repr__", [](const RbacPolicyObject& self) {
    return to_py_str("RbacPolicy(roles=" + std::to_string(self.distinct_roles) + ")");
  });
}

// The Python face writes the refused id quoted (the engine's text inserts it as given).
py::object app_role(std::string_view app_id, std::expected<ent::Role, std::string> role) {
  // The expected is taken by value, so the role can be moved out instead of copied.
  if (role) return make_role(std::move(*role));
  // For an empty id the engine's own message is used. Any other refusal is reworded below: the id
  // "my app" gives invalid app_id: app_id "my app" contains invalid characters, followed by the
  // permitted ones.
  if (app_id.empty()) throw_python(PyExc_ValueError, "invalid app_id: " + role.error());
  throw_python(PyExc_ValueError, "invalid app_id: app_id " + core::debug_str(app_id) +
                                     " contains invalid characters; only alphanumeric, dashes, and underscores are "
                                     "allowed");
}

}  // namespace

// Makes make_user reachable from other source files, since the original sits in the unnamed
// namespace.
py::object make_user_object(ent::User user) { return make_user(std::move(user)); }

// The common way to read a string parameter. Naming the parameter lets argument connect a
// conversion failure with it, so the name passed should equal the one given to py::arg.
std::string text_argument(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// check_instance comes first and gets the readable class name; the cast after it relies on that
// test. The reference points into the Python object and is valid only while that object lives, and
// reading it calls for a borrow, as permission_argument shows.
const PermissionObject& permission_instance(py::handle object) {
  check_instance(object, permission_class.get(), "Permission");
  return object.cast<const PermissionObject&>();
}
// Same contract as permission_instance: the caller keeps the object alive for as long as it uses
// the reference.
const UserObject& user_instance(py::handle object) {
  check_instance(object, user_class.get(), "User");
  return object.cast<const UserObject&>();
}
// The quiet variant of user_instance: it answers with null instead of raising, which fits its
// noexcept. The slot is tested first because the User class may not have been created yet.
const UserObject* user_if_instance(PyObject* object) noexcept {
  py::handle type = user_class.get();
  return type ? exact_cpp_value<const UserObject>(object, type) : nullptr;
}
// Used by add_role, which borrows the returned object before copying its value.
const RoleObject& role_instance(py::handle object) {
  check_instance(object, role_class.get(), "Role");
  return object.cast<const RoleObject&>();
}

// The docstring goes through signature_doc because Permission can be constructed from Python; the
// signature there has to match the __init__ in define_permission.
py::handle permission_type(py::module_ module) {
  return area_class_type<PermissionObject>(permission_class, module,
                                           signature_doc("Permission", "resource, action",
                                                         "A resource/action permission.\n\n"
                                                         "Example:\n"
                                                         "    p = Permission(\"users\", \"read\")\n"
                                                         "    p = Permission.wildcard(\"users\")  # all actions on users\n"
                                                         "    p = Permission.global_wildcard()  # all actions on all resources"),
                                           define_permission);
}

// The example reassigns role after each call because the methods return changed copies.
py::handle role_type(py::module_ module) {
  return area_class_type<RoleObject>(role_class, module,
                                     signature_doc("Role", "name",
                                                   "A named role with permissions and optional inheritance.\n\n"
                                                   "Example:\n"
                                                   "    role = Role(\"admin\")\n"
                                                   "    role = role.with_permission(Permission(\"users\", \"read\"))\n"
                                                   "    role = role.with_permission(Permission.wildcard(\"settings\"))\n"
                                                   "    role = role.inherits(\"viewer\")"),
                                     define_role);
}

// The signature text repeats the parameter of __init__ in define_user, so the two have to change
// together.
py::handle user_type(py::module_ module) {
  return area_class_type<UserObject>(user_class, module,
                                     signature_doc("User", "user_id",
                                                   "A user with assigned roles, direct permissions, and attributes.\n\n"
                                                   "Example:\n"
                                                   "    user = User(\"user-123\")\n"
                                                   "    user = user.with_role(\"admin\")\n"
                                                   "    user = user.with_attribute(\"department\", \"engineering\")"),
                                     define_user);
}

// Passes false as the last argument, as do both builder classes. These three define no __init__,
// so Python code gets their instances from the factories and builder calls, and their docstrings
// carry no signature.
py::handle rbac_policy_type(py::module_ module) {
  return area_class_type<RbacPolicyObject>(
      rbac_policy_class, module,
      "RBAC policy bundle wrapping an evaluator.\n\n"
      "Created via the builder pattern or preset factory methods.\n\n"
      "Example:\n"
      "    policy = RbacPolicy.builder().role(\"admin\").global_wildcard().done().build()\n"
      "    policy = RbacPolicy.admin_all()\n"
      "    policy = RbacPolicy.read_write_readonly()\n"
      "    evaluator = policy.evaluator()\n"
      "    evaluator.check(User(\"alice\").with_role(\"admin\"), \"any\", \"any\")",
      define_rbac_policy, false);
}

// Instances come from RbacPolicy.builder() and from done(); define_policy_builder registers no
// constructor.
py::handle rbac_policy_builder_type(py::module_ module) {
  return area_class_type<RbacPolicyBuilderObject>(rbac_policy_builder_class, module,
                                                  "Fluent RBAC policy builder.\n\n"
                                                  "Example:\n"
                                                  "    policy = (RbacPolicy.builder()\n"
                                                  "        .role(\"viewer\").permission(\"docs\", \"read\").done()\n"
                                                  "        .role(\"editor\").permission(\"docs\", \"write\").inherits(\"viewer\").done()\n"
                                                  "        .build())",
                                                  define_policy_builder, false);
}

// Instances come from role() on a policy builder and from each step of an earlier role builder, so
// one always starts with a name and the parent's roles.
py::handle role_builder_type(py::module_ module) {
  return area_class_type<RoleBuilderObject>(role_builder_class, module,
                                            "Nested role builder within a RbacPolicyBuilder.\n\n"
                                            "Call done() to return to the parent policy builder.\n\n"
                                            "Example:\n"
                                            "    builder = RbacPolicy.builder()\n"
                                            "    role_builder = builder.role(\"admin\")\n"
                                            "    role_builder = role_builder.global_wildcard()\n"
                                            "    builder = role_builder.done()\n"
                                            "    policy = builder.build()",
                                            define_role_builder, false);
}

// Made once per process, so a second import of the module sees the same functions.
static PyObject* app_admin_role_function = nullptr;
static PyObject* app_operator_role_function = nullptr;

// Adds the two module-level functions. Each has its own static pointer, which must not be shared,
// or one function would be taken for the other on a later import.
void add_app_role_functions(py::module_ module) {
  DocOptions options;
  add_cached_function(
      app_admin_role_function, module, "app_admin_role", [](py::handle app_id) {
        std::string id = text_argument("app_id", app_id);
        // The same id goes to the engine and to app_role, which needs it to word the error.
        // app_role takes it as a view, so the local string has to live until the call returns.
        return app_role(id, ent::app_admin_role(id));
      },
      py::arg("app_id"),
      signature_doc("app_admin_role", "app_id",
                    "Create an application admin role with full access to the specified application.\n\n"
                    "The role is named \"app_admin:{app_id}\" and carries a wildcard permission on\n"
                    "\"app:{app_id}:*\" with an `application_id` condition.")
          .c_str());
  add_cached_function(
      app_operator_role_function, module, "app_operator_role",
      [](py::handle app_id) {
        std::string id = text_argument("app_id", app_id);
        // Differs from the admin variant only in the engine function called; errors and conversion
        // follow the same path.
        return app_role(id, ent::app_operator_role(id));
      },
      py::arg("app_id"),
      signature_doc("app_operator_role", "app_id",
                    "Create an application operator role with invoke and list access.\n\n"
                    "The role is named \"app_operator:{app_id}\" and carries the two permissions\n"
                    "`invoke` and `list` on \"app:{app_id}:agents\", each scoped by an\n"
                    "`application_id` condition.")
          .c_str());
}

}  // namespace rudivir::python::access_area
