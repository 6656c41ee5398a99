// Retention policies, verdicts, the field retention enforcer and the model-level
// retention record. The decisions are the engine's.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "dudirar_evuvozaz/retention.h"
#include "toolkit/binding.h"
#include "vuzuvozu/data_rules.h"
#include "vuzuvozu/value_class.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

// Wraps one policy by value. The Python class offers no setters, so a policy does not change once
// a factory has made it.
struct PolicyObject {
  dz::RetentionPolicy policy;
};
struct ActionObject {
  dz::RetentionAction value;
};
// The flag guards the enforcer against being changed while it is read: add_policy takes an
// exclusive borrow, the two queries a shared one. It is mutable because the queries receive a
// const object and still have to mark the borrow.
struct EnforcerObject {
  dz::DataRetentionEnforcer enforcer;
  mutable BorrowFlag borrow;
};
// A plain record of settings: nothing here applies them. An empty optional stands for None, which
// differs from zero or an empty string.
struct ModelPolicyObject {
  std::optional<std::uint32_t> max_age_days;
  std::optional<std::uint64_t> max_rows;
  std::optional<std::string> archive_to;
};

// Slots for the four classes. Besides their *_type functions, make_action, add_policy and the
// policy's __eq__ consult them, for casting and for type checks.
ClassType policy_class{"RetentionPolicy"};
ClassType action_class{"RetentionAction"};
ClassType enforcer_class{"DataRetentionEnforcer"};
ClassType model_policy_class{"ModelRetentionPolicy"};

using Kind = dz::RetentionPolicy::Kind;

// The count matters only for the two kinds that carry one; for the others it is ignored. Kinds are
// compared before counts, so days(365) and years(1) are unequal although both have a limit of 365
// days.
bool same_policy(const dz::RetentionPolicy& a, const dz::RetentionPolicy& b) {
  if (a.kind != b.kind) return false;
  return (a.kind != Kind::Days && a.kind != Kind::Years) || a.count == b.count;
}

// The limit in days, or nothing for the two kinds without a fixed term. years(7) gives 7 * 365 =
// 2555; leap days are not counted.
std::optional<std::uint32_t> max_days(const dz::RetentionPolicy& p) {
  if (p.kind == Kind::Days) return p.count;
  if (p.kind != Kind::Years) return std::nullopt;
  // The product is formed in 64 bits because it can exceed 32: years(20000000) comes to
  // 7,300,000,000. The next line caps that at 4,294,967,295 instead of letting the narrowing cast
  // wrap it to a much shorter term. The largest count that stays uncapped is 11,767,033.
  const std::uint64_t product = std::uint64_t{p.count} * 365u;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(product, std::numeric_limits<std::uint32_t>::max()));
}

// Text for __str__: days(30) reads "30 days". The kinds without a count give a fixed word.
std::string policy_text(const dz::RetentionPolicy& p) {
  switch (p.kind) {
    case Kind::Indefinite: return "Indefinite";
    case Kind::Days: return fmt::format("{} days", p.count);
    case Kind::Years: return fmt::format("{} years", p.count);
    case Kind::UntilConsentRevoked: return "UntilConsentRevoked";
  }
  // The switch has no default, so a compiler can warn when a new kind is left out. This return
  // covers a value outside the enumerators, which would otherwise run off the end of the function.
  return "Indefinite";
}

// Spells the factory call that makes the policy, so evaluating the text RetentionPolicy.years(7)
// in Python yields an equal object. Keep it in step with the factory names in
// retention_policy_type.
std::string policy_repr(const dz::RetentionPolicy& p) {
  switch (p.kind) {
    case Kind::Indefinite: return "RetentionPolicy.indefinite()";
    case Kind::Days: return fmt::format("RetentionPolicy.days({})", p.count);
    case Kind::Years: return fmt::format("RetentionPolicy.years({})", p.count);
    case Kind::UntilConsentRevoked: return "RetentionPolicy.until_consent_revoked()";
  }
  return "RetentionPolicy.indefinite()";
}

