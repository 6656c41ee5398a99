// Test hook of the Python stream handler: a streaming run of a model-backed agent over the
// mock client answering `reply`, reported to a Python handler object; engine log events
// reach Python's logging.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "morvel_agents/python_stream_handler.h"
#include "toolkit/log_forward.h"

namespace rudivir::python {

void add_stream_handler_hooks(py::module_& m) {
  m.def("run_mock_stream", [](py::handle handler, std::string reply) {
    install_log_forwarding();
    auto mock = std::make_shared<morvel::MockLlmProvider>();
    mock->add_response(std::move(reply));
    auto client = std::make_shared<const morvel::LlmClient>(morvel::LlmClient::with_mock(mock));
    morvel_agents::AgentConfig config;
    config.model = "mock-model";
    auto agent = morvel_agents::ConcreteAgent::from_config(std::move(config), client);
    if (!agent) throw std::runtime_error(agent.error().message());
    auto streaming = std::make_shared<morvel_agents::StreamingAgent>(*agent, std::make_shared<PythonStreamHandler>(handler));
    std::expected<morvel::AgentResult, morvel::AgentError> outcome;
    {
      GilRelease unlocked;
      auto ran = core::async::block_on(core::async::ThreadPoolHost::shared(), streaming->run("go"));
      if (!ran) throw std::runtime_error(std::string(ran.error().message()));
      outcome = std::move(*ran);
    }
    if (!outcome) throw std::runtime_error(outcome.error().message());
    return outcome->response;
  });
}

}  // namespace rudivir::python
