// The value table of the tabular reinforcement-learning agents (Q-learning, SARSA) and
// the two reads the episode runner makes of it: the value of a (state, action) pair and
// the greedy action of a state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace rudivir::rl {

struct StateAction {
  std::uint64_t state = 0;
  std::uint64_t action = 0;
  friend bool operator==(const StateAction&, const StateAction&) = default;
};

struct StateActionHash {
  std::size_t operator()(const StateAction& key) const noexcept {
    // Mix the action into the state with a 64-bit odd multiplier so nearby pairs spread.
    return static_cast<std::size_t>((key.state * 0x9E3779B97F4A7C15ULL) ^ key.action);
  }
};

// A pair that was never updated has no entry.
using TabularValueTable = std::unordered_map<StateAction, double, StateActionHash>;

// The stored value, or 0.0 for a pair without an entry.
double tabular_value(const TabularValueTable& table, std::uint64_t state, std::uint64_t action) noexcept;

// The action 0..n_actions-1 with the largest value. Index i replaces the best so far
// unless the best's value is strictly greater, so ties go to the highest index and any
// comparison with NaN moves the choice on; 0 (nothing looked up) for fewer than 2 actions.
std::uint64_t tabular_greedy_action(const TabularValueTable& table, std::uint64_t state,
                                    std::uint64_t n_actions) noexcept;

}  // namespace rudivir::rl
