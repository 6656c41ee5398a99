/*
 * Gives the agent messages their JSON form through compile-time tables, and adds the finite-number
 * checks and the expiry test. Text conversion enters at to_json or the two from_json functions;
 * the codecs then walk a field table for a record or a list of tags for a variant. The tables
 * carry keys, tags and per-field codecs but no value rules, and neither direction calls validate,
 * so a sender runs validate on the payload before to_json. Expiry is likewise a separate question
 * asked by the receiver.
 */
#include "morvel/agent_message.h"

#include <cmath>

#include "core/record_codecs.h"
#include "trust_directory/envelope_json.h"

namespace m = rudivir::morvel;
namespace sp = rudivir::morvel::system_payload;

// Pairs each enumerator with its text, and to_string answers from the same pairs that serve as the
// JSON form. Changing a string here therefore changes the message format as well as the label.
template <>
struct rudivir::core::EnumTraits<m::Priority> {
  using P = m::Priority;
  static constexpr std::string_view name = "Priority";
  static constexpr std::array variants{std::pair{P::Low, std::string_view("Low")},
                                       std::pair{P::Normal, std::string_view("Normal")},
                                       std::pair{P::High, std::string_view("High")},
                                       std::pair{P::Critical, std::string_view("Critical")}};
};
// The text "Critical" also occurs in Priority; the two do not clash because each table belongs to
// its own enum type.
template <>
struct rudivir::core::EnumTraits<m::EscalationSeverity> {
  using S = m::EscalationSeverity;
  static constexpr std::string_view name = "EscalationSeverity";
  static constexpr std::array variants{std::pair{S::Blocked, std::string_view("Blocked")},
                                       std::pair{S::Warning, std::string_view("Warning")},
                                       std::pair{S::BudgetAlert, std::string_view("BudgetAlert")},
                                       std::pair{S::Critical, std::string_view("Critical")}};
};

