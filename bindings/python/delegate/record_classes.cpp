/*
 * Keeps one RecordClass object for each delegate or governance type and the getters that turn
 * those objects into Python classes. A getter passes the module and a text function to its
 * holder's type(), and the area's registration step binds the handle it gets back. The text
 * function follows from where the type's rendering lives: the delegate runtime, the governance
 * library, or the variant name of an enumeration. The holders are namespace-scope globals, so they
 * are constructed when the extension is loaded, before registration runs. Those that the header
 * declares have external linkage, and the rest stay in an unnamed namespace.
 */
#include "record_classes.h"

#include <string>

#include "delegate/debug.h"

namespace rudivir::python::delegate_area {
// The first string is the Python name under which registration adds the class, and the second is
// the C++ type's own name. The two are equal here, but for Role they are "DelegateRole" and
// "Role". This holder sits outside the unnamed namespace because the header declares it extern.
RecordClass<delegate::DelegateId> id_class{"DelegateId", "DelegateId", DocSet::Spine};

namespace {

// The holders in this unnamed namespace are reachable from outside only through their type
// getters. A holder whose make or unwrap another file needs must move out of it and be declared
// extern in the header.
RecordClass<delegate::DelegateIdentity> identity_class{"DelegateIdentity", "DelegateIdentity", DocSet::Spine};
RecordClass<delegate::DelegateIdentityMetadata> identity_metadata_class{
    "DelegateIdentityMetadata", "DelegateIdentityMetadata", DocSet::Spine};
RecordClass<delegate::Role> role_class{"DelegateRole", "Role", DocSet::Spine};
RecordClass<delegate::RoleId> role_id_class{"DelegateRoleId", "RoleId", DocSet::Spine};
RecordClass<delegate::RoleBinding> role_binding_class{"DelegateRoleBinding", "RoleBinding", DocSet::Spine};
RecordClass<delegate::RoleScope> role_scope_class{"DelegateRoleScope", "RoleScope", DocSet::Spine};
RecordClass<delegate::CapabilitySet> capability_set_class{"DelegateCapabilitySet", "CapabilitySet", DocSet::Spine};
RecordClass<delegate::VoiceAttrs> voice_attrs_class{"DelegateVoiceAttrs", "VoiceAttrs", DocSet::Spine};
RecordClass<delegate::RoleLifecycleState> role_lifecycle_class{"DelegateRoleLifecycleState", "RoleLifecycleState",
                                                               DocSet::Spine};
RecordClass<delegate::DelegateMessage> message_class{"DelegateMessage", "DelegateMessage", DocSet::Spine};
RecordClass<delegate::InboundIntentEnvelope> intent_class{"DelegateInboundIntentEnvelope", "InboundIntentEnvelope",
                                                          DocSet::Spine};
RecordClass<delegate::IntentSource> intent_source_class{"DelegateIntentSource", "IntentSource", DocSet::Spine};
RecordClass<delegate::Principal> principal_class{"DelegatePrincipal", "Principal", DocSet::Spine};
// The type comes from the governance library, yet it is listed with the Spine doc set.
// TrustPostureLevel below is a different C++ type with a holder of its own, so the two posture
// classes are not interchangeable.
RecordClass<zelk::PostureLevel> posture_class{"DelegatePostureLevel", "PostureLevel", DocSet::Spine};

// The delegate runtime's records render through their own write_debug.
template <class T>
std::string spine_debug(const T& value) {
  return delegate::debug_text(value);
}
// The governance records carry their own debug_text.
template <class T>
std::string governance_debug(const T& value) {
  return zelk::debug_text(value);
}
// Enumerations render as the bare variant name.
template <class E>
std::string enum_debug(E value) {
  // Copies the name into a string of its own, so that the enumerations share the std::string
  // result of the record renderers.
  return std::string(core::enum_name(value));
}
// The concept limits this template to the governance posture enumerations. Their names come from
// posture_debug_name and not from core::enum_name, which is why enum_debug is not used for them.
template <zelk::PostureEnum P>
std::string posture_debug(P level) {
  return std::string(zelk::posture_debug_name(level));
}

}  // namespace

// From here on the holders are visible to the rest of the area. Each needs a matching extern
// declaration in the header with the same element type, or the other files fail to compile or
// link.
RecordClass<delegate::LifecycleState> lifecycle_state_class{"DelegateLifecycleState", "LifecycleState",
                                                            DocSet::Spine};
RecordClass<zelk::OrgDefinition> org_definition_class{"DelegateOrgDefinition", "OrgDefinition", DocSet::Governance};
RecordClass<zelk::KnowledgeItem> knowledge_item_class{"DelegateKnowledgeItem", "KnowledgeItem", DocSet::Governance};
RecordClass<zelk::RoleClearance> role_clearance_class{"DelegateRoleClearance", "RoleClearance", DocSet::Governance};
RecordClass<zelk::TrustPostureLevel> trust_posture_class{"DelegateTrustPostureLevel", "TrustPostureLevel",
                                                         DocSet::Governance};
RecordClass<zelk::KnowledgeSharePolicy> share_policy_class{"DelegateKnowledgeSharePolicy", "KnowledgeSharePolicy",
                                                           DocSet::Governance};
RecordClass<zelk::ZelkBridge> bridge_class{"DelegateZelkBridge", "ZelkBridge", DocSet::Governance};
RecordClass<qorv::DelegationScope> delegation_scope_class{"DelegateDelegationScope", "DelegationScope",
                                                          DocSet::Governance};

// Naming the template argument picks one instantiation, which can then be passed as a plain
// function. It must be the holder's own element type, because the function receives a value of
// that type.
py::handle delegate_id_type(py::module_ m) { return id_class.type(m, spine_debug<delegate::DelegateId>); }
py::handle delegate_identity_type(py::module_ m) {
  return identity_class.type(m, spine_debug<delegate::DelegateIdentity>);
}
py::handle delegate_identity_metadata_type(py::module_ m) {
  return identity_metadata_class.type(m, spine_debug<delegate::DelegateIdentityMetadata>);
}
py::handle delegate_role_type(py::module_ m) { return role_class.type(m, spine_debug<delegate::Role>); }
py::handle delegate_role_id_type(py::module_ m) { return role_id_class.type(m, spine_debug<delegate::RoleId>); }
py::handle delegate_role_binding_type(py::module_ m) {
  return role_binding_class.type(m, spine_debug<delegate::RoleBinding>);
}
py::handle delegate_role_scope_type(py::module_ m) {
  return role_scope_class.type(m, spine_debug<delegate::RoleScope>);
}
py::handle delegate_capability_set_type(py::module_ m) {
  return capability_set_class.type(m, spine_debug<delegate::CapabilitySet>);
}
py::handle delegate_voice_attrs_type(py::module_ m) {
  return voice_attrs_class.type(m, spine_debug<delegate::VoiceAttrs>);
}
py::handle delegate_role_lifecycle_state_type(py::module_ m) {
  // Enumerations go through enum_debug, which prints the bare variant name and takes the value by
  // copy.
  return role_lifecycle_class.type(m, enum_debug<delegate::RoleLifecycleState>);
}
py::handle delegate_lifecycle_state_type(py::module_ m) {
  return lifecycle_state_class.type(m, enum_debug<delegate::LifecycleState>);
}
py::handle delegate_message_type(py::module_ m) {
  return message_class.type(m, spine_debug<delegate::DelegateMessage>);
}
py::handle delegate_inbound_intent_envelope_type(py::module_ m) {
  return intent_class.type(m, spine_debug<delegate::InboundIntentEnvelope>);
}
py::handle delegate_intent_source_type(py::module_ m) {
  return intent_source_class.type(m, enum_debug<delegate::IntentSource>);
}
py::handle delegate_principal_type(py::module_ m) {
  return principal_class.type(m, spine_debug<delegate::Principal>);
}
py::handle delegate_posture_level_type(py::module_ m) {
  // Both posture getters use posture_debug, the instantiation being chosen by the enumeration
  // type.
  return posture_class.type(m, posture_debug<zelk::PostureLevel>);
}
py::handle delegate_org_definition_type(py::module_ m) {
  return org_definition_class.type(m, governance_debug<zelk::OrgDefinition>);
}
py::handle delegate_knowledge_item_type(py::module_ m) {
  return knowledge_item_class.type(m, governance_debug<zelk::KnowledgeItem>);
}
py::handle delegate_role_clearance_type(py::module_ m) {
  return role_clearance_class.type(m, governance_debug<zelk::RoleClearance>);
}
py::handle delegate_trust_posture_level_type(py::module_ m) {
  return trust_posture_class.type(m, posture_debug<zelk::TrustPostureLevel>);
}
py::handle delegate_knowledge_share_policy_type(py::module_ m) {
  return share_policy_class.type(m, governance_debug<zelk::KnowledgeSharePolicy>);
}
py::handle delegate_zelk_bridge_type(py::module_ m) {
  return bridge_class.type(m, governance_debug<zelk::ZelkBridge>);
}

py::handle delegate_delegation_scope_type(py::module_ m) {
  // DelegationScope belongs to a third namespace, and its text comes from a separately named
  // function. The lambda captures nothing and only adapts that call to the one-argument form the
  // other getters pass.
  return delegation_scope_class.type(
      m, [](const qorv::DelegationScope& scope) { return delegate::delegation_scope_debug_text(scope); });
}

}  // namespace rudivir::python::delegate_area
