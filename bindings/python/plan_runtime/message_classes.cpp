// MessageEnvelope (a typed message between agent instances) with the Priority of a
// delegation and the EscalationSeverity of an escalation.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan_runtime/plan_area.h"
#include "toolkit/sequence.h"

namespace rudivir::python::plan_area {
namespace {

// Gives Python the typed messages that agent instances exchange, as three final classes that
// cannot be constructed directly. A factory such as delegation checks its argument types, fills
// one payload and hands it with the parsed ids to make_envelope, which adds a fresh message id and
// the sent time; from_json takes the whole envelope from the reader instead. An envelope can still
// change after creation through with_correlation_id and with_ttl_secs, so its methods take the
// object's BorrowFlag before touching the value. The two enum wrappers are fixed once made and
// need no flag.
struct PriorityObject {
  morvel::Priority value = morvel::Priority::Normal;
};
// The initial Warning does not reach Python: make_value default-constructs the object and assigns
// the real severity before the instance is handed out.
struct SeverityObject {
  morvel::EscalationSeverity value = morvel::EscalationSeverity::Warning;
};
// The flag guards `value` alone. A new method must hold ExclusiveBorrow to write or SharedBorrow
// to read for as long as it uses the value.
struct EnvelopeObject {
  morvel::MessageEnvelope value;
  BorrowFlag borrow;
};

// Each cell is filled on the first call of its *_type function and read whenever an instance is
// made or an argument is checked. The lambdas below refer to these cells by reference, which works
// because they have static storage.
ClassType priority_class{"Priority"};
ClassType escalation_severity_class{"EscalationSeverity"};
ClassType message_envelope_class{"MessageEnvelope"};

// Returns an owned string, so a payload can keep it after the Python argument is gone. `name` is
// there to label a conversion error with the parameter.
std::string text(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}
bool flag(const char* name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}
// Only None means absent. Any other object must convert as a string, so a wrong type raises
// instead of being dropped as missing.
std::optional<std::string> optional_text(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text(name, value);
}
// None yields a value-initialised snapshot, so the payload field is filled either way. Otherwise
// the caller's snapshot is copied, and no borrow is needed because ResourceSnapshotObject has no
// flag.
morvel::ResourceSnapshot snapshot_or_zero(const char* name, py::handle value) {
  if (value.is_none()) return {};
  return instance_argument<ResourceSnapshotObject>(resource_snapshot_class, name, value).value;
}

// The routing ids are parsed after every argument's type was checked, sender first.
struct Route {
  core::Uuid from;
  core::Uuid to;
};
Route parse_route(std::string_view from_id, std::string_view to_id) {
  Route route;
  // parse_uuid throws, so when both ids are malformed the caller hears about the sender and
  // `to_id` is not looked at.
  route.from = parse_uuid(from_id);
  route.to = parse_uuid(to_id);
  return route;
}

// The envelope is completed while the unique_ptr still owns it: if new_id throws, the object is
// freed and Python sees no half-filled message. Fields not set here, among them the correlation id
// and the time to live, keep the defaults of morvel::MessageEnvelope.
py::object make_envelope(const Route& route, morvel::MessagePayload payload) {
  auto object = std::make_unique<EnvelopeObject>();
  morvel::MessageEnvelope& m = object->value;
  m.message_id = new_id();
  m.from = route.from;
  m.to = route.to;
  m.payload = std::move(payload);
  m.sent_at = core::Timestamp::now();
  return make_object(message_envelope_class, std::move(object));
}

// The view does not own its characters, so it must not outlive the Python argument. The factories
// below parse it within the same call and store only the resulting UUID.
std::string_view str_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_str(value); });
}

// Value objects named by their variant: str() the name, repr "Class.Name", equality by
// value against the same class only, no ordering, unhashable.
template <typename Object, typename Enum>
void define_enum_class(py::class_<Object>& cls, ClassType& cell,
                       std::initializer_list<std::pair<const char*, Enum>> constructors) {
  for (const auto& [name, value] : constructors) {
    // The enum value is captured by copy because the initializer list is gone by the time Python
    // calls the method; the cell may be captured by reference. Each call makes a new object, so
    // `Priority.high() is Priority.high()` is False while `==` is True.
    cls.def_static(
        name, [&cell, value = value] { return make_value<Object>(cell, value); },
        signature_doc(name, "").c_str());
  }
  cls.def(
      "__str__", [](Object& self) { return to_py_str(morvel::to_string(self.value)); },
      signature_doc("__str__", "self").c_str());
  cls.def(
      "__repr__",
      [&cell](Object& self) {
        return to_py_str(enum_repr(cell.name(), morvel::to_string(self.value), EnumReprStyle::Dotted));
      },
      signature_doc("__repr__", "self").c_str());
  // Equality looks at the wrapped enum only after the class matched. Priority.critical() against
  // EscalationSeverity.critical() gives NotImplemented from both sides, so Python falls back to
  // identity and answers False.
  define_value_equality(cls, [](Object& a, Object& b) { return a.value == b.value; });
}

