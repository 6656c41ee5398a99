// The value classes of TAOD runs: the settings of one run (TaodConfig), its result
// record (TaodResultWire) and the caller events of a streaming run (CallerEventWire).
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent_runs.h"
#include "toolkit/fast_method.h"
#include "core/json.h"
#include "core/json_text.h"
#include "toolkit/json_values.h"
#include "toolkit/sequence.h"

namespace rudivir::python::agent_runs {
namespace exec = morvel_executor_core;
namespace {

// Three Python classes are bound here with pybind11, each a thin struct around one engine value.
// Constructor arguments arrive as raw handles and pass through small helpers, so that a failed
// conversion is tied to its parameter name. Dict forms travel as JSON text both ways: from_dict
// writes the dict as text for the engine's reader, and to_dict parses the engine writer's text
// back. Events exist in two memory layouts, one from the static constructors and one from
// make_caller_event_wire, and event_dealloc tells them apart. The event class must be created
// before make_caller_event_wire runs, because that function reads the type pointer stored at
// creation.
struct ConfigObject {
  TaodSettings settings;
};
struct ResultWireObject {
  exec::TaodResultWire value;
};
struct EventWireObject {
  exec::CallerEventWire value;
};

// One slot per class, filled by the *_type functions further down. The `done` constructor and
// make_caller_event_wire read their class back from here.
ClassType config_class{"TaodConfig"};
ClassType result_wire_class{"TaodResultWire"};
ClassType event_wire_class{"CallerEventWire"};

std::optional<std::string> optional_text(const char* name, py::handle value) {
  return argument(name, [&] { return extract_optional(value, [](py::handle v) { return extract_string(v); }); });
}

std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// T sets the accepted range: iteration and token limits use 32 bits, while timeouts, durations and
// token counts use 64.
template <typename T>
T int_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_int<T>(value); });
}

// A Python dict as the JSON text the engine's record readers take; the conversion is the
// module's own (str keys only, other values as it decides).
std::string dict_json(py::handle d) {
  // Called for its check alone, under the parameter name "d"; the extracted result is dropped and
  // the conversion below works from the handle itself.
  argument("d", [&] { (void)extract_dict(d); });
  return core::to_json(core::Value(py_dict_to_json_object(d)));
}

// The wire form as a dict: the JSON object the writer makes, keys in ascending order.
py::object json_to_dict(const std::string& json) {
  // The text comes from the engine's own writer, so a parse failure here is a serialization error
  // and not bad caller input, and the message says so.
  auto parsed = core::JsonText::parse(json);
  if (!parsed) throw_python(PyExc_ValueError, "serialization failed: " + parsed.error().message);
  return json_value_to_py_object(*parsed);
}

// The defaults in the signature line are written by hand and repeat those given to py::arg_v in
// define_config (10 and 120, otherwise None). Change both together.
constexpr const char* kConfigDoc =
    "TaodConfig(model, max_iterations=10, timeout_secs=120, system_prompt=None, temperature=None, "
    "max_tokens=None, api_key=None, base_url=None)\n"
    "--\n"
    "\n"
    "The settings of one think-act-observe-decide run.\n"
    "\n"
    "timeout_secs bounds the whole run, not one model request: each request is capped by\n"
    "the client's own per-request timeout and retries, so long completions may need both\n"
    "raised. The values are checked when a run starts (an empty model, zero iterations or\n"
    "a zero timeout are refused there). api_key and base_url are handed to the client per\n"
    "request and are never shown.";

