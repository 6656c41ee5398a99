/*
 * Turns protocol messages into diagnostic text or JSON, and holds them in a locked outbox until a
 * receiver takes them. Both renderings visit the payload variant and take its kind name from one
 * table indexed by the variant's position, so the two outputs agree on names. A message normally
 * gets its id and time in make_envelope, enters through send, and leaves through pending_for or
 * drain_all, which move it out.
 */
#include "morvel_agents/transport.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/value.h"
#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents {

namespace {

using namespace transport_payload;

// A JSON value in the diagnostic form of a JSON tree.
void debug_json(core::DebugWriter& w, const core::Value& v) {
  // Recurses through arrays and objects, so the depth of the calls follows the nesting of the
  // value. Each begin_ call needs its matching end on every path, which is why the cases return
  // w.end(). Integers and floats share the tag Number, since JSON does not tell them apart.
  switch (v.kind()) {
    case core::ValueKind::Null: return w.raw("Null");
    case core::ValueKind::Bool:
      w.begin_tuple("Bool");
      w.entry();
      w.boolean(*v.as_bool());
      return w.end();
    case core::ValueKind::Integer:
      w.begin_tuple("Number");
      w.entry();
      w.integer(*v.as_integer());
      return w.end();
    case core::ValueKind::Float:
      w.begin_tuple("Number");
      w.entry();
      w.floating(*v.as_float());
      return w.end();
    case core::ValueKind::String:
      w.begin_tuple("String");
      w.entry();
      w.str(*v.as_str());
      return w.end();
    case core::ValueKind::Array:
      w.raw("Array ");
      w.begin_list();
      for (const core::Value& item : *v.as_array()) {
        w.entry();
        debug_json(w, item);
      }
      return w.end();
    case core::ValueKind::Object:
      w.raw("Object ");
      w.begin_map();
      for (const auto& [key, item] : *v.as_object()) {
        w.entry();
        w.str(key);
        w.map_value();
        debug_json(w, item);
      }
      return w.end();
    default:
      // A JSON text holds none of the engine's other kinds (bytes, dates).
      return w.raw("Null");
  }
}

// Parses the text again for each rendering. Text that cannot be read is shown as a
// default-constructed value, so producing a diagnostic does not fail.
void debug_json(core::DebugWriter& w, const core::JsonText& json) {
  auto value = core::read_json_value(json.text());
  debug_json(w, value ? *value : core::Value());
}

void write_uuid(core::JsonWriter& w, const core::Uuid& id) { w.string(id.hyphenated()); }

void write_strings(core::JsonWriter& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& item : items) w.string(item);
  w.end_array();
}

// Nests two objects: the outer one has the kind as its single key, the inner one holds the fields.
// A Status with phase "parse" becomes {"Status":{"progress_pct":..,"phase":"parse"}}. The keys
// come out in the order of the calls here.
void write_payload(core::JsonWriter& w, const TransportPayload& payload) {
  w.begin_object();
  w.key(payload_kind_name(payload));
  w.begin_object();
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Clarification>) {
          w.key("question");
          w.string(p.question);
          w.key("blocking");
          w.boolean(p.blocking);
          w.key("is_response");
          w.boolean(p.is_response);
        } else if constexpr (std::is_same_v<P, Escalation>) {
          w.key("severity");
          w.string(p.severity);
          w.key("problem");
          w.string(p.problem);
          w.key("mitigations");
          write_strings(w, p.mitigations);
          w.key("suggested_action");
          if (p.suggested_action) {
            w.string(*p.suggested_action);
          } else {
            w.null();
          }
        } else if constexpr (std::is_same_v<P, Delegation>) {
          w.key("task");
          w.string(p.task);
          w.key("context");
          // The context is already JSON text, so it goes in unquoted: {"a":1} stays a nested
          // object and does not become an escaped string.
          w.raw(p.context.text());
          w.key("priority");
          w.string(p.priority);
        } else if constexpr (std::is_same_v<P, Completion>) {
          w.key("result");
          w.raw(p.result.text());
          w.key("success");
          w.boolean(p.success);
        } else {
          // Status is reached by elimination. A further alternative added to the variant would
          // land here and fail to compile unless it also had progress_pct and phase.
          w.key("progress_pct");
          if (p.progress_pct) {
            w.f64(*p.progress_pct);  // null when not finite
          } else {
            w.null();
          }
          w.key("phase");
          w.string(p.phase);
        }
      },
      payload);
  w.end_object();
  w.end_object();
}

}  // namespace

