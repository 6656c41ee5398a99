/*
 * Runs an objective from start to end: decompose it into subtasks, authorise their context keys,
 * design agents, compose a plan, then execute the plan's nodes one at a time. The state of a run
 * lives in a PlanMonitor::Run on the coroutine frame, which collects events, execution records and
 * results, so the monitor itself stays unchanged. Each answer passes through
 * check_typed_execution; a failure goes to handle_failure, which skips the node, ends the plan or
 * re-executes the node after a recovery proposal. A plan that stops early still yields a
 * MonitorRun with a reason, while a failing stage returns an error without the events gathered so
 * far. Governance hooks are optional throughout.
 */
#include "morvel_agents/monitor.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "morvel/llm/client.h"
#include "morvel_agents/history.h"

namespace rudivir::morvel_agents {

namespace {

namespace asio = boost::asio;
namespace rc = morvel_executor_core::recomposition;

constexpr std::string_view kMonitorTarget = "morvel_agents::monitor";
constexpr std::string_view kFinancial = "financial";
// Passed to the decomposer, composer, diagnoser and recomposer; the designer gets no such count.
constexpr std::uint32_t kStageRetries = 2;

core::Value text_value(std::string_view s) { return core::Value(s); }

// A JSON number when finite, otherwise null (what the JSON writer makes of it anyway).
core::Value number_value(double v) { return std::isfinite(v) ? core::Value(v) : core::Value(); }

core::Value details(std::initializer_list<std::pair<std::string_view, core::Value>> entries) {
  core::ValueMap map;
  // Cloned because the elements of an initializer_list are const and cannot be moved from.
  for (const auto& [k, v] : entries) map.insert(k, v.clone());
  return core::Value(std::move(map));
}

std::string_view duty_name(DutyType duty) {
  switch (duty) {
    case DutyType::RespondToMessages: return "RespondToMessages";
    case DutyType::ReportProgress: return "ReportProgress";
    case DutyType::RespectBudget: return "RespectBudget";
    case DutyType::CompleteAssignedTasks: return "CompleteAssignedTasks";
  }
  // Reached only by a value outside the enum, since the switch names each duty without a default.
  return "";
}

std::string_view hold_code_name(ExecutionHoldCode code) { return core::enum_name(code); }

}  // namespace

// Never yields an error: text that parses as JSON is taken as it is, and other text is wrapped.
// "42" stays 42, while "all done" becomes {"result":"all done"}.
PlainNodeAnswer node_answer_from_text(std::string_view text) {
  if (auto parsed = core::JsonText::parse(text)) return std::move(*parsed);
  core::ValueMap wrapped;
  wrapped.insert("result", core::Value(text));
  return core::JsonText::of(core::Value(std::move(wrapped)));
}

// ---- typed execution check ------------------------------------------------------

TypedCheck check_typed_execution(const NodeExecutionRecord& record, const std::optional<std::string>& expected_binding) {
  // A plain answer carries no receipt, so it cannot satisfy a run that expects a binding, and its
  // content is then not looked at. Without an expected binding its value or its error text passes
  // straight through.
  if (const auto* plain = std::get_if<PlainNodeAnswer>(&record.answer)) {
    if (expected_binding) return ExecutionHoldCode::ReceiptBindingMismatch;
    if (*plain) return **plain;
    return plain->error();
  }
  // The checks run from identity to outcome. The receipt must exist and match the binding, the
  // execution, the run and the node before anything it says is used; a receipt from an earlier
  // attempt at the same node fails on execution_id alone. A typed answer is also refused when the
  // run expected no binding.
  const auto& typed = std::get<TypedNodeAnswer>(record.answer);
  const ExecutionReceipt* receipt = typed.receipt.get();
  if (!expected_binding || *expected_binding != typed.binding_id || receipt == nullptr ||
      receipt->execution_id != record.execution_id || receipt->run_id != record.run_id ||
      receipt->node_id != record.node_id)
    return ExecutionHoldCode::ReceiptBindingMismatch;
  if (typed.factory_refused) return ExecutionHoldCode::FactoryRefused;
  // Comes before the status, so even a completed execution is held until its accounting is
  // settled.
  if (receipt->accounting_state < kAccountingSettled) return ExecutionHoldCode::AccountingPending;
  switch (receipt->status) {
    case TypedExecutionStatus::Completed: return core::JsonText::of(core::Value(receipt->output));
    case TypedExecutionStatus::Failed: return ExecutionHoldCode::ExecutionFailed;
    case TypedExecutionStatus::Unavailable: return ExecutionHoldCode::ExecutionUnavailable;
    case TypedExecutionStatus::Refused: return ExecutionHoldCode::ExecutionRefused;
    case TypedExecutionStatus::Held: return ExecutionHoldCode::ExecutionHeld;
  }
  // A status outside the enum counts as a failed execution, not as a success.
  return ExecutionHoldCode::ExecutionFailed;
}

// ---- orphans ----------------------------------------------------------------------

void detect_and_freeze_orphans(const GovernanceHooks& hooks) {
  // Needs both parts: lifecycle knows who is whose parent, vacancy decides which findings are
  // orphans and records the action.
  if (!hooks.lifecycle || !hooks.vacancy) return;
  std::vector<OrphanFinding> findings;
  for (const core::Uuid& id : hooks.lifecycle->all_agents()) {
    auto record = hooks.lifecycle->get_record(id);
    // Agents without a parent cannot be orphaned. That includes those this monitor spawns, as it
    // gives spawn_for_node no parent.
    if (!record || !record->parent_id) continue;
    auto parent = hooks.lifecycle->get_record(*record->parent_id);
    // The flag is true when the parent has ended or was never registered, which can happen because
    // spawn_for_node accepts an unknown parent. Findings with a live parent are passed on as well.
    findings.push_back({*record->parent_id, id, !parent || parent->state.is_terminal()});
  }
  for (const core::Uuid& agent : hooks.vacancy->detect_orphans(findings)) {
    // Looked up again because detect_orphans returns only agent ids, and the action needs the
    // parent.
    auto record = hooks.lifecycle->get_record(agent);
    std::optional<core::Uuid> parent = record ? record->parent_id : std::nullopt;
    (void)hooks.vacancy->record_action(agent, parent, OrphanType::ParentTerminated,
                                       VacancyAction{VacancyAction::Kind::Frozen, {}});
    if (hooks.audit) {
      (void)hooks.audit->record(AuditEventType::GovernanceDecision, "orphan detected and frozen", agent, std::nullopt,
                                details({{"parent_id", parent ? text_value(parent->hyphenated()) : core::Value()}}));
    }
  }
}

// ---- the run ------------------------------------------------------------------------

struct PlanMonitor::Run {
  // Borrowed from the monitor and null when no hooks are set, so each use must test it first.
  const GovernanceHooks* hooks;
  NodeExecutor executor;
  std::optional<std::string> expected_binding;
  core::Uuid run_id;
  ComposedPlan plan;
  // In order of occurrence. finish() builds the result from this list, so the event that explains
  // an ending must be pushed before the call.
  std::vector<MonitorEvent> events;
  // One entry per execution, failed and held ones included; a retried node appears once for each
  // attempt.
  std::vector<NodeExecutionRecord> records;
  // Sorted by node id, which also fixes the key order of the final result.
  std::map<std::string, core::JsonText> results;
  std::uint64_t nodes_total = 0;
  std::uint64_t nodes_completed = 0;
  // Counted over the whole run, not per node.
  std::uint32_t recovery_cycles = 0;
  // Empty without a lifecycle manager or when the spawn failed; steps that need an agent test it
  // first.
  std::optional<core::Uuid> agent;  // of the current node

