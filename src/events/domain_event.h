// DomainEvent: the one record that travels on the event bus (runtime lifecycle
// events and applications' own events), its construction defaults, builders,
// the tenant-scoped topic and the display form. Free of Asio on purpose: many
// files include it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/value.h"

namespace rudivir::events {

inline constexpr std::uint32_t kDomainEventSchemaVersion = 1;

// An event's id, correlation or causation id from text (32 digits, hyphenated, braced or
// "urn:uuid:" forms, either case), or what is wrong with it in the event API's words
// ("invalid length: found 3", "invalid character: found `x` at 0", ...; positions count
// from 0 in the whole text).
std::expected<core::Uuid, std::string> parse_event_uuid(std::string_view text);

struct DomainEvent {
  // Field order is the order of every field-by-field form of the record.
  core::Uuid id;
  std::uint32_t schema_version = kDomainEventSchemaVersion;
  core::Uuid correlation_id;
  std::optional<core::Uuid> causation_id;
  core::Timestamp timestamp;
  std::string actor;
  std::string event_type;  // free text; no bus interprets it
  std::string topic;       // routing key, matched exactly
  core::Value payload;     // any JSON value
  std::map<std::string, std::string> metadata;

  // A blank record (nil ids, zero timestamp), for decoders that fill every field.
  DomainEvent() = default;
  // A new event: fresh random id, correlation id equal to it, no causation, schema
  // version 1, the current time, empty metadata.
  DomainEvent(std::string event_type, std::string topic, std::string actor, core::Value payload);

  DomainEvent with_correlation(core::Uuid correlation) const&;
  DomainEvent with_correlation(core::Uuid correlation) &&;
  DomainEvent with_causation(core::Uuid causation) const&;
  DomainEvent with_causation(core::Uuid causation) &&;
  // A key already present gets the new value.
  DomainEvent with_metadata(std::string key, std::string value) const&;
  DomainEvent with_metadata(std::string key, std::string value) &&;

  // The topic for per-tenant isolation on an exact-match bus: the tenant id with
  // "%" escaped as "%25" and then ":" as "%3A", ":" and the event type unchanged.
  // Escaping "%" first keeps the mapping injective (tenant ":" and tenant "%3A"
  // never share a prefix).
  static std::string tenant_topic(std::string_view tenant_id, std::string_view event_type);

  // "DomainEvent(id=<uuid>, type=<event_type>, topic=<topic>, actor=<actor>)".
  std::string to_string() const;

  friend bool operator==(const DomainEvent&, const DomainEvent&) = default;
};

// A random version-4 UUID. Aborts the process when the entropy source fails: an
// id that might repeat would let one event pass for another.
core::Uuid fresh_event_uuid();

}  // namespace rudivir::events
