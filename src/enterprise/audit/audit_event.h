// One audited action of the enterprise audit log: who (AuditActor) did what
// (action) to what (AuditResource), when, with which outcome; created with a
// fresh random id and the current time, and written as a JSON object.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/value.h"
#include "enterprise/audit/audit_types.h"

namespace rudivir::enterprise {

struct AuditActor {
  AuditActorType actor_type = AuditActorType::User;
  std::string actor_id;
  std::optional<std::string> role;

  // The system itself: type system, id "system", no role.
  static AuditActor system();

  friend bool operator==(const AuditActor&, const AuditActor&) = default;
};

struct AuditResource {
  std::string resource_type;              // for example "users"
  std::optional<std::string> resource_id;
  std::optional<std::string> path;        // for example an API path

  friend bool operator==(const AuditResource&, const AuditResource&) = default;
};

struct AuditEventError {
  std::string message;  // "cannot create an audit event id: " + the entropy source's error
};

struct AuditEvent {
  core::Uuid event_id;
  EnterpriseAuditEventType event_type = EnterpriseAuditEventType::SystemEvent;
  AuditActor actor;
  AuditResource resource;
  std::string action;
  AuditOutcome outcome = AuditOutcome::unknown();
  core::Timestamp timestamp;
  std::optional<std::string> tenant_id;
  std::optional<std::string> ip_address;
  std::optional<core::Value> metadata;  // normally an object

  // A random version-4 id and the current UTC time; no tenant, address or
  // metadata. Fails only when the operating system's entropy source does.
  static std::expected<AuditEvent, AuditEventError> create(EnterpriseAuditEventType event_type,
                                                           AuditActor actor, AuditResource resource,
                                                           std::string action, AuditOutcome outcome);

  // Copies with the tenant id or IP address replaced (no validation: the empty
  // text is stored as it is).
  AuditEvent with_tenant_id(std::string tenant) const&;
  AuditEvent with_tenant_id(std::string tenant) &&;
  AuditEvent with_ip_address(std::string ip) const&;
  AuditEvent with_ip_address(std::string ip) &&;

  // {"event_id", "event_type", "actor_id", "actor_type", "resource_type", "action",
  //  "outcome", "timestamp", then "tenant_id" and "ip_address" only when set}: all
  // texts; the event type by name, the outcome by its text form, the timestamp in
  // RFC 3339 with "+00:00" and only the fraction digits it needs. The role, resource
  // id and path and the metadata are not written.
  void append_json(std::string& out) const;
  std::string to_json() const;
};

}  // namespace rudivir::enterprise
