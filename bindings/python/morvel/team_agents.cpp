// Teams of Python callables: the worker around one callable, the supervisor that hands a
// task to one of its workers, the routing-strategy value, and the ensemble and map-reduce
// teams that run every worker on one input and fold the answers with a reducer.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/debug_text.h"
#include "governance_area.h"
#include "llm_area.h"
#include "morvel_agents/orchestration/agent_common.h"
#include "morvel_agents/orchestration/supervisor.h"
#include "agent_area.h"
#include "team_area.h"
#include "toolkit/python_calls.h"
#include "toolkit/sequence.h"

namespace rudivir::python::team_area {

namespace {

using morvel::AgentResult;
using morvel::MorvelError;
using morvel_agents::AgentOutcome;

// The mode of the innermost OffloadPythonCalls scope alive on this thread.
thread_local std::optional<OffloadMode> offload_python_calls;

// Gives failures of Python callbacks one error kind, for workers and reducers alike.
MorvelError tool_error(std::string text) { return MorvelError{MorvelError::Kind::ToolExecution, std::move(text)}; }

// "TypeError: 'int' object cannot be converted to 'str'", the text of a refused result.
std::string not_a_str(py::handle object) {
  return "TypeError: '" + type_name(object) + "' object cannot be converted to 'str'";
}

// Held through shared_ptr to const: an agent and a call still running on the pool can share one
// target, and the last holder drops it.
struct PythonCallable {
  PyRef callable;  // dropped only under the interpreter lock (PyRef defers otherwise)
};

// Runs the callable on the current thread and turns each Python outcome into a value: a str result
// becomes the text, while a raised exception or another result type becomes a ToolExecution error.
// Python exceptions therefore do not travel through the coroutines above it.
std::expected<std::string, MorvelError> call_with_text(const PythonCallable& target, const std::string& input) {
  // The lock is taken before the try block, so result and the caught error are both released while
  // it is held. Acquisition can fail, which is reported as shutdown instead of touching the
  // interpreter.
  auto gil = GilAcquire::try_acquire();
  if (!gil) return std::unexpected(tool_error("Python callback failed: the Python interpreter is shutting down"));
  try {
    py::object result = call_with(target.callable.object(), {to_py_str(input)});
    // No conversion with str() is attempted: a callback that returns 5 fails with a message naming
    // the type 'int'.
    if (!PyUnicode_Check(result.ptr())) return std::unexpected(tool_error("callback must return str: " + not_a_str(result)));
    // The text is copied into a std::string here, since what extract_str gives refers to the
    // Python object, which goes away on return.
    return std::string(extract_str(result));
  } catch (py::error_already_set& error) {
    // Rendered while the lock is held and the exception object is still at hand.
    std::string text = render_python_error(error.value());
    // Restoring puts the exception back into the interpreter's error indicator and the clear after
    // it empties the indicator, so no pending error leaks into the next Python call on this
    // thread.
    error.restore();
    PyErr_Clear();
    return std::unexpected(tool_error("Python callback failed: " + std::move(text)));
  }
}

// Passes an error through and wraps a text as a result of one iteration with a new session id, so
// each call counts as its own session. The remaining fields keep their defaults.
AgentOutcome callable_outcome(std::expected<std::string, MorvelError> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  AgentResult result;
  result.response = std::move(*text);
  result.session_id = morvel_agents::fresh_session_id();
  result.iterations = 1;
  return result;
}

// Adapts a Python callable to the agent interface used by workers and teams. run picks between a
// direct call and a placed one, and both end in call_with_text and callable_outcome.
class PythonCallableAgent final : public morvel::BaseAgent {
 public:
  PythonCallableAgent(std::string name, std::string description, std::shared_ptr<const PythonCallable> callable)
      : name_(std::move(name)), description_(std::move(description)), callable_(std::move(callable)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Result run(std::string input) override {
    // The caller's own thread drives the loop and no offload scope is active, so the call runs
    // right here and blocks the loop until it returns.
    if (python_calls_inline()) co_return callable_outcome(call_with_text(*callable_, input));
    // Shared with the lambda, because a call that was abandoned may still be running after this
    // coroutine is gone and needs a live place to write. The outer optional stays empty until the
    // call has run.
    auto outcome = std::make_shared<std::optional<std::expected<std::string, MorvelError>>>();
    // The lambda holds its own reference to the callable and owns the input, so it depends on
    // neither this agent nor the coroutine frame.
    auto running = run_python_call(name_, [callable = callable_, input = std::move(input), outcome] {
      outcome->emplace(call_with_text(*callable, input));
    });
    auto refused = co_await std::move(running);
    // A reason means the call did not complete for this waiter. The empty slot is checked as well,
    // so the double dereference below is reached only with a stored result.
    if (refused || !*outcome) {
      co_return std::unexpected(tool_error("Python callback failed: " + refused.value_or("the call did not run")));
    }
    co_return callable_outcome(std::move(**outcome));
  }

 private:
  std::string name_;
  std::string description_;
  // Copied into each placed call, which keeps the Python callable alive for a call that outlasts
  // the agent.
  std::shared_ptr<const PythonCallable> callable_;
};

// ---- worker ----------------------------------------------------------------------------

struct WorkerObject {
  std::shared_ptr<morvel_agents::WorkerAgent> worker;
};

ClassType worker_class{"WorkerAgent"};

// Runs of workers started inside a runtime go here; its threads start on first use and it
// lives as long as the process.
GuardedRuntime& worker_runtime() {
  // Created once, on first use, and never deleted, so no destructor of it runs during process
  // exit. C++ makes concurrent first calls wait for a single initialization.
  static auto* runtime = new GuardedRuntime(team_runtime("rudivir-worker"));
  return *runtime;
}

// Names for the repr only; the status property uses worker_status_name instead. Any value other
// than Idle and Working prints as "Failed".
std::string status_variant(morvel_agents::WorkerStatus status) {
  switch (status) {
    case morvel_agents::WorkerStatus::Idle: return "Idle";
    case morvel_agents::WorkerStatus::Working: return "Working";
    default: return "Failed";
  }
}

// Keeps None and "" apart: None gives nullopt, an empty str gives an engaged empty string.
std::optional<std::string> optional_text(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_string(value); });
}

std::string text(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Checks the governance argument before it converts the role. Whether the two fit together is
// settled later by validate_governance_role_pair, once the other arguments have been read.
std::optional<std::string> role_argument(py::handle governance, py::handle role_address) {
  llm_area::check_governance_argument(governance);
  return optional_text("role_address", role_address);
}

// Capabilities "search" and "math" give "Handles tasks involving: search, math". None and an empty
// list both give "worker agent".
std::string default_description(const std::optional<std::vector<std::string>>& capabilities) {
  if (capabilities && !capabilities->empty()) {
    std::string joined;
    for (const auto& capability : *capabilities) {
      if (!joined.empty()) joined += ", ";
      joined += capability;
    }
    return "Handles tasks involving: " + joined;
  }
  return "worker agent";
}

// Turns an engine error into a Python RuntimeError; the prefix tells which kind of agent failed.
[[noreturn]] void raise_run_failure(std::string_view prefix, const MorvelError& error) {
  throw_python(PyExc_RuntimeError, std::string(prefix) + error.message());
}

// Construction goes from arguments to callable, to inner agent, to engine worker. The Python class
// itself keeps only the finished worker.
void define_worker(py::class_<WorkerObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle callback, py::handle capabilities, py::handle description,
                      py::handle governance, py::handle role_address) {
            // The arguments are converted one at a time, roughly in signature order, before the
            // engine worker is built, so a bad argument raises before there is anything to undo.
            std::string worker_name = text("name", name);
            std::optional<std::vector<std::string>> caps;
            if (!capabilities.is_none()) caps = argument("capabilities", [&] { return extract_str_sequence(capabilities); });
            std::optional<std::string> given = optional_text("description", description);
            std::optional<std::string> role = role_argument(governance, role_address);
            // A given description wins even when it is empty; only None falls back to the text
            // made from the capabilities, which are not stored in any other form.
            std::string described = given ? *given : default_description(caps);
            auto callable = std::make_shared<const PythonCallable>(PythonCallable{PyRef(callback)});
            // The inner agent and the worker around it carry the same name, so messages from
            // either layer point to the same worker.
            auto inner = std::make_shared<PythonCallableAgent>(worker_name, described, std::move(callable));
            auto worker = morvel_agents::WorkerAgent::create(worker_name, std::move(inner));
            // The engine may refuse the worker; its reason surfaces as a ValueError, and the
            // object is not created.
            if (!worker) throw_python(PyExc_ValueError, "invalid worker: " + worker.error().message());
            (*worker)->with_governance(llm_area::validate_governance_role_pair(governance, role));
            return WorkerObject{std::move(*worker)};
          }),
          py::arg("name"), py::arg("callback"), py::arg("capabilities") = py::none(),
          py::arg("description") = py::none(), py::arg("governance") = py::none(),
          py::arg("role_address") = py::none());
  cls.def(
      "run",
      [](const WorkerObject& self, py::handle input, py::handle input_text) {
        // Resolved before any work is started, so a missing or doubled input costs no run.
        std::string task = resolve_input("WorkerAgent.run", input, input_text);
        // Uses the process-wide worker runtime instead of one per object, unlike supervisors and
        // teams, which own theirs.
        auto outcome = drive_team_work(worker_runtime(), self.worker->run(std::move(task)));
        if (!outcome) raise_run_failure("worker run failed: ", outcome.error());
        return agent_area::agent_result_fields(*outcome);
      },
      py::arg("input") = py::none(), py::arg("input_text") = py::none(),
      signature_doc("run", "$self, input=None, input_text=None",
                    "Run the worker's callback on the input (input_text is a deprecated alias).")
          .c_str());
  cls.def(
      "report_progress",
      [](const WorkerObject& self, py::handle progress) {
        // Read as a double but stored as a float, so the progress property may return a nearby
        // number: 0.1 reads back as about 0.10000000149.
        const double value = argument("progress", [&] { return extract_f64(progress); });
        self.worker->report_progress(static_cast<float>(value));
      },
      py::arg("progress"));
  cls.def_property_readonly("status", [](const WorkerObject& self) {
    return to_py_str(morvel_agents::worker_status_name(self.worker->status()));
  });
  cls.def_property_readonly("progress",
                            [](const WorkerObject& self) { return static_cast<double>(self.worker->progress()); });
  cls.def_property_readonly("name", [](const WorkerObject& self) { return to_py_str(self.worker->name()); });
  cls.def_property_readonly("description",
                            [](const WorkerObject& self) { return to_py_str(self.worker->description()); });
  // Shows the variant name from status_variant, so this text and the status property can spell the
  // same state differently.
  cls.def("__repr__", [](const WorkerObject& self) {
    return to_py_str(fmt::format("WorkerAgent(name={}, description={}, status={})", core::debug_str(self.worker->name()),
                                 core::debug_str(self.worker->description()), status_variant(self.worker->status())));
  });
}

