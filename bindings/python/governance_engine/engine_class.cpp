// ZelkGovernanceEngine: the organisation's governance engine, built from its definition
// in JSON. Every holder (interceptors, agents, monitors) shares the one engine instance.
#include <memory>
#include <string>
#include <utility>

#include "core/record.h"
#include "governance_engine/governance_classes.h"
#include "governance_engine/governance_engine.h"
#include "morvel/llm_area.h"
#include "morvel_agents/governance/interceptor.h"
#include "registration.h"
#include "zelk/org_definition.h"

namespace rudivir::python {
namespace governance_engine {
namespace {

// Filled by zelk_governance_engine_type. The functions at the end of the file read it and do not
// build the type themselves.
ClassType engine_class{"ZelkGovernanceEngine"};

// The method lists are kept by hand: a method added in one of the define functions shows up here
// only when it is written in.
constexpr const char* kEngineDoc =
    "ZelkGovernanceEngine(org_def_json)\n"
    "--\n"
    "\n"
    "The organisational governance engine: decisions, queries and mutations over one\n"
    "compiled organisation. Thread-safe: one engine may be shared by many threads and by\n"
    "every governed client, agent and runner given it.\n"
    "\n"
    "Decisions: verify_action, check_access, check_access_with_env, explain_access.\n"
    "Queries: compute_envelope, get_context, get_role_envelope, envelope_snapshot,\n"
    "explain_envelope, describe_address, get_node, get_node_by_role_id, resolve_role_id,\n"
    "list_roles, get_vacancy_status, is_role_vacant, is_role_suspended,\n"
    "get_vacancy_designation.\n"
    "Bridges and share policies: create_bridge, request_bridge, approve_bridge, reject_bridge,\n"
    "remove_bridge, list_bridges, overdue_bridges, compute_bridge_lca, verify_bridge_access,\n"
    "create_ksp, get_ksps.\n"
    "Held actions: approve_held_action, reject_held_action, retry_held_action.\n"
    "Audit: record_audit_anchor, verify_audit_chain, iter_audit_anchors, last_audit_anchor_hash,\n"
    "audit_anchor_count, verify_action_chain, export_rbac_matrix.\n"
    "Diagnostics: validate_envelope_health, check_degenerate_envelope,\n"
    "check_passthrough_envelope, check_gradient_dereliction, default_envelope_for_posture.\n"
    "Mutations: set_role_envelope, set_task_envelope, delete_task_envelope, grant_clearance,\n"
    "revoke_clearance, set_vacancy_designation, remove_vacancy_designation.\n"
    "\n"
    "Args:\n"
    "    org_def_json: the organisation definition as JSON text: an object with org_id,\n"
    "        name and departments (each with its teams and roles).\n"
    "\n"
    "Raises:\n"
    "    ValueError: \"invalid JSON: ...\" when the text is not JSON of that shape, or the\n"
    "        compilation error when the organisation cannot be compiled.";

// The egress interceptor of a (governance, role_address) pair: the engine shared, the
// (already trimmed, non-empty) address copied.
std::shared_ptr<const morvel::OutboundEffectInterceptor> make_interceptor(py::handle engine, std::string role) {
  // A shared pointer, so the interceptor can keep the engine alive after the Python object that
  // wrapped it is gone.
  auto shared = engine_of(engine);
  auto interceptor = morvel_agents::GovernanceInterceptor::create(std::move(shared), role);
  // A refusal by create becomes a ValueError with its own message, so a caller gets either an
  // interceptor or an exception.
  if (!interceptor) throw_python(PyExc_ValueError, interceptor.error());
  return std::move(*interceptor);
}

}  // namespace

py::handle zelk_governance_engine_type(py::module_ module) {
  return engine_class.get_or_create([&] {
    DocOptions options;
    py::class_<EngineObject> cls(module, "ZelkGovernanceEngine", kEngineDoc);
    // Runs in three steps with separate errors: the argument must be text, the text must parse as
    // a definition ("invalid JSON: ..."), and the definition must compile, which fails with the
    // engine's own message. No Python object exists until all three succeed.
    cls.def(py::init([](py::handle org_def_json) {
              std::string_view text = argument("org_def_json", [&] { return extract_str(org_def_json); });
              auto definition = core::record_from_json<zelk::OrgDefinition>(text);
              if (!definition) throw_python(PyExc_ValueError, "invalid JSON: " + definition.error().to_string());
              auto engine = zelk::ZelkGovernanceEngine::create(std::move(*definition));
              if (!engine) throw_python(PyExc_ValueError, engine.error().message());
              // The wrapper holds just the shared pointer, so moving or copying it does not
              // duplicate the engine.
              return EngineObject{std::move(*engine)};
            }),
            py::arg("org_def_json"));
    // A fixed text, so printing an engine shows nothing of the organisation it holds.
    cls.def("__repr__", [](EngineObject&) { return std::string("ZelkGovernanceEngine(...)"); });
    // Each define function adds its group of methods to this same class object, so all of them
    // must run before the type is handed out.
    define_engine_methods(cls);
    define_bridge_methods(cls);
    define_held_action_methods(cls);
    define_audit_methods(cls);
    define_diagnostic_methods(cls);
    // Python leaves out the module name of built-in types when it prints a class, so this one
    // prints under its bare name.
    set_class_module(cls, "builtins");
    // Passes on the class together with the function that turns an engine and a role into an
    // interceptor, so that area can build one without calling into this file by name.
    llm_area::record_governance_engine_class(cls, &make_interceptor);
    return py::object(cls);
  });
}

// Takes no module and so cannot create the type; zelk_governance_engine_type has to have run
// before.
py::handle zelk_governance_engine_class() { return engine_class.get(); }

// Makes a new Python object around an existing engine. Two wrappers of one engine are different
// objects to Python's `is`, yet a change made through one is seen through the other.
py::object wrap_engine(std::shared_ptr<zelk::ZelkGovernanceEngine> engine) {
  (void)engine_class.get();  // the type must exist before its first instance
  return py::cast(EngineObject{std::move(engine)});
}

// Answers null for an object that is not an engine and leaves it to the caller what that means;
// engine_argument makes it an error.
std::shared_ptr<zelk::ZelkGovernanceEngine> engine_of(py::handle object) {
  // Before the type exists there is no instance: pybind11's check is false then.
  if (!py::isinstance<EngineObject>(object)) return nullptr;
  // Cast to a reference, so the wrapper is not copied; the returned pointer adds one more owner of
  // the engine.
  return py::cast<EngineObject&>(object).engine;
}

// For optional arguments: None gives null, meaning that no engine was passed, while any other
// object must be an engine or the call raises. A null result therefore stands only for None.
std::shared_ptr<zelk::ZelkGovernanceEngine> engine_argument(const char* name, py::handle object) {
  if (object.is_none()) return nullptr;
  return argument(name, [&] {
    auto engine = engine_of(object);
    if (!engine) throw_not_instance(object, "ZelkGovernanceEngine");
    return engine;
  });
}

}  // namespace governance_engine

}  // namespace rudivir::python