std::string_view payload_kind_name(const TransportPayload& payload) noexcept {
  // The order must match the alternatives of TransportPayload: index 0 is Clarification and index
  // 4 is Status. Reordering the variant without this table would still compile but label payloads
  // wrongly, in the JSON as well as in the diagnostic text.
  static constexpr std::string_view kNames[] = {"Clarification", "Escalation", "Delegation", "Completion", "Status"};
  return kNames[payload.index()];
}

// Writes the fields in the order the structs declare them. A field added to a payload struct has
// to be added here and in write_payload by hand, as nothing ties the two lists to the type.
std::string debug_text(const TransportPayload& payload) {
  std::string out;
  core::DebugWriter w(out, false);
  w.begin_struct(payload_kind_name(payload));
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Clarification>) {
          w.field_str("question", p.question);
          w.field("blocking");
          w.boolean(p.blocking);
          w.field("is_response");
          w.boolean(p.is_response);
        } else if constexpr (std::is_same_v<P, Escalation>) {
          w.field_str("severity", p.severity);
          w.field_str("problem", p.problem);
          w.field("mitigations");
          w.begin_list();
          for (const std::string& m : p.mitigations) {
            w.entry();
            w.str(m);
          }
          w.end();
          w.field_optional_str("suggested_action", p.suggested_action);
        } else if constexpr (std::is_same_v<P, Delegation>) {
          w.field_str("task", p.task);
          w.field("context");
          debug_json(w, p.context);
          w.field_str("priority", p.priority);
        } else if constexpr (std::is_same_v<P, Completion>) {
          w.field("result");
          debug_json(w, p.result);
          w.field("success");
          w.boolean(p.success);
        } else {
          w.field("progress_pct");
          if (p.progress_pct) {
            // A present progress is wrapped in Some and an absent one is written as none, so the
            // text keeps the two apart.
            w.begin_some();
            w.floating(*p.progress_pct);
            w.end();
          } else {
            w.none();
          }
          w.field_str("phase", p.phase);
        }
      },
      payload);
  w.end();
  return out;
}

std::expected<TransportEnvelope, morvel_executor_core::ExecutorError> make_envelope(
    const core::Uuid& from, const core::Uuid& to, TransportPayload payload, std::optional<core::Uuid> correlation_id) {
  // The id is minted first because it is the one step that reports failure; on failure the
  // payload, taken by value, is dropped with the call.
  auto id = mint_governance_id();
  if (!id) return std::unexpected(std::move(id.error()));
  return TransportEnvelope{*id, from, to, correlation_id, std::move(payload), core::Timestamp::now()};
}

std::string to_json(const TransportEnvelope& envelope) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("message_id");
  write_uuid(w, envelope.message_id);
  w.key("from");
  write_uuid(w, envelope.from);
  w.key("to");
  write_uuid(w, envelope.to);
  w.key("correlation_id");
  // The key is written even without a correlation id, with null as its value, so readers find the
  // same set of keys in every message.
  if (envelope.correlation_id) {
    write_uuid(w, *envelope.correlation_id);
  } else {
    w.null();
  }
  w.key("payload");
  write_payload(w, envelope.payload);
  w.key("sent_at");
  w.string(core::format_rfc3339(envelope.sent_at, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::Z));
  w.end_object();
  return out;
}

void MessageTransport::send(TransportEnvelope envelope) {
  std::unique_lock lock(mutex_);
  outbox_.push_back(std::move(envelope));
}

// Splits the outbox in one pass and keeps the order on both sides. With messages a to X, b to Y
// and c to X, a call for X returns a and c and leaves b. When nothing matches, the result is empty
// and the outbox holds what it held before.
std::vector<TransportEnvelope> MessageTransport::pending_for(const core::Uuid& agent) {
  std::vector<TransportEnvelope> taken;
  std::unique_lock lock(mutex_);
  std::vector<TransportEnvelope> kept;
  // Room for the case where nothing matches, so kept does not reallocate while envelopes are being
  // moved into it.
  kept.reserve(outbox_.size());
  for (TransportEnvelope& envelope : outbox_) {
    if (envelope.to == agent) {
      taken.push_back(std::move(envelope));
    } else {
      kept.push_back(std::move(envelope));
    }
  }
  // The old vector now holds only moved-from envelopes, so it must be replaced before the lock is
  // released.
  outbox_ = std::move(kept);
  return taken;
}

std::vector<TransportEnvelope> MessageTransport::drain_all() {
  std::vector<TransportEnvelope> taken;
  std::unique_lock lock(mutex_);
  // Exchanging the buffers moves no envelope, so the lock is held briefly however long the outbox
  // is. The outbox is left empty, and a second call returns nothing until something is sent.
  taken.swap(outbox_);
  return taken;
}

}  // namespace rudivir::morvel_agents
