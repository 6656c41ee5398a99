// Governed orchestration's entry points for Python: the governance hooks bundle, the ZELK
// engine facade with its Python task delegate, the MCP tool bridge with its verdicts and
// policies, and the governed supervisor with its configuration and result.
#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "core/float_format.h"
#include "governance_engine/governance_engine.h"
#include "morvel/llm/client.h"
#include "morvel/llm_area.h"
#include "morvel_agents/governance/interceptor.h"
#include "morvel_agents/monitor.h"
#include "morvel_agents/zelk_task.h"
#include "orchestration/gov_area.h"
#include "orchestration/orch_classes.h"
#include "toolkit/dumps_text.h"
#include "toolkit/fast_method.h"
#include "utf8/utf8.h"
#include "zelk/mcp_bridge.h"
#include "zelk/org_document.h"

namespace rudivir::python::orch_area {

namespace {

namespace ma = morvel_agents;
namespace mec = morvel_executor_core;

struct HooksObject {
  std::shared_ptr<const ma::GovernanceHooks> hooks;
};
struct ZelkEngineConfigObject {
  ma::ZelkEngineConfig value;
};
struct ZelkEngineObject {
  ma::ZelkEngine engine;
};
struct McpBridgeObject {
  zelk::ZelkMcpBridge bridge;
  BorrowFlag borrow;
};
struct McpVerdictObject {
  zelk::McpVerdict value;
};
struct ToolPolicyObject {
  zelk::ToolPolicy value;
};
struct SupervisorConfigObject {
  ma::SupervisorConfig value;
};
struct SupervisorResultObject {
  ma::SupervisorResult value;
};
struct OutboundGovernance {
  std::shared_ptr<zelk::ZelkGovernanceEngine> engine;
  std::string role_address;
};
struct SupervisorObject {
  std::unique_ptr<ma::GovernedSupervisor> supervisor;
  std::optional<OutboundGovernance> outbound;
  BorrowFlag borrow;
};

ClassType hooks_class{"OrchGovernanceHooks"};
ClassType zelk_engine_config_class{"OrchZelkEngineConfig"};
ClassType zelk_engine_class{"OrchZelkEngine"};
ClassType mcp_bridge_class{"OrchZelkMcpBridge"};
ClassType mcp_verdict_class{"OrchMcpVerdict"};
ClassType tool_policy_class{"OrchToolPolicy"};
ClassType supervisor_config_class{"OrchSupervisorConfig"};
ClassType supervisor_result_class{"OrchSupervisorResult"};
ClassType supervisor_class{"OrchGovernedSupervisor"};

template <typename Object>
Object& component(ClassType& cell, const char* name, py::handle value) {
  return instance_argument<Object>(cell, name, value);
}

// ---- governance hooks ---------------------------------------------------------------------------

void define_hooks(py::class_<HooksObject>& cls) {
  cls.def(py::init([](py::handle lifecycle, py::handle accountability, py::handle clearance, py::handle cascade,
                      py::handle bypass, py::handle vacancy, py::handle dereliction, py::handle budget,
                      py::handle audit, py::handle transport) {
            ma::GovernanceComponents c;
            c.lifecycle = component<LifecycleManagerObject>(lifecycle_manager_class, "lifecycle", lifecycle).manager;
            c.accountability =
                component<AccountabilityTrackerObject>(accountability_tracker_class, "accountability", accountability)
                    .tracker;
            c.clearance = component<ClearanceEnforcerObject>(clearance_enforcer_class, "clearance", clearance).enforcer;
            c.cascade = component<CascadeManagerObject>(cascade_manager_class, "cascade", cascade).manager;
            c.bypass = component<BypassManagerObject>(bypass_manager_class, "bypass", bypass).manager;
            c.vacancy = component<VacancyManagerObject>(vacancy_manager_class, "vacancy", vacancy).manager;
            c.dereliction =
                component<DerelictionDetectorObject>(dereliction_detector_class, "dereliction", dereliction).detector;
            c.budget = component<BudgetTrackerObject>(budget_tracker_class, "budget", budget).tracker;
            c.audit = component<AuditTrailObject>(audit_trail_class, "audit", audit).trail;
            c.transport = component<MessageTransportObject>(message_transport_class, "transport", transport).transport;
            auto self = std::make_unique<HooksObject>();
            self->hooks = executor_or_raise(ma::GovernanceHooks::create(c), PyExc_RuntimeError);
            return self;
          }),
          py::arg("lifecycle"), py::arg("accountability"), py::arg("clearance"), py::arg("cascade"), py::arg("bypass"),
          py::arg("vacancy"), py::arg("dereliction"), py::arg("budget"), py::arg("audit"), py::arg("transport"));
  define_repr(cls, [](HooksObject& self) {
    return "OrchGovernanceHooks(clearance=" + std::string(clearance_text(self.hooks->clearance)) +
           ", address_prefix='" + self.hooks->role_address + "')";
  });
}

ma::GovernanceComponents components_of(const ma::GovernanceHooks& h) {
  return {h.lifecycle, h.accountability, h.clearance_enforcer, h.cascade, h.bypass,
          h.vacancy,   h.dereliction,    h.budget,             h.audit,   h.transport};
}

// ---- the ZELK engine ----------------------------------------------------------------------------

void define_zelk_engine_config(py::class_<ZelkEngineConfigObject>& cls) {
  cls.def(py::init([](py::handle model, py::handle budget_usd, py::handle max_agents, py::handle auto_hold) {
            auto self = std::make_unique<ZelkEngineConfigObject>();
            self->value.model = text_arg("model", model);
            self->value.budget_usd = f64_arg("budget_usd", budget_usd);
            self->value.max_agents = u64_arg("max_agents", max_agents);
            self->value.auto_hold_on_governance = bool_arg("auto_hold_on_governance", auto_hold);
            return self;
          }),
          py::arg("model") = "", py::arg("budget_usd") = 0.0, py::arg("max_agents") = 50,
          py::arg("auto_hold_on_governance") = true);
  cls.def_property_readonly("model", [](ZelkEngineConfigObject& c) { return to_py_str(c.value.model); });
  cls.def_property_readonly("budget_usd", [](ZelkEngineConfigObject& c) { return c.value.budget_usd; });
  cls.def_property_readonly("max_agents", [](ZelkEngineConfigObject& c) { return c.value.max_agents; });
  cls.def_property_readonly("auto_hold_on_governance",
                            [](ZelkEngineConfigObject& c) { return c.value.auto_hold_on_governance; });
  define_repr(cls, [](ZelkEngineConfigObject& c) {
    return "OrchZelkEngineConfig(model='" + c.value.model + "', budget_usd=" + plain_float(c.value.budget_usd) +
           ", max_agents=" + std::to_string(c.value.max_agents) +
           ", auto_hold=" + std::string(bool_text(c.value.auto_hold_on_governance)) + ")";
  });
}

// One call of a Python delegate and the reading of its answer, with the interpreter lock held.
std::expected<ma::DelegateResult, std::string> call_delegate(py::handle callable, const std::string& task_id,
                                                             const core::JsonText& inputs) {
  try {
    py::object answer = py::reinterpret_borrow<py::object>(callable)(to_py_str(task_id), to_py_str(inputs.text()));
    if (!PyUnicode_Check(answer.ptr())) {
      return std::unexpected(fmt::format("delegate must return a JSON string: '{}' object cannot be converted to 'PyString'",
                                         Py_TYPE(answer.ptr())->tp_name));
    }
    auto result = ma::delegate_result_from_json(extract_str(answer));
    if (!result) return std::unexpected("delegate returned invalid JSON: " + result.error());
    return std::move(*result);
  } catch (py::error_already_set& error) {
    return std::unexpected("Python delegate failed: " + render_python_error(error.value()));
  } catch (const std::exception& error) {  // a conversion of ours; never past the engine
    return std::unexpected(std::string("Python delegate failed: ") + error.what());
  }
}

// The Python callable behind the engine's delegate seam, for a run driven by a runtime: it
// takes the interpreter lock for the call and the reading of its answer.
class PythonTaskDelegate final : public ma::TaskDelegate {
 public:
  explicit PythonTaskDelegate(std::shared_ptr<PyRef> callable) : callable_(std::move(callable)) {}

