// The test hooks' way to make records nothing in the module produces (testing_capi.h).
#include "orchestration/testing_capi.h"

#include <map>
#include <string>
#include <utility>

#include "core/timestamp.h"
#include "governance_engine/governance_engine.h"
#include "morvel_agents/governance/bypass.h"
#include "morvel_agents/history.h"
#include "morvel_agents/zelk_engine.h"
#include "orchestration/orch_area.h"
#include "zelk/org_document.h"

namespace rudivir::python::orch_area {

namespace {

// Returns a borrowed handle, valid only while the dict still holds the value. A missing key raises
// KeyError with the field's name.
py::handle field(const py::dict& fields, const char* name) {
  if (!fields.contains(name)) throw_python(PyExc_KeyError, name);
  return fields[name];
}

// An absent time means the current moment, so callers pass one only when its value matters. A time
// that is given must be RFC 3339 text; text that does not parse raises ValueError naming the
// field.
core::Timestamp time_field(const py::dict& fields, const char* name) {
  if (!fields.contains(name)) return core::Timestamp::now();
  auto t = core::parse_rfc3339(text_arg(name, fields[name]));
  if (!t) throw_python(PyExc_ValueError, std::string("bad time in ") + name);
  return *t;
}

// Compares the kind with each known name in turn and builds the record from the dict. Keys the
// chosen kind does not read are ignored, and an unknown kind falls through to the ValueError at
// the end.
py::object make(std::string_view kind, const py::dict& fields) {
  namespace ma = morvel_agents;
  if (kind == "envelope") {
    auto payload = transport_payload_of(field(fields, "payload"));
    if (!payload) throw_python(PyExc_TypeError, "payload must be an OrchTransportPayload");
    ma::TransportEnvelope e;
    // An absent id is replaced by a fresh one, so repeated calls with the same dict give distinct
    // messages.
    e.message_id = fields.contains("message_id") ? uuid_argument("message_id", fields["message_id"]) : new_id();
    e.from = uuid_argument("sender", field(fields, "sender"));
    e.to = uuid_argument("receiver", field(fields, "receiver"));
    // None counts as absent here, unlike the other envelope fields, where the presence of the key
    // alone decides.
    if (fields.contains("correlation_id") && !fields["correlation_id"].is_none()) {
      e.correlation_id = uuid_argument("correlation_id", fields["correlation_id"]);
    }
    e.payload = std::move(*payload);
    e.sent_at = time_field(fields, "sent_at");
    if (fields.contains("transport")) {
      auto& outbox = instance_argument<MessageTransportObject>(message_transport_class, "transport", fields["transport"]);
      // The envelope is moved into the outbox, so no Python object is made for it and None is the
      // answer.
      outbox.transport->send(std::move(e));
      return py::none();
    }
    return make_transport_envelope(std::move(e));
  }
  if (kind == "turn") {
    static constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
    ma::HistoryTurn t;
    // The role's place in kRoles is cast straight to the enum, so the list must keep the order of
    // HistoryRole's values.
    t.role = static_cast<ma::HistoryRole>(parse_name("role", text_arg("role", field(fields, "role")), kRoles));
    t.content = text_arg("content", field(fields, "content"));
    t.token_estimate = u64_arg("token_estimate", field(fields, "token_estimate"));
    t.truncated = bool_arg("truncated", field(fields, "truncated"));
    t.timestamp = time_field(fields, "timestamp");
    return make_conversation_turn(std::move(t));
  }
  if (kind == "summarized_context") {
    auto context = core::record_from_json<std::map<std::string, core::JsonText>>(
        text_arg("context_json", field(fields, "context_json")));
    // The context must be a JSON object, since it is read as a map from text to raw JSON.
    if (!context) throw_python(PyExc_ValueError, context.error().to_string());
    return make_summarized_context(strs_arg("preserved", field(fields, "preserved")),
                                   strs_arg("summarized", field(fields, "summarized")),
                                   strs_arg("dropped", field(fields, "dropped")), std::move(*context));
  }
  if (kind == "governance_engine") {
    // A governance engine with the role envelopes of an organisation YAML document.
    auto document = zelk::load_yaml_org_config(text_arg("yaml", field(fields, "yaml")));
    if (!document) throw_python(PyExc_ValueError, document.error().message());
    auto engine = ma::ZelkEngine::create(*document);
    if (!engine) throw_python(PyExc_ValueError, engine.error().message());
    return governance_engine::wrap_engine(engine->governance);
  }
  if (kind == "rejection") {
    ma::RejectionRecord r;
    r.held_action_id = uuid_argument("held_action_id", field(fields, "held_action_id"));
    r.rejected_by = text_arg("rejected_by", field(fields, "rejected_by"));
    r.reason = text_arg("reason", field(fields, "reason"));
    r.rejected_at = time_field(fields, "rejected_at");
    return make_rejection_record(std::move(r));
  }
  throw_python(PyExc_ValueError, "unknown record kind: " + std::string(kind));
}

// The boundary to C callers: no C++ exception may cross it, so each one becomes a Python error and
// a null result. The caller must pass a real dict, because reinterpret_borrow checks nothing.
PyObject* make_entry(PyObject* kind, PyObject* fields) {
  try {
    py::dict dict = py::reinterpret_borrow<py::dict>(fields);
    // release() hands the new reference to the caller, who must drop it.
    return make(extract_str(kind), dict).release().ptr();
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return nullptr;
  }
}

}  // namespace

py::object orchestration_testing_capsule() {
  // The capsule stores this struct's address, not a copy, so the struct is static and outlives it.
  static const OrchTestingApi api{&make_entry};
  return py::reinterpret_steal<py::object>(
      checked(PyCapsule_New(const_cast<OrchTestingApi*>(&api), kOrchTestingCapsule, nullptr)));
}

}  // namespace rudivir::python::orch_area
