// OrchestrationRuntime: named agents cloned from Python Agents, run together under the
// sequential, parallel or hierarchical strategy on a fresh engine runtime per run.
#include <string>
#include <utility>
#include <vector>

#include "agent_area.h"
#include "async_bridge.h"
#include "core/async/async_mutex.h"
#include "core/log.h"
#include "morvel_agents/orchestration/runtime.h"
#include "utf8/utf8.h"

namespace rudivir::python::agent_area {

namespace asio = boost::asio;

namespace {

// Wraps named agents in a Python class and runs them through the engine. Adding an agent builds a
// separate clone of the Python agent and stores it in an ordered map; the strategy and limits are
// kept beside it. A run copies all of that into a new engine, blocks on it using the object's own
// asynchronous runtime, and turns the outcome into a dict or a Python exception. Methods that
// change the object take its borrow flag exclusively, while runs and readers share it. Agents must
// be added before the run that should use them.
constexpr std::string_view kMorvelTarget = "_rudivir::morvel";

// One registered agent; runs of the same entry (two runs of one runtime) take turns.
class RegisteredAgent final : public morvel::BaseAgent {
 public:
  // The description reads the model name from the `agent` parameter before `agent_` moves out of
  // it. That works because members are initialised in declaration order, so `description_` must
  // stay declared above `agent_`.
  RegisteredAgent(std::string name, std::shared_ptr<morvel_agents::ConcreteAgent> agent)
      : name_(std::move(name)),
        description_("Morvel agent (Python binding, model=" + agent->model() + ")"),
        agent_(std::move(agent)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Result run(std::string input) override {
    auto locking = mutex_.lock();
    // The guard is a local of the coroutine, so the lock is held until the agent's answer is back.
    // A second run that reaches the same entry waits here instead of interleaving with the first.
    auto guard = co_await std::move(locking);
    // A failed lock is returned as an ordinary agent error, so the engine treats it like any other
    // failed call.
    if (!guard) co_return std::unexpected(morvel::MorvelError::other(std::string(guard.error().message())));
    auto running = agent_->run(std::move(input));
    co_return co_await std::move(running);
  }
  // The handle is ignored; both entry points go through `run` and therefore through the same
  // mutex.
  Result run_with_handle(std::string input, std::shared_ptr<const void>) override { return run(std::move(input)); }

 private:
  std::string name_;
  std::string description_;
  std::shared_ptr<morvel_agents::ConcreteAgent> agent_;
  // Guards this entry only, so different agents of a parallel run do not wait for each other.
  core::async::AsyncMutex mutex_;
};

struct OrchestrationObject {
  // Only the runtime is passed in; the limits and the strategy start from their own defaults, and
  // the agent map starts empty.
  explicit OrchestrationObject(GuardedRuntime rt) : runtime(std::move(rt)) {}
  morvel_agents::OrchestrationConfig config;
  morvel_agents::OrchestrationStrategy strategy;
  morvel_agents::OrderedMap<std::shared_ptr<RegisteredAgent>> agents;
  // Declared after `agents`, so it is destroyed before them: the runtime goes while the agents it
  // may have been driving still exist.
  GuardedRuntime runtime;
  // Taken at the start of each method, before arguments are converted, and held until the method
  // returns.
  BorrowFlag borrow;
};

ClassType orchestration_class{"OrchestrationRuntime"};

std::string strategy_text(const OrchestrationObject& self) {
  return std::string(morvel_agents::strategy_name(self.strategy));
}

// Follows the map's own iteration order, which is also the order in which `run` hands the agents
// to the engine.
py::list names_of(const OrchestrationObject& self) {
  py::list out;
  for (const auto& [name, agent] : self.agents) out.append(to_py_str(name));
  return out;
}

// Combines two sources: the count and names come from the registered agents, the rest from the
// engine's result. An agent for which the engine reports nothing is therefore listed in "agents"
// but has no key in "agent_results".
py::dict result_dict(const std::string& input, const std::string& strategy, const OrchestrationObject& self,
                     const morvel_agents::OrchestrationResult& result) {
  py::dict out;
  out["input"] = to_py_str(input);
  out["strategy"] = to_py_str(strategy);
  out["agent_count"] = self.agents.size();
  out["agents"] = names_of(self);
  py::dict per_agent;
  for (const auto& [name, agent_result] : result.agent_results) per_agent[to_py_str(name)] = agent_result_to_py_dict(agent_result);
  out["agent_results"] = per_agent;
  out["final_output"] = to_py_str(result.final_output);
  out["total_iterations"] = result.total_iterations;
  out["total_tokens"] = result.total_tokens;
  out["duration_ms"] = result.duration_ms;
  return out;
}

// Both count limits are 32-bit unsigned, so the largest value that fits is 4294967295. The name is
// passed along so that a conversion error can point at the setting.
std::uint32_t limit_argument(const char* name, py::handle value) {
  return argument(name, [&] { return extract_int<std::uint32_t>(value); });
}

void define_orchestration(py::class_<OrchestrationObject>& cls) {
  cls.def(py::init([] {
    try {
      // Each Python object creates its own runtime here. A failure surfaces as RuntimeError from
      // the constructor, so no half-built object reaches Python.
      return std::make_unique<OrchestrationObject>(GuardedRuntime::create("rudivir-orch"));
    } catch (const std::exception& e) {
      throw_python(PyExc_RuntimeError, std::string("failed to create the asynchronous runtime: ") + e.what());
    }
  }));
  cls.def(
      "set_strategy",
      [](OrchestrationObject& self, py::handle strategy, py::handle coordinator) {
        ExclusiveBorrow borrow(self.borrow);
        std::string name = argument("strategy", [&] { return extract_string(strategy); });
        std::optional<std::string> lead;
        // The coordinator is converted before the strategy is looked at, so a bad value is
        // reported for every strategy, although only the hierarchical one uses it. Nothing is
        // assigned until the checks pass, so a failed call leaves the previous strategy in force.
        if (!coordinator.is_none()) lead = argument("coordinator", [&] { return extract_string(coordinator); });
        // Names are matched exactly, including case: "Sequential" falls through to the ValueError
        // below.
        if (name == "sequential") {
          self.strategy = morvel_agents::strategy::Sequential{};
        } else if (name == "parallel") {
          self.strategy = morvel_agents::strategy::Parallel{};
        } else if (name == "hierarchical") {
          if (!lead) throw_python(PyExc_ValueError, "hierarchical strategy requires a coordinator name");
          // The name is not compared with the registered agents here, so the strategy may be set
          // before the coordinator is added.
          self.strategy = morvel_agents::strategy::Hierarchical{std::move(*lead)};
        } else {
          throw_python(PyExc_ValueError, "unknown strategy: " + name);
        }
      },
      py::arg("strategy"), py::arg_v("coordinator", py::none(), "None"),
      signature_doc("set_strategy", "$self, strategy, coordinator=None",
                    "Set the orchestration strategy.\n\n"
                    "\"sequential\", \"parallel\" or \"hierarchical\" (which needs the coordinator's name).")
          .c_str());
  cls.def(
      "add_agent",
      [](OrchestrationObject& self, py::handle name, py::handle agent) {
        ExclusiveBorrow borrow(self.borrow);
        std::string text = argument("name", [&] { return extract_string(name); });
        AgentHandles handles = agent_argument("agent", agent);
        // Trimming is used only for this test. The name is stored as given, so " a " keeps its
        // spaces and is a different key from "a".
        if (utf8::trim_white_space(text).empty()) {
          throw_python(PyExc_ValueError, "agent name must be non-empty (whitespace-only names rejected)");
        }
        if (self.agents.find(text) != nullptr) {
          RUDIVIR_LOG(core::LogLevel::Warn, kMorvelTarget,
                      "PyOrchestrationRuntime.add_agent replacing existing agent with same name", {"agent_name", text});
        }
        // The clone is built before the map is touched. If building throws, an agent already
        // registered under this name stays in place.
        auto clone = build_agent_from_config(handles);
        self.agents.insert(text, std::make_shared<RegisteredAgent>(text, std::move(clone)));
      },
      py::arg("name"), py::arg("agent"),
      signature_doc("add_agent", "$self, name, agent",
                    "Register an agent by name.\n\n"
                    "The agent's state is cloned into a new agent bound to the same shared language-model\n"
                    "client, so the runtime's copy and the Python-held Agent stay independent.")
          .c_str());
  cls.def(
      "run",
      [](OrchestrationObject& self, py::handle input) {
        // Shared, so two threads may run the same object at once. Each has its own engine, and
        // only the calls into a common agent are serialised, by the mutex in RegisteredAgent.
        SharedBorrow borrow(self.borrow);
        std::string text = argument("input", [&] { return extract_string(input); });
        morvel_agents::OrchestrationRuntime engine;
        engine.set_timeout_secs(self.config.timeout_secs);
        engine.set_max_total_iterations(self.config.max_total_iterations);
        engine.set_max_agent_calls(self.config.max_agent_calls);
        engine.set_fail_fast(self.config.fail_fast);
        engine.set_strategy(self.strategy);
        // The engine receives shared pointers to the registered entries, not new clones, so
        // whatever state an agent keeps carries over from one run to the next.
        for (const auto& [name, agent] : self.agents) engine.add_agent(name, agent);
        const std::string strategy = strategy_text(self);
        auto outcome = python::block_on(self.runtime.get(), engine.run(text));
        // There are two layers of failure: this one means that blocking on the run did not produce
        // an outcome, the next that the engine finished and reported an error. Only when both hold
        // a value is the double dereference below valid.
        if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
        if (!*outcome) throw_python(PyExc_RuntimeError, "orchestration run failed: " + outcome->error().message());
        return result_dict(text, strategy, self, **outcome);
      },
      py::arg("input"),
      signature_doc("run", "$self, input",
                    "Run the orchestration with the given input.\n\n"
                    "Returns a dict with \"input\", \"strategy\", \"agent_count\", \"agents\" (names in\n"
                    "registration order), \"agent_results\" (name to the dict Agent.run returns),\n"
                    "\"final_output\", \"total_iterations\", \"total_tokens\" and \"duration_ms\".")
          .c_str());
  // Write-only settings: they have no getter.
  auto setter = [&cls](const char* name, const char* doc, auto set) {
    // `set` is captured by copy because the stored setter outlives this function; `cls` is
    // captured by reference only in the outer lambda, which is used during definition alone.
    cls.def_property(
        name, nullptr,
        [set](OrchestrationObject& self, py::handle value) {
          ExclusiveBorrow borrow(self.borrow);
          set(self, value);
        },
        doc);
  };
  setter("max_iterations", "Ceiling on total iterations of one run.", [](OrchestrationObject& self, py::handle v) {
    self.config.max_total_iterations = limit_argument("max_iterations", v);
  });
  setter("max_agent_calls", "Ceiling on agent invocations of one run.", [](OrchestrationObject& self, py::handle v) {
    self.config.max_agent_calls = limit_argument("max_agent_calls", v);
  });
  setter("fail_fast", "Whether the first agent error ends the run.", [](OrchestrationObject& self, py::handle v) {
    self.config.fail_fast = argument("fail_fast", [&] { return extract_bool(v); });
  });
  setter("timeout_secs", "Wall-clock limit of one run in whole seconds, or None.",
         [](OrchestrationObject& self, py::handle v) {
           // None clears the optional, which is how a limit set earlier is removed again. Any
           // other value goes through the unsigned 64-bit conversion, and a failed conversion
           // keeps the old limit.
           if (v.is_none()) {
             self.config.timeout_secs.reset();
           } else {
             self.config.timeout_secs = argument("timeout_secs", [&] { return extract_u64(v); });
           }
         });
  cls.def_property_readonly(
      "strategy_name",
      [](OrchestrationObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(strategy_text(self));
      },
      "The name of the current strategy.");
  cls.def_property_readonly(
      "agent_count",
      [](OrchestrationObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.agents.size();
      },
      "The number of registered agents.");
  cls.def("__repr__", [](OrchestrationObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str("OrchestrationRuntime(strategy=" + strategy_text(self) +
                     ", agent_count=" + std::to_string(self.agents.size()) + ")");
  });
}

constexpr const char* kOrchestrationDoc =
    "Multi-agent orchestration runtime.\n"
    "\n"
    "Coordinates registered agents with the strategies sequential, parallel or hierarchical.\n"
    "The interpreter lock is released during network input and output.\n"
    "\n"
    "Example:\n"
    "    runtime = OrchestrationRuntime()\n"
    "    runtime.add_agent(\"step1\", agent1)\n"
    "    runtime.add_agent(\"step2\", agent2)\n"
    "    runtime.set_strategy(\"sequential\")\n"
    "    result = runtime.run(\"start\")\n"
    "    # result[\"final_output\"] holds the last agent's response";

}  // namespace

// Called by `register_agent_area_classes`, which adds the returned type to the module.
py::handle orchestration_runtime_type(py::module_ module) {
  return agent_class_type<OrchestrationObject>(
      orchestration_class, module, signature_doc("OrchestrationRuntime", "", kOrchestrationDoc), define_orchestration);
}

}  // namespace rudivir::python::agent_area
