/*
 * Checks a set of yes/no facts about a deployment, the ComplianceContext, against rule lists for
 * GDPR, SOC2, HIPAA, PCI-DSS and custom frameworks. Each rule carries its texts, a severity and a
 * callable check; the functions at the top build the built-in lists. ComplianceManager maps each
 * registered framework to its list: add_framework loads the built-in rules, add_rule appends to
 * them, and evaluate runs the list in order and sums the results up in one status. Frameworks
 * should be added before their extra rules, because add_framework replaces the whole list.
 * Evaluation changes nothing in the manager.
 */
#include "enterprise/compliance/compliance.h"

#include <algorithm>

#include "core/log.h"
#include "core/unicode_case.h"

namespace rudivir::enterprise {
namespace {

constexpr std::string_view kTarget = "rudivir_enterprise::compliance::manager";
using Status = ComplianceCheckStatus;
using Sev = ComplianceSeverity;
using Flag = bool ComplianceContext::*;

// A pass carries no recommendation, while not_pass requires one, so in the built-in rules a
// recommendation is present exactly when the status is Fail or Warning.
ComplianceCheckResult pass(std::string details) { return {Status::Pass, std::move(details), std::nullopt}; }
ComplianceCheckResult not_pass(Status s, std::string details, std::string recommendation) {
  return {s, std::move(details), std::move(recommendation)};
}

// The function is held as const behind a shared pointer, so copies of a rule share one callable
// and its captured texts. evaluate dereferences the pointer and calls the function directly; a
// rule built elsewhere must therefore bring a non-null check that holds a function.
ComplianceCheck make_check(std::function<ComplianceCheckResult(const ComplianceContext&)> fn) {
  return std::make_shared<const std::function<ComplianceCheckResult(const ComplianceContext&)>>(std::move(fn));
}

// Pass when every flag is set, otherwise fail.
ComplianceCheck flags_check(std::vector<Flag> flags, std::string on_pass, std::string on_fail, std::string rec) {
  // The closure owns its flags and texts, because it is called long after this function has
  // returned.
  return make_check([flags = std::move(flags), on_pass = std::move(on_pass), on_fail = std::move(on_fail),
                     rec = std::move(rec)](const ComplianceContext& c) {
    // Each flag is a pointer to a bool member, read from the context of the current call. For
    // HIPAA-003, at rest set and in transit unset gives a fail, with no middle result. An empty
    // flag list would pass.
    bool ok = std::all_of(flags.begin(), flags.end(), [&](Flag f) { return c.*f; });
    // The texts are copied, not moved, since the same check can run for many contexts.
    return ok ? pass(on_pass) : not_pass(Status::Fail, on_fail, rec);
  });
}

// Table form of a rule before it is tied to a framework. The views do not own their text; here
// they point at string literals, which live as long as the program.
struct Row {
  std::string_view id, name, description;
  Sev severity;
  ComplianceCheck check;
};

// Turns table rows into rules that own their strings. Each rule also gets a copy of the framework,
// which add_rule uses as the lookup key when a rule is added by hand. The order of the rows is
// kept and becomes the order of the findings.
std::vector<ComplianceRule> rules_of(const ComplianceFramework& fw, std::vector<Row> rows) {
  std::vector<ComplianceRule> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    out.push_back(ComplianceRule{std::string(r.id), std::string(r.name), std::string(r.description), fw,
                                 std::move(r.check), r.severity});
  }
  return out;
}

using C = ComplianceContext;

// Seven rules, each tied to a single flag, so a rule here either passes or fails and never warns.
std::vector<ComplianceRule> gdpr_rules(const ComplianceFramework& fw) {
  return rules_of(fw, {
      {"GDPR-001", "Data Encryption at Rest", "Personal data must be encrypted when stored (GDPR Article 32)", Sev::Critical,
       flags_check({&C::encryption_at_rest}, "Data encryption at rest is enabled", "Data encryption at rest is not enabled",
                   "Enable encryption at rest for all stored personal data (AES-256 or equivalent)")},
      {"GDPR-002", "Data Encryption in Transit", "Personal data must be encrypted during transmission (GDPR Article 32)",
       Sev::Critical,
       flags_check({&C::encryption_in_transit}, "Data encryption in transit (TLS) is enabled",
                   "Data encryption in transit is not enabled",
                   "Enable TLS 1.2+ for all data transmissions containing personal data")},
      {"GDPR-003", "Audit Logging Enabled", "Processing activities must be logged for accountability (GDPR Article 5(2))",
       Sev::High,
       flags_check({&C::audit_logging_enabled}, "Audit logging is enabled for data processing activities",
                   "Audit logging is not enabled",
                   "Enable comprehensive audit logging for all personal data processing operations")},
      {"GDPR-004", "Right to Erasure", "Data subjects must be able to request deletion (GDPR Article 17)", Sev::High,
       flags_check({&C::data_deletion_capable}, "Data deletion capability is available (right to erasure)",
                   "No data deletion capability configured",
                   "Implement data deletion mechanisms to support GDPR Article 17 (Right to Erasure)")},
      {"GDPR-005", "Data Retention Policies", "Data retention periods must be defined and enforced (GDPR Article 5(1)(e))",
       Sev::High,
       flags_check({&C::data_retention_configured}, "Data retention policies are configured",
                   "No data retention policies configured",
                   "Configure data retention policies with defined periods and automatic purge schedules")},
      {"GDPR-006", "Access Control Enabled", "Access to personal data must be restricted (GDPR Article 25)", Sev::Critical,
       flags_check({&C::access_control_enabled}, "Access control is enabled for personal data",
                   "Access control is not configured",
                   "Enable RBAC or ABAC to restrict access to personal data on a need-to-know basis")},
      {"GDPR-007", "Data Processing Consent Tracking",
       "Consent for data processing must be tracked and verifiable (GDPR Article 7)", Sev::High,
       flags_check({&C::consent_tracking_enabled}, "Consent tracking is enabled for data processing activities",
                   "Consent tracking is not enabled",
                   "Implement consent management to track and verify data subject consent per GDPR Article 7")},
  });
}

// Five rules. The first four read one flag each; the encryption rule has three results. Access
// control and audit logging are the same flags that the GDPR rules read, so switching one off
// shows up in both frameworks.
std::vector<ComplianceRule> soc2_rules(const ComplianceFramework& fw) {
  return rules_of(fw, {
      {"SOC2-001", "Access Control", "Logical access is restricted to authorized users (CC6.1)", Sev::Critical,
       flags_check({&C::access_control_enabled}, "Logical access controls are configured (CC6.1)",
                   "Logical access controls are not configured", "Implement RBAC/ABAC access controls per SOC2 CC6.1")},
      {"SOC2-002", "Audit Logging", "System activity is monitored and logged (CC7.2)", Sev::High,
       flags_check({&C::audit_logging_enabled}, "System activity monitoring and logging is enabled (CC7.2)",
                   "Audit logging is not enabled for system monitoring",
                   "Enable comprehensive audit logging per SOC2 CC7.2")},
      {"SOC2-003", "Change Management", "Changes are authorized and managed (CC8.1)", Sev::High,
       flags_check({&C::change_management_enabled}, "Change management processes are in place (CC8.1)",
                   "Change management processes are not configured",
                   "Implement change management controls including approval workflows per SOC2 CC8.1")},
      {"SOC2-004", "Incident Response", "Security incidents are identified and responded to (CC7.4)", Sev::High,
       flags_check({&C::incident_response_configured}, "Incident response procedures are configured (CC7.4)",
                   "Incident response procedures are not configured",
                   "Define and document incident response plan per SOC2 CC7.4")},
      {"SOC2-005", "Data Encryption", "Data is protected by encryption at rest and in transit (CC6.7)", Sev::Critical,
       make_check([](const C& c) {
         if (c.encryption_at_rest && c.encryption_in_transit) {
           return pass("Data encryption at rest and in transit is enabled (CC6.7)");
         }
         // Both flags set has already returned, so exactly one is set here. At rest on and in
         // transit off gives a warning, where HIPAA-003 fails for the same context.
         if (c.encryption_at_rest || c.encryption_in_transit) {
           return not_pass(Status::Warning,
                           "Partial encryption coverage: encryption is not enabled for both at rest and in transit",
                           "Ensure encryption is enabled for both data at rest and in transit per SOC2 CC6.7");
         }
         return not_pass(Status::Fail, "Data encryption is not enabled",
                         "Enable encryption for data at rest and in transit per SOC2 CC6.7");
       })},
  });
}

// Five rules. Only the first can warn; the encryption rule needs both encryption flags at once.
std::vector<ComplianceRule> hipaa_rules(const ComplianceFramework& fw) {
  return rules_of(fw, {
      {"HIPAA-001", "PHI Access Controls", "Access to PHI must be restricted to authorized personnel (164.312(a)(1))",
       Sev::Critical, make_check([](const C& c) {
         // General access control is tested first and decides alone: with it off, the result is a
         // fail even if phi_access_controls is set.
         if (!c.access_control_enabled) {
           return not_pass(Status::Fail, "PHI access controls are not enabled",
                           "Implement access controls to restrict PHI access per HIPAA Security Rule 164.312(a)(1)");
         }
         // Reached only with general access control on, so a missing PHI flag means partial
         // coverage and gives a warning rather than a fail.
         if (!c.phi_access_controls) {
           return not_pass(Status::Warning,
                           "General access control is enabled but PHI-specific controls are not configured",
                           "Enable PHI-specific access controls per HIPAA Security Rule 164.312(a)(1)");
         }
         return pass("PHI access controls are enabled (45 CFR 164.312(a)(1))");
       })},
      {"HIPAA-002", "Audit Trails", "All PHI access must be logged and auditable (164.312(b))", Sev::Critical,
       flags_check({&C::audit_logging_enabled}, "Audit trails for PHI access are enabled (45 CFR 164.312(b))",
                   "Audit trails for PHI access are not enabled",
                   "Enable audit logging to track all PHI access and modifications per 164.312(b)")},
      {"HIPAA-003", "PHI Encryption", "PHI must be encrypted at rest and in transit (164.312(a)(2)(iv))", Sev::Critical,
       flags_check({&C::encryption_at_rest, &C::encryption_in_transit},
                   "PHI encryption at rest and in transit is enabled (45 CFR 164.312(a)(2)(iv))",
                   "PHI encryption is not fully enabled",
                   "Enable encryption for PHI at rest and in transit per 164.312(a)(2)(iv) and 164.312(e)(1)")},
      {"HIPAA-004", "Minimum Necessary Access", "PHI access must be limited to the minimum necessary (164.502(b))",
       Sev::High,
       flags_check({&C::minimum_necessary_access},
                   "Minimum necessary access principle is enforced (45 CFR 164.502(b))",
                   "Minimum necessary access principle is not enforced",
                   "Implement policies to limit PHI access to minimum necessary per 164.502(b)")},
      {"HIPAA-005", "Breach Notification Readiness", "Breach notification procedures must be established (164.404)",
       Sev::High,
       flags_check({&C::breach_notification_ready}, "Breach notification readiness is configured (45 CFR 164.404)",
                   "Breach notification procedures are not configured",
                   "Establish breach notification procedures per HIPAA Breach Notification Rule 164.404")},
  });
}

// Five rules. The encryption rule needs the cardholder flag and general encryption at rest
// together; encryption in transit is not read by this list. Only the access rule can warn.
std::vector<ComplianceRule> pci_rules(const ComplianceFramework& fw) {
  return rules_of(fw, {
      {"PCIDSS-001", "Cardholder Data Encryption", "Stored cardholder data must be encrypted (Requirement 3)",
       Sev::Critical,
       flags_check({&C::cardholder_data_encrypted, &C::encryption_at_rest},
                   "Cardholder data is encrypted at rest (PCI-DSS Req. 3)",
                   "Cardholder data encryption is not fully configured",
                   "Encrypt all stored cardholder data using strong cryptography per PCI-DSS Requirement 3")},
      {"PCIDSS-002", "Access Restriction", "Access to cardholder data must be restricted (Requirement 7)", Sev::Critical,
       make_check([](const C& c) {
         // Same grading as HIPAA-001: no general access control fails whatever the cardholder flag
         // says, general control without the cardholder restriction warns, and both together pass.
         if (!c.access_control_enabled) {
           return not_pass(Status::Fail, "Access to cardholder data is not restricted",
                           "Implement access controls restricting cardholder data access per PCI-DSS Requirement 7");
         }
         if (!c.cardholder_access_restricted) {
           return not_pass(Status::Warning,
                           "General access control is enabled but cardholder-specific restrictions are not configured",
                           "Restrict access to cardholder data to only authorized personnel per PCI-DSS Requirement 7");
         }
         return pass("Access to cardholder data is restricted on a need-to-know basis (PCI-DSS Req. 7)");
       })},
      {"PCIDSS-003", "Audit Trails", "Access to cardholder data must be tracked and monitored (Requirement 10)",
       Sev::High,
       flags_check({&C::audit_logging_enabled},
                   "Audit trails for cardholder data access are enabled (PCI-DSS Req. 10)", "Audit trails are not enabled",
                   "Enable comprehensive audit logging for all access to cardholder data per PCI-DSS Requirement 10")},
      {"PCIDSS-004", "Network Segmentation", "Cardholder data environment must be segmented (Requirement 1)", Sev::High,
       flags_check({&C::network_segmentation}, "Network segmentation is configured (PCI-DSS Req. 1)",
                   "Network segmentation is not configured",
                   "Implement network segmentation to isolate the cardholder data environment per PCI-DSS "
                   "Requirement 1")},
      {"PCIDSS-005", "Vulnerability Management", "Vulnerability management program must be maintained (Requirement 6)",
       Sev::High,
       flags_check({&C::vulnerability_management}, "Vulnerability management processes are in place (PCI-DSS Req. 6)",
                   "Vulnerability management is not configured",
                   "Implement vulnerability management including regular scanning per PCI-DSS Requirement 6")},
  });
}

}  // namespace