// Expands to a RecordTraits specialisation whose body sits in the scope of rudivir::core, which is
// why the uses below can write field, NullOr or UuidString unqualified. The alias R spares
// repeating the type in each member pointer, and the variadic tail is needed because a field list
// contains commas.
#define RUDIVIR_MESSAGE_RECORD(T, N, ...)                        \
  template <>                                                    \
  struct rudivir::core::RecordTraits<T> {                        \
    using R = T;                                                 \
    static constexpr std::string_view name = N;                  \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

// In this and the following tables a string is the JSON key and the member pointer says where its
// value lives. Ids and timestamps name their text codec through field_with, wrapped in NullOr
// where the member is optional. HeartbeatRequest has no table because it carries no fields.
RUDIVIR_MESSAGE_RECORD(m::ResourceSnapshot, "ResourceSnapshot", field("financial_spent", &R::financial_spent),
                       field("actions_executed", &R::actions_executed), field("elapsed_seconds", &R::elapsed_seconds),
                       field("messages_sent", &R::messages_sent))
RUDIVIR_MESSAGE_RECORD(m::DelegationPayload, "DelegationPayload", field("task_description", &R::task_description),
                       field("context_snapshot", &R::context_snapshot), field("envelope", &R::envelope),
                       field_with<NullOr<DateTimeString>>("deadline", &R::deadline), field("priority", &R::priority))
RUDIVIR_MESSAGE_RECORD(m::StatusPayload, "StatusPayload", field("progress_pct", &R::progress_pct),
                       field("phase", &R::phase), field("resource_usage", &R::resource_usage))
RUDIVIR_MESSAGE_RECORD(m::ClarificationPayload, "ClarificationPayload", field("question", &R::question),
                       field("options", &R::options), field("blocking", &R::blocking),
                       field("is_response", &R::is_response))
RUDIVIR_MESSAGE_RECORD(m::CompletionPayload, "CompletionPayload", field("result", &R::result),
                       field("context_updates", &R::context_updates),
                       field("resource_consumed", &R::resource_consumed), field("success", &R::success),
                       field("error_detail", &R::error_detail))
RUDIVIR_MESSAGE_RECORD(m::EscalationPayload, "EscalationPayload", field("severity", &R::severity),
                       field("problem_description", &R::problem_description),
                       field("attempted_mitigations", &R::attempted_mitigations),
                       field("suggested_action", &R::suggested_action),
                       field("violating_dimension", &R::violating_dimension))
RUDIVIR_MESSAGE_RECORD(sp::TerminationNotice, "TerminationNotice", field("reason", &R::reason))
RUDIVIR_MESSAGE_RECORD(sp::EnvelopeViolation, "EnvelopeViolation", field("dimension", &R::dimension),
                       field("detail", &R::detail))
RUDIVIR_MESSAGE_RECORD(sp::HeartbeatResponse, "HeartbeatResponse",
                       field_with<UuidString>("instance_id", &R::instance_id))
RUDIVIR_MESSAGE_RECORD(sp::ChannelClosing, "ChannelClosing", field("reason", &R::reason))
RUDIVIR_MESSAGE_RECORD(m::MessageEnvelope, "MessageEnvelope", field_with<UuidString>("message_id", &R::message_id),
                       field_with<UuidString>("from", &R::from), field_with<UuidString>("to", &R::to),
                       field_with<NullOr<UuidString>>("correlation_id", &R::correlation_id),
                       field("payload", &R::payload), field_with<DateTimeString>("sent_at", &R::sent_at),
                       field("ttl", &R::ttl))
#undef RUDIVIR_MESSAGE_RECORD

template <>
struct rudivir::core::ExternalTraits<m::SystemPayload> {
  static constexpr std::string_view name = "SystemPayload";
  // Names are tied to the variant by position, not by type, so this order must follow
  // SystemPayload: index 2 is HeartbeatRequest and index 3 HeartbeatResponse. Swapping two entries
  // would still compile but mislabel both notices.
  static constexpr std::array<std::string_view, 5> variant_names{
      "TerminationNotice", "EnvelopeViolation", "HeartbeatRequest", "HeartbeatResponse", "ChannelClosing"};
};
template <>
struct rudivir::core::ExternalTraits<m::MessagePayload> {
  static constexpr std::string_view name = "MessagePayload";
  // Each tag here wraps one payload struct whose own record name differs, as "Status" wraps a
  // StatusPayload.
  static constexpr bool newtype_variants = true;
  // Same positional rule, following MessagePayload: a StatusPayload is index 1 and gets "Status".
  // Index 5 holds a variant of its own, so a system notice carries two levels of tags.
  static constexpr std::array<std::string_view, 6> variant_names{"Delegation", "Status",     "Clarification",
                                                                 "Completion", "Escalation", "System"};
};

// The codec bodies stand after the tables because an explicit specialisation must be declared
// before the first use that would instantiate it.
rudivir::core::JsonResult rudivir::core::JsonCodec<m::MessagePayload>::read(JsonReader& r, m::MessagePayload& out) {
  return read_external_enum(r, out);
}
void rudivir::core::JsonCodec<m::MessagePayload>::write(JsonWriter& w, const m::MessagePayload& v) {
  write_external_enum(w, v);
}
rudivir::core::JsonResult rudivir::core::JsonCodec<m::MessageEnvelope>::read(JsonReader& r, m::MessageEnvelope& out) {
  return read_record(r, out);
}
void rudivir::core::JsonCodec<m::MessageEnvelope>::write(JsonWriter& w, const m::MessageEnvelope& v) {
  write_record(w, v);
}

namespace rudivir::morvel {

std::string_view to_string(Priority priority) noexcept { return core::enum_name(priority); }
std::string_view to_string(EscalationSeverity severity) noexcept { return core::enum_name(severity); }
// Answers the outer tag alone: a heartbeat request gives "System", not "HeartbeatRequest".
std::string_view payload_type(const MessagePayload& payload) noexcept { return core::variant_name(payload); }

// Reports the first failure in this order, so with both floats infinite the error names
// financial_spent. Negative finite amounts pass, and the integer counters need no check.
std::expected<void, std::string> validate(const ResourceSnapshot& snapshot) {
  if (!std::isfinite(snapshot.financial_spent)) return std::unexpected(std::string("financial_spent must be finite"));
  if (!std::isfinite(snapshot.elapsed_seconds)) return std::unexpected(std::string("elapsed_seconds must be finite"));
  return {};
}

// Status and completion payloads carry the floats checked here; the other four alternatives pass
// without inspection.
std::expected<void, std::string> validate(const MessagePayload& payload) {
  if (const auto* status = std::get_if<StatusPayload>(&payload)) {
    // An absent percentage is valid and must be tested before the dereference. The check is for
    // finiteness, not range, so 150.0 passes.
    if (status->progress_pct && !std::isfinite(*status->progress_pct))
      return std::unexpected(std::string("progress_pct must be finite"));
    return validate(status->resource_usage);
  }
  if (const auto* completion = std::get_if<CompletionPayload>(&payload)) return validate(completion->resource_consumed);
  return {};
}

// Compares whole nanoseconds. Sent at 10.5 s with a time to live of 2 s, the limit is
// 12,500,000,000: a `now` equal to it is still live, and 12,500,000,001 is expired.
bool is_expired(const MessageEnvelope& message, core::Timestamp now) {
  if (!message.ttl) return false;
  using I = __int128;
  // Widening secs before the multiplication matters, since a signed 64-bit nanosecond count runs
  // out after about 292 years.
  const I sent = static_cast<I>(message.sent_at.secs) * 1'000'000'000 + message.sent_at.nanos;
  const I at = static_cast<I>(now.secs) * 1'000'000'000 + now.nanos;
  return at > sent + static_cast<I>(message.ttl->as_nanos());
}

// Reads the clock on each call; to judge several messages against one instant, pass the same `now`
// to the other overload.
bool is_expired(const MessageEnvelope& message) { return is_expired(message, core::Timestamp::now()); }

std::string to_json(const MessagePayload& payload) { return core::record_to_json(payload); }
std::string to_json(const MessageEnvelope& message) { return core::record_to_json(message); }

std::expected<MessagePayload, core::JsonError> message_payload_from_json(std::string_view text) {
  return core::record_from_json<MessagePayload>(text);
}
// An expired message still parses; the receiver asks is_expired afterwards.
std::expected<MessageEnvelope, core::JsonError> message_envelope_from_json(std::string_view text) {
  return core::record_from_json<MessageEnvelope>(text);
}

}  // namespace rudivir::morvel
