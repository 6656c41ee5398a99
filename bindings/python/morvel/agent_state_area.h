// What the binding files of agent state share: the memory, checkpoint, interrupt, stream
// handler and journey classes, and the one way they wait for engine work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "async_bridge.h"
#include "morvel/agent_memory.h"
#include "morvel/llm/error.h"
#include "morvel/base_agent.h"
#include "morvel_agents/agent_engine/concrete.h"
#include "morvel_agents/streaming/streaming.h"
#include "toolkit/binding.h"

namespace rudivir::python::agent_state {

// Runs `work` with the interpreter lock released: on a plain thread right here, else on
// `host` through the bridge. An engine error raises RuntimeError `prefix` + its text.
template <typename T>
T run_engine(const GuardedRuntime& host, boost::asio::awaitable<std::expected<T, morvel::MorvelError>> work,
             std::string_view prefix) {
  std::expected<std::expected<T, morvel::MorvelError>, BridgeError> outcome;
  {
    GilRelease release;
    outcome = bridge_drive_here(host.get(), std::move(work));
  }
  if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
  if (!*outcome) throw_python(PyExc_RuntimeError, std::string(prefix) + outcome->error().message());
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

// Runs `now` (engine work that blocks, returning std::expected<T, MorvelError>) right here
// with the interpreter lock released, for callers on a plain thread; errors as run_engine.
template <typename T, typename Now>
T run_now(Now&& now, std::string_view prefix) {
  std::expected<std::expected<T, morvel::MorvelError>, BridgeError> outcome;
  {
    GilRelease release;
    outcome = bridge_internal::guarded<std::expected<T, morvel::MorvelError>>(now);
  }
  if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
  if (!*outcome) throw_python(PyExc_RuntimeError, std::string(prefix) + outcome->error().message());
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

// The class objects, created on first use.
py::handle session_memory_type(py::module_ module);
py::handle shared_memory_type(py::module_ module);
py::handle persistent_memory_type(py::module_ module);
py::handle unified_memory_type(py::module_ module);
py::handle agent_interrupt_type(py::module_ module);
py::handle agent_checkpoint_type(py::module_ module);
py::handle in_memory_checkpoint_storage_type(py::module_ module);
py::handle file_checkpoint_storage_type(py::module_ module);
py::handle stream_handler_type(py::module_ module);
py::handle token_collector_type(py::module_ module);
py::handle stream_event_type(py::module_ module);
py::handle channel_stream_handler_type(py::module_ module);
py::handle journey_step_type(py::module_ module);
py::handle journey_result_type(py::module_ module);
py::handle journey_orchestrator_type(py::module_ module);
py::handle ux_helper_type(py::module_ module);
py::handle dx_trust_manager_type(py::module_ module);

// Adds every class above, in the order the module lists them.
void register_agent_state_classes(py::module_& module);

// How an Agent instance becomes an independent engine agent and how a run result becomes
// the run-result dict: recorded once by the area that defines Agent. Until then every
// object given as an agent is refused with TypeError. Several classes may be recorded.
struct AgentClassRecord {
  PyObject* agent_type = nullptr;
  // Raises RuntimeError "failed to clone agent: <error>" when no engine can be built.
  std::shared_ptr<morvel_agents::ConcreteAgent> (*engine_of)(py::handle agent) = nullptr;
  py::dict (*result_dict)(const morvel::AgentResult& result) = nullptr;
  // The instance's borrow flag, which a run holds shared while it uses the agent; null for a
  // class that keeps none.
  BorrowFlag* (*borrow_of)(py::handle agent) = nullptr;
};
void record_agent_class(const AgentClassRecord& record);
// The same for another extension module (the test hooks): a capsule, set on the module as
// _agent_record_capi, holding this table.
inline constexpr const char* kAgentRecordCapsule = "_rudivir._agent_record_capi";
struct AgentRecordApi {
  void (*record)(const AgentClassRecord* record);
};
py::object agent_record_capsule();
// An engine agent built from an Agent argument, and the record of its class in `used`;
// TypeError naming `name` for anything else.
std::shared_ptr<morvel_agents::ConcreteAgent> engine_agent_of(const char* name, py::handle agent,
                                                              const AgentClassRecord** used = nullptr);

py::handle streaming_agent_type(py::module_ module);

// The engine memory a UnifiedMemory instance holds; TypeError naming `name` for anything else.
std::shared_ptr<morvel::AgentMemory> unified_memory_of(const char* name, py::handle memory);

// The engine handler for a Python handler object: the shared state of a TokenCollector or a
// ChannelStreamHandler, else an adapter calling the object's methods.
std::shared_ptr<morvel_agents::StreamHandler> engine_stream_handler(py::handle handler);

}  // namespace rudivir::python::agent_state
