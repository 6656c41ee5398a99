// Messages between agent instances of the plan-execution runtime: the envelope with its
// routing data and one payload (delegation, status, clarification, completion,
// escalation or a system notice), their JSON forms, and expiry.
//
// JSON: {"message_id":..,"from":..,"to":..,"correlation_id":..,"payload":{"Status":{..}},
// "sent_at":"...Z","ttl":{"secs":S,"nanos":N}}; absent optional values are left out,
// and a null one reads as absent. {"System":"HeartbeatRequest"} is a heartbeat request.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/duration.h"
#include "core/json_text.h"
#include "core/record.h"
#include "core/record_variant.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "trust_directory/envelope.h"

namespace rudivir::morvel {

enum class Priority : std::uint8_t { Low = 0, Normal = 1, High = 2, Critical = 3 };
enum class EscalationSeverity : std::uint8_t { Blocked = 0, Warning = 1, BudgetAlert = 2, Critical = 3 };

// "Low", "Normal", "High", "Critical"; "Blocked", "Warning", "BudgetAlert", "Critical".
std::string_view to_string(Priority priority) noexcept;
std::string_view to_string(EscalationSeverity severity) noexcept;

using ContextMap = std::map<std::string, core::JsonText, std::less<>>;

// Cumulative consumption of one agent. Floats must be finite (validate): a NaN would be
// written as null and the message could not be read back.
struct ResourceSnapshot {
  double financial_spent = 0.0;
  std::uint64_t actions_executed = 0;
  double elapsed_seconds = 0.0;
  std::uint64_t messages_sent = 0;
  friend bool operator==(const ResourceSnapshot&, const ResourceSnapshot&) = default;
};

struct DelegationPayload {
  std::string task_description;
  ContextMap context_snapshot;
  trust_directory::ConstraintEnvelope envelope;
  std::optional<core::Timestamp> deadline;
  Priority priority = Priority::Normal;
  friend bool operator==(const DelegationPayload&, const DelegationPayload&) = default;
};

struct StatusPayload {
  std::optional<double> progress_pct;
  std::string phase;
  ResourceSnapshot resource_usage;
  friend bool operator==(const StatusPayload&, const StatusPayload&) = default;
};

struct ClarificationPayload {
  std::string question;  // the answer when is_response
  std::optional<std::vector<std::string>> options;
  bool blocking = false;
  bool is_response = false;
  friend bool operator==(const ClarificationPayload&, const ClarificationPayload&) = default;
};

struct CompletionPayload {
  core::JsonText result;
  ContextMap context_updates;
  ResourceSnapshot resource_consumed;
  bool success = false;
  std::optional<std::string> error_detail;
  friend bool operator==(const CompletionPayload&, const CompletionPayload&) = default;
};

struct EscalationPayload {
  EscalationSeverity severity = EscalationSeverity::Warning;
  std::string problem_description;
  std::vector<std::string> attempted_mitigations;
  std::optional<std::string> suggested_action;
  std::optional<std::string> violating_dimension;
  friend bool operator==(const EscalationPayload&, const EscalationPayload&) = default;
};

namespace system_payload {
struct TerminationNotice {
  std::string reason;
  friend bool operator==(const TerminationNotice&, const TerminationNotice&) = default;
};
struct EnvelopeViolation {
  std::string dimension;
  std::string detail;
  friend bool operator==(const EnvelopeViolation&, const EnvelopeViolation&) = default;
};
struct HeartbeatRequest : core::UnitVariant {};
struct HeartbeatResponse {
  core::Uuid instance_id;
  friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;
};
struct ChannelClosing {
  std::string reason;
  friend bool operator==(const ChannelClosing&, const ChannelClosing&) = default;
};
}  // namespace system_payload

using SystemPayload = std::variant<system_payload::TerminationNotice, system_payload::EnvelopeViolation,
                                   system_payload::HeartbeatRequest, system_payload::HeartbeatResponse,
                                   system_payload::ChannelClosing>;

using MessagePayload = std::variant<DelegationPayload, StatusPayload, ClarificationPayload, CompletionPayload,
                                    EscalationPayload, SystemPayload>;

// "Delegation", "Status", "Clarification", "Completion", "Escalation", "System".
std::string_view payload_type(const MessagePayload& payload) noexcept;

struct MessageEnvelope {
  core::Uuid message_id;
  core::Uuid from;
  core::Uuid to;
  std::optional<core::Uuid> correlation_id;
  MessagePayload payload;
  core::Timestamp sent_at;
  std::optional<core::Duration> ttl;  // counted from sent_at
  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

// The finite floats a payload carries: "progress_pct must be finite",
// "financial_spent must be finite", "elapsed_seconds must be finite".
std::expected<void, std::string> validate(const ResourceSnapshot& snapshot);
std::expected<void, std::string> validate(const MessagePayload& payload);

// Without a time to live, never; otherwise when `now` is strictly later than sent_at plus
// the time to live (to the nanosecond; a time to live past any date never expires).
bool is_expired(const MessageEnvelope& message, core::Timestamp now);
bool is_expired(const MessageEnvelope& message);

std::string to_json(const MessagePayload& payload);
std::string to_json(const MessageEnvelope& message);
std::expected<MessagePayload, core::JsonError> message_payload_from_json(std::string_view text);
std::expected<MessageEnvelope, core::JsonError> message_envelope_from_json(std::string_view text);

}  // namespace rudivir::morvel

template <>
struct rudivir::core::JsonCodec<rudivir::morvel::MessagePayload> {
  static JsonResult read(JsonReader& r, rudivir::morvel::MessagePayload& out);
  static void write(JsonWriter& w, const rudivir::morvel::MessagePayload& v);
};
template <>
struct rudivir::core::JsonCodec<rudivir::morvel::MessageEnvelope> {
  static JsonResult read(JsonReader& r, rudivir::morvel::MessageEnvelope& out);
  static void write(JsonWriter& w, const rudivir::morvel::MessageEnvelope& v);
};
