// Compliance rules over what a deployment declares about itself: four built-in
// frameworks (GDPR, SOC 2, HIPAA, PCI DSS) with their rules, custom frameworks and
// rules, and the evaluation that runs a framework's rules and rolls them up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/record.h"
#include "core/timestamp.h"

namespace rudivir::enterprise {

class ComplianceFramework {
 public:
  enum class Kind : std::uint8_t { Gdpr, Soc2, Hipaa, PciDss, Custom };

  static ComplianceFramework gdpr() { return ComplianceFramework(Kind::Gdpr, {}); }
  static ComplianceFramework soc2() { return ComplianceFramework(Kind::Soc2, {}); }
  static ComplianceFramework hipaa() { return ComplianceFramework(Kind::Hipaa, {}); }
  static ComplianceFramework pci_dss() { return ComplianceFramework(Kind::PciDss, {}); }
  static ComplianceFramework custom(std::string name) { return ComplianceFramework(Kind::Custom, std::move(name)); }
  // Built-in names in any letter case ("pcidss", "pci-dss", "pci_dss"); anything else is
  // a custom framework named exactly as given.
  static ComplianceFramework from_name(std::string_view name);

  Kind kind() const noexcept { return kind_; }
  // "gdpr", "soc2", "hipaa", "pcidss", or the custom name.
  std::string key_name() const;
  // "GDPR", "SOC2", "HIPAA", "PCI-DSS", "Custom(name)".
  std::string display() const;

  friend bool operator==(const ComplianceFramework&, const ComplianceFramework&) = default;

 private:
  ComplianceFramework(Kind k, std::string name) : kind_(k), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
  friend struct ComplianceFrameworkHash;
};

struct ComplianceFrameworkHash {
  std::size_t operator()(const ComplianceFramework& f) const noexcept {
    return std::hash<std::string>{}(f.name_) ^ (static_cast<std::size_t>(f.kind_) * 0x9e3779b97f4a7c15ULL);
  }
};

enum class ComplianceSeverity : std::uint8_t { Info, Low, Medium, High, Critical };
std::string_view compliance_severity_name(ComplianceSeverity s) noexcept;

enum class ComplianceCheckStatus : std::uint8_t { Pass, Fail, Warning, NotApplicable };
// "pass", "fail", "warning", "not_applicable".
std::string_view compliance_check_status_name(ComplianceCheckStatus s) noexcept;

struct ComplianceContext {
  bool encryption_at_rest = false;
  bool encryption_in_transit = false;
  bool audit_logging_enabled = false;
  bool access_control_enabled = false;
  bool data_deletion_capable = false;
  bool data_retention_configured = false;
  bool consent_tracking_enabled = false;
  bool change_management_enabled = false;
  bool incident_response_configured = false;
  bool minimum_necessary_access = false;
  bool breach_notification_ready = false;
  bool network_segmentation = false;
  bool vulnerability_management = false;
  bool phi_access_controls = false;
  bool cardholder_data_encrypted = false;
  bool cardholder_access_restricted = false;

  static ComplianceContext all(bool value);
};

struct ComplianceCheckResult {
  ComplianceCheckStatus status = ComplianceCheckStatus::Pass;
  std::string details;
  std::optional<std::string> recommendation;
};

using ComplianceCheck = std::shared_ptr<const std::function<ComplianceCheckResult(const ComplianceContext&)>>;

struct ComplianceRule {
  std::string id;
  std::string name;
  std::string description;
  ComplianceFramework framework;
  ComplianceCheck check;
  ComplianceSeverity severity = ComplianceSeverity::Medium;
};

struct ComplianceRuleFinding {
  std::string rule_id;
  std::string rule_name;
  ComplianceCheckStatus status = ComplianceCheckStatus::Pass;
  std::string details;
  std::optional<std::string> recommendation;
  ComplianceSeverity severity = ComplianceSeverity::Info;
};

struct ComplianceEvaluation {
  ComplianceFramework framework;
  core::Timestamp timestamp;
  ComplianceCheckStatus overall_status = ComplianceCheckStatus::Pass;
  std::vector<ComplianceRuleFinding> findings;
  std::uint64_t pass_count = 0;
  std::uint64_t fail_count = 0;
  std::uint64_t warning_count = 0;
};

// The built-in rules of a framework, built afresh; empty for a custom framework.
std::vector<ComplianceRule> builtin_compliance_rules(const ComplianceFramework& framework);

// No lock of its own: evaluations share it, additions need exclusive access.
class ComplianceManager {
 public:
  // Registers the framework with a fresh copy of its built-in rules, replacing its list.
  void add_framework(const ComplianceFramework& framework);
  // Appends to the rule's framework; an unregistered framework is registered with this rule only.
  void add_rule(ComplianceRule rule);
  ComplianceEvaluation evaluate(const ComplianceFramework& framework, const ComplianceContext& context) const;
  std::vector<ComplianceEvaluation> evaluate_all(const ComplianceContext& context) const;

  std::vector<std::string> framework_key_names() const;
  std::size_t rule_count() const;

 private:
  std::unordered_map<ComplianceFramework, std::vector<ComplianceRule>, ComplianceFrameworkHash> frameworks_;
};

}  // namespace rudivir::enterprise

template <>
struct rudivir::core::EnumTraits<rudivir::enterprise::ComplianceSeverity> {
  using E = rudivir::enterprise::ComplianceSeverity;
  static constexpr std::string_view name = "ComplianceSeverity";
  static constexpr std::array variants{
      std::pair{E::Info, std::string_view("Info")}, std::pair{E::Low, std::string_view("Low")},
      std::pair{E::Medium, std::string_view("Medium")}, std::pair{E::High, std::string_view("High")},
      std::pair{E::Critical, std::string_view("Critical")}};
};