  boost::asio::awaitable<std::expected<ma::DelegateResult, std::string>> execute(std::string task_id,
                                                                                core::JsonText inputs) override {
    auto gil = GilAcquire::try_acquire();
    if (!gil) co_return std::unexpected(std::string("Python delegate failed: interpreter is shutting down"));
    co_return call_delegate(callable_->object(), task_id, inputs);
  }

 private:
  std::shared_ptr<PyRef> callable_;
};

py::object run_task(ZelkEngineObject& self, py::handle role_address, py::handle task_id, py::handle inputs,
                    py::handle delegate) {
  std::string role = text_arg("role_address", role_address);
  std::string task = text_arg("task_id", task_id);
  argument("inputs", [&] {
    if (!PyDict_Check(inputs.ptr())) throw_not_instance(inputs, "PyDict");
  });
  std::optional<core::JsonText> parsed;
  // Plain data is written straight to its normalised text; anything else takes json.dumps
  // with its own texts and errors.
  if (std::string text; normalised_json_text(inputs.ptr(), text)) {
    parsed = core::JsonText::from_normalised(std::move(text));
  } else {
    py::object dumped = cached_module(PyModuleId::Json).attr("dumps")(inputs);
    auto read = core::JsonText::parse(extract_str(dumped));
    if (!read) throw_python(PyExc_ValueError, "invalid inputs dict: " + read.error().to_string());
    parsed = std::move(*read);
  }
  std::expected<std::expected<ma::DelegateResult, mec::ExecutorError>, BridgeError> out;
  if (bridge_internal::decide().path == bridge_internal::Path::Direct) {
    // On a plain thread nothing of the run waits but the Python delegate, which would run on
    // this thread anyway: the gates, the call and the booking run right here with the
    // interpreter lock kept, and no runtime is made (its threads would never start). Handing
    // the lock to other Python threads and taking it back twice per call would, under
    // threads, become a convoy.
    sync_engine_log_level();
    out = bridge_internal::guarded<std::expected<ma::DelegateResult, mec::ExecutorError>>(
        [&]() -> std::expected<ma::DelegateResult, mec::ExecutorError> {
          auto run = ma::ZelkTaskRun::begin(self.engine, role, std::move(task));
          if (!run) return std::unexpected(std::move(run.error()));
          auto answer = call_delegate(delegate, run->task_id(), *parsed);
          return std::move(*run).finish(std::move(answer));
        });
    forward_engine_logs();
  } else {
    // Inside a runtime the wait may need other threads: a pool of its own for this call,
    // the lock released while the run is driven.
    auto adapter = std::make_shared<PythonTaskDelegate>(std::make_shared<PyRef>(delegate));
    std::optional<GuardedRuntime> runtime(GuardedRuntime::create("rudivir-zelk"));
    {
      GilRelease release;
      out = bridge_block_on(runtime->get(), ma::run_zelk_task(self.engine, std::move(role), std::move(task),
                                                              std::move(*parsed), std::move(adapter)));
    }
    runtime.reset();
  }
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  if (!*out) throw_python(PyExc_RuntimeError, "zelk engine execution failed: " + out->error().message());
  return make_delegate_result(std::move(**out));
}

// run_task(str, str, dict, delegate) by position runs here; any other shape takes the bound
// method for its conversion and texts.
SlowMethod slow_run_task;
PyObject* fast_run_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames != nullptr || nargs != 4 || !PyUnicode_CheckExact(args[0]) || !PyUnicode_CheckExact(args[1]) ||
      !PyDict_Check(args[2]))
    return call_slow(slow_run_task, self, args, nargs, kwnames);
  ZelkEngineObject* object = cpp_self<ZelkEngineObject>(self);
  if (object == nullptr) return call_slow(slow_run_task, self, args, nargs, kwnames);
  return fast_result([&] { return run_task(*object, args[0], args[1], args[2], args[3]); });
}

