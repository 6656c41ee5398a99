/*
 * Exercises the bandit lifecycle from training through saving, loading and evaluation, along with
 * the JSON text of a policy and of the reference that describes it. A small environment with
 * predictable rewards counts its resets and steps, so a test can tell whether a refused call
 * touched it. Training writes a policy file and returns a reference to it. The load tests then
 * overwrite that file while keeping the reference, so a refusal must come from comparing the two.
 * Error texts are compared in full, or by prefix where the rest varies.
 */
#include "rl/native_lifecycle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/sha.h"
#include "rl/cliff_walking.h"
#include "rl/frozen_lake.h"

namespace rudivir::rl {
namespace {

namespace fs = std::filesystem;

// Arm a pays reward a; never ends an episode.
class ArmsEnvironment final : public Environment {
 public:
  // One space serves both actions and observations, although the observation is 0 whatever arm is
  // pulled. Zero arms can be built too, which a test uses to provoke a refusal.
  explicit ArmsEnvironment(std::uint64_t arms) : space_(Space::discrete(arms)) {}
  std::expected<ResetResult, RlError> reset(std::optional<std::uint64_t> seed) override {
    ++resets;
    last_seed = seed;
    return ResetResult{SpaceValue::discrete(0), {}};
  }
  std::expected<StepResult, RlError> step(const SpaceValue& action) override {
    ++steps;
    StepResult r;
    r.observation = SpaceValue::discrete(0);
    r.reward = static_cast<double>(std::get<SpaceValue::Discrete>(action.kind).index);
    return r;
  }
  const Space& observation_space() const override { return space_; }
  const Space& action_space() const override { return space_; }
  std::optional<std::string> render() const override { return std::nullopt; }
  int resets = 0;
  std::uint64_t steps = 0;
  std::optional<std::uint64_t> last_seed;

 private:
  Space space_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests and parallel runs out of each other's
    // directories.
    root_ = fs::temp_directory_path() /
            ("rl-lifecycle-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The directory is not
    // created here, so a test can check that refused calls did not create it either.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // A file that cannot be opened reads as an empty string, so the failure shows up later, in
  // parsing.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
};

TEST(PolicyArtifactTest, ExampleFileAndCanonicalForm) {
  const NativeBanditPolicyState state{"epsilon-greedy-bandit", 2, {0.0, 0.5}, {0, 4}, 0.1, 42};
  // Key order, the lack of spaces and the number forms are all part of the expected text: values
  // keep their fraction, as in 0.0, while counts are plain integers.
  EXPECT_EQ(policy_state_json(state),
            R"({"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[0.0,0.5],"counts":[0,4],"epsilon":0.1,"seed":42})");
  EXPECT_EQ(parse_policy_state(policy_state_json(state)).value(), state);
  NativeBanditPolicyState unseeded = state;
  unseeded.seed.reset();
  // JSON has no NaN, so it is written as null; 1e-7 covers the exponent form.
  unseeded.values = {1e-7, NAN};
  EXPECT_EQ(policy_state_json(unseeded),
            R"({"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[1e-7,null],"counts":[0,4],"epsilon":0.1,"seed":null})");
  // An array is accepted as well, its elements taken in field order: algorithm, arms, values,
  // counts, epsilon, seed.
  EXPECT_EQ(parse_policy_state(R"(["epsilon-greedy-bandit",1,[0.5],[2],0.0,null])").value().seed, std::nullopt);
  // The missing field is noticed only at the closing brace, which is the 40th character.
  EXPECT_EQ(parse_policy_state(R"({"algorithm":"x","n_arms":1,"values":[]})").error(),
            "missing field `counts` at line 1 column 40");