void define_priority(py::class_<PriorityObject>& cls) {
  define_enum_class<PriorityObject, morvel::Priority>(cls, priority_class,
                                                      {{"low", morvel::Priority::Low},
                                                       {"normal", morvel::Priority::Normal},
                                                       {"high", morvel::Priority::High},
                                                       {"critical", morvel::Priority::Critical}});
  // The number is the enumerator's own value, so reordering or renumbering morvel::Priority would
  // change what Python scripts read here.
  cls.def_property_readonly(
      "value", [](PriorityObject& self) { return static_cast<int>(self.value); }, "The number 0 (Low) to 3 (Critical).");
}

// Severities get no number and no ordering; Python code can compare them for equality or read
// their name.
void define_severity(py::class_<SeverityObject>& cls) {
  define_enum_class<SeverityObject, morvel::EscalationSeverity>(
      cls, escalation_severity_class,
      {{"blocked", morvel::EscalationSeverity::Blocked},
       {"warning", morvel::EscalationSeverity::Warning},
       {"budget_alert", morvel::EscalationSeverity::BudgetAlert},
       {"critical", morvel::EscalationSeverity::Critical}});
}

// The lambdas take py::handle, which pybind11 fills with whatever object is passed, so type errors
// come from the argument helpers and carry the parameter's name. A new factory should keep the
// order used here: check the types, then parse the ids, then build the envelope.
void define_envelope(py::class_<EnvelopeObject>& cls) {
  cls.def_static(
      "delegation",
      [](py::handle from_id, py::handle to_id, py::handle task_description, py::handle priority) {
        std::string_view from = str_arg("from_id", from_id);
        std::string_view to = str_arg("to_id", to_id);
        morvel::DelegationPayload p;
        p.task_description = text("task_description", task_description);
        // None leaves the priority that DelegationPayload starts with, so the default is set in
        // that struct and not here.
        if (!priority.is_none()) {
          p.priority = instance_argument<PriorityObject>(priority_class, "priority", priority).value;
        }
        return make_envelope(parse_route(from, to), std::move(p));
      },
      py::arg("from_id"), py::arg("to_id"), py::arg("task_description"), py::arg("priority") = py::none(),
      signature_doc("delegation", "from_id, to_id, task_description, priority=None",
                    "A delegation of a task, with the default envelope and Normal priority unless given.")
          .c_str());
  cls.def_static(
      "status",
      [](py::handle from_id, py::handle to_id, py::handle phase, py::handle progress_pct, py::handle resource_usage) {
        std::string_view from = str_arg("from_id", from_id);
        std::string_view to = str_arg("to_id", to_id);
        morvel::StatusPayload p;
        p.phase = text("phase", phase);
        // None leaves the field as StatusPayload initialises it, so a missing progress is not
        // turned into a number.
        if (!progress_pct.is_none()) p.progress_pct = argument("progress_pct", [&] { return extract_f64(progress_pct); });
        p.resource_usage = snapshot_or_zero("resource_usage", resource_usage);
        // validate works on the whole variant, so the payload is wrapped before the check and `p`
        // must not be read afterwards. The check precedes parse_route, so a rejected progress is
        // reported ahead of a malformed id.
        morvel::MessagePayload payload = std::move(p);
        // A non-finite progress could not be read back once written.
        if (auto ok = morvel::validate(payload); !ok) throw_python(PyExc_ValueError, ok.error());
        return make_envelope(parse_route(from, to), std::move(payload));
      },
      py::arg("from_id"), py::arg("to_id"), py::arg("phase"), py::arg("progress_pct") = py::none(),
      py::arg("resource_usage") = py::none(),
      signature_doc("status", "from_id, to_id, phase, progress_pct=None, resource_usage=None",
                    "A status report with optional progress and resource usage.")
          .c_str());
  cls.def_static(
      "clarification",
      [](py::handle from_id, py::handle to_id, py::handle question, py::handle blocking, py::handle is_response,
         py::handle options) {
        std::string_view from = str_arg("from_id", from_id);
        std::string_view to = str_arg("to_id", to_id);
        morvel::ClarificationPayload p;
        p.question = text("question", question);
        p.blocking = flag("blocking", blocking);
        p.is_response = flag("is_response", is_response);
        // The whole sequence is read inside one argument call, so an error in one of its items is
        // still reported under "options".
        if (!options.is_none()) p.options = argument("options", [&] { return extract_str_sequence(options); });
        return make_envelope(parse_route(from, to), std::move(p));
      },
      py::arg("from_id"), py::arg("to_id"), py::arg("question"), py::arg("blocking") = true,
      py::arg("is_response") = false, py::arg("options") = py::none(),
      signature_doc("clarification", "from_id, to_id, question, blocking=True, is_response=False, options=None",
                    "A clarification question (or its answer when is_response).")
          .c_str());
  cls.def_static(
      "completion",
      [](py::handle from_id, py::handle to_id, py::handle result, py::handle success, py::handle resource_consumed,
         py::handle error_detail) {
        std::string_view from = str_arg("from_id", from_id);
        std::string_view to = str_arg("to_id", to_id);
        morvel::CompletionPayload p;
        p.success = flag("success", success);
        p.resource_consumed = snapshot_or_zero("resource_consumed", resource_consumed);
        p.error_detail = optional_text("error_detail", error_detail);
        // The ids are parsed ahead of the result, unlike the order of the Python parameters:
        // converting an arbitrary object tree can be long and can fail, and a malformed id should
        // stop the call first.
        Route route = parse_route(from, to);
        p.result = py_object_to_json_value(result);
        return make_envelope(route, std::move(p));
      },
      py::arg("from_id"), py::arg("to_id"), py::arg("result"), py::arg("success"),
      py::arg("resource_consumed") = py::none(), py::arg("error_detail") = py::none(),
      signature_doc("completion", "from_id, to_id, result, success, resource_consumed=None, error_detail=None",
                    "The completion of a delegated task with its result.")
          .c_str());
  cls.def_static(
      "escalation",
      [](py::handle from_id, py::handle to_id, py::handle severity, py::handle problem_description,
         py::handle suggested_action) {
        std::string_view from = str_arg("from_id", from_id);
        std::string_view to = str_arg("to_id", to_id);
        morvel::EscalationPayload p;
        // Severity is required: None is no instance of the class and raises TypeError, whereas
        // delegation accepts None for its priority.
        p.severity = instance_argument<SeverityObject>(escalation_severity_class, "severity", severity).value;
        p.problem_description = text("problem_description", problem_description);
        p.suggested_action = optional_text("suggested_action", suggested_action);
        return make_envelope(parse_route(from, to), std::move(p));
      },
      py::arg("from_id"), py::arg("to_id"), py::arg("severity"), py::arg("problem_description"),
      py::arg("suggested_action") = py::none(),
      signature_doc("escalation", "from_id, to_id, severity, problem_description, suggested_action=None",
                    "An escalation of a problem the sender cannot resolve.")
          .c_str());
  cls.def_static(
      "termination_notice",
      [](py::handle from_id, py::handle to_id, py::handle reason) {
        std::string_view from = str_arg("from_id", from_id);
        std::string_view to = str_arg("to_id", to_id);
        // The notice is wrapped twice, first in SystemPayload here and then in MessagePayload by
        // the call below. The named variable makes the first step explicit.
        morvel::SystemPayload p = morvel::system_payload::TerminationNotice{text("reason", reason)};
        return make_envelope(parse_route(from, to), std::move(p));
      },
      py::arg("from_id"), py::arg("to_id"), py::arg("reason"),
      signature_doc("termination_notice", "from_id, to_id, reason", "A system notice that the recipient is terminated.")
          .c_str());
  cls.def_static(
      "from_json",
      [](py::handle s) {
        auto object = std::make_unique<EnvelopeObject>();
        // No id or sent time is stamped on this path; the envelope is what the reader returned. A
        // reader error leaves through from_json_argument as ValueError before any Python object
        // exists.
        object->value = from_json_argument(s, morvel::message_envelope_from_json);
        return make_object(message_envelope_class, std::move(object));
      },
      py::arg("s"), signature_doc("from_json", "s", "Reads an envelope from JSON text.").c_str());
  cls.def(
      "with_correlation_id",
      [](EnvelopeObject& self, py::handle correlation_id) {
        // The borrow is held until the lambda ends. The assignment comes after the conversion, so
        // an invalid UUID leaves the earlier correlation id in place.
        ExclusiveBorrow borrow(self.borrow);
        self.value.correlation_id = uuid_argument("correlation_id", correlation_id);
      },
      py::arg("correlation_id"),
      signature_doc("with_correlation_id", "$self, correlation_id", "Sets the correlation id (in place).").c_str());
  cls.def(
      "with_ttl_secs",
      [](EnvelopeObject& self, py::handle secs) {
        ExclusiveBorrow borrow(self.borrow);
        // Both conversions can throw and both run before the assignment, so a refused value keeps
        // the earlier time to live.
        double seconds = argument("secs", [&] { return extract_f64(secs); });
        self.value.ttl = secs_to_duration("secs", seconds);
      },
      py::arg("secs"),
      signature_doc("with_ttl_secs", "$self, secs", "Sets the time to live, counted from the sent time (in place).")
          .c_str());
  cls.def(
      "is_expired",
      [](EnvelopeObject& self) {
        SharedBorrow borrow(self.borrow);
        return morvel::is_expired(self.value);
      },
      signature_doc("is_expired", "$self", "True once the sent time plus the time to live has passed.").c_str());
  cls.def(
      "to_json",
      [](EnvelopeObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(morvel::to_json(self.value));
      },
      signature_doc("to_json", "$self", "The envelope as JSON text.").c_str());
  // The getters outlive this function, so they capture the member pointer by value; `cls` is used
  // only while the properties are being registered.
  auto id_property = [&cls](const char* name, const char* doc, core::Uuid morvel::MessageEnvelope::*field) {
    cls.def_property_readonly(
        name,
        [field](EnvelopeObject& self) {
          SharedBorrow borrow(self.borrow);
          return uuid_text(self.value.*field);
        },
        doc);
  };
  id_property("message_id", "The message id.", &morvel::MessageEnvelope::message_id);
  id_property("from_id", "The sender's instance id.", &morvel::MessageEnvelope::from);
  id_property("to_id", "The recipient's instance id.", &morvel::MessageEnvelope::to);
  // Kept apart from id_property because this field is optional and must be tested before it is
  // dereferenced.
  cls.def_property_readonly(
      "correlation_id",
      [](EnvelopeObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        if (!self.value.correlation_id) return py::none();
        return uuid_text(*self.value.correlation_id);
      },
      "The correlation id, or None.");
  cls.def_property_readonly(
      "payload_type",
      [](EnvelopeObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(morvel::payload_type(self.value.payload));
      },
      "\"Delegation\", \"Status\", \"Clarification\", \"Completion\", \"Escalation\" or \"System\".");
  cls.def_property_readonly(
      "priority",
      [](EnvelopeObject& self) {
        SharedBorrow borrow(self.borrow);
        // get_if gives a null pointer for the other payload kinds. A status message therefore
        // takes the Normal branch below instead of raising.
        const auto* delegation = std::get_if<morvel::DelegationPayload>(&self.value.payload);
        return make_value<PriorityObject>(priority_class, delegation ? delegation->priority : morvel::Priority::Normal);
      },
      "The delegation's priority; Normal for every other payload.");
  // Shows only the id, payload type and route. The payload's content, correlation id and time to
  // live are left out, so equal-looking routes still differ by id.
  define_repr(cls, [](EnvelopeObject& self) {
    SharedBorrow borrow(self.borrow);
    const morvel::MessageEnvelope& m = self.value;
    return "MessageEnvelope(id=" + m.message_id.hyphenated() + ", type=" + std::string(morvel::payload_type(m.payload)) +
           ", from=" + m.from.hyphenated() + ", to=" + m.to.hyphenated() + ")";
  });
}

}  // namespace

// The final `false` blocks construction from Python, which leaves the static methods as the way to
// get a priority. Later calls return the class already held in the cell.
py::handle priority_type(py::module_ module) {
  return final_class<PriorityObject>(priority_class, module, "The priority of a delegation: Low, Normal, High, Critical.",
                                     define_priority, false);
}

py::handle escalation_severity_type(py::module_ module) {
  return final_class<SeverityObject>(escalation_severity_class, module,
                                     "The severity of an escalation: Blocked, Warning, BudgetAlert, Critical.",
                                     define_severity, false);
}

// The priority getter makes Priority objects, and the type of an object must exist before its
// first instance, so priority_type has to run before that getter is used.
py::handle message_envelope_type(py::module_ module) {
  return final_class<EnvelopeObject>(
      message_envelope_class, module,
      "A typed message between agent instances: routing data around one payload (delegation,\n"
      "status, clarification, completion, escalation or a system notice).",
      define_envelope, false);
}

}  // namespace rudivir::python::plan_area
