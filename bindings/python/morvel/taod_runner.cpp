// TaodRunner and DelegateEngine: an Agent's client and tools run through the TAOD loop on
// the one process-wide TAOD runtime, to completion or as a CallerEventStream.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_runs.h"
#include "async_bridge.h"
#include "governance_engine/governance_engine.h"
#include "morvel/agent_memory.h"
#include "morvel_executor_core/caller_event_queue.h"
#include "morvel_executor_core/taod.h"
#include "morvel_executor_core/taod_stream.h"
#include "team_area.h"
#include "toolkit/fast_method.h"
#include "utf8/utf8.h"

namespace rudivir::python::agent_runs {
namespace exec = morvel_executor_core;
namespace asio = boost::asio;
namespace {

// ---- the agent slot ------------------------------------------------------------

struct AgentRecord {
  PyObject* type;  // kept for the process
  AgentReader reader;
};
std::vector<AgentRecord>& agent_records() {
  static auto* records = new std::vector<AgentRecord>();
  return *records;
}

const AgentRecord* agent_record_of(py::handle object) {
  for (const auto& record : agent_records()) {
    if (PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(record.type))) return &record;
  }
  return nullptr;
}

// ---- the shared runtime ----------------------------------------------------------

// Every run of every runner and delegate engine: threads start with the first run and
// the pool lives until the process ends (it is never shut down, so it is never joined
// from a thread of its own).
core::async::ThreadPoolHost& taod_host() {
  static const GuardedRuntime* runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-taod"));
  return runtime->get();
}

// The engine's loop uses a 64-bit nanosecond clock: a century is as long as any run waits.
std::chrono::nanoseconds run_timeout(std::uint64_t secs) {
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(secs, kLongest));
}

std::string type_name_or_unknown(py::handle object) {
  try {
    return type_name(object);
  } catch (py::error_already_set&) {
    PyErr_Clear();
    return "<unknown>";
  }
}

// The Agent a constructor keeps: the object itself, or the Agent its `native_agent` holds.
py::object resolve_agent_arg(py::handle object, const char* constructor) {
  if (is_agent(object)) return py::reinterpret_borrow<py::object>(object);
  PyObject* inner = PyObject_GetAttrString(object.ptr(), "native_agent");
  if (inner == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    throw_python(PyExc_TypeError, std::string(constructor) +
                                      " requires an Agent instance as the first argument, or an object exposing a "
                                      "`native_agent` attribute that is one (rudivir.morvel.BaseAgent does); got " +
                                      type_name_or_unknown(object));
  }
  py::object value = py::reinterpret_steal<py::object>(inner);
  if (is_agent(value)) return value;
  throw_python(PyExc_TypeError, std::string(constructor) +
                                    " requires an Agent instance as the first argument; the object passed exposes "
                                    "`native_agent` but it is a " +
                                    type_name_or_unknown(value) + ", not an Agent");
}

// Mock clients make no egress: the posture exempts them.
bool is_mock(const llm_area::ClientHandles& client) { return client.client && client.client->mock; }

std::optional<bool> optional_bool(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_bool(value); });
}

std::string goal_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// ---- runs ------------------------------------------------------------------------

// The loop with its own runner; an exception out of a tool or a hook becomes the run's
// error, as the streaming run reports it, instead of crossing into Python as a crash.
asio::awaitable<std::expected<exec::TaodResult, morvel::MorvelError>> guarded_run(exec::TaodRunner runner,
                                                                                 std::string goal) {
  std::string panic;
  try {
    co_return co_await exec::taod_run(runner, std::move(goal));
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown panic in TAOD run";
  }
  co_return std::unexpected(morvel::MorvelError{morvel::MorvelError::Kind::Stream, "task panicked: " + panic});
}

py::dict result_dict(const exec::TaodResult& result) {
  py::dict out;
  out["response"] = to_py_str(result.final_response);
  out["iterations"] = result.iterations;
  py::list tools;
  for (const auto& name : result.tool_calls) tools.append(to_py_str(name));
  out["tool_calls_made"] = tools;
  out["duration_ms"] =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count());
  return out;
}

py::dict run_to_completion(exec::TaodRunner runner, std::string goal, std::string_view prefix) {
  // On a plain thread the loop is driven right here (its model calls and tools keep to the
  // run's own executor), sparing two thread hand-offs per run; inside a runtime it goes
  // to the shared runtime. Python tools run on the blocking pool either way: a tool's
  // deadline is a timer of the loop, which must stay free to fire while the tool runs (a
  // tool past it finishes on its own thread, its result discarded), as in a stream.
  auto outcome = [&] {
    team_area::OffloadPythonCalls offload(team_area::OffloadMode::Always);
    GilRelease release;
    return bridge_drive_here(taod_host(), guarded_run(std::move(runner), std::move(goal)));
  }();
  if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
  if (!*outcome) throw_python(PyExc_RuntimeError, std::string(prefix) + outcome->error().message());
  return result_dict(**outcome);
}