  // The quote inside the path makes the canonical text show its escaping.
  PolicyArtifactRef ref = PolicyArtifactRef::build("/tmp/a\"b.json", 2, 0.1, std::nullopt, std::nullopt);
  ref.created_at = core::Timestamp{1700000000, 123456789};
  // The fingerprint covers created_at, so it has to be taken again after the time is replaced.
  ref.sha = ref.fingerprint();
  // The nanoseconds 123456789 are cut to the microseconds .123456. An absent seed is left out of
  // the metadata, whereas an absent tenant is written as null.
  EXPECT_EQ(ref.to_canonical_json(),
            R"({"algorithm":"epsilon-greedy-bandit","created_at":"2023-11-14T22:13:20.123456+00:00",)"
            R"("framework":"rudivir-rl-native","metadata":{"epsilon":0.1,"n_arms":2},"path":"/tmp/a\"b.json",)"
            R"("policy_class":"rudivir_rl::EpsilonGreedyBandit","sha":")" +
                ref.sha + R"(","tenant_id":null,"version":"1"})");
  std::string zeroed = ref.to_canonical_json();
  // A hash cannot contain itself, so the fingerprint is the SHA-256 of the canonical text with 64
  // zeros in place of the sha.
  zeroed.replace(zeroed.find(ref.sha), 64, std::string(64, '0'));
  EXPECT_EQ(crypto::sha256_hex(zeroed), ref.sha);
  EXPECT_TRUE(ref.verify());
  // The path is part of the fingerprinted text, so changing it without a new fingerprint makes
  // verify fail.
  ref.path = "/tmp/other.json";
  EXPECT_EQ(ref.verify().error().text.rfind("PolicyArtifactRef SHA mismatch: stored=", 0), 0u);
  // A time five seconds before the epoch is written as the epoch itself.
  EXPECT_EQ(canonical_created_at(core::Timestamp{-5, 0}), "1970-01-01T00:00:00.000000+00:00");
}

TEST_F(LifecycleTest, TrainWritesAFingerprintedFileThatLoadsBack) {
  ArmsEnvironment env(2);
  NativeRlLifecycle lifecycle(std::string("acme"));
  TrainingConfig config{42, 100, {}};
  auto ref = lifecycle.train(env, root_, config);
  ASSERT_TRUE(ref) << ref.error().message();
  // One reset is enough for all 100 steps, because this environment never ends an episode.
  EXPECT_EQ(env.resets, 1);
  EXPECT_EQ(env.steps, 100u);
  EXPECT_EQ(ref->path.parent_path(), root_ / "native-bandit");
  EXPECT_EQ(ref->path.filename().string().size(), 16u + 5u);
  EXPECT_TRUE(ref->verify());
  EXPECT_EQ(ref->metadata, (PolicyArtifactMetadata{2, 0.1, 42}));
  EXPECT_EQ(ref->tenant_id, "acme");
  const auto state = parse_policy_state(read(ref->path)).value();
  // Each timestep pulls one arm, so the counts add up to the configured 100.
  EXPECT_EQ(state.counts[0] + state.counts[1], 100u);
  // No temporaries are left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "native-bandit"), fs::directory_iterator()), 1);

  // Created with the same tenant as the trainer, since load refuses a reference of another tenant.
  NativeRlLifecycle other(std::string("acme"));
  ASSERT_TRUE(other.load(*ref));
  EXPECT_EQ(other.policy()->values(), lifecycle.policy()->values());
  EXPECT_EQ(other.policy()->counts(), lifecycle.policy()->counts());
  EXPECT_EQ(other.seed(), 42u);
  ArmsEnvironment eval_env(2);
  // Both can share one environment: its reward depends on the arm alone, so the first evaluation
  // leaves nothing behind that could alter the second.
  EXPECT_EQ(other.evaluate(eval_env, 3).value(), lifecycle.evaluate(eval_env, 3).value());
}

