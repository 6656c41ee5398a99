// The wire form of a DomainEvent on NATS: one compact JSON object with the members
// id, schema_version, correlation_id, causation_id (null when absent), timestamp
// (RFC 3339, UTC, fraction of 3/6/9 digits or none), actor, event_type, topic,
// payload and metadata, always in that order. Reading takes the object in any
// member order (causation_id optional, unknown keys ignored, repeated keys refused)
// or an array of the ten values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "events/domain_event.h"

namespace rudivir::events_nats {

// Appends the envelope of `event` to `out`.
void write_envelope(std::string& out, const events::DomainEvent& event);
std::string encode_envelope(const events::DomainEvent& event);

// Errors are the JSON reader's (" at line L column C" included).
std::expected<events::DomainEvent, core::JsonError> decode_envelope(std::string_view payload);

}  // namespace rudivir::events_nats
