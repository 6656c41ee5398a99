/*
 * Converts event types, actor types and outcomes to text, and reads the type names back. Names
 * come from constant tables indexed by the enum's numeric value, and both parse functions compare
 * against those same tables, so a name that is written can also be read. A failed parse keeps the
 * given text in an AuditTypeError, whose message quotes it.
 */
#include "enterprise/audit/audit_types.h"

#include "core/debug_text.h"

namespace rudivir::enterprise {
namespace {

struct EventTypeRow {
  std::string_view name;
  std::string_view variant;
  std::string_view joined;
};

// Row order must follow the declaration order of EnterpriseAuditEventType: DataAccess has the
// value 2 and so reads the third row, "data_access".
constexpr std::array<EventTypeRow, 7> kEventTypes = {{
    {"authentication", "Authentication", "authentication"},
    {"authorization", "Authorization", "authorization"},
    {"data_access", "DataAccess", "dataaccess"},
    {"data_modification", "DataModification", "datamodification"},
    {"system_event", "SystemEvent", "systemevent"},
    {"security_event", "SecurityEvent", "securityevent"},
    {"admin_action", "AdminAction", "adminaction"},
}};

// Used in both directions, name from value and value from position, so the order must match
// AuditActorType.
constexpr std::array<std::string_view, 4> kActorTypes = {"user", "service_account", "agent", "system"};

const EventTypeRow& row(EnterpriseAuditEventType type) noexcept {
  const auto index = static_cast<std::size_t>(type);
  // A value cast from outside the enum, such as 7, falls back to row 0 instead of reading past the
  // table.
  return kEventTypes[index < kEventTypes.size() ? index : 0];
}

}  // namespace

std::string_view event_type_name(EnterpriseAuditEventType type) noexcept { return row(type).name; }
std::string_view event_type_variant_name(EnterpriseAuditEventType type) noexcept { return row(type).variant; }
std::string_view event_type_joined_name(EnterpriseAuditEventType type) noexcept { return row(type).joined; }

std::string_view actor_type_name(AuditActorType type) noexcept {
  const auto index = static_cast<std::size_t>(type);
  return kActorTypes[index < kActorTypes.size() ? index : 0];
}

std::string AuditTypeError::message() const {
  std::string out = kind == Kind::UnknownEventType ? "unknown event type: " : "unknown actor type: ";
  core::append_debug_str(out, text);
  if (kind == Kind::UnknownActorType) out += "; expected user/service_account/agent/system";
  return out;
}

std::expected<EnterpriseAuditEventType, AuditTypeError> parse_event_type(std::string_view name) {
  for (const EnterpriseAuditEventType t : kAllAuditEventTypes) {
    if (name == event_type_name(t)) return t;
  }
  return std::unexpected(AuditTypeError{AuditTypeError::Kind::UnknownEventType, std::string(name)});
}

std::expected<AuditActorType, AuditTypeError> parse_actor_type(std::string_view name) {
  for (std::size_t i = 0; i < kActorTypes.size(); ++i) {
    // The position found is the enum value: "agent" stands at 2, which is AuditActorType::Agent.
    if (name == kActorTypes[i]) return static_cast<AuditActorType>(i);
  }
  return std::unexpected(AuditTypeError{AuditTypeError::Kind::UnknownActorType, std::string(name)});
}

void AuditOutcome::append_text(std::string& out) const {
  switch (kind_) {
    case Kind::Success: out += "success"; return;
    case Kind::Failure:
      // The prefix is written even when the reason is empty; the reason "timeout" gives "failure:
      // timeout".
      out += "failure: ";
      out += reason_;
      return;
    case Kind::PartialSuccess: out += "partial_success"; return;
    case Kind::Unknown: out += "unknown"; return;
  }
}

std::string AuditOutcome::text() const {
  std::string out;
  append_text(out);
  return out;
}

}  // namespace rudivir::enterprise
