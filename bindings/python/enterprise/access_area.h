// What the access-control binding files share: the objects behind the Python
// classes of roles, users, evaluators and the policy engine, their type cells, and
// the argument readers the classes of one file use on the objects of another.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enterprise/abac/abac.h"
#include "enterprise/compliance/compliance.h"
#include "enterprise/policy/engine.h"
#include "enterprise/rbac/rbac.h"
#include "toolkit/binding.h"

namespace rudivir::python::access_area {

namespace ent = rudivir::enterprise;

struct PermissionObject {
  ent::Permission value;
  mutable BorrowFlag borrow;
};
struct RoleObject {
  ent::Role value;
  mutable BorrowFlag borrow;
};
struct UserObject {
  ent::User value;
  mutable BorrowFlag borrow;
};
struct AbacPolicyObject {
  ent::AbacPolicy value;
  mutable BorrowFlag borrow;
};
// The slot is empty only while add_policy has taken the evaluator out.
struct AbacEvaluatorObject {
  std::optional<ent::AbacEvaluator> slot;
  mutable BorrowFlag borrow;
};

// A class object made once into `cell`, named without a module prefix, and without a
// Python constructor unless `constructible`.
template <typename Object, typename Define>
py::handle area_class_type(ClassType& cell, py::module_ module, const std::string& doc, Define define,
                           bool constructible = true) {
  return cell.get_or_create([&] {
    DocOptions options;
    py::class_<Object> cls(module, cell.name(), doc.c_str(), py::is_final());
    define(cls);
    set_class_module(cls, "builtins");
    if (!constructible) forbid_python_construction(cls);
    return py::object(cls);
  });
}

// A new Python instance of the class in `cell`, built from `args`.
template <typename Object, typename... Args>
py::object make_instance(ClassType& cell, Args&&... args) {
  (void)cell.get();
  return py::cast(std::make_unique<Object>(std::forward<Args>(args)...));
}

std::string text_argument(const char* name, py::handle value);

// A dict key made once, for the dicts built on every call (used with the interpreter
// lock held; kept for the process).
class KeyStr {
 public:
  constexpr explicit KeyStr(const char* text) noexcept : text_(text) {}
  PyObject* get() {
    if (str_ == nullptr) str_ = checked(PyUnicode_InternFromString(text_));
    return str_;
  }

 private:
  const char* text_;
  PyObject* str_ = nullptr;
};

inline void set_item(const py::dict& dict, KeyStr& key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.get(), value.ptr()) != 0) throw_current();
}

// The instance behind `object`, checked against the class ("'<type>' object is not
// an instance of '<class>'"); the caller holds a SharedBorrow of it while reading.
const PermissionObject& permission_instance(py::handle object);
const UserObject& user_instance(py::handle object);
// The User behind `object`, or null (no error set) when it is none: for fast calls.
const UserObject* user_if_instance(PyObject* object) noexcept;
const RoleObject& role_instance(py::handle object);
const AbacEvaluatorObject& abac_evaluator_instance(py::handle object);

// A context dict as attributes: str keys ("dict keys must be strings"), values
// converted as engine values, ordered by key.
core::ValueMap read_attribute_map(py::handle dict);

// The sixteen properties of the compliance context, in the order of the dict a custom
// check receives.
using ContextField = bool ent::ComplianceContext::*;
struct ContextKey {
  std::string_view name;
  ContextField field;
};
constexpr std::array<ContextKey, 16> kContextKeys{{
    {"encryption_at_rest", &ent::ComplianceContext::encryption_at_rest},
    {"encryption_in_transit", &ent::ComplianceContext::encryption_in_transit},
    {"audit_logging_enabled", &ent::ComplianceContext::audit_logging_enabled},
    {"access_control_enabled", &ent::ComplianceContext::access_control_enabled},
    {"data_deletion_capable", &ent::ComplianceContext::data_deletion_capable},
    {"data_retention_configured", &ent::ComplianceContext::data_retention_configured},
    {"consent_tracking_enabled", &ent::ComplianceContext::consent_tracking_enabled},
    {"change_management_enabled", &ent::ComplianceContext::change_management_enabled},
    {"incident_response_configured", &ent::ComplianceContext::incident_response_configured},
    {"minimum_necessary_access", &ent::ComplianceContext::minimum_necessary_access},
    {"breach_notification_ready", &ent::ComplianceContext::breach_notification_ready},
    {"network_segmentation", &ent::ComplianceContext::network_segmentation},
    {"vulnerability_management", &ent::ComplianceContext::vulnerability_management},
    {"phi_access_controls", &ent::ComplianceContext::phi_access_controls},
    {"cardholder_data_encrypted", &ent::ComplianceContext::cardholder_data_encrypted},
    {"cardholder_access_restricted", &ent::ComplianceContext::cardholder_access_restricted},
}};


// The check of a custom compliance rule: calls `check_fn` with the context as a dict and
// reads its answer; exceptions and malformed answers become failing findings.
ent::ComplianceCheck custom_check_adapter(py::handle check_fn);

py::handle permission_type(py::module_ module);
py::handle role_type(py::module_ module);
py::handle user_type(py::module_ module);
// A new User holding `user`.
py::object make_user_object(ent::User user);
py::handle rbac_policy_type(py::module_ module);
py::handle rbac_policy_builder_type(py::module_ module);
py::handle role_builder_type(py::module_ module);
py::handle rbac_evaluator_type(py::module_ module);
// A new RbacEvaluator holding `evaluator`.
py::object make_rbac_evaluator(ent::RbacEvaluator evaluator);
py::handle access_decision_type(py::module_ module);
py::handle abac_policy_type(py::module_ module);
py::handle abac_evaluator_type(py::module_ module);
py::handle unconstrained_policy_warning();
py::handle policy_engine_type(py::module_ module);
py::handle tenant_status_type(py::module_ module);
py::handle tenant_info_type(py::module_ module);
py::handle tenant_context_type(py::module_ module);
py::handle tenant_registry_type(py::module_ module);
py::handle security_classification_type(py::module_ module);
py::handle enterprise_context_type(py::module_ module);
py::handle audit_actor_type(py::module_ module);
py::handle audit_resource_type(py::module_ module);
py::handle audit_outcome_type(py::module_ module);
py::handle audit_event_type(py::module_ module);
py::handle audit_filter_type(py::module_ module);
py::handle audit_logger_type(py::module_ module);
py::handle compliance_manager_type(py::module_ module);
py::handle token_manager_type(py::module_ module);
py::handle sso_provider_type(py::module_ module);
void add_app_role_functions(py::module_ module);

}  // namespace rudivir::python::access_area
