/*
 * Builds audit events and turns them into JSON text. create fills in the id, the time and the
 * caller's values, the with_ methods then add the optional tenant and address, and append_json
 * writes the result into a string, which to_json supplies for callers that have none. Events share
 * no state, so each step works on its own value.
 */
#include "enterprise/audit/audit_event.h"

#include <utility>

#include "core/json_writer.h"

namespace rudivir::enterprise {

AuditActor AuditActor::system() { return AuditActor{AuditActorType::System, "system", std::nullopt}; }

std::expected<AuditEvent, AuditEventError> AuditEvent::create(EnterpriseAuditEventType event_type,
                                                              AuditActor actor, AuditResource resource,
                                                              std::string action, AuditOutcome outcome) {
  // The id is drawn first, so a failure returns before an event is built.
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(AuditEventError{"cannot create an audit event id: " + id.error()});
  AuditEvent event;
  event.event_id = *id;
  event.event_type = event_type;
  event.actor = std::move(actor);
  event.resource = std::move(resource);
  event.action = std::move(action);
  event.outcome = std::move(outcome);
  event.timestamp = core::Timestamp::now();
  return event;
}

AuditEvent AuditEvent::with_tenant_id(std::string tenant) const& {
  // The copy is a temporary, so this call picks the && overload below instead of calling itself
  // again.
  return AuditEvent(*this).with_tenant_id(std::move(tenant));
}

AuditEvent AuditEvent::with_tenant_id(std::string tenant) && {
  tenant_id = std::move(tenant);
  // *this is an lvalue even in this overload; without the move the fields would be copied.
  return std::move(*this);
}

AuditEvent AuditEvent::with_ip_address(std::string ip) const& {
  return AuditEvent(*this).with_ip_address(std::move(ip));
}

AuditEvent AuditEvent::with_ip_address(std::string ip) && {
  ip_address = std::move(ip);
  return std::move(*this);
}

void AuditEvent::append_json(std::string& out) const {
  core::JsonWriter w(out);
  w.begin_object();
  w.key("event_id");
  w.string(event_id.hyphenated());
  w.key("event_type");
  w.string(event_type_name(event_type));
  w.key("actor_id");
  w.string(actor.actor_id);
  w.key("actor_type");
  w.string(actor_type_name(actor.actor_type));
  w.key("resource_type");
  w.string(resource.resource_type);
  w.key("action");
  w.string(action);
  w.key("outcome");
  w.string(outcome.text());
  w.key("timestamp");
  w.string(core::format_rfc3339(timestamp, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero));
  // An unset tenant leaves out the key altogether rather than writing null.
  if (tenant_id) {
    w.key("tenant_id");
    w.string(*tenant_id);
  }
  if (ip_address) {
    w.key("ip_address");
    w.string(*ip_address);
  }
  w.end_object();
}

std::string AuditEvent::to_json() const {
  std::string out;
  append_json(out);
  return out;
}

}  // namespace rudivir::enterprise