py::object wrap_engine(ma::ZelkEngine engine) {
  auto object = std::make_unique<ZelkEngineObject>();
  object->engine = std::move(engine);
  return make_object(zelk_engine_class, std::move(object));
}

void define_zelk_engine(py::class_<ZelkEngineObject>& cls) {
  cls.def_static(
      "simple",
      [](py::handle org_yaml, py::handle config) {
        std::string yaml = text_arg("org_yaml", org_yaml);
        std::optional<ma::ZelkEngineConfig> settings;
        if (!config.is_none())
          settings = instance_argument<ZelkEngineConfigObject>(zelk_engine_config_class, "config", config).value;
        auto document = zelk::load_yaml_org_config(yaml);
        if (!document) throw_python(PyExc_ValueError, "YAML parse error: " + document.error().message());
        auto engine = ma::ZelkEngine::create(*document);
        if (!engine) throw_python(PyExc_ValueError, "governance engine creation failed: " + engine.error().message());
        if (settings) engine->apply_simple_config(*settings);
        return wrap_engine(std::move(*engine));
      },
      py::arg("org_yaml"), py::arg("config") = py::none(),
      signature_doc("simple", "org_yaml, config=None",
                    "Create a ZelkEngine from an org definition YAML string with configuration.")
          .c_str());
  cls.def_static(
      "configured",
      [](py::handle org_def_json, py::handle config) {
        std::string_view json = argument("org_def_json", [&] { return extract_str(org_def_json); });
        ma::ZelkEngineConfig settings =
            instance_argument<ZelkEngineConfigObject>(zelk_engine_config_class, "config", config).value;
        auto definition = core::record_from_json<zelk::OrgDefinition>(json);
        if (!definition) throw_python(PyExc_ValueError, "invalid JSON: " + definition.error().to_string());
        auto governance = zelk::ZelkGovernanceEngine::create(std::move(*definition));
        if (!governance)
          throw_python(PyExc_ValueError, "governance engine creation failed: " + governance.error().message());
        return wrap_engine(ma::ZelkEngine::with_config(std::move(*governance), std::move(settings)));
      },
      py::arg("org_def_json"), py::arg("config"),
      signature_doc("configured", "org_def_json, config",
                    "Create a ZelkEngine from a JSON org definition and configuration.")
          .c_str());
  const std::string run_task_doc =
      signature_doc("run_task", "$self, role_address, task_id, inputs, delegate",
                    "Execute a task under governance using a Python callable as the delegate.\n\n"
                    "The delegate is called as delegate(task_id, inputs_json) and returns a JSON string\n"
                    "holding {\"outputs\": {...}, \"cost_usd\": number, \"success\": bool}.");
  cls.def("run_task", &run_task, py::arg("role_address"), py::arg("task_id"), py::arg("inputs"), py::arg("delegate"),
          run_task_doc.c_str());
  install_fast_method(cls, "run_task", fast_run_task, slow_run_task, run_task_doc);
  cls.def("budget_remaining_pct", [](ZelkEngineObject& self) { return self.engine.budget->remaining_pct(); },
          signature_doc("budget_remaining_pct", "$self", "Returns the remaining budget as a percentage (0.0-100.0).")
              .c_str());
  cls.def("is_budget_exhausted", [](ZelkEngineObject& self) { return self.engine.budget->is_exhausted(); },
          signature_doc("is_budget_exhausted", "$self", "Whether the budget is exhausted.").c_str());
  cls.def(
      "config",
      [](ZelkEngineObject& self) {
        return make_value<ZelkEngineConfigObject>(zelk_engine_config_class, self.engine.config);
      },
      signature_doc("config", "$self", "Returns the current configuration.").c_str());
  define_repr(cls, [](ZelkEngineObject& self) {
    const ma::ZelkEngineConfig& c = self.engine.config;
    return "OrchZelkEngine(model='" + c.model + "', budget_usd=" + plain_float(c.budget_usd) +
           ", max_agents=" + std::to_string(c.max_agents) + ")";
  });
}

