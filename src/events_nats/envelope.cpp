/*
 * Converts a DomainEvent to its JSON wire form and back. Writing streams the event straight into a
 * JsonWriter, while reading goes through the record layer into a WireEvent whose members then move
 * into a DomainEvent. The two directions list the members separately, so a key or codec changed in
 * write_envelope must change in the RecordTraits tuple too, or the bus can no longer read what it
 * writes.
 */
#include "events_nats/envelope.h"

#include <map>
#include <optional>
#include <utility>

#include "core/json_writer.h"
#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "core/uuid.h"

namespace rudivir::events_nats {

namespace internal {

// The decoded members, in wire order; moved into a DomainEvent once complete.
struct WireEvent {
  core::Uuid id;
  std::uint32_t schema_version = 0;
  core::Uuid correlation_id;
  std::optional<core::Uuid> causation_id;
  core::Timestamp timestamp;
  std::string actor;
  std::string event_type;
  std::string topic;
  core::Value payload;
  std::map<std::string, std::string> metadata;
};

// UUID codec shared by both directions: a JSON string, written in hyphenated form.
struct UuidText {
  static core::JsonResult read(core::JsonReader& r, core::Uuid& out) {
    std::string text;
    if (auto res = core::JsonCodec<std::string>::read(r, text); !res) return res;
    auto uuid = core::Uuid::parse(text);
    // Raised through the reader, so a malformed UUID surfaces as the same JsonError as any other
    // bad input; out is left untouched.
    if (!uuid) return std::unexpected(r.data_error(uuid.error().message));
    out = *uuid;
    return {};
  }
  static void write(core::JsonWriter& w, const core::Uuid& v) { w.string(v.hyphenated()); }
};

}  // namespace internal

}  // namespace rudivir::events_nats

// Must be visible before decode_envelope instantiates record_from_json for WireEvent, and belongs
// to core, hence the namespace closed above and reopened below.
template <>
struct rudivir::core::RecordTraits<rudivir::events_nats::internal::WireEvent> {
  using W = rudivir::events_nats::internal::WireEvent;
  using UuidText = rudivir::events_nats::internal::UuidText;
  static constexpr std::string_view name = "DomainEvent";
  // The order matters: in the array form a value has no key, so its position alone selects the
  // member. It must match the order write_envelope uses.
  static constexpr auto fields = std::make_tuple(
      field_with<UuidText>("id", &W::id), field("schema_version", &W::schema_version),
      field_with<UuidText>("correlation_id", &W::correlation_id),
      field_with<core::NullOr<UuidText>>("causation_id",
                                                                   &W::causation_id),
      field_with<core::Rfc3339Text>("timestamp", &W::timestamp),
      field("actor", &W::actor), field("event_type", &W::event_type), field("topic", &W::topic),
      field("payload", &W::payload), field("metadata", &W::metadata));
};

namespace rudivir::events_nats {

void write_envelope(std::string& out, const events::DomainEvent& event) {
  // Written by hand rather than through the record layer: causation_id must appear as
  // null when absent, and the event is not copied into a wire struct on the hot path.
  core::JsonWriter w(out);
  // Each key call must be followed by exactly one value, and the order of the calls is the order
  // on the wire.
  w.begin_object();
  w.key("id");
  internal::UuidText::write(w, event.id);
  w.key("schema_version");
  w.u64(event.schema_version);
  w.key("correlation_id");
  internal::UuidText::write(w, event.correlation_id);
  w.key("causation_id");
  core::NullOr<internal::UuidText>::write(w, event.causation_id);
  w.key("timestamp");
  core::Rfc3339Text::write(w, event.timestamp);
  w.key("actor");
  w.string(event.actor);
  w.key("event_type");
  w.string(event.event_type);
  w.key("topic");
  w.string(event.topic);
  w.key("payload");
  w.value(event.payload);
  w.key("metadata");
  // Metadata is a nested object and is written even when empty, as {}.
  w.begin_object();
  for (const auto& [key, value] : event.metadata) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  w.end_object();
}

std::string encode_envelope(const events::DomainEvent& event) {
  std::string out;
  // Just a starting capacity to spare early reallocations; larger events grow the string as usual.
  out.reserve(256);
  write_envelope(out, event);
  return out;
}

std::expected<events::DomainEvent, core::JsonError> decode_envelope(std::string_view payload) {
  auto wire = core::record_from_json<internal::WireEvent>(payload);
  if (!wire) return std::unexpected(std::move(wire.error()));
  events::DomainEvent event;
  // Overwrites whatever default construction put into the event, so identity and timestamp are the
  // sender's. A new wire member needs a line here as well as in WireEvent, the tuple and
  // write_envelope.
  event.id = wire->id;
  event.schema_version = wire->schema_version;
  event.correlation_id = wire->correlation_id;
  event.causation_id = wire->causation_id;
  event.timestamp = wire->timestamp;
  // The wire struct is local and not read again, so strings, payload and metadata are moved
  // instead of copied.
  event.actor = std::move(wire->actor);
  event.event_type = std::move(wire->event_type);
  event.topic = std::move(wire->topic);
  event.payload = std::move(wire->payload);
  event.metadata = std::move(wire->metadata);
  return event;
}

}  // namespace rudivir::events_nats
