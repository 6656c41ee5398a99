/*
 * Runs a team of agents on one task and reduces their outcomes to a single result. An agent's
 * run_in passes the gate, builds a pipeline from its settings and awaits it; the pipeline hands
 * each member an input, one after another or in parallel, and gives the reducer the outcomes in
 * member order. A failed member does not stop the others: its error stays in its slot, and the
 * reducers here skip it as long as another member succeeded.
 */
#include "morvel_agents/orchestration/ensemble.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/debug_text.h"
#include "morvel_agents/orchestration/internal/task_set.h"

namespace rudivir::morvel_agents {

namespace asio = boost::asio;

namespace {

// Meant for the case where no member succeeded: the first error in member order is returned, and
// the configuration error remains for an empty list.
AgentOutcome nothing_to_reduce(const MemberResults& results) {
  for (const auto& r : results) {
    if (!r) return std::unexpected(r.error());
  }
  return std::unexpected(AgentError::configuration("no results to reduce"));
}

// The folded record: new session, summed tokens and durations, one iteration.
AgentResult folded(std::string response, const MemberResults& results) {
  AgentResult out;
  out.response = std::move(response);
  out.session_id = fresh_session_id();
  for (const auto& r : results) {
    if (!r) continue;
    out.total_tokens = saturating_add(out.total_tokens, r->total_tokens);
    // Durations are added up even when members ran side by side, so two parallel runs of 300 ms
    // report 600. Every successful member counts, including those whose answer lost a vote.
    out.duration_ms = saturating_add(out.duration_ms, r->duration_ms);
  }
  out.iterations = 1;
  return out;
}

}  // namespace

AgentOutcome concat(const MemberResults& results) {
  std::string joined;
  bool any = false;
  for (const auto& r : results) {
    if (!r) continue;
    // The flag, not the emptiness of `joined`, decides on the separator, so an empty first
    // response still gets its line: "" and "b" give "\nb".
    if (any) joined += '\n';
    joined += r->response;
    any = true;
  }
  if (!any) return nothing_to_reduce(results);
  return folded(std::move(joined), results);
}

// Responses count as equal only if their text matches exactly. The tally keeps the order of first
// appearance, which the tie-break below depends on.
AgentOutcome majority_vote(const MemberResults& results) {
  std::vector<std::pair<std::string, std::size_t>> tally;
  for (const auto& r : results) {
    if (!r) continue;
    auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& e) { return e.first == r->response; });
    if (it == tally.end()) {
      tally.emplace_back(r->response, 1);
    } else {
      ++it->second;
    }
  }
  if (tally.empty()) return nothing_to_reduce(results);
  const auto* winner = &tally.front();
  for (const auto& e : tally) {
    // Strictly greater, so a tie goes to the response seen first: A, B, B, A ends 2 to 2 and A
    // wins.
    if (e.second > winner->second) winner = &e;
  }
  return folded(winner->first, results);
}

// The score is the response length in bytes, and the first of equally long ones wins. The chosen
// member's record is returned whole, with its own session, tokens and duration, not the sums that
// `folded` makes.
AgentOutcome best_score(const MemberResults& results) {
  const AgentResult* best = nullptr;
  for (const auto& r : results) {
    if (r && (!best || r->response.size() > best->response.size())) best = &*r;
  }
  if (!best) return nothing_to_reduce(results);
  return *best;
}

BaseAgent::Result MapReducePipeline::run(std::string input, RunContext context) const {
  // Checked before any member starts, so a team without a reducer spends no calls.
  if (!reducer) co_return std::unexpected(AgentError::configuration("no reducer set for the team"));
  std::vector<std::string> inputs;
  if (mapper) {
    inputs = mapper(input);
    // Fits the mapper's output to the team: with three members, two inputs leave the third an
    // empty string, and a fourth input would be dropped.
    inputs.resize(members.size());
  } else {
    inputs.assign(members.size(), input);
  }
  MemberResults results(members.size());
  if (!parallel) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      // The context is passed on here, so the delegation depth reaches members that run in
      // sequence.
      auto running = run_agent(members[i], std::move(inputs[i]), context);
      results[i] = co_await std::move(running);
    }
  } else {
    auto executor = co_await asio::this_coro::executor;
    internal::TaskSet<AgentOutcome> tasks(executor);
    // Spawned members start their own tasks, so they start from a fresh run context.
    for (std::size_t i = 0; i < members.size(); ++i) tasks.spawn(run_agent(members[i], std::move(inputs[i])));
    // Takes a member that has already finished if there is one and waits otherwise. Members may
    // finish in any order; done->index puts each outcome back in its member's slot.
    while (tasks.pending() > 0) {
      auto done = tasks.try_next();
      if (!done) {
        auto next = tasks.next();
        done = co_await std::move(next);
      }
      // Ending here keeps the reducer from seeing slots that were never filled.
      if (!done) co_return std::unexpected(AgentError::configuration("map-reduce run cancelled"));
      // A task that ended without a value becomes an ordinary failed outcome, so the reducer can
      // still work with the other members.
      results[done->index] = done->value ? std::move(*done->value)
                                         : AgentOutcome(std::unexpected(AgentError{
                                               AgentError::Kind::ToolExecution, fmt::format("map task panicked: {}", done->failure)}));
    }
  }
  co_return reducer(results);
}

std::string EmptyTeamError::message() const {
  return map_reduce ? fmt::format("map-reduce agent {} requires at least one map agent", core::debug_str(name))
                    : fmt::format("ensemble agent {} requires at least one member agent", core::debug_str(name));
}

std::expected<std::shared_ptr<EnsembleAgent>, EmptyTeamError> EnsembleAgent::create(std::string name, AgentList members) {
  if (members.empty()) return std::unexpected(EmptyTeamError{std::move(name), false});
  return std::shared_ptr<EnsembleAgent>(new EnsembleAgent(std::move(name), std::move(members)));
}

std::string EnsembleAgent::description() const { return fmt::format("Ensemble agent '{}' voting across members", name_); }

BaseAgent::Result EnsembleAgent::run_in(std::string input, RunContext context) {
  if (auto refused = llm_call_gate(governance_, name_)) co_return std::unexpected(std::move(*refused));
  // The null mapper makes every member receive the same input. The pipeline's run reads its fields
  // through `this`, so this local has to live until the await below is done.
  const MapReducePipeline pipeline{members_, reducer_, nullptr, parallel_};
  auto running = pipeline.run(std::move(input), context);
  co_return co_await std::move(running);
}

// An empty team is refused here, but the reducer is not checked until the run.
std::expected<std::shared_ptr<MapReduceAgent>, EmptyTeamError> MapReduceAgent::create(std::string name, AgentList workers,
                                                                                     Reducer reducer) {
  if (workers.empty()) return std::unexpected(EmptyTeamError{std::move(name), true});
  return std::shared_ptr<MapReduceAgent>(new MapReduceAgent(std::move(name), std::move(workers), std::move(reducer)));
}

std::string MapReduceAgent::description() const {
  return fmt::format("MapReduce agent '{}' mapping across workers", name_);
}

BaseAgent::Result MapReduceAgent::run_in(std::string input, RunContext context) {
  // The gate is asked once for the whole team, under its name, before the mapper or any worker
  // runs.
  if (auto refused = llm_call_gate(governance_, name_)) co_return std::unexpected(std::move(*refused));
  const MapReducePipeline pipeline{workers_, reducer_, mapper_, parallel_};
  auto running = pipeline.run(std::move(input), context);
  co_return co_await std::move(running);
}

}  // namespace rudivir::morvel_agents