// ---- the MCP tool bridge -----------------------------------------------------------------------

std::string limit_text(const std::optional<double>& limit) {
  if (!limit) return "None";
  return "Some(" + core::debug_float(*limit) + ")";
}

std::optional<double> optional_limit(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return f64_arg("financial_limit_usd", value);
}

void define_mcp_bridge(py::class_<McpBridgeObject>& cls) {
  cls.def(py::init([] { return std::make_unique<McpBridgeObject>(); }));
  cls.def(
      "register_tool_policy",
      [](McpBridgeObject& self, py::handle tool_name, py::handle required_clearance, py::handle financial_limit_usd) {
        ExclusiveBorrow borrow(self.borrow);
        std::string tool = text_arg("tool_name", tool_name);
        std::string level = text_arg("required_clearance", required_clearance);
        std::optional<double> limit = optional_limit(financial_limit_usd);
        auto registered = self.bridge.register_tool_policy(tool, parse_classification_level(level), limit);
        if (!registered) throw_python(PyExc_ValueError, registered.error().message());
      },
      py::arg("tool_name"), py::arg("required_clearance"), py::arg("financial_limit_usd") = py::none(),
      signature_doc("register_tool_policy", "$self, tool_name, required_clearance, financial_limit_usd=None",
                    "Register a tool policy.")
          .c_str());
  cls.def(
      "unregister_tool_policy",
      [](McpBridgeObject& self, py::handle tool_name) {
        ExclusiveBorrow borrow(self.borrow);
        return self.bridge.unregister_tool_policy(text_arg("tool_name", tool_name));
      },
      py::arg("tool_name"),
      signature_doc("unregister_tool_policy", "$self, tool_name", "Remove a tool policy. Returns True if removed.")
          .c_str());
  cls.def(
      "evaluate_tool_call",
      [](McpBridgeObject& self, py::handle tool_name, py::handle args_json, py::handle context) {
        SharedBorrow borrow(self.borrow);
        std::string tool = text_arg("tool_name", tool_name);
        std::string args = text_arg("args_json", args_json);
        const AgentContextObject& agent = instance_argument<AgentContextObject>(agent_context_class, "context", context);
        const zelk::AgentContext ctx{agent.clearance, agent.daily_spending_usd};
        auto value = core::read_json_value(args);
        if (!value) throw_python(PyExc_ValueError, "invalid JSON args: " + value.error().to_string());
        return make_value<McpVerdictObject>(mcp_verdict_class, self.bridge.evaluate_tool_call(tool, *value, ctx));
      },
      py::arg("tool_name"), py::arg("args_json"), py::arg("context"),
      signature_doc("evaluate_tool_call", "$self, tool_name, args_json, context",
                    "Evaluate a tool call against governance policies.")
          .c_str());
  cls.def(
      "registered_tool_count",
      [](McpBridgeObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.bridge.registered_tool_count();
      },
      signature_doc("registered_tool_count", "$self", "Number of registered tool policies.").c_str());
  define_repr(cls, [](McpBridgeObject& self) {
    return "OrchZelkMcpBridge(tools=" + std::to_string(self.bridge.registered_tool_count()) + ")";
  });
}

