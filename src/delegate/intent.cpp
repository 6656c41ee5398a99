/*
 * Gives inbound intents and delegate messages their JSON and debug forms. JSON goes through field
 * tables and the generic record functions, while the debug text is written field by field, with
 * the free-form payload handled by a recursive walk over its value kinds. The two forms share no
 * field list, so a change to either struct must be made in both.
 */
#include "delegate/intent.h"

#include <tuple>

#include "core/debug_text.h"
#include "core/record_codecs.h"

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::InboundIntentEnvelope> {
  using R = rudivir::delegate::InboundIntentEnvelope;
  static constexpr std::string_view name = "InboundIntentEnvelope";
  // received_at names its codec explicitly, so that it is carried as RFC 3339 text; the other
  // fields use the default for their type.
  static constexpr auto fields = std::make_tuple(
      field("originator", &R::originator), field("source", &R::source), field("payload", &R::payload),
      field_with<rudivir::core::Rfc3339Text>("received_at", &R::received_at));
};

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::DelegateMessage> {
  using R = rudivir::delegate::DelegateMessage;
  static constexpr std::string_view name = "DelegateMessage";
  static constexpr auto fields =
      std::make_tuple(field("from", &R::from), field("to", &R::to), field("payload", &R::payload),
                      field("envelope_ref", &R::envelope_ref), field("audit_ref", &R::audit_ref));
};

namespace rudivir::delegate {

// Calls itself for array items and object members, so stack depth grows with the nesting of the
// payload. For example, {"a":[1,true]} becomes Object {"a": Array [Number(1), Bool(true)]}.
void write_payload_debug(core::DebugWriter& w, const core::Value& v) {
  using core::ValueKind;
  // The unchecked accessors are valid only for the matching kind, which each case label
  // establishes. There is no default, so a kind added later would print nothing until it gets a
  // case.
  switch (v.kind()) {
    case ValueKind::Null: w.raw("Null"); return;
    case ValueKind::Bool:
      w.begin_tuple("Bool");
      w.entry();
      w.boolean(v.bool_unchecked());
      w.end();
      return;
    case ValueKind::Integer:
      w.begin_tuple("Number");
      w.entry();
      w.integer(v.integer_unchecked());
      w.end();
      return;
    // Shares the Number label with integers, so only the digits tell the two apart, as in
    // Number(1) and Number(1.5).
    case ValueKind::Float:
      w.begin_tuple("Number");
      w.entry();
      w.floating(v.float_unchecked());
      w.end();
      return;
    case ValueKind::String:
      w.begin_tuple("String");
      w.entry();
      w.str(v.string_unchecked().view());
      w.end();
      return;
    case ValueKind::Bytes:
      // Not produced by reading JSON; shown as the bytes they are.
      w.bytes(v.bytes_unchecked().span());
      return;
    case ValueKind::Array:
      // The label carries its own trailing space because the list is opened separately, without a
      // name.
      w.raw("Array ");
      w.begin_list();
      for (const core::Value& item : v.array_unchecked()) {
        w.entry();
        write_payload_debug(w, item);
      }
      w.end();
      return;
    case ValueKind::Object:
      w.raw("Object ");
      w.begin_map();
      for (const auto& [key, item] : v.object_unchecked()) {
        w.entry();
        w.str(key.view());
        // Separates key from value; it must come after the key and before the recursive call.
        w.map_value();
        write_payload_debug(w, item);
      }
      w.end();
      return;
  }
}

void write_debug(core::DebugWriter& w, IntentSource source) { w.raw(core::enum_name(source)); }

void write_debug(core::DebugWriter& w, const InboundIntentEnvelope& v) {
  w.begin_struct("InboundIntentEnvelope");
  w.field_str("originator", v.originator);
  // The source is an enum name and is written unquoted, while originator is free text and is
  // written as a quoted string.
  w.field_raw("source", core::enum_name(v.source));
  w.field("payload");
  write_payload_debug(w, v.payload);
  w.field_raw("received_at", core::format_rfc3339(v.received_at));
  w.end();
}

void write_debug(core::DebugWriter& w, const DelegateMessage& v) {
  w.begin_struct("DelegateMessage");
  w.field("from");
  // Both principals use the overload from identity.h, so each appears as a complete nested
  // Principal.
  write_debug(w, v.from);
  w.field("to");
  write_debug(w, v.to);
  w.field("payload");
  write_payload_debug(w, v.payload);
  w.field_str("envelope_ref", v.envelope_ref);
  w.field_str("audit_ref", v.audit_ref);
  w.end();
}

}  // namespace rudivir::delegate

namespace rudivir::core {

JsonResult JsonCodec<delegate::InboundIntentEnvelope>::read(JsonReader& r, delegate::InboundIntentEnvelope& out) {
  return read_record(r, out);
}
void JsonCodec<delegate::InboundIntentEnvelope>::write(JsonWriter& w, const delegate::InboundIntentEnvelope& v) {
  write_record(w, v);
}

JsonResult JsonCodec<delegate::DelegateMessage>::read(JsonReader& r, delegate::DelegateMessage& out) {
  return read_record(r, out);
}
void JsonCodec<delegate::DelegateMessage>::write(JsonWriter& w, const delegate::DelegateMessage& v) {
  write_record(w, v);
}

}  // namespace rudivir::core
