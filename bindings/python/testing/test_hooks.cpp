// _rudivir_testhooks: exposes the binding toolkit to the pytest suites, which
// check conversions, extraction wording, borrow flags, text signatures and the
// deferred release of references through it; also the binding's plain checks
// that no public class calls yet (endpoints, classification levels, model column
// names) and a failing execution store for a Runtime. Built only with the tests.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/durability/durability_error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/value.h"
#include "events/event_bus_error.h"
#include "model_field_name.h"
#include "runtime_object.h"
#include "stores/execution_store.h"
#include "toolkit/binding.h"
#include "toolkit/route_predicate.h"
#include "validation.h"

namespace rudivir::python {
namespace {

// Calls a route predicate made from `callable`, with the lock held or, when
// `unlocked`, from a thread that does not hold it.
bool route_predicate_call(py::handle callable, py::handle text, bool unlocked) {
  RoutePredicate predicate = make_route_predicate(callable);
  std::string input(extract_str(text));
  if (!unlocked) return predicate(input);
  bool answer = false;
  GilRelease release;
  std::thread([&] { answer = predicate(input); }).join();
  return answer;
}

// Raises the Python form of the bus error "bus shutdown".
void raise_event_bus_shutdown() { throw_python(python_error_of(events::EventBusError::shutdown())); }

std::string value_debug(py::handle object) { return py_any_to_json_value(object).debug(); }

py::object value_roundtrip(py::handle object) { return json_value_to_py(py_any_to_json_value(object)); }

std::string json_object_debug(py::handle dict) { return core::Value(py_dict_to_json_object(dict)).debug(); }
std::string value_map_debug(py::handle dict) { return core::Value(py_dict_to_value_map(dict)).debug(); }
py::dict json_object_roundtrip(py::handle dict) { return json_object_to_py_dict(py_dict_to_json_object(dict)); }

py::object value_from_json(py::handle text) { return json_value_to_py(unwrap(core::read_json_value(extract_str(text)))); }

// Nested one-element arrays built in C++, `depth` levels deep, handed to Python.
py::object nested_value(py::handle depth_arg) {
  auto depth = extract_int<std::size_t>(depth_arg);
  core::Value value(std::int64_t{0});
  for (std::size_t i = 0; i < depth; ++i) {
    core::ValueArray items;
    items.push_back(std::move(value));
    value = core::Value(std::move(items));
  }
  return json_value_to_py(value);
}

std::string plain_json_text(py::handle object) { return to_json(py_any_to_plain_json(object)); }
std::string plain_json_map_text(py::handle dict) { return to_json(PlainJson(py_dict_to_plain_json_map(dict))); }
py::object plain_roundtrip(py::handle object) { return plain_json_to_py(py_any_to_plain_json(object)); }
py::object plain_unsigned(py::handle number) {
  return plain_json_to_py(PlainJson::unsigned_integer(extract_u64(number)));
}
py::object plain_signed(py::handle number) { return plain_json_to_py(PlainJson::integer(extract_i64(number))); }
std::string plain_debug(py::handle object, py::handle alternate) {
  return debug_text(py_any_to_plain_json(object), extract_bool(alternate));
}
std::string value_to_plain_text(py::handle object) {
  return to_json(value_to_plain_json(py_any_to_json_value(object)));
}
std::string event_json_text(py::handle dict) { return core::to_json(py_to_event_json(dict)); }

// Extraction by kind, with the argument note when `name` is given.
py::object extract(py::handle kind_arg, py::handle object, py::handle name_arg) {
  std::string kind(extract_str(kind_arg));
  auto run = [&]() -> py::object {
    if (kind == "str") return to_py_str(extract_str(object));
    if (kind == "bool") return py::bool_(extract_bool(object));
    if (kind == "f64") return py::float_(extract_f64(object));
    if (kind == "i64") return py::int_(extract_i64(object));
    if (kind == "u64") return py::int_(extract_u64(object));
    if (kind == "i32") return py::int_(extract_int<std::int32_t>(object));
    if (kind == "u32") return py::int_(extract_int<std::uint32_t>(object));
    if (kind == "u8") return py::int_(extract_int<std::uint8_t>(object));
    if (kind == "dict") return extract_dict(object);
    if (kind == "list") return extract_list(object);
    if (kind == "optional_str") {
      auto text = extract_optional(object, [](py::handle h) { return extract_string(h); });
      return text ? py::object(to_py_str(*text)) : py::none();
    }
    throw_python(PyExc_ValueError, "unknown kind");
  };
  if (name_arg.is_none()) return run();
  std::string name(extract_str(name_arg));
  return argument(name, run);
}

// An object whose methods hold its borrow flag while they call back into Python.
struct BorrowProbe {
  BorrowFlag borrow;
};

// A class and a function bound the way every area binds them.
struct Signed {
  std::int64_t count = 0;
};

void warn(py::handle message) { py_warn(cached_module(PyModuleId::Warnings), extract_str(message), PyExc_DeprecationWarning); }

// Drops a reference to `object` on a thread that does not hold the interpreter
// lock; returns how many drops were queued right after.
std::size_t drop_on_other_thread(py::handle object) {
  PyRef ref(object);
  std::size_t queued = 0;
  {
    GilRelease unlocked;
    std::thread([&ref] { ref.reset(); }).join();
    queued = deferred_release_count();
  }  // taking the lock back drains the queue
  return queued;
}

std::size_t pending_releases() { return deferred_release_count(); }

// Starts `threads` native threads that each call `callable` `calls` times, taking the lock
// for every call, and joins them; returns each thread's results in order.
py::list call_on_native_threads(py::handle callable, py::handle threads_arg, py::handle calls_arg) {
  const auto threads = extract_int<std::size_t>(threads_arg);
  const auto calls = extract_int<std::size_t>(calls_arg);
  PyRef target(callable);
  std::vector<std::vector<PyRef>> results(threads);
  {
    GilRelease unlocked;
    std::vector<std::thread> started;
    for (std::size_t i = 0; i < threads; ++i) {
      started.emplace_back([&, i] {
        for (std::size_t c = 0; c < calls; ++c) {
          GilAcquire gil;
          PyObject* result = PyObject_CallNoArgs(target.get());
          if (result == nullptr) PyErr_Clear();
          results[i].push_back(PyRef::steal(result));
        }
      });
    }
    for (auto& t : started) t.join();
  }
  py::list out;
  for (auto& per_thread : results) {
    py::list row;
    for (auto& r : per_thread) row.append(r ? r.object() : py::none());
    out.append(row);
  }
  return out;
}

std::size_t thread_states() { return thread_state_count(); }

void sleep_unlocked(py::handle ms) {
  auto duration = std::chrono::milliseconds(extract_i64(ms));
  GilRelease unlocked;
  std::this_thread::sleep_for(duration);
}

// Runs `body` with every engine log event captured; appends (level, target,
// event, fields) tuples to `events` and returns the body's result.
py::object capture_logs(py::handle body, py::handle events) {
  auto sink = std::make_shared<core::CapturingLogSink>();
  auto previous_sink = core::set_log_sink(sink);
  auto previous_level = core::log_max_level();
  core::set_log_max_level(core::LogLevel::Trace);
  struct Restore {
    std::shared_ptr<core::LogSink> sink;
    core::LogLevel level;
    ~Restore() {
      core::set_log_max_level(level);
      core::set_log_sink(sink);
    }
  } restore{previous_sink, previous_level};
  py::object result = body();
  for (const core::OwnedLogEvent& event : sink->events()) {
    py::dict fields;
    for (const auto& field : event.fields) fields[to_py_str(field.key)] = to_py_str(event.field(field.key));
    events.attr("append")(py::make_tuple(to_py_str(core::log_level_name(event.level)), to_py_str(event.target),
                                         to_py_str(event.event), fields));
  }
  return result;
}

// An execution store that keeps nothing and refuses every terminal record with the
// given text (the Running row at the start of a run is accepted).
class TerminalRefusingStore final : public stores::ExecutionStore {
 public:
  explicit TerminalRefusingStore(std::string error) : error_(std::move(error)) {}

