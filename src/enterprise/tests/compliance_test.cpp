/*
 * Checks compliance evaluation and the JSON form of compliance reports. A manager holds rules per
 * framework and runs them against a context of yes/no settings, giving one finding per rule and an
 * overall status in which a failure outranks a warning and a warning outranks a pass. The tests
 * switch single settings on or off to reach the mixed cases, and capture the log to check what
 * happens with unregistered frameworks. Reports are tested separately, with an exact round trip
 * and the parser's error texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "enterprise/compliance/compliance.h"
#include "enterprise/compliance/report.h"

namespace rudivir::enterprise {
namespace {

using Status = ComplianceCheckStatus;

// Joins the statuses in finding order, such as "fail,pass", so one comparison checks the number,
// order and result of the rules.
std::string statuses(const ComplianceEvaluation& e) {
  std::string out;
  for (const auto& f : e.findings) {
    if (!out.empty()) out += ',';
    out += compliance_check_status_name(f.status);
  }
  return out;
}

TEST(ComplianceFrameworkTest, NamesKeysAndDisplay) {
  struct Row {
    std::string_view name, key, display;
  };
  // Built-in names ignore case, and PCI-DSS may be written with a hyphen, an underscore or
  // neither. Spaces are not ignored: "PCI DSS" and " gdpr" become custom frameworks that keep
  // their text unchanged.
  const std::vector<Row> rows = {
      {"GDPR", "gdpr", "GDPR"},         {"Soc2", "soc2", "SOC2"},       {"hipaa", "hipaa", "HIPAA"},
      {"PCI-DSS", "pcidss", "PCI-DSS"}, {"Pci_Dss", "pcidss", "PCI-DSS"}, {"pcidss", "pcidss", "PCI-DSS"},
      {"PCI DSS", "PCI DSS", "Custom(PCI DSS)"}, {" gdpr", " gdpr", "Custom( gdpr)"}, {"MyFw", "MyFw", "Custom(MyFw)"},
  };
  for (const auto& r : rows) {
    auto fw = ComplianceFramework::from_name(r.name);
    EXPECT_EQ(fw.key_name(), r.key) << r.name;
    EXPECT_EQ(fw.display(), r.display) << r.name;
  }
  EXPECT_EQ(ComplianceFramework::from_name("pci-dss"), ComplianceFramework::from_name("PCI_DSS"));
  // Custom names are compared with case, unlike built-in ones.
  EXPECT_FALSE(ComplianceFramework::custom("a") == ComplianceFramework::custom("A"));
}

TEST(ComplianceManagerTest, BuiltinRulesAndRollUp) {
  ComplianceManager m;
  for (auto name : {"gdpr", "soc2", "hipaa", "pci-dss"}) m.add_framework(ComplianceFramework::from_name(name));
  // Seven rules for GDPR and five each for SOC2, HIPAA and PCI-DSS: 7 + 5 + 5 + 5 = 22.
  EXPECT_EQ(m.rule_count(), 22u);

  auto none = ComplianceContext::all(false);
  auto gdpr = m.evaluate(ComplianceFramework::gdpr(), none);
  EXPECT_EQ(gdpr.fail_count, 7u);
  EXPECT_EQ(gdpr.overall_status, Status::Fail);
  // With every setting off nothing is half done, so rules fail outright. A warning needs a partly
  // met requirement.
  for (const auto& e : m.evaluate_all(none)) EXPECT_EQ(e.warning_count, 0u);

  auto all = m.evaluate(ComplianceFramework::gdpr(), ComplianceContext::all(true));
  EXPECT_EQ(all.pass_count, 7u);
  EXPECT_EQ(all.overall_status, Status::Pass);
  // A passing finding carries no recommendation.
  EXPECT_TRUE(std::none_of(all.findings.begin(), all.findings.end(), [](auto& f) { return f.recommendation; }));

  ComplianceContext rest;
  // One of the two encryption settings is on, so the fifth SOC2 rule warns instead of failing. The
  // four failures still decide the overall status. The finding keeps the severity Critical, so
  // severity does not drop along with the status.
  rest.encryption_at_rest = true;
  auto soc = m.evaluate(ComplianceFramework::soc2(), rest);
  EXPECT_EQ(statuses(soc), "fail,fail,fail,fail,warning");
  EXPECT_EQ(soc.overall_status, Status::Fail);
  EXPECT_EQ(soc.findings[4].details,
            "Partial encryption coverage: encryption is not enabled for both at rest and in transit");
  EXPECT_EQ(soc.findings[4].recommendation,
            "Ensure encryption is enabled for both data at rest and in transit per SOC2 CC6.7");
  EXPECT_EQ(soc.findings[4].severity, ComplianceSeverity::Critical);

  // Here the same encryption warning is the only shortfall, and with no failure beside it the
  // overall status becomes Warning.
  auto almost = ComplianceContext::all(true);
  almost.encryption_in_transit = false;
  EXPECT_EQ(m.evaluate(ComplianceFramework::soc2(), almost).overall_status, Status::Warning);

  // The PHI and cardholder settings are on while general access control is off. They earn no
  // credit alone: HIPAA and PCI-DSS fail throughout, without even a warning.
  ComplianceContext transit;
  transit.encryption_in_transit = true;
  transit.phi_access_controls = true;
  transit.cardholder_access_restricted = true;
  transit.cardholder_data_encrypted = true;
  EXPECT_EQ(statuses(m.evaluate(ComplianceFramework::gdpr(), transit)), "fail,pass,fail,fail,fail,fail,fail");
  EXPECT_EQ(statuses(m.evaluate(ComplianceFramework::hipaa(), transit)), "fail,fail,fail,fail,fail");
  EXPECT_EQ(statuses(m.evaluate(ComplianceFramework::pci_dss(), transit)), "fail,fail,fail,fail,fail");
  // The reverse case: general access control without the specific settings is half the requirement
  // and gives a warning in both frameworks.
  ComplianceContext access;
  access.access_control_enabled = true;
  auto hipaa = m.evaluate(ComplianceFramework::hipaa(), access);
  EXPECT_EQ(hipaa.findings[0].status, Status::Warning);
  EXPECT_EQ(hipaa.findings[0].details, "General access control is enabled but PHI-specific controls are not configured");
  EXPECT_EQ(m.evaluate(ComplianceFramework::pci_dss(), access).findings[1].status, Status::Warning);
}

TEST(ComplianceManagerTest, CustomRulesAndUnregisteredFrameworks) {
  ComplianceManager m;
  // Must exist before the first evaluate call, whose log event is counted at the end.
  core::ScopedLogCapture capture;
  // An unregistered framework gives no findings and the status Pass, so Pass alone does not prove
  // that anything was checked. The log event is what sets it apart from the registered but empty
  // framework below.
  auto empty = m.evaluate(ComplianceFramework::custom("never"), {});
  EXPECT_TRUE(empty.findings.empty());
  EXPECT_EQ(empty.overall_status, Status::Pass);
  m.add_framework(ComplianceFramework::custom("mine"));
  EXPECT_EQ(m.evaluate(ComplianceFramework::custom("mine"), {}).overall_status, Status::Pass);
  auto check = std::make_shared<const std::function<ComplianceCheckResult(const ComplianceContext&)>>(
      [](const ComplianceContext&) { return ComplianceCheckResult{Status::Warning, "w", "r"}; });
  ComplianceRule rule{"X-1", "n", "d", ComplianceFramework::hipaa(), check, ComplianceSeverity::Medium};
  // Adding a rule to an unregistered framework registers it without its built-in rules, which is
  // why only the two added ones run.
  m.add_rule(rule);
  m.add_rule(rule);  // same id twice: both run
  auto hipaa = m.evaluate(ComplianceFramework::hipaa(), {});
  EXPECT_EQ(statuses(hipaa), "warning,warning");
  EXPECT_EQ(hipaa.overall_status, Status::Warning);
  // Registering the framework explicitly afterwards replaces its rules: five findings remain, the
  // built-in ones, and both copies of X-1 are gone.
  m.add_framework(ComplianceFramework::hipaa());
  EXPECT_EQ(m.evaluate(ComplianceFramework::hipaa(), {}).findings.size(), 5u);
  auto events = capture.events();
  auto count = [&](std::string_view name) {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.event == name; });
  };
  EXPECT_EQ(count("Evaluating unregistered framework; returning empty report"), 1);
  // Logged once for two add_rule calls, because the first call has already registered the
  // framework.
  EXPECT_EQ(count("Attempted to add rule to unregistered framework; registering framework first"), 1);
}

// Compared with the output character by character, so key order, two-space indentation and the
// explicit null are part of the format. The total of 9 does not match the single finding: counts
// are kept as read, not recomputed.
constexpr std::string_view kReport = R"({
  "title": "Q3",
  "framework": "SOC2 2017",
  "overall_status": "PartiallyCompliant",
  "sections": [
    {
      "title": "Access",
      "description": "d",
      "status": "NonCompliant",
      "findings": [
        {
          "finding_id": "F1",
          "severity": "Critical",
          "title": "t",
          "description": "d",
          "remediation": null
        }
      ]
    },
    {
      "title": "Empty",
      "description": "",
      "status": "Compliant",
      "findings": []
    }
  ],
  "generated_at": "2024-05-01T08:00:00Z",
  "total_findings": 9,
  "critical_findings": 1
})";

TEST(ComplianceReportTest, RoundTripAndRefusals) {
  auto report = ComplianceReport::from_json(kReport);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->to_json(), kReport);
  EXPECT_EQ(report->total_findings, 9u);
  EXPECT_EQ(compliance_status_display(report->overall_status), "Partially Compliant");

  // Keys may come in any order, unknown ones are ignored, and a status may also be an object with
  // a null value. The time is converted to UTC on output: 10:00 at +02:00 becomes 08:00Z.
  auto offset = ComplianceReport::from_json(
      R"({"critical_findings":0,"total_findings":0,"generated_at":"2024-05-01T10:00:00+02:00","sections":[],
          "overall_status":{"Compliant":null},"framework":"f","title":"t","extra":[1]})");
  ASSERT_TRUE(offset.has_value());
  EXPECT_NE(offset->to_json().find("\"generated_at\": \"2024-05-01T08:00:00Z\""), std::string::npos);
  EXPECT_NE(offset->to_json().find("\"sections\": [],"), std::string::npos);

  // Structures may also be given as arrays in field order. This one fails in its innermost
  // finding, which has four elements and lacks the remediation.
  auto array_form = ComplianceReport::from_json(R"(["t","f","Compliant",[["s","d","Indeterminate",
      [["F","Low","t","d"]]]],"2024-05-01T08:00:00.5Z",1,0])");
  ASSERT_FALSE(array_form.has_value());  // a finding array needs all five elements
  EXPECT_NE(array_form.error().message.find("struct ComplianceFinding with 5 elements"), std::string::npos)
      << array_form.error().message;

  struct Row {
    std::string_view json, error_start;
  };
  // Statuses and severities are read by their exact variant names, so the display text "Partially
  // Compliant" and lower-case "critical" are refused. The repeated title is reported ahead of the
  // fields that are missing from the same object, and a negative count is invalid.
  const std::vector<Row> rows = {
      {R"({"title":"t","framework":"f","overall_status":"Partially Compliant","sections":[],"generated_at":"2024-05-01T08:00:00Z","total_findings":0,"critical_findings":0})",
       "unknown variant `Partially Compliant`, expected one of `Compliant`, `PartiallyCompliant`, `NonCompliant`, "
       "`Indeterminate`"},
      {R"({"title":"t","title":"t"})", "duplicate field `title`"},
      {R"({"title":"t"})", "missing field `framework`"},
      {R"({"title":"t","framework":"f","overall_status":"Compliant","sections":[{"title":"s","description":"d","status":"Compliant","findings":[{"finding_id":"F","severity":"critical","title":"t","description":"d"}]}],"generated_at":"2024-05-01T08:00:00Z","total_findings":0,"critical_findings":0})",
       "unknown variant `critical`, expected one of `Info`, `Low`, `Medium`, `High`, `Critical`"},
      {R"({"title":"t","framework":"f","overall_status":"Compliant","sections":[],"generated_at":"2024-05-01T08:00:00Z","total_findings":-1,"critical_findings":0})",
       "invalid value: integer `-1`"},
  };
  for (const auto& r : rows) {
    auto got = ComplianceReport::from_json(r.json);
    ASSERT_FALSE(got.has_value()) << r.json;
    // Only the start is compared, which leaves any text the parser adds after it free to change.
    EXPECT_TRUE(got.error().message.starts_with(r.error_start)) << got.error().message;
  }
}

}  // namespace
}  // namespace rudivir::enterprise
