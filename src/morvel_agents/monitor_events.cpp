/*
 * Judges how a run ended by replaying its recorded events against its plan, and writes events and
 * outcomes as JSON. The events must first hold exactly one terminal event, in last place; the node
 * events then pass through a small state machine held in a map keyed by node id. The terminal
 * event picks the kind of outcome, and a completion must also have its recoveries applied and its
 * results match the completed nodes. Evidence that doesn't fit gives an undetermined outcome with
 * a code. A result's success flag is derived from this same replay, not passed in by the caller.
 */
#include "morvel_agents/monitor_events.h"

#include <map>
#include <set>

#include "core/json.h"
#include "core/json_reader.h"

namespace rudivir::morvel_agents {

namespace {

// A node moves from NotStarted to Running, then to Completed or Failed. Failed may go back to
// Running for a retry, or on to Skipped if the node is optional. Completed and Skipped are final.
enum class Evidence : std::uint8_t { NotStarted, Running, Failed, Completed, Skipped };

struct NodeEvidence {
  Evidence state = Evidence::NotStarted;
  bool optional = false;
};

ExecutionOutcome undetermined(UndeterminedCode code) { return {outcome::Undetermined{code}}; }

// The record's own JSON with the keys of every object in byte order.
template <class T>
core::JsonText sorted_json(const T& record) {
  return core::JsonText::parse(core::record_to_json(record)).value();
}

// Whether the results object names exactly the completed nodes. The text is a JsonText's
// (keys unique), so its members are walked in place rather than built into a Value.
bool results_name_completed(std::string_view text, const std::map<std::string, NodeEvidence, std::less<>>& nodes,
                            std::uint64_t completed_nodes) {
  // Each key must name a completed node and keys are unique, so an equal count proves that the two
  // sets match. With a and b completed, {"a":1} fails on the count (1 against 2) and {"a":1,"c":2}
  // fails at c.
  core::JsonReader r(text);
  if (r.peek() != '{' || !r.enter()) return false;
  r.bump();
  std::string scratch;
  std::uint64_t count = 0;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return false;
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return false;
    auto it = nodes.find(*key);
    if (it == nodes.end() || it->second.state != Evidence::Completed) return false;
    if (!r.parse_colon() || !r.skip_value()) return false;
    ++count;
  }
  r.leave();
  return r.end_map().has_value() && count == completed_nodes;
}

}  // namespace

// The reference points into the reason passed in, so it must not outlive that reason.
const std::string& hold_node_id(const HoldReason& reason) {
  return std::visit([](const auto& r) -> const std::string& { return r.node_id; }, reason);
}

bool is_terminal(const MonitorEvent& e) noexcept {
  return std::holds_alternative<event::PlanHeld>(e) || std::holds_alternative<event::PlanRefused>(e) ||
         std::holds_alternative<event::PlanCompleted>(e) || std::holds_alternative<event::PlanFailed>(e);
}

std::string to_json(const MonitorEvent& e) { return core::record_to_json(e); }

std::string events_json(const std::vector<MonitorEvent>& events) { return core::record_to_json(events); }