void define_mcp_verdict(py::class_<McpVerdictObject>& cls) {
  cls.def_property_readonly("is_allowed", [](McpVerdictObject& v) { return v.value.allowed(); });
  cls.def_property_readonly("reason", [](McpVerdictObject& v) -> py::object {
    if (v.value.kind == zelk::McpVerdict::Kind::AutoApproved) return py::none();
    return to_py_str(v.value.reason);
  });
  cls.def_property_readonly("severity", [](McpVerdictObject& v) { return v.value.severity(); });
  cls.def_property_readonly("tool_name", [](McpVerdictObject& v) { return to_py_str(v.value.tool); });
  cls.def("__str__", [](McpVerdictObject& v) { return to_py_str(v.value.to_string()); });
  define_repr(cls, [](McpVerdictObject& v) { return "OrchMcpVerdict(" + v.value.to_string() + ")"; });
}

void define_tool_policy(py::class_<ToolPolicyObject>& cls) {
  cls.def(py::init([](py::handle required_clearance, py::handle financial_limit_usd) {
            std::string level = text_arg("required_clearance", required_clearance);
            std::optional<double> limit = optional_limit(financial_limit_usd);
            auto self = std::make_unique<ToolPolicyObject>();
            self->value.required_clearance = parse_classification_level(level);
            self->value.financial_limit_usd = limit;
            return self;
          }),
          py::arg("required_clearance"), py::arg("financial_limit_usd") = py::none());
  cls.def_property_readonly("financial_limit_usd", [](ToolPolicyObject& p) -> py::object {
    if (!p.value.financial_limit_usd) return py::none();
    return py::float_(*p.value.financial_limit_usd);
  });
  define_repr(cls, [](ToolPolicyObject& p) {
    return "OrchToolPolicy(clearance=" + std::string(clearance_name(p.value.required_clearance)) +
           ", limit=" + limit_text(p.value.financial_limit_usd) + ")";
  });
}

// ---- the governed supervisor ----------------------------------------------------------------------

constexpr std::string_view kRunSite = "OrchGovernedSupervisor.run(...)";

