// The delegate runtime's inbound intent (who asked, from which kind of source,
// what, and when) and its messages between two principals. A payload is any JSON
// value, held as a Value: objects in key order (a repeated key keeps its last
// value), integers as 64-bit integers, other numbers as floats. Timestamps are
// RFC 3339 texts in UTC, written with "Z" and a fraction only when not zero.
//
// Debug: InboundIntentEnvelope { originator: "o", source: Human, payload:
// Object {"k": Number(1)}, received_at: 2025-03-01T10:00:00Z }.
#pragma once

#include <string>

#include "core/record.h"
#include "core/timestamp.h"
#include "core/value.h"
#include "delegate/identity.h"
#include "delegate/states.h"

namespace rudivir::core {
class DebugWriter;
}  // namespace rudivir::core

namespace rudivir::delegate {

struct InboundIntentEnvelope {
  std::string originator;
  IntentSource source = IntentSource::Human;
  core::Value payload;
  core::Timestamp received_at;
  friend bool operator==(const InboundIntentEnvelope&, const InboundIntentEnvelope&) = default;
};

struct DelegateMessage {
  Principal from;
  Principal to;
  core::Value payload;
  std::string envelope_ref;
  std::string audit_ref;
  friend bool operator==(const DelegateMessage&, const DelegateMessage&) = default;
};

// Null, Bool(true), Number(1), Number(1.5), String("x"), Array [..], Object {"k": ..}.
void write_payload_debug(core::DebugWriter& w, const core::Value& payload);

void write_debug(core::DebugWriter& w, IntentSource source);
void write_debug(core::DebugWriter& w, const InboundIntentEnvelope& v);
void write_debug(core::DebugWriter& w, const DelegateMessage& v);

}  // namespace rudivir::delegate

namespace rudivir::core {

template <>
struct JsonCodec<delegate::InboundIntentEnvelope> {
  static JsonResult read(JsonReader& r, delegate::InboundIntentEnvelope& out);
  static void write(JsonWriter& w, const delegate::InboundIntentEnvelope& v);
};
template <>
struct JsonCodec<delegate::DelegateMessage> {
  static JsonResult read(JsonReader& r, delegate::DelegateMessage& out);
  static void write(JsonWriter& w, const delegate::DelegateMessage& v);
};

}  // namespace rudivir::core