// ---- CallerEventStream -----------------------------------------------------------

struct StreamObject {
  std::shared_ptr<exec::CallerEventQueue> queue;
  std::atomic<bool> finished{false};
  // Events taken from the queue in one go (taken[next..] not yet handed out), an empty
  // buffer for the next wait, and whether close() was called; touched only with the
  // interpreter lock held, so the consumers of one stream share them. The buffers go back
  // to the queue, cleared, so a batch never allocates.
  std::vector<exec::CallerEvent> taken;
  std::size_t next = 0;
  std::vector<exec::CallerEvent> spare;
  bool closed = false;

  StreamObject() = default;
  StreamObject(StreamObject&& other) noexcept
      : queue(std::move(other.queue)),
        finished(other.finished.load()),
        taken(std::move(other.taken)),
        next(other.next),
        spare(std::move(other.spare)),
        closed(other.closed) {}
  ~StreamObject() {
    finished.store(true);
    if (queue) queue->close_receiver();
  }

  bool has_taken() const noexcept { return next < taken.size(); }
};

ClassType stream_class{"CallerEventStream"};

// One event, waiting in slices of 100 ms with the interpreter lock released so that
// signal handlers run and close() from another thread takes effect. Events are taken from
// the queue a batch at a time: one lock and at most one wake-up of the run per batch.
// A null object at the end.
py::object stream_next(StreamObject& self) {
  using Status = exec::CallerEventQueue::TakeStatus;
  constexpr std::size_t kBatch = exec::CallerEventQueue::kCapacity;
  for (;;) {
    if (self.closed) return py::object();
    // Events taken before the terminal one are still handed out after it (to the consumers
    // that did not get it); nothing is taken from the queue after it.
    if (self.has_taken()) {
      exec::CallerEvent& event = self.taken[self.next++];
      if (exec::is_terminal(event)) self.finished.store(true);
      exec::CallerEventWire wire = exec::to_wire(std::move(event));
      if (self.next == self.taken.size()) {
        self.taken.clear();
        self.next = 0;
      }
      return make_caller_event_wire(std::move(wire));
    }
    if (self.finished.load()) return py::object();
    // Events already queued are taken at once: the queue's lock is never held across a
    // wait, so taking it with the interpreter lock held cannot stall another thread.
    self.taken.clear();
    self.next = 0;
    Status status = self.queue->take_many(self.taken, kBatch);
    if (status == Status::TimedOut) {
      std::vector<exec::CallerEvent> waited = std::move(self.spare);
      waited.clear();
      {
        GilRelease release;
        status = self.queue->take_many(waited, kBatch,
                                       std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      }
      if (!self.has_taken()) {
        self.taken.swap(waited);
        self.next = 0;
      } else {
        // Another consumer took later events meanwhile: these go before them.
        self.taken.insert(self.taken.begin() + static_cast<std::ptrdiff_t>(self.next),
                          std::make_move_iterator(waited.begin()), std::make_move_iterator(waited.end()));
      }
      waited.clear();
      if (waited.capacity() > self.spare.capacity()) self.spare = std::move(waited);
    }
    switch (status) {
      case Status::Event:
        break;
      case Status::Ended:
        if (!self.has_taken()) {
          self.finished.store(true);
          return py::object();
        }
        break;
      case Status::TimedOut:
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        break;
    }
  }
}

// The iterator slot: `for event in stream` calls it directly, past the method-call
// machinery. The end is a null result with no error set.
PyObject* stream_iternext(PyObject* self) noexcept {
  PyObject* out = nullptr;
  (void)run_guarded([&] {
    // The slot belongs to this final class: the instance needs no type lookup.
    StreamObject* stream = cpp_self<StreamObject>(self);
    out = stream_next(stream ? *stream : py::cast<StreamObject&>(py::handle(self))).release().ptr();
  });
  return out;
}

void stream_close(StreamObject& self) {
  self.finished.store(true);
  self.closed = true;
  self.taken.clear();
  self.next = 0;
  GilRelease release;
  self.queue->close_receiver();
}

constexpr const char* kStreamDoc =
    "An iterator of CallerEventWire events from a TAOD streaming run.\n"
    "\n"
    "Each call to __next__ blocks until the next event arrives (other threads and signal\n"
    "handlers keep running meanwhile); iteration stops after a terminal event (done,\n"
    "budget_exhausted or error). Several threads may consume one stream: each event goes\n"
    "to exactly one of them. Use it as a context manager to close it on exit.";

py::handle stream_type(py::module_ module) {
  return stream_class.get_or_create([&] {
    DocOptions options;
    py::class_<StreamObject> cls(module, "CallerEventStream", kStreamDoc, py::is_final());
    cls.def("__iter__", [](py::object self) { return self; });
    cls.def("__next__", [](StreamObject& self) {
      py::object event = stream_next(self);
      if (!event) throw py::stop_iteration();
      return event;
    });
    cls.def("close", &stream_close,
            signature_doc("close", "$self",
                          "Stop consuming events and disconnect the forwarding channel.\n\n"
                          "This does not claim that an already-running Python tool was cancelled.\n"
                          "Repeated close is safe.")
                .c_str());
    cls.def("__enter__", [](py::object self) { return self; },
            signature_doc("__enter__", "$self", "Context manager entry; returns the stream itself.").c_str());
    cls.def(
        "__exit__",
        [](StreamObject& self, py::handle, py::handle, py::handle) {
          stream_close(self);
          return false;
        },
        py::arg_v("_exc_type", py::none(), "None"), py::arg_v("_exc_val", py::none(), "None"),
        py::arg_v("_exc_tb", py::none(), "None"),
        signature_doc("__exit__", "$self, _exc_type=None, _exc_val=None, _exc_tb=None",
                      "Context manager exit \xe2\x80\x94 closes the stream.")
            .c_str());
    cls.def("__repr__", [](StreamObject& self) {
      return std::string("CallerEventStream(finished=") + (self.finished.load() ? "true" : "false") + ")";
    });
    // Defining __next__ installed the generic slot that looks the method up on every call.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_iternext = &stream_iternext;
    PyType_Modified(type);
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Starts the loop and its forwarder on the shared runtime and returns the stream at once.
py::object start_stream(exec::TaodRunner runner, std::string goal) {
  (void)stream_class.get();
  // Python sees the done event's wire form only: the run frees its tool call records.
  auto queue = std::make_shared<exec::CallerEventQueue>(false);
  auto& host = taod_host();
  exec::run_stream_into(std::move(runner), std::move(goal), host.make_strand(), queue);
  auto object = std::make_unique<StreamObject>();
  object->queue = std::move(queue);
  return py::cast(std::move(object));
}

// ---- TaodRunner --------------------------------------------------------------------

struct RunnerObject {
  TaodSettings settings;
  py::object agent;  // the resolved Agent
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance;
  BorrowFlag borrow;
};

ClassType runner_class{"TaodRunner"};

// The loop's configuration for one run of `self`: the runner's settings, the agent's
// client and tools, a memory of its own, and the governance that applies: the runner's
// pair, else the agent's, else the client's (one judgement per effect either way).
exec::TaodRunner runner_for(RunnerObject& self) {
  AgentRunSource source = read_agent(self.agent);
  exec::TaodRunner runner;
  const TaodSettings& s = self.settings;
  runner.config.model = s.model;
  runner.config.max_iterations = s.max_iterations;
  runner.config.timeout = run_timeout(s.timeout_secs);
  runner.config.system_prompt = s.system_prompt;
  runner.config.temperature = s.temperature;
  runner.config.max_tokens = s.max_tokens;
  runner.config.api_key = s.api_key;
  runner.config.base_url = s.base_url;
  runner.client = source.client.client;
  if (source.tools) runner.tools = source.tools;
  runner.memory = std::make_shared<morvel::SessionMemory>();
  runner.interceptor = self.governance ? self.governance
                       : source.governance ? source.governance
                                           : source.client.governance;
  return runner;
}

constexpr const char* kRunnerDoc =
    "TaodRunner(agent, config, governance=None, role_address=None, ungoverned=None)\n"
    "--\n"
    "\n"
    "Runs the think-act-observe-decide loop for an Agent's client and tools with the\n"
    "settings of a TaodConfig, to completion (run) or as a stream of caller events\n"
    "(run_stream). Every run has a memory of its own; all runs share one runtime.\n"
    "\n"
    "Governance: the runner's (governance, role_address) pair judges every model call,\n"
    "tool call and memory write; without one, the agent's governance or its client's\n"
    "does. While the governance-required posture is active, a runner over a real,\n"
    "ungoverned client needs a pair or ungoverned=True.\n"
    "\n"
    "Raises:\n"
    "    TypeError: agent is not an Agent (nor exposes one as native_agent), config is\n"
    "        not a TaodConfig, governance is not a ZelkGovernanceEngine.\n"
    "    ValueError: a bad governance pair, or the posture refuses.";

void define_runner(py::class_<RunnerObject>& cls) {
  cls.def(py::init([](py::handle agent, py::handle config, py::handle governance, py::handle role_address,
                      py::handle ungoverned) {
            argument("config", [&] {
              if (!is_taod_config(config)) throw_not_instance(config, "TaodConfig");
            });
            auto engine = governance_engine::engine_argument("governance", governance);
            std::optional<std::string> role;
            if (!role_address.is_none()) role = argument("role_address", [&] { return extract_string(role_address); });
            std::optional<bool> opt_out = optional_bool("ungoverned", ungoverned);

            py::object resolved = resolve_agent_arg(agent, "TaodRunner");
            AgentRunSource source = read_agent(resolved);
            if (engine && opt_out == true) {
              throw_python(PyExc_ValueError, "cannot pass both ungoverned=True and a (governance, role_address) pair");
            }
            auto pair = llm_area::validate_governance_role_pair(governance, role);
            const bool governed = pair || source.governance || source.client.governance;
            llm_area::check_governance_required(opt_out, governed, is_mock(source.client), "TaodRunner(...)");
            auto object = std::make_unique<RunnerObject>();
            object->settings = taod_settings_of(config);
            object->agent = std::move(resolved);
            object->governance = std::move(pair);
            return object;
          }),
          py::arg("agent"), py::arg("config"), py::arg_v("governance", py::none(), "None"),
          py::arg_v("role_address", py::none(), "None"), py::arg_v("ungoverned", py::none(), "None"));
  cls.def(
      "run",
      [](RunnerObject& self, py::handle goal) {
        SharedBorrow borrow(self.borrow);
        std::string text = goal_arg("goal", goal);
        return run_to_completion(runner_for(self), std::move(text), "TAOD run failed: ");
      },
      py::arg("goal"),
      signature_doc("run", "$self, goal",
                    "Runs the loop on `goal` to completion (the interpreter lock is released) and\n"
                    "returns a dict with response, iterations, tool_calls_made and duration_ms.\n\n"
                    "Raises RuntimeError \"TAOD run failed: ...\" when the run fails.")
          .c_str());
  cls.def(
      "run_stream",
      [](RunnerObject& self, py::handle goal) {
        SharedBorrow borrow(self.borrow);
        std::string text = goal_arg("goal", goal);
        return start_stream(runner_for(self), std::move(text));
      },
      py::arg("goal"),
      signature_doc("run_stream", "$self, goal",
                    "Starts the loop on `goal` in the background and returns its CallerEventStream at\n"
                    "once; failures of the run arrive as an error event.")
          .c_str());
  cls.def("__repr__", [](RunnerObject& self) {
    ReprBuilder r("TaodRunner");
    r.str("model", self.settings.model);
    r.unsigned_integer("max_iterations", self.settings.max_iterations);
    return r.finish();
  });
}

// ---- DelegateEngine ----------------------------------------------------------------

struct DelegateObject {
  py::object agent;
  llm_area::ClientHandles client;
  BorrowFlag borrow;
};

ClassType delegate_class{"DelegateEngine"};

constexpr std::string_view kDelegateWarning =
    "rudivir.DelegateEngine runs the TAOD loop UNGOVERNED (no egress interceptor) and is deprecated; use "
    "rudivir.GovernedAgentRuntime for the governed path (spine-adjudicated, fail-closed egress).";

// The delegate's loop: the agent configuration's settings with a fixed 120 s limit, the
// engine's client (with the hook it was built with), the agent's tools.
exec::TaodRunner delegate_runner_for(DelegateObject& self) {
  AgentRunSource source = read_agent(self.agent);
  exec::TaodRunner runner;
  runner.config.model = source.model.value_or("default");
  runner.config.max_iterations = source.max_iterations;
  runner.config.timeout = std::chrono::seconds(120);
  runner.config.system_prompt = source.system_prompt;
  runner.config.temperature = source.temperature;
  runner.config.max_tokens = source.max_tokens;
  runner.client = self.client.client;
  if (source.tools) runner.tools = source.tools;
  runner.memory = std::make_shared<morvel::SessionMemory>();
  runner.interceptor = self.client.governance;
  return runner;
}

std::string delegate_model(DelegateObject& self) { return read_agent(self.agent).resolved_model; }

constexpr const char* kDelegateDoc =
    "DelegateEngine(agent, llm_client, governed=False, ungoverned=None)\n"
    "--\n"
    "\n"
    "Deprecated: runs an Agent's tools through the TAOD loop with an explicitly chosen\n"
    "LlmClient, to completion (run) or as a stream of caller events (run_stream). It has no\n"
    "governance of its own (governed=True is refused) and warns on every construction; use\n"
    "GovernedAgentRuntime for governed execution. The loop takes the agent configuration's\n"
    "settings (model \"default\" when it has none) and a fixed 120 s limit.";

void define_delegate(py::class_<DelegateObject>& cls) {
  cls.def(py::init([](py::handle agent, py::handle llm_client, py::handle governed, py::handle ungoverned) {
            auto client = argument("llm_client", [&] {
              auto handle = llm_area::client_handles(llm_client);
              if (!handle) throw_not_instance(llm_client, "LlmClient");
              return *handle;
            });
            const bool wants_governed = argument("governed", [&] { return extract_bool(governed); });
            std::optional<bool> opt_out = optional_bool("ungoverned", ungoverned);
            warn_deprecated(kDelegateWarning);
            if (wants_governed) {
              throw_python(PyExc_ValueError,
                           "rudivir.DelegateEngine cannot run governed -- it has no egress interceptor; governed=True "
                           "is refused fail-closed. Use rudivir.GovernedAgentRuntime for spine-adjudicated, "
                           "fail-closed governed execution.");
            }
            py::object resolved = resolve_agent_arg(agent, "DelegateEngine");
            llm_area::check_governance_required(opt_out, false, is_mock(client), "DelegateEngine(...)");
            auto object = std::make_unique<DelegateObject>();
            object->agent = std::move(resolved);
            object->client = std::move(client);
            return object;
          }),
          py::arg("agent"), py::arg("llm_client"), py::arg_v("governed", py::bool_(false), "False"),
          py::arg_v("ungoverned", py::none(), "None"));
  cls.def(
      "run",
      [](DelegateObject& self, py::handle prompt) {
        SharedBorrow borrow(self.borrow);
        std::string text = goal_arg("prompt", prompt);
        return run_to_completion(delegate_runner_for(self), std::move(text), "DelegateEngine run failed: ");
      },
      py::arg("prompt"),
      signature_doc("run", "$self, prompt",
                    "Runs the loop on `prompt` to completion and returns the result dict.\n\n"
                    "Raises RuntimeError \"DelegateEngine run failed: ...\" when the run fails.")
          .c_str());
  cls.def(
      "run_stream",
      [](DelegateObject& self, py::handle prompt) {
        SharedBorrow borrow(self.borrow);
        std::string text = goal_arg("prompt", prompt);
        return start_stream(delegate_runner_for(self), std::move(text));
      },
      py::arg("prompt"),
      signature_doc("run_stream", "$self, prompt", "Starts the loop on `prompt` and returns its CallerEventStream.")
          .c_str());
  cls.def_property_readonly("model", [](DelegateObject& self) { return to_py_str(delegate_model(self)); });
  // The delegate never installs governance of its own; a governed client keeps its hook.
  cls.def_property_readonly("is_governed", [](DelegateObject&) { return false; });
  cls.def("__repr__", [](DelegateObject& self) {
    std::string model;
    try {
      model = delegate_model(self);
    } catch (py::error_already_set&) {
      PyErr_Clear();
      model = "<unknown>";
    }
    ReprBuilder r("DelegateEngine");
    r.str("model", model);
    r.boolean("governed", false);
    return r.finish();
  });
}

}  // namespace

void record_agent_class(py::handle type, AgentReader reader) {
  for (auto& record : agent_records()) {
    if (record.type == type.ptr()) {
      record.reader = reader;
      return;
    }
  }
  agent_records().push_back({type.inc_ref().ptr(), reader});
}

bool is_agent(py::handle object) { return agent_record_of(object) != nullptr; }

AgentRunSource read_agent(py::handle agent) {
  const AgentRecord* record = agent_record_of(agent);
  if (record == nullptr) throw_not_instance(agent, "Agent");
  return record->reader(agent);
}

py::handle taod_runner_type(py::module_ module) {
  return llm_area::builtins_class_type<RunnerObject>(runner_class, module, "TaodRunner", kRunnerDoc, define_runner);
}

py::handle caller_event_stream_type(py::module_ module) { return stream_type(module); }

py::handle delegate_engine_type(py::module_ module) {
  return llm_area::builtins_class_type<DelegateObject>(delegate_class, module, "DelegateEngine", kDelegateDoc,
                                                       define_delegate);
}

}  // namespace rudivir::python::agent_runs