// ---- supervisor ------------------------------------------------------------------------

struct SupervisorObject {
  SupervisorObject(std::string n, std::uint32_t depth, std::shared_ptr<const morvel::OutboundEffectInterceptor> hook,
                   GuardedRuntime rt)
      : name(std::move(n)), max_delegation_depth(depth), governance(std::move(hook)), runtime(std::move(rt)) {}
  std::string name;
  // In the order of the add_worker calls, which worker_names and worker_statuses also follow.
  morvel_agents::WorkerList workers;
  std::uint32_t max_delegation_depth = 3;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance;
  GuardedRuntime runtime;
  // add_worker takes it exclusively, while run and the methods that read the list take it shared.
  // The list therefore cannot grow under a run that is using it.
  BorrowFlag borrow;
};

ClassType supervisor_class{"SupervisorAgent"};

// All configuration is checked in the constructor except the engine's own rules, which are applied
// when run creates the engine supervisor.
void define_supervisor(py::class_<SupervisorObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle routing, py::handle depth, py::handle governance,
                      py::handle role_address) {
            std::string supervisor_name = text("name", name);
            std::string route = text("routing", routing);
            // Must fit an unsigned 32-bit integer; the conversion happens inside argument() under
            // the parameter's name.
            const auto limit = argument("max_delegation_depth", [&] { return extract_int<std::uint32_t>(depth); });
            std::optional<std::string> role = role_argument(governance, role_address);
            GuardedRuntime runtime = team_runtime("rudivir-supervisor");
            // RoutingStrategy accepts "llm_based" too, but this constructor takes "round_robin"
            // alone, so passing that other name ends in a ValueError.
            if (route != "round_robin") {
              throw_python(PyExc_ValueError,
                           fmt::format("unknown routing strategy: {}; only \"round_robin\" is supported via the string "
                                       "constructor. LLM-based routing requires explicit router agent setup.",
                                       core::debug_str(route)));
            }
            // Run last, after every argument has been read on its own, because it needs governance
            // and role together.
            auto hook = llm_area::validate_governance_role_pair(governance, role);
            return std::make_unique<SupervisorObject>(std::move(supervisor_name), limit, std::move(hook),
                                                      std::move(runtime));
          }),
          py::arg("name"), py::arg("routing") = "round_robin", py::arg("max_delegation_depth") = 3,
          py::arg("governance") = py::none(), py::arg("role_address") = py::none());
  cls.def(
      "add_worker",
      [](SupervisorObject& self, py::handle worker) {
        // Taken before the list is read and held until return, so the duplicate check and the
        // append act on the same list.
        ExclusiveBorrow borrow(self.borrow);
        // Gives a shared reference to the engine worker, not a copy, so the worker passed in stays
        // the one the supervisor runs.
        auto engine = worker_argument("worker", worker);
        const std::string name = engine->name();
        for (const auto& existing : self.workers) {
          // Names have to be unique within a supervisor. The comparison is exact, and a duplicate
          // raises before the append, leaving the list as it was.
          if (existing->name() == name) {
            throw_python(PyExc_ValueError,
                         fmt::format("duplicate worker name: {} is already registered", core::debug_str(name)));
          }
        }
        self.workers.push_back(std::move(engine));
      },
      py::arg("worker"));
  cls.def(
      "run",
      [](SupervisorObject& self, py::handle input, py::handle input_text) {
        // Held for the whole run, including the time Python callbacks execute, so a callback
        // cannot get the exclusive borrow that add_worker needs on this supervisor.
        SharedBorrow borrow(self.borrow);
        std::string task = resolve_input("SupervisorAgent.run", input, input_text);
        // Checked after the input, so a bad call signature is reported first even when there are
        // no workers.
        if (self.workers.empty()) throw_python(PyExc_RuntimeError, "supervisor has no workers; call add_worker() before run()");
        // Built for each run from the current list, so workers added since the last run take part.
        // The workers themselves are shared, and their status outlives this temporary supervisor.
        auto supervisor = morvel_agents::SupervisorAgent::create(self.name, self.workers,
                                                                 std::make_shared<morvel_agents::RoundRobin>(),
                                                                 self.max_delegation_depth);
        if (!supervisor) throw_python(PyExc_ValueError, supervisor.error().message());
        (*supervisor)->set_governance(self.governance);
        auto outcome = drive_team_work(self.runtime, (*supervisor)->run(std::move(task)));
        if (!outcome) raise_run_failure("supervisor run failed: ", outcome.error());
        return agent_area::agent_result_fields(*outcome);
      },
      py::arg("input") = py::none(), py::arg("input_text") = py::none(),
      signature_doc("run", "$self, input=None, input_text=None",
                    "Delegate the task to a worker (input_text is a deprecated alias).")
          .c_str());
  // A snapshot as a list of (name, status) tuples, using the same status names as the worker's own
  // property.
  cls.def("worker_statuses", [](SupervisorObject& self) {
    SharedBorrow borrow(self.borrow);
    py::list out;
    for (const auto& worker : self.workers) {
      out.append(py::make_tuple(to_py_str(worker->name()),
                                to_py_str(morvel_agents::worker_status_name(worker->status()))));
    }
    return out;
  });
  cls.def_property_readonly("worker_count", [](SupervisorObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.workers.size();
  });
  cls.def_property_readonly("worker_names", [](SupervisorObject& self) {
    SharedBorrow borrow(self.borrow);
    py::list out;
    for (const auto& worker : self.workers) out.append(to_py_str(worker->name()));
    return out;
  });
  // Needs no borrow: the name is set in the constructor and no method changes it afterwards.
  cls.def_property_readonly("name", [](SupervisorObject& self) { return to_py_str(self.name); });
  // The routing part is a fixed text, which holds because the constructor accepts no other
  // strategy.
  cls.def("__repr__", [](SupervisorObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(fmt::format("SupervisorAgent(name={}, workers={}, routing=\"round_robin\")",
                                 core::debug_str(self.name), self.workers.size()));
  });
}

