/*
 * Wires one set of governance components together in the constructor, then lends it to a fresh
 * PlanMonitor on each run. The components sit behind shared pointers and outlive a run, so run()
 * can be const and still change their state. Of that state run() itself resets only the budget
 * consumption. Results and snapshots are read back from the same components, not from the monitor.
 */
#include "morvel_agents/supervisor.h"

#include "core/json_writer.h"
#include "morvel/llm/client.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;

GovernedSupervisor::GovernedSupervisor(std::string model, double budget_usd) {
  config_.model = std::move(model);
  config_.budget_usd = budget_usd;
  GovernanceComponents& c = components_;
  c.lifecycle = std::make_shared<AgentLifecycleManager>();
  // The limit lives in the config and in the manager; setting it here puts the default of 50 in
  // force before any with_max_agents call.
  c.lifecycle->set_agent_limit(config_.max_agents);
  c.accountability = std::make_shared<AccountabilityTracker>();
  c.clearance = std::make_shared<ClearanceEnforcer>();
  // Shares the lifecycle manager rather than owning another, so the lifecycle must be created
  // first.
  c.cascade = std::make_shared<CascadeManager>(c.lifecycle);
  c.bypass = std::make_shared<BypassManager>();
  c.vacancy = std::make_shared<VacancyManager>();
  // The default configuration is valid; creation only refuses a non-finite threshold.
  c.dereliction = DerelictionDetector::create().value();
  c.budget = std::make_shared<GovernanceBudgetTracker>(budget_usd);
  c.audit = std::make_shared<AuditTrail>();
  c.transport = std::make_shared<MessageTransport>();
}

GovernedSupervisor& GovernedSupervisor::with_clearance(ClearanceLevel level) {
  // Read when run() creates its hooks, so a change reaches the next run and not one whose hooks
  // already exist.
  config_.clearance = level;
  return *this;
}

GovernedSupervisor& GovernedSupervisor::with_max_agents(std::uint64_t max_agents) {
  config_.max_agents = max_agents;
  components_.lifecycle->set_agent_limit(max_agents);
  return *this;
}

GovernedSupervisor& GovernedSupervisor::with_max_recovery_cycles(std::uint32_t cycles) {
  config_.max_recovery_cycles = cycles;
  return *this;
}

// Each field comes from a separate call, so during a run the values may belong to slightly
// different moments.
GovernanceSnapshot GovernedSupervisor::governance_snapshot() const {
  GovernanceSnapshot s;
  s.budget_remaining_pct = components_.budget->remaining_pct();
  s.budget_consumed_microdollars = components_.budget->total_consumed();
  s.held_actions_count = components_.bypass->pending_count();
  s.active_agents_count = components_.lifecycle->count_active();
  s.cascade_events_count = components_.cascade->event_count();
  return s;
}

// The counts cover the components' whole state, not just the plan that produced the output.
SupervisorResult GovernedSupervisor::build_result(core::JsonText output) const {
  SupervisorResult r;
  r.output = std::move(output);
  r.audit_record_count = components_.audit->len();
  r.cascade_event_count = components_.cascade->event_count();
  r.budget_remaining_pct = components_.budget->remaining_pct();
  r.agents_spawned = components_.lifecycle->count_total();
  r.bypass_approvals = components_.bypass->approved_count();
  return r;
}

asio::awaitable<std::expected<SupervisorResult, ExecutorError>> GovernedSupervisor::run(
    std::shared_ptr<const morvel::LlmClient> client, std::string objective, std::vector<std::string> context_keys,
    NodeExecutor executor) const {
  components_.budget->reset_consumption();
  auto hooks = GovernanceHooks::create(components_, config_.clearance);
  // Without hooks nothing is run: the monitor is not even built, though the consumption is already
  // reset.
  if (!hooks) co_return std::unexpected(std::move(hooks.error()));
  MonitorConfig monitor_config;
  monitor_config.max_recovery_cycles = config_.max_recovery_cycles;
  PlanMonitor monitor(std::move(client), std::move(monitor_config));
  monitor.with_governance(std::move(*hooks));
  auto running = monitor.run(std::move(objective), std::move(context_keys), std::move(executor));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));

  const MonitorResult& result = ran->result;
  const ExecutionOutcome outcome = derive_execution_outcome(result);
  if (const auto* completed = std::get_if<outcome::Completed>(&outcome.value)) co_return build_result(completed->results);

  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("success");
  w.boolean(false);
  w.key("outcome");
  // Parsed first so that the outcome nests as a JSON value instead of an escaped string.
  core::write_json_value(w, core::JsonText::parse(outcome.to_json()).value());
  w.key("error");
  if (result.error) {
    w.string(*result.error);
  } else {
    // The key is written even without an error, so readers can rely on its presence.
    w.null();
  }
  w.key("recovery_cycles");
  w.u64(result.recovery_cycles);
  w.end_object();
  // Built as a JSON value: its members come out in key order like every value object.
  co_return build_result(core::JsonText::parse(out).value());
}

}  // namespace rudivir::morvel_agents