// Taking every parameter as py::handle makes pybind11 accept any object, so the type errors come
// from the helpers in the body and not from its generic overload message.
void define_config(py::class_<ConfigObject>& cls) {
  cls.def(py::init([](py::handle model, py::handle max_iterations, py::handle timeout_secs, py::handle system_prompt,
                      py::handle temperature, py::handle max_tokens, py::handle api_key, py::handle base_url) {
            ConfigObject object;
            TaodSettings& s = object.settings;
            // Fields convert one after another and the first failure throws. If both model and
            // timeout_secs are bad, the caller hears about model only.
            s.model = text_arg("model", model);
            s.max_iterations = int_arg<std::uint32_t>("max_iterations", max_iterations);
            s.timeout_secs = int_arg<std::uint64_t>("timeout_secs", timeout_secs);
            s.system_prompt = optional_text("system_prompt", system_prompt);
            // None skips the assignment and leaves the default of TaodSettings in place; the same
            // holds for max_tokens.
            if (!temperature.is_none()) s.temperature = argument("temperature", [&] { return extract_f64(temperature); });
            if (!max_tokens.is_none()) s.max_tokens = int_arg<std::uint32_t>("max_tokens", max_tokens);
            s.api_key = optional_text("api_key", api_key);
            s.base_url = optional_text("base_url", base_url);
            return object;
          }),
          py::arg("model"), py::arg_v("max_iterations", py::int_(10), "10"),
          py::arg_v("timeout_secs", py::int_(120), "120"), py::arg_v("system_prompt", py::none(), "None"),
          py::arg_v("temperature", py::none(), "None"), py::arg_v("max_tokens", py::none(), "None"),
          py::arg_v("api_key", py::none(), "None"), py::arg_v("base_url", py::none(), "None"));
  // The properties have no setters, so Python cannot alter a config once it is built. There is
  // none for api_key or base_url.
  cls.def_property_readonly("model", [](ConfigObject& self) { return to_py_str(self.settings.model); });
  cls.def_property_readonly("max_iterations", [](ConfigObject& self) { return self.settings.max_iterations; });
  cls.def_property_readonly("timeout_secs", [](ConfigObject& self) { return self.settings.timeout_secs; });
  // The return type is spelled out because the branches produce different things, None and a str.
  cls.def_property_readonly("system_prompt", [](ConfigObject& self) -> py::object {
    if (!self.settings.system_prompt) return py::none();
    return to_py_str(*self.settings.system_prompt);
  });
  // The key and the endpoint never appear here.
  cls.def("__repr__", [](ConfigObject& self) {
    // system_prompt, temperature and max_tokens are left out as well, so two configs with equal
    // reprs can still differ.
    ReprBuilder r("TaodConfig");
    r.str("model", self.settings.model);
    r.unsigned_integer("max_iterations", self.settings.max_iterations);
    r.unsigned_integer("timeout_secs", self.settings.timeout_secs);
    return r.finish();
  });
}

constexpr const char* kResultWireDoc =
    "TaodResultWire(final_response, iterations, tool_calls, elapsed_ms, prompt_tokens=0, completion_tokens=0)\n"
    "--\n"
    "\n"
    "The serialisable result of one TAOD run: the final response, the iterations run, the\n"
    "names of the tools called in order, the duration in milliseconds and the token counts.";

// The reference points into the Python object and is good only while that object lives. The cast
// throws for an object of another class, so callers check the type first.
exec::TaodResultWire& wire_of(py::handle object) { return py::cast<ResultWireObject&>(object).value; }

void define_result_wire(py::class_<ResultWireObject>& cls) {
  cls.def(py::init([](py::handle final_response, py::handle iterations, py::handle tool_calls, py::handle elapsed_ms,
                      py::handle prompt_tokens, py::handle completion_tokens) {
            exec::TaodResultWire w;
            w.final_response = text_arg("final_response", final_response);
            w.iterations = int_arg<std::uint32_t>("iterations", iterations);
            w.tool_calls = argument("tool_calls", [&] { return extract_str_sequence(tool_calls); });
            w.elapsed_ms = int_arg<std::uint64_t>("elapsed_ms", elapsed_ms);
            w.prompt_tokens = int_arg<std::uint64_t>("prompt_tokens", prompt_tokens);
            w.completion_tokens = int_arg<std::uint64_t>("completion_tokens", completion_tokens);
            return ResultWireObject{std::move(w)};
          }),
          py::arg("final_response"), py::arg("iterations"), py::arg("tool_calls"), py::arg("elapsed_ms"),
          py::arg_v("prompt_tokens", py::int_(0), "0"), py::arg_v("completion_tokens", py::int_(0), "0"));
  cls.def_property_readonly("final_response",
                            [](ResultWireObject& self) { return to_py_str(self.value.final_response); });
  cls.def_property_readonly("iterations", [](ResultWireObject& self) { return self.value.iterations; });
  // Each read builds a new list. Appending to the returned list leaves the record unchanged.
  cls.def_property_readonly("tool_calls", [](ResultWireObject& self) {
    py::list out;
    for (const auto& name : self.value.tool_calls) out.append(to_py_str(name));
    return out;
  });
  cls.def_property_readonly("elapsed_ms", [](ResultWireObject& self) { return self.value.elapsed_ms; });
  cls.def_property_readonly("prompt_tokens", [](ResultWireObject& self) { return self.value.prompt_tokens; });
  cls.def_property_readonly("completion_tokens", [](ResultWireObject& self) { return self.value.completion_tokens; });
  // signature_doc returns a temporary that is gone at the end of the statement; that is enough,
  // since pybind11 copies the doc text while it registers the method.
  cls.def("to_dict", [](ResultWireObject& self) { return json_to_dict(exec::to_json(self.value)); },
          signature_doc("to_dict", "$self", "The six fields as a new dict, keys in sorted order.").c_str());
  cls.def("to_json", [](ResultWireObject& self) { return to_py_str(exec::to_json(self.value)); },
          signature_doc("to_json", "$self", "Compact JSON text, keys in field order.").c_str());
  cls.def_static(
      "from_dict",
      [](py::handle d) {
        // Two stages can fail: dict_json raises its own errors for a bad argument or value, while
        // a dict that converts but does not fit the record ends in the ValueError below.
        auto read = exec::taod_result_wire_from_json(dict_json(d));
        if (!read) throw_python(PyExc_ValueError, "deserialization failed: " + read.error().message);
        return ResultWireObject{std::move(*read)};
      },
      py::arg("d"),
      signature_doc("from_dict", "d",
                    "A record from a dict: final_response, iterations, tool_calls and elapsed_ms are\n"
                    "required; the token counts default to 0; other keys are ignored.")
          .c_str());
  cls.def("__repr__", [](ResultWireObject& self) {
    const auto& w = self.value;
    ReprBuilder r("TaodResultWire");
    // The label is "response" although the property is final_response, and tool_calls gives the
    // number of names, not the names: a record with two calls shows 2.
    r.str("response", w.final_response);
    r.unsigned_integer("iterations", w.iterations);
    r.unsigned_integer("tool_calls", w.tool_calls.size());
    r.unsigned_integer("elapsed_ms", w.elapsed_ms);
    r.unsigned_integer("prompt_tokens", w.prompt_tokens);
    r.unsigned_integer("completion_tokens", w.completion_tokens);
    return r.finish();
  });
}