void define_supervisor_config(py::class_<SupervisorConfigObject>& cls) {
  cls.def(py::init([](py::handle model, py::handle budget_usd, py::handle clearance, py::handle max_agents,
                      py::handle max_recovery_cycles) {
            auto self = std::make_unique<SupervisorConfigObject>();
            ma::SupervisorConfig& c = self->value;
            c.model = text_arg("model", model);
            c.budget_usd = f64_arg("budget_usd", budget_usd);
            std::string level = text_arg("clearance", clearance);
            c.max_agents = u64_arg("max_agents", max_agents);
            c.max_recovery_cycles = u32_arg("max_recovery_cycles", max_recovery_cycles);
            if (!std::isfinite(c.budget_usd))
              throw_python(PyExc_ValueError, "budget_usd must be finite (not NaN or Inf)");
            c.clearance = parse_clearance_level(level);
            return self;
          }),
          py::arg("model"), py::arg("budget_usd"), py::arg("clearance") = "restricted", py::arg("max_agents") = 50,
          py::arg("max_recovery_cycles") = 3);
  cls.def_property_readonly("model", [](SupervisorConfigObject& c) { return to_py_str(c.value.model); });
  cls.def_property_readonly("budget_usd", [](SupervisorConfigObject& c) { return c.value.budget_usd; });
  cls.def_property_readonly("max_agents", [](SupervisorConfigObject& c) { return c.value.max_agents; });
  cls.def_property_readonly("max_recovery_cycles",
                            [](SupervisorConfigObject& c) { return c.value.max_recovery_cycles; });
  define_repr(cls, [](SupervisorConfigObject& c) {
    return "OrchSupervisorConfig(model='" + c.value.model + "', budget=" + plain_float(c.value.budget_usd) +
           ", max_agents=" + std::to_string(c.value.max_agents) + ")";
  });
}

void define_supervisor_result(py::class_<SupervisorResultObject>& cls) {
  cls.def_property_readonly("output", [](SupervisorResultObject& r) { return to_py_str(r.value.output.text()); });
  cls.def_property_readonly("audit_record_count", [](SupervisorResultObject& r) { return r.value.audit_record_count; });
  cls.def_property_readonly("cascade_event_count",
                            [](SupervisorResultObject& r) { return r.value.cascade_event_count; });
  cls.def_property_readonly("budget_remaining_pct",
                            [](SupervisorResultObject& r) { return r.value.budget_remaining_pct; });
  cls.def_property_readonly("agents_spawned", [](SupervisorResultObject& r) { return r.value.agents_spawned; });
  cls.def_property_readonly("dereliction_warning_count",
                            [](SupervisorResultObject& r) { return r.value.dereliction_warning_count; });
  cls.def_property_readonly("bypass_approvals", [](SupervisorResultObject& r) { return r.value.bypass_approvals; });
  define_repr(cls, [](SupervisorResultObject& r) {
    return "OrchSupervisorResult(agents_spawned=" + std::to_string(r.value.agents_spawned) +
           ", budget_remaining=" + fixed_float(r.value.budget_remaining_pct, 1) + "%)";
  });
}

py::object supervisor_run(SupervisorObject& self, py::handle llm_client, py::handle objective,
                          py::handle context_keys, py::handle execute_node, py::handle ungoverned) {
  SharedBorrow borrow(self.borrow);
  auto handles = argument("llm_client", [&] {
    auto found = llm_area::client_handles(llm_client);
    if (!found) throw_not_instance(llm_client, "LlmClient");
    return std::move(*found);
  });
  std::string goal = text_arg("objective", objective);
  std::vector<std::string> keys = strs_arg("context_keys", context_keys);
  auto callable = std::make_shared<PyRef>(execute_node);
  std::optional<bool> opt_out;
  if (!ungoverned.is_none()) opt_out = bool_arg("ungoverned", ungoverned);

  // The orchestration's client: the caller's core with the outbound gate set here, else
  // the caller's own governance hook.
  std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor = handles.governance;
  if (self.outbound) {
    auto gate = ma::GovernanceInterceptor::create(self.outbound->engine, self.outbound->role_address);
    if (!gate) throw_python(PyExc_ValueError, gate.error());
    interceptor = std::move(*gate);
  }
  const bool governed = interceptor != nullptr;
  llm_area::check_governance_required(opt_out, governed, handles.client->mock != nullptr, kRunSite);
  std::shared_ptr<const morvel::LlmClient> client = handles.client;
  if (interceptor) {
    auto copy = std::make_shared<morvel::LlmClient>(*handles.client);
    copy->governance = interceptor;
    client = std::move(copy);
  }
  ma::NodeExecutor executor = python_node_executor(callable);
  std::optional<GuardedRuntime> runtime(GuardedRuntime::create("rudivir-gov"));
  std::expected<std::expected<ma::SupervisorResult, mec::ExecutorError>, BridgeError> out;
  {
    GilRelease release;
    out = bridge_drive_here(runtime->get(),
                            self.supervisor->run(std::move(client), std::move(goal), std::move(keys), std::move(executor)));
  }
  runtime.reset();
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  if (!*out) throw_python(PyExc_RuntimeError, "orchestration failed: " + out->error().message());
  return make_value<SupervisorResultObject>(supervisor_result_class, std::move(**out));
}

