/*
 * Reads the value table without growing it: lookups use find, which inserts nothing, and the
 * greedy scan uses the same lookup, so actions without an entry compete as 0.0.
 */
#include "rl/tabular_values.h"

namespace rudivir::rl {

double tabular_value(const TabularValueTable& table, std::uint64_t state, std::uint64_t action) noexcept {
  auto it = table.find(StateAction{state, action});
  return it == table.end() ? 0.0 : it->second;
}

std::uint64_t tabular_greedy_action(const TabularValueTable& table, std::uint64_t state,
                                    std::uint64_t n_actions) noexcept {
  std::uint64_t best = 0;
  for (std::uint64_t i = 1; i < n_actions; ++i) {
    // Values 0.5, 0.2, 0.5 give action 2: index 1 loses to 0, then index 2 ties and replaces it.
    if (!(tabular_value(table, state, best) > tabular_value(table, state, i))) best = i;
  }
  return best;
}

}  // namespace rudivir::rl
