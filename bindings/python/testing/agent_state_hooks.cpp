// Test hook of the agent-state classes: MockAgent, an agent class over the mock client,
// recorded as the Agent that StreamingAgent and JourneyOrchestrator accept.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvel/agent_state_area.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_agents/agent_engine/concrete.h"

namespace rudivir::python {

namespace {

// Refuses every outbound effect, as a governance engine denying the agent would.
class DenyAll final : public morvel::OutboundEffectInterceptor {
 public:
  std::expected<morvel::OutboundVerdict, morvel::MorvelError> check(const morvel::OutboundEffect&) const override {
    return morvel::OutboundVerdict::denied("denied by the test agent");
  }
  std::string_view name() const noexcept override { return "deny_all"; }
};

struct MockAgent {
  std::optional<std::string> model;
  bool deny = false;
  std::shared_ptr<morvel::MockLlmProvider> mock = std::make_shared<morvel::MockLlmProvider>();
  std::shared_ptr<const morvel::LlmClient> client;
};

std::shared_ptr<morvel_agents::ConcreteAgent> engine_of(py::handle agent) {
  MockAgent& self = agent.cast<MockAgent&>();
  morvel_agents::AgentConfig config;
  config.model = self.model;
  config.model_env_var = "RUDIVIR_TEST_UNSET_MODEL_VARIABLE";
  auto built = morvel_agents::ConcreteAgent::from_config(std::move(config), self.client);
  if (!built) throw_python(PyExc_RuntimeError, "failed to clone agent: " + built.error().message());
  if (self.deny) (*built)->set_interceptor(std::make_shared<DenyAll>());
  return *built;
}

py::dict result_dict(const morvel::AgentResult& result) {
  py::dict out;
  out["response"] = result.response;
  out["iterations"] = result.iterations;
  out["tool_calls_made"] = result.tool_calls_made;
  out["total_tokens"] = result.total_tokens;
  out["prompt_tokens"] = result.prompt_tokens;
  out["completion_tokens"] = result.completion_tokens;
  out["duration_ms"] = result.duration_ms;
  out["session_id"] = result.session_id.hyphenated();
  out["tool_names_invoked"] = py::list();
  return out;
}

}  // namespace

void add_agent_state_hooks(py::module_& m) {
  py::class_<MockAgent>(m, "MockAgent")
      .def(py::init([](std::vector<std::string> responses, std::optional<std::string> model, bool deny) {
             MockAgent agent;
             agent.model = std::move(model);
             agent.deny = deny;
             for (auto& text : responses) agent.mock->add_response(std::move(text));
             agent.client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(agent.mock));
             return agent;
           }),
           py::arg("responses"), py::arg("model") = std::optional<std::string>("mock"), py::arg("deny") = false)
      .def_property_readonly("prompts", [](MockAgent& self) { return self.mock->prompt_history(); })
      .def_property_readonly("calls", [](MockAgent& self) { return self.mock->call_count(); });
  // Makes _rudivir's Agent slot accept MockAgent for the rest of the process.
  m.def("record_mock_agent", [m]() {
    py::object capsule = py::module_::import("rudivir._rudivir").attr("_agent_record_capi");
    auto* api = static_cast<agent_state::AgentRecordApi*>(
        PyCapsule_GetPointer(capsule.ptr(), agent_state::kAgentRecordCapsule));
    if (api == nullptr) throw py::error_already_set();
    static agent_state::AgentClassRecord record;
    record.agent_type = m.attr("MockAgent").ptr();
    record.engine_of = &engine_of;
    record.result_dict = &result_dict;
    api->record(&record);
  });
}

}  // namespace rudivir::python
