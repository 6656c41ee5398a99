// The agent-to-agent record classes (A2APart, A2AMessage, A2AArtifact, A2ATask,
// A2ATaskStatus, A2ATaskState), the wire validators as module functions, and the
// conversions the client and the service share. Parts, messages and artifacts are
// validated on their wire form before a record exists, so no invalid one can be built.
#include <memory>
#include <string>
#include <utility>

#include "a2a/jsonrpc.h"
#include "a2a/records_json.h"
#include "a2a/shared.h"
#include "a2a/validation.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "mcp/shared.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python::a2a_area {
namespace {

using a2a::A2aError;

ExceptionType validation_error{
    "A2AValidationError",
    "Raised when an A2A payload violates the version 1.0 data model.\n"
    "\n"
    "`violations` lists every offending field at once, as (field, description) pairs, so\n"
    "that a caller can fix them all in one pass.",
    [] { return PyExc_ValueError; }};

// Each of these wrappers holds its engine record by value. A Python object therefore owns its data
// outright and stays valid after the message, artifact or task it was copied from is gone.
struct PartObject {
  a2a::Part part;
};
struct MessageObject {
  a2a::Message message;
};
struct ArtifactObject {
  a2a::Artifact artifact;
};
struct TaskStatusObject {
  a2a::TaskStatus status;
};
struct TaskObject {
  a2a::Task task;
};
// Carries no data; it exists so that the constants and static methods have a class to hang on.
struct TaskStateClass {};

ClassType task_state_class{"A2ATaskState"};
ClassType part_class{"A2APart"};
ClassType message_class{"A2AMessage"};
ClassType artifact_class{"A2AArtifact"};
ClassType task_status_class{"A2ATaskStatus"};
ClassType task_class{"A2ATask"};

// The module functions, made once per process so that a second import sees the same objects.
PyObject* a2a_validate_message_cell = nullptr;
PyObject* a2a_validate_part_cell = nullptr;
PyObject* a2a_validate_artifact_cell = nullptr;
PyObject* a2a_protocol_version_cell = nullptr;

std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}
std::optional<std::string> optional_text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_optional(value, [](py::handle v) { return extract_string(v); }); });
}