 protected:
  Op<void> do_record(stores::ExecutionRecord record) override {
    if (record.status == stores::ExecutionStatus::Running) co_return std::expected<void, core::DurabilityError>();
    co_return std::unexpected(core::DurabilityError::storage(error_));
  }
  Op<std::optional<stores::ExecutionRecord>> do_get(std::string) override {
    co_return std::optional<stores::ExecutionRecord>();
  }
  Op<std::vector<stores::ExecutionRecord>> do_search(stores::ExecutionQuery) override {
    co_return std::vector<stores::ExecutionRecord>();
  }
  Op<std::vector<stores::ExecutionRecord>> do_list_recent(std::size_t) override {
    co_return std::vector<stores::ExecutionRecord>();
  }
  Op<bool> do_delete(std::string) override { co_return false; }

 private:
  std::string error_;
};

// Attaches a TerminalRefusingStore to a Runtime made by the _rudivir module.
void attach_terminal_refusing_store(py::handle runtime, py::handle error) {
  auto& object = runtime.cast<RuntimeObject&>();
  std::string text(extract_str(error));
  ExclusiveBorrow borrow(object.borrow);
  object.engine->set_execution_store(std::make_shared<TerminalRefusingStore>(std::move(text)));
}

// The endpoint checks as the binding areas call them (ValueError on refusal).
void hook_validate_bind_address(py::handle addr) { validate_bind_address(extract_str(addr)); }
void hook_validate_allowed_origins(py::handle origins) {
  std::vector<std::string> texts;
  for (py::handle origin : extract_list(origins)) texts.emplace_back(extract_str(origin));
  validate_allowed_origins(texts);
}
int hook_parse_classification_level(py::handle text) {
  return static_cast<int>(py_parse_classification_level(extract_str(text)));
}

void hook_check_model_field_name(py::handle name, py::handle label) {
  check_model_field_name(extract_str(name), extract_str(label));
}

std::string render_error(py::handle exception) { return render_python_error(exception); }

ExceptionType hook_error{"HookError", "An exception type of the test hooks.", [] { return PyExc_ValueError; }};

// Used only by the test that creates it from many threads at once.
ExceptionType race_error{"RaceError", "Created under contention.", [] { return PyExc_Exception; }};
// A base the interpreter refuses.
ExceptionType broken_error{"BrokenError", "Never created.", [] { return Py_None; }};

std::string repr_sample() {
  ReprBuilder r("Sample");
  r.str("name", "a\"b\n").boolean("flag", true).floating("ratio", 0.5).raw("limit", debug_optional_int(3));
  r.raw("missing", debug_optional_float(std::nullopt));
  return r.finish();
}

}  // namespace

// The agent executor hooks (a2a_executor_hooks.cpp).
void add_a2a_executor_hooks(py::module_& m);
// The served A2A test service (a2a_service_hooks.cpp).
void add_a2a_service_hooks(py::module_& m);
// The list element steps (list_element_hooks.cpp).
void add_list_element_hooks(py::module_& m);
// The governed runtime's error conversions (governed_hooks.cpp).
void add_governed_hooks(py::module_& m);
// The language-model client's governance class and keep-alive server (llm_hooks.cpp).
void add_llm_hooks(py::module_& m);
void add_agent_hooks(py::module_& m);
// The tool hydrator, which the module hands no Python caller (tool_hydrator_hooks.cpp).
void add_tool_hydrator_hooks(py::module_& m);
// Signed trust records (qorv_record_hooks.cpp).
void add_qorv_record_hooks(py::module_& m);
// Engine state behind the trust classes (qorv_state_hooks.cpp).
void add_qorv_state_hooks(py::module_& m);
// The Python stream handler over a mock streaming run (stream_handler_hooks.cpp).
void add_stream_handler_hooks(py::module_& m);
// Trust-directory record classes read from a project's files (trust_directory_hooks.cpp).
void add_trust_directory_hooks(py::module_& m);
// A mock agent class for the streaming agent and journeys (agent_state_hooks.cpp).
void add_agent_state_hooks(py::module_& m);
// Orchestration records nothing in the module produces (orchestration_hooks.cpp).
void add_orchestration_hooks(py::module_& m);
// MetricsStore objects of applications and of given records (orlan_metrics_hooks.cpp).
void add_orlan_metrics_hooks(py::module_& m);
// ML engine pieces and the array borrow registry (ml_hooks.cpp).
void add_ml_hooks(py::module_& m);
// Probe classes on the ML class frame and hooks into estimator extraction (ml_frame_hooks.cpp).
void add_ml_frame_hooks(py::module_& m);
// Governance classes no public call returns (governance_hooks.cpp).
void add_governance_hooks(py::module_& m);
// Inference engines over the scripted mock backend (align_serving_hooks.cpp).
void add_align_serving_hooks(py::module_& m);

}  // namespace rudivir::python

