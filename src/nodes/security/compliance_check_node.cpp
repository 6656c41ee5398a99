/*
 * Checks a data object against a list of named regulations and turns the result into a score.
 * Apart from the card number search, the rules look only at which keys the object has, not at what
 * they hold. execute calls check once per listed name, in order, and joins the returned findings
 * into two lists. Each listed regulation is worth three points and loses one per violation. An
 * unknown name or a failed pattern search ends the run with an error and no partial result.
 */
#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "nodes/security/fixed_pattern.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

using Keys = std::initializer_list<std::string_view>;

// add is the way both lists grow, so entry i of one belongs to entry i of the other. execute
// appends them in the same order, which keeps the pairs aligned in the output.
struct Finding {
  std::vector<std::string> violations;
  std::vector<std::string> recommendations;
  void add(std::string_view violation, std::string_view recommendation) {
    violations.emplace_back(violation);
    recommendations.emplace_back(recommendation);
  }
};

// Tests presence alone: a key whose value is false still counts. Nested objects are not searched.
bool has_any(const core::ValueMap& data, Keys keys) {
  for (std::string_view key : keys) {
    if (data.get(key) != nullptr) return true;
  }
  return false;
}

// Matches sixteen digits in groups of four, each gap empty or holding one space or hyphen. The
// word boundaries keep it from matching inside a longer run of digits. There is no checksum test,
// so any number of this shape counts. The pattern is built on the first call and then reused.
const FixedPattern& card_number_pattern() {
  static const FixedPattern pattern(R"(\b\d{4}[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b)");
  return pattern;
}

// regulation must already be one of the four accepted names, because the last branch takes
// whatever is not gdpr, hipaa or sox. whole and data are the same object: the first gives the
// debug text, the second the key lookups.
std::expected<Finding, NodeError> check(std::string_view regulation, const Value& whole, const core::ValueMap& data) {
  Finding f;
  if (regulation == "gdpr") {
    // Without a key for personal data the regulation does not apply, and the empty finding earns
    // the full three points. The hipaa and sox branches open with the same kind of test.
    if (!has_any(data, {"email", "phone", "address", "name", "date_of_birth", "ssn", "national_id", "passport",
                        "ip_address", "location"})) {
      return f;
    }
    if (!has_any(data, {"consent", "consent_given"})) {
      f.add("GDPR Art. 6: PII data present without consent tracking",
            "Add consent_given field with timestamp to track data subject consent");
    }
    if (!has_any(data, {"processing_purpose", "purpose"})) {
      f.add("GDPR Art. 5(1)(b): No processing purpose specified for PII data",
            "Add processing_purpose field to document lawful basis");
    }
    if (!has_any(data, {"retention_period", "expires_at"})) {
      f.add("GDPR Art. 5(1)(e): No data retention period specified",
            "Add retention_period or expires_at to ensure storage limitation");
    }
  } else if (regulation == "hipaa") {
    // "ssn" and "date_of_birth" are also in the gdpr list, so either one brings both regulations
    // into play.
    if (!has_any(data, {"medical_record", "diagnosis", "treatment", "prescription", "lab_result", "patient_name",
                        "patient_id", "health_plan", "dob", "date_of_birth", "ssn"})) {
      return f;
    }
    if (!has_any(data, {"encrypted"})) {
      f.add("HIPAA 164.312(a)(2)(iv): PHI data must be encrypted", "Encrypt all PHI data at rest and in transit");
    }
    if (!has_any(data, {"access_level", "authorized_users"})) {
      f.add("HIPAA 164.312(a)(1): No access control specified for PHI",
            "Add access_level or authorized_users field for PHI records");
    }
    if (!has_any(data, {"audit_log", "last_accessed_by"})) {
      f.add("HIPAA 164.312(b): No audit trail for PHI access", "Implement audit logging for all PHI access");
    }
  } else if (regulation == "sox") {
    if (!has_any(data, {"revenue", "expense", "balance", "transaction", "ledger", "account_balance",
                        "financial_report", "audit"})) {
      return f;
    }
    if (!has_any(data, {"audit_trail", "modified_by"})) {
      f.add("SOX Section 302: Financial data must have audit trail",
            "Add audit_trail with modifier identity and timestamp");
    }
    if (!has_any(data, {"approved_by", "approval_status"})) {
      f.add("SOX Section 404: No internal control evidence for financial records",
            "Implement approval workflow for financial data changes");
    }
  } else {
    // The debug form names every key and payload with non-word characters around each.
    auto found = card_number_pattern().contains(whole.debug());
    // A failed search must not pass for "no card number found", so it is handed on as an error.
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) f.add("PCI DSS 3.4: PAN data found in plain text", "Encrypt PAN data using AES-256 or stronger");
    if (has_any(data, {"cvv", "cvc", "security_code"})) {
      f.add("PCI DSS 3.2: Sensitive authentication data (CVV/CVC) must not be stored",
            "Remove CVV/CVC data after authorization");
    }
    // Needs a card key as well as the lack of an encryption key. An object with a plain
    // sixteen-digit card_number and a cvv breaks all three rules of this branch and earns nothing.
    if (!has_any(data, {"encrypted", "encryption"}) && has_any(data, {"card_number", "pan"})) {
      f.add("PCI DSS 3.4: No encryption indicator for stored cardholder data",
            "Add encryption metadata to cardholder data records");
    }
  }
  return f;
}