  // Does nothing without hooks or an audit log. A failed write is ignored, so auditing cannot stop
  // a run.
  void audit(AuditEventType type, std::optional<core::Uuid> agent_id, std::string action, core::Value context) const {
    if (hooks && hooks->audit) (void)hooks->audit->record(type, std::move(action), agent_id, std::nullopt, std::move(context));
  }
  // An empty reason is used only for a plan that ran to its end; the other callers say why it
  // stopped.
  MonitorResult finish(std::optional<std::string> reason) {
    return build_monitor_result(plan, events, std::move(reason), recovery_cycles);
  }
  // Runs one execution of the node and records it.
  asio::awaitable<std::expected<TypedCheck, ExecutorError>> execute(const ComposedNode& node) {
    // A new id for each attempt, which ties a receipt to exactly one execution.
    auto minted = mint_governance_id();
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    NodeExecutionRequest request{node.node_id, node.agent_spec, *minted, run_id};
    // Copied before the request is moved into the executor, as the record needs it afterwards.
    const core::Uuid execution_id = request.execution_id;
    auto running = executor(std::move(request));
    NodeAnswer answer = co_await std::move(running);
    // Recorded before it is checked, so an answer that is refused still shows in the records, and
    // typed_effect() can read it.
    records.push_back({node.node_id, node.description, node.agent_spec, execution_id, run_id, std::move(answer)});
    co_return check_typed_execution(records.back(), expected_binding);
  }
  void succeed(const ComposedNode& node, core::JsonText result) {
    ++nodes_completed;
    events.push_back(event::NodeCompleted{node.node_id});
    // Replaces an earlier result of the same node instead of keeping the old one.
    results.insert_or_assign(node.node_id, std::move(result));
  }
  // Reads the latest record, so it describes the failed execution only as long as nothing has been
  // executed since. Empty for a plain answer or a missing receipt.
  std::optional<TypedEffect> typed_effect() const {
    if (records.empty()) return std::nullopt;
    const auto* typed = std::get_if<TypedNodeAnswer>(&records.back().answer);
    if (typed == nullptr || !typed->receipt) return std::nullopt;
    return typed->receipt->effect;
  }
  // Dereferences hooks unchecked: call it only when they are set.
  double budget_remaining() const { return hooks->budget ? hooks->budget->remaining_pct() : 0.0; }
};

// The designer's initialiser reads config_ through the lambda, so config_ must be declared ahead
// of designer_ in the class: members are initialised in declaration order.
PlanMonitor::PlanMonitor(std::shared_ptr<const morvel::LlmClient> client, MonitorConfig config)
    : config_(std::move(config)),
      decomposer_(client, kStageRetries),
      designer_(
          [&] {
            CapabilityMatcher matcher;
            for (const RegisteredAgent& a : config_.registered_agents) matcher.register_agent(a);
            return matcher;
          }(),
          client, config_.spawn_policy),
      composer_(client, kStageRetries),
      diagnoser_(client, kStageRetries),
      recomposer_(client, kStageRetries) {}

// An error means that an id could not be minted, a stage failed or a context key was denied.
// Refusals, holds and node failures come back as a MonitorRun whose result carries the reason.
asio::awaitable<std::expected<MonitorRun, ExecutorError>> PlanMonitor::run(std::string objective,
                                                                          std::vector<std::string> context_keys,
                                                                          NodeExecutor executor,
                                                                          std::optional<std::string> expected_binding) const {
  Run run{hooks_.get(), std::move(executor), std::move(expected_binding)};
  auto run_id = mint_governance_id();
  if (!run_id) co_return std::unexpected(std::move(run_id.error()));
  run.run_id = *run_id;
  const GovernanceHooks* hooks = run.hooks;
  // Moves the records out of the run, so it may be used only as the last step before returning.
  auto done = [&](MonitorResult result) -> std::expected<MonitorRun, ExecutorError> {
    return MonitorRun{std::move(result), std::move(run.records)};
  };

  run.events.push_back(event::DecompositionStarted{objective});
  if (hooks) {
    core::ValueArray keys;
    for (const auto& k : context_keys) keys.push_back(text_value(k));
    run.audit(AuditEventType::PlanCreated, std::nullopt, fmt::format("decomposing: {}", objective),
              details({{"objective", text_value(objective)}, {"context_keys", core::Value(std::move(keys))}}));
  }
  auto decomposing = decomposer_.decompose(objective, context_keys);
  auto subtasks = co_await std::move(decomposing);
  if (!subtasks) co_return std::unexpected(std::move(subtasks.error()));
  // Counted here because the next step moves the subtasks away.
  run.events.push_back(event::SubtasksProduced{subtasks->size()});
  // Sits between decomposition and design, so a denied key ends the run before any agent is
  // designed or any node executed.
  auto authorised = authorize_context_keys(hooks, std::move(*subtasks));
  if (!authorised) co_return std::unexpected(std::move(authorised.error()));

  std::vector<std::optional<DesignedAgentSpec>> designs;
  std::uint64_t spawns = 0;
  std::uint64_t inlines = 0;
  for (const Subtask& subtask : *authorised) {
    auto designing = designer_.design(subtask, 1.0);
    auto design = co_await std::move(designing);
    if (!design) co_return std::unexpected(std::move(design.error()));
    (design->decision == SpawnDecision::Spawn ? spawns : inlines) += 1;
    // Pushed for each subtask, with or without a spec, so designs[i] belongs to subtask i when the
    // composer receives both lists.
    designs.push_back(std::move(design->spec));
  }
  run.events.push_back(event::SpecsDesigned{spawns, inlines});

  auto composing = composer_.compose(*authorised, designs);
  auto plan = co_await std::move(composing);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  run.plan = std::move(*plan);
  run.events.push_back(event::PlanComposed{run.plan.nodes.size(), run.plan.edges.size()});
  if (hooks) {
    run.audit(AuditEventType::PlanCreated, std::nullopt, "plan composed",
              details({{"node_count", core::Value(run.plan.nodes.size())},
                       {"edge_count", core::Value(run.plan.edges.size())},
                       {"spawn_count", core::Value(spawns)},
                       {"inline_count", core::Value(inlines)}}));
  }
  // Fixed before the loop, whose snapshots report progress against it.
  run.nodes_total = run.plan.nodes.size();

  // Nodes run strictly one after another in the order the plan lists them; the edges are not
  // consulted here, so the composer's order is the execution order.
  for (std::size_t index = 0; index < run.plan.nodes.size(); ++index) {
    const ComposedNode node = run.plan.nodes[index];
    // Keeps a node from being charged to the previous node's agent when it gets none of its own.
    run.agent.reset();
    if (hooks) {
      run.events.push_back(event::GovernanceContextInjected{node.node_id, hooks->snapshot(run.nodes_completed, run.nodes_total)});
      if (hooks->on_node_entry) {
        auto entry = (*hooks->on_node_entry)(node.node_id, node.description);
        // A refusal ends the whole plan, not just this node. It comes before NodeStarted, so a
        // refused node never appears as started.
        if (!entry) {
          const std::string text = entry.error().message();
          const std::string reason = fmt::format("per-node governance blocked node '{}': {}", node.node_id, text);
          run.audit(AuditEventType::GovernanceDecision, std::nullopt, "node blocked by on_node_entry hook",
                    details({{"node_id", text_value(node.node_id)}, {"error", text_value(text)}}));
          run.events.push_back(event::PlanRefused{{RefusalCode::NodeEntryDenied, node.node_id}});
          co_return done(run.finish(reason));
        }
      }
    }
    run.events.push_back(event::NodeStarted{node.node_id});
    if (hooks && hooks->lifecycle) {
      // A node without a spec still gets an agent record, under the fixed id "inline".
      const std::string spec_id = node.agent_spec ? node.agent_spec->name : "inline";
      if (auto spawned = hooks->lifecycle->spawn_for_node(node.node_id, spec_id)) {
        run.agent = *spawned;
        // The agent has to exist before it is assigned, cleared or marked active. A failed
        // assignment is audited and the node goes on.
        if (hooks->accountability) {
          if (auto assigned = hooks->accountability->assign(hooks->role_address, *run.agent); !assigned)
            run.audit(AuditEventType::GovernanceDecision, run.agent, "accountability assign failed",
                      details({{"error", text_value(assigned.error().message())}}));
        }
        if (hooks->clearance_enforcer) hooks->clearance_enforcer->set_clearance(*run.agent, hooks->clearance);
        if (hooks->dereliction) hooks->dereliction->record_activity(*run.agent);
        run.audit(AuditEventType::AgentSpawned, run.agent, fmt::format("spawned for node: {}", node.node_id),
                  details({{"node_id", text_value(node.node_id)}, {"spec_id", text_value(spec_id)}}));
      }
    }
    if (hooks && hooks->budget) {
      if (run.agent) {
        // Each node is offered an equal share of what remains, in dollars (advisory).
        const double amount = (run.budget_remaining() / 100.0) * (1.0 / static_cast<double>(run.nodes_total));
        if (auto allocated = hooks->budget->record_allocation(kFinancial, amount, run.agent); !allocated)
          run.audit(AuditEventType::GovernanceDecision, run.agent, "budget allocation refused",
                    details({{"error", text_value(allocated.error().message())}, {"amount_usd", number_value(amount)}}));
      }
      if (hooks->budget->is_exhausted()) {
        run.events.push_back(event::BudgetWarning{std::string(kFinancial), 1.0, "blocked"});
        run.audit(AuditEventType::BudgetWarning, run.agent, "budget exhausted before node execution",
                  details({{"node_id", text_value(node.node_id)}}));
      }
    }

    auto executing = run.execute(node);
    auto executed = co_await std::move(executing);
    if (!executed) co_return std::unexpected(std::move(executed.error()));
    TypedCheck checked = std::move(*executed);
    std::optional<std::string> failure;
    if (auto* code = std::get_if<ExecutionHoldCode>(&checked)) {
      // These three codes mean that the answer could not be tied to this execution, was refused by
      // the factory or is not yet accounted for. The plan stops at once, without failure handling
      // or a retry. The other codes describe a known outcome and become an ordinary failure below.
      if (*code == ExecutionHoldCode::ReceiptBindingMismatch || *code == ExecutionHoldCode::FactoryRefused ||
          *code == ExecutionHoldCode::AccountingPending) {
        const std::string run_id = run.run_id.hyphenated();
        core::log_event(core::LogLevel::Info, kMonitorTarget, "monitor execution held before dependent work",
                        {{"run_id", run_id}, {"reason", hold_code_name(*code)}});
        run.events.push_back(event::PlanHeld{hold::ExecutionUnresolved{node.node_id, *code}});
        co_return done(run.finish("typed execution did not authorize continuation"));
      }
      failure = fmt::format("typed execution hold on node '{}': {}", node.node_id, hold_code_name(*code));
    } else if (auto* error = std::get_if<std::string>(&checked)) {
      failure = std::move(*error);
    }
    if (failure) {
      // Three outcomes: an error ends the run with that error, a result ends it with that result,
      // and an empty optional means that the node was skipped or its retry succeeded, so the loop
      // moves on.
      auto handling = handle_failure(run, index, std::move(*failure));
      auto handled = co_await std::move(handling);
      if (!handled) co_return std::unexpected(std::move(handled.error()));
      if (*handled) co_return done(std::move(**handled));
      continue;
    }

    // Safe to take without a test: the hold code and the error text were both ruled out above,
    // which leaves only the JSON result.
    run.succeed(node, std::move(std::get<core::JsonText>(checked)));
    if (hooks && run.agent) {
      if (hooks->lifecycle) {
        // Must come before detect_and_freeze_orphans below, which sees this agent's children as
        // orphans only once the agent is in a terminal state.
        if (auto moved = hooks->lifecycle->transition(*run.agent, LifecycleState::completed()); !moved)
          run.audit(AuditEventType::GovernanceDecision, run.agent, "lifecycle transition to Completed failed",
                    details({{"error", text_value(moved.error().message())}}));
      }
      if (hooks->dereliction) hooks->dereliction->record_activity(*run.agent);
      if (hooks->accountability) {
        if (auto recorded = hooks->accountability->record_action(hooks->role_address, *run.agent,
                                                                 fmt::format("completed node: {}", node.node_id),
                                                                 AccountabilityOutcome::success());
            !recorded)
          run.audit(AuditEventType::GovernanceDecision, run.agent, "accountability record_action failed",
                    details({{"error", text_value(recorded.error().message())}}));
      }
      run.audit(AuditEventType::AgentTerminated, run.agent, fmt::format("completed node: {}", node.node_id),
                details({{"node_id", text_value(node.node_id)}, {"success", core::Value(true)}}));
      detect_and_freeze_orphans(*hooks);
    }
  }

  // Joined by hand, since the values are already JSON text. Results a: 1 and b: "x" give
  // {"a":1,"b":"x"}. A skipped node has no entry, and a run without results gives {}.
  std::string results = "{";
  bool first = true;
  for (const auto& [id, value] : run.results) {
    if (!first) results += ',';
    first = false;
    core::write_json_string(results, id);
    results += ':';
    results += value.text();
  }
  results += '}';
  run.events.push_back(event::PlanCompleted{core::JsonText::from_normalised(std::move(results))});
  if (hooks) {
    const GovernanceSnapshot snapshot = hooks->snapshot(run.nodes_completed, run.nodes_total);
    run.audit(AuditEventType::GovernanceDecision, std::nullopt, "plan completed successfully",
              details({{"nodes_completed", core::Value(run.nodes_completed)},
                       {"nodes_total", core::Value(run.nodes_total)},
                       {"budget_remaining_pct", number_value(snapshot.budget_remaining_pct)},
                       {"recovery_cycles", core::Value(run.recovery_cycles)}}));
  }
  co_return done(run.finish(std::nullopt));
}

// ---- failure handling -----------------------------------------------------------------

asio::awaitable<std::expected<std::optional<MonitorResult>, ExecutorError>> PlanMonitor::handle_failure(
    Run& run, std::size_t node_index, std::string error) const {
  // Called with the failure of the node at node_index. Returns an empty optional when the run may
  // go on, or a finished result when it must stop. It changes the caller's Run, so the caller must
  // await it before touching that state again.
  const ComposedNode node = run.plan.nodes[node_index];
  const GovernanceHooks* hooks = run.hooks;
  run.events.push_back(event::NodeFailed{node.node_id, error});

  if (hooks && run.agent) {
    const core::Uuid agent = *run.agent;
    if (hooks->lifecycle) {
      // Marks the agent as ended before the orphan check at the end of this block, just as the
      // success path does.
      if (auto moved = hooks->lifecycle->transition(agent, LifecycleState::failed(error)); !moved)
        run.audit(AuditEventType::GovernanceDecision, agent, "lifecycle transition to Failed failed",
                  details({{"error", text_value(moved.error().message())}}));
    }
    if (hooks->accountability) {
      if (auto recorded = hooks->accountability->record_action(hooks->role_address, agent,
                                                               fmt::format("failed node: {}", node.node_id),
                                                               AccountabilityOutcome::failure(error));
          !recorded)
        run.audit(AuditEventType::GovernanceDecision, agent, "accountability record_action failed",
                  details({{"error", text_value(recorded.error().message())}}));
    }
    run.audit(AuditEventType::AgentTerminated, agent, fmt::format("failed node: {}", node.node_id),
              details({{"node_id", text_value(node.node_id)}, {"error", text_value(error)}}));
    if (hooks->dereliction) {
      for (const DerelictionWarning& w : hooks->dereliction->check_agent_now(agent)) {
        run.audit(AuditEventType::DerelictionDetected, agent, fmt::format("dereliction: {}", duty_name(w.duty)),
                  details({{"severity", text_value(severity_text(w.severity))}, {"evidence", text_value(w.evidence)}}));
        // Lesser warnings are only audited; a critical one also terminates the agent's
        // descendants.
        if (w.severity == DerelictionSeverity::Critical && hooks->cascade) {
          auto cascade = hooks->cascade->trigger_cascade(agent, CascadeTrigger::DerelictionCritical,
                                                         fmt::format("critical dereliction: {}", duty_name(w.duty)));
          if (cascade) {
            run.audit(AuditEventType::CascadeTriggered, agent, "cascade triggered by critical dereliction",
                      details({{"affected", core::Value(cascade->affected_agents.size())},
                               {"reclaimed_microdollars", core::Value(cascade->budget_reclaimed_microdollars)}}));
            // The count includes the agent itself: with two descendants it is 3.
            run.events.push_back(event::GovernanceCascade{agent, cascade->affected_agents.size(), "DerelictionCritical"});
          }
        }
      }
    }
    if (hooks->budget) {
      // A fixed charge for the failed node. A refusal is audited and does not alter how the
      // failure is handled.
      if (auto consumed = hooks->budget->record_consumption(kFinancial, 0.001, agent); !consumed)
        run.audit(AuditEventType::GovernanceDecision, agent, "budget consumption refused",
                  details({{"error", text_value(consumed.error().message())}}));
    }
    // Runs after any cascade, so it sees the states the cascade left behind.
    detect_and_freeze_orphans(*hooks);
  }

  FailureContext context;
  // Turns the percentage left into the fraction used: 30 percent remaining gives 0.7. Without
  // hooks the context keeps its default.
  if (hooks) context.budget_usage = 1.0 - run.budget_remaining() / 100.0;
  context.error = error;
  context.optional = node.optional;
  const FailureClassification classified = classify_node_failure(context, zelk::PlanGradient{});
  run.events.push_back(event::GradientClassified{node.node_id, classification_zone(classified)});

  // The node leaves no result and does not count as completed, yet the plan goes on.
  if (std::holds_alternative<classification::Skip>(classified)) {
    run.events.push_back(event::NodeSkipped{node.node_id});
    co_return std::optional<MonitorResult>{};
  }
  // Ends the plan before a recovery cycle is used. Whatever is neither Skip nor Block goes on to
  // recovery.
  if (std::holds_alternative<classification::Block>(classified)) {
    const std::string reason = classification_reason(classified);
    run.audit(AuditEventType::GovernanceDecision, run.agent, "plan blocked by gradient",
              details({{"reason", text_value(reason)}, {"node_id", text_value(node.node_id)}}));
    run.events.push_back(event::PlanRefused{{RefusalCode::GradientBlocked, node.node_id}});
    co_return run.finish(reason);
  }

  if (hooks && run.agent && hooks->bypass) {
    // Recorded but not waited for: recovery goes on at once, whether or not the hold was accepted.
    if (auto held = hooks->bypass->hold(*run.agent, fmt::format("recovery needed for node: {}", node.node_id),
                                        hooks->hold_timeout))
      run.audit(AuditEventType::GovernanceDecision, run.agent, "action held pending recovery",
                details({{"held_id", text_value(held->hyphenated())}, {"node_id", text_value(node.node_id)}}));
  }
  // Tested before the increment: a limit of 2 allows two recoveries in the run and stops at the
  // third failure that needs one, whichever node it hits. A limit of 0 allows none.
  if (run.recovery_cycles >= config_.max_recovery_cycles) {
    const std::string reason =
        fmt::format("max recovery cycles ({}) exceeded for node '{}'", config_.max_recovery_cycles, node.node_id);
    run.audit(AuditEventType::GovernanceDecision, run.agent, "recovery cycles exhausted",
              details({{"node_id", text_value(node.node_id)}, {"max_cycles", core::Value(config_.max_recovery_cycles)}}));
    run.events.push_back(event::PlanFailed{reason});
    co_return run.finish(reason);
  }
  const std::uint32_t cycle = ++run.recovery_cycles;
  run.events.push_back(event::RecoveryStarted{cycle, node.node_id});
  run.audit(AuditEventType::GovernanceDecision, run.agent, "recovery requested; no plan changes applied",
            details({{"node_id", text_value(node.node_id)},
                     {"cycle", core::Value(cycle)},
                     {"recovery_disposition", text_value("requested_unapplied")}}));

  // Recovery takes two steps, since the diagnosis is the input of the recomposer. An error in
  // either ends the run as an error, not as a held plan.
  auto diagnosing = diagnoser_.diagnose(error, node.node_id, std::nullopt);
  auto diagnosis = co_await std::move(diagnosing);
  if (!diagnosis) co_return std::unexpected(std::move(diagnosis.error()));
  auto recomposing = recomposer_.recompose(node.node_id, std::move(*diagnosis), std::nullopt);
  auto proposal = co_await std::move(recomposing);
  if (!proposal) co_return std::unexpected(std::move(proposal.error()));
  const std::uint64_t action_count = proposal->actions.size();
  run.events.push_back(event::RecoveryProposed{cycle, action_count});

  if (action_count == 0) {
    run.events.push_back(event::PlanHeld{hold::RecoveryNotApplied{node.node_id, cycle, 0}});
    co_return run.finish("recovery proposed no actions");
  }
  // Whether an action may be applied depends on the effect the failed execution reported. A plain
  // answer reports none, so its recovery stops here with the proposal made but not applied.
  const std::optional<TypedEffect> effect = run.typed_effect();
  if (!effect) {
    run.events.push_back(event::PlanHeld{hold::RecoveryNotApplied{node.node_id, cycle, action_count}});
    co_return run.finish("recovery proposal has not been applied");
  }

  // Every action is decided before any is carried out, so a proposal is applied as a whole or not
  // at all.
  std::vector<RecoveryDecision> decisions;
  std::optional<HoldReason> first_refused;
  std::uint64_t refused = 0;
  for (const RecompositionAction& action : proposal->actions) {
    decisions.push_back(decide_recovery_action(node.node_id, action, *effect));
    const RecoveryDecision& d = decisions.back();
    if (!std::holds_alternative<recovery::Applied>(d)) {
      ++refused;
      // Keeps the first refusal as the reason to report; later ones are only counted.
      if (!first_refused) {
        if (const auto* r = std::get_if<hold::RecoveryRefusedByEffect>(&d)) first_refused = *r;
        else first_refused = std::get<hold::RecoveryUnsupported>(d);
      }
    }
  }
  // One refusal out of three actions is reported as 0 applied and 1 refused; three accepted ones
  // as 3 and 0.
  run.events.push_back(event::RecoveryApplied{cycle, refused == 0 ? action_count : 0, refused});
  if (first_refused) {
    const std::string run_id = run.run_id.hyphenated();
    const std::string reason = core::record_to_json(*first_refused);
    core::log_event(core::LogLevel::Info, kMonitorTarget, "recovery proposal held before application",
                    {{"run_id", run_id}, {"reason", reason}});
    run.events.push_back(event::PlanHeld{*first_refused});
    co_return run.finish("recovery proposal was not applied");
  }

  bool reexecuted = false;
  for (const RecoveryDecision& d : decisions) {
    // Cannot throw: a decision of another kind would have set first_refused and returned above.
    const auto& applied = std::get<recovery::Applied>(d);
    if (applied.abort_reason) {
      run.events.push_back(event::PlanFailed{*applied.abort_reason});
      co_return run.finish(*applied.abort_reason);
    }
    run.events.push_back(event::NodeStarted{node.node_id});
    // Runs the node exactly as the plan holds it, under a new execution id.
    auto executing = run.execute(node);
    auto executed = co_await std::move(executing);
    if (!executed) co_return std::unexpected(std::move(executed.error()));
    TypedCheck checked = std::move(*executed);
    if (auto* result = std::get_if<core::JsonText>(&checked)) {
      run.succeed(node, std::move(*result));
      reexecuted = true;
    } else if (auto* text = std::get_if<std::string>(&checked)) {
      // A failed retry ends the plan directly and does not lead to another recovery cycle.
      run.events.push_back(event::PlanFailed{*text});
      co_return run.finish(*text);
    } else {
      // Any hold code ends the plan here, even ExecutionFailed, which on a first attempt would
      // have led to recovery.
      run.events.push_back(event::PlanHeld{hold::ExecutionUnresolved{node.node_id, std::get<ExecutionHoldCode>(checked)}});
      co_return run.finish("applied retry did not authorize continuation");
    }
  }
  if (!reexecuted) {
    run.events.push_back(event::PlanHeld{hold::RecoveryNotApplied{node.node_id, cycle, action_count}});
    co_return run.finish("recovery applied no action");
  }
  co_return std::optional<MonitorResult>{};
}

}  // namespace rudivir::morvel_agents