// No signature line here, unlike the other two classes: Python code cannot call this class to
// construct an event.
constexpr const char* kEventWireDoc =
    "Serializable mirror of CallerEvent for wire transport (SSE, WebSocket, gRPC).\n"
    "\n"
    "One event of a streaming agent run: text_delta, tool_call_start, tool_call_delta,\n"
    "tool_call_done, iteration_start, done, budget_exhausted or error (the last three end a\n"
    "stream). Built by the static constructors, by from_dict, or yielded by a\n"
    "CallerEventStream.";

// The variant's index selects the tag, so the tags array must keep the order of the variant's
// alternatives.
constexpr std::string_view tag_of(const exec::CallerEventWire& event) {
  return core::TaggedTraits<exec::CallerEventWire>::tags[event.index()];
}

// A finished run is held as a bare TaodResultWire, not as a struct of caller_event_wire. A new
// kind of event that ends a stream has to be added to this list, and must agree with the engine's
// is_terminal, which the stream itself uses.
bool terminal(const exec::CallerEventWire& event) {
  return std::holds_alternative<exec::TaodResultWire>(event) ||
         std::holds_alternative<exec::caller_event_wire::BudgetExhausted>(event) ||
         std::holds_alternative<exec::caller_event_wire::Error>(event);
}

// Separates two failures: an argument that is not text is reported under `name`, and text that is
// not valid JSON raises ValueError starting with `prefix`.
core::Value parse_json_arg(const char* name, py::handle text, const char* prefix) {
  // This is a view and not a copy, so `text` has to stay alive until the parse is done; the
  // caller's argument keeps it so.
  std::string_view json = argument(name, [&] { return extract_str(text); });
  auto parsed = core::read_json_value(json);
  if (!parsed) throw_python(PyExc_ValueError, std::string(prefix) + parsed.error().to_string());
  return std::move(*parsed);
}