// Supplies the name for both __str__ and __repr__ of a verdict. It returns string literals, so the
// pointer stays valid for the life of the program.
const char* action_name(dz::RetentionAction action) {
  switch (action) {
    case dz::RetentionAction::Retain: return "Retain";
    case dz::RetentionAction::Archive: return "Archive";
    case dz::RetentionAction::Delete: return "Delete";
    case dz::RetentionAction::RequiresConsent: return "RequiresConsent";
  }
  return "Retain";
}

// Wraps an engine verdict for Python. As with other bound types, the cast works only once the
// class is registered, so the class is looked up first.
py::object make_action(dz::RetentionAction action) {
  action_class.get();
  return py::cast(ActionObject{action});
}

// Shared by days, years and both age_days parameters, so these are all read as unsigned 32-bit
// integers and their errors are raised under the parameter's own name.
std::uint32_t count_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_int<std::uint32_t>(value); });
}

}  // namespace

// The four static factories are the way to get a policy; calling the class itself is forbidden at
// the end of the setup.
py::handle retention_policy_type(py::module_ module) {
  return policy_class.get_or_create([&] {
    DocOptions options;
    py::class_<PolicyObject> cls(module, policy_class.name(),
                                 "How long a field's data is kept: indefinitely, a number of days or years\n"
                                 "(a year is 365 days), or until consent is revoked.",
                                 py::is_final());
    cls.def_static(
        "indefinite", [] { return PolicyObject{dz::RetentionPolicy::indefinite()}; },
        signature_doc("indefinite", "", "Kept forever.").c_str());
    cls.def_static(
        "days", [](py::handle n) { return PolicyObject{dz::RetentionPolicy::days(count_arg("n", n))}; }, py::arg("n"),
        signature_doc("days", "n", "Kept for `n` days.").c_str());
    cls.def_static(
        "years", [](py::handle n) { return PolicyObject{dz::RetentionPolicy::years(count_arg("n", n))}; },
        py::arg("n"), signature_doc("years", "n", "Kept for `n` years of 365 days.").c_str());
    cls.def_static(
        "until_consent_revoked", [] { return PolicyObject{dz::RetentionPolicy::until_consent_revoked()}; },
        signature_doc("until_consent_revoked", "", "Kept until consent is revoked.").c_str());
    cls.def_property_readonly(
        "max_days",
        [](const PolicyObject& self) -> py::object {
          const auto days = max_days(self.policy);
          // skip
          return days ? py::object(py::int_(*days)) : py::none();
        },
        "The limit in days, or None for indefinite and consent-bound policies.");
    cls.def(
        "__eq__",
        [](const PolicyObject& self, py::handle other) -> py::object {
          // Only an exact RetentionPolicy is compared, which also guarantees that the cast below
          // succeeds. For anything else NotImplemented lets Python try the other operand and then
          // fall back to identity, so comparing a policy with 30 is normally False, not an error.
          if (!is_exact_instance(other, policy_class)) return not_implemented();
          return py::bool_(same_policy(self.policy, other.cast<const PolicyObject&>().policy));
        },
        py::arg("other"), signature_doc("__eq__", "self, other, /").c_str());
    cls.def("__ne__", &negated_equality, py::arg("other"), signature_doc("__ne__", "self, other, /").c_str());
    cls.def(
        "__str__", [](const PolicyObject& self) { return to_py_str(policy_text(self.policy)); },
        signature_doc("__str__", "self, /").c_str());
    cls.def(
        "__repr__", [](const PolicyObject& self) { return to_py_str(policy_repr(self.policy)); },
        signature_doc("__repr__", "self, /").c_str());
    // Makes policies unhashable: using one as a dict key or set member raises TypeError. The same
    // is done for RetentionAction below.
    cls.attr("__hash__") = py::none();
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle retention_action_type(py::module_ module) {
  return action_class.get_or_create([&] {
    DocOptions options;
    // This class is opened and closed by the shared value-class helpers, so its members have to be
    // added between this call and finish_value_class.
    auto cls = new_value_class<ActionObject>(module, action_class,
                                             "A retention verdict: retain, archive, delete or requires consent.");
    // Every call returns a new Python object, not a shared constant, so testing verdicts with "is"
    // does not work.
    cls.def_static(
        "retain", [] { return ActionObject{dz::RetentionAction::Retain}; },
        signature_doc("retain", "", "Keep the data.").c_str());
    cls.def_static(
        "archive", [] { return ActionObject{dz::RetentionAction::Archive}; },
        signature_doc("archive", "", "Move the data to an archive.").c_str());
    cls.def_static(
        "delete", [] { return ActionObject{dz::RetentionAction::Delete}; },
        signature_doc("delete", "", "Delete the data.").c_str());
    cls.def_static(
        "requires_consent", [] { return ActionObject{dz::RetentionAction::RequiresConsent}; },
        signature_doc("requires_consent", "", "Keep the data only while consent stands.").c_str());
    cls.def(
        "__str__", [](const ActionObject& self) { return to_py_str(action_name(self.value)); },
        signature_doc("__str__", "self, /").c_str());
    cls.def(
        "__repr__",
        [](const ActionObject& self) {
          return to_py_str(enum_repr("RetentionAction", action_name(self.value), EnumReprStyle::Dotted));
        },
        signature_doc("__repr__", "self, /").c_str());
    cls.attr("__hash__") = py::none();
    return finish_value_class(cls);
  });
}

py::handle retention_enforcer_type(py::module_ module) {
  return enforcer_class.get_or_create([&] {
    DocOptions options;
    py::class_<EnforcerObject> cls(module, enforcer_class.name(),
                                   signature_doc("DataRetentionEnforcer", "",
                                                 "Field retention policies in the order added, and the verdicts they\n"
                                                 "give at an age in days.")
                                       .c_str(),
                                   py::is_final());
    cls.def(py::init([] { return std::make_unique<EnforcerObject>(); }), signature_doc("__init__", "self").c_str());
    cls.def(
        "add_policy",
        [](EnforcerObject& self, py::handle field_pattern, py::handle policy) {
          // Copied into an owned string because the enforcer keeps the pattern after the call has
          // ended, when the Python string may be gone.
          std::string pattern(argument("field_pattern", [&] { return extract_str(field_pattern); }));
          const dz::RetentionPolicy copy = argument("policy", [&] {
            // The type check comes before the cast, so a wrong argument is reported as the policy
            // argument instead of surfacing as a pybind11 cast error.
            check_instance(policy, policy_class.get(), "RetentionPolicy");
            return policy.cast<const PolicyObject&>().policy;
          });
          // Taken only after both arguments have been converted, so a bad argument leaves the flag
          // and the stored policies untouched.
          ExclusiveBorrow borrow(self.borrow);
          self.enforcer.add_policy(std::move(pattern), copy);
        },
        py::arg("field_pattern"), py::arg("policy"),
        signature_doc("add_policy", "self, field_pattern, policy", "Appends a policy for fields named `field_pattern`.")
            .c_str());
    cls.def(
        "check_retention",
        [](const EnforcerObject& self, py::handle field_name, py::handle age_days) {
          const std::string_view name = argument("field_name", [&] { return extract_str(field_name); });
          const std::uint32_t age = count_arg("age_days", age_days);
          // A shared borrow is enough because the enforcer is only read. It lasts until the
          // verdict has been wrapped, since the guard is destroyed after the return value is
          // built.
          SharedBorrow borrow(self.borrow);
          return make_action(self.enforcer.check_retention(name, age));
        },
        py::arg("field_name"), py::arg("age_days"),
        signature_doc("check_retention", "self, field_name, age_days",
                      "The verdict of the first policy added for exactly `field_name`; retain when there is none.")
            .c_str());
    cls.def(
        "fields_requiring_action",
        [](const EnforcerObject& self, py::handle age_days) {
          const std::uint32_t age = count_arg("age_days", age_days);
          // Held while the whole list is built, so the policies stay marked as in use during the
          // creation of the Python objects in the loop.
          SharedBorrow borrow(self.borrow);
          py::list out;
          // Each pair becomes a (pattern, RetentionAction) tuple in the order the enforcer gives
          // them. When it reports none, the caller gets an empty list, not None.
          for (const auto& [pattern, action] : self.enforcer.fields_requiring_action(age)) {
            out.append(py::make_tuple(to_py_str(pattern), make_action(action)));
          }
          return out;
        },
        py::arg("age_days"),
        signature_doc("fields_requiring_action", "self, age_days",
                      "(pattern, verdict) for every policy whose verdict is not retain, in the order added.")
            .c_str());
    // Fixed text that does not read the enforcer, so no borrow is needed and repr works even while
    // another call holds one.
    cls.def(
        "__repr__", [](const EnforcerObject&) { return to_py_str("DataRetentionEnforcer()"); },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// No __eq__ is defined here, so unlike RetentionPolicy two records with the same settings compare
// by identity and are unequal.
py::handle model_retention_policy_type(py::module_ module) {
  return model_policy_class.get_or_create([&] {
    DocOptions options;
    py::class_<ModelPolicyObject> cls(
        module, model_policy_class.name(),
        signature_doc("ModelRetentionPolicy", "max_age_days=None, max_rows=None, archive_to=None",
                      "The retention settings of a whole model: maximum age, maximum row count, archive table.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle max_age_days, py::handle max_rows, py::handle archive_to) {
              // All three fields start empty and are filled in parameter order, so the first bad
              // argument raises before a later one is looked at.
              ModelPolicyObject object;
              object.max_age_days = argument(
                  "max_age_days", [&] { return extract_optional(max_age_days, extract_int<std::uint32_t>); });
              object.max_rows = argument("max_rows", [&] { return extract_optional(max_rows, extract_u64); });
              // Extracted as an owned string, not a view, because the record outlives the Python
              // argument.
              object.archive_to = argument("archive_to", [&] { return extract_optional(archive_to, extract_string); });
              return object;
            }),
            py::arg("max_age_days") = py::none(), py::arg("max_rows") = py::none(), py::arg("archive_to") = py::none(),
            signature_doc("__init__", "self, max_age_days=None, max_rows=None, archive_to=None").c_str());
    cls.def_property_readonly(
        "max_age_days",
        [](const ModelPolicyObject& self) -> py::object {
          // The test is for presence, not for a nonzero value: a limit of 0 comes back as 0, and
          // only an unset one as None. max_rows below follows the same rule.
          return self.max_age_days ? py::object(py::int_(*self.max_age_days)) : py::none();
        },
        "The greatest age of a row in days, or None.");
    cls.def_property_readonly(
        "max_rows",
        [](const ModelPolicyObject& self) -> py::object { return self.max_rows ? py::object(py::int_(*self.max_rows)) : py::none(); },
        "The greatest number of rows, or None.");
    cls.def_property_readonly(
        "archive_to",
        [](const ModelPolicyObject& self) -> py::object {
          // An empty string that was set is returned as an empty string; None means the setting
          // was left out.
          return self.archive_to ? py::object(to_py_str(*self.archive_to)) : py::none();
        },
        "The archive table, or None.");
    cls.def(
        "__repr__",
        [](const ModelPolicyObject& self) {
          // Widened to 64 bits so that the age and max_rows, which have different widths, go
          // through the same formatter. The value is copied only when present, so an unset age
          // stays unset.
          std::optional<std::uint64_t> age;
          if (self.max_age_days) age = *self.max_age_days;
          // A view into the record's own string. It is used up before the method returns, while
          // the record is still alive.
          std::optional<std::string_view> archive;
          if (self.archive_to) archive = *self.archive_to;
          return to_py_str(ReprBuilder("ModelRetentionPolicy")
                               .raw("max_age_days", debug_optional_uint(age))
                               .raw("max_rows", debug_optional_uint(self.max_rows))
                               .raw("archive_to", debug_optional_str(archive))
                               .finish());
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