TEST_F(LifecycleTest, ChecksPrecedeEveryChange) {
  ArmsEnvironment env(3);
  NativeRlLifecycle lifecycle;
  // The episode count is checked before the policy: this lifecycle has none yet, but the error is
  // about n_episodes.
  EXPECT_EQ(lifecycle.evaluate(env, 0).error().text, "n_episodes must be > 0");
  EXPECT_EQ(lifecycle.evaluate(env, 1).error().text, "evaluate() called before train()/load() — no policy in memory");
  EXPECT_EQ(lifecycle.save(root_ / "p.json").error().text, "save() called before train()/load() — no policy in memory");
  EXPECT_EQ(lifecycle.train(env, root_, TrainingConfig{1, 0, {}}).error().text,
            "TrainingConfig.total_timesteps must be > 0");
  core::ValueMap two;
  // An integer epsilon is read as a number and checked against the range, unlike the string used
  // further down.
  two.insert("epsilon", core::Value(std::int64_t{2}));
  EXPECT_EQ(lifecycle.train(env, root_, TrainingConfig{1, 10, two}).error(),
            RlError::algorithm("epsilon must be in [0, 1], got 2"));
  // The settings are checked before the environment is reset, so the refused calls so far have
  // left it alone.
  EXPECT_EQ(env.resets, 0);
  ArmsEnvironment none(0);
  EXPECT_EQ(lifecycle.train(none, root_, TrainingConfig{1, 10, {}}).error().text, "Discrete action space has zero arms");
  EXPECT_FALSE(fs::exists(root_));

  // A string epsilon is ignored; the saved file keeps the lifecycle's own epsilon.
  core::ValueMap text;
  text.insert("epsilon", core::Value("0.3"));
  auto ref = lifecycle.train(env, root_, TrainingConfig{7, 50, text});
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->metadata.epsilon, 0.1);
  core::ValueMap half;
  half.insert("epsilon", core::Value(0.5));
  ASSERT_TRUE(lifecycle.train(env, root_, TrainingConfig{8, 50, half}));
  // The directory does not exist yet; save creates it.
  auto saved = lifecycle.save(root_ / "deep" / "p.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(parse_policy_state(read(saved->path))->epsilon, 0.1);
  // The seed comes from the latest training, although that training's epsilon of 0.5 was not kept.
  EXPECT_EQ(parse_policy_state(read(saved->path))->seed, 8u);

  // A failed train keeps the previous policy and seed.
  const auto values = lifecycle.policy()->values();
  core::ValueMap bad;
  bad.insert("epsilon", core::Value(1.5));
  EXPECT_EQ(lifecycle.train(env, root_, TrainingConfig{9, 10, bad}).error().message(),
            "algorithm error: epsilon must be in [0, 1], got 1.5");
  EXPECT_EQ(lifecycle.policy()->values(), values);
  EXPECT_EQ(lifecycle.seed(), 8u);
}