std::vector<core::ParamDef> compliance_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("data", ParamType::Kind::Object, "Data object to check for compliance", true));
  params.push_back(make_param("regulations", ParamType::array_of(ParamType::Kind::String),
                              "Regulation names: gdpr, pci_dss, hipaa, sox", true));
  params.push_back(make_param("check_type", ParamType::Kind::String, "data_handling, retention, or access_control"));
  return params;
}

std::vector<core::ParamDef> compliance_outputs() {
  std::vector<core::ParamDef> params;
  // The first entry spells out its pair type because the loop deduces the element type from it;
  // the other braced entries then convert to that type.
  for (const auto& [name, type] : {std::pair<std::string_view, ParamType>{"compliant", ParamType::Kind::Boolean},
                                   {"violations", ParamType::array_of(ParamType::Kind::String)},
                                   {"recommendations", ParamType::array_of(ParamType::Kind::String)},
                                   {"compliance_score", ParamType::Kind::Float}}) {
    core::ParamDef def = make_param(name, type, "");
    def.description.reset();
    params.push_back(std::move(def));
  }
  return params;
}

}  // namespace

core::NodeMetadata ComplianceCheckNode::metadata() {
  return library_metadata(kTypeName, "Data compliance checking for GDPR, PCI DSS, HIPAA, SOX", "security",
                          without_descriptions(compliance_inputs()), compliance_outputs(),
                          {"security", "compliance", "gdpr", "pci", "hipaa"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> ComplianceCheckNode::create(core::ValueMap) {
  return std::make_unique<ComplianceCheckNode>();
}

ComplianceCheckNode::ComplianceCheckNode() : LibraryNode(compliance_inputs(), compliance_outputs()) {}

std::expected<core::ValueMap, NodeError> ComplianceCheckNode::execute(const core::ExecutionContext&,
                                                                      core::ValueMap inputs) const {
  const Value* data = inputs.get("data");
  // Data of the wrong type is reported as missing, and so are the regulations below.
  if (data == nullptr || data->as_object() == nullptr) return std::unexpected(NodeError::missing_input("data"));
  const Value* regulations = inputs.get("regulations");
  if (regulations == nullptr || regulations->as_array() == nullptr) {
    return std::unexpected(NodeError::missing_input("regulations"));
  }
  std::vector<std::string> violations;
  std::vector<std::string> recommendations;
  std::int64_t earned = 0;
  std::int64_t possible = 0;
  for (const Value& item : *regulations->as_array()) {
    const core::SharedText* name = item.as_string();
    const std::string_view text = name != nullptr ? name->view() : std::string_view();
    // An entry that is not text becomes an empty name and is refused here like an unknown one.
    // This test also upholds what check expects of its argument.
    if (text != "gdpr" && text != "pci_dss" && text != "hipaa" && text != "sox") {
      return std::unexpected(NodeError::invalid_input("regulations", "gdpr, pci_dss, hipaa, or sox", std::string(text)));
    }
    auto finding = check(text, *data, *data->as_object());
    if (!finding) return std::unexpected(std::move(finding.error()));
    possible += 3;
    // The count is made signed before subtracting, so a branch with more than three violations
    // would reach the floor of 0 and not wrap. For gdpr and sox on an object with just "email" and
    // "consent", gdpr has two violations and earns 1, sox does not apply and earns 3, and the
    // score is 4 / 6, about 0.67. The sox branch has two rules, so it earns at least 1.
    earned += std::max<std::int64_t>(0, 3 - static_cast<std::int64_t>(finding->violations.size()));
    // Findings are not merged: a regulation listed twice reports its violations twice and counts
    // twice in the score.
    for (auto& v : finding->violations) violations.push_back(std::move(v));
    for (auto& r : finding->recommendations) recommendations.push_back(std::move(r));
  }
  core::ValueMap outputs;
  // An empty regulation list is compliant, and the score is set to 1.0 there because 0 / 0 would
  // give NaN.
  outputs.insert("compliant", Value(violations.empty()));
  outputs.insert("violations", notes_value(violations));
  outputs.insert("recommendations", notes_value(recommendations));
  outputs.insert("compliance_score",
                 Value(possible == 0 ? 1.0 : static_cast<double>(earned) / static_cast<double>(possible)));
  return outputs;
}

}  // namespace rudivir::nodes::security
