// The governance area's classes, shared between its files: the type of each class (made
// on first use), the constructors of instances from engine records, and the argument
// checks every method of the area runs.
#pragma once

#include <cstdint>
#include <expected>
#include <type_traits>
#include <memory>
#include <string>
#include <string_view>

#include "core/timestamp.h"
#include "governance/address.h"
#include "toolkit/binding.h"
#include "zelk/access.h"
#include "zelk/bridge.h"
#include "zelk/held_action.h"
#include "zelk/engine.h"
#include "zelk/knowledge.h"
#include "zelk/rbac_matrix.h"

namespace rudivir::python::governance_engine {

// ---- argument checks ------------------------------------------------------------

// A text argument, converted with the note naming it.
inline std::string_view text_arg(const char* name, py::handle object) {
  return argument(name, [&] { return extract_str(object); });
}

// An engine method's result; a refusal is raised as RuntimeError with the engine's
// message unchanged.
template <typename T>
T engine_result(std::expected<T, zelk::ZelkError>&& result) {
  if (!result) throw_python(PyExc_RuntimeError, result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The text check run before an address reaches the engine: "<name>: D/T/R address must not
// be empty", "<name>: input contains NUL byte (rejected)", "<name>: input exceeds
// 1024-char limit (len=<bytes>)", then the allowlist [A-Za-z0-9_:./-]; ValueError.
void validate_dtr_address(std::string_view name, std::string_view text);

// Lower-cased (full Unicode): pseudo/pseudoagent/pseudo_agent, supervised,
// sharedplanning/shared_planning, continuousinsight/continuous_insight, delegated; else
// ValueError "unknown posture level: '<text as given>'".
zelk::TrustPostureLevel parse_posture_level(std::string_view text);

// The address of a record constructor's argument: the exact empty text is "address is
// empty", anything else goes to the grammar parser; ValueError with the message.
governance::Address record_address(std::string_view text);

// now + hours * 3600 s for a vacancy designation; OverflowError "expiry_hours <n> does not
// give a representable expiry time" when the product or the instant is out of range.
core::Timestamp designation_expiry(core::Timestamp now, std::int64_t hours);

// The designation a constructor or set_vacancy_designation builds from its Python
// arguments (expiry_hours may be null: 24 hours).
zelk::ZelkVacancyDesignation designation_from_args(py::handle role_address, py::handle acting_occupant,
                                                   py::handle designated_by, py::handle expiry_hours);

// RFC 3339 with "+00:00", fraction only when not zero: the date-time text of properties.
std::string property_time(core::Timestamp t);

// ---- class types, in the order of the area's table ----------------------------------

py::handle governance_context_type(py::module_ module);
py::handle governance_verdict_type(py::module_ module);
py::handle access_decision_type(py::module_ module);
py::handle address_type(py::module_ module);
py::handle compiled_org_type(py::module_ module);
py::handle org_node_type(py::module_ module);
py::handle role_summary_type(py::module_ module);
py::handle classification_level_type(py::module_ module);
py::handle role_clearance_type(py::module_ module);
py::handle role_envelope_type(py::module_ module);
py::handle task_envelope_type(py::module_ module);
py::handle effective_envelope_snapshot_type(py::module_ module);
py::handle knowledge_item_type(py::module_ module);
py::handle knowledge_share_policy_type(py::module_ module);
py::handle vacancy_status_type(py::module_ module);
py::handle dimension_name_type(py::module_ module);
py::handle vacancy_designation_type(py::module_ module);
py::handle bridge_approval_status_type(py::module_ module);
py::handle enforcement_mode_type(py::module_ module);
py::handle gradient_zone_type(py::module_ module);
py::handle approval_state_type(py::module_ module);
py::handle vetting_status_type(py::module_ module);
py::handle explain_step_type(py::module_ module);
py::handle explained_access_decision_type(py::module_ module);
py::handle finite_f64_type(py::module_ module);
py::handle dimension_verdict_type(py::module_ module);
py::handle trust_posture_level_type(py::module_ module);
py::handle envelope_snapshot_type(py::module_ module);
py::handle bridge_type(py::module_ module);
py::handle rbac_cell_type(py::module_ module);
py::handle rbac_matrix_type(py::module_ module);
py::handle governed_agent_type(py::module_ module);
py::handle recorder_type(py::module_ module);
py::handle held_action_type(py::module_ module);
py::handle memory_held_action_store_type(py::module_ module);
py::handle governance_error_type(py::module_ module);
py::handle monotonic_tightening_error_type(py::module_ module);
py::handle envelope_warning_type(py::module_ module);
py::handle delegation_record_type(py::module_ module);
py::handle degenerate_warning_type(py::module_ module);
py::handle tiered_audit_dispatcher_type(py::module_ module);
py::handle chain_verification_result_type(py::module_ module);

// The module function zelk_intersect_envelopes and the exception type it raises.
void add_intersect_envelopes(py::module_ module);
py::handle envelope_intersection_error_type();

// The private door of the test hooks to the classes no public call returns.
void add_governance_capsule(py::module_ module);

// ---- instances from engine records ---------------------------------------------------

py::object make_verdict(zelk::ZelkGovernanceVerdict verdict);
py::object make_access_decision(zelk::ZelkAccessDecision decision);
py::object make_explained_access_decision(zelk::ZelkExplainedAccessDecision decision);
py::object make_context(zelk::ZelkGovernanceContext context);
py::object make_org_node(zelk::OrgNode node);
py::object make_role_summary(zelk::RoleSummary summary);
py::object make_vacancy_status(zelk::VacancyStatus status);
py::object make_vacancy_designation(zelk::ZelkVacancyDesignation designation);
py::object make_role_envelope(zelk::RoleEnvelope envelope);
py::object make_effective_envelope_snapshot(zelk::EffectiveEnvelopeSnapshot snapshot);
py::object make_envelope_snapshot(zelk::ZelkEnvelopeSnapshot snapshot);
py::object make_compiled_org(std::shared_ptr<const zelk::CompiledOrg> org);
py::object make_role_clearance(zelk::RoleClearance clearance);
py::object make_knowledge_share_policy(zelk::KnowledgeSharePolicy policy);
py::object make_bridge(zelk::ZelkBridge bridge);
py::object make_held_action(zelk::ZelkHeldAction action);
py::list held_action_list(std::vector<zelk::ZelkHeldAction> actions);
py::object make_chain_verification_result(zelk::ZelkChainVerificationResult result);
py::object make_rbac_matrix(zelk::RbacMatrix matrix);

py::object make_classification_level(zelk::ClassificationLevel level);
py::object make_vetting_status(zelk::VettingStatus status);
py::object make_bridge_approval_status(zelk::BridgeApprovalStatus status);
py::object make_approval_state(zelk::ZelkApprovalState state);
py::object make_address(governance::Address address);
// The value of a ZelkAddress / ZelkBridgeApprovalStatus instance, or null.
const governance::Address* address_of(py::handle object);
const zelk::BridgeApprovalStatus* bridge_approval_status_of(py::handle object);
// "PENDING" ... "REVOKED": the text form of a vetting status.
std::string_view vetting_upper_text(zelk::VettingStatus status);
// Lower-cased: auto_approved/autoapproved, flagged, held, blocked; else ValueError
// "unknown gradient zone: '<text>' (expected: auto_approved, flagged, held, blocked)".
zelk::GradientZone parse_gradient_zone(std::string_view name);

// The item of a ZelkKnowledgeItem argument (or subclass instance); TypeError with the note
// naming the argument otherwise. Valid while the object lives.
const zelk::KnowledgeItem& knowledge_item_argument(std::string_view name, py::handle object);
// The bridge of a ZelkBridge argument (or subclass instance); TypeError with the note
// naming the argument otherwise.
const zelk::ZelkBridge& bridge_argument(std::string_view name, py::handle object);
// The designation of a ZelkVacancyDesignation instance, or null.
const zelk::ZelkVacancyDesignation* vacancy_designation_of(py::handle object);

// A ZelkGovernanceEngine instance: a handle to the shared engine, never changed.
struct EngineObject {
  std::shared_ptr<zelk::ZelkGovernanceEngine> engine;
};

// The methods of ZelkGovernanceEngine beyond its constructor: engine_methods.cpp, then
// bridges and share policies, held actions, the audit chain and the envelope diagnostics.
void define_engine_methods(py::class_<EngineObject>& cls);
void define_bridge_methods(py::class_<EngineObject>& cls);
void define_held_action_methods(py::class_<EngineObject>& cls);
void define_audit_methods(py::class_<EngineObject>& cls);
void define_diagnostic_methods(py::class_<EngineObject>& cls);

}  // namespace rudivir::python::governance_engine