// Never fails: a name that is not recognised becomes a custom framework. Case is ignored for the
// built-in names, so "PCI-DSS" is lower-cased to "pci-dss" and found, while "soc 2" with a space
// matches nothing and becomes custom. If lower-casing gives no result, the name is compared as
// given.
ComplianceFramework ComplianceFramework::from_name(std::string_view name) {
  std::optional<std::string> lower = core::unicode_to_lower(name);
  std::string_view l = lower ? std::string_view(*lower) : name;
  if (l == "gdpr") return gdpr();
  if (l == "soc2") return soc2();
  if (l == "hipaa") return hipaa();
  if (l == "pcidss" || l == "pci-dss" || l == "pci_dss") return pci_dss();
  // The name as given is kept, not the lower-cased one, so a custom framework keeps its spelling
  // in key_name and display.
  return custom(std::string(name));
}

// For the built-in frameworks the result can be given back to from_name, which accepts each of
// these four texts.
std::string ComplianceFramework::key_name() const {
  switch (kind_) {
    case Kind::Gdpr: return "gdpr";
    case Kind::Soc2: return "soc2";
    case Kind::Hipaa: return "hipaa";
    case Kind::PciDss: return "pcidss";
    // Listed instead of a default label, so a compiler can point out a new kind that is not
    // handled; the custom name is returned after the switch.
    case Kind::Custom: break;
  }
  return name_;
}

