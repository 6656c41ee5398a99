/*
 * Exercises the governed agent from registration to recorded decision, against an engine holding
 * one role and one envelope. The tests register tools, check actions, then look at both the
 * returned verdict and what reached the audit stores and the evidence sink. The file-backed tests
 * provoke failures by putting directories or plain files where the recorder expects something
 * else, and compare the error texts word for word, so a changed message must be changed here as
 * well.
 */
#include "zelk/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace rudivir::zelk {
namespace {

namespace fs = std::filesystem;

// Builds an organisation with one department whose head role is addressed as D1-R1, the address
// the tests give their agents. The envelope allows "read" and "pay" and caps a transaction at
// 10000 cents, that is 100 units of currency. The envelope is set with EXPECT_TRUE because the
// ASSERT macros return void and cannot be used in a function that returns a value.
std::shared_ptr<ZelkGovernanceEngine> engine_with_envelope() {
  RoleConfig head;
  head.id = "head";
  head.name = "Head";
  auto engine = *ZelkGovernanceEngine::create(OrgDefinition{"o", "Org", {{"d", "Dept", "head", {}, {head}, {}}}});
  RoleEnvelope r;
  r.role_address = *governance::Address::parse("D1-R1");
  r.version = 1;
  r.envelope.dimensions.operational = qorv::OperationalConstraints{};
  r.envelope.dimensions.operational->allowed_operations = {"read", "pay"};
  r.envelope.dimensions.financial = qorv::FinancialConstraints{};
  r.envelope.dimensions.financial->max_transaction_cents = 10000;
  r.envelope.dimensions.financial->spending_allowed = true;
  EXPECT_TRUE(engine->set_role_envelope(r));
  return engine;
}

// Scratch directory of one test. mkdtemp writes the final name into its argument, hence the local
// array instead of a literal. Removal is recursive because tests leave files and directories
// behind.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zelk-agent-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(GovernedAgent, RegistrationsOnlyTighten) {
  auto agent = ZelkGovernedAgent::create(engine_with_envelope(), "D1-R1", TrustPostureLevel::Supervised);
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(agent->register_tool("", std::nullopt, std::nullopt).error().message(),
            "governance: tool action name must not be empty");
  ASSERT_TRUE(agent->register_tool("pay", 10.0, std::nullopt));
  // Going from 10.0 to 12.5 is accepted because a higher declared cost makes the financial check
  // stricter.
  ASSERT_TRUE(agent->register_tool("pay", 12.5, std::nullopt));
  auto lower = agent->register_tool("pay", 1.0, std::nullopt);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().text(),
            "re-registration of tool 'pay' would widen its governance policy by loosening the declared cost (from "
            "Some(12.5) to Some(1.0) USD); the declared cost is evaluated as the 'transaction_amount' context key, so "
            "lowering or removing it weakens the financial dimension. Unregister the tool first to loosen its policy.");
  // Removing the cost counts as lowering it. The text still starts from 12.5, which shows that the
  // refused call with 1.0 changed nothing.
  EXPECT_TRUE(agent->register_tool("pay", std::nullopt, std::nullopt).error().text().find("from Some(12.5) to None") !=
              std::string::npos);
  EXPECT_FALSE(agent->register_tool("pay", std::nan(""), std::nullopt));
  // The higher cost would pass by itself; naming a resource where none was declared is what
  // refuses the call.
  auto retarget = agent->register_tool("pay", 20.0, "db");
  ASSERT_FALSE(retarget);
  EXPECT_NE(retarget.error().text().find("changing the declared resource (from None to Some(\"db\"))"),
            std::string::npos);
  ASSERT_TRUE(agent->register_tool("read", std::nullopt, std::nullopt));
  ASSERT_TRUE(agent->register_tool("read", std::nullopt, std::nullopt));
  // Registered last but listed first: the names come back sorted by byte, and 'B' is less than
  // 'p'.
  ASSERT_TRUE(agent->register_tool("B", std::nullopt, std::nullopt));
  EXPECT_EQ(agent->registered_tools(), (std::vector<std::string>{"B", "pay", "read"}));
  EXPECT_TRUE(agent->unregister_tool("pay"));
  EXPECT_FALSE(agent->unregister_tool("pay"));
  // After unregistering, the lower cost and the new resource, both refused above, are accepted
  // because no earlier policy is left to compare with.
  ASSERT_TRUE(agent->register_tool("pay", 1.0, "db"));
}