// An absent value becomes None, while an empty string stays an empty string, so Python can tell
// the two apart.
py::object optional_str(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

// The engine's compact JSON text of a record, as Python objects.
py::object json_to_python(std::string_view text) {
  // The text is parsed again before conversion, so a text the reader refuses ends as ValueError
  // rather than as a partial object.
  auto value = core::read_json_value(text);
  if (!value) throw_python(PyExc_ValueError, "value is not representable: " + value.error().to_string());
  return json_value_to_py(*value);
}

// Backs the to_dict methods. Each call serializes the record anew and builds fresh Python objects,
// so a caller may change the returned dict without touching the record.
template <class T>
py::object record_dict(const T& record) {
  return json_to_python(a2a::to_json(record));
}

// Depends on the order of the alternatives in the content variant: 0 is text, 1 raw, 2 url, and
// whatever remains is reported as data. Reordering the variant, or adding an alternative to it,
// needs a matching change here, because the compiler will not object.
std::string_view part_kind(const a2a::Part& part) {
  switch (part.content.index()) {
    case 0: return "text";
    case 1: return "raw";
    case 2: return "url";
    default: return "data";
  }
}

py::object wrap_part(a2a::Part part) { return py::cast(PartObject{std::move(part)}); }

// Copies each record before wrapping it, since the wrap functions take ownership of what they are
// given. The list is a snapshot: appending to it or removing from it in Python leaves the source
// record as it was.
template <class T, class Wrap>
py::list wrapped_list(const std::vector<T>& records, Wrap wrap) {
  py::list out;
  for (const T& record : records) out.append(wrap(T(record)));
  return out;
}

py::object wrap_artifact(a2a::Artifact artifact) { return py::cast(ArtifactObject{std::move(artifact)}); }

// Drops the part below a second instead of rounding: a time of 12:30:45.900 is shown with 45
// seconds, not 46. Only the `timestamp` property goes through here; to_dict uses the engine's own
// serialization.
std::string status_timestamp(const core::Timestamp& t) {
  return core::format_rfc3339(core::Timestamp{t.secs, 0}, core::Rfc3339Fraction::Secs);
}

// ---------------------------------------------------------------------------
// A2ATaskState

py::list state_list() {
  // Builds a new list on each call, so a caller that sorts or edits it does not affect the next
  // one.
  py::list out;
  for (std::string_view text : a2a::TASK_STATE_VALUES) out.append(to_py_str(text));
  return out;
}

py::handle make_task_state_type(py::module_ module) {
  return task_state_class.get_or_create([&] {
    DocOptions options;
    py::class_<TaskStateClass> cls(module, "A2ATaskState",
                                   "The nine A2A task states. The constants are the wire texts themselves, so the\n"
                                   "state text of a wire dict compares equal to the matching constant.");
    // Pairs each Python name with the enum value, not with a text. The text comes from
    // wire_spelling, the same function that a2a_parse_task_state compares against, so a constant
    // can be passed straight back to the static methods below.
    static constexpr std::pair<const char*, a2a::TaskState> kConstants[] = {
        {"UNSPECIFIED", a2a::TaskState::Unspecified},      {"SUBMITTED", a2a::TaskState::Submitted},
        {"WORKING", a2a::TaskState::Working},              {"INPUT_REQUIRED", a2a::TaskState::InputRequired},
        {"AUTH_REQUIRED", a2a::TaskState::AuthRequired},   {"COMPLETED", a2a::TaskState::Completed},
        {"FAILED", a2a::TaskState::Failed},                {"CANCELED", a2a::TaskState::Canceled},
        {"REJECTED", a2a::TaskState::Rejected},
    };
    for (const auto& [name, state] : kConstants) cls.attr(name) = to_py_str(a2a::wire_spelling(state));
    cls.def_static("all", &state_list, signature_doc("all", "", "The nine wire texts, in the order the states are declared.").c_str());
    cls.def_static(
        "is_valid",
        [](py::handle state) {
          const std::string text = text_arg("state", state);
          // The comparison is exact, including case, and an unknown text simply gives False. The
          // two methods after this one differ: they parse the text and raise ValueError when it
          // names no state.
          for (std::string_view known : a2a::TASK_STATE_VALUES)
            if (known == text) return true;
          return false;
        },
        py::arg("state"), signature_doc("is_valid", "state", "Whether the text is exactly one of the wire texts.").c_str());
    // An unknown text is an error here, not False, because False would read as a state that can
    // still move on.
    cls.def_static(
        "is_terminal",
        [](py::handle state) { return a2a::is_terminal(a2a_parse_task_state(text_arg("state", state))); },
        py::arg("state"),
        signature_doc("is_terminal", "state", "Whether the state permits no further transitions.").c_str());
    cls.def_static(
        "is_interrupted",
        [](py::handle state) { return a2a::is_interrupted(a2a_parse_task_state(text_arg("state", state))); },
        py::arg("state"),
        signature_doc("is_interrupted", "state", "Whether the state awaits the client (input or auth required).")
            .c_str());
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// ---------------------------------------------------------------------------
// A2APart

py::handle make_part_type(py::module_ module) {
  return part_class.get_or_create([&] {
    DocOptions options;
    py::class_<PartObject> cls(module, "A2APart",
                               "One piece of A2A content: exactly one of text, raw bytes, a URL or JSON data.\n"
                               "\n"
                               "Made by the static methods `text`, `raw`, `url`, `data` and `from_dict`.");
    cls.def_static(
        "text",
        [](py::handle text) {
          a2a::Part part;
          part.content = a2a::TextContent{text_arg("text", text)};
          return PartObject{std::move(part)};
        },
        py::arg("text"), signature_doc("text", "text", "A text part.").c_str());
    cls.def_static(
        "url",
        [](py::handle url) {
          a2a::Part part;
          part.content = a2a::UrlContent{text_arg("url", url)};
          return PartObject{std::move(part)};
        },
        py::arg("url"), signature_doc("url", "url", "A part referring to content by URL.").c_str());
    cls.def_static(
        "raw",
        [](py::handle data) {
          // The std::string serves only as a byte container. Copying into unsigned bytes keeps
          // each bit pattern: a byte 0xFF held as a char of -1 is stored as 255. The part keeps
          // its own copy, so a bytearray changed later has no effect on it.
          const std::string bytes = argument("data", [&] { return extract_byte_sequence(data); });
          a2a::Part part;
          part.content = a2a::RawContent{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
          return PartObject{std::move(part)};
        },
        py::arg("data"), signature_doc("raw", "data", "A part holding a copy of the bytes.").c_str());
    cls.def_static(
        "data",
        [](py::handle value) {
          a2a::Part part;
          // The value is turned into JSON at once. Later changes to the Python object do not reach
          // the part, and a value that cannot be serialized raises here rather than when the part
          // is sent.
          part.content = a2a::DataContent{a2a_py_to_json(value)};
          return PartObject{std::move(part)};
        },
        py::arg("value"), signature_doc("data", "value", "A part holding a JSON value.").c_str());
    cls.def_static(
        "from_dict",
        [](py::handle value) {
          // Validation and reading are one step, so the record comes from exactly the text that
          // was checked. On refusal the engine's error is turned into an exception with its list
          // of violations.
          auto part = a2a::read_validated_part(a2a_py_to_json(value));
          if (!part) raise_instance(a2a_validation_error(part.error()));
          return PartObject{std::move(*part)};
        },
        py::arg("value"), signature_doc("from_dict", "value", "A part from its wire form, validated.").c_str());
    cls.def_property_readonly("kind", [](const PartObject& self) { return to_py_str(part_kind(self.part)); });
    // Gives None for the other three kinds. An empty text part gives an empty string, so compare
    // with None rather than testing for truth.
    cls.def_property_readonly("text_value", [](const PartObject& self) -> py::object {
      if (const auto* t = std::get_if<a2a::TextContent>(&self.part.content)) return to_py_str(t->text);
      return py::none();
    });
    cls.def_property_readonly("media_type", [](const PartObject& self) { return optional_str(self.part.media_type); });
    cls.def(
        "to_dict", [](const PartObject& self) { return record_dict(self.part); },
        signature_doc("to_dict", "$self", "The wire form.").c_str());
    cls.def("__repr__", [](const PartObject& self) {
      // Shows the kind alone; the content does not appear in the text.
      return to_py_str(ReprBuilder("A2APart").str("kind", part_kind(self.part)).finish());
    });
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// ---------------------------------------------------------------------------
// A2AMessage

std::string message_repr(const a2a::Message& m) {
  // Parts appear as a count only: a message with three parts shows 3, whatever they hold.
  return ReprBuilder("A2AMessage")
      .str("message_id", m.message_id)
      .unsigned_integer("parts", m.parts.size())
      .finish();
}

// Works in two stages. Each argument is first converted to its C++ type, in order, and the first
// bad type stops the call. Then the values are written as one wire object and validated together,
// so problems of content, such as an unknown role text, are reported by the same rules as for
// from_dict.
a2a::Message construct_message(py::handle message_id, py::handle role, py::handle parts, py::handle context_id,
                               py::handle task_id) {
  const std::string id = text_arg("message_id", message_id);
  const std::string role_text = text_arg("role", role);
  std::vector<a2a::Part> records = extract_a2a_parts(parts);
  const std::optional<std::string> context = optional_text_arg("context_id", context_id);
  const std::optional<std::string> task = optional_text_arg("task_id", task_id);
  // The wire object the constructor's arguments describe, checked like any caller's.
  std::string text;
  core::JsonWriter w(text);
  w.begin_object();
  // An absent id leaves its key out instead of writing null, so the validator sees a missing
  // optional field and not a field of the wrong type. The same holds for the task id further down.
  if (context) {
    w.key("contextId");
    w.string(*context);
  }
  w.key("messageId");
  w.string(id);
  w.key("parts");
  w.begin_array();
  // Each part is already JSON text, so it goes in unescaped. Writing it with string() would turn
  // the object into a quoted string.
  for (const a2a::Part& part : records) w.raw(a2a::to_json(part));
  w.end_array();
  w.key("role");
  w.string(role_text);
  if (task) {
    w.key("taskId");
    w.string(*task);
  }
  w.end_object();
  // A text that is not valid JSON is reported as plain ValueError, apart from violations of the
  // data model, which carry a list of fields.
  auto wire = core::JsonText::parse(text);
  if (!wire) throw_python(PyExc_ValueError, "message failed to serialize: " + wire.error().to_string());
  // The returned message is the one read back from the wire text, not one put together from the
  // arguments. What Python holds is therefore what the validator accepted.
  auto message = a2a::read_validated_message(*wire);
  if (!message) raise_instance(a2a_validation_error(message.error()));
  return std::move(*message);
}

py::handle make_message_type(py::module_ module) {
  return message_class.get_or_create([&] {
    DocOptions options;
    py::class_<MessageObject> cls(
        module, "A2AMessage",
        signature_doc("A2AMessage", "message_id, role, parts, context_id=None, task_id=None",
                      "An A2A message: an id, a role (\"ROLE_USER\", \"ROLE_AGENT\" or \"ROLE_UNSPECIFIED\") and "
                      "at least one part.")
            .c_str());
    cls.def(py::init([](py::handle message_id, py::handle role, py::handle parts, py::handle context_id,
                        py::handle task_id) {
              // An exception from construct_message leaves before any wrapper exists, so Python
              // never sees a half-built message. The unique_ptr is pybind11's default holder and
              // passes ownership to the new Python object.
              return std::make_unique<MessageObject>(
                  MessageObject{construct_message(message_id, role, parts, context_id, task_id)});
            }),
            py::arg("message_id"), py::arg("role"), py::arg("parts"), py::arg("context_id") = py::none(),
            py::arg("task_id") = py::none());
    cls.def_static(
        "from_dict",
        [](py::handle value) {
          auto message = a2a::read_validated_message(a2a_py_to_json(value));
          if (!message) raise_instance(a2a_validation_error(message.error()));
          return MessageObject{std::move(*message)};
        },
        py::arg("value"), signature_doc("from_dict", "value", "A message from its wire form, strictly validated.").c_str());
    cls.def_property_readonly("message_id", [](const MessageObject& self) { return to_py_str(self.message.message_id); });
    cls.def_property_readonly("role",
                              [](const MessageObject& self) { return to_py_str(a2a::wire_spelling(self.message.role)); });
    cls.def_property_readonly("context_id", [](const MessageObject& self) { return optional_str(self.message.context_id); });
    cls.def_property_readonly("task_id", [](const MessageObject& self) { return optional_str(self.message.task_id); });
    // Builds new wrappers on each access, so `m.parts[0] is m.parts[0]` is False in Python. Code
    // that reads many parts should fetch the list once.
    cls.def_property_readonly("parts",
                              [](const MessageObject& self) { return wrapped_list(self.message.parts, wrap_part); });
    cls.def(
        "to_dict", [](const MessageObject& self) { return record_dict(self.message); },
        signature_doc("to_dict", "$self", "The wire form.").c_str());
    cls.def("__repr__", [](const MessageObject& self) { return to_py_str(message_repr(self.message)); });
    return py::object(cls);
  });
}

// ---------------------------------------------------------------------------
// A2AArtifact

py::handle make_artifact_type(py::module_ module) {
  return artifact_class.get_or_create([&] {
    DocOptions options;
    py::class_<ArtifactObject> cls(
        module, "A2AArtifact",
        signature_doc("A2AArtifact", "artifact_id, parts, name=None", "An A2A artifact: an output of a task.").c_str());
    // Unlike a message, the artifact is filled in directly and its serialized form is checked
    // afterwards. The same record is kept when the check passes; it is moved into a wrapper only
    // after that, so a refused one is never handed to Python.
    cls.def(py::init([](py::handle artifact_id, py::handle parts, py::handle name) {
              a2a::Artifact artifact;
              artifact.artifact_id = text_arg("artifact_id", artifact_id);
              artifact.parts = extract_a2a_parts(parts);
              artifact.name = optional_text_arg("name", name);
              auto wire = core::JsonText::parse(a2a::to_json(artifact));
              if (!wire) throw_python(PyExc_ValueError, "artifact failed to serialize: " + wire.error().to_string());
              if (auto valid = a2a::validate_artifact(*wire); !valid) raise_instance(a2a_validation_error(valid.error()));
              return std::make_unique<ArtifactObject>(ArtifactObject{std::move(artifact)});
            }),
            py::arg("artifact_id"), py::arg("parts"), py::arg("name") = py::none());
    cls.def_static(
        "from_dict",
        [](py::handle value) {
          const core::JsonText wire = a2a_py_to_json(value);
          // Validation must come before the typed read: it yields the full list of violations,
          // while the read below gives only one text. Both use the same wire value, so the input
          // is not converted twice and cannot differ between them.
          if (auto valid = a2a::validate_artifact(wire); !valid) raise_instance(a2a_validation_error(valid.error()));
          auto artifact = a2a::from_value<a2a::Artifact>(wire);
          // Covers a value that passed validation but still does not fit the record type. It is a
          // plain ValueError without `violations`.
          if (!artifact) throw_python(PyExc_ValueError, "artifact failed to parse: " + artifact.error());
          return ArtifactObject{std::move(*artifact)};
        },
        py::arg("value"), signature_doc("from_dict", "value", "An artifact from its wire form.").c_str());
    cls.def_property_readonly("artifact_id",
                              [](const ArtifactObject& self) { return to_py_str(self.artifact.artifact_id); });
    cls.def_property_readonly("name", [](const ArtifactObject& self) { return optional_str(self.artifact.name); });
    cls.def_property_readonly("parts",
                              [](const ArtifactObject& self) { return wrapped_list(self.artifact.parts, wrap_part); });
    cls.def(
        "to_dict", [](const ArtifactObject& self) { return record_dict(self.artifact); },
        signature_doc("to_dict", "$self", "The wire form.").c_str());
    cls.def("__repr__", [](const ArtifactObject& self) {
      return to_py_str(ReprBuilder("A2AArtifact").str("artifact_id", self.artifact.artifact_id).finish());
    });
    return py::object(cls);
  });
}

// ---------------------------------------------------------------------------
// A2ATaskStatus and A2ATask

py::handle make_task_status_type(py::module_ module) {
  return task_status_class.get_or_create([&] {
    DocOptions options;
    py::class_<TaskStatusObject> cls(module, "A2ATaskStatus",
                                     "The status of an A2A task: its state, an optional message and an optional "
                                     "UTC timestamp.");
    cls.def_property_readonly("state",
                              [](const TaskStatusObject& self) { return to_py_str(a2a::wire_spelling(self.status.state)); });
    cls.def_property_readonly("timestamp", [](const TaskStatusObject& self) -> py::object {
      if (!self.status.timestamp) return py::none();
      return to_py_str(status_timestamp(*self.status.timestamp));
    });
    // Returns a new A2AMessage holding a copy, so two reads give two separate objects.
    cls.def_property_readonly("message", [](const TaskStatusObject& self) -> py::object {
      if (!self.status.message) return py::none();
      return message_into_py(*self.status.message);
    });
    // Works on the stored enum value, so no text is parsed and the unknown-state error of
    // A2ATaskState.is_terminal cannot arise.
    cls.def_property_readonly("is_terminal",
                              [](const TaskStatusObject& self) { return a2a::is_terminal(self.status.state); });
    cls.def("__repr__", [](const TaskStatusObject& self) {
      return to_py_str(ReprBuilder("A2ATaskStatus").raw("state", a2a::display_name(self.status.state)).finish());
    });
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Checks only that the two required members are present, to name both at once, and leaves the rest
// to the typed read. An empty dict gives the violations task.id and task.status and a message
// ending in "id, status".
a2a::Task task_from_dict(py::handle value) {
  const core::JsonText wire = a2a_py_to_json(value);
  std::vector<a2a::FieldViolation> missing;
  auto parsed = core::read_json_value(wire.text());
  // Null when the text does not parse or is not an object. A list passed as a task is then
  // reported as lacking both fields, not as a separate kind of error.
  const core::ValueMap* members = parsed ? parsed->as_object() : nullptr;
  // Presence is all that is tested: {"id": None, "status": {...}} gets past this loop, and the
  // typed read decides what to make of the null.
  for (std::string_view name : {"id", "status"}) {
    if (members == nullptr || !members->contains(name))
      missing.push_back({"task." + std::string(name), "required field is missing"});
  }
  if (!missing.empty()) {
    std::string names;
    // Cuts off the five characters of the "task." prefix added above, so "task.status" becomes
    // "status". A change of prefix must change this number as well.
    for (const auto& v : missing) names += (names.empty() ? "" : ", ") + v.field.substr(5);
    A2aError error = A2aError::make(a2a::A2aErrorKind::InvalidParams, "task is missing required field(s): " + names);
    // The message names the fields for people; this detail is what a2a_validation_error later
    // turns into the `violations` pairs.
    error.details.push_back(a2a::bad_request_detail(missing));
    raise_instance(a2a_validation_error(error));
  }
  auto task = a2a::from_value<a2a::Task>(wire);
  if (!task) throw_python(PyExc_ValueError, "task failed to parse: " + task.error());
  return std::move(*task);
}

py::handle make_task_type(py::module_ module) {
  return task_class.get_or_create([&] {
    DocOptions options;
    py::class_<TaskObject> cls(module, "A2ATask",
                               "An A2A task: its id, context, status and optional artifacts and history.");
    cls.def_static(
        "from_dict", [](py::handle value) { return TaskObject{task_from_dict(value)}; }, py::arg("value"),
        signature_doc("from_dict", "value", "A task from its wire form.").c_str());
    cls.def_property_readonly("id", [](const TaskObject& self) { return to_py_str(self.task.id); });
    cls.def_property_readonly("context_id", [](const TaskObject& self) { return to_py_str(self.task.context_id); });
    // Returns a copy of the status. pybind11 can convert it only once the A2ATaskStatus class is
    // registered, so that class must exist before this property is read. Artifacts and history
    // depend on their own classes in the same way.
    cls.def_property_readonly("status", [](const TaskObject& self) { return TaskStatusObject{self.task.status}; });
    // None means the task carried no artifacts member; an empty list means it was there with
    // nothing in it. History keeps the same distinction.
    cls.def_property_readonly("artifacts", [](const TaskObject& self) -> py::object {
      if (!self.task.artifacts) return py::none();
      return wrapped_list(*self.task.artifacts, wrap_artifact);
    });
    cls.def_property_readonly("history", [](const TaskObject& self) -> py::object {
      if (!self.task.history) return py::none();
      return wrapped_list(*self.task.history, message_into_py);
    });
    cls.def(
        "to_dict", [](const TaskObject& self) { return record_dict(self.task); },
        signature_doc("to_dict", "$self", "The wire form.").c_str());
    cls.def("__repr__", [](const TaskObject& self) {
      return to_py_str(ReprBuilder("A2ATask")
                           .str("id", self.task.id)
                           .raw("state", a2a::display_name(self.task.status.state))
                           .finish());
    });
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared conversions

core::JsonText a2a_py_to_json(py::handle object) { return py_to_json_text(object, "value is not JSON-serializable: "); }

// Takes text that is already known to be JSON and gives fresh Python objects, with no link back to
// the JsonText.
py::object a2a_json_to_py(const core::JsonText& value) { return json_to_python(value.text()); }

// Maps a wire text to its state, or raises ValueError listing the accepted texts. The match is
// exact, so lower case or surrounding spaces are refused.
a2a::TaskState a2a_parse_task_state(std::string_view text) {
  // Walks the enum by number from 0 to AuthRequired. That holds only while the values run without
  // gaps and AuthRequired is the highest; a state numbered after it would be refused although its
  // text might be listed in the error.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(a2a::TaskState::AuthRequired); ++i) {
    const auto state = static_cast<a2a::TaskState>(i);
    if (a2a::wire_spelling(state) == text) return state;
  }
  std::string expected = "[";
  for (std::string_view known : a2a::TASK_STATE_VALUES) {
    // The text starts as "[" with size 1, so the first entry gets no comma. From the second entry
    // on the size is larger and the separator goes in.
    if (expected.size() > 1) expected += ", ";
    expected += '"';
    expected += known;
    expected += '"';
  }
  expected += ']';
  throw_python(PyExc_ValueError, "'" + std::string(text) + "' is not an A2A TaskState; expected one of " + expected);
}

py::handle validation_error_type() { return validation_error.handle(); }

// Raises an exception object that already exists, which is how attributes such as `kind` and
// `violations` reach the caller. Set them before calling. The type is taken from the object
// itself, and error_already_set then picks up Python's error state and carries it through the C++
// frames. Needs the interpreter lock.
void raise_instance(py::object exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// Builds the exception but does not raise it; callers pass it to raise_instance. Violations are
// gathered from all details in order, and a detail whose fieldViolations is absent or not an array
// adds nothing. `violations` is set even then, as an empty list, so Python code can loop over it
// without a check.
py::object a2a_validation_error(const A2aError& error) {
  py::list violations;
  for (const a2a::ErrorDetail& detail : error.details) {
    if (detail.type == a2a::kClientFailureType) continue;  // never part of the wire form
    auto entries = detail.members.find("fieldViolations");
    if (entries == detail.members.end()) continue;
    const core::ValueArray* list = entries->second.as_array();
    if (list == nullptr) continue;
    // A missing member and one that is not a string both give an empty string, so a badly formed
    // entry cannot stop the error from being reported.
    auto text_member = [](const core::ValueMap& m, std::string_view name) {
      const core::Value* v = m.get(name);
      return v != nullptr && v->as_str() ? std::string(*v->as_str()) : std::string();
    };
    // Each entry gives exactly one pair. One with only a field "parts" becomes ("parts", ""), and
    // one that is not an object becomes ("", ""), so the number of pairs still matches the number
    // of entries.
    for (const core::Value& entry : *list) {
      std::string field, description;
      if (const core::ValueMap* m = entry.as_object()) {
        field = text_member(*m, "field");
        description = text_member(*m, "description");
      }
      violations.append(py::make_tuple(to_py_str(field), to_py_str(description)));
    }
  }
  py::object exception = validation_error_type()(to_py_str(error.message));
  exception.attr("violations") = violations;
  return exception;
}

// Takes A2APart objects only: a wire dict among them is refused, and the first wrong item ends the
// conversion. Records are copied out, so the Python parts remain usable and independent. An empty
// sequence gives an empty vector; whether that is acceptable is left to the validation that
// follows in the constructors.
std::vector<a2a::Part> extract_a2a_parts(py::handle parts) {
  return argument("parts", [&] {
    std::vector<a2a::Part> out;
    for (const py::object& item : sequence_items(parts)) {
      if (!py::isinstance<PartObject>(item)) throw_not_instance(item, "A2APart");
      out.push_back(item.cast<const PartObject&>().part);
    }
    return out;
  });
}

// Takes the record by value and moves it into the wrapper, so a caller that is done with its
// message can move it in without a copy. The class must be registered first, or pybind11 cannot
// convert it.
py::object message_into_py(a2a::Message message) { return py::cast(MessageObject{std::move(message)}); }
py::object task_into_py(a2a::Task task) { return py::cast(TaskObject{std::move(task)}); }

// Gives nothing for an object of another class, None included, and does not raise. The caller can
// thus try several kinds in turn. The result is a copy that no longer needs the Python object or
// the interpreter lock.
std::optional<a2a::Message> message_of(py::handle object) {
  if (!py::isinstance<MessageObject>(object)) return std::nullopt;
  return object.cast<const MessageObject&>().message;
}
std::optional<a2a::Task> task_of(py::handle object) {
  if (!py::isinstance<TaskObject>(object)) return std::nullopt;
  return object.cast<const TaskObject&>().task;
}

// These functions give other code access to the builders, which are local to this file. The module
// passed in is the one a class is defined in when its builder runs.
py::handle task_state_type(py::module_ module) { return make_task_state_type(module); }
py::handle part_type(py::module_ module) { return make_part_type(module); }
py::handle message_type(py::module_ module) { return make_message_type(module); }
py::handle artifact_type(py::module_ module) { return make_artifact_type(module); }
py::handle task_status_type(py::module_ module) { return make_task_status_type(module); }
py::handle task_type(py::module_ module) { return make_task_type(module); }

void add_record_functions(py::module_ module) {
  DocOptions options;
  // Shared by the three validators: an accepted value makes the Python function return None, a
  // refused one raises. The functions below capture it by value because they live on after this
  // call has returned; a reference to this local would dangle.
  auto refuse = [](const std::expected<void, A2aError>& verdict) {
    if (!verdict) raise_instance(a2a_validation_error(verdict.error()));
  };
  add_cached_function(a2a_validate_message_cell,
      module, "a2a_validate_message", [refuse](py::handle value) { refuse(a2a::validate_message(a2a_py_to_json(value))); },
      py::arg("value"),
      signature_doc("a2a_validate_message", "value",
                    "Checks a wire-shaped message; raises A2AValidationError naming every offending field.")
          .c_str());
  add_cached_function(a2a_validate_part_cell,
      module, "a2a_validate_part",
      [refuse](py::handle value) { refuse(a2a::validate_part(a2a_py_to_json(value), "part")); }, py::arg("value"),
      signature_doc("a2a_validate_part", "value",
                    "Checks a wire-shaped part; raises A2AValidationError naming every offending field.")
          .c_str());
  add_cached_function(a2a_validate_artifact_cell,
      module, "a2a_validate_artifact",
      [refuse](py::handle value) { refuse(a2a::validate_artifact(a2a_py_to_json(value))); }, py::arg("value"),
      signature_doc("a2a_validate_artifact", "value",
                    "Checks a wire-shaped artifact; raises A2AValidationError naming every offending field.")
          .c_str());
  add_cached_function(a2a_protocol_version_cell,
      module, "a2a_protocol_version", [] { return to_py_str(a2a::ProtocolVersion{}.display()); },
      signature_doc("a2a_protocol_version", "", "The A2A protocol version this build speaks, as Major.Minor.").c_str());
}

}  // namespace rudivir::python::a2a_area