// Text for people and log fields. Unlike key_name, the custom form does not read back: from_name
// would take "Custom(x)" as a new custom name.
std::string ComplianceFramework::display() const {
  switch (kind_) {
    case Kind::Gdpr: return "GDPR";
    case Kind::Soc2: return "SOC2";
    case Kind::Hipaa: return "HIPAA";
    case Kind::PciDss: return "PCI-DSS";
    case Kind::Custom: break;
  }
  return "Custom(" + name_ + ")";
}

std::string_view compliance_severity_name(ComplianceSeverity s) noexcept { return core::enum_name(s); }

std::string_view compliance_check_status_name(ComplianceCheckStatus s) noexcept {
  switch (s) {
    case Status::Pass: return "pass";
    case Status::Fail: return "fail";
    case Status::Warning: return "warning";
    case Status::NotApplicable: return "not_applicable";
  }
  // Only a value cast from outside the enum gets here.
  return "pass";
}

// Sets sixteen flags by position, as many as the built-in rules read between them. With true every
// built-in rule passes. With false every one fails, the graded ones included, because their
// warnings need at least one flag set.
ComplianceContext ComplianceContext::all(bool v) {
  return ComplianceContext{v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v};
}

// Builds a new list on each call. A custom framework has no built-in rules and gets an empty list,
// to be filled through add_rule.
std::vector<ComplianceRule> builtin_compliance_rules(const ComplianceFramework& fw) {
  switch (fw.kind()) {
    case ComplianceFramework::Kind::Gdpr: return gdpr_rules(fw);
    case ComplianceFramework::Kind::Soc2: return soc2_rules(fw);
    case ComplianceFramework::Kind::Hipaa: return hipaa_rules(fw);
    case ComplianceFramework::Kind::PciDss: return pci_rules(fw);
    case ComplianceFramework::Kind::Custom: break;
  }
  return {};
}

