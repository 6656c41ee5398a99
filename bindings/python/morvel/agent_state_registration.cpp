// The agent-state classes in the order the module lists them, and the slot through which
// the area that defines Agent hands over its engine agents.

#include <vector>

#include "agent_state_area.h"

namespace rudivir::python::agent_state {
namespace {

// Filled under the interpreter lock: the area that defines Agent, and the test hooks' mock
// agent beside it.
std::vector<AgentClassRecord>& agent_records() {
  static auto* records = new std::vector<AgentClassRecord>;
  return *records;
}

void record_from_capsule(const AgentClassRecord* record) { record_agent_class(*record); }

const AgentClassRecord* record_of(py::handle agent) {
  for (const auto& record : agent_records()) {
    const int is = PyObject_IsInstance(agent.ptr(), record.agent_type);
    if (is < 0) throw_current();
    if (is == 1) return &record;
  }
  return nullptr;
}

}  // namespace

void record_agent_class(const AgentClassRecord& record) {
  for (const auto& known : agent_records()) {
    if (known.agent_type == record.agent_type) return;
  }
  agent_records().push_back(record);
}

py::object agent_record_capsule() {
  static const AgentRecordApi api{&record_from_capsule};
  return py::reinterpret_steal<py::object>(
      checked(PyCapsule_New(const_cast<AgentRecordApi*>(&api), kAgentRecordCapsule, nullptr)));
}

std::shared_ptr<morvel_agents::ConcreteAgent> engine_agent_of(const char* name, py::handle agent,
                                                              const AgentClassRecord** used) {
  const AgentClassRecord* record = argument(name, [&] {
    const AgentClassRecord* found = record_of(agent);
    if (found == nullptr) throw_not_instance(agent, "Agent");
    return found;
  });
  if (used != nullptr) *used = record;
  return record->engine_of(agent);
}

void register_agent_state_classes(py::module_& module) {
  add_to_module(module, "SessionMemory", session_memory_type(module));
  add_to_module(module, "SharedMemory", shared_memory_type(module));
  add_to_module(module, "PersistentMemory", persistent_memory_type(module));
  add_to_module(module, "AgentCheckpoint", agent_checkpoint_type(module));
  add_to_module(module, "InMemoryCheckpointStorage", in_memory_checkpoint_storage_type(module));
  add_to_module(module, "FileCheckpointStorage", file_checkpoint_storage_type(module));
  add_to_module(module, "StreamHandler", stream_handler_type(module));
  add_to_module(module, "TokenCollector", token_collector_type(module));
  add_to_module(module, "StreamEvent", stream_event_type(module));
  add_to_module(module, "ChannelStreamHandler", channel_stream_handler_type(module));
  add_to_module(module, "StreamingAgent", streaming_agent_type(module));
  add_to_module(module, "JourneyStep", journey_step_type(module));
  add_to_module(module, "JourneyResult", journey_result_type(module));
  add_to_module(module, "JourneyOrchestrator", journey_orchestrator_type(module));
  add_to_module(module, "UXHelper", ux_helper_type(module));
  add_to_module(module, "UnifiedMemory", unified_memory_type(module));
  add_to_module(module, "AgentInterrupt", agent_interrupt_type(module));
  add_to_module(module, "DxTrustManager", dx_trust_manager_type(module));
  // Not in __all__: the native entry point through which the test hooks record an agent class.
  module.attr("_agent_record_capi") = agent_record_capsule();
}

}  // namespace rudivir::python::agent_state