// Six kinds have a static constructor. tool_call_delta and budget_exhausted, also named in the
// class doc, have none here.
void define_event_wire(py::class_<EventWireObject>& cls) {
  namespace w = exec::caller_event_wire;
  cls.def_static(
      "text_delta", [](py::handle text) { return EventWireObject{w::TextDelta{text_arg("text", text)}}; },
      py::arg("text"), signature_doc("text_delta", "text", "A fragment of answer text.").c_str());
  cls.def_static(
      "tool_call_start",
      [](py::handle name, py::handle id, py::handle arguments) {
        // Braced initialisers run left to right, so name is checked before id, and the JSON is
        // parsed only after both are accepted.
        w::ToolCallStart event{text_arg("name", name), text_arg("id", id), {}};
        event.arguments = parse_json_arg("arguments", arguments, "invalid JSON arguments: ");
        return EventWireObject{std::move(event)};
      },
      py::arg("name"), py::arg("id"), py::arg("arguments"),
      signature_doc("tool_call_start", "name, id, arguments", "The start of a tool call; arguments is JSON text.")
          .c_str());
  cls.def_static(
      "tool_call_done",
      [](py::handle name, py::handle id, py::handle result, py::handle is_error) {
        // The empty result and false are placeholders, overwritten below once each argument has
        // converted.
        w::ToolCallDone event{text_arg("name", name), text_arg("id", id), {}, false};
        event.result = parse_json_arg("result", result, "invalid JSON result: ");
        event.is_error = argument("is_error", [&] { return extract_bool(is_error); });
        return EventWireObject{std::move(event)};
      },
      py::arg("name"), py::arg("id"), py::arg("result"), py::arg("is_error"),
      signature_doc("tool_call_done", "name, id, result, is_error", "The end of a tool call; result is JSON text.")
          .c_str());
  cls.def_static(
      "iteration_start",
      [](py::handle iteration) { return EventWireObject{w::IterationStart{int_arg<std::uint32_t>("iteration", iteration)}}; },
      py::arg("iteration"), signature_doc("iteration_start", "iteration", "The start of a loop iteration.").c_str());
  cls.def_static(
      "done",
      [](py::handle result) {
        // Checked before wire_of so that a wrong object is reported against "result" instead of as
        // a failed pybind11 cast.
        argument("result", [&] { check_instance(result, result_wire_class.get(), "TaodResultWire"); });
        // wire_of yields an lvalue, so the record is copied into the event and the caller's
        // TaodResultWire stays usable and independent.
        return EventWireObject{wire_of(result)};
      },
      py::arg("result"), signature_doc("done", "result", "The final result of a run (a TaodResultWire).").c_str());
  cls.def_static(
      "error",
      [](py::handle message, py::handle code) {
        return EventWireObject{w::Error{text_arg("message", message), optional_text("code", code)}};
      },
      py::arg("message"), py::arg_v("code", py::none(), "None"),
      signature_doc("error", "message, code=None", "An error that ends the run; code is a short error class.").c_str());
  cls.def_static(
      "from_dict",
      [](py::handle d) {
        auto read = exec::caller_event_wire_from_json(dict_json(d));
        if (!read) throw_python(PyExc_ValueError, "deserialization failed: " + read.error().message);
        return EventWireObject{std::move(*read)};
      },
      py::arg("d"), signature_doc("from_dict", "d", "An event from its dict form (the key \"type\" selects it).").c_str());
  cls.def("to_dict", [](EventWireObject& self) { return json_to_dict(exec::to_json(self.value)); },
          signature_doc("to_dict", "$self", "The wire form as a new dict.").c_str());
  cls.def("to_json", [](EventWireObject& self) { return to_py_str(exec::to_json(self.value)); },
          signature_doc("to_json", "$self", "The wire form as compact JSON text, \"type\" first.").c_str());
  cls.def_property_readonly("event_type", [](EventWireObject& self) { return to_py_str(tag_of(self.value)); });
  // Only a TextDelta has text here. Other kinds give None, even an error event, whose message is
  // reached through to_dict or to_json.
  cls.def_property_readonly("text", [](EventWireObject& self) -> py::object {
    if (const auto* delta = std::get_if<w::TextDelta>(&self.value)) return to_py_str(delta->text);
    return py::none();
  });
  cls.def_property_readonly("is_terminal", [](EventWireObject& self) { return terminal(self.value); });
  cls.def_property_readonly("is_text_delta",
                            [](EventWireObject& self) { return std::holds_alternative<w::TextDelta>(self.value); });
  cls.def("__repr__", [](EventWireObject& self) {
    ReprBuilder r("CallerEventWire");
    // Only the kind is shown; the payload stays out of the repr.
    r.str("type", tag_of(self.value));
    return r.finish();
  });
}

}  // namespace

py::handle taod_config_type(py::module_ module) {
  return llm_area::builtins_class_type<ConfigObject>(config_class, module, "TaodConfig", kConfigDoc, define_config);
}

py::handle taod_result_wire_type(py::module_ module) {
  return llm_area::builtins_class_type<ResultWireObject>(result_wire_class, module, "TaodResultWire", kResultWireDoc,
                                                         define_result_wire);
}

