// ComplianceManager from Python: frameworks and their rules evaluated against the
// sixteen-property compliance context, with rules backed by Python callables.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "access_area.h"
#include "core/debug_text.h"
#include "core/timestamp.h"
#include "enterprise/compliance/compliance.h"

namespace rudivir::python::access_area {
namespace {

// Exposes the compliance engine to Python as one class that pairs a rule manager with the context
// its rules are judged against. Registrations and custom rules go into the manager, set_context
// swaps the whole context, and the evaluate calls read both and turn the engine's reports into
// plain dicts. Methods that change state take the borrow flag exclusively and readers take it
// shared, which matters because custom rules call back into Python during an evaluation. No order
// of calls is enforced here: evaluating before set_context uses the default-constructed context.
struct ComplianceManagerObject {
  ent::ComplianceContext context;
  ent::ComplianceManager manager;
  // Mutable so that the const readers, such as evaluate and rule_count, can still record their
  // shared borrow.
  mutable BorrowFlag borrow;
};

ClassType compliance_class{"ComplianceManager"};


// The counts and the overall status are copied from the engine's report, not worked out again from
// the findings, so this function cannot disagree with the engine.
py::dict report_to_py(const ent::ComplianceEvaluation& report) {
  py::dict out;
  out["framework"] = to_py_str(report.framework.key_name());
  out["timestamp"] =
      to_py_str(core::format_rfc3339(report.timestamp, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero));
  out["overall_status"] = to_py_str(ent::compliance_check_status_name(report.overall_status));
  out["pass_count"] = py::int_(report.pass_count);
  out["fail_count"] = py::int_(report.fail_count);
  out["warning_count"] = py::int_(report.warning_count);
  py::list findings;
  for (const ent::ComplianceRuleFinding& f : report.findings) {
    py::dict d;
    d["rule_id"] = to_py_str(f.rule_id);
    d["rule_name"] = to_py_str(f.rule_name);
    d["status"] = to_py_str(ent::compliance_check_status_name(f.status));
    d["details"] = to_py_str(f.details);
    // The key is present in each finding, with None when the rule gave no recommendation, so
    // Python code can index it without testing for it first.
    d["recommendation"] = f.recommendation ? py::object(to_py_str(*f.recommendation)) : py::none();
    d["severity"] = to_py_str(ent::compliance_severity_name(f.severity));
    findings.append(d);
  }
  out["findings"] = findings;
  return out;
}

py::list framework_names(const ent::ComplianceManager& manager) {
  py::list out;
  for (const std::string& name : manager.framework_key_names()) out.append(to_py_str(name));
  return out;
}

// Has no branch for unknown names: whatever from_name makes of the text is used, which is how
// custom framework names get through.
ent::ComplianceFramework framework_argument(py::handle framework) {
  return ent::ComplianceFramework::from_name(text_argument("framework", framework));
}

void define_compliance(py::class_<ComplianceManagerObject>& cls) {
  cls.def(py::init([] { return std::make_unique<ComplianceManagerObject>(); }),
          signature_doc("__init__", "self").c_str());
  cls.def(
      "add_framework",
      [](ComplianceManagerObject& self, py::handle framework) {
        // The name is converted before the flag is taken, so a bad argument raises without the
        // manager having been borrowed.
        ent::ComplianceFramework f = framework_argument(framework);
        ExclusiveBorrow borrow(self.borrow);
        self.manager.add_framework(f);
      },
      py::arg("framework"),
      signature_doc("add_framework", "$self, framework",
                    "Register a compliance framework.\n\n"
                    "Supported: \"gdpr\", \"soc2\", \"hipaa\", \"pcidss\" or any custom name. Registering\n"
                    "a framework again resets it to its built-in rules.")
          .c_str());
  cls.def(
      "add_rule",
      [](ComplianceManagerObject& self, py::handle framework, py::handle rule_id, py::handle name,
         py::handle check_fn) {
        ent::ComplianceFramework f = framework_argument(framework);
        std::string id = text_argument("rule_id", rule_id);
        std::string rule_name = text_argument("name", name);
        ExclusiveBorrow borrow(self.borrow);
        // rule_name is copied, not moved, because the next initializer reads it again: a name of
        // "MFA" also yields the description "Custom rule: MFA". The callable does not run here;
        // the adapter keeps a reference and calls it at evaluation, where an exception becomes a
        // failing finding. Severity is fixed at Medium for rules added from Python.
        ent::ComplianceRule rule{std::move(id),         rule_name,
                                 "Custom rule: " + rule_name, std::move(f),
                                 custom_check_adapter(check_fn), ent::ComplianceSeverity::Medium};
        self.manager.add_rule(std::move(rule));
      },
      py::arg("framework"), py::arg("rule_id"), py::arg("name"), py::arg("check_fn"),
      signature_doc("add_rule", "$self, framework, rule_id, name, check_fn",
                    "Add a custom compliance rule backed by a Python callable.\n\n"
                    "`check_fn` receives a dict of the compliance context and must return a dict\n"
                    "with \"status\" (\"pass\", \"fail\", \"warning\"), \"details\" (str) and optionally\n"
                    "\"recommendation\" (str).")
          .c_str());
  cls.def(
      "set_context",
      [](ComplianceManagerObject& self, py::handle context) {
        ExclusiveBorrow borrow(self.borrow);
        py::dict items = argument("context", [&] { return extract_dict(context); });
        // Starts from a fresh context rather than the stored one, so a key left out falls back to
        // its default instead of keeping what an earlier call set.
        ent::ComplianceContext next;
        for (auto [key, value] : items) {
          if (!PyUnicode_Check(key.ptr())) throw_python(PyExc_TypeError, "context keys must be strings");
          std::string_view name = extract_str(key);
          // Only real bools pass; the integers 1 and 0 are refused with a TypeError. This also
          // makes the identity comparison with Py_True below sufficient, since bool has just two
          // instances.
          if (!PyBool_Check(value.ptr())) {
            throw_python(PyExc_TypeError, "context value for key " + core::debug_str(name) + " must be a bool");
          }
          // The accepted names come from kContextKeys, the same table that builds the dict handed
          // to custom checks, so a property added there is both settable here and visible to the
          // callables.
          const ContextKey* found = nullptr;
          for (const ContextKey& k : kContextKeys) {
            if (k.name == name) found = &k;
          }
          if (found == nullptr) {
            throw_python(PyExc_ValueError, "unknown compliance context key: " + core::debug_str(name));
          }
          // The table entry holds a pointer to member, so {"audit_logging_enabled": True} sets
          // just that field of the new context.
          next.*(found->field) = value.ptr() == Py_True;
        }
        // Assigned only after every item has passed, so an unknown key or a value of the wrong
        // type leaves the previous context in force.
        self.context = next;
      },
      py::arg("context"),
      signature_doc("set_context", "$self, context",
                    "Configure system compliance context.\n\n"
                    "Keys (bool values; a missing key is False): encryption_at_rest,\n"
                    "encryption_in_transit, audit_logging_enabled, access_control_enabled,\n"
                    "data_deletion_capable, data_retention_configured, consent_tracking_enabled,\n"
                    "change_management_enabled, incident_response_configured,\n"
                    "minimum_necessary_access, breach_notification_ready, network_segmentation,\n"
                    "vulnerability_management, phi_access_controls, cardholder_data_encrypted,\n"
                    "cardholder_access_restricted.")
          .c_str());
  cls.def(
      "evaluate",
      [](const ComplianceManagerObject& self, py::handle framework) {
        ent::ComplianceFramework f = framework_argument(framework);
        // Held across the whole evaluation, including custom Python checks. A check that calls
        // evaluate on the same manager asks for another shared borrow, while one that calls
        // add_rule or set_context asks for an exclusive one and conflicts with this.
        SharedBorrow borrow(self.borrow);
        return report_to_py(self.manager.evaluate(f, self.context));
      },
      py::arg("framework"),
      signature_doc("evaluate", "$self, framework",
                    "Evaluate compliance for a specific framework.\n\n"
                    "Returns a dict with framework, timestamp, overall_status, findings,\n"
                    "pass_count, fail_count and warning_count.")
          .c_str());
  cls.def(
      "evaluate_all",
      [](const ComplianceManagerObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        // Each report becomes its own dict in the order the engine returns them, with the same
        // keys that evaluate produces.
        for (const ent::ComplianceEvaluation& report : self.manager.evaluate_all(self.context)) {
          out.append(report_to_py(report));
        }
        return out;
      },
      signature_doc("evaluate_all", "$self", "Evaluate compliance for all registered frameworks.").c_str());
  cls.def(
      "list_frameworks",
      [](const ComplianceManagerObject& self) {
        SharedBorrow borrow(self.borrow);
        return framework_names(self.manager);
      },
      signature_doc("list_frameworks", "$self", "List all registered framework names.").c_str());
  cls.def(
      "rule_count",
      [](const ComplianceManagerObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.manager.rule_count();
      },
      signature_doc("rule_count", "$self", "The total number of rules across all frameworks.").c_str());
  // Framework names are joined without quotes, so frameworks a and b with five rules in total
  // print as ComplianceManager(frameworks=[a, b], rules=5). With none registered the brackets stay
  // empty.
  cls.def("__repr__", [](const ComplianceManagerObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "ComplianceManager(frameworks=[";
    bool first = true;
    for (const std::string& name : self.manager.framework_key_names()) {
      if (!first) out += ", ";
      first = false;
      out += name;
    }
    out += "], rules=" + std::to_string(self.manager.rule_count()) + ")";
    return to_py_str(out);
  });
}

}  // namespace

// Hands the class slot, its docstring and define_compliance to the shared class helper, so a new
// method belongs in define_compliance and not here.
py::handle compliance_manager_type(py::module_ module) {
  return area_class_type<ComplianceManagerObject>(
      compliance_class, module,
      signature_doc("ComplianceManager", "",
                    "Compliance evaluation manager for regulatory frameworks.\n\n"
                    "Evaluates system compliance against GDPR, SOC2, HIPAA, PCI-DSS and custom\n"
                    "regulatory frameworks. Each framework has built-in rules that check system\n"
                    "configuration properties.\n\n"
                    "Example:\n"
                    "    manager = ComplianceManager()\n"
                    "    manager.add_framework(\"gdpr\")\n"
                    "    report = manager.evaluate(\"gdpr\")\n"
                    "    print(report[\"overall_status\"])  # \"pass\" or \"fail\"\n"
                    "    print(report[\"pass_count\"], \"rules passed\")"),
      define_compliance);
}

}  // namespace rudivir::python::access_area
