// The private door through which the test-hooks module reaches the governance classes no
// public call returns (the compiled organisation, role clearances, share policies,
// bridges, held actions). The
// capsule sits on _rudivir as "_zelk_governance_capi".
#pragma once

#include <Python.h>

namespace rudivir::python {

inline constexpr const char* kGovernanceCapsule = "_rudivir._zelk_governance_capi";

// Each returns a new reference, or null with the Python error set.
struct GovernanceTestApi {
  // The ZelkCompiledOrg of a ZelkGovernanceEngine.
  PyObject* (*compiled_org)(PyObject* engine);
  // The ZelkRoleClearance stored for a configured role id, or None.
  PyObject* (*clearance)(PyObject* engine, PyObject* role_id);
  // A ZelkKnowledgeSharePolicy read from the policy's JSON form.
  PyObject* (*policy_from_json)(PyObject* text);
  // Stores a share policy (JSON form) in the engine; None.
  PyObject* (*create_policy)(PyObject* engine, PyObject* text);
  // Stores an approved bridge (JSON form) in the engine; None.
  PyObject* (*create_bridge)(PyObject* engine, PyObject* text);
  // Every ZelkHeldAction the engine keeps, by ascending id.
  PyObject* (*held_actions)(PyObject* engine);
};

}  // namespace rudivir::python
