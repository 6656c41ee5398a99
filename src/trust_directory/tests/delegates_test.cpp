/*
 * Exercises delegates and holds, which are kept as one JSON file per record under dir and mirrored
 * in memory by their managers. Tests change records through a manager and then compare its answers
 * with the files, or edit the files and load a new manager to see what it accepts. Revocation goes
 * through a log file, delegates/.wal, which a later load completes or refuses. Resolving a hold
 * also needs the DelegationManager, which decides whether the delegate is active and covers the
 * hold's dimension.
 */
#include "trust_directory/delegates.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "trust_directory/tests/project_fixture.h"

namespace rudivir::trust_directory {
namespace {

struct Delegates : ProjectFixture {
  // These tests open no project, so the directory has to be created here once the base fixture is
  // set up.
  void SetUp() override {
    ProjectFixture::SetUp();
    fs::create_directories(dir);
  }
  // For loads that must succeed. Tests that expect a refusal call DelegationManager::load
  // themselves and look at the error.
  DelegationManager load() {
    auto m = DelegationManager::load(dir);
    EXPECT_TRUE(m) << m.error().to_string();
    return std::move(*m);
  }
  // The defaults describe a root: depth 0, no parent, no constraint subset and no expiry. A child
  // must be given its parent's depth plus one, or sub_delegate refuses it.
  static Delegate make(const std::string& id, std::vector<std::string> dims, std::uint32_t depth = 0) {
    Delegate d;
    d.delegate_id.assign(id.data(), id.size());
    d.name = "n";
    d.dimensions = std::move(dims);
    d.depth = depth;
    d.created_at = core::Timestamp::now();
    return d;
  }
  // Reads the file again, so the answer is what a restart would see and not what a manager holds
  // in memory. The record must be stored under its own id.
  std::string status_on_disk(const std::string& id) {
    return std::string(delegate_status_name(read_json_file<Delegate>(dir / "delegates" / (id + ".json"))->status));
  }
};

TEST_F(Delegates, LoadingReadsOnlyJsonFilesUnderTheirOwnIds) {
  auto empty = load();
  EXPECT_TRUE(empty.list_all().empty());
  // Loading is a pure read here: it does not create the delegates directory.
  EXPECT_FALSE(fs::exists(dir / "delegates"));
  fs::create_directories(dir / "delegates");
  // The file is called a.json but its record says del-b. The id inside the record is what counts,
  // for lookup and for the duplicate check below.
  ASSERT_TRUE(write_json_file(dir / "delegates/a.json", make("del-b", {"financial"})));
  // The content is broken JSON, so the load below could not succeed if it read one of these files.
  // The suffix is matched with its case, and a bare ".json" has no extension as std::filesystem
  // defines it.
  for (const char* ignored : {"x.txt", "x.JSON", ".json"}) ASSERT_TRUE(atomic_write(dir / "delegates" / ignored, "{"));
  auto m = load();
  ASSERT_TRUE(m.get("del-b"));
  EXPECT_EQ(m.list_all().size(), 1u);
  EXPECT_EQ(m.add_delegate(make("del-b", {})).error().to_string(), "delegation error: delegate 'del-b' already exists");
  ASSERT_TRUE(atomic_write(dir / "delegates/x.json", "{"));
  // One unreadable record fails the whole load; it is not skipped.
  EXPECT_EQ(DelegationManager::load(dir).error().kind, TrustDirError::Kind::Serialization);
  fs::remove(dir / "delegates/x.json");
  // The record is well formed, but its id lacks the "del-" prefix, which is enough to refuse the
  // load.
  ASSERT_TRUE(write_json_file(dir / "delegates/agent.json", make("agent-1", {})));
  auto foreign = DelegationManager::load(dir);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, TrustDirError::Kind::InvalidIdentifier);
  EXPECT_NE(foreign.error().to_string().find("del-"), std::string::npos) << foreign.error().to_string();
}

TEST_F(Delegates, AddingAndSubDelegationChecks) {
  DelegationManager m = load();
  // Dimension names are compared with their case, so 'Financial' is not 'financial'.
  EXPECT_EQ(m.add_delegate(make("del-x", {"Financial"})).error().to_string(),
            "delegation error: invalid dimension 'Financial'; valid dimensions are: operational, data_access, "
            "financial, temporal, communication");
  // An empty dimension list is accepted.
  ASSERT_TRUE(m.add_delegate(make("del-empty", {})));
  Delegate root = make("del-0", {"operational", "financial"});
  root.constraint_subset = ConstraintEnvelope{};
  // The parent blocks one action so that a child envelope without that block can be told apart as
  // looser further down.
  root.constraint_subset->operational.blocked_actions = {"rm"};
  ASSERT_TRUE(m.add_delegate(root));
  // The file reads back as the record.
  auto back = read_json_file<Delegate>(dir / "delegates/del-0.json");
  ASSERT_TRUE(back);
  // Comparing the JSON forms covers the nested constraint subset as well as the plain fields.
  EXPECT_EQ(core::record_to_json(*back), core::record_to_json(root));
  // An absent optional is written as an explicit null and not left out.
  EXPECT_NE(slurp(dir / "delegates/del-empty.json").find("\"constraint_subset\": null"), std::string::npos);

  struct Case {
    std::string parent;
    Delegate child;
    std::string error;
  } cases[] = {
      {"del-none", make("del-c", {}, 1), "delegation error: parent delegate 'del-none' not found"},
      {"del-0", make("del-c", {}, 2), "delegation error: child depth must be 1 (parent depth 0 + 1), got 2"},
      {"del-0", make("del-c", {"temporal"}, 1),
       "delegation error: child dimension 'temporal' is not in parent's dimensions [\"operational\", \"financial\"]"},
  };
  // Each refused child reuses the id del-c. Since del-c can still be added afterwards, a refusal
  // leaves no record behind.
  for (auto& c : cases) EXPECT_EQ(m.sub_delegate(c.parent, c.child).error().to_string(), c.error);
  Delegate looser = make("del-c", {"financial"}, 1);
  // A default envelope does not block "rm" as the parent's does, so it would loosen the limits and
  // is refused.
  looser.constraint_subset = ConstraintEnvelope{};
  EXPECT_EQ(m.sub_delegate("del-0", looser).error().to_string(),
            "delegation error: child constraint_subset is not tighter than parent's");
  Delegate child = make("del-c", {"financial"}, 1);
  // The caller's parent_id is overwritten with the parent named in the call, as the lookup below
  // shows.
  child.parent_id = "del-elsewhere";
  ASSERT_TRUE(m.sub_delegate("del-0", child));  // no subset of its own passes
  EXPECT_EQ(m.get("del-c")->parent_id, "del-0");

  // A chain reaches depth 10; the eleventh level is refused.
  std::string parent = "del-c";
  // del-c sits at depth 1, so the loop adds nine more links and leaves parent at del-d10.
  for (std::uint32_t depth = 2; depth <= 10; ++depth) {
    std::string id = "del-d" + std::to_string(depth);
    ASSERT_TRUE(m.sub_delegate(parent, make(id, {"financial"}, depth)));
    parent = id;
  }
  // Depth 11 is the parent's depth plus one, so the relative check passes and only the maximum can
  // refuse it.
  EXPECT_EQ(m.sub_delegate(parent, make("del-d11", {"financial"}, 11)).error().to_string(),
            "delegation error: child depth 11 exceeds max_depth 10");

  // A parent past its expiry, still marked Active on disk, is refused as expired.
  Delegate old = make("del-old", {"financial"});
  // One hour in the past. add_delegate takes the record regardless; the expiry matters once the
  // delegate is used as a parent.
  old.expiry = core::Timestamp{core::Timestamp::now().secs - 3600, 0};
  ASSERT_TRUE(m.add_delegate(old));
  EXPECT_EQ(m.sub_delegate("del-old", make("del-y", {}, 1)).error().to_string(),
            "delegation error: parent delegate 'del-old' is not active (status: Expired)");
  // Expiry is worked out from the clock at the time of the check and is not written back to the
  // file.
  EXPECT_EQ(status_on_disk("del-old"), "Active");
  ASSERT_TRUE(m.revoke("del-0", "done"));
  // Depth 5 would be wrong as well, since a child of del-0 needs depth 1. The error names the
  // status, so the parent's state is checked before the depth.
  EXPECT_EQ(m.sub_delegate("del-0", make("del-z", {}, 5)).error().to_string(),
            "delegation error: parent delegate 'del-0' is not active (status: Revoked)");
}

TEST_F(Delegates, RevocationWalksTheSubtreeThroughTheLog) {
  DelegationManager m = load();
  EXPECT_EQ(m.revoke("del-none", "r").error().to_string(), "delegation error: delegate 'del-none' not found for revocation");
  // The tree is del-root with children del-a and del-b, and del-g below del-a.
  ASSERT_TRUE(m.add_delegate(make("del-root", {"financial"})));
  ASSERT_TRUE(m.sub_delegate("del-root", make("del-a", {"financial"}, 1)));
  ASSERT_TRUE(m.sub_delegate("del-root", make("del-b", {"financial"}, 1)));
  ASSERT_TRUE(m.sub_delegate("del-a", make("del-g", {"financial"}, 2)));
  auto revoked = m.revoke("del-root", "r");
  ASSERT_TRUE(revoked);
  ASSERT_EQ(revoked->size(), 4u);
  // A breadth-first walk gives the root first and the grandchild last. The order of the two
  // siblings between them is left open.
  EXPECT_EQ(revoked->front(), "del-root");
  EXPECT_EQ(revoked->back(), "del-g");
  for (const auto& id : *revoked) EXPECT_EQ(status_on_disk(id), "Revoked") << id;
  // The log exists only while a revocation is under way; once the files are rewritten it is
  // removed.
  EXPECT_FALSE(fs::exists(dir / "delegates/.wal"));
  // Revoking twice is not an error: the call succeeds and reports that nothing changed.
  EXPECT_TRUE(m.revoke("del-root", "again")->empty());
  EXPECT_TRUE(m.list_active().empty());

  // A revoked child does not hide its active grandchild; circular links end.
  ASSERT_TRUE(m.add_delegate(make("del-r2", {"financial"})));
  ASSERT_TRUE(m.sub_delegate("del-r2", make("del-c2", {"financial"}, 1)));
  ASSERT_TRUE(m.sub_delegate("del-c2", make("del-g2", {"financial"}, 2)));
  ASSERT_TRUE(m.revoke("del-c2", "r"));
  Delegate loop_a = make("del-la", {}), loop_b = make("del-lb", {});
  // add_delegate stores parent_id as given, even though del-lb does not exist yet. That is how a
  // circle can be built here; sub_delegate demands a parent that is already present.
  loop_a.parent_id = "del-lb";
  loop_b.parent_id = "del-la";
  ASSERT_TRUE(m.add_delegate(loop_a));
  ASSERT_TRUE(m.add_delegate(loop_b));
  ASSERT_TRUE(m.sub_delegate("del-r2", make("del-g3", {"financial"}, 1)));
  ASSERT_TRUE(m.revoke("del-g3", "r"));
  // del-g2 was revoked with del-c2 already; reactivate it by hand to test the walk.
  Delegate g2 = *read_json_file<Delegate>(dir / "delegates/del-g2.json");
  g2.status = DelegateStatus::Active;
  // The edit goes to the file behind the manager's back, so m still has the old status. Only a
  // newly loaded manager sees del-g2 as active.
  ASSERT_TRUE(write_json_file(dir / "delegates/del-g2.json", g2));
  DelegationManager reloaded = load();
  // The walk passes through del-c2 to reach del-g2. del-c2 and del-g3 are already revoked, so
  // neither appears in the result.
  EXPECT_EQ(*reloaded.revoke("del-r2", "r"), (std::vector<std::string>{"del-r2", "del-g2"}));
  auto loop = reloaded.revoke("del-la", "r");
  ASSERT_TRUE(loop);
  // del-la leads to del-lb, which leads back to del-la. Each id is taken once, so the walk stops
  // there.
  EXPECT_EQ(*loop, (std::vector<std::string>{"del-la", "del-lb"}));
  Delegate expired = make("del-exp", {});
  // An expired delegate can still be revoked and is reported as changed, unlike one that is
  // already revoked.
  expired.status = DelegateStatus::Expired;
  ASSERT_TRUE(reloaded.add_delegate(expired));
  EXPECT_EQ(*reloaded.revoke("del-exp", "r"), std::vector<std::string>{"del-exp"});
}

TEST_F(Delegates, InterruptedRevocationsAreCompletedOrRefusedAsTampered) {
  {
    DelegationManager m = load();
    ASSERT_TRUE(m.add_delegate(make("del-root", {"financial"})));
    ASSERT_TRUE(m.sub_delegate("del-root", make("del-kid", {"financial"}, 1)));
    // The revocation runs in a child process because the crash point kills the process it fires
    // in. The parent survives to inspect the files left behind.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child inherits the manager, and the crash point is set only in its own copy of the
      // memory. Should it not fire, _exit ends the child normally without the test runner's exit
      // handlers, and the signal check below fails.
      set_crash_point_for_testing(CrashPoint::RevocationLog);
      (void)m.revoke("del-root", "r");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  ASSERT_TRUE(fs::exists(dir / "delegates/.wal"));
  // The log is on disk but the delegate files are untouched, so the kill fell between these two
  // steps. This is the state that a load has to repair.
  EXPECT_EQ(status_on_disk("del-kid"), "Active");
  const std::string wal = slurp(dir / "delegates/.wal");
  // Edited without its hash: refused, nothing changed, the log kept.
  auto entry = *read_json_file<WalEntry>(dir / "delegates/.wal");
  // Shortening the list would spare del-kid. The stored hash still covers the full list, so the
  // load sees the mismatch.
  entry.planned_revocations = {"del-root"};
  ASSERT_TRUE(write_json_file(dir / "delegates/.wal", entry));
  auto tampered = DelegationManager::load(dir);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().to_string(), "tamper detected: WAL file at " + (dir / "delegates/.wal").string() +
                                              " has been tampered (hash mismatch)");
  EXPECT_EQ(status_on_disk("del-root"), "Active");
  // The same ids in another order, plus one no file holds, verify and complete.
  entry = *core::record_from_json<WalEntry>(wal);
  std::reverse(entry.planned_revocations.begin(), entry.planned_revocations.end());
  entry.planned_revocations.push_back("del-ghost");
  // The digest has to be taken after the last change to the list, or the load would refuse this
  // log too.
  entry.hash = sorted_list_digest(entry.planned_revocations);
  ASSERT_TRUE(write_json_file(dir / "delegates/.wal", entry));
  // Loading alone finishes the planned revocations and removes the log; no further revoke call is
  // needed.
  DelegationManager completed = load();
  EXPECT_EQ(status_on_disk("del-root"), "Revoked");
  EXPECT_EQ(status_on_disk("del-kid"), "Revoked");
  EXPECT_FALSE(fs::exists(dir / "delegates/.wal"));
  EXPECT_TRUE(completed.list_active().empty());
}

TEST_F(Delegates, HoldsAreResolvedOnceByAnAuthorisedActiveDelegate) {
  // A directory without holds gives an empty manager, not an error.
  auto empty = HoldManager::load(dir);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->list_all().empty());
  DelegationManager delegates = load();
  // Each delegate serves one outcome below: del-ops may resolve, del-old expired a second ago and
  // del-gone is revoked.
  ASSERT_TRUE(delegates.add_delegate(make("del-ops", {"operational", "financial"})));
  Delegate old = make("del-old", {"financial"});
  old.expiry = core::Timestamp{core::Timestamp::now().secs - 1, 0};
  ASSERT_TRUE(delegates.add_delegate(old));
  ASSERT_TRUE(delegates.add_delegate(make("del-gone", {"financial"})));
  ASSERT_TRUE(delegates.revoke("del-gone", "r"));

