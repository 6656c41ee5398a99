// The MCP tool-governance area: McpToolPolicy and McpGovernanceConfig (values), the
// enforcer McpGovernanceEnforcer and the handler guard McpGovernanceMiddleware. The ladder
// of checks, its reasons and the audit ring are the engine's; this file converts dicts
// to and from the engine's records. The four classes show as classes of rudivir.mcp.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "mcp/governance/enforcer.h"
#include "mcp/shared.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

using mcp::McpGovernanceConfig;
using mcp::McpToolPolicy;

constexpr std::string_view kModule = "rudivir.mcp";

struct PolicyObject {
  McpToolPolicy policy;
};
struct ConfigObject {
  McpGovernanceConfig config;
};
struct EnforcerObject {
  // Shared and not owned outright: each middleware built from this object holds the same engine
  // enforcer. Calls checked through invoke therefore go to the same audit trail that audit_entries
  // reads, and the engine enforcer lives on if the Python wrapper is dropped first.
  std::shared_ptr<mcp::McpGovernanceEnforcer> enforcer;
  ThreadOwner owner;
};
struct MiddlewareObject {
  std::shared_ptr<mcp::McpGovernanceEnforcer> enforcer;
  // A counted reference to the Python callable, so the handler stays alive as long as the
  // middleware does. The constructor does not test that it can be called.
  py::object handler;
  ThreadOwner owner;
};

ClassType policy_class{"McpToolPolicy"};
ClassType config_class{"McpGovernanceConfig"};
ClassType enforcer_class{"McpGovernanceEnforcer"};
ClassType middleware_class{"McpGovernanceMiddleware"};

// None gives JSON null; anything else goes through json.dumps and the engine's reader,
// whose refusal (NaN, Infinity) is a ValueError with its own message.
core::Value text_to_value(const core::JsonText& text) {
  auto value = core::read_json_value(text.text());
  if (!value) throw_python(PyExc_ValueError, value.error().to_string());
  // The explicit move is needed because *value names a part of the expected and not a local
  // variable, so a plain return would copy the whole tree.
  return std::move(*value);
}
core::Value py_to_value(py::handle object) {
  if (object.is_none()) return core::Value();
  return text_to_value(py_to_json_text(object, ""));
}
// The way back also goes through text: the value is written as JSON and parsed into new Python
// objects. A caller may change the result freely without touching engine state.
py::object value_to_py(const core::Value& value) { return json_to_py(core::to_json(value)); }

std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}
mcp::NameSet names_arg(const char* name, py::handle value) {
  mcp::NameSet out;
  // None and an empty sequence both give an empty set, so from here on the engine cannot tell an
  // omitted list from an empty one.
  if (value.is_none()) return out;
  for (std::string& item : argument(name, [&] { return extract_str_sequence(value); })) out.insert(std::move(item));
  return out;
}
// Reads a dict of name lists, such as {"a": ["x"], "b": None}, into a map with a holding x and b
// holding nothing. A name whose list is None or empty keeps its entry, which is not the same as a
// name that is absent.
std::map<std::string, mcp::NameSet, std::less<>> grants_arg(const char* name, py::handle value) {
  std::map<std::string, mcp::NameSet, std::less<>> out;
  if (value.is_none()) return out;
  py::dict dict = argument(name, [&] { return extract_dict(value); });
  for (auto [key, tools] : dict) {
    std::string k = argument(name, [&] { return extract_string(key); });
    // The right side of an assignment is evaluated first, so when a list fails to convert, the
    // exception leaves before its key has been added. The outer argument name is used for keys and
    // lists alike.
    out[std::move(k)] = names_arg(name, tools);
  }
  return out;
}

// The engine's validate functions report a rule breach as text; this passes that text on unchanged
// as a ValueError.
void raise_if_invalid(std::expected<void, std::string> checked) {
  if (!checked) throw_python(PyExc_ValueError, checked.error());
}

