// Reading the infrastructure configuration from an environment, and the level,
// checkpoint policy and idempotency strategy derived from it.
#include "stores/infra_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace rudivir::stores {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Feeds the configuration from a map, so that a test does not depend on the variables of the
// process it runs in. A name absent from the map is unset, while a name with an empty text is set;
// several cases below rest on that difference. The process id is fixed to make the fallback worker
// ids predictable.
InfraConfig read(const Env& env, std::uint64_t pid = 41233) {
  return InfraConfig::from_lookup(
      [&env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      pid);
}

// With no variables at all, even the worker id is defined: "unknown" takes the place of the host
// name before the process id. Without a database URL the level is InMemory.
TEST(InfraConfigTest, DefaultsWithNothingSet) {
  auto config = read({});
  EXPECT_EQ(config.database_url, std::nullopt);
  EXPECT_EQ(config.checkpoint_policy, "never");
  EXPECT_EQ(config.idempotency, "none");
  EXPECT_EQ(config.workers, 1u);
  EXPECT_EQ(config.worker_id, "unknown-41233");
  EXPECT_EQ(config.level(), InfraLevel::InMemory);
  EXPECT_EQ(config.parse_checkpoint_policy(), CheckpointPolicyChoice::Never);
  EXPECT_EQ(config.parse_idempotency(), core::IdempotencyKeyStrategy::none());
}

TEST(InfraConfigTest, WorkerIdFallsBackToHostThenComputerName) {
  // HOSTNAME wins over COMPUTERNAME when both are set, and the process id is appended to whichever
  // is used.
  EXPECT_EQ(read({{"HOSTNAME", "build-7"}, {"COMPUTERNAME", "win"}}).worker_id, "build-7-41233");
  EXPECT_EQ(read({{"COMPUTERNAME", "win"}}).worker_id, "win-41233");
  // An empty worker id is still a set one, so it is kept as it is: no fallback to HOSTNAME and no
  // process id.
  EXPECT_EQ(read({{"RUDIVIR_WORKER_ID", ""}, {"HOSTNAME", "h"}}).worker_id, "");
  EXPECT_EQ(read({{"RUDIVIR_WORKER_ID", "w 1"}}).worker_id, "w 1");
  // A value that is not UTF-8 counts as unset.
  EXPECT_EQ(read({{"HOSTNAME", "bad\xff"}, {"COMPUTERNAME", "win"}}).worker_id, "win-41233");
}

TEST(InfraConfigTest, LevelFollowsUrlAndWorkers) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> workers;
    InfraLevel level;
  };
  // An empty URL counts as set. A lowercase sqlite URL gives LocalFile whatever the worker count;
  // for the others more than one worker gives MultiWorker. One leading plus is accepted, but a
  // minus, a space or a word is not a number and leaves SharedState. 18446744073709551615 is the
  // largest 64-bit value and still counts; one more overflows and is treated like other bad text.
  // A URL that is not UTF-8 is taken as unset.
  const Case cases[] = {
      {"", std::nullopt, InfraLevel::SharedState},
      {"sqlite::memory:", std::nullopt, InfraLevel::LocalFile},
      {"sqlite:///srv/wf.db", "8", InfraLevel::LocalFile},
      {"SQLITE:///srv/wf.db", std::nullopt, InfraLevel::SharedState},
      {"postgres://db/x", "2", InfraLevel::MultiWorker},
      {"postgres://db/x", "+2", InfraLevel::MultiWorker},
      {"postgres://db/x", "1", InfraLevel::SharedState},
      {"postgres://db/x", "0", InfraLevel::SharedState},
      {"postgres://db/x", "-3", InfraLevel::SharedState},
      {"postgres://db/x", " 2", InfraLevel::SharedState},
      {"postgres://db/x", "two", InfraLevel::SharedState},
      {"postgres://db/x", "++2", InfraLevel::SharedState},
      {"postgres://db/x", "18446744073709551616", InfraLevel::SharedState},
      {"postgres://db/x", "18446744073709551615", InfraLevel::MultiWorker},
      {"postgres://db/x\xff", std::nullopt, InfraLevel::InMemory},
  };
  for (const Case& c : cases) {
    Env env;
    // A missing value leaves the key out of the map, so the lookup reports it as unset and not as
    // empty.
    if (c.url) env["RUDIVIR_DATABASE_URL"] = *c.url;
    if (c.workers) env["RUDIVIR_WORKERS"] = *c.workers;
    EXPECT_EQ(read(env).level(), c.level) << c.url.value_or("-") << " workers " << c.workers.value_or("-");
  }
  // Zero is a readable number and is kept; it is not raised to the default of one.
  EXPECT_EQ(read({{"RUDIVIR_WORKERS", "0"}}).workers, 0u);
  // The URL is not trimmed, so surrounding spaces stay part of it.
  EXPECT_EQ(read({{"RUDIVIR_DATABASE_URL", " postgres://x "}}).database_url, " postgres://x ");
}

