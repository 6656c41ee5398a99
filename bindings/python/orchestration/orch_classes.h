// The class types of the orchestration-planning area, each created on its first call.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::orch_area {

namespace py = pybind11;

// plans
py::handle subtask_type(py::module_ m);
py::handle structured_request_type(py::module_ m);
py::handle research_result_type(py::module_ m);
py::handle composed_edge_type_type(py::module_ m);
py::handle composed_edge_type(py::module_ m);
py::handle composed_node_type(py::module_ m);
py::handle composed_plan_type(py::module_ m);
py::handle recomposition_action_type(py::module_ m);
py::handle recomposition_result_type(py::module_ m);
py::handle diagnosis_category_type(py::module_ m);
py::handle recovery_strategy_type(py::module_ m);
py::handle diagnosis_type(py::module_ m);

// agents
py::handle designed_agent_spec_type(py::module_ m);
py::handle agent_capability_type(py::module_ m);
py::handle capability_matcher_type(py::module_ m);
py::handle spawn_policy_config_type(py::module_ m);
py::handle lifecycle_manager_type(py::module_ m);
py::handle agent_record_type(py::module_ m);
py::handle lifecycle_state_type(py::module_ m);
py::handle delegate_result_type(py::module_ m);
py::handle orchestration_decision_type(py::module_ m);
py::handle agent_context_type(py::module_ m);

// messages
py::handle escalation_severity_type(py::module_ m);
py::handle escalation_action_type(py::module_ m);
py::handle delegation_priority_type(py::module_ m);
py::handle clarification_message_type(py::module_ m);
py::handle delegation_message_type(py::module_ m);
py::handle escalation_message_type(py::module_ m);
py::handle delegation_result_type(py::module_ m);
py::handle transport_payload_type(py::module_ m);
py::handle transport_envelope_type(py::module_ m);
py::handle message_transport_type(py::module_ m);

// context: history, injection, allocation, reasoning, loop wires
py::handle history_config_type(py::module_ m);
py::handle turn_role_type(py::module_ m);
py::handle conversation_history_type(py::module_ m);
py::handle conversation_turn_type(py::module_ m);
py::handle injection_method_type(py::module_ m);
py::handle injection_result_type(py::module_ m);
py::handle context_injector_type(py::module_ m);
py::handle summarizer_config_type(py::module_ m);
py::handle summarized_context_type(py::module_ m);
py::handle envelope_allocator_type(py::module_ m);
py::handle child_allocation_type(py::module_ m);
py::handle reasoning_store_type(py::module_ m);
py::handle reasoning_record_type(py::module_ m);
py::handle rejection_record_type(py::module_ m);
py::handle trace_emitter_type(py::module_ m);
py::handle taod_result_wire_type(py::module_ m);
py::handle caller_event_wire_type(py::module_ m);

// the plan monitor
py::handle monitor_config_type(py::module_ m);
py::handle plan_monitor_type(py::module_ m);
py::handle monitor_result_type(py::module_ m);

}  // namespace rudivir::python::orch_area