py::handle policy_type(py::module_ module) {
  return policy_class.get_or_create([&] {
    DocOptions options;
    py::class_<PolicyObject> cls(
        module, "McpToolPolicy",
        signature_doc("McpToolPolicy",
                      "tool_name, allowed_args=None, denied_args=None, max_cost=None, clearance_required=None, "
                      "rate_limit=None, description=..., requires_approval=False",
                      "The governance policy of one MCP tool.")
            .c_str());
    cls.def(py::init([](py::handle tool_name, py::handle allowed_args, py::handle denied_args, py::handle max_cost,
                        py::handle clearance_required, py::handle rate_limit, py::handle description,
                        py::handle requires_approval) {
              McpToolPolicy policy;
              policy.tool_name = text_arg("tool_name", tool_name);
              policy.allowed_args = names_arg("allowed_args", allowed_args);
              policy.denied_args = names_arg("denied_args", denied_args);
              // None leaves the optional empty, which differs from a value of zero: max_cost=None
              // sets no figure at all, while max_cost=0 stores 0.0. The same holds for
              // clearance_required and rate_limit below.
              policy.max_cost = argument("max_cost", [&] {
                return extract_optional(max_cost, [](py::handle v) { return extract_f64(v); });
              });
              policy.clearance_required = argument("clearance_required", [&] {
                return extract_optional(clearance_required, [](py::handle v) { return extract_string(v); });
              });
              policy.rate_limit = argument("rate_limit", [&] {
                // The limit is stored in an unsigned 32-bit field, so usable values run from 0 to
                // 4294967295.
                return extract_optional(rate_limit, [](py::handle v) { return extract_int<std::uint32_t>(v); });
              });
              policy.description = text_arg("description", description);
              policy.requires_approval = argument("requires_approval", [&] { return extract_bool(requires_approval); });
              // Validation runs last, once every field is filled, because it judges the policy as
              // a whole. A policy that fails never becomes a Python object.
              raise_if_invalid(policy.validate());
              return std::make_unique<PolicyObject>(PolicyObject{std::move(policy)});
            }),
            py::arg("tool_name"), py::arg("allowed_args") = py::none(), py::arg("denied_args") = py::none(),
            py::arg("max_cost") = py::none(), py::arg("clearance_required") = py::none(),
            py::arg("rate_limit") = py::none(), py::arg("description") = py::str(""),
            py::arg("requires_approval") = false);
    // The attributes have no setters, so a policy cannot be changed from Python after it has
    // passed validation.
    cls.def_property_readonly("tool_name", [](const PolicyObject& self) { return to_py_str(self.policy.tool_name); });
    cls.def_property_readonly("requires_approval", [](const PolicyObject& self) { return self.policy.requires_approval; });
    cls.def("to_dict", [](const PolicyObject& self) { return value_to_py(self.policy.to_dict()); },
            signature_doc("to_dict", "$self", "The policy as a dict (keys sorted; defaults left out).").c_str());
    cls.def_static(
        "from_dict",
        [](py::handle data) {
          py::dict dict = argument("data", [&] { return extract_dict(data); });
          // The argument is known to be a dict by now, so py_to_value takes its json.dumps path
          // and the None shortcut cannot apply. Values that JSON cannot express fail there, before
          // the engine's reader sees them.
          auto policy = McpToolPolicy::from_dict(py_to_value(dict));
          if (!policy) throw_python(PyExc_ValueError, policy.error());
          return PolicyObject{std::move(*policy)};
        },
        py::arg("data"), signature_doc("from_dict", "data", "Reads the dict form of `to_dict`, then validates.").c_str());
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

py::handle config_type(py::module_ module) {
  return config_class.get_or_create([&] {
    DocOptions options;
    py::class_<ConfigObject> cls(
        module, "McpGovernanceConfig",
        signature_doc("McpGovernanceConfig",
                      "default_policy=..., tool_policies=None, audit_enabled=True, max_audit_entries=10000, "
                      "caller_allow_list=None, tenant_grants=None",
                      "The MCP tool-governance configuration.")
            .c_str());
    cls.def(py::init([](py::handle default_policy, py::handle tool_policies, py::handle audit_enabled,
                        py::handle max_audit_entries, py::handle caller_allow_list, py::handle tenant_grants) {
              McpGovernanceConfig config;
              const std::string policy = text_arg("default_policy", default_policy);
              if (!tool_policies.is_none()) {
                for (py::object item : argument("tool_policies", [&] { return sequence_items(tool_policies); })) {
                  // The type is checked before the cast below, so a wrong item is reported against
                  // tool_policies and does not surface as a bare pybind11 cast failure.
                  argument("tool_policies", [&] { check_instance(item, policy_class.get(), "McpToolPolicy"); });
                  const McpToolPolicy& p = item.cast<const PolicyObject&>().policy;
                  // Policies are stored under their tool name, and a later one replaces an earlier
                  // one: given two policies for "search", the second is kept. The map gets a copy,
                  // so the configuration does not depend on the Python policy objects staying
                  // alive.
                  config.tool_policies.insert_or_assign(p.tool_name, p);
                }
              }
              config.audit_enabled = argument("audit_enabled", [&] { return extract_bool(audit_enabled); });
              config.max_audit_entries = argument("max_audit_entries", [&] { return extract_u64(max_audit_entries); });
              config.caller_allow_list = grants_arg("caller_allow_list", caller_allow_list);
              config.tenant_grants = grants_arg("tenant_grants", tenant_grants);
              // The text was read first but is judged only here, so a badly typed argument further
              // along is reported before an unknown policy name. The comparison is exact, so
              // "allow" raises ValueError. "DENY" assigns nothing and leaves the field as
              // McpGovernanceConfig initialises it.
              if (policy == "ALLOW") {
                config.default_policy = mcp::McpDefaultPolicy::Allow;
              } else if (policy != "DENY") {
                throw_python(PyExc_ValueError, "default_policy must be 'DENY' or 'ALLOW', got '" + policy + "'");
              }
              // Placed after the last assignment so that the check sees the complete
              // configuration.
              raise_if_invalid(config.validate());
              return std::make_unique<ConfigObject>(ConfigObject{std::move(config)});
            }),
            py::arg("default_policy") = py::str("DENY"), py::arg("tool_policies") = py::none(),
            py::arg("audit_enabled") = true, py::arg("max_audit_entries") = 10000,
            py::arg("caller_allow_list") = py::none(), py::arg("tenant_grants") = py::none());
    cls.def("to_dict", [](const ConfigObject& self) { return value_to_py(self.config.to_dict()); },
            signature_doc("to_dict", "$self", "The configuration as a dict (keys sorted).").c_str());
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

constexpr std::string_view kEnforcerName = "McpGovernanceEnforcer";
constexpr std::string_view kMiddlewareName = "McpGovernanceMiddleware";

py::handle enforcer_type(py::module_ module) {
  return enforcer_class.get_or_create([&] {
    DocOptions options;
    py::class_<EnforcerObject> cls(
        module, "McpGovernanceEnforcer",
        signature_doc("McpGovernanceEnforcer", "config",
                      "Evaluates MCP tool calls against a governance configuration and keeps their audit\n"
                      "trail. The context's timestamp and the metadata members tenant_id,\n"
                      "caller_clearance and rate_limit are trusted: the server sets them, never the\n"
                      "remote caller.")
            .c_str());
    cls.def(py::init([](py::handle config) {
              argument("config", [&] { check_instance(config, config_class.get(), "McpGovernanceConfig"); });
              // The configuration passed its own validation when it was built, yet create can
              // still refuse it; the refusal becomes a ValueError and no wrapper is made.
              auto enforcer = mcp::McpGovernanceEnforcer::create(config.cast<const ConfigObject&>().config);
              if (!enforcer) throw_python(PyExc_ValueError, enforcer.error());
              return std::make_unique<EnforcerObject>(EnforcerObject{std::move(*enforcer), {}});
            }),
            py::arg("config"));
    cls.def(
        "check_tool_call",
        [](const EnforcerObject& self, py::handle ctx_dict) {
          self.owner.check(kEnforcerName);
          py::dict dict = argument("ctx_dict", [&] { return extract_dict(ctx_dict); });
          // The dict is turned into JSON text and the engine reads the context from that,
          // timestamp included. This differs from invoke, which fills the context field by field
          // and sets the time itself.
          auto context = mcp::McpActionContext::from_json(py_to_json_text(dict, "").text());
          if (!context) throw_python(PyExc_ValueError, context.error());
          mcp::GovernanceDecision decision = self.enforcer->check(*context);
          // Logs are forwarded after the check, so records written during it reach Python before
          // the decision is returned.
          forward_engine_logs();
          return value_to_py(decision.to_value());
        },
        py::arg("ctx_dict"),
        signature_doc("check_tool_call", "$self, ctx_dict", "Evaluate one tool call; returns the decision dict.").c_str());
    cls.def(
        "audit_entries",
        [](const EnforcerObject& self) {
          self.owner.check(kEnforcerName);
          py::list out;
          // Each entry is converted on its own into a new Python object, so the list is a
          // snapshot: later calls do not extend it, and editing it leaves the audit trail alone.
          for (const mcp::McpAuditEntry& entry : self.enforcer->audit_entries()) out.append(json_to_py(entry.to_json()));
          return out;
        },
        signature_doc("audit_entries", "$self", "The retained audit entries, oldest first.").c_str());
    cls.def(
        "audit_len",
        [](const EnforcerObject& self) {
          self.owner.check(kEnforcerName);
          return self.enforcer->audit_len();
        },
        signature_doc("audit_len", "$self", "The number of retained audit entries.").c_str());
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

// The handler's value after a JSON round trip; null text when the reader refuses it.
std::string tool_result_text(py::handle value) {
  py::object text = cached_module(PyModuleId::Json).attr("dumps")(value);
  // The text is parsed before use because json.dumps can write tokens such as NaN that are not
  // valid JSON. Unparsed, such a token would spoil the whole answer that invoke assembles around
  // it.
  auto parsed = core::JsonText::parse(extract_str(text));
  return parsed ? std::string(parsed->text()) : std::string("null");
}

py::handle middleware_type(py::module_ module) {
  return middleware_class.get_or_create([&] {
    DocOptions options;
    py::class_<MiddlewareObject> cls(
        module, "McpGovernanceMiddleware",
        signature_doc("McpGovernanceMiddleware", "enforcer, handler",
                      "Guards a synchronous tool handler `handler(tool_name, args)`: the enforcer decides\n"
                      "first, and the handler runs only when the verdict allows the call.")
            .c_str());
    cls.def(py::init([](py::handle enforcer, py::handle handler) {
              argument("enforcer", [&] { check_instance(enforcer, enforcer_class.get(), "McpGovernanceEnforcer"); });
              const EnforcerObject& e = enforcer.cast<const EnforcerObject&>();
              // The enforcer's own thread rule applies while it is being shared: a middleware must
              // be built on the enforcer's thread. Later calls check only the middleware's own
              // owner, which is created here.
              e.owner.check(kEnforcerName);
              return std::make_unique<MiddlewareObject>(
                  MiddlewareObject{e.enforcer, py::reinterpret_borrow<py::object>(handler), {}});
            }),
            py::arg("enforcer"), py::arg("handler"));
    cls.def(
        "invoke",
        [](const MiddlewareObject& self, py::handle tool_name, py::handle args, py::handle agent_id,
           py::handle cost_estimate, py::handle metadata) {
          self.owner.check(kMiddlewareName);
          mcp::McpActionContext ctx;
          ctx.tool_name = text_arg("tool_name", tool_name);
          // The optional keeps None apart from an empty dict: with None the handler receives None,
          // with {} it receives an empty dict.
          std::optional<py::dict> args_dict;
          if (!args.is_none()) args_dict = argument("args", [&] { return extract_dict(args); });
          ctx.agent_id = text_arg("agent_id", agent_id);
          ctx.cost_estimate = argument("cost_estimate", [&] {
            return extract_optional(cost_estimate, [](py::handle v) { return extract_f64(v); });
          });
          std::optional<py::dict> metadata_dict;
          if (!metadata.is_none()) metadata_dict = argument("metadata", [&] { return extract_dict(metadata); });
          // The handler gets its copy of the arguments from the exact text.
          std::optional<core::JsonText> args_text;
          // The arguments are serialised once, and both the check and the handler work from that
          // text. The handler therefore sees what was judged, even if the caller's dict changes in
          // between. It also sees JSON shapes: {"n": (1, 2)} arrives as {"n": [1, 2]}.
          if (args_dict) args_text = py_to_json_text(*args_dict, "");
          ctx.args = args_text ? text_to_value(*args_text) : core::Value();
          ctx.metadata = metadata_dict ? py_to_json_text(*metadata_dict, "") : core::JsonText();
          // The time is taken here and not accepted as a parameter, so the caller of invoke cannot
          // choose the timestamp on which the decision is based.
          ctx.timestamp = core::Timestamp::now();
          // The decision must come before any use of the handler, and it is made for denied calls
          // too, so every invoke that gets past its argument conversions reaches the enforcer.
          mcp::GovernanceDecision decision = self.enforcer->check(ctx);
          forward_engine_logs();
          bool executed = false;
          bool raised = false;
          // This starting value stands when the call is denied or the handler raises; only a
          // handler that returns replaces it.
          std::string result = "null";
          if (decision.allowed()) {
            py::object copy = args_text ? json_text_to_py(*args_text) : py::none();
            // The temporary name string lasts until the call has finished, and the final null
            // pointer ends the argument list, as this C function requires.
            PyObject* returned = PyObject_CallFunctionObjArgs(self.handler.ptr(), to_py_str(ctx.tool_name).ptr(),
                                                              copy.ptr(), nullptr);
            if (returned == nullptr) {
              // Neither its type nor its message leaves this call.
              PyErr_Clear();
              // This flag is all that remains of the exception, and it becomes the fixed text
              // "handler_raised" in the answer.
              raised = true;
            } else {
              // The call returned a new reference, so it is stolen and not borrowed; borrowing
              // would add a count that nobody releases.
              py::object value = py::reinterpret_steal<py::object>(returned);
              result = tool_result_text(value);
              executed = true;
            }
          }
          // The answer is assembled as JSON text from parts that are already JSON, hence no
          // quoting of result. A denied call gives executed false, tool_error null and tool_result
          // null; a raising handler gives false, "handler_raised" and null; a handler that returns
          // gives true, null and its value.
          std::string out = R"({"decision":)";
          out += core::to_json(decision.to_value());
          out += executed ? R"(,"executed":true)" : R"(,"executed":false)";
          out += raised ? R"(,"tool_error":"handler_raised")" : R"(,"tool_error":null)";
          out += R"(,"tool_result":)";
          out += result;
          out += '}';
          return json_to_py(out);
        },
        py::arg("tool_name"), py::arg("args") = py::none(), py::arg("agent_id") = py::str(""),
        py::arg("cost_estimate") = py::none(), py::arg("metadata") = py::none(),
        signature_doc("invoke", "$self, tool_name, args=None, agent_id=\"\", cost_estimate=None, metadata=None",
                      "Check the call, then run the handler when the verdict allows it.")
            .c_str());
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

}  // namespace

// The constructors look up the classes of their arguments when they are called and not while they
// are being defined, and by then all four have been created here.
void register_mcp_governance(py::module_& module) {
  DocOptions options;
  add_to_module(module, "McpToolPolicy", policy_type(module));
  add_to_module(module, "McpGovernanceConfig", config_type(module));
  add_to_module(module, "McpGovernanceEnforcer", enforcer_type(module));
  add_to_module(module, "McpGovernanceMiddleware", middleware_type(module));
}

}  // namespace rudivir::python
