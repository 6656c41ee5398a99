// register_governance_classes: the governance area's classes, its module function and its
// exception type, added to the module in one fixed order.
#include <array>

#include "core/record.h"
#include "governance_engine/governance_capi.h"
#include "governance_engine/governance_classes.h"
#include "governance_engine/governance_engine.h"
#include "registration.h"
#include "toolkit/fast_method.h"

namespace rudivir::python {
namespace governance_engine {
namespace {

using TypeFn = py::handle (*)(py::module_);

// Selects the branch that register_governance_classes takes for a row. Class rows go through their
// factory pointer, while the function and the exception type each have a dedicated call.
enum class EntryKind : std::uint8_t { Class, Function, Exception };

// One row of kEntries. A class row may leave out the kind because it defaults to Class; a row with
// a null factory has to state its kind, since the Class branch calls the pointer without testing
// it.
struct Entry {
  const char* name;
  TypeFn type;  // null for the function and the exception type
  EntryKind kind = EntryKind::Class;
};

// The area's names in the order of __all__.
constexpr std::array<Entry, 45> kEntries{{
    {"ZelkGovernanceEngine", &zelk_governance_engine_type},
    {"ZelkGovernanceContext", &governance_context_type},
    {"ZelkGovernanceVerdict", &governance_verdict_type},
    {"ZelkAccessDecision", &access_decision_type},
    {"ZelkAddress", &address_type},
    {"ZelkCompiledOrg", &compiled_org_type},
    {"ZelkOrgNode", &org_node_type},
    {"ZelkRoleSummary", &role_summary_type},
    {"ZelkClassificationLevel", &classification_level_type},
    {"ZelkRoleClearance", &role_clearance_type},
    {"ZelkRoleEnvelope", &role_envelope_type},
    {"ZelkTaskEnvelope", &task_envelope_type},
    {"ZelkEffectiveEnvelopeSnapshot", &effective_envelope_snapshot_type},
    {"ZelkBridge", &bridge_type},
    {"ZelkKnowledgeItem", &knowledge_item_type},
    {"ZelkKnowledgeSharePolicy", &knowledge_share_policy_type},
    {"ZelkVacancyStatus", &vacancy_status_type},
    {"RbacCell", &rbac_cell_type},
    {"RbacMatrix", &rbac_matrix_type},
    {"ZelkDimensionName", &dimension_name_type},
    {"ZelkVacancyDesignation", &vacancy_designation_type},
    {"ZelkBridgeApprovalStatus", &bridge_approval_status_type},
    {"ZelkGovernedAgent", &governed_agent_type},
    {"ZelkRecorder", &recorder_type},
    {"ZelkEnforcementMode", &enforcement_mode_type},
    {"ZelkGradientZone", &gradient_zone_type},
    {"ZelkApprovalState", &approval_state_type},
    {"ZelkHeldAction", &held_action_type},
    {"ZelkMemoryHeldActionStore", &memory_held_action_store_type},
    {"ZelkVettingStatus", &vetting_status_type},
    {"ZelkExplainStep", &explain_step_type},
    {"ZelkExplainedAccessDecision", &explained_access_decision_type},
    {"ZelkGovernanceError", &governance_error_type},
    {"ZelkFiniteF64", &finite_f64_type},
    {"ZelkMonotonicTighteningError", &monotonic_tightening_error_type},
    {"ZelkEnvelopeWarning", &envelope_warning_type},
    {"ZelkDimensionVerdict", &dimension_verdict_type},
    {"ZelkDelegationRecord", &delegation_record_type},
    {"ZelkDegenerateWarning", &degenerate_warning_type},
    {"TrustPostureLevel", &trust_posture_level_type},
    {"zelk_intersect_envelopes", nullptr, EntryKind::Function},
    {"EnvelopeIntersectionError", nullptr, EntryKind::Exception},
    {"ZelkTieredAuditDispatcher", &tiered_audit_dispatcher_type},
    {"ZelkChainVerificationResult", &chain_verification_result_type},
    {"ZelkEnvelopeSnapshot", &envelope_snapshot_type},
}};

// ---- the test hooks' capsule -----------------------------------------------------------

// The capsule's calls answer as a bound method would: a new reference, or null with the
// error set.
template <typename F>
PyObject* capsule_call(F&& body) noexcept {
  // The wrapper is noexcept, so an exception leaving it would end the process. Whatever body
  // throws therefore has to become a Python error inside fast_result, which lets the capsule
  // functions below use the throwing helpers freely.
  return fast_result(std::forward<F>(body));
}

// Returns a shared pointer rather than a reference, so the engine stays alive until the caller's
// whole expression has finished. An object that yields no engine raises and never reaches the
// call.
std::shared_ptr<zelk::ZelkGovernanceEngine> engine_or_raise(PyObject* engine) {
  auto shared = engine_of(engine);
  if (!shared) throw_not_instance(engine, "ZelkGovernanceEngine");
  return shared;
}

// Bad JSON is reported as ValueError, whereas a failure inside the engine becomes RuntimeError in
// the callers. Tests can thus tell a malformed input from a refused operation.
zelk::KnowledgeSharePolicy policy_or_raise(PyObject* text) {
  auto policy = core::record_from_json<zelk::KnowledgeSharePolicy>(extract_str(text));
  if (!policy) throw_python(PyExc_ValueError, policy.error().to_string());
  return std::move(*policy);
}

PyObject* capi_compiled_org(PyObject* engine) {
  return capsule_call([&] { return make_compiled_org(engine_or_raise(engine)->shared_compiled()); });
}

PyObject* capi_clearance(PyObject* engine, PyObject* role_id) {
  return capsule_call([&]() -> py::object {
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether the role has a clearance. A failed lookup raises RuntimeError, a missing clearance
    // gives None, and the double dereference below is reached after both tests have passed.
    auto stored = engine_or_raise(engine)->get_clearance(extract_str(role_id));
    if (!stored) throw_python(PyExc_RuntimeError, stored.error().message());
    if (!*stored) return py::none();
    return make_role_clearance(std::move(**stored));
  });
}

PyObject* capi_policy_from_json(PyObject* text) {
  return capsule_call([&] { return make_knowledge_share_policy(policy_or_raise(text)); });
}

PyObject* capi_create_policy(PyObject* engine, PyObject* text) {
  return capsule_call([&]() -> py::object {
    // The engine expression is evaluated before the argument, so a wrong engine object is reported
    // even when the JSON is bad too.
    auto created = engine_or_raise(engine)->create_ksp(policy_or_raise(text));
    if (!created) throw_python(PyExc_RuntimeError, created.error().message());
    return py::none();
  });
}

PyObject* capi_held_actions(PyObject* engine) {
  return capsule_call([&]() -> py::object {
    auto held = engine_or_raise(engine)->list_held_actions(false);
    if (!held) throw_python(PyExc_RuntimeError, held.error().message());
    return held_action_list(std::move(*held));
  });
}

PyObject* capi_create_bridge(PyObject* engine, PyObject* text) {
  return capsule_call([&]() -> py::object {
    // Here the text is parsed before the engine is looked at, the reverse of capi_create_policy:
    // with both arguments wrong, the caller sees the ValueError about the JSON.
    auto bridge = core::record_from_json<zelk::ZelkBridge>(extract_str(text));
    if (!bridge) throw_python(PyExc_ValueError, bridge.error().to_string());
    auto created = engine_or_raise(engine)->create_bridge(std::move(*bridge));
    if (!created) throw_python(PyExc_RuntimeError, created.error().message());
    return py::none();
  });
}

}  // namespace

void add_governance_capsule(py::module_ module) {
  // Static because the capsule stores just the address of this table and has no destructor. The
  // initialisers are positional, so their order must follow the fields of GovernanceTestApi; note
  // that the bridge call comes before the held actions.
  static const GovernanceTestApi api{&capi_compiled_org, &capi_clearance, &capi_policy_from_json,
                                     &capi_create_policy, &capi_create_bridge, &capi_held_actions};
  // PyCapsule_New returns a new reference, which reinterpret_steal takes over without adding
  // another. The const_cast is there because the C call wants a void pointer; the table itself is
  // const and must not be written through it. A reader has to pass the same capsule name to get
  // the pointer back.
  module.attr("_zelk_governance_capi") = py::reinterpret_steal<py::object>(
      checked(PyCapsule_New(const_cast<GovernanceTestApi*>(&api), kGovernanceCapsule, nullptr)));
}

}  // namespace governance_engine

void register_governance_classes(py::module_& module) {
  using namespace governance_engine;
  // Walks the table from top to bottom, so the row order is the order in which names are added.
  for (const Entry& entry : kEntries) {
    switch (entry.kind) {
      case EntryKind::Class:
        add_to_module(module, entry.name, entry.type(module));
        break;
      // The row's name is not used for the function: add_intersect_envelopes receives just the
      // module. The row fixes the position, and renaming it here would not rename the Python
      // function.
      case EntryKind::Function: add_intersect_envelopes(module); break;
      case EntryKind::Exception: add_to_module(module, entry.name, envelope_intersection_error_type()); break;
    }
  }
  // The capsule is added outside the table, so it is not one of the names kept in the order of
  // __all__.
  add_governance_capsule(module);
}

}  // namespace rudivir::python
