// Running agents under a discipline: the retry policy and the executor that repeats a
// worker's failed attempts within time limits, and the orchestrator that routes an input
// to named Python callables and runs them in dependency levels.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "governance_area.h"
#include "llm_area.h"
#include "morvel_agents/orchestration/executor.h"
#include "morvel_agents/orchestration/multi_agent.h"
#include "agent_area.h"
#include "team_area.h"
#include "toolkit/route_predicate.h"

namespace rudivir::python::team_area {

namespace {

namespace backoff = morvel_agents::backoff;

// Converts one Python argument to an owned string. The conversion runs inside argument(), which is
// handed the parameter's name, so a wrong type is reported against that parameter.
std::string text(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// None gives an empty optional, meaning no limit, which is kept apart from 0: a limit of 0 is a
// real value and prints as Some(0ns).
std::optional<std::uint64_t> optional_millis(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_u64(value); });
}

// A duration of whole milliseconds as a debug form prints it: 0ns, 100ms, 5s, 1.5s.
std::string duration_text(std::uint64_t millis) {
  // Zero leaves early because the next branch would print it as 0ms.
  if (millis == 0) return "0ns";
  if (millis < 1000) return std::to_string(millis) + "ms";
  std::string out = std::to_string(millis / 1000);
  // The remainder is padded to three digits and then loses its trailing zeros: 1050 gives 1 and
  // 50, "050" becomes "05", and the result is 1.05s. Without the padding it would read 1.5s. The
  // loop always stops at a digit, since a remainder of zero never gets here.
  if (const std::uint64_t rest = millis % 1000; rest != 0) {
    std::string digits = fmt::format("{:03}", rest);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

// Gives Some(5s) for 5000 and None for an absent limit.
std::string optional_duration_text(std::optional<std::uint64_t> millis) {
  return millis ? "Some(" + duration_text(*millis) + ")" : "None";
}

// ---- retry policy ----------------------------------------------------------------------

// The policy with the milliseconds as given, which the engine record holds clamped.
struct RetrySettings {
  // The record handed to the engine. Its delays have been through clamp_millis, so they can be
  // smaller than base_ms and max_ms below, which serve only the printed form.
  morvel_agents::ExecutorRetryPolicy policy;
  std::uint64_t base_ms = 100;
  std::uint64_t max_ms = 5000;
  // Chooses the wording of debug_text only; the strategy the engine follows is the one in
  // policy.backoff, so the two must be set together.
  bool exponential = false;

  // Builds the text that the executor's repr embeds. With RetryPolicy() it reads RetryPolicy {
  // max_retries: 3, backoff: Exponential { base: 100ms, max: 5s }, retryable_errors: [] }. The
  // fixed form leaves out the maximum, which plays no part there, and the error list is literal
  // text.
  std::string debug_text() const {
    const std::string how = exponential ? fmt::format("Exponential {{ base: {}, max: {} }}", duration_text(base_ms),
                                                      duration_text(max_ms))
                                        : fmt::format("Fixed({})", duration_text(base_ms));
    return fmt::format("RetryPolicy {{ max_retries: {}, backoff: {}, retryable_errors: [] }}", policy.max_retries, how);
  }
};

struct RetryPolicyObject {
  RetrySettings settings;
};

// Receives its Python class in register_team_execution; the AgentExecutor constructor then checks
// its retry_policy argument against it.
ClassType retry_policy_class{"RetryPolicy"};

void define_retry_policy(py::class_<RetryPolicyObject>& cls) {
  cls.def(py::init([](py::handle max_retries, py::handle backoff_name, py::handle base_delay_ms, py::handle max_delay_ms) {
            RetrySettings out;
            // The arguments are converted one after another, so when several are wrong the first
            // in this order is the one reported. The retry count has to fit an unsigned 32-bit
            // integer.
            out.policy.max_retries = argument("max_retries", [&] { return extract_int<std::uint32_t>(max_retries); });
            std::string how = text("backoff", backoff_name);
            out.base_ms = argument("base_delay_ms", [&] { return extract_u64(base_delay_ms); });
            out.max_ms = argument("max_delay_ms", [&] { return extract_u64(max_delay_ms); });
            // The name is compared exactly, so "Exponential" is refused. Both delays have been
            // read by now, which means a malformed delay is reported before an unknown strategy.
            if (how == "exponential") {
              out.exponential = true;
              // Only the cap travels inside the strategy; the starting delay is set below for both
              // strategies. With "fixed", max_delay_ms is still read and must be valid, but the
              // engine's policy does not receive it.
              out.policy.backoff = backoff::Exponential{clamp_millis(out.max_ms)};
            } else if (how == "fixed") {
              out.policy.backoff = backoff::Fixed{};
            } else {
              throw_python(PyExc_ValueError, fmt::format("unknown backoff strategy: {}; use \"fixed\" or \"exponential\"",
                                                         core::debug_str(how)));
            }
            // Clamps the engine's copy alone. out.base_ms keeps the number the caller gave, so the
            // executor's repr shows that number even when the engine works with a smaller one.
            out.policy.base_delay = clamp_millis(out.base_ms);
            return RetryPolicyObject{std::move(out)};
          }),
          py::arg("max_retries") = 3, py::arg("backoff") = "exponential", py::arg("base_delay_ms") = 100,
          py::arg("max_delay_ms") = 5000);
  cls.def_property_readonly("max_retries",
                            [](const RetryPolicyObject& self) { return self.settings.policy.max_retries; });
  // A short form with the count and strategy name; the delays appear only in the executor's repr,
  // through debug_text.
  cls.def("__repr__", [](const RetryPolicyObject& self) {
    return to_py_str(fmt::format("RetryPolicy(max_retries={}, backoff={})", self.settings.policy.max_retries,
                                 self.settings.exponential ? "exponential" : "fixed"));
  });
}

// ---- executor ----------------------------------------------------------------------------

struct ExecutorObject {
  ExecutorObject(GuardedRuntime rt) : runtime(std::move(rt)) {}
  // Its settings are filled in by the constructor and no bound method assigns them later, so this
  // class carries no borrow flag, unlike the orchestrator below.
  morvel_agents::AgentExecutor engine;
  RetrySettings retry;
  // The limits as the caller gave them, kept for the repr; the engine has its own clamped copies.
  std::optional<std::uint64_t> agent_timeout_ms;
  std::optional<std::uint64_t> global_timeout_ms;
  // Declared last, so it is destroyed first, while the engine still exists. Keep that in mind
  // before reordering the members.
  GuardedRuntime runtime;
};

ClassType executor_class{"AgentExecutor"};

void define_executor(py::class_<ExecutorObject>& cls) {
  cls.def(py::init([](py::handle retry_policy, py::handle agent_timeout_ms, py::handle global_timeout_ms,
                      py::handle governance, py::handle role_address) {
            RetrySettings retry;
            // Holds when no retry_policy is passed: the repr then shows Fixed(100ms), whereas a
            // plain RetryPolicy() is exponential.
            retry.exponential = false;
            if (!retry_policy.is_none()) {
              // The settings are copied out of the Python object, so the executor does not depend
              // on the RetryPolicy staying alive.
              retry = governance_area::instance_argument<RetryPolicyObject>(retry_policy, retry_policy_class,
                                                                            "retry_policy")
                          .settings;
            }
            auto agent_limit = optional_millis("agent_timeout_ms", agent_timeout_ms);
            auto global_limit = optional_millis("global_timeout_ms", global_timeout_ms);
            llm_area::check_governance_argument(governance);
            std::optional<std::string> role;
            if (!role_address.is_none()) role = text("role_address", role_address);
            // Made once every argument has been converted, so a wrong type fails before there is a
            // runtime. The check of governance and role as a pair still follows; if it throws, the
            // unique_ptr releases the half-built object.
            auto out = std::make_unique<ExecutorObject>(team_runtime("rudivir-executor"));
            out->retry = retry;
            out->agent_timeout_ms = agent_limit;
            out->global_timeout_ms = global_limit;
            out->engine.retry_policy = retry.policy;
            // Written only when a limit was given; otherwise the engine keeps its own initial
            // value.
            if (agent_limit) out->engine.agent_timeout = clamp_millis(*agent_limit);
            if (global_limit) out->engine.global_timeout = clamp_millis(*global_limit);
            out->engine.governance = llm_area::validate_governance_role_pair(governance, role);
            return out;
          }),
          py::arg("retry_policy") = py::none(), py::arg("agent_timeout_ms") = py::none(),
          py::arg("global_timeout_ms") = py::none(), py::arg("governance") = py::none(),
          py::arg("role_address") = py::none());
  cls.def(
      "execute_single",
      [](ExecutorObject& self, py::handle worker, py::handle input, py::handle input_text) {
        // The worker and the input are turned into C++ values first, because drive_team_work gives
        // up the interpreter lock and Python objects must not be touched without it.
        auto engine = worker_argument("worker", worker);
        std::string task = resolve_input("AgentExecutor.execute_single", input, input_text);
        // Two kinds of failure are kept apart. A failure of the bridge is raised inside
        // drive_team_work, while a run that fails in the engine comes back as an outcome holding
        // an error, which the next line raises with its own prefix.
        auto outcome = drive_team_work(self.runtime, self.engine.execute_single(std::move(engine), std::move(task)));
        if (!outcome) throw_python(PyExc_RuntimeError, "execution failed: " + outcome.error().message());
        return agent_area::agent_result_fields(*outcome);
      },
      py::arg("worker"), py::arg("input") = py::none(), py::arg("input_text") = py::none(),
      signature_doc("execute_single", "$self, worker, input=None, input_text=None",
                    "Run the worker with retries and time limits (input_text is a deprecated alias).")
          .c_str());
  // Prints the limits as given, for example agent_timeout=Some(5s), global_timeout=None.
  cls.def("__repr__", [](const ExecutorObject& self) {
    return to_py_str(fmt::format("AgentExecutor(retry={}, agent_timeout={}, global_timeout={})", self.retry.debug_text(),
                                 optional_duration_text(self.agent_timeout_ms),
                                 optional_duration_text(self.global_timeout_ms)));
  });
}

// ---- orchestrator --------------------------------------------------------------------

struct OrchestratorObject {
  explicit OrchestratorObject(GuardedRuntime rt) : runtime(std::move(rt)) {}
  morvel_agents::MultiAgentOrchestrator engine;
  // Holds each name once and is what agent_count, agent_names and the repr read. The engine keeps
  // the agents themselves, so whatever adds an agent there must update this list too.
  std::vector<std::string> names;  // registration order
  GuardedRuntime runtime;
  // Taken exclusively by the methods that change the orchestrator and shared by those that read
  // it. The interpreter lock alone is not enough, since orchestrate releases it during a run and
  // other Python code can then reach this object.
  BorrowFlag borrow;
};

ClassType orchestrator_class{"MultiAgentOrchestrator"};

py::dict orchestration_dict(const morvel_agents::OrchestrationResult& result) {
  py::dict out;
  out["final_output"] = to_py_str(result.final_output);
  // The number of agents that have a result, not a count of rounds: two agents with results give 2
  // however long each one worked.
  out["total_iterations"] = result.agent_results.size();
  out["total_tokens"] = result.total_tokens;
  out["duration_ms"] = 0;
  py::dict per_agent;
  // Every agent's entry has the same form as the dict that AgentExecutor.execute_single returns.
  for (const auto& [name, agent_result] : result.agent_results) per_agent[to_py_str(name)] = agent_area::agent_result_fields(agent_result);
  out["agent_results"] = per_agent;
  return out;
}

void define_orchestrator(py::class_<OrchestratorObject>& cls) {
  cls.def(py::init([](py::handle governance, py::handle role_address) {
            // The governance argument is checked before the runtime is made, and the pair with its
            // role afterwards, in the same order as for the executor.
            llm_area::check_governance_argument(governance);
            std::optional<std::string> role;
            if (!role_address.is_none()) role = text("role_address", role_address);
            auto out = std::make_unique<OrchestratorObject>(team_runtime("rudivir-multi-agent"));
            out->engine.set_governance(llm_area::validate_governance_role_pair(governance, role));
            return out;
          }),
          py::arg("governance") = py::none(), py::arg("role_address") = py::none());
  cls.def(
      "add_agent",
      [](OrchestratorObject& self, py::handle name, py::handle callback, py::handle description) {
        ExclusiveBorrow borrow(self.borrow);
        std::string agent_name = text("name", name);
        std::string described = description.is_none() ? std::string("agent") : text("description", description);
        auto agent = python_worker_callable(agent_name, std::move(described), callback);
        // Adding a known name again keeps its first position: a, b, a leaves a, b here. The engine
        // is handed the new agent either way.
        if (std::find(self.names.begin(), self.names.end(), agent_name) == self.names.end()) {
          self.names.push_back(agent_name);
        }
        // The name is moved away only here, because the lookup and the push above still need its
        // text.
        self.engine.add_agent(std::move(agent_name), std::move(agent));
      },
      py::arg("name"), py::arg("callback"), py::arg("description") = py::none());
  cls.def(
      "add_route",
      [](OrchestratorObject& self, py::handle condition, py::handle target_agent) {
        ExclusiveBorrow borrow(self.borrow);
        std::string rule = text("condition", condition);
        std::string target = text("target_agent", target_agent);
        if (rule == "always") {
          // An unconditional route is one with a null predicate. The target is not compared with
          // the registered names here, so a route may be added before its agent.
          self.engine.add_route(morvel_agents::Route{std::move(target), nullptr});
          return;
        }
        // The prefix alone is enough, so "contains:" with nothing after it is refused here as
        // well. Both this branch and the one below raise ValueError; only the advice in the
        // message differs.
        if ((rule.size() >= 9 && rule.starts_with("contains:")) || (rule.size() >= 6 && rule.starts_with("regex:"))) {
          throw_python(PyExc_ValueError,
                       fmt::format("routing condition {} is BLOCKED: keyword and regex matching on agent input violate "
                                   "LLM-first routing. Use \"always\" for unconditional routing, or "
                                   "add_custom_route(predicate, target) with a caller-owned (typically LLM-backed) "
                                   "predicate.",
                                   core::debug_str(rule)));
        }
        // Takes everything that is left, including other spellings such as "Always", since the
        // comparison above is exact.
        throw_python(PyExc_ValueError,
                     fmt::format("unknown routing condition: {}; only \"always\" is supported. For caller-owned "
                                 "predicate routing, use add_custom_route(predicate, target).",
                                 core::debug_str(rule)));
      },
      py::arg("condition"), py::arg("target_agent"));
  cls.def(
      "add_custom_route",
      [](OrchestratorObject& self, py::handle predicate, py::handle target_agent) {
        ExclusiveBorrow borrow(self.borrow);
        std::string target = text("target_agent", target_agent);
        RoutePredicate test = make_route_predicate(predicate);
        // The lambda owns the predicate, so it lives as long as the route does, and gives it the
        // plain string signature that a Route expects.
        self.engine.add_route(morvel_agents::Route{
            std::move(target), [test = std::move(test)](const std::string& input) { return test(input); }});
      },
      py::arg("predicate"), py::arg("target_agent"));
  cls.def(
      "add_dependency",
      [](OrchestratorObject& self, py::handle dependent, py::handle dependency) {
        ExclusiveBorrow borrow(self.borrow);
        std::string from = text("dependent", dependent);
        std::string to = text("dependency", dependency);
        // The order matters: the first name is the agent that waits, the second the one it waits
        // for. Neither is looked up in names here, so dependencies can be declared before the
        // agents.
        self.engine.add_dependency(from, to);
      },
      py::arg("dependent"), py::arg("dependency"));
  cls.def(
      "set_concurrency_limit",
      [](OrchestratorObject& self, py::handle limit) {
        ExclusiveBorrow borrow(self.borrow);
        // The number is passed on as given, 0 included; its meaning is left to the engine.
        self.engine.set_concurrency_limit(argument("limit", [&] { return extract_u64(limit); }));
      },
      py::arg("limit"));
  cls.def(
      "orchestrate",
      [](OrchestratorObject& self, py::handle input, py::handle input_text) {
        // Held for the whole run, including the time without the interpreter lock. An agent's
        // callback that calls add_agent on the same orchestrator therefore meets a borrow that is
        // still in force.
        SharedBorrow borrow(self.borrow);
        std::string task = resolve_input("MultiAgentOrchestrator.orchestrate", input, input_text);
        auto outcome = drive_team_work(self.runtime, self.engine.orchestrate(std::move(task)));
        // A failed run raises, so the results of agents that had already finished do not reach the
        // caller.
        if (!outcome) throw_python(PyExc_RuntimeError, "orchestration failed: " + outcome.error().message());
        return orchestration_dict(*outcome);
      },
      py::arg("input") = py::none(), py::arg("input_text") = py::none(),
      signature_doc("orchestrate", "$self, input=None, input_text=None",
                    "Route the input to the selected agents and run them in dependency order (input_text is a "
                    "deprecated alias).")
          .c_str());
  cls.def_property_readonly("agent_count", [](OrchestratorObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.names.size();
  });
  // Builds a new list on each read, in order of first registration, so changing the list in Python
  // leaves the orchestrator as it was.
  cls.def_property_readonly("agent_names", [](OrchestratorObject& self) {
    SharedBorrow borrow(self.borrow);
    py::list out;
    for (const auto& name : self.names) out.append(to_py_str(name));
    return out;
  });
  cls.def("__repr__", [](OrchestratorObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(fmt::format("MultiAgentOrchestrator(agents={})", self.names.size()));
  });
}

}  // namespace

// Each area_class call ties a ClassType handle to its Python class and runs the matching define
// function. This must have happened before an AgentExecutor is given a policy, because its
// constructor checks the policy against that handle.
void register_team_execution(py::module_& module) {
  using governance_area::area_class;
  add_to_module(module, "RetryPolicy",
                area_class<RetryPolicyObject>(
                    retry_policy_class, module,
                    signature_doc("RetryPolicy", "max_retries=3, backoff=\"exponential\", base_delay_ms=100, max_delay_ms=5000",
                                  "Retry policy configuration for the agent executor."),
                    define_retry_policy, true));
  add_to_module(module, "AgentExecutor",
                area_class<ExecutorObject>(
                    executor_class, module,
                    signature_doc("AgentExecutor",
                                  "retry_policy=None, agent_timeout_ms=None, global_timeout_ms=None, governance=None, "
                                  "role_address=None",
                                  "Unified execution engine with retry, timeout, and observability."),
                    define_executor, true));
  add_to_module(module, "MultiAgentOrchestrator",
                area_class<OrchestratorObject>(
                    orchestrator_class, module,
                    signature_doc("MultiAgentOrchestrator", "governance=None, role_address=None",
                                  "Multi-agent orchestrator with conditional routing and dependency tracking."),
                    define_orchestrator, true));
}

}  // namespace rudivir::python::team_area