PYBIND11_MODULE(_rudivir_testhooks, m) {
  using namespace rudivir::python;
  DocOptions options;
  m.def("route_predicate_call", &route_predicate_call, py::arg("callable"), py::arg("text"),
        py::arg("unlocked") = false);
  m.def("raise_event_bus_shutdown", &raise_event_bus_shutdown);
  m.def("value_debug", &value_debug);
  m.def("value_roundtrip", &value_roundtrip);
  m.def("json_object_debug", &json_object_debug);
  m.def("value_map_debug", &value_map_debug);
  m.def("json_object_roundtrip", &json_object_roundtrip);
  m.def("value_from_json", &value_from_json);
  m.def("nested_value", &nested_value);
  m.def("plain_json_text", &plain_json_text);
  m.def("plain_json_map_text", &plain_json_map_text);
  m.def("plain_roundtrip", &plain_roundtrip);
  m.def("plain_unsigned", &plain_unsigned);
  m.def("plain_signed", &plain_signed);
  m.def("plain_debug", &plain_debug, py::arg("object"), py::arg("alternate") = false);
  m.def("value_to_plain_text", &value_to_plain_text);
  m.def("event_json_text", &event_json_text);
  m.def("extract", &extract, py::arg("kind"), py::arg("object"), py::arg("name") = py::none());
  m.def("warn", &warn);
  m.def("drop_on_other_thread", &drop_on_other_thread);
  m.def("pending_releases", &pending_releases);
  m.def("call_on_native_threads", &call_on_native_threads);
  m.def("thread_states", &thread_states);
  m.def("sleep_unlocked", &sleep_unlocked);
  m.def("render_error", &render_error);
  m.def("validate_bind_address", &hook_validate_bind_address);
  m.def("validate_allowed_origins", &hook_validate_allowed_origins);
  m.def("parse_classification_level", &hook_parse_classification_level);
  m.def("check_model_field_name", &hook_check_model_field_name);
  m.def("attach_terminal_refusing_store", &attach_terminal_refusing_store, py::arg("runtime"), py::arg("error"));
  m.def("capture_logs", &capture_logs);
  m.def("repr_sample", &repr_sample);
  m.def("hook_error", [] { return hook_error.handle(); });
  m.def("race_error", [] { return race_error.handle(); });
  m.def("broken_error", [] { return broken_error.handle(); });
  add_a2a_executor_hooks(m);
  add_a2a_service_hooks(m);
  add_governed_hooks(m);
  add_llm_hooks(m);
  add_agent_hooks(m);
  add_tool_hydrator_hooks(m);
  add_list_element_hooks(m);
  add_qorv_record_hooks(m);
  add_qorv_state_hooks(m);
  add_stream_handler_hooks(m);
  add_trust_directory_hooks(m);
  add_agent_state_hooks(m);
  add_orchestration_hooks(m);
  add_orlan_metrics_hooks(m);
  add_ml_hooks(m);
  add_ml_frame_hooks(m);
  add_governance_hooks(m);
  add_align_serving_hooks(m);

  py::class_<BorrowProbe>(m, "BorrowProbe")
      .def(py::init<>())
      .def("read", [](BorrowProbe& self, py::handle callback) {
        SharedBorrow b(self.borrow);
        return callback();
      })
      .def("write", [](BorrowProbe& self, py::handle callback) {
        ExclusiveBorrow b(self.borrow);
        return callback();
      });

  py::class_<Signed>(m, "Signed", signature_doc("Signed", "count=0", "A class with a text signature.").c_str())
      .def(py::init([](py::handle count) {
             return Signed{argument("count", [&] { return extract_i64(count); })};
           }),
           py::arg("count") = 0, signature_doc("__init__", "self, count=0").c_str())
      .def_property_readonly("count", [](const Signed& s) { return s.count; });
  add_function(m, "signed_function", [](py::handle a, py::handle b) { return py::make_tuple(a, b); },
               py::arg("a"), py::arg("b") = py::none(),
               signature_doc("signed_function", "a, b=None", "Returns its arguments.").c_str());
}