void define_supervisor(py::class_<SupervisorObject>& cls) {
  cls.def(py::init([](py::handle model, py::handle budget_usd) {
            std::string name = text_arg("model", model);
            const double budget = f64_arg("budget_usd", budget_usd);
            auto self = std::make_unique<SupervisorObject>();
            self->supervisor = std::make_unique<ma::GovernedSupervisor>(std::move(name), budget);
            return self;
          }),
          py::arg("model"), py::arg("budget_usd"));
  cls.def(
      "with_clearance",
      [](SupervisorObject& self, py::handle level) {
        ExclusiveBorrow borrow(self.borrow);
        self.supervisor->with_clearance(parse_clearance_level(text_arg("level", level)));
      },
      py::arg("level"), signature_doc("with_clearance", "$self, level", "Set agent clearance level.").c_str());
  cls.def(
      "with_max_agents",
      [](SupervisorObject& self, py::handle max) {
        ExclusiveBorrow borrow(self.borrow);
        self.supervisor->with_max_agents(u64_arg("max", max));
      },
      py::arg("max"), signature_doc("with_max_agents", "$self, max", "Set maximum concurrent agents.").c_str());
  cls.def(
      "with_max_recovery_cycles",
      [](SupervisorObject& self, py::handle max) {
        ExclusiveBorrow borrow(self.borrow);
        self.supervisor->with_max_recovery_cycles(u32_arg("max", max));
      },
      py::arg("max"),
      signature_doc("with_max_recovery_cycles", "$self, max", "Set maximum recovery cycles.").c_str());
  cls.def(
      "with_outbound_governance",
      [](SupervisorObject& self, py::handle engine, py::handle role_address) {
        ExclusiveBorrow borrow(self.borrow);
        auto shared = governance_engine::engine_of(engine);
        if (!shared) argument("engine", [&] { throw_not_instance(engine, "ZelkGovernanceEngine"); });
        std::string role = text_arg("role_address", role_address);
        self.outbound = OutboundGovernance{std::move(shared), std::move(role)};
      },
      py::arg("engine"), py::arg("role_address"),
      signature_doc("with_outbound_governance", "$self, engine, role_address",
                    "Activate outbound governance \xe2\x80\x94 EXPLICIT opt-in.\n\n"
                    "run then installs an outbound-effect interceptor on the language-model client it\n"
                    "builds, gating every model request of the orchestration fail-closed against engine\n"
                    "under role_address (for example \"D1-R1\"). Without this call the client passed to run\n"
                    "keeps only its own governance hook, if it has one, and the supervisor adds none. The\n"
                    "process-wide default is not changed either way. engine is shared by handle, so its\n"
                    "verdicts and rate-limit windows stay those of the engine the caller holds.")
          .c_str());
  cls.def(
      "config",
      [](SupervisorObject& self) {
        SharedBorrow borrow(self.borrow);
        return make_value<SupervisorConfigObject>(supervisor_config_class, self.supervisor->config());
      },
      signature_doc("config", "$self", "Get the supervisor configuration.").c_str());
  cls.def(
      "governance_snapshot",
      [](SupervisorObject& self) {
        SharedBorrow borrow(self.borrow);
        return make_governance_snapshot(self.supervisor->governance_snapshot());
      },
      signature_doc("governance_snapshot", "$self", "Get a governance snapshot.").c_str());
  cls.def(
      "build_result",
      [](SupervisorObject& self, py::handle output_json) {
        SharedBorrow borrow(self.borrow);
        core::JsonText output = json_arg("invalid JSON: ", text_arg("output_json", output_json));
        return make_value<SupervisorResultObject>(supervisor_result_class,
                                                  self.supervisor->build_result(std::move(output)));
      },
      py::arg("output_json"),
      signature_doc("build_result", "$self, output_json", "Build a result from current state.").c_str());
  cls.def("run", &supervisor_run, py::arg("llm_client"), py::arg("objective"), py::arg("context_keys"),
          py::arg("execute_node"), py::arg("ungoverned") = py::none(),
          signature_doc("run", "$self, llm_client, objective, context_keys, execute_node, ungoverned=None",
                        "Execute governed orchestration: decompose \xe2\x86\x92 design \xe2\x86\x92 compose "
                        "\xe2\x86\x92 execute \xe2\x86\x92 recover.")
              .c_str());
  define_repr(cls, [](SupervisorObject& self) {
    SharedBorrow borrow(self.borrow);
    const ma::SupervisorConfig c = self.supervisor->config();
    return "OrchGovernedSupervisor(model='" + c.model + "', budget=" + plain_float(c.budget_usd) + ")";
  });
}

}  // namespace

