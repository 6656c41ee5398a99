/*
 * Runs a bandit against an environment and moves its policy between memory and disk. Training and
 * loading both build a separate bandit, do everything that can fail, and only then replace the
 * policy held in memory. Evaluation and saving need that policy, so one of the other two must have
 * succeeded first. A policy file carries the learned state, while the returned reference describes
 * it; loading checks the reference, then the file, then that the two agree.
 */
#include "rl/native_lifecycle.h"

#include <algorithm>
#include <cmath>

#include "core/file_read.h"
#include "core/float_format.h"

namespace rudivir::rl {
namespace {

// A policy file holds at most kMaxBanditArms arms of two short numbers each.
constexpr std::uint64_t kMaxArtifactBytes = std::uint64_t{1} << 30;

// Absent values appear as "none" in mismatch messages.
std::string optional_text(const std::optional<std::string>& text) { return text ? *text : std::string("none"); }
std::string optional_text(const std::optional<std::uint64_t>& number) {
  return number ? std::to_string(*number) : std::string("none");
}

RlError body_mismatch(std::string_view field, const std::string& expected, const std::string& got) {
  return RlError::algorithm("artifact body " + std::string(field) + " mismatch: expected " + expected + ", got " + got);
}

// The file must hold the policy its reference describes: a file replaced or edited
// after the reference was built is refused.
std::optional<RlError> body_differs(const PolicyArtifactMetadata& described, const NativeBanditPolicyState& state) {
  if (state.n_arms != described.n_arms) {
    return body_mismatch("n_arms", std::to_string(described.n_arms), std::to_string(state.n_arms));
  }
  // Written as a negated equality so that a NaN on either side counts as a mismatch.
  if (!(state.epsilon == described.epsilon)) {
    return body_mismatch("epsilon", core::display_float(described.epsilon), core::display_float(state.epsilon));
  }
  if (state.seed != described.seed) return body_mismatch("seed", optional_text(described.seed), optional_text(state.seed));
  return std::nullopt;
}

// Copies the bandit's lists, so the state stays whole when the bandit is later moved from. Epsilon
// is a parameter because training passes the run's value and saving passes the lifecycle's.
NativeBanditPolicyState state_of(const EpsilonGreedyBandit& bandit, double epsilon,
                                 std::optional<std::uint64_t> seed) {
  return NativeBanditPolicyState{std::string(kBanditAlgorithm), bandit.n_arms(), bandit.values(), bandit.counts(),
                                 epsilon, seed};
}

}  // namespace

// Checks the configuration and action space, plays one arm per timestep, writes the policy file
// and finally adopts the bandit. The environment must stay exclusively the caller's throughout,
// since it is not synchronised.
std::expected<PolicyArtifactRef, RlError> NativeRlLifecycle::train(Environment& env,
                                                                   const std::filesystem::path& artifact_root,
                                                                   const TrainingConfig& config) {
  if (config.total_timesteps == 0) {
    return std::unexpected(RlError::algorithm("TrainingConfig.total_timesteps must be > 0"));
  }
  const auto* space = std::get_if<Space::Discrete>(&env.action_space().kind);
  if (space == nullptr) {
    return std::unexpected(RlError::algorithm("NativeRlLifecycle requires a Discrete action space"));
  }
  if (space->n == 0) return std::unexpected(RlError::algorithm("Discrete action space has zero arms"));
  // A float is tried first, then an integer, so 1 is taken as 1.0; a value of another type leaves
  // the lifecycle's epsilon in force. The range is checked by the bandit's create, which refuses 2
  // or NaN.
  double epsilon = epsilon_;
  if (const core::Value* given = config.hyperparameters.get("epsilon")) {
    if (auto f = given->as_float()) {
      epsilon = *f;
    } else if (auto i = given->as_integer()) {
      epsilon = static_cast<double>(*i);
    }
  }
  auto bandit = EpsilonGreedyBandit::create(space->n, epsilon, config.seed);
  if (!bandit) return std::unexpected(std::move(bandit.error()));
  if (auto reset = env.reset(config.seed); !reset) return std::unexpected(std::move(reset.error()));
  // One action value is reused and only its index changes on each timestep.
  SpaceValue action = SpaceValue::discrete(0);
  for (std::uint64_t t = 0; t < config.total_timesteps; ++t) {
    const std::uint64_t arm = bandit->select_arm();
    std::get<SpaceValue::Discrete>(action.kind).index = arm;
    auto step = env.step(action);
    if (!step) return std::unexpected(std::move(step.error()));
    // The mean moves by (reward - mean) / count: rewards 1 then 0 on one arm give 1, then 1 + (0 -
    // 1) / 2 = 0.5.
    if (auto updated = bandit->update(arm, step->reward); !updated) return std::unexpected(updated.error());
  }
  const NativeBanditPolicyState state = state_of(*bandit, epsilon, config.seed);
  const std::filesystem::path dir = artifact_root / "native-bandit";
  if (auto made = create_artifact_dir(dir); !made) return std::unexpected(std::move(made.error()));
  // The file is named after a fingerprint, but a fingerprint covers the path, so a first reference
  // with a placeholder path supplies the 16 characters of the name.
  const PolicyArtifactRef provisional =
      PolicyArtifactRef::build(dir / "placeholder.json", state.n_arms, epsilon, config.seed, tenant_id_);
  const std::filesystem::path file = dir / (provisional.sha.substr(0, 16) + ".json");
  if (auto written = write_policy_artifact(file, state); !written) return std::unexpected(std::move(written.error()));
  // Built again with the real path. Its own sha therefore differs from the one in the file name,
  // and nothing should compare the two.
  PolicyArtifactRef ref = PolicyArtifactRef::build(file, state.n_arms, epsilon, config.seed, tenant_id_);
  // Nothing after this point can return an error, which keeps policy and seed in step.
  policy_ = std::move(*bandit);
  seed_ = config.seed;
  return ref;
}

// Plays the same arm on every step of every episode and gathers totals, so no per-episode list is
// kept. An error from the environment abandons the whole evaluation.
std::expected<EvaluationResult, RlError> NativeRlLifecycle::evaluate(Environment& env,
                                                                     std::uint32_t n_episodes) const {
  if (n_episodes == 0) return std::unexpected(RlError::algorithm("n_episodes must be > 0"));
  if (!policy_) {
    return std::unexpected(RlError::algorithm("evaluate() called before train()/load() — no policy in memory"));
  }
  // Chosen once: the policy does not change here, so the greedy arm cannot either.
  const SpaceValue action = SpaceValue::discrete(policy_->greedy_arm());
  double sum = 0.0;
  double sum_squares = 0.0;
  std::uint64_t total_steps = 0;
  std::uint32_t terminated = 0;
  for (std::uint32_t k = 0; k < n_episodes; ++k) {
    // The episode number is the seed, which makes repeated evaluations start their episodes from
    // the same seeds.
    if (auto reset = env.reset(k); !reset) return std::unexpected(std::move(reset.error()));
    double episode_reward = 0.0;
    std::uint64_t steps = 0;
    // Bounds an episode that the environment neither terminates nor truncates. Such an episode,
    // like a truncated one, adds to the means but not to the terminated count.
    while (steps < kEvaluationStepLimit) {
      auto step = env.step(action);
      if (!step) return std::unexpected(std::move(step.error()));
      ++steps;
      episode_reward += step->reward;
      if (step->terminated) {
        ++terminated;
        break;
      }
      if (step->truncated) break;
    }
    sum += episode_reward;
    sum_squares += episode_reward * episode_reward;
    total_steps += steps;
  }
  const double n = static_cast<double>(n_episodes);
  const double mean = sum / n;
  EvaluationResult result;
  result.n_episodes = n_episodes;
  result.episode_reward_mean = mean;
  // Population deviation from the running sums: rewards 1, 0, 0, 1 give a mean of 0.5 and 2/4 -
  // 0.25 = 0.25, so 0.5. Rounding can push the difference slightly below zero, hence the floor
  // before the root.
  result.episode_reward_std = std::sqrt(std::max(sum_squares / n - mean * mean, 0.0));
  result.episode_length_mean = static_cast<double>(total_steps) / n;
  result.n_terminated = terminated;
  return result;
}

// The reference is built only after the write succeeds, so a failed save returns no reference to a
// file.
std::expected<PolicyArtifactRef, RlError> NativeRlLifecycle::save(const std::filesystem::path& path) const {
  if (!policy_) {
    return std::unexpected(RlError::algorithm("save() called before train()/load() — no policy in memory"));
  }
  const NativeBanditPolicyState state = state_of(*policy_, epsilon_, seed_);
  if (auto written = write_policy_artifact(path, state); !written) return std::unexpected(std::move(written.error()));
  return PolicyArtifactRef::build(path, state.n_arms, epsilon_, seed_, tenant_id_);
}

// Cheap checks on the reference come before the file is read. The fingerprint covers the
// reference's fields, not the file's contents, so the body is compared separately further down.
std::expected<void, RlError> NativeRlLifecycle::load(const PolicyArtifactRef& artifact) {
  if (auto verified = artifact.verify(); !verified) return verified;
  if (artifact.algorithm != kBanditAlgorithm) {
    return std::unexpected(RlError::algorithm("PolicyArtifactRef.algorithm mismatch: expected " +
                                              std::string(kBanditAlgorithm) + ", got " + artifact.algorithm));
  }
  // A lifecycle loads only its own tenant's policies.
  if (artifact.tenant_id != tenant_id_) {
    return std::unexpected(RlError::algorithm("PolicyArtifactRef.tenant_id mismatch: expected " +
                                              optional_text(tenant_id_) + ", got " +
                                              optional_text(artifact.tenant_id)));
  }
  const std::string shown = path_display(artifact.path);
  auto text = core::read_regular_file(artifact.path.native(), kMaxArtifactBytes);
  if (!text) {
    return std::unexpected(RlError::algorithm("failed to read artifact " + shown + ": " + text.error().message()));
  }
  auto state = parse_policy_state(*text);
  if (!state) return std::unexpected(RlError::algorithm("failed to parse artifact " + shown + ": " + state.error()));
  if (state->algorithm != kBanditAlgorithm) {
    return std::unexpected(RlError::algorithm("artifact body algorithm mismatch: expected " +
                                              std::string(kBanditAlgorithm) + ", got " + state->algorithm));
  }
  // The file holds no generator position: a stored seed keys the generator afresh, and without one
  // it is keyed from entropy. This call also checks the arm count and epsilon read from the file.
  auto bandit = EpsilonGreedyBandit::create(state->n_arms, state->epsilon, state->seed);
  if (!bandit) return std::unexpected(std::move(bandit.error()));
  // The shorter length keeps both lists within bounds when they differ in size.
  const std::size_t arms = std::min(state->values.size(), state->counts.size());
  for (std::size_t i = 0; i < arms; ++i) {
    // An arm never pulled has no mean to restore and stays as create left it.
    if (state->counts[i] == 0) continue;
    if (auto restored = bandit->restore_arm(i, state->counts[i], state->values[i]); !restored) return restored;
  }
  if (auto differs = body_differs(artifact.metadata, *state)) return std::unexpected(std::move(*differs));
  // Reached only when every check has passed; the three members change together.
  policy_ = std::move(*bandit);
  seed_ = state->seed;
  epsilon_ = state->epsilon;
  return {};
}

}  // namespace rudivir::rl
