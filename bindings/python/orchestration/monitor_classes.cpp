// The plan monitor for Python: its configuration, the monitor over a shared language-model
// client, and the result of one run (the event log and the derived execution outcome).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "morvel/llm/client.h"
#include "morvel/llm_area.h"
#include "morvel_agents/monitor.h"
#include "orchestration/orch_area.h"
#include "orchestration/gov_area.h"
#include "orchestration/orch_classes.h"
#include "utf8/utf8.h"

namespace rudivir::python::orch_area {

ClassType plan_monitor_class{"OrchPlanMonitor"};

namespace {

namespace ma = morvel_agents;
namespace mec = morvel_executor_core;

struct MonitorConfigObject {
  ma::MonitorConfig value;
};
struct MonitorResultObject {
  ma::MonitorResult value;
};

ClassType monitor_config_class{"OrchMonitorConfig"};
ClassType monitor_result_class{"OrchMonitorResult"};

constexpr std::string_view kMonitorSite = "OrchPlanMonitor(...)";

// A governance pair whose role address is blank governs under no role: every model call is
// refused rather than sent unscoped.
class NoRoleInterceptor final : public morvel::OutboundEffectInterceptor {
 public:
  std::expected<morvel::OutboundVerdict, morvel::MorvelError> check(const morvel::OutboundEffect&) const override {
    return morvel::OutboundVerdict::denied("role_address is empty: no role to govern the call under");
  }
  std::string_view name() const noexcept override { return "role_address_required"; }
};

void define_monitor_config(py::class_<MonitorConfigObject>& cls) {
  cls.def(py::init([](py::handle max_recovery_cycles, py::handle budget_reserve_pct) {
            auto self = std::make_unique<MonitorConfigObject>();
            self->value.max_recovery_cycles = u32_arg("max_recovery_cycles", max_recovery_cycles);
            self->value.budget_reserve_pct = f64_arg("budget_reserve_pct", budget_reserve_pct);
            return self;
          }),
          py::arg("max_recovery_cycles") = 3, py::arg("budget_reserve_pct") = 0.05,
          signature_doc("__init__", "self, max_recovery_cycles=3, budget_reserve_pct=0.05").c_str());
  cls.def_property_readonly("max_recovery_cycles",
                            [](MonitorConfigObject& self) { return self.value.max_recovery_cycles; });
  cls.def_property_readonly("budget_reserve_pct",
                            [](MonitorConfigObject& self) { return self.value.budget_reserve_pct; });
  define_repr(cls, [](MonitorConfigObject& self) {
    return "OrchMonitorConfig(max_recovery_cycles=" + std::to_string(self.value.max_recovery_cycles) +
           ", budget_reserve_pct=" + plain_float(self.value.budget_reserve_pct) + ")";
  });
}

// ---- node execution through the Python callable -----------------------------------------

// Calls execute_node(node_id, spec_json) with the interpreter lock taken for the call.
ma::NodeAnswer call_node(const PyRef& callable, const ma::NodeExecutionRequest& request) {
  auto gil = GilAcquire::try_acquire();
  if (!gil) return ma::PlainNodeAnswer(std::unexpected(std::string("Python callback failed: interpreter is shutting down")));
  try {
    py::object spec = py::none();
    if (request.agent_spec) spec = to_py_str(mec::to_json(*request.agent_spec));
    py::object answer = callable.object()(to_py_str(request.node_id), spec);
    if (!PyUnicode_Check(answer.ptr())) {
      return ma::PlainNodeAnswer(std::unexpected(std::string("Python callback must return a string result")));
    }
    return ma::node_answer_from_text(extract_str(answer));
  } catch (py::error_already_set& error) {
    return ma::PlainNodeAnswer(std::unexpected("Python callback failed: " + render_python_error(error.value())));
  }
}

}  // namespace

ma::NodeExecutor python_node_executor(std::shared_ptr<PyRef> callable) {
  return [callable](ma::NodeExecutionRequest request) -> boost::asio::awaitable<ma::NodeAnswer> {
    co_return call_node(*callable, request);
  };
}

namespace {

// The run task: owns its inputs and a handle on the monitor, and keeps of the run only the
// result Python receives (the per-execution records are released).
boost::asio::awaitable<std::expected<ma::MonitorResult, mec::ExecutorError>> run_task(
    std::shared_ptr<const ma::PlanMonitor> monitor, std::string objective, std::vector<std::string> context_keys,
    std::shared_ptr<PyRef> callable) {
  ma::NodeExecutor executor = python_node_executor(std::move(callable));
  auto run = co_await monitor->run(std::move(objective), std::move(context_keys), std::move(executor));
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return std::move(run->result);
}

void define_plan_monitor(py::class_<PlanMonitorObject>& cls) {
  cls.def(py::init([](py::handle llm_client, py::handle config, py::handle governance, py::handle role_address,
                      py::handle ungoverned) {
            auto handles = argument("llm_client", [&] {
              auto found = llm_area::client_handles(llm_client);
              if (!found) throw_not_instance(llm_client, "LlmClient");
              return std::move(*found);
            });
            ma::MonitorConfig monitor_config;
            if (!config.is_none()) {
              monitor_config = instance_argument<MonitorConfigObject>(monitor_config_class, "config", config).value;
            }
            llm_area::check_governance_argument(governance);
            std::optional<std::string> role = optional_text_arg("role_address", role_address);
            std::optional<bool> opt_out;
            if (!ungoverned.is_none()) opt_out = bool_arg("ungoverned", ungoverned);

            const bool has_engine = !governance.is_none();
            if (has_engine != role.has_value()) {
              throw_python(PyExc_ValueError, "governance and role_address must be provided together (or both omitted)");
            }
            // The hooks that govern every model call of the monitor: the pair given here, else
            // the client's own, bound to a copy of the shared client.
            std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor = handles.governance;
            if (has_engine) {
              interceptor = utf8::trim_white_space(*role).empty()
                                ? std::make_shared<const NoRoleInterceptor>()
                                : llm_area::governance_interceptor(governance, *role);
            }
            std::shared_ptr<const morvel::LlmClient> client = handles.client;
            if (interceptor) {
              auto governed = std::make_shared<morvel::LlmClient>(*handles.client);
              governed->governance = interceptor;
              client = std::move(governed);
            }
            const bool hooks = interceptor != nullptr;
            const bool is_mock = handles.client->mock != nullptr;
            llm_area::check_governance_required(opt_out, hooks, is_mock, kMonitorSite);
            auto self = std::make_unique<PlanMonitorObject>();
            self->monitor = std::make_shared<const ma::PlanMonitor>(std::move(client), std::move(monitor_config));
            return self;
          }),
          py::arg("llm_client"), py::arg("config") = py::none(), py::arg("governance") = py::none(),
          py::arg("role_address") = py::none(), py::arg("ungoverned") = py::none(),
          signature_doc("__init__", "self, llm_client, config=None, governance=None, role_address=None, ungoverned=None").c_str());
  cls.def(
      "run",
      [](PlanMonitorObject& self, py::handle objective, py::handle context_keys, py::handle execute_node) {
        SharedBorrow borrow(self.borrow);
        std::string goal = text_arg("objective", objective);
        std::vector<std::string> keys = strs_arg("context_keys", context_keys);
        auto callable = std::make_shared<PyRef>(execute_node);
        // A pool of its own for this call: its threads start only when the engine hands it
        // work, the run itself is driven here, and the pool is shut down before returning.
        std::optional<GuardedRuntime> runtime(GuardedRuntime::create("rudivir-orch"));
        std::expected<std::expected<ma::MonitorResult, mec::ExecutorError>, BridgeError> out;
        {
          GilRelease release;
          out = bridge_drive_here(runtime->get(), run_task(self.monitor, std::move(goal), std::move(keys), callable));
        }
        runtime.reset();
        if (!out) throw_python(PyExc_RuntimeError, out.error().message);
        if (!*out) throw_python(PyExc_RuntimeError, "orchestration failed: " + out->error().message());
        return make_value<MonitorResultObject>(monitor_result_class, std::move(**out));
      },
      py::arg("objective"), py::arg("context_keys"), py::arg("execute_node"),
      signature_doc("run", "$self, objective, context_keys, execute_node",
                    "Run the full orchestration cycle.\n\nArgs:\n    objective: The high-level objective to "
                    "decompose and execute.\n    context_keys: Available context keys for the decomposer.\n    "
                    "execute_node: A callable taking the node id and an optional specification JSON text\n        "
                    "that executes a plan node and returns a JSON result string.\n\nReturns:\n    An "
                    "OrchMonitorResult with success status and events.")
          .c_str());
  cls.def("with_governance", &attach_monitor_governance, py::arg("hooks"),
          signature_doc("with_governance", "$self, hooks",
                        "Attach governance hooks: the monitor's runs record through the hooks' components.")
              .c_str());
  define_repr(cls, [](PlanMonitorObject& self) {
    SharedBorrow borrow(self.borrow);
    return "OrchPlanMonitor(max_recovery_cycles=" + std::to_string(self.monitor->config().max_recovery_cycles) + ")";
  });
}

void define_monitor_result(py::class_<MonitorResultObject>& cls) {
  cls.def_property_readonly(
      "success", [](MonitorResultObject& self) { return self.value.success; });
  cls.def_property_readonly("error", [](MonitorResultObject& self) -> py::object {
    if (!self.value.error) return py::none();
    return to_py_str(*self.value.error);
  });
  cls.def_property_readonly("recovery_cycles", [](MonitorResultObject& self) { return self.value.recovery_cycles; });
  cls.def_property_readonly("event_count", [](MonitorResultObject& self) { return self.value.events.size(); });
  cls.def(
      "events_json", [](MonitorResultObject& self) { return to_py_str(ma::events_json(self.value.events)); },
      signature_doc("events_json", "$self", "Returns the events as a JSON string.").c_str());
  cls.def(
      "outcome_json",
      [](MonitorResultObject& self) { return to_py_str(ma::derive_execution_outcome(self.value).to_json()); },
      signature_doc("outcome_json", "$self",
                    "Tagged execution outcome. This validates DTO consistency, not provenance\nor independent Goal "
                    "acceptance; inspect status rather than raw success.")
          .c_str());
  define_repr(cls, [](MonitorResultObject& self) {
    return "OrchMonitorResult(success=" + std::string(bool_text(self.value.success)) +
           ", events=" + std::to_string(self.value.events.size()) +
           ", recovery_cycles=" + std::to_string(self.value.recovery_cycles) + ")";
  });
}

}  // namespace

py::handle monitor_config_type(py::module_ m) {
  return orch_class<MonitorConfigObject>(
      monitor_config_class, m,
      signature_doc("OrchMonitorConfig", "max_recovery_cycles=3, budget_reserve_pct=0.05",
                    "Configuration for the PlanMonitor.\n\nArgs:\n    max_recovery_cycles: Maximum recovery cycles "
                    "(default 3).\n    budget_reserve_pct: Budget reserve for parent (default 0.05)."),
      define_monitor_config);
}

py::handle plan_monitor_type(py::module_ m) {
  return orch_class<PlanMonitorObject>(
      plan_monitor_class, m,
      signature_doc(
          "OrchPlanMonitor", "llm_client, config=None, governance=None, role_address=None, ungoverned=None",
          "Full orchestration monitor: decompose \xe2\x86\x92 design \xe2\x86\x92 compose \xe2\x86\x92 execute "
          "\xe2\x86\x92 recover.\n\n"
          "For direct control of the orchestration loop use this monitor's run; for a governed\n"
          "higher-level API use the governed supervisor's run.\n\n"
          "Example:\n"
          "    def execute(node_id, spec_json):\n"
          "        return '{\"status\": \"done\"}'\n\n"
          "    monitor = OrchPlanMonitor(client, OrchMonitorConfig())\n"
          "    result = monitor.run(\"summarise the report\", [\"report\"], execute)\n"
          "    print(result.success, result.event_count)"),
      define_plan_monitor);
}

py::handle monitor_result_type(py::module_ m) {
  return orch_class<MonitorResultObject>(monitor_result_class, m, "Result of a PlanMonitor run.",
                                         define_monitor_result, false);
}

}  // namespace rudivir::python::orch_area