std::string_view undetermined_code_name(UndeterminedCode code) {
  switch (code) {
    case UndeterminedCode::EmptyPlan: return "empty_plan";
    case UndeterminedCode::MissingTerminal: return "missing_terminal";
    case UndeterminedCode::ConflictingTerminals: return "conflicting_terminals";
    case UndeterminedCode::InvalidNodeEvidence: return "invalid_node_evidence";
    case UndeterminedCode::InvalidOutputEvidence: return "invalid_output_evidence";
    case UndeterminedCode::UnappliedRecovery: return "unapplied_recovery";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new code lacks a name.
  return "";
}

ExecutionOutcome derive_execution_outcome(const MonitorResult& result) {
  if (result.plan.nodes.empty()) return undetermined(UndeterminedCode::EmptyPlan);
  const auto& events = result.events;
  std::size_t terminals = 0;
  std::size_t terminal_at = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (is_terminal(events[i])) {
      ++terminals;
      terminal_at = i;
    }
  }
  if (terminals == 0) return undetermined(UndeterminedCode::MissingTerminal);
  // One terminal is not enough, it must also close the list: among 5 events it has to sit at index
  // 4. A later event of any kind gives the same code as a second terminal.
  if (terminals > 1 || terminal_at + 1 != events.size()) return undetermined(UndeterminedCode::ConflictingTerminals);

  std::map<std::string, NodeEvidence, std::less<>> nodes;
  // If two plan nodes share an id, the first one's optional flag is kept.
  for (const ComposedNode& node : result.plan.nodes) nodes.try_emplace(node.node_id, NodeEvidence{Evidence::NotStarted, node.optional});

  // Moves a node to `to` when the transition is allowed; false otherwise.
  auto move = [&](const std::string& id, Evidence to) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return false;
    NodeEvidence& n = it->second;
    bool ok = false;
    switch (to) {
      case Evidence::Running: ok = n.state == Evidence::NotStarted || n.state == Evidence::Failed; break;
      case Evidence::Completed:
      case Evidence::Failed: ok = n.state == Evidence::Running; break;
      // A skip counts only after a recorded failure, so an optional node that never ran cannot be
      // skipped.
      case Evidence::Skipped: ok = n.state == Evidence::Failed && n.optional; break;
      case Evidence::NotStarted: break;
    }
    if (ok) n.state = to;
    return ok;
  };
  for (const MonitorEvent& e : events) {
    bool ok = true;
    if (auto* s = std::get_if<event::NodeStarted>(&e)) ok = move(s->node_id, Evidence::Running);
    else if (auto* c = std::get_if<event::NodeCompleted>(&e)) ok = move(c->node_id, Evidence::Completed);
    else if (auto* f = std::get_if<event::NodeFailed>(&e)) ok = move(f->node_id, Evidence::Failed);
    else if (auto* k = std::get_if<event::NodeSkipped>(&e)) ok = move(k->node_id, Evidence::Skipped);
    // Events that are not about a node's state leave ok true and pass through.
    if (!ok) return undetermined(UndeterminedCode::InvalidNodeEvidence);
  }

  const MonitorEvent& terminal = events.back();
  if (auto* held = std::get_if<event::PlanHeld>(&terminal)) {
    if (!nodes.contains(hold_node_id(held->reason))) return undetermined(UndeterminedCode::InvalidNodeEvidence);
    return {outcome::Held{held->reason}};
  }
  if (auto* refused = std::get_if<event::PlanRefused>(&terminal)) {
    if (!nodes.contains(refused->reason.node_id)) return undetermined(UndeterminedCode::InvalidNodeEvidence);
    return {outcome::Refused{refused->reason}};
  }
  // A failed plan may leave nodes in any state, since the checks below apply only to a completion.
  if (auto* failed = std::get_if<event::PlanFailed>(&terminal)) return {outcome::Failed{failed->reason}};

  const auto& completed = std::get<event::PlanCompleted>(terminal);
  // Applied cycles are gathered in a first pass, so a proposal is matched by cycle number and not
  // by position. If cycles 1 and 2 were proposed but cycle 2 was applied with a count of 0, the
  // outcome is undetermined.
  std::set<std::uint32_t> applied;
  for (const MonitorEvent& e : events)
    if (auto* a = std::get_if<event::RecoveryApplied>(&e); a && a->applied_count != 0) applied.insert(a->cycle);
  for (const MonitorEvent& e : events)
    if (auto* p = std::get_if<event::RecoveryProposed>(&e); p && !applied.contains(p->cycle))
      return undetermined(UndeterminedCode::UnappliedRecovery);

  std::uint64_t completed_nodes = 0;
  for (const auto& [id, n] : nodes) {
    // A completed plan leaves no node unstarted, running or failed.
    if (n.state == Evidence::Completed) ++completed_nodes;
    else if (n.state != Evidence::Skipped) return undetermined(UndeterminedCode::InvalidNodeEvidence);
  }
  if (!results_name_completed(completed.results.text(), nodes, completed_nodes))
    return undetermined(UndeterminedCode::InvalidOutputEvidence);
  // The subtraction cannot wrap, because completed_nodes counts distinct plan ids. A plan of 5
  // nodes with 4 completed reports 1 skipped.
  return {outcome::Completed{completed.results, completed_nodes, result.plan.nodes.size() - completed_nodes}};
}

// Keys are written by hand in byte order, which is why each branch calls status last. A new key
// has to go in its sorted place to keep that order.
std::string ExecutionOutcome::to_json() const {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  auto status = [&](std::string_view s) {
    w.key("status");
    w.string(s);
  };
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, outcome::Completed>) {
          w.key("completed_nodes");
          w.u64(o.completed_nodes);
          w.key("results");
          core::write_json_value(w, o.results);
          w.key("skipped_nodes");
          w.u64(o.skipped_nodes);
          status("completed");
        } else if constexpr (std::is_same_v<O, outcome::Failed>) {
          w.key("reason");
          w.string(o.reason);
          status("failed");
        } else if constexpr (std::is_same_v<O, outcome::Refused>) {
          w.key("reason");
          core::write_json_value(w, sorted_json(o.reason));
          status("refused");
        } else if constexpr (std::is_same_v<O, outcome::Held>) {
          w.key("reason");
          core::write_json_value(w, sorted_json(o.reason));
          status("held");
        } else {
          w.key("reason");
          w.string(undetermined_code_name(o.code));
          status("undetermined");
        }
      },
      value);
  w.end_object();
  return out;
}

MonitorResult build_monitor_result(ComposedPlan plan, std::vector<MonitorEvent> events, std::optional<std::string> reason,
                                   std::uint32_t recovery_cycles) {
  // Success starts as false because the derivation needs the whole result; it reads the plan and
  // events but not this flag.
  MonitorResult result{std::move(plan), std::move(events), std::move(reason), recovery_cycles, false};
  result.success = derive_execution_outcome(result).completed();
  return result;
}

}  // namespace rudivir::morvel_agents