void ComplianceManager::add_framework(const ComplianceFramework& framework) {
  // Adding a framework again resets it: GDPR with one extra rule holds 8 rules, and a second
  // add_framework brings it back to the 7 built-in ones.
  frameworks_.insert_or_assign(framework, builtin_compliance_rules(framework));
}

// Appends without comparing ids, so two rules with the same id both run and both appear in the
// findings. A framework that is not registered yet is registered with this rule alone; the
// built-in rules are not loaded, so a first rule for SOC2 gives a list of 1, not 6.
void ComplianceManager::add_rule(ComplianceRule rule) {
  auto it = frameworks_.find(rule.framework);
  if (it == frameworks_.end()) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                "Attempted to add rule to unregistered framework; registering framework first",
                {"framework", rule.framework.display()}, {"rule_id", rule.id});
    // The key is copied out before the rule is moved into the list; afterwards rule.framework
    // would be in a moved-from state.
    ComplianceFramework fw = rule.framework;
    std::vector<ComplianceRule> list;
    list.push_back(std::move(rule));
    frameworks_.emplace(std::move(fw), std::move(list));
    return;
  }
  it->second.push_back(std::move(rule));
}

ComplianceEvaluation ComplianceManager::evaluate(const ComplianceFramework& framework,
                                                 const ComplianceContext& context) const {
  // The status starts as Pass with no findings and zero counts. An unregistered framework returns
  // in that state, so a caller tells it from a real pass by the empty findings.
  ComplianceEvaluation out{framework, {}, Status::Pass, {}, 0, 0, 0};
  auto it = frameworks_.find(framework);
  if (it == frameworks_.end()) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "Evaluating unregistered framework; returning empty report",
                {"framework", framework.display()});
    // Both exits set the time, so an empty report is dated too.
    out.timestamp = core::Timestamp::now();
    return out;
  }
  out.findings.reserve(it->second.size());
  for (const ComplianceRule& rule : it->second) {
    // An exception thrown by a check leaves evaluate, and the findings gathered so far are lost.
    ComplianceCheckResult r = (*rule.check)(context);
    switch (r.status) {
      case Status::Pass: ++out.pass_count; break;
      case Status::Fail: ++out.fail_count; break;
      case Status::Warning: ++out.warning_count; break;
      // Not applicable raises no counter but is still listed below, so the three counts can add up
      // to less than the number of findings.
      case Status::NotApplicable: break;
    }
    // The rule belongs to the manager, so its texts are copied; the result is local and its texts
    // can be moved.
    out.findings.push_back(ComplianceRuleFinding{rule.id, rule.name, r.status, std::move(r.details),
                                                 std::move(r.recommendation), rule.severity});
  }
  // One fail outweighs any number of warnings, and severity plays no part. For HIPAA with every
  // flag set except phi_access_controls, 4 passes and 1 warning give Warning; with
  // encryption_in_transit off as well, 1 fail makes it Fail. A list with only not-applicable
  // results stays Pass.
  out.overall_status = out.fail_count > 0 ? Status::Fail : out.warning_count > 0 ? Status::Warning : Status::Pass;
  out.timestamp = core::Timestamp::now();
  return out;
}

std::vector<ComplianceEvaluation> ComplianceManager::evaluate_all(const ComplianceContext& context) const {
  std::vector<ComplianceEvaluation> out;
  out.reserve(frameworks_.size());
  // Each framework is looked up again by its own key and so is always found. The reports follow
  // the same order as framework_key_names, as long as the manager is not changed in between, and
  // each has its own timestamp.
  for (const auto& [fw, _] : frameworks_) out.push_back(evaluate(fw, context));
  return out;
}

std::vector<std::string> ComplianceManager::framework_key_names() const {
  std::vector<std::string> out;
  for (const auto& [fw, _] : frameworks_) out.push_back(fw.key_name());
  return out;
}

// Counts built-in and added rules over all registered frameworks: GDPR and SOC2 as loaded give 7 +
// 5 = 12.
std::size_t ComplianceManager::rule_count() const {
  std::size_t n = 0;
  for (const auto& [_, rules] : frameworks_) n += rules.size();
  return n;
}

}  // namespace rudivir::enterprise