// ---- routing strategy ------------------------------------------------------------------

struct RoutingStrategyObject {
  std::string value;
};

ClassType routing_strategy_class{"RoutingStrategy"};

void define_routing_strategy(py::class_<RoutingStrategyObject>& cls) {
  cls.def(py::init([](py::handle strategy) {
            std::string value = text("strategy", strategy);
            // Exact match, so other spellings or letter cases are refused.
            if (value != "round_robin" && value != "llm_based") {
              throw_python(PyExc_ValueError, fmt::format("unknown routing strategy: {}; expected round_robin or llm_based",
                                                         core::debug_str(value)));
            }
            return RoutingStrategyObject{std::move(value)};
          }),
          py::arg("strategy") = "round_robin");
  cls.def_property_readonly("value", [](const RoutingStrategyObject& self) { return to_py_str(self.value); });
  cls.def("__str__", [](const RoutingStrategyObject& self) { return to_py_str(self.value); });
  cls.def("__repr__", [](const RoutingStrategyObject& self) { return to_py_str("RoutingStrategy('" + self.value + "')"); });
  cls.def(
      "__eq__",
      [](const RoutingStrategyObject& self, py::handle other) -> py::object {
        // Only a str is compared by content. For another RoutingStrategy both sides decline and
        // Python falls back to identity, so two objects with the same value are unequal.
        if (!PyUnicode_Check(other.ptr())) return governance_area::not_implemented();
        return py::bool_(extract_str(other) == self.value);
      },
      py::arg("other"));
  // Written out with the same type test as __eq__, so for a str the two operators give opposite
  // answers and for anything else both leave the decision to Python.
  cls.def(
      "__ne__",
      [](const RoutingStrategyObject& self, py::handle other) -> py::object {
        if (!PyUnicode_Check(other.ptr())) return governance_area::not_implemented();
        return py::bool_(extract_str(other) != self.value);
      },
      py::arg("other"));
  // Objects that equal a str cannot keep an identity hash without breaking dict lookups, so
  // hashing is switched off.
  cls.attr("__hash__") = py::none();
}

