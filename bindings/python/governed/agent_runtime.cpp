// GovernedAgentRuntime: an agent's loop runner composed with the governance spine, whose
// egress interceptor is the runner's only verdict authority.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/debug_text.h"
#include "core/timestamp.h"
#include "governance/posture.h"
#include "async_bridge.h"
#include "governed/error_conversions.h"
#include "governed_runtime/egress_interceptor.h"
#include "governed_runtime/governed_run.h"
#include "morvel/agent_area.h"
#include "morvel/agent_state_area.h"
#include "morvel/governance_area.h"
#include "morvel/llm_area.h"
#include "morvel_agents/agent_engine/concrete.h"
#include "morvel_executor_core/taod.h"
#include "qorv/constraint_envelope.h"
#include "qorv/lineage.h"

namespace rudivir::python {
namespace {

// Reported by memory_mode() and both text forms. It can be a constant because bare_runner leaves
// the runner's memory null for each runtime built here.
constexpr std::string_view kMemoryMode = "unrecorded:binding_has_no_port";
// Subject id on the seed envelope that compose() starts from; it is the same for each runtime and
// does not depend on the agent.
constexpr std::string_view kSeedSubject = "agent-governed-runtime";

const char kAgentRefusal[] =
    "agent already carries a governance interceptor: a GovernedAgentRuntime installs its OWN sole spine egress "
    "interceptor as the single verdict authority \u2014 pass an un-governed Agent, refused fail-closed so a second "
    "verdict authority cannot govern the same runtime. Remedy: construct the Agent WITHOUT the (governance, "
    "role_address) pair. Your engine was NOT going to adjudicate this runtime's egress: the spine interceptor "
    "adjudicates against the Delegate effective envelope, a different authority, so the pair is refused here instead "
    "of being silently dropped.";
const char kClientRefusal[] =
    "llm_client already carries a governance interceptor: a GovernedAgentRuntime installs its OWN sole spine egress "
    "interceptor as the single verdict authority \u2014 pass an un-governed LlmClient, refused fail-closed so a "
    "second verdict authority cannot govern the same runtime. Remedy: construct the LlmClient WITHOUT the "
    "(governance, role_address) pair. That pair governs the client's DIRECT calls (embed / vision / audio / "
    "structured output); this runtime's TAOD egress is adjudicated by the spine, so your engine would never have "
    "been consulted here.";

// What the runtime takes of an agent: its loop settings, its tools and whether it carries a
// governance pair of its own.
struct AgentRuntimeParts {
  std::optional<std::string> model;  // none: the runner names "default"
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::uint32_t max_iterations = 10;
  std::shared_ptr<const morvel::ToolRegistry> tools;
  // Records just the presence of an interceptor, not the interceptor itself; the constructor tests
  // it before anything is composed.
  bool governed = false;
};

// Copies the settings out of the engine so that compose() can work without the Python object.
// Tools are passed on as a shared pointer, which may be null.
AgentRuntimeParts agent_parts(py::handle object) {
  // The agent classes the agent-state area knows (Agent, and any recorded beside it).
  std::shared_ptr<morvel_agents::ConcreteAgent> engine = agent_state::engine_agent_of("agent", object);
  // A reference into the engine, valid because the local shared pointer keeps the engine alive
  // until the return.
  const morvel_agents::AgentConfig& config = engine->config();
  AgentRuntimeParts parts;
  // An empty name counts as no name: a model of "" leaves parts.model unset, and bare_runner then
  // picks "default".
  if (config.model && !config.model->empty()) parts.model = config.model;
  parts.system_prompt = config.system_prompt;
  parts.temperature = config.temperature;
  parts.max_tokens = config.max_tokens;
  parts.max_iterations = config.max_iterations;
  parts.tools = engine->tools();
  parts.governed = engine->interceptor() != nullptr;
  return parts;
}

// run() borrows the object exclusively for the whole loop; the getters take a shared
// borrow, so they refuse while a run is in flight.
struct GovernedAgentRuntimeObject {
  // Takes over all three parts by move; compose() calls it once the runner already carries the
  // spine's interceptor.
  GovernedAgentRuntimeObject(governed_runtime::GovernedRuntime s, std::shared_ptr<morvel_executor_core::TaodRunner> r,
                             GuardedRuntime pool)
      : spine(std::move(s)), runner(std::move(r)), runtime(std::move(pool)) {}
  // Claimed exclusively by run() and shared by the getters, so it guards the spine, the runner and
  // run_state together.
  BorrowFlag borrow;
  governed_runtime::GovernedRuntime spine;
  std::shared_ptr<morvel_executor_core::TaodRunner> runner;
  // No recall port is wired from Python: runs recall nothing.
  governed_runtime::GovernedRunState run_state;
  // Declared last: the runner and the spine go before the pool they may have work on.
  GuardedRuntime runtime;
};

ClassType runtime_class{"GovernedAgentRuntime"};

// Raises an already built exception object under its own type, so the class chosen by the
// conversion reaches Python. The error indicator must be set before the throw, because
// py::error_already_set takes its contents from the pending error.
[[noreturn]] void raise_instance(py::object exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// Raises the governed runtime error with plain text. Being noreturn, it lets callers go on to
// dereference a result right after the failed branch.
[[noreturn]] void refuse(std::string_view message) { governed_runtime_error().raise(message); }

// The runner the agent would run on its own: its settings, its tools and the client, and no
// interceptor. It keeps no memory (the runtime has no memory port), so its runs write none.
std::shared_ptr<morvel_executor_core::TaodRunner> bare_runner(const AgentRuntimeParts& parts,
                                                              std::shared_ptr<const morvel::LlmClient> client) {
  auto runner = std::make_shared<morvel_executor_core::TaodRunner>();
  runner->config.model = parts.model.value_or("default");
  runner->config.system_prompt = parts.system_prompt;
  runner->config.temperature = parts.temperature;
  runner->config.max_tokens = parts.max_tokens;
  runner->config.max_iterations = parts.max_iterations;
  // Fixed for each governed runner; unlike the fields above, it is not taken from the agent.
  runner->config.timeout = std::chrono::seconds(120);
  runner->client = std::move(client);
  // With a null registry the runner keeps whatever tools member it was constructed with.
  if (parts.tools) runner->tools = parts.tools;
  runner->memory = nullptr;
  return runner;
}

// Turns a failure to create the pool into the Python governed runtime error, so that callers of
// the constructor see one exception type for it.
GuardedRuntime governed_pool() {
  try {
    return GuardedRuntime::create("rudivir-governed");
  } catch (const std::exception& e) {
    refuse(std::string("failed to create the asynchronous runtime: ") + e.what());
  }
}

// Builds pool, seed envelope, spine and runner in that order, and joins them last. Each failure
// raises before the object exists, so Python gets either a fully joined runtime or an exception.
std::unique_ptr<GovernedAgentRuntimeObject> compose(const AgentRuntimeParts& parts,
                                                    std::shared_ptr<const morvel::LlmClient> client,
                                                    std::string spec_version) {
  // Created first so that it is destroyed last if a later step throws, the same order the finished
  // object keeps for its members.
  GuardedRuntime pool = governed_pool();
  qorv::Subject subject;
  subject.id = std::string(kSeedSubject);
  auto seed = qorv::unconstrained_envelope(subject, core::Timestamp::now());
  if (!seed) refuse("delegate composition failed: " + seed.error().to_string());
  auto spine = governed_runtime::GovernedRuntime::compose(std::move(*seed), std::move(spec_version));
  if (!spine) raise_instance(governed_runtime_error_to_pyerr(std::move(spine.error())));
  auto runner = bare_runner(parts, std::move(client));
  // Has to run before the assignment below: afterwards the slot is filled with the spine's own
  // interceptor, and the check would be looking at that one.
  if (auto bare = governed_runtime::refuse_second_interceptor(runner->interceptor); !bare) {
    raise_instance(governed_runtime_error_to_pyerr(std::move(bare.error())));
  }
  // Done before the spine is moved away. Runner and spine then refer to the same interceptor, so
  // egress_posture() asks the one that judges the loop's calls.
  runner->interceptor = spine->interceptor;
  return std::make_unique<GovernedAgentRuntimeObject>(std::move(*spine), std::move(runner), std::move(pool));
}

// The loop's result as the run's dict, in the fixed key order.
py::dict run_result(const morvel_executor_core::TaodResult& result) {
  py::dict out;
  out["response"] = to_py_str(result.final_response);
  out["iterations"] = py::int_(result.iterations);
  py::list calls;
  for (const std::string& call : result.tool_calls) calls.append(to_py_str(call));
  out["tool_calls_made"] = calls;
  // The cast truncates towards zero: 1999.6 ms is reported as 1999, and a run shorter than one
  // millisecond as 0.
  out["duration_ms"] = py::int_(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count()));
  return out;
}

// Blocks until the loop ends, then sorts the outcome into three: a failure around the run, a
// failure of the loop itself, or a result turned into a dict.
py::object run(GovernedAgentRuntimeObject& self, py::handle prompt) {
  // Read before the borrow is taken, so a prompt of the wrong type raises its argument error even
  // while another run is in flight.
  std::string goal = argument("prompt", [&] { return extract_string(prompt); });
  // Held until return because the awaited work uses the runner and run_state by reference. Leaving
  // by an exception releases it too.
  ExclusiveBorrow borrow(self.borrow);
  auto outcome = python::block_on(self.runtime.get(),
                          governed_runtime::governed_runtime_run(*self.runner, self.run_state, std::move(goal)));
  if (!outcome) refuse("governed run failed: " + outcome.error().message);
  // The outcome is nested: the outer level was tested above, this one holds the loop's own
  // MorvelError. Hence the double dereference at the end.
  if (!*outcome) {
    const morvel::MorvelError& error = outcome->error();
    // A refusal of the spine interceptor names only the effect, its target and the code.
    if (error.kind == morvel::MorvelError::Kind::HookBlocked) {
      // A denial gets its own exception type, so Python code can tell it from an ordinary failed
      // run.
      agent_area::governed_egress_denied().raise("governed egress denied fail-closed: " + error.text);
    }
    refuse("governed run failed: " + error.message());
  }
  return run_result(**outcome);
}

// Reads the delegate posture at the time of the call and takes no borrow itself; callers must
// already hold one.
std::string_view posture_name(const GovernedAgentRuntimeObject& self) {
  return governance::posture_text(self.spine.delegate_posture->get());
}
// Asks the interceptor rather than the delegate posture, which is why the text form shows the two
// values separately. The caller holds the borrow here as well.
std::string_view egress_posture_name(const GovernedAgentRuntimeObject& self) {
  return governance::posture_text(self.spine.interceptor->effective_posture());
}

void define_runtime(py::class_<GovernedAgentRuntimeObject>& cls) {
  cls.def(py::init([](py::handle agent, py::handle llm_client, py::handle spec_version) {
            // All three arguments are converted before either refusal below. A governed agent
            // passed with a spec_version that is not a string therefore raises the argument error,
            // not the governance one.
            AgentRuntimeParts parts = agent_parts(agent);
            auto client = argument("llm_client", [&] {
              auto handles = llm_area::client_handles(llm_client);
              // An empty result means the object is not an LlmClient, and is reported as a type
              // mismatch on this argument.
              if (!handles) throw_not_instance(llm_client, "LlmClient");
              return std::move(*handles);
            });
            std::string version = argument("spec_version", [&] { return extract_string(spec_version); });
            // Checked ahead of the client: if both carry governance, the caller sees the agent's
            // message first and the client's after correcting that.
            if (parts.governed) refuse(kAgentRefusal);
            if (client.governance) refuse(kClientRefusal);
            return compose(parts, std::move(client.client), std::move(version));
          }),
          py::arg("agent"), py::arg("llm_client"), py::arg("spec_version") = "delegate-spec-1.0");
  using Self = GovernedAgentRuntimeObject&;
  cls.def("run", &run, py::arg("prompt"));
  cls.def("posture", [](Self self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(posture_name(self));
  });
  cls.def("egress_posture", [](Self self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(egress_posture_name(self));
  });
  // The value is constant, yet the borrow is still taken, so this getter refuses during a run just
  // as the others do.
  cls.def("memory_mode", [](Self self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(kMemoryMode);
  });
  // Serves both repr() and str(). One borrow covers both posture reads, and printing the object
  // while a run is in flight is refused like any getter.
  auto text = [](Self self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str("GovernedAgentRuntime(posture=" + core::debug_str(posture_name(self)) +
                     ", egress_posture=" + core::debug_str(egress_posture_name(self)) +
                     ", memory_mode=" + core::debug_str(kMemoryMode) + ")");
  };
  cls.def("__repr__", text);
  cls.def("__str__", text);
}

// The first line, up to the "--" marker, follows the CPython convention for a text signature,
// which help() and inspect read. Its spec_version default repeats the py::arg default in
// define_runtime, so change the two together.
const std::string kRuntimeDoc =
    "GovernedAgentRuntime(agent, llm_client, spec_version=\"delegate-spec-1.0\")\n--\n\n"
    "The composed, governed agent runtime: the bridge between the governance spine and the agent\n"
    "executor, exposed to Python.\n\n"
    "Every outbound effect of the agent's loop (each model call and each tool call) is first\n"
    "adjudicated by the spine's egress interceptor, the single verdict authority: an Agent or\n"
    "LlmClient that carries a governance engine of its own is refused rather than silently ignored.\n"
    "A freshly composed runtime stands at the lowest posture, pseudo_agent, so its first egress is\n"
    "refused fail-closed before any external call is made.\n\n"
    ">>> runtime = GovernedAgentRuntime(agent, client)\n>>> runtime.posture() == \"pseudo_agent\"\nTrue";

}  // namespace

namespace governance_area {

// Passes define_runtime along as the function that fills in the constructor and methods, then adds
// the resulting class to the module.
void register_governed_runtime(py::module_& module) {
  add_to_module(module, "GovernedAgentRuntime",
                area_class<GovernedAgentRuntimeObject>(runtime_class, module, kRuntimeDoc, define_runtime, true));
}

}  // namespace governance_area
}  // namespace rudivir::python
