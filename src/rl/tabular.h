// Tabular learning agents: Q-learning and SARSA over a (state, action) value table,
// choosing actions epsilon-greedily with a linearly decaying epsilon.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <tuple>
#include <vector>

#include "rl/rl_error.h"
#include "rl/rl_random.h"
#include "rl/tabular_values.h"

namespace rudivir::rl {

// Moves linearly from `start` to `end` over `decay_steps` steps, then stays at `end`
// (always `end` when decay_steps is 0). Any values are accepted.
struct EpsilonSchedule {
  double start = 1.0;
  double end = 0.0;
  std::uint64_t decay_steps = 0;
  std::uint64_t step = 0;

  double value() const noexcept {
    const double r =
        decay_steps == 0 ? 1.0
                         : std::min(static_cast<double>(step) / static_cast<double>(decay_steps), 1.0);
    return start + r * (end - start);
  }
  double value_and_advance() noexcept {
    const double v = value();
    ++step;
    return v;
  }
  void reset() noexcept { step = 0; }
};

struct TabularExperience {
  std::uint64_t state = 0;
  std::uint64_t action = 0;
  double reward = 0.0;
  std::uint64_t next_state = 0;
  bool done = false;
  std::uint64_t num_actions = 0;
  std::optional<std::uint64_t> next_action;
};

// What the trainer needs of an agent.
class TabularAgent {
 public:
  virtual ~TabularAgent() = default;
  // Explores with probability epsilon (the schedule's current value, not advanced),
  // else the greedy action; Algorithm "act requires num_actions > 0" for 0 actions.
  virtual std::expected<std::uint64_t, RlError> act(std::uint64_t state, std::uint64_t num_actions) = 0;
  // Applies the update rule, then advances the schedule by one step.
  virtual void update(const TabularExperience& experience) = 0;
  virtual double q_value(std::uint64_t state, std::uint64_t action) const = 0;
  // Ties go to the highest index; 0 for fewer than 2 actions.
  virtual std::uint64_t best_action(std::uint64_t state, std::uint64_t num_actions) const = 0;
};

// The state shared by both agents; they differ in the bootstrap of their update.
class TabularAgentBase : public TabularAgent {
 public:
  TabularAgentBase(double alpha, double gamma, EpsilonSchedule schedule, std::optional<std::uint64_t> seed)
      : alpha_(alpha), gamma_(gamma), schedule_(schedule), rng_(seed, kAgentRounds) {}

  std::expected<std::uint64_t, RlError> act(std::uint64_t state, std::uint64_t num_actions) final;
  void update(const TabularExperience& experience) final;
  double q_value(std::uint64_t state, std::uint64_t action) const final {
    return tabular_value(table_, state, action);
  }
  std::uint64_t best_action(std::uint64_t state, std::uint64_t num_actions) const final;

  const TabularValueTable& table() const noexcept { return table_; }
  std::size_t entries() const noexcept { return table_.size(); }
  const EpsilonSchedule& schedule() const noexcept { return schedule_; }
  // (state, action, value) for every stored pair, in the table's order.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> dump() const;

 protected:
  // The value the reward is discounted onto (0 is never passed here for done steps).
  virtual double bootstrap(const TabularExperience& experience) const = 0;
  const TabularValueTable& values() const noexcept { return table_; }

 private:
  TabularValueTable table_;
  double alpha_;
  double gamma_;
  EpsilonSchedule schedule_;
  RlRng rng_;
};

class QLearning final : public TabularAgentBase {
 public:
  using TabularAgentBase::TabularAgentBase;

 private:
  // The largest next value over all actions, NaN skipped; -inf without actions.
  double bootstrap(const TabularExperience& experience) const override;
};

class Sarsa final : public TabularAgentBase {
 public:
  using TabularAgentBase::TabularAgentBase;

 private:
  // The next action's value; action 0 when none is given.
  double bootstrap(const TabularExperience& experience) const override;
};

}  // namespace rudivir::rl