// ---- ensembles and map-reduce teams ------------------------------------------------------

struct TeamTexts {
  const char* class_name;
  const char* members_word;  // in the repr
  const char* no_members;
  const char* run_failed;
};

constexpr TeamTexts kEnsembleTexts{"EnsembleAgent", "members", "ensemble has no members; call add_member() before run()",
                                   "ensemble run failed: "};
// define_team also recognises the map-reduce case by the address of this very object, so a copy
// with equal texts would not do.
constexpr TeamTexts kMapReduceTexts{"MapReduceAgent", "workers",
                                    "map-reduce has no workers; call add_worker() before run()",
                                    "map-reduce run failed: "};

// State common to both team classes. run reads it under a shared borrow and builds the engine from
// it; the members list is the one part that changes after construction.
struct TeamObject {
  explicit TeamObject(GuardedRuntime rt) : runtime(std::move(rt)) {}
  std::string name;
  // Holds any agent, not just workers, though the add method lets only WorkerAgent objects in.
  morvel_agents::AgentList members;
  morvel_agents::Reducer reducer;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance;
  GuardedRuntime runtime;
  // Controls two things in run: whether the engine runs members side by side, and whether their
  // Python calls are offloaded.
  bool parallel = true;
  BorrowFlag borrow;
};

// Separate C++ types for the two classes, so each has its own pybind11 type.
struct EnsembleObject : TeamObject {
  using TeamObject::TeamObject;
};
struct MapReduceObject : TeamObject {
  using TeamObject::TeamObject;
};

ClassType ensemble_class{"EnsembleAgent"};
ClassType map_reduce_class{"MapReduceAgent"};

// Resolves the reducer once, at construction, so a wrong name fails there and not in the middle of
// a run. None selects the class's own fallback.
morvel_agents::Reducer reducer_argument(py::handle reducer, morvel_agents::Reducer fallback) {
  if (reducer.is_none()) return fallback;
  // Strings are handled before the callable test, so an unknown name gets an error that lists the
  // choices.
  if (PyUnicode_Check(reducer.ptr())) {
    std::string_view name = extract_str(reducer);
    // "vote" is a short alias; both spellings select the same function.
    if (name == "majority_vote" || name == "vote") return morvel_agents::majority_vote;
    if (name == "concat") return morvel_agents::concat;
    if (name == "best_score") return morvel_agents::best_score;
    throw_python(PyExc_ValueError,
                 fmt::format("unknown reducer {}; use \"concat\", \"majority_vote\", \"best_score\", or a callable "
                             "(list[str]) -> str",
                             core::debug_str(name)));
  }
  // Only callability is checked here. What the callable takes and returns shows when the reducer
  // first runs.
  if (PyCallable_Check(reducer.ptr()) != 0) return python_reducer(reducer);
  throw_python(PyExc_ValueError, "reducer must be a built-in name string or a callable (list[str]) -> str");
}

