// The value types of the enterprise audit model: event types, actor types and
// outcomes, with their texts (event type names, variant names and joined forms;
// actor type names; the outcome's text form) and the reading of the type names.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rudivir::enterprise {

enum class EnterpriseAuditEventType : std::uint8_t {
  Authentication,
  Authorization,
  DataAccess,
  DataModification,
  SystemEvent,
  SecurityEvent,
  AdminAction,
};

inline constexpr std::array<EnterpriseAuditEventType, 7> kAllAuditEventTypes = {
    EnterpriseAuditEventType::Authentication, EnterpriseAuditEventType::Authorization,
    EnterpriseAuditEventType::DataAccess,     EnterpriseAuditEventType::DataModification,
    EnterpriseAuditEventType::SystemEvent,    EnterpriseAuditEventType::SecurityEvent,
    EnterpriseAuditEventType::AdminAction,
};

// "authentication", "authorization", "data_access", "data_modification",
// "system_event", "security_event", "admin_action": the display text and the name
// callers give.
std::string_view event_type_name(EnterpriseAuditEventType type) noexcept;
// "Authentication", ..., "DataAccess", ..., "AdminAction".
std::string_view event_type_variant_name(EnterpriseAuditEventType type) noexcept;
// The variant name lower-cased: "dataaccess", "adminaction", ... (the form of the
// event dictionaries the logger hands out and the filter compares).
std::string_view event_type_joined_name(EnterpriseAuditEventType type) noexcept;

enum class AuditActorType : std::uint8_t { User, ServiceAccount, Agent, System };

// "user", "service_account", "agent", "system".
std::string_view actor_type_name(AuditActorType type) noexcept;

struct AuditTypeError {
  enum class Kind : std::uint8_t { UnknownEventType, UnknownActorType };
  Kind kind;
  std::string text;  // as given

  // unknown event type: "x"
  // unknown actor type: "x"; expected user/service_account/agent/system
  // (the text quoted, with quotes, backslashes and control characters escaped).
  std::string message() const;
};

// Exact, case-sensitive matches of the names above.
std::expected<EnterpriseAuditEventType, AuditTypeError> parse_event_type(std::string_view name);
std::expected<AuditActorType, AuditTypeError> parse_actor_type(std::string_view name);

// How an audited action ended. Unknown means the outcome was never established: it
// is neither a success nor a failure.
class AuditOutcome {
 public:
  enum class Kind : std::uint8_t { Success, Failure, PartialSuccess, Unknown };

  static AuditOutcome success() { return AuditOutcome(Kind::Success, {}); }
  static AuditOutcome failure(std::string reason) { return AuditOutcome(Kind::Failure, std::move(reason)); }
  static AuditOutcome partial_success() { return AuditOutcome(Kind::PartialSuccess, {}); }
  static AuditOutcome unknown() { return AuditOutcome(Kind::Unknown, {}); }

  Kind kind() const noexcept { return kind_; }
  bool is_success() const noexcept { return kind_ == Kind::Success; }
  bool is_failure() const noexcept { return kind_ == Kind::Failure; }
  bool is_partial_success() const noexcept { return kind_ == Kind::PartialSuccess; }
  bool is_unknown() const noexcept { return kind_ == Kind::Unknown; }
  bool is_determined() const noexcept { return kind_ != Kind::Unknown; }
  // The reason of a failure (possibly empty); empty for every other kind.
  std::string_view failure_reason() const noexcept { return reason_; }

  // "success", "failure: " + reason, "partial_success", "unknown".
  void append_text(std::string& out) const;
  std::string text() const;

  friend bool operator==(const AuditOutcome&, const AuditOutcome&) = default;

 private:
  AuditOutcome(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  Kind kind_;
  std::string reason_;
};

}  // namespace rudivir::enterprise

// Event types and actor types format as their names, outcomes as their text form.
template <>
struct fmt::formatter<rudivir::enterprise::EnterpriseAuditEventType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(rudivir::enterprise::EnterpriseAuditEventType t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(rudivir::enterprise::event_type_name(t), ctx);
  }
};

template <>
struct fmt::formatter<rudivir::enterprise::AuditActorType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(rudivir::enterprise::AuditActorType t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(rudivir::enterprise::actor_type_name(t), ctx);
  }
};

template <>
struct fmt::formatter<rudivir::enterprise::AuditOutcome> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const rudivir::enterprise::AuditOutcome& o, FormatContext& ctx) const {
    if (o.is_failure()) {
      // Only a failure's text is not a fixed string.
      return fmt::formatter<std::string_view>::format(o.text(), ctx);
    }
    return fmt::formatter<std::string_view>::format(
        o.is_success() ? "success" : o.is_partial_success() ? "partial_success" : "unknown", ctx);
  }
};
