// The delegate area's record classes with their type getters. Other files of the
// area take instances as arguments (unwrap) and return them as results (make).
#pragma once

#include "delegate/identity.h"
#include "delegate/ids.h"
#include "delegate/intent.h"
#include "delegate/lifecycle.h"
#include "delegate/role.h"
#include "delegate/states.h"
#include "record_class.h"
#include "zelk/bridge.h"
#include "zelk/clearance.h"
#include "zelk/knowledge.h"
#include "zelk/org_definition.h"
#include "zelk/posture.h"

namespace rudivir::python::delegate_area {

// Declared extern so that other files of the area share the one holder defined in the source file.
// A second definition elsewhere would break the link. The remaining holders are private to that
// source file, so their types can be reached only through the getters below.
extern RecordClass<delegate::DelegateId> id_class;
extern RecordClass<delegate::LifecycleState> lifecycle_state_class;
extern RecordClass<zelk::OrgDefinition> org_definition_class;
extern RecordClass<zelk::KnowledgeItem> knowledge_item_class;
extern RecordClass<zelk::RoleClearance> role_clearance_class;
extern RecordClass<zelk::TrustPostureLevel> trust_posture_class;
extern RecordClass<zelk::KnowledgeSharePolicy> share_policy_class;
extern RecordClass<zelk::ZelkBridge> bridge_class;
extern RecordClass<qorv::DelegationScope> delegation_scope_class;

// Each getter returns a handle, which does not own a reference: a caller that wants to keep the
// class must take its own. The module goes in by value, which copies a Python reference, so these
// functions must be called with the interpreter lock held.
py::handle delegate_id_type(py::module_ module);
py::handle delegate_identity_type(py::module_ module);
py::handle delegate_identity_metadata_type(py::module_ module);
py::handle delegate_role_type(py::module_ module);
py::handle delegate_role_id_type(py::module_ module);
py::handle delegate_role_binding_type(py::module_ module);
py::handle delegate_role_scope_type(py::module_ module);
py::handle delegate_capability_set_type(py::module_ module);
py::handle delegate_voice_attrs_type(py::module_ module);
py::handle delegate_role_lifecycle_state_type(py::module_ module);
// This class and the role lifecycle state above it wrap two different enumerations, so a value of
// one is not an instance of the other.
py::handle delegate_lifecycle_state_type(py::module_ module);
py::handle delegate_message_type(py::module_ module);
py::handle delegate_inbound_intent_envelope_type(py::module_ module);
py::handle delegate_intent_source_type(py::module_ module);
py::handle delegate_principal_type(py::module_ module);
py::handle delegate_posture_level_type(py::module_ module);
py::handle delegate_org_definition_type(py::module_ module);
py::handle delegate_knowledge_item_type(py::module_ module);
py::handle delegate_role_clearance_type(py::module_ module);
// Separate from the posture level getter above: the two wrap different C++ enumerations,
// PostureLevel and TrustPostureLevel.
py::handle delegate_trust_posture_level_type(py::module_ module);
py::handle delegate_knowledge_share_policy_type(py::module_ module);
py::handle delegate_zelk_bridge_type(py::module_ module);
py::handle delegate_delegation_scope_type(py::module_ module);

}  // namespace rudivir::python::delegate_area