// Builds either team class. The plain conversions come first, so a bad name, flag or role raises
// before a runtime is created.
template <typename Object>
std::unique_ptr<Object> make_team(py::handle name, py::handle reducer, py::handle parallel, py::handle governance,
                                  py::handle role_address, morvel_agents::Reducer fallback, const char* prefix) {
  std::string team_name = text("name", name);
  const bool run_parallel = argument("parallel", [&] { return extract_bool(parallel); });
  std::optional<std::string> role = role_argument(governance, role_address);
  // The object owns the runtime from this point, so if the reducer or the governance pair is
  // refused below, unique_ptr releases both.
  auto out = std::make_unique<Object>(team_runtime(prefix));
  out->name = std::move(team_name);
  out->parallel = run_parallel;
  out->reducer = reducer_argument(reducer, std::move(fallback));
  out->governance = llm_area::validate_governance_role_pair(governance, role);
  return out;
}

// Registers the same methods for both classes under different names. fallback and prefix are
// captured by value since the constructor lambda outlives this call.
template <typename Object>
void define_team(py::class_<Object>& cls, const TeamTexts& texts, const char* add_name, morvel_agents::Reducer fallback,
                 const char* prefix) {
  // Compares addresses, not contents. The flag then chooses the engine class in run and the name
  // of the count property.
  const bool map_reduce = &texts == &kMapReduceTexts;
  cls.def(py::init([fallback, prefix](py::handle name, py::handle reducer, py::handle parallel, py::handle governance,
                                      py::handle role_address) {
            return make_team<Object>(name, reducer, parallel, governance, role_address, fallback, prefix);
          }),
          py::arg("name"), py::arg("reducer") = py::none(), py::arg("parallel") = true,
          py::arg("governance") = py::none(), py::arg("role_address") = py::none());
  cls.def(
      add_name,
      [](Object& self, py::handle worker) {
        // Waits for no one to be using the list in a conflicting way: run holds the shared side of
        // this borrow for its whole length.
        ExclusiveBorrow borrow(self.borrow);
        // Unlike the supervisor's add_worker, names are not compared here, so adding one worker
        // twice makes two entries and raises the count by 2.
        self.members.push_back(worker_argument("worker", worker));
      },
      py::arg("worker"));
  cls.def(
      "run",
      [&texts, map_reduce](Object& self, py::handle input) {
        SharedBorrow borrow(self.borrow);
        std::string task = argument("input", [&] { return extract_string(input); });
        // Tested before the engine is created, so the caller gets the hint about which add method
        // to call.
        if (self.members.empty()) throw_python(PyExc_RuntimeError, texts.no_members);
        // Both branches end in the common base, so the offload scope, the run and the error
        // handling below are written once.
        std::shared_ptr<morvel::BaseAgent> engine;
        if (map_reduce) {
          auto team = morvel_agents::MapReduceAgent::create(self.name, self.members, self.reducer);
          if (!team) throw_python(PyExc_RuntimeError, "map-reduce construction: " + team.error().message());
          (*team)->set_parallel(self.parallel);
          (*team)->set_governance(self.governance);
          // Only the finished engine is moved out, after its flags and governance are set, since
          // the base type offers no such setters here.
          engine = std::move(*team);
        } else {
          auto team = morvel_agents::EnsembleAgent::create(self.name, self.members);
          if (!team) throw_python(PyExc_RuntimeError, "ensemble construction: " + team.error().message());
          (*team)->set_reducer(self.reducer);
          (*team)->set_parallel(self.parallel);
          (*team)->set_governance(self.governance);
          engine = std::move(*team);
        }
        // Members of a parallel team hand their Python calls to the Python call pool, so a
        // member that sleeps or waits in Python lets the others run.
        std::optional<OffloadPythonCalls> offload;
        // Has to precede the run, because python_calls_inline reads this thread's mode when a
        // member places its call. The scope ends when the function returns or throws; a sequential
        // team leaves it unset.
        if (self.parallel) offload.emplace();
        auto outcome = drive_team_work(self.runtime, engine->run(std::move(task)));
        if (!outcome) raise_run_failure(texts.run_failed, outcome.error());
        return agent_area::agent_result_fields(*outcome);
      },
      py::arg("input"));
  // One counter under two names, worker_count or member_count, to match the class's own word for
  // its parts.
  cls.def_property_readonly(map_reduce ? "worker_count" : "member_count", [](Object& self) {
    SharedBorrow borrow(self.borrow);
    return self.members.size();
  });
  cls.def_property_readonly("name", [](Object& self) { return to_py_str(self.name); });
  cls.def("__repr__", [&texts](Object& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(fmt::format("{}(name={}, {}={}, parallel={})", texts.class_name, core::debug_str(self.name),
                                 texts.members_word, self.members.size(), self.parallel ? "true" : "false"));
  });
}

}  // namespace

