/*
 * Turns a reported security event into a structured log entry and tells the caller whether its
 * severity reaches the alert threshold. The threshold is parsed from the config when the node is
 * created and goes through the same severity parser as each event. A run validates the event type
 * and severity, assigns an id and timestamp, writes the log entry, and returns the id, time and
 * alert flag. Invalid input returns before the log call, so it leaves no event entry.
 */
#include "nodes/security/security_event_node.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/unicode_case.h"
#include "core/uuid.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

constexpr std::string_view kLogTarget = "security_event";
// The accepted event types, also used to build the error text for an unknown one. The size must
// follow the list: too small does not compile, and too large leaves empty entries that would match
// an empty event type.
constexpr std::array<std::string_view, 11> kEventTypes = {
    "login_attempt",  "login_success",   "login_failure", "logout",        "permission_denied",
    "suspicious_activity", "account_locked", "password_change", "mfa_failure", "token_revoked",
    "brute_force_detected"};

// Only the event type and severity are required.
std::vector<core::ParamDef> event_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("event_type", ParamType::Kind::String,
                              "Security event type (login_attempt, permission_denied, etc.)", true));
  params.push_back(make_param("severity", ParamType::Kind::String, "Severity: info, warning, error, critical", true));
  params.push_back(make_param("actor_id", ParamType::Kind::String, "The actor involved in the event"));
  params.push_back(make_param("details", ParamType::Kind::Object, "Additional event details"));
  params.push_back(make_param("source_ip", ParamType::Kind::String, "Source IP address"));
  return params;
}

std::vector<core::ParamDef> event_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("event_id", ParamType::Kind::String, "Unique event identifier"));
  params.push_back(make_param("timestamp", ParamType::Kind::Integer, "Unix timestamp (seconds)"));
  params.push_back(make_param("propagated", ParamType::Kind::Boolean,
                              "Whether the event was propagated to downstream systems"));
  params.push_back(make_param("alert_triggered", ParamType::Kind::Boolean,
                              "Whether severity exceeded the alert threshold"));
  return params;
}

// Gives the one spelling used in the log, whichever alias the caller sent: "fatal" is parsed as
// Critical and logged as "critical". The last return is reached only by a value outside the
// enumerators.
std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
    case Severity::Critical: return "critical";
  }
  return "info";
}

}  // namespace

// Shared by the event input and the configured threshold. Case is ignored and short forms are
// accepted, so "WARN" and "warning" both give Warning, but the text is not trimmed. If lowercasing
// fails, the original text is compared instead.
std::expected<Severity, NodeError> parse_severity(std::string_view text) {
  const std::string lowered = core::unicode_to_lower(text).value_or(std::string(text));
  if (lowered == "info" || lowered == "informational") return Severity::Info;
  if (lowered == "warn" || lowered == "warning") return Severity::Warning;
  if (lowered == "err" || lowered == "error") return Severity::Error;
  if (lowered == "crit" || lowered == "critical" || lowered == "fatal") return Severity::Critical;
  return std::unexpected(NodeError::invalid_input("severity", "one of: info, warning, error, critical", lowered));
}

core::NodeMetadata SecurityEventNode::metadata() {
  return library_metadata(kTypeName, "Log and route security events with configurable severity thresholds", "admin",
                          without_descriptions(event_inputs()), without_descriptions(event_outputs()),
                          {"admin", "security", "event", "alert", "monitoring"});
}

// Leaves the parsing to parse_security_event_config, which returns the concrete type, and then
// converts the pointer to the base type that node creation returns.
std::expected<std::unique_ptr<core::Node>, NodeError> SecurityEventNode::create(core::ValueMap config) {
  auto node = parse_security_event_config(config);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::unique_ptr<core::Node>(std::move(*node));
}

std::expected<std::unique_ptr<SecurityEventNode>, NodeError> parse_security_event_config(const core::ValueMap& config) {
  const Value* given = config.get("alert_threshold");
  // A missing threshold, or one that is not a string, falls back to "error". A string that names
  // no known severity is refused, so a typo stops the node from being created.
  const std::string_view text = given != nullptr && given->as_string() ? given->as_string()->view() : "error";
  auto threshold = parse_severity(text);
  if (!threshold) return std::unexpected(std::move(threshold.error()));
  return std::make_unique<SecurityEventNode>(*threshold);
}

SecurityEventNode::SecurityEventNode(Severity threshold)
    : LibraryNode(event_inputs(), event_outputs()), threshold_(threshold) {}

std::expected<core::ValueMap, NodeError> SecurityEventNode::execute(const core::ExecutionContext&,
                                                                    core::ValueMap inputs) const {
  auto event_type = required_text(inputs, "event_type");
  if (!event_type) return std::unexpected(std::move(event_type.error()));
  // The match is exact and case-sensitive, unlike severity: "Logout" is refused.
  if (std::find(kEventTypes.begin(), kEventTypes.end(), *event_type) == kEventTypes.end()) {
    std::string expected = "one of: ";
    for (std::size_t i = 0; i < kEventTypes.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += kEventTypes[i];
    }
    return std::unexpected(NodeError::invalid_input("event_type", expected, std::string(*event_type)));
  }
  auto severity_text = required_text(inputs, "severity");
  if (!severity_text) return std::unexpected(std::move(severity_text.error()));
  auto severity = parse_severity(*severity_text);
  if (!severity) return std::unexpected(std::move(severity.error()));
  const core::SharedText* actor = optional_text(inputs, "actor_id");
  const core::SharedText* source = optional_text(inputs, "source_ip");
  // The log entry carries an actor and a source address in every case, with "unknown" standing in
  // for an absent one.
  const std::string_view actor_id = actor != nullptr ? actor->view() : "unknown";
  const std::string_view source_ip = source != nullptr ? source->view() : "unknown";

  // The id is made before logging so that the log entry and the output carry the same value, which
  // lets a caller find the entry later. If no id can be made, the run fails without logging the
  // event.
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(NodeError::execution_failed("UUID generation failed: " + id.error()));
  const std::string event_id = id->hyphenated();
  const std::int64_t timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Reaching the threshold is enough: with the default, an error event triggers an alert. The
  // comparison relies on the order in which the enumerators are declared.
  const bool alert = *severity >= threshold_;

  // Error and Critical share the Error log level, so a critical event is told apart by its message
  // and by the severity field.
  const core::LogLevel level = *severity == Severity::Info      ? core::LogLevel::Info
                               : *severity == Severity::Warning ? core::LogLevel::Warn
                                                                : core::LogLevel::Error;
  const std::string_view message = *severity == Severity::Critical ? "CRITICAL security event" : "security event";
  RUDIVIR_LOG(level, kLogTarget, message, {"event_id", event_id}, {"event_type", *event_type},
              {"severity", severity_name(*severity)}, {"actor_id", actor_id}, {"source_ip", source_ip},
              {"alert_triggered", alert});

  core::ValueMap outputs;
  outputs.insert("event_id", Value(event_id));
  outputs.insert("timestamp", Value(timestamp));
  outputs.insert("propagated", Value(true));
  // The flag is only reported, here and in the log; acting on it is left to whoever reads them.
  outputs.insert("alert_triggered", Value(alert));
  return outputs;
}

}  // namespace rudivir::nodes::security
