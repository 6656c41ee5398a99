#include "rl/tabular.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rudivir::rl {
namespace {

// Below this many actions the dense scans are cheapest; above it (up to 2^64 actions
// from a caller) the scans walk the stored pairs of the state instead, with the same
// result, so no call runs for as long as its action count.
constexpr std::uint64_t kDenseActions = 64;

bool use_dense(std::uint64_t num_actions, const TabularValueTable& table) {
  return num_actions <= kDenseActions || num_actions <= table.size();
}

// The stored (action, value) pairs of `state` with action below `num_actions`, by action.
std::vector<std::pair<std::uint64_t, double>> stored_actions(const TabularValueTable& table, std::uint64_t state,
                                                             std::uint64_t num_actions) {
  std::vector<std::pair<std::uint64_t, double>> out;
  for (const auto& [key, value] : table) {
    if (key.state == state && key.action < num_actions) out.emplace_back(key.action, value);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// tabular_greedy_action over the stored pairs: a run of missing actions (value 0.0)
// either moves the choice to its last index or leaves it where it is.
std::uint64_t sparse_greedy_action(const TabularValueTable& table, std::uint64_t state, std::uint64_t num_actions) {
  if (num_actions < 2) return 0;
  const auto stored = stored_actions(table, state, num_actions);
  std::size_t k = 0;
  std::uint64_t best = 0;
  double best_value = 0.0;
  if (!stored.empty() && stored[0].first == 0) best_value = stored[k++].second;
  std::uint64_t next = 1;
  while (next < num_actions) {
    if (k < stored.size() && stored[k].first == next) {
      if (!(best_value > stored[k].second)) {
        best = next;
        best_value = stored[k].second;
      }
      ++k;
      ++next;
      continue;
    }
    const std::uint64_t run_end = k < stored.size() ? stored[k].first - 1 : num_actions - 1;
    if (!(best_value > 0.0)) {
      best = run_end;
      best_value = 0.0;
    }
    next = run_end + 1;
  }
  return best;
}

}  // namespace

std::uint64_t TabularAgentBase::best_action(std::uint64_t state, std::uint64_t num_actions) const {
  if (use_dense(num_actions, table_)) return tabular_greedy_action(table_, state, num_actions);
  return sparse_greedy_action(table_, state, num_actions);
}

std::expected<std::uint64_t, RlError> TabularAgentBase::act(std::uint64_t state, std::uint64_t num_actions) {
  if (num_actions == 0) return std::unexpected(RlError::algorithm("act requires num_actions > 0"));
  const double epsilon = schedule_.value();
  if (rng_.uniform01() < epsilon) return rng_.below_u64(num_actions);
  if (num_actions == 1 || table_.empty()) return num_actions - 1;
  return best_action(state, num_actions);
}

void TabularAgentBase::update(const TabularExperience& e) {
  const double old = tabular_value(table_, e.state, e.action);
  const double target = e.done ? e.reward : e.reward + gamma_ * bootstrap(e);
  table_.insert_or_assign(StateAction{e.state, e.action}, old + alpha_ * (target - old));
  ++schedule_.step;
}

std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> TabularAgentBase::dump() const {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> out;
  out.reserve(table_.size());
  for (const auto& [key, value] : table_) out.emplace_back(key.state, key.action, value);
  return out;
}

double QLearning::bootstrap(const TabularExperience& e) const {
  double best = -std::numeric_limits<double>::infinity();
  if (!use_dense(e.num_actions, values())) {
    const auto stored = stored_actions(values(), e.next_state, e.num_actions);
    for (const auto& [action, v] : stored) {
      if (!std::isnan(v) && v > best) best = v;
    }
    // Fewer stored pairs than actions: some action counts as 0.0.
    if (stored.size() < e.num_actions && 0.0 > best) best = 0.0;
    return best;
  }
  for (std::uint64_t a = 0; a < e.num_actions; ++a) {
    const double v = tabular_value(values(), e.next_state, a);
    if (!std::isnan(v) && v > best) best = v;
  }
  return best;
}

double Sarsa::bootstrap(const TabularExperience& e) const {
  return tabular_value(values(), e.next_state, e.next_action.value_or(0));
}

}  // namespace rudivir::rl