TEST_F(LifecycleTest, LoadRefusals) {
  ArmsEnvironment env(2);
  NativeRlLifecycle trained;
  auto ref = trained.train(env, root_, TrainingConfig{42, 20, {}}).value();

  // Replaces the file in place. The reference still verifies, because its sha covers the
  // reference's own fields and not the file. The temporary stream closes at the end of the
  // statement, so the text is complete before load reads it.
  auto write_body = [&](const std::string& body) {
    std::ofstream(ref.path, std::ios::trunc) << body;
  };
  NativeRlLifecycle target;
  // Three values and counts for two arms: index 2 is the first one out of range.
  write_body(R"({"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[0.0,0.0,9.0],"counts":[0,0,3],"epsilon":0.1})");
  EXPECT_EQ(target.load(ref).error().text, "arm index 2 out of range for 2-armed bandit");
  write_body(R"({"algorithm":"other","n_arms":2,"values":[],"counts":[],"epsilon":0.1})");
  EXPECT_EQ(target.load(ref).error().text,
            "artifact body algorithm mismatch: expected epsilon-greedy-bandit, got other");
  // One arm above the limit. The limit is reported rather than the difference from the reference's
  // 2 arms, so it is checked first.
  write_body(R"({"algorithm":"epsilon-greedy-bandit","n_arms":16777217,"values":[],"counts":[],"epsilon":0.1})");
  EXPECT_EQ(target.load(ref).error().text, "EpsilonGreedyBandit supports at most 16777216 arms, got 16777217");
  write_body("{");
  EXPECT_EQ(target.load(ref).error().text.rfind("failed to parse artifact " + ref.path.string() + ": ", 0), 0u);
  // None of the refused files left a policy in memory.
  EXPECT_FALSE(target.policy());

  // A count of 10^18 loads at once.
  write_body(R"({"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[0.25,0.5],"counts":[1000000000000000000,1],"epsilon":0.1,"seed":42})");
  ASSERT_TRUE(target.load(ref));
  // The count is taken over as stored; repeating 10^18 pulls one by one would not finish.
  EXPECT_EQ(target.policy()->counts()[0], 1000000000000000000u);
  EXPECT_EQ(target.policy()->values(), (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(target.seed(), 42u);
  EXPECT_EQ(target.epsilon(), 0.1);

  // No seed loads as none, for a reference without one.
  NativeRlLifecycle unseeded;
  auto unseeded_ref = unseeded.train(env, root_ / "unseeded", TrainingConfig{std::nullopt, 20, {}}).value();
  std::ofstream(unseeded_ref.path, std::ios::trunc)
      << R"({"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[0.25,0.5],"counts":[3,1],"epsilon":0.1})";
  ASSERT_TRUE(target.load(unseeded_ref));
  EXPECT_EQ(target.seed(), std::nullopt);

  fs::remove(ref.path);
  EXPECT_EQ(target.load(ref).error().text.rfind("failed to read artifact ", 0), 0u);
  PolicyArtifactRef renamed = ref;
  renamed.algorithm = "ppo";
  // Fingerprinted again so that the algorithm check refuses it and not the sha check. The file was
  // removed above, so this error also shows that the algorithm is compared before the file is
  // read.
  renamed.sha = renamed.fingerprint();
  EXPECT_EQ(target.load(renamed).error().text,
            "PolicyArtifactRef.algorithm mismatch: expected epsilon-greedy-bandit, got ppo");
}

// A lifecycle loads its own tenant's policies only, and only a file that holds
// the policy its reference describes; a refusal keeps the policy in memory.
TEST_F(LifecycleTest, LoadRefusesAnotherTenantOrAnotherPolicy) {
  ArmsEnvironment env(2);
  NativeRlLifecycle acme(std::string("acme"));
  const PolicyArtifactRef ref = acme.train(env, root_, TrainingConfig{42, 20, {}}).value();
  const std::string body = read(ref.path);

  NativeRlLifecycle globex(std::string("globex"));
  NativeRlLifecycle untenanted;
  EXPECT_EQ(globex.load(ref).error().text, "PolicyArtifactRef.tenant_id mismatch: expected globex, got acme");
  // The comparison works both ways: a lifecycle without a tenant cannot load a tenant's policy,
  // nor a tenant one that has none.
  EXPECT_EQ(untenanted.load(ref).error().text, "PolicyArtifactRef.tenant_id mismatch: expected none, got acme");
  const PolicyArtifactRef untenanted_ref = untenanted.train(env, root_ / "none", TrainingConfig{1, 20, {}}).value();
  EXPECT_EQ(acme.load(untenanted_ref).error().text, "PolicyArtifactRef.tenant_id mismatch: expected acme, got none");

  // The file replaced by another policy of the tenant: its settings tell it apart.
  NativeRlLifecycle loader(std::string("acme"));
  // Each body differs from the reference's 2 arms, epsilon 0.1 and seed 42 in a single setting.
  // The last leaves the seed out, which counts as a difference and not as a match for any seed.
  const std::pair<std::string, std::string> replaced[] = {
      {R"({"algorithm":"epsilon-greedy-bandit","n_arms":3,"values":[0,0,1],"counts":[0,0,5],"epsilon":0.1,"seed":42})",
       "artifact body n_arms mismatch: expected 2, got 3"},
      {R"({"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[0,1],"counts":[0,5],"epsilon":0.5,"seed":42})",
       "artifact body epsilon mismatch: expected 0.1, got 0.5"},
      {R"({"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[0,1],"counts":[0,5],"epsilon":0.1,"seed":7})",
       "artifact body seed mismatch: expected 42, got 7"},
      {R"({"algorithm":"epsilon-greedy-bandit","n_arms":2,"values":[0,1],"counts":[0,5],"epsilon":0.1})",
       "artifact body seed mismatch: expected 42, got none"},
  };
  for (const auto& [text, error] : replaced) {
    std::ofstream(ref.path, std::ios::trunc) << text;
    EXPECT_EQ(loader.load(ref).error().text, error);
    EXPECT_FALSE(loader.policy());
  }
  // With the original text back the same reference loads, so the refusals above came from the
  // file's contents alone.
  std::ofstream(ref.path, std::ios::trunc) << body;
  ASSERT_TRUE(loader.load(ref));
  EXPECT_EQ(loader.policy()->counts(), acme.policy()->counts());
}

