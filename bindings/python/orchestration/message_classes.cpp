// Messages between parent and child agents: delegation, clarification and escalation
// messages with their priorities, severities and recommended actions, the delegation
// result, and the transport payloads, envelopes and outbox of governed orchestration.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvel_agents/messages.h"
#include "orchestration/orch_area.h"
#include "orchestration/orch_classes.h"

namespace rudivir::python::orch_area {

ClassType message_transport_class{"OrchMessageTransport"};

namespace {

namespace ma = morvel_agents;

struct SeverityObject {
  ma::EscalationLevel value = ma::EscalationLevel::Low;
};
struct ActionObject {
  ma::EscalationAction value = ma::EscalationAction::Retry;
};
struct PriorityObject {
  ma::DelegationPriority value = ma::DelegationPriority::Normal;
};
struct ClarificationObject {
  ma::ClarificationMessage value;
};
struct DelegationObject {
  ma::DelegationMessage value;
};
struct EscalationObject {
  ma::EscalationMessage value;
};
struct DelegationResultObject {
  bool success = false;
  core::JsonText result;
  std::map<std::string, core::JsonText> context_updates;  // read by no operation here
  std::optional<std::string> error;
};
struct PayloadObject {
  ma::TransportPayload value;
};
struct EnvelopeObject {
  ma::TransportEnvelope value;
};

ClassType severity_class{"OrchEscalationSeverity"};
ClassType escalation_action_class{"OrchEscalationAction"};
ClassType priority_class{"OrchDelegationPriority"};
ClassType clarification_class{"OrchClarificationMessage"};
ClassType delegation_class{"OrchDelegationMessage"};
ClassType escalation_class{"OrchEscalationMessage"};
ClassType delegation_result_class{"OrchDelegationResult"};
ClassType payload_class{"OrchTransportPayload"};
ClassType envelope_class{"OrchTransportEnvelope"};

constexpr std::string_view kSeverityNames[] = {"low", "medium", "high", "critical"};
constexpr std::string_view kSeverityReprs[] = {"Low", "Medium", "High", "Critical"};
constexpr std::string_view kActionNames[] = {"retry", "recompose", "escalate_further", "abandon"};
constexpr std::string_view kActionReprs[] = {"Retry", "Recompose", "EscalateFurther", "Abandon"};
constexpr std::string_view kPriorityNames[] = {"low", "normal", "high", "critical"};

template <typename E>
std::size_t index_of(E value) {
  return static_cast<std::size_t>(value);
}

ma::EscalationLevel parse_severity(std::string_view text) {
  return static_cast<ma::EscalationLevel>(parse_name("escalation severity", text, kSeverityNames));
}
ma::EscalationAction parse_action(std::string_view text) {
  return static_cast<ma::EscalationAction>(parse_name("escalation action", text, kActionNames));
}
ma::DelegationPriority parse_priority(std::string_view text) {
  return static_cast<ma::DelegationPriority>(parse_name("delegation priority", text, kPriorityNames));
}

// ---- enumerations -------------------------------------------------------------------

void define_severity(py::class_<SeverityObject>& cls) {
  cls.def(py::init([](py::handle variant) {
            auto self = std::make_unique<SeverityObject>();
            self->value = parse_severity(text_arg("variant", variant));
            return self;
          }),
          py::arg("variant"),
          signature_doc("__init__", "self, variant").c_str());
  cls.def_property_readonly("name",
                            [](SeverityObject& self) { return to_py_str(kSeverityNames[index_of(self.value)]); });
  define_repr(cls, [](SeverityObject& self) {
    return "OrchEscalationSeverity('" + std::string(kSeverityNames[index_of(self.value)]) + "')";
  });
}

void define_escalation_action(py::class_<ActionObject>& cls) {
  cls.def(py::init([](py::handle name) {
            auto self = std::make_unique<ActionObject>();
            self->value = parse_action(text_arg("name", name));
            return self;
          }),
          py::arg("name"),
          signature_doc("__init__", "self, name").c_str());
  cls.def_property_readonly("name", [](ActionObject& self) { return to_py_str(kActionNames[index_of(self.value)]); });
  cls.def("__str__", [](ActionObject& self) { return to_py_str(ma::escalation_action_name(self.value)); });
  define_repr(cls, [](ActionObject& self) {
    return "OrchEscalationAction('" + std::string(kActionNames[index_of(self.value)]) + "')";
  });
}

void define_priority(py::class_<PriorityObject>& cls) {
  cls.def(py::init([](py::handle name) {
            auto self = std::make_unique<PriorityObject>();
            self->value = parse_priority(text_arg("name", name));
            return self;
          }),
          py::arg("name") = py::str("normal"),
          signature_doc("__init__", "self, name=\"normal\"").c_str());
  cls.def_property_readonly("name",
                            [](PriorityObject& self) { return to_py_str(kPriorityNames[index_of(self.value)]); });
  cls.def("__str__", [](PriorityObject& self) { return to_py_str(kPriorityNames[index_of(self.value)]); });
  define_repr(cls, [](PriorityObject& self) {
    return "OrchDelegationPriority('" + std::string(kPriorityNames[index_of(self.value)]) + "')";
  });
}

// ---- protocol messages --------------------------------------------------------------

// to_json and from_json of a message class over the engine's record forms.
template <typename Object, typename Record>
void define_json(py::class_<Object>& cls, ClassType& cell,
                 std::expected<Record, std::string> (*read)(std::string_view)) {
  cls.def(
      "to_json", [](Object& self) { return to_py_str(ma::to_json(self.value)); },
      signature_doc("to_json", "$self", "The message as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [&cell, read](py::handle json) { return make_value<Object>(cell, json_or_raise(read(json_text_arg(json)))); },
      py::arg("json"), signature_doc("from_json", "json", "A message read from its JSON text.").c_str());
}

void define_clarification(py::class_<ClarificationObject>& cls) {
  cls.def(py::init([](py::handle content, py::handle blocking, py::handle is_response, py::handle options) {
            auto self = std::make_unique<ClarificationObject>();
            ma::ClarificationMessage& m = self->value;
            m.content = text_arg("content", content);
            m.blocking = bool_arg("blocking", blocking);
            m.is_response = bool_arg("is_response", is_response);
            m.options = optional_strs_arg("options", options);
            return self;
          }),
          py::arg("content"), py::arg("blocking") = false, py::arg("is_response") = false,
          py::arg("options") = py::none(),
          signature_doc("__init__", "self, content, blocking=False, is_response=False, options=None").c_str());
  cls.def_property_readonly("content", [](ClarificationObject& self) { return to_py_str(self.value.content); });
  cls.def_property_readonly("options", [](ClarificationObject& self) -> py::object {
    if (!self.value.options) return py::none();
    return str_list(*self.value.options);
  });
  cls.def_property_readonly("blocking", [](ClarificationObject& self) { return self.value.blocking; });
  cls.def_property_readonly("is_response", [](ClarificationObject& self) { return self.value.is_response; });
  define_json(cls, clarification_class, &ma::clarification_message_from_json);
  define_repr(cls, [](ClarificationObject& self) {
    return "OrchClarificationMessage(blocking=" + std::string(bool_text(self.value.blocking)) +
           ", response=" + std::string(bool_text(self.value.is_response)) + ")";
  });
}

void define_delegation(py::class_<DelegationObject>& cls) {
  cls.def(py::init([](py::handle task_description, py::handle context_keys, py::handle priority, py::handle deadline) {
            auto self = std::make_unique<DelegationObject>();
            ma::DelegationMessage& m = self->value;
            m.task_description = text_arg("task_description", task_description);
            m.context_keys = strs_arg("context_keys", context_keys);
            std::string priority_text = text_arg("priority", priority);
            m.deadline = optional_text_arg("deadline", deadline);
            m.priority = parse_priority(priority_text);
            return self;
          }),
          py::arg("task_description"), py::arg("context_keys"), py::arg("priority") = py::str("normal"),
          py::arg("deadline") = py::none(),
          signature_doc("__init__", "self, task_description, context_keys, priority=\"normal\", deadline=None").c_str());
  cls.def_property_readonly("task_description",
                            [](DelegationObject& self) { return to_py_str(self.value.task_description); });
  cls.def_property_readonly("context_keys", [](DelegationObject& self) { return str_list(self.value.context_keys); });
  cls.def_property_readonly("priority", [](DelegationObject& self) {
    return make_value<PriorityObject>(priority_class, self.value.priority);
  });
  cls.def_property_readonly("deadline", [](DelegationObject& self) -> py::object {
    if (!self.value.deadline) return py::none();
    return to_py_str(*self.value.deadline);
  });
  define_json(cls, delegation_class, &ma::delegation_message_from_json);
  define_repr(cls, [](DelegationObject& self) {
    return "OrchDelegationMessage('" + self.value.task_description +
           "', priority=" + std::string(kPriorityNames[index_of(self.value.priority)]) + ")";
  });
}

void define_escalation(py::class_<EscalationObject>& cls) {
  cls.def(py::init([](py::handle severity, py::handle problem, py::handle attempted_mitigations,
                      py::handle recommended_action, py::handle detail) {
            std::string severity_text = text_arg("severity", severity);
            auto self = std::make_unique<EscalationObject>();
            ma::EscalationMessage& m = self->value;
            m.problem = text_arg("problem", problem);
            m.attempted_mitigations = strs_arg("attempted_mitigations", attempted_mitigations);
            std::string action_text = text_arg("recommended_action", recommended_action);
            m.detail = optional_text_arg("detail", detail);
            m.severity = parse_severity(severity_text);
            m.recommended_action = parse_action(action_text);
            return self;
          }),
          py::arg("severity"), py::arg("problem"), py::arg("attempted_mitigations"), py::arg("recommended_action"),
          py::arg("detail") = py::none(),
          signature_doc("__init__", "self, severity, problem, attempted_mitigations, recommended_action, detail=None").c_str());
  cls.def_property_readonly("severity", [](EscalationObject& self) {
    return make_value<SeverityObject>(severity_class, self.value.severity);
  });
  cls.def_property_readonly("problem", [](EscalationObject& self) { return to_py_str(self.value.problem); });
  cls.def_property_readonly("attempted_mitigations",
                            [](EscalationObject& self) { return str_list(self.value.attempted_mitigations); });
  cls.def_property_readonly("recommended_action", [](EscalationObject& self) {
    return make_value<ActionObject>(escalation_action_class, self.value.recommended_action);
  });
  cls.def_property_readonly("detail", [](EscalationObject& self) -> py::object {
    if (!self.value.detail) return py::none();
    return to_py_str(*self.value.detail);
  });
  define_json(cls, escalation_class, &ma::escalation_message_from_json);
  define_repr(cls, [](EscalationObject& self) {
    return "OrchEscalationMessage(severity=" + std::string(kSeverityReprs[index_of(self.value.severity)]) +
           ", action=" + std::string(kActionReprs[index_of(self.value.recommended_action)]) + ")";
  });
}

void define_delegation_result(py::class_<DelegationResultObject>& cls) {
  cls.def(py::init([](py::handle success, py::handle result_json, py::handle context_updates_json, py::handle error) {
            auto self = std::make_unique<DelegationResultObject>();
            self->success = bool_arg("success", success);
            std::string result_text = text_arg("result_json", result_json);
            std::optional<std::string> updates = optional_text_arg("context_updates_json", context_updates_json);
            self->error = optional_text_arg("error", error);
            self->result = json_arg("invalid result JSON: ", result_text);
            if (updates) {
              auto map = core::record_from_json<std::map<std::string, core::JsonText>>(*updates);
              if (!map) throw_python(PyExc_ValueError, "invalid context_updates JSON: " + map.error().to_string());
              self->context_updates = std::move(*map);
            }
            return self;
          }),
          py::arg("success"), py::arg("result_json"), py::arg("context_updates_json") = py::none(),
          py::arg("error") = py::none(),
          signature_doc("__init__", "self, success, result_json, context_updates_json=None, error=None").c_str());
  cls.def_property_readonly("success", [](DelegationResultObject& self) { return self.success; });
  cls.def_property_readonly("result_json",
                            [](DelegationResultObject& self) { return to_py_str(self.result.text()); });
  cls.def_property_readonly("error", [](DelegationResultObject& self) -> py::object {
    if (!self.error) return py::none();
    return to_py_str(*self.error);
  });
  define_repr(cls, [](DelegationResultObject& self) {
    return "OrchDelegationResult(success=" + std::string(bool_text(self.success)) + ")";
  });
}

// ---- transport ----------------------------------------------------------------------

py::object payload_object(ma::TransportPayload payload) {
  return make_value<PayloadObject>(payload_class, std::move(payload));
}

void define_payload(py::class_<PayloadObject>& cls) {
  namespace tp = ma::transport_payload;
  cls.def_static(
      "clarification",
      [](py::handle question, py::handle blocking, py::handle is_response) {
        tp::Clarification p;
        p.question = text_arg("question", question);
        p.blocking = bool_arg("blocking", blocking);
        p.is_response = bool_arg("is_response", is_response);
        return payload_object(std::move(p));
      },
      py::arg("question"), py::arg("blocking"), py::arg("is_response"),
      signature_doc("clarification", "question, blocking, is_response", "A clarification payload.").c_str());
  cls.def_static(
      "escalation",
      [](py::handle severity, py::handle problem, py::handle mitigations, py::handle suggested_action) {
        tp::Escalation p;
        p.severity = text_arg("severity", severity);
        p.problem = text_arg("problem", problem);
        p.mitigations = strs_arg("mitigations", mitigations);
        p.suggested_action = optional_text_arg("suggested_action", suggested_action);
        return payload_object(std::move(p));
      },
      py::arg("severity"), py::arg("problem"), py::arg("mitigations"), py::arg("suggested_action"),
      signature_doc("escalation", "severity, problem, mitigations, suggested_action", "An escalation payload.")
          .c_str());
  cls.def_static(
      "delegation",
      [](py::handle task, py::handle context, py::handle priority) {
        tp::Delegation p;
        p.task = text_arg("task", task);
        std::string context_text = text_arg("context", context);
        p.priority = text_arg("priority", priority);
        p.context = json_arg("invalid JSON context: ", context_text);
        return payload_object(std::move(p));
      },
      py::arg("task"), py::arg("context"), py::arg("priority"),
      signature_doc("delegation", "task, context, priority", "A delegation payload.").c_str());
  cls.def_static(
      "completion",
      [](py::handle result_json, py::handle success) {
        tp::Completion p;
        std::string result_text = text_arg("result_json", result_json);
        p.success = bool_arg("success", success);
        p.result = json_arg("invalid JSON result: ", result_text);
        return payload_object(std::move(p));
      },
      py::arg("result_json"), py::arg("success"),
      signature_doc("completion", "result_json, success", "A completion payload.").c_str());
  cls.def_static(
      "status",
      [](py::handle progress_pct, py::handle phase) {
        tp::Status p;
        if (!progress_pct.is_none()) p.progress_pct = f64_arg("progress_pct", progress_pct);
        p.phase = text_arg("phase", phase);
        return payload_object(std::move(p));
      },
      py::arg("progress_pct"), py::arg("phase"),
      signature_doc("status", "progress_pct, phase", "A status payload.").c_str());
  define_repr(cls, [](PayloadObject& self) { return "OrchTransportPayload(" + ma::debug_text(self.value) + ")"; });
}

void define_envelope(py::class_<EnvelopeObject>& cls) {
  cls.def_property_readonly("message_id", [](EnvelopeObject& self) { return uuid_text(self.value.message_id); });
  cls.def_property_readonly("sender", [](EnvelopeObject& self) { return uuid_text(self.value.from); });
  cls.def_property_readonly("receiver", [](EnvelopeObject& self) { return uuid_text(self.value.to); });
  cls.def_property_readonly("correlation_id", [](EnvelopeObject& self) -> py::object {
    if (!self.value.correlation_id) return py::none();
    return uuid_text(*self.value.correlation_id);
  });
  cls.def_property_readonly("sent_at", [](EnvelopeObject& self) { return time_text(self.value.sent_at); });
  cls.def(
      "to_json", [](EnvelopeObject& self) { return to_py_str(ma::to_json(self.value)); },
      signature_doc("to_json", "$self", "The envelope as JSON text.").c_str());
  define_repr(cls, [](EnvelopeObject& self) {
    return "OrchTransportEnvelope(sender=" + self.value.from.hyphenated() +
           ", receiver=" + self.value.to.hyphenated() + ")";
  });
}

py::list envelope_list(std::vector<ma::TransportEnvelope> envelopes) {
  py::list out;
  for (ma::TransportEnvelope& envelope : envelopes) out.append(make_transport_envelope(std::move(envelope)));
  return out;
}

void define_transport(py::class_<MessageTransportObject>& cls) {
  cls.def(py::init([] {
    auto self = std::make_unique<MessageTransportObject>();
    self->transport = std::make_shared<ma::MessageTransport>();
    return self;
  }),
          signature_doc("__init__", "self").c_str());
  cls.def(
      "pending_for",
      [](MessageTransportObject& self, py::handle agent_id) {
        return envelope_list(self.transport->pending_for(uuid_argument("agent_id", agent_id)));
      },
      py::arg("agent_id"),
      signature_doc("pending_for", "$self, agent_id",
                    "Takes out the envelopes addressed to the agent, oldest first.")
          .c_str());
  cls.def(
      "drain_all", [](MessageTransportObject& self) { return envelope_list(self.transport->drain_all()); },
      signature_doc("drain_all", "$self", "Takes out every envelope, oldest first.").c_str());
  define_repr(cls, [](MessageTransportObject&) { return std::string("OrchMessageTransport()"); });
}

}  // namespace

std::optional<ma::TransportPayload> transport_payload_of(py::handle object) {
  if (!py::isinstance(object, payload_class.get())) return std::nullopt;
  return object.cast<PayloadObject&>().value;
}

py::object make_transport_envelope(ma::TransportEnvelope envelope) {
  return make_value<EnvelopeObject>(envelope_class, std::move(envelope));
}

py::handle escalation_severity_type(py::module_ m) {
  return orch_class<SeverityObject>(
      severity_class, m,
      signature_doc("OrchEscalationSeverity", "variant", "Severity levels for escalation: Low, Medium, High, Critical."),
      define_severity);
}
py::handle escalation_action_type(py::module_ m) {
  return orch_class<ActionObject>(
      escalation_action_class, m,
      signature_doc("OrchEscalationAction", "name",
                    "Escalation action enum.\n\nValues: retry, recompose, escalate_further, abandon."),
      define_escalation_action);
}
py::handle delegation_priority_type(py::module_ m) {
  return orch_class<PriorityObject>(
      priority_class, m,
      signature_doc("OrchDelegationPriority", "name=\"normal\"",
                    "The priority of a delegation: low, normal, high, critical."),
      define_priority);
}
py::handle clarification_message_type(py::module_ m) {
  return orch_class<ClarificationObject>(
      clarification_class, m,
      signature_doc("OrchClarificationMessage", "content, blocking=False, is_response=False, options=None",
                    "A question or an answer between parent and child agents."),
      define_clarification);
}
py::handle delegation_message_type(py::module_ m) {
  return orch_class<DelegationObject>(
      delegation_class, m,
      signature_doc("OrchDelegationMessage", "task_description, context_keys, priority=\"normal\", deadline=None",
                    "A task handed from a parent agent to a child."),
      define_delegation);
}
py::handle escalation_message_type(py::module_ m) {
  return orch_class<EscalationObject>(
      escalation_class, m,
      signature_doc("OrchEscalationMessage",
                    "severity, problem, attempted_mitigations, recommended_action, detail=None",
                    "A problem a child agent reports to its parent, with a recommended action."),
      define_escalation);
}
py::handle delegation_result_type(py::module_ m) {
  return orch_class<DelegationResultObject>(
      delegation_result_class, m,
      signature_doc("OrchDelegationResult", "success, result_json, context_updates_json=None, error=None",
                    "The outcome of a delegated task."),
      define_delegation_result);
}
py::handle transport_payload_type(py::module_ m) {
  return orch_class<PayloadObject>(
      payload_class, m,
      "The body of a transport message: clarification, escalation, delegation, completion or status.",
      define_payload, false);
}
py::handle transport_envelope_type(py::module_ m) {
  return orch_class<EnvelopeObject>(envelope_class, m,
                                    "An addressed, time-stamped message taken out of a message outbox.",
                                    define_envelope, false);
}
py::handle message_transport_type(py::module_ m) {
  return orch_class<MessageTransportObject>(
      message_transport_class, m,
      signature_doc("OrchMessageTransport", "",
                    "The shared in-memory outbox of protocol messages of governed orchestration."),
      define_transport);
}

}  // namespace rudivir::python::orch_area
