// The governance classes no public call returns, for the tests, through _rudivir's private
// capsule: an engine's compiled organisation, a stored clearance, share policies, held actions.
#include "governance_engine/governance_capi.h"
#include "testing/capsule_api.h"

namespace rudivir::python {
namespace {

const GovernanceTestApi& api() { return capsule_api<GovernanceTestApi>("_zelk_governance_capi", kGovernanceCapsule); }

}  // namespace

void add_governance_hooks(py::module_& m) {
  m.def("zelk_compiled_org", [](py::handle engine) { return steal_or_throw(api().compiled_org(engine.ptr())); });
  m.def("zelk_role_clearance", [](py::handle engine, py::str role_id) {
    return steal_or_throw(api().clearance(engine.ptr(), role_id.ptr()));
  });
  m.def("zelk_share_policy", [](py::str json) { return steal_or_throw(api().policy_from_json(json.ptr())); });
  m.def("zelk_create_share_policy", [](py::handle engine, py::str json) {
    return steal_or_throw(api().create_policy(engine.ptr(), json.ptr()));
  });
  m.def("zelk_create_bridge", [](py::handle engine, py::str json) {
    return steal_or_throw(api().create_bridge(engine.ptr(), json.ptr()));
  });
  m.def("zelk_held_actions", [](py::handle engine) { return steal_or_throw(api().held_actions(engine.ptr())); });
}

}  // namespace rudivir::python