// Remembers the mode that was active before, so scopes can be nested and the innermost one
// decides.
OffloadPythonCalls::OffloadPythonCalls(OffloadMode mode) noexcept : previous_(offload_python_calls) {
  offload_python_calls = mode;
}
// Puts the outer mode back. Scopes have to end in reverse order on the thread that opened them,
// since the mode is thread-local.
OffloadPythonCalls::~OffloadPythonCalls() { offload_python_calls = previous_; }

// True only on a thread that is driving a caller's loop with no offload scope open. A scope of
// either mode is enough to make it false.
bool python_calls_inline() noexcept { return core::async::drives_caller_loop() && !offload_python_calls; }

namespace {

// A call that either the caller's loop or a thread of the Python call pool runs, whichever
// takes it first; `finished` carries whether the pool ran it (false: it never ran, and
// `refusal` says why).
struct PlacedCall {
  // The channel has room for one answer. Only the side that took the call sends, so try_send finds
  // that room even when nobody is receiving yet.
  PlacedCall(std::string_view name, std::function<void()> f)
      : body(std::move(f)), tracked(std::make_shared<PythonCall>(std::string(name))), finished(1) {}
  std::function<void()> body;
  std::shared_ptr<PythonCall> tracked;  // its life on the pool
  // Set once and never reset; whoever sets it owns the right to run, refuse or cancel the call.
  std::atomic<bool> taken{false};
  // The grace period counts from construction, not from the moment the takeover thread first sees
  // the call.
  std::chrono::steady_clock::time_point queued = std::chrono::steady_clock::now();
  std::string refusal;  // written before finished carries false
  core::async::Channel<bool> finished;

  // exchange returns the old value, so the first caller gets true and every later one false. This
  // is what keeps the body from running twice when the loop and the pool race.
  bool take() noexcept { return !taken.exchange(true, std::memory_order_acq_rel); }
};

// Submits the call and makes sure a waiter hears about it either way: true after the body ran,
// false after a refusal.
void run_on_pool(std::shared_ptr<PlacedCall> call) {
  // The lambda holds a reference to the call, so the body and the channel stay alive even if the
  // waiter has gone.
  auto refused = submit_python_call(call->tracked, [call] {
    // A false here means the loop took the call back or the waiter left first, so the pool thread
    // has nothing to run and nothing to answer.
    if (call->take()) {
      call->body();
      (void)call->finished.try_send(true);
    }
  });
  // The take is needed for a refusal too: if the waiter already claimed the call, no one is
  // listening. The text is stored before the send, so the receiver finds it complete.
  if (refused && call->take()) {
    call->refusal = std::move(*refused);
    (void)call->finished.try_send(false);
  }
}

// Hands over the calls a caller's loop has not reached within the grace period: one
// thread for the process, asleep while nothing waits. A call the loop takes in time costs
// neither a pool thread's wake-up nor a hand-off of the interpreter lock.
class CallTakeover {
 public:
  static CallTakeover& shared() {
    // Never deleted, because its detached thread keeps using the mutex and the queue through this.
    static auto* takeover = new CallTakeover();  // lives as long as the process
    return *takeover;
  }