namespace {

// A stream makes one event object per event: its value lives inside the object, after
// pybind11's instance record, so that an event is one allocation rather than two. The
// objects the static constructors make hold theirs in the usual holder.
constexpr std::size_t kInlineEventOffset =
    (sizeof(py::detail::instance) + alignof(EventWireObject) - 1) / alignof(EventWireObject) *
    alignof(EventWireObject);
// The offset is the record's size rounded up to the value's alignment: for a 56-byte record,
// alignment 8 gives 63 / 8 * 8 = 56 and alignment 16 gives 71 / 16 * 16 = 64. A rounded offset
// yields an aligned address only if the object itself starts on such a boundary, hence this limit.
static_assert(alignof(EventWireObject) <= 16, "the object allocator aligns to 16 bytes");

// Null until caller_event_wire_type has built the class. It holds no reference of its own.
PyTypeObject* event_type_object = nullptr;

// Pure address arithmetic: every event object has this room, but a value lives in it only if
// make_caller_event_wire built the object.
void* inline_event(PyObject* self) noexcept { return reinterpret_cast<char*>(self) + kInlineEventOffset; }

// Handles both layouts. An inline value is recognised by its address and destroyed in place, since
// it was never a separate allocation; a value made by a static constructor sits elsewhere and is
// left to value_dealloc.
void event_dealloc(PyObject* self) noexcept {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  // simple_layout is tested first because simple_value_holder shares a union with the other
  // layout's fields and means nothing under it.
  if (inst->simple_layout && inst->simple_value_holder[0] == inline_event(self)) {
    // Its holder is empty: whichever deallocation follows frees no value.
    static_cast<EventWireObject*>(inst->simple_value_holder[0])->~EventWireObject();
    // Cleared so that the teardown below does not see a pointer to a value already destroyed.
    inst->simple_value_holder[0] = nullptr;
  }
  value_dealloc<EventWireObject>(self);
}

}  // namespace

py::handle caller_event_wire_type(py::module_ module) {
  return event_wire_class.get_or_create([&] {
    DocOptions options;
    py::class_<EventWireObject> cls(module, "CallerEventWire", kEventWireDoc, py::is_final());
    define_event_wire(cls);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Room for an inline value, before any instance exists (the class is final).
    if (static_cast<std::size_t>(type->tp_basicsize) != sizeof(py::detail::instance)) {
      // The inline offset assumes that nothing follows the bare instance record. Anything extra,
      // such as the dict pointer that py::dynamic_attr adds, would be overwritten by the value, so
      // creating the class fails instead.
      py::pybind11_fail("CallerEventWire: unexpected instance layout");
    }
    // With an offset of 56 and a 40-byte value, each instance takes 96 bytes. Events from the
    // static constructors carry this room too, unused.
    type->tp_basicsize = static_cast<Py_ssize_t>(kInlineEventOffset + sizeof(EventWireObject));
    // Replaces the destructor the class was created with, so event_dealloc has to end with the
    // ordinary teardown for both layouts.
    type->tp_dealloc = &event_dealloc;
    // Stored after the size and destructor are set, since make_caller_event_wire allocates
    // straight from this type.
    event_type_object = type;
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Builds by hand what pybind11's cast would build, with the value inside the object. The caller
// must hold the interpreter lock, and caller_event_wire_type must have run before.
py::object make_caller_event_wire(exec::CallerEventWire event) {
  (void)event_wire_class.get();
  // Past the cast's type lookups and the instance registry: C++ never hands an event out by
  // reference, so nothing looks one up.
  PyTypeObject* type = event_type_object;
  // tp_alloc returns zeroed memory, so the fields of the record not set below start as zero or
  // null. The new reference passes to `object`, which frees the instance if a later step throws.
  auto object = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
  if (!object) throw py::error_already_set();
  auto* inst = reinterpret_cast<py::detail::instance*>(object.ptr());
  // The simple layout, as pybind11's own allocation sets it for a single-type class, with
  // an empty holder: the value is destroyed in place by event_dealloc.
  inst->simple_layout = true;
  // Must match the facts: the instance is not entered in pybind11's registry, so teardown must not
  // try to remove it.
  inst->simple_instance_registered = false;
  inst->owned = true;
  // Slot 0 holds the value pointer and the holder begins at slot 1. Its type has to be the class's
  // holder type, the default unique_ptr, because teardown destroys it as such.
  new (&inst->simple_value_holder[1]) std::unique_ptr<EventWireObject>();
  inst->simple_holder_constructed = true;
  // The pointer is stored only after the value is constructed. Should the move throw, slot 0 is
  // still null and event_dealloc does not destroy a value that never existed. This address is also
  // what event_dealloc compares against.
  inst->simple_value_holder[0] = new (inline_event(object.ptr())) EventWireObject{std::move(event)};
  return object;
}

bool is_taod_config(py::handle object) { return py::isinstance<ConfigObject>(object); }

// Refers into the config object, so copy the settings to keep them longer, as TaodRunner does. The
// cast throws for other objects; is_taod_config is the check to make first.
const TaodSettings& taod_settings_of(py::handle config) { return py::cast<ConfigObject&>(config).settings; }

}  // namespace rudivir::python::agent_runs
