#include "events/domain_event.h"

#include "core/uuid_brief.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace rudivir::events {

std::expected<core::Uuid, std::string> parse_event_uuid(std::string_view text) {
  auto id = core::parse_uuid_brief(text);
  if (!id) return std::unexpected(std::move(id.error().message));
  return *id;
}

core::Uuid fresh_event_uuid() {
  auto id = core::Uuid::new_v4();
  if (!id) {
    std::fprintf(stderr, "rudivir: cannot create an event id: %s\n", id.error().c_str());
    std::abort();
  }
  return *id;
}

DomainEvent::DomainEvent(std::string event_type, std::string topic, std::string actor,
                         core::Value payload)
    : id(fresh_event_uuid()),
      correlation_id(id),
      timestamp(core::Timestamp::now()),
      actor(std::move(actor)),
      event_type(std::move(event_type)),
      topic(std::move(topic)),
      payload(std::move(payload)) {}

DomainEvent DomainEvent::with_correlation(core::Uuid correlation) const& {
  return DomainEvent(*this).with_correlation(correlation);
}
DomainEvent DomainEvent::with_correlation(core::Uuid correlation) && {
  correlation_id = correlation;
  return std::move(*this);
}
DomainEvent DomainEvent::with_causation(core::Uuid causation) const& {
  return DomainEvent(*this).with_causation(causation);
}
DomainEvent DomainEvent::with_causation(core::Uuid causation) && {
  causation_id = causation;
  return std::move(*this);
}
DomainEvent DomainEvent::with_metadata(std::string key, std::string value) const& {
  return DomainEvent(*this).with_metadata(std::move(key), std::move(value));
}
DomainEvent DomainEvent::with_metadata(std::string key, std::string value) && {
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

std::string DomainEvent::tenant_topic(std::string_view tenant_id, std::string_view event_type) {
  std::string out;
  out.reserve(tenant_id.size() + event_type.size() + 8);
  // One pass does both replacements: "%" and ":" are escaped independently, which
  // is what escaping "%" first and ":" second amounts to.
  for (char c : tenant_id) {
    if (c == '%') {
      out += "%25";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  out += ':';
  out += event_type;
  return out;
}

std::string DomainEvent::to_string() const {
  std::string out = "DomainEvent(id=";
  id.append_hyphenated(out);
  out += ", type=";
  out += event_type;
  out += ", topic=";
  out += topic;
  out += ", actor=";
  out += actor;
  out += ')';
  return out;
}

}  // namespace rudivir::events