  // False when the handing-over thread cannot start (the call is then not queued).
  bool add(std::shared_ptr<PlacedCall> call) {
    bool wake = false;
    {
      // Covers the thread start as well, so two first calls cannot start two threads.
      std::lock_guard lock(mutex_);
      if (!started_) {
        try {
          // The new thread first blocks on mutex_ in loop and gets it once add has queued its
          // call, so it does not miss the first entry.
          std::thread([this] { loop(); }).detach();
        } catch (const std::system_error&) {
          // started_ stays false, so the next call tries to start the thread again. The caller
          // meanwhile sends this call straight to the pool.
          return false;
        }
        started_ = true;
      }
      // A wake-up is needed only when the queue was empty. Otherwise the thread is timed on the
      // front entry or busy handing one over, and looks at the queue again by itself.
      wake = pending_.empty();
      pending_.push_back(std::move(call));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    if (wake) ready_.notify_one();
    return true;
  }

 private:
  // One millisecond: short for a waiting call, yet enough for a loop that is not busy to come
  // round and take it.
  static constexpr std::chrono::microseconds kGrace{1000};

  // Looks at the front entry only. All calls share one grace period and queue in arrival order, so
  // the front is the next to fall due. The lock is held except while waiting and while handing a
  // call to the pool.
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (pending_.empty()) {
        // The wait may end without a notification, so the loop starts over and tests the queue
        // again.
        ready_.wait(lock);
        continue;
      }
      // A copy of the pointer, which keeps the call alive after the entry is popped.
      std::shared_ptr<PlacedCall> front = pending_.front();
      // The loop ran it, or its waiter gave up; the entry is dropped without waiting for its time.
      if (front->taken.load(std::memory_order_acquire)) {
        pending_.pop_front();
        continue;
      }
      const auto due = front->queued + kGrace;
      if (std::chrono::steady_clock::now() < due) {
        // A call queued at 0 µs falls due at 1000 µs; seen at 300 µs, it makes the thread sleep
        // for the other 700. If the loop takes it meanwhile, the next pass drops it.
        ready_.wait_until(lock, due);
        continue;
      }
      pending_.pop_front();
      // Submitting to the pool is done unlocked, so loops can go on adding calls. take() settles
      // the race if the loop reaches this call at the same moment.
      lock.unlock();
      run_on_pool(std::move(front));
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<PlacedCall>> pending_;
  bool started_ = false;
};

}  // namespace

// Runs the call in one of three ways: at once on this thread, on the caller's loop after a short
// detour, or on the pool. Gives nullopt when it ran, and otherwise the reason it did not finish
// for this waiter.
boost::asio::awaitable<std::optional<std::string>> run_python_call(std::string_view name, std::function<void()> call) {
  if (python_calls_inline()) {
    // Nothing is awaited on this path, so no other task of the loop runs in between.
    call();
    co_return std::nullopt;
  }
  // Shared by this coroutine, the takeover queue and the pool; each may be the last to let go of
  // it.
  auto placed = std::make_shared<PlacedCall>(name, std::move(call));
  // The order of the tests matters: add queues the call as a side effect, so it comes last. Mode
  // Always, a thread not driving a caller's loop, or a takeover thread that cannot start all lead
  // to the pool.
  if (core::async::drives_caller_loop() && offload_python_calls != OffloadMode::Always &&
      CallTakeover::shared().add(placed)) {
    // Let the loop's other tasks place their calls too, then take this one back unless it
    // was handed over meanwhile.
    auto executor = co_await boost::asio::this_coro::executor;
    // Posting puts this coroutine behind the work already queued on the executor. In a parallel
    // team the other members thus get to place their calls before the first body blocks the loop.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    // Success means the takeover has not started it, so it runs here and no answer has to be
    // awaited. On failure the pool has it, and the code below waits.
    if (placed->take()) {
      placed->body();
      co_return std::nullopt;
    }
  } else {
    // No grace period applies on this path; the call goes to the pool immediately.
    run_on_pool(placed);
  }
  // A wait left without an answer (the run's deadline cancelled it, or its loop was torn
  // down) leaves the call: one not yet begun never begins, a running one is abandoned.
  struct LeaveUnlessAnswered {
    std::shared_ptr<PlacedCall> placed;
    bool answered = false;
    ~LeaveUnlessAnswered() {
      // take() does the cancelling: if it succeeds, the body had not begun and now never will. If
      // it fails, someone is already running the call, so its tracked record is marked abandoned.
      if (!answered && !placed->take()) placed->tracked->abandon();
    }
  } guard{placed};
  auto receiving = placed->finished.receive();
  auto ran = co_await std::move(receiving);
  // Set as soon as an answer has arrived, true or false, which turns the guard's destructor into a
  // no-op.
  guard.answered = ran.has_value();
  // An empty receive means that no answer came, and the guard then withdraws or abandons the call
  // on the way out.
  if (!ran) co_return std::string(kPythonCallAbandoned);
  // false says the body never ran. The pool's own reason is used when it has one, and a general
  // text otherwise.
  if (!*ran) co_return placed->refusal.empty() ? std::string("the Python call pool refused the call") : placed->refusal;
  co_return std::nullopt;
}

// Makes a bare agent from a callable, without the WorkerAgent layer that adds status and progress.
std::shared_ptr<morvel::BaseAgent> python_worker_callable(std::string name, std::string description,
                                                          py::handle callable) {
  auto target = std::make_shared<const PythonCallable>(PythonCallable{PyRef(callable)});
  return std::make_shared<PythonCallableAgent>(std::move(name), std::move(description), std::move(target));
}

// Wraps a Python callable as a reducer. It sees only the texts of the successful members, while
// tokens and durations are added up in C++.
morvel_agents::Reducer python_reducer(py::handle callable) {
  auto target = std::make_shared<const PythonCallable>(PythonCallable{PyRef(callable)});
  return [target](const morvel_agents::MemberResults& results) -> AgentOutcome {
    // Pointers into results, which outlives them since they are used only within this call; no
    // result is copied.
    std::vector<const AgentResult*> successes;
    for (const auto& result : results) {
      if (result) successes.push_back(&*result);
    }
    // One success is enough to go on, and failed members are then left out without an error. If
    // all failed, the first member's error stands for the team; an empty input is a configuration
    // error.
    if (successes.empty()) {
      if (results.empty()) return std::unexpected(MorvelError::configuration("no results to reduce"));
      return std::unexpected(results.front().error());
    }
    AgentResult out;
    for (const AgentResult* result : successes) {
      // Saturating, so a huge total stays at the type's maximum and does not wrap to a small one.
      // Durations are summed too: two parallel members of 300 ms each report 600 ms.
      out.total_tokens = morvel_agents::saturating_add(out.total_tokens, result->total_tokens);
      out.duration_ms = morvel_agents::saturating_add(out.duration_ms, result->duration_ms);
    }
    // Acquired only after the plain C++ work, so the lock is held for the list, the call and
    // reading the answer. It outlives the Python objects in the try block.
    auto gil = GilAcquire::try_acquire();
    if (!gil) return std::unexpected(tool_error("reducer callback failed: the Python interpreter is shutting down"));
    try {
      py::list responses;
      // In member order with the failures skipped: when the second of three members fails, the
      // callable gets a list of two texts.
      for (const AgentResult* result : successes) responses.append(to_py_str(result->response));
      py::object reduced = target->callable.object()(responses);
      if (!PyUnicode_Check(reduced.ptr())) {
        return std::unexpected(tool_error("reducer must return str: " + not_a_str(reduced)));
      }
      // Copied out while the Python str is still alive and the lock is held.
      out.response = std::string(extract_str(reduced));
    } catch (py::error_already_set& error) {
      std::string text = render_python_error(error.value());
      // Same sequence as in call_with_text: the text is rendered first, then the error indicator
      // is set and emptied so that nothing stays pending.
      error.restore();
      PyErr_Clear();
      return std::unexpected(tool_error("reducer callback failed: " + std::move(text)));
    }
    // The merged answer gets its own session id and counts as one iteration, whatever the members
    // reported.
    out.session_id = morvel_agents::fresh_session_id();
    out.iterations = 1;
    return out;
  };
}

// Checks for a WorkerAgent instance and copies the shared pointer out of it, so the team keeps the
// engine worker alive even after the Python object is gone.
std::shared_ptr<morvel_agents::WorkerAgent> worker_argument(std::string_view name, py::handle worker) {
  return governance_area::instance_argument<WorkerObject>(worker, worker_class, name).worker;
}

// An explicit None counts as not given, so run(None) fails like run(). An empty str counts as
// given and is passed on.
std::string resolve_input(std::string_view method, py::handle input, py::handle input_text) {
  std::optional<std::string> given = optional_text("input", input);
  std::optional<std::string> alias = optional_text("input_text", input_text);
  // Both being present is an error even when they hold the same text; neither silently wins.
  if (given && alias) {
    throw_python(PyExc_TypeError,
                 fmt::format("{}() got both 'input' and the deprecated alias 'input_text'; pass 'input' only", method));
  }
  if (given) return std::move(*given);
  if (!alias) throw_python(PyExc_TypeError, fmt::format("{}() missing required argument 'input'", method));
  // Issued only when the alias is actually used. If Python is set to turn warnings into errors,
  // this call throws and the run does not start.
  py::module_::import("warnings")
      .attr("warn")(to_py_str(fmt::format("{0}(input_text=...) is deprecated, use {0}(input=...) instead. The "
                                          "`input_text` spelling is scheduled for removal in 5.0.0.",
                                          method)),
                    py::handle(PyExc_DeprecationWarning));
  return std::move(*alias);
}

// prefix tells the runtimes of workers, supervisors and teams apart. A C++ exception from creation
// becomes a Python RuntimeError with its text.
GuardedRuntime team_runtime(std::string prefix) {
  try {
    return GuardedRuntime::create(std::move(prefix));
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to create the asynchronous runtime: ") + e.what());
  }
}

std::chrono::milliseconds clamp_millis(std::uint64_t millis) noexcept {
  // 100 years of 366 days come to 3,162,240,000,000 ms, far below the signed 64-bit limit.
  constexpr std::uint64_t kCentury = 100ULL * 366 * 24 * 3600 * 1000;
  // The minimum is taken while the value is still unsigned. Cast directly, the largest 64-bit
  // input would turn into -1 ms; clamped first, it becomes a century.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(millis, kCentury)));
}

// Creates the five classes and adds each to the module. The signature texts repeat the defaults
// from the define functions by hand, so a changed default has to be changed in both places.
void register_team_agents(py::module_& module) {
  using governance_area::area_class;
  add_to_module(module, "WorkerAgent",
                area_class<WorkerObject>(worker_class, module,
                                         signature_doc("WorkerAgent",
                                                       "name, callback, capabilities=None, description=None, "
                                                       "governance=None, role_address=None",
                                                       "A Python callable wrapped as a worker agent with a status and "
                                                       "progress."),
                                         define_worker, true));
  add_to_module(module, "SupervisorAgent",
                area_class<SupervisorObject>(supervisor_class, module,
                                             signature_doc("SupervisorAgent",
                                                           "name, routing=\"round_robin\", max_delegation_depth=3, "
                                                           "governance=None, role_address=None",
                                                           "Delegates each task to one of its workers."),
                                             define_supervisor, true));
  add_to_module(module, "RoutingStrategy",
                area_class<RoutingStrategyObject>(
                    routing_strategy_class, module,
                    signature_doc("RoutingStrategy", "strategy=\"round_robin\"", "A routing strategy name."),
                    define_routing_strategy, true));
  add_to_module(
      module, "EnsembleAgent",
      area_class<EnsembleObject>(
          ensemble_class, module,
          signature_doc("EnsembleAgent", "name, reducer=None, parallel=True, governance=None, role_address=None",
                        "Runs every member on the same input and votes across their answers."),
          [](py::class_<EnsembleObject>& cls) {
            // An ensemble without a reducer argument votes.
            define_team(cls, kEnsembleTexts, "add_member", morvel_agents::majority_vote, "rudivir-ensemble");
          },
          true));
  add_to_module(
      module, "MapReduceAgent",
      area_class<MapReduceObject>(
          map_reduce_class, module,
          signature_doc("MapReduceAgent", "name, reducer=None, parallel=True, governance=None, role_address=None",
                        "Runs every worker on the same input and merges their answers."),
          [](py::class_<MapReduceObject>& cls) {
            // A map-reduce team without a reducer argument joins the answers with concat. The
            // kMapReduceTexts object passed here is also what switches define_team to the
            // map-reduce engine.
            define_team(cls, kMapReduceTexts, "add_worker", morvel_agents::concat, "rudivir-mapreduce");
          },
          true));
}

}  // namespace rudivir::python::team_area