  HoldManager holds = std::move(*empty);
  auto fresh = *new_hold("pay", std::nullopt, "over budget", "financial");
  EXPECT_EQ(fresh.hold_id.size(), 5u + 36u);
  // Copies of the generated hold get fixed ids so that file paths and error texts can be spelled
  // out.
  HoldRecord named = fresh;
  named.hold_id = "hold-1";
  EXPECT_EQ(*holds.create(named), "hold-1");
  const std::string text = slurp(dir / "holds/hold-1.json");
  for (const char* key : {"\"resource\": null", "\"resolved_by\": null", "\"resolved_at\": null",
                          "\"resolved_reason\": null", "\"status\": \"Pending\""}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  HoldRecord bad = fresh;
  bad.hold_id = "h-1";
  EXPECT_EQ(holds.create(bad).error().kind, TrustDirError::Kind::InvalidIdentifier);
  HoldRecord temporal = fresh;
  temporal.hold_id = "hold-2";
  // del-ops covers operational and financial only, so this hold is one it has no authority over.
  temporal.dimension = "temporal";
  ASSERT_TRUE(holds.create(temporal));

  struct Case {
    std::string hold, delegate, error;
  } cases[] = {
      {"hold-x", "del-ops", "hold error: hold 'hold-x' not found"},
      {"hold-1", "del-none", "hold error: delegate 'del-none' not found for hold resolution"},
      {"hold-1", "del-gone", "hold error: delegate 'del-gone' is not active (status: Revoked)"},
      {"hold-1", "del-old", "hold error: delegate 'del-old' is not active (status: Expired)"},
      {"hold-2", "del-ops", "hold error: delegate 'del-ops' does not have authority over dimension 'temporal'"},
  };
  // Every attempt asks for approval and is refused. hold-1 must come out still pending, or the
  // resolution after the loop would fail.
  for (const auto& c : cases) {
    EXPECT_EQ(holds.resolve(c.hold, c.delegate, true, std::nullopt, delegates).error().to_string(), c.error);
  }
  // The third argument is the decision: false denies the hold. A reason is optional.
  ASSERT_TRUE(holds.resolve("hold-1", "del-ops", false, std::nullopt, delegates));
  auto denied = *read_json_file<HoldRecord>(dir / "holds/hold-1.json");
  EXPECT_EQ(denied.status, HoldStatus::Denied);
  EXPECT_EQ(denied.resolved_by, "del-ops");
  EXPECT_TRUE(denied.resolved_at);
  EXPECT_FALSE(denied.resolved_reason);
  // The first decision stands; a later approval with a reason cannot overturn a denial.
  EXPECT_EQ(holds.resolve("hold-1", "del-ops", true, "ok", delegates).error().to_string(),
            "hold error: hold 'hold-1' is not pending (status: Denied)");
  // hold-1 is settled but stays listed, so one of the two holds is pending.
  EXPECT_EQ(holds.list_pending().size(), 1u);
  EXPECT_EQ(holds.list_all().size(), 2u);

  // A resolution that cannot be written leaves the hold pending in memory.
  HoldRecord third = fresh;
  third.hold_id = "hold-3";
  ASSERT_TRUE(holds.create(third));
  fs::remove_all(dir / "holds");
  // A plain file in place of the directory makes every write below that path fail, even for a user
  // whom permission bits would not stop.
  ASSERT_TRUE(atomic_write(dir / "holds", "not a directory"));
  EXPECT_FALSE(holds.resolve("hold-3", "del-ops", true, std::nullopt, delegates));
  // Memory must not run ahead of the disk. If the hold were marked approved here, the retry below
  // would be refused as already settled.
  EXPECT_EQ(holds.get("hold-3")->status, HoldStatus::Pending);
  fs::remove(dir / "holds");
  fs::create_directories(dir / "holds");
  // The directory was deleted with its files, so the pending record is put back from memory before
  // the same manager tries again.
  ASSERT_TRUE(write_json_file(dir / "holds/hold-3.json", *holds.get("hold-3")));
  ASSERT_TRUE(holds.resolve("hold-3", "del-ops", true, "fine", delegates));
  auto reloaded = HoldManager::load(dir);
  EXPECT_EQ(reloaded->get("hold-3")->status, HoldStatus::Approved);
  EXPECT_EQ(reloaded->get("hold-3")->resolved_reason, "fine");
  EXPECT_EQ(holds.resolve("hold-3", "del-ops", true, std::nullopt, delegates).error().to_string(),
            "hold error: hold 'hold-3' is not pending (status: Approved)");
  EXPECT_FALSE(core::record_from_json<HoldRecord>(
      R"({"hold_id":"hold-9","action":"a","reason":"r","dimension":"d","status":"pending","created_at":"2026-01-02T03:04:05Z"})"));
}

TEST(DelegateRecords, DepthMustBeAnUnsigned32BitInteger) {
  // The text stops right after the depth key, so each case supplies a value and the closing brace.
  const std::string head = R"({"delegate_id":"del-1","name":"n","dimensions":[],"status":"Active",)"
                           R"("created_at":"2026-01-02T03:04:05Z","depth":)";
  EXPECT_TRUE(core::record_from_json<Delegate>(head + "0}"));
  // 4294967296 is 2 to the power 32, one more than the largest 32-bit value. It has to be refused,
  // not wrapped round to 0.
  for (const char* bad : {"-1}", "1.5}", "4294967296}"}) EXPECT_FALSE(core::record_from_json<Delegate>(head + bad)) << bad;
  auto d = core::record_from_json<Delegate>(head + "0}");
  // Keys left out of the JSON read as empty optionals, so they need not be present as null.
  EXPECT_FALSE(d->parent_id);
  EXPECT_FALSE(d->constraint_subset);
  EXPECT_FALSE(d->expiry);
}

}  // namespace
}  // namespace rudivir::trust_directory
