/*
 * Parses a text map into a row-major grid and walks it one cell per action. Creation checks the
 * map's shape and letters, so stepping and rendering can index the grid without checks of their
 * own. A step may first bend the chosen direction with a random draw, then clamps the move at the
 * walls and reads reward and end flags from the cell reached. Reset returns to the start cell and
 * keeps the generator running unless a seed is given.
 */
#include "rl/frozen_lake.h"

#include <algorithm>

namespace rudivir::rl::env {
namespace {

char cell_letter(LakeCell cell) {
  switch (cell) {
    case LakeCell::Start: return 'S';
    case LakeCell::Frozen: return 'F';
    case LakeCell::Hole: return 'H';
    case LakeCell::Goal: return 'G';
  }
  return 'F';
}

}  // namespace

// Private, reached through create, which guarantees at least one cell and nrow * ncol entries in
// the grid. The step limit is ten per cell: 160 for a 4 by 4 map.
FrozenLake::FrozenLake(std::vector<LakeCell> grid, std::size_t nrow, std::size_t ncol, std::size_t start,
                       bool slippery)
    : grid_(std::move(grid)),
      observation_space_(Space::discrete(nrow * ncol)),
      action_space_(Space::discrete(4)),
      nrow_(nrow),
      ncol_(ncol),
      start_(start),
      position_(start),
      rng_(RlRng::from_entropy(kFrozenLakeRounds)),
      max_steps_(10 * static_cast<std::uint64_t>(nrow) * ncol),
      slippery_(slippery) {}

// The first row sets the width and every other row must match it, because a cell is found as row *
// ncol + column.
std::expected<FrozenLake, RlError> FrozenLake::create(std::span<const std::string_view> rows, bool slippery) {
  const std::size_t ncol = rows.empty() ? 0 : rows.front().size();
  // An empty map has no cell to stand on; stepping it would divide by zero.
  if (ncol == 0) return std::unexpected(RlError::environment("FrozenLake map must have at least one cell"));
  std::vector<LakeCell> grid;
  grid.reserve(rows.size() * ncol);
  std::size_t start = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string_view row = rows[r];
    if (row.size() != ncol) {
      return std::unexpected(RlError::environment("FrozenLake rows must all have " + std::to_string(ncol) +
                                                  " cells, row " + std::to_string(r) + " has " +
                                                  std::to_string(row.size())));
    }
    for (std::size_t c = 0; c < row.size(); ++c) {
      switch (row[c]) {
        case 'S':
          grid.push_back(LakeCell::Start);
          // Row 1, column 2 of a 4-wide map gives 6. A later S replaces an earlier one, and a map
          // without S starts at cell 0.
          start = r * ncol + c;
          break;
        case 'F': grid.push_back(LakeCell::Frozen); break;
        case 'H': grid.push_back(LakeCell::Hole); break;
        case 'G': grid.push_back(LakeCell::Goal); break;
        default:
          return std::unexpected(RlError::environment("unknown FrozenLake cell character: '" +
                                                      std::string(1, row[c]) + "' at row " + std::to_string(r) +
                                                      ", col " + std::to_string(c)));
      }
    }
  }
  return FrozenLake(std::move(grid), rows.size(), ncol, start, slippery);
}

// Dereferences without a check: the built-in map is four rows of four known letters, so create
// cannot fail on it.
FrozenLake FrozenLake::default_4x4(bool slippery) { return *create(kDefaultMap4x4, slippery); }

std::expected<ResetResult, RlError> FrozenLake::reset(std::optional<std::uint64_t> seed) {
  if (seed) rng_ = RlRng::from_seed(*seed, kFrozenLakeRounds);
  position_ = start_;
  steps_ = 0;
  return ResetResult{SpaceValue::discrete(start_), {}};
}

std::expected<StepResult, RlError> FrozenLake::step(const SpaceValue& action) {
  const auto* discrete = std::get_if<SpaceValue::Discrete>(&action.kind);
  if (discrete == nullptr) return std::unexpected(RlError::environment("FrozenLake requires a Discrete action (0-3)"));
  if (discrete->index >= 4) {
    return std::unexpected(RlError::environment("FrozenLake action must be 0-3, got " + std::to_string(discrete->index)));
  }
  auto move = static_cast<std::uint32_t>(discrete->index);
  if (slippery_) {
    // One draw in three keeps the move; the others turn it to a neighbouring direction, never the
    // opposite one. For left (0), draw 0 gives (0 + 3) % 4 = 3, up, and draw 2 gives 1, down.
    // Adding 3 instead of subtracting 1 keeps the unsigned value from wrapping.
    switch (rng_.below_u32(3)) {
      case 0: move = (move + 3) % 4; break;
      case 2: move = (move + 1) % 4; break;
      default: break;
    }
  }
  std::size_t row = position_ / ncol_;
  std::size_t col = position_ % ncol_;
  // Left, down, right, up. Walls clamp the move, so the position stays inside the grid.
  switch (move) {
    case 0: col = col == 0 ? 0 : col - 1; break;
    case 1: row = std::min(row + 1, nrow_ - 1); break;
    case 2: col = std::min(col + 1, ncol_ - 1); break;
    default: row = row == 0 ? 0 : row - 1; break;
  }
  position_ = row * ncol_ + col;
  ++steps_;
  const LakeCell cell = grid_[position_];
  StepResult result;
  result.observation = SpaceValue::discrete(position_);
  result.reward = cell == LakeCell::Goal ? 1.0 : 0.0;
  result.terminated = cell == LakeCell::Hole || cell == LakeCell::Goal;
  // Termination takes precedence: a hole or goal reached on the last allowed step is not reported
  // as truncated.
  result.truncated = !result.terminated && steps_ >= max_steps_;
  return result;
}

std::optional<std::string> FrozenLake::render() const {
  std::string out;
  out.reserve(nrow_ * (ncol_ + 1));
  for (std::size_t r = 0; r < nrow_; ++r) {
    for (std::size_t c = 0; c < ncol_; ++c) {
      const std::size_t at = r * ncol_ + c;
      // The walker's X hides the letter of the cell beneath it.
      out += at == position_ ? 'X' : cell_letter(grid_[at]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace rudivir::rl::env