TEST_F(LifecycleTest, EvaluationIsGreedyAndBounded) {
  ArmsEnvironment env(4);
  NativeRlLifecycle lifecycle;
  core::ValueMap zero;
  zero.insert("epsilon", core::Value(0.0));
  ASSERT_TRUE(lifecycle.train(env, root_, TrainingConfig{1, 10, zero}));
  // Equal values (all 0 before any pull): the highest arm is always pulled.
  EXPECT_EQ(lifecycle.policy()->counts(), (std::vector<std::uint64_t>{0, 0, 0, 10}));
  // No episode ends by itself here, so evaluation stops each at 1000 steps; arm 3 pays 3 per step,
  // which makes 3000 with no spread.
  auto result = lifecycle.evaluate(env, 2).value();
  EXPECT_EQ(result.episode_length_mean, 1000.0);
  EXPECT_EQ(result.n_terminated, 0u);
  EXPECT_EQ(result.episode_reward_mean, 3000.0);
  EXPECT_EQ(result.episode_reward_std, 0.0);

  env::CliffWalking cliff;
  ASSERT_TRUE(lifecycle.train(cliff, root_, TrainingConfig{42, 100, {}}));
  // Walks on the cliff can end early, so the mean length has only the 1000-step limit as a bound.
  auto walked = lifecycle.evaluate(cliff, 3).value();
  EXPECT_EQ(walked.n_episodes, 3u);
  EXPECT_LE(walked.episode_length_mean, 1000.0);
}

TEST(BanditTest, ConstructionAndUpdates) {
  EXPECT_EQ(EpsilonGreedyBandit::create(0, 0.1, 1).error().text, "EpsilonGreedyBandit requires at least 1 arm");
  EXPECT_EQ(EpsilonGreedyBandit::create(2, std::nan(""), 1).error().text, "epsilon must be in [0, 1], got NaN");
  // 2^40 arms are refused with an error instead of being allocated.
  EXPECT_EQ(EpsilonGreedyBandit::create(std::uint64_t{1} << 40, 0.1, 1).error().text,
            "EpsilonGreedyBandit supports at most 16777216 arms, got 1099511627776");
  auto bandit = EpsilonGreedyBandit::create(3, 0.0, 1).value();
  EXPECT_EQ(bandit.update(3, 1.0).error().text, "arm index 3 out of range for 3-armed bandit");
  ASSERT_TRUE(bandit.update(0, 1.0));
  ASSERT_TRUE(bandit.update(0, 0.0));
  // The value is the mean of the arm's rewards: (1.0 + 0.0) / 2 = 0.5.
  EXPECT_EQ(bandit.values()[0], 0.5);
  // With epsilon 0 the choice is purely greedy, and 0.5 beats the 0 of the two arms not yet
  // pulled.
  EXPECT_EQ(bandit.select_arm(), 0u);
}

}  // namespace
}  // namespace rudivir::rl