TEST(GovernedAgent, ChecksAndRecordsEveryDecision) {
  auto recorder = ZelkRecorder::in_memory(engine_with_envelope());
  auto agent = ZelkGovernedAgent::with_recorder(recorder, "D1-R1", TrustPostureLevel::Supervised);
  ASSERT_TRUE(agent);
  // A denial is a successful result carrying a Blocked verdict; an error is kept for decisions
  // that could not be made or recorded.
  auto denied = agent->check_tool("delete");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->zone, GradientZone::Blocked);
  EXPECT_EQ(denied->reason, "action 'delete' is not registered (default-deny)");
  ASSERT_TRUE(agent->register_tool("read", std::nullopt, std::nullopt));
  auto allowed = agent->check_tool("read");
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->allowed());
  const auto events = *recorder.router->store(PostureTier::Zone2Guardian)->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].action, "delete");
  EXPECT_EQ(events[0].zone, GradientZone::Blocked);
  // The unchecked cast relies on in_memory having installed an InMemoryObservationSink.
  auto sink = std::static_pointer_cast<InMemoryObservationSink>(recorder.sink);
  auto records = sink->records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].source, "D1-R1");
  EXPECT_EQ(records[0].schema, "zelk.governance.verdict.v1");
  // Compared from the payload onwards, since the timestamp earlier in the record differs from run
  // to run.
  EXPECT_EQ(evidence_to_json(records[0]).substr(evidence_to_json(records[0]).find("\"payload\"")),
            R"x("payload":{"details":{},"reason":"action 'delete' is not registered (default-deny)","role_address":"D1-R1"}})x");

  // An action the engine refuses to evaluate is neither returned nor recorded.
  ASSERT_TRUE(agent->register_tool("bad\naction", std::nullopt, std::nullopt));
  // Registration accepted this name with its line feed, so the refusal comes from the check
  // itself.
  auto refused = agent->check_tool("bad\naction");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ZelkError::Kind::InvalidAction);
  EXPECT_EQ(recorder.router->store(PostureTier::Zone2Guardian)->count(), 2U);
}

TEST(GovernedAgent, FileRecorderRefusesWhatItCannotWrite) {
  TempDir dir;
  const std::string audit = (dir.path / "audit").string();
  auto recorder = ZelkRecorder::file_backed(engine_with_envelope(), audit);
  ASSERT_TRUE(recorder) << recorder.error().message();
  for (const char* name : {"zone1-pseudo.jsonl", "zone2-guardian.jsonl", "zone3-cognate.jsonl", "evidence.jsonl"}) {
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(audit) / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600U) << name;
  }
  EXPECT_FALSE(fs::exists(fs::path(audit) / "zone4-delegated.jsonl"));

  auto delegated = ZelkGovernedAgent::with_recorder(*recorder, "D1-R1", TrustPostureLevel::Delegated);
  ASSERT_TRUE(delegated);
  // The Delegated posture routes to zone four, which has no file store. Even a decision that would
  // block anyway is returned as an error when it cannot be audited.
  auto refused = delegated->check_tool("anything");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "governance: governance decision for action 'anything' could not be recorded at the audit stage: no store "
            "configured for tier zone4_delegated; refusing the action because it cannot be audited (engine verdict was "
            "blocked)");

  auto pseudo = ZelkGovernedAgent::with_recorder(*recorder, "D1-R1", TrustPostureLevel::PseudoAgent);
  ASSERT_TRUE(pseudo->check_tool("x"));
  // The evidence file turns into a directory: the audit row stays, the decision is refused.
  fs::remove(fs::path(audit) / "evidence.jsonl");
  fs::create_directory(fs::path(audit) / "evidence.jsonl");
  auto no_evidence = pseudo->check_tool("y");
  ASSERT_FALSE(no_evidence);
  EXPECT_NE(no_evidence.error().text().find("at the observation stage: observation I/O error: Is a directory"),
            std::string::npos)
      << no_evidence.error().text();
  // The rows of "x" and "y": the audit row is written before the evidence, so it stays when the
  // second stage fails.
  EXPECT_EQ(recorder->router->store(PostureTier::Zone1Pseudo)->count(), 2U);
}

TEST(GovernedAgent, FileRecorderNamesTheStageThatFailed) {
  TempDir dir;
  const fs::path plain = dir.path / "plain";
  { std::ofstream(plain) << "x"; }
  // A regular file already has the path at which the directory should be made.
  auto no_dir = ZelkRecorder::file_backed(engine_with_envelope(), plain.string());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().stage, RecorderOpenError::Stage::AuditDirectory);
  EXPECT_TRUE(no_dir.error().message().starts_with("failed to create audit directory '" + plain.string() + "': "));
  fs::create_directories(dir.path / "a" / "zone2-guardian.jsonl");
  auto no_file = ZelkRecorder::file_backed(engine_with_envelope(), (dir.path / "a").string());
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(), "failed to open audit file 'zone2-guardian.jsonl': audit I/O error: Is a directory");
  EXPECT_TRUE(fs::exists(dir.path / "a" / "zone1-pseudo.jsonl"));  // made before the failing stage
  // Nothing obstructs the audit files here, so the evidence sink is the stage that fails.
  fs::create_directories(dir.path / "b" / "evidence.jsonl");
  auto no_sink = ZelkRecorder::file_backed(engine_with_envelope(), (dir.path / "b").string());
  ASSERT_FALSE(no_sink);
  EXPECT_EQ(no_sink.error().message(),
            "failed to open evidence sink 'evidence.jsonl': observation I/O error: Is a directory");
}

}  // namespace
}  // namespace rudivir::zelk