TEST(InfraConfigTest, PoliciesAreLowercasedThenMatchedExactly) {
  struct Case {
    const char* text;
    CheckpointPolicyChoice policy;
  };
  // Case does not matter, all else does: a hyphen for the underscore, a leading space, an empty
  // text and an unknown word each fall back to Never without an error.
  for (const Case& c : {Case{"PER_LEVEL", CheckpointPolicyChoice::PerLevel}, Case{"per_node", CheckpointPolicyChoice::PerNode},
                        Case{"per-level", CheckpointPolicyChoice::Never}, Case{" per_level", CheckpointPolicyChoice::Never},
                        Case{"", CheckpointPolicyChoice::Never}, Case{"always", CheckpointPolicyChoice::Never}}) {
    EXPECT_EQ(read({{"RUDIVIR_CHECKPOINT_POLICY", c.text}}).parse_checkpoint_policy(), c.policy) << c.text;
  }
  EXPECT_EQ(read({{"RUDIVIR_IDEMPOTENCY", "Execution_Scoped"}}).parse_idempotency(),
            core::IdempotencyKeyStrategy::execution_scoped());
  // A text that matches no accepted strategy falls back to none, in the same way as an unknown
  // checkpoint policy.
  EXPECT_EQ(read({{"RUDIVIR_IDEMPOTENCY", "input_scoped"}}).parse_idempotency(), core::IdempotencyKeyStrategy::none());
  // Full Unicode lowercasing of the kept text.
  EXPECT_EQ(read({{"RUDIVIR_CHECKPOINT_POLICY", "ÉTÉ"}}).checkpoint_policy, "été");
  EXPECT_EQ(read({{"RUDIVIR_IDEMPOTENCY", "NONE"}}).idempotency, "none");
}

TEST(InfraConfigTest, LevelTexts) {
  EXPECT_EQ(infra_level_kind(InfraLevel::LocalFile), "local_file");
  EXPECT_EQ(infra_level_description(InfraLevel::LocalFile), "Level 0.5 (local file)");
  EXPECT_EQ(infra_level_kind(InfraLevel::MultiWorker), "multi_worker");
  EXPECT_EQ(infra_level_description(InfraLevel::SharedState), "Level 1 (shared state)");
}

TEST(InfraConfigTest, FromEnvReadsTheProcessEnvironment) {
  ::setenv("RUDIVIR_WORKER_ID", "env-worker", 1);
  ::setenv("RUDIVIR_CHECKPOINT_POLICY", "Per_Node", 1);
  // from_env takes no lookup, so real variables have to be set. They are removed straight after
  // the read, so that later tests in this process do not see them.
  auto config = InfraConfig::from_env();
  ::unsetenv("RUDIVIR_WORKER_ID");
  ::unsetenv("RUDIVIR_CHECKPOINT_POLICY");
  EXPECT_EQ(config.worker_id, "env-worker");
  EXPECT_EQ(config.parse_checkpoint_policy(), CheckpointPolicyChoice::PerNode);
}

}  // namespace
}  // namespace rudivir::stores
