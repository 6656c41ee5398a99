// NativeRlLifecycle: one epsilon-greedy bandit in the lifecycle train, evaluate, save
// and load, trained on an environment whose Discrete actions are its arms and persisted
// as a fingerprinted policy file under the caller's artifact root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/value.h"
#include "rl/bandit.h"
#include "rl/environment.h"
#include "rl/policy_artifact.h"
#include "rl/rl_error.h"

namespace rudivir::rl {

struct TrainingConfig {
  std::optional<std::uint64_t> seed;
  std::uint64_t total_timesteps = 0;
  core::ValueMap hyperparameters;  // only a numeric "epsilon" is read
};

struct EvaluationResult {
  std::uint32_t n_episodes = 0;
  double episode_reward_mean = 0.0;
  double episode_reward_std = 0.0;
  double episode_length_mean = 0.0;
  std::uint32_t n_terminated = 0;
  friend bool operator==(const EvaluationResult&, const EvaluationResult&) = default;
};

class NativeRlLifecycle {
 public:
  static constexpr double kDefaultEpsilon = 0.1;
  static constexpr std::uint64_t kEvaluationStepLimit = 1000;

  explicit NativeRlLifecycle(std::optional<std::string> tenant_id = std::nullopt)
      : tenant_id_(std::move(tenant_id)) {}

  // Every check precedes a change: on any failure the policy, seed and epsilon stay as
  // they were (a created directory stays on disk).
  std::expected<PolicyArtifactRef, RlError> train(Environment& env, const std::filesystem::path& artifact_root,
                                                  const TrainingConfig& config);
  // Greedy episodes reset with seeds 0, 1, ...; nothing is drawn and nothing changes.
  std::expected<EvaluationResult, RlError> evaluate(Environment& env, std::uint32_t n_episodes) const;
  // Writes the policy with the lifecycle's own epsilon and seed.
  std::expected<PolicyArtifactRef, RlError> save(const std::filesystem::path& path) const;
  // Refuses a reference of another tenant (a lifecycle without one loads only
  // references without one) and a file whose arms, epsilon or seed are not the
  // reference's.
  std::expected<void, RlError> load(const PolicyArtifactRef& artifact);

  const std::optional<EpsilonGreedyBandit>& policy() const noexcept { return policy_; }
  std::optional<std::uint64_t> seed() const noexcept { return seed_; }
  double epsilon() const noexcept { return epsilon_; }
  const std::optional<std::string>& tenant_id() const noexcept { return tenant_id_; }

 private:
  std::optional<std::uint64_t> seed_;
  std::optional<std::string> tenant_id_;
  std::optional<EpsilonGreedyBandit> policy_;
  double epsilon_ = kDefaultEpsilon;
};

}  // namespace rudivir::rl