// The monitor's governance attachment: a fresh composition over the hooks' components.
void attach_monitor_governance(PlanMonitorObject& monitor, py::handle hooks) {
  ExclusiveBorrow borrow(monitor.borrow);
  const HooksObject& given = instance_argument<HooksObject>(hooks_class, "hooks", hooks);
  auto composed = executor_or_raise(ma::GovernanceHooks::create(components_of(*given.hooks)), PyExc_RuntimeError);
  auto next = std::make_shared<ma::PlanMonitor>(*monitor.monitor);
  next->with_governance(std::move(composed));
  monitor.monitor = std::move(next);
}

py::handle governance_hooks_type(py::module_ m) {
  return gov_class<HooksObject>(
      hooks_class, m,
      signature_doc("OrchGovernanceHooks",
                    "lifecycle, accountability, clearance, cascade, bypass, vacancy, dereliction, budget, audit, "
                    "transport",
                    "Composition of all governance components for governed orchestration."),
      define_hooks);
}
py::handle zelk_engine_config_type(py::module_ m) {
  return gov_class<ZelkEngineConfigObject>(
      zelk_engine_config_class, m,
      signature_doc("OrchZelkEngineConfig", "model=\"\", budget_usd=0.0, max_agents=50, auto_hold_on_governance=True",
                    "Configuration for a ``ZelkEngine``.\n\nArgs:\n    model: model name for the supervisor "
                    "(default empty).\n    budget_usd: budget in dollars (default 0.0).\n    max_agents: maximum "
                    "number of concurrent runs (default 50).\n    auto_hold_on_governance: whether a governance "
                    "\"held\" verdict becomes a held\n        action that stops the run (default True)."),
      define_zelk_engine_config);
}
py::handle zelk_engine_type(py::module_ m) {
  return gov_class<ZelkEngineObject>(zelk_engine_class, m,
                                     "Dual Plane bridge composing governance policy with agent orchestration.",
                                     define_zelk_engine, false);
}
py::handle zelk_mcp_bridge_type(py::module_ m) {
  return gov_class<McpBridgeObject>(
      mcp_bridge_class, m,
      signature_doc("OrchZelkMcpBridge", "",
                    "Bridges MCP tool invocations to ZELK governance enforcement.\n\n"
                    "Default-deny: all tool calls are blocked until explicitly registered."),
      define_mcp_bridge);
}
py::handle mcp_verdict_type(py::module_ m) {
  return gov_class<McpVerdictObject>(mcp_verdict_class, m,
                                     "Governance verdict for an MCP tool invocation.\n\n"
                                     "Variants: \"auto_approved\", \"flagged\", \"held\", \"blocked\".",
                                     define_mcp_verdict, false);
}
py::handle tool_policy_type(py::module_ m) {
  return gov_class<ToolPolicyObject>(
      tool_policy_class, m,
      signature_doc("OrchToolPolicy", "required_clearance, financial_limit_usd=None",
                    "A governance policy for a registered MCP tool."),
      define_tool_policy);
}
py::handle supervisor_config_type(py::module_ m) {
  return gov_class<SupervisorConfigObject>(
      supervisor_config_class, m,
      signature_doc("OrchSupervisorConfig",
                    "model, budget_usd, clearance=\"restricted\", max_agents=50, max_recovery_cycles=3",
                    "Configuration for the governed supervisor."),
      define_supervisor_config);
}
py::handle supervisor_result_type(py::module_ m) {
  return gov_class<SupervisorResultObject>(supervisor_result_class, m, "Result of a governed supervisor run.",
                                           define_supervisor_result, false);
}
py::handle governed_supervisor_type(py::module_ m) {
  return gov_class<SupervisorObject>(
      supervisor_class, m,
      signature_doc("OrchGovernedSupervisor", "model, budget_usd",
                    "Progressive-disclosure entry point for governed orchestration."),
      define_supervisor);
}

}  // namespace rudivir::python::orch_area
