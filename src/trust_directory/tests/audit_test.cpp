/*
 * Covers audit sessions, which hash the files of a tree and later report what changed, and the
 * Markdown audit report. Session tests edit files between AuditSession::start() and compute_diff()
 * and compare the changes as one compact string. Report tests store records in a project, render
 * it and search the text for exact rows. Two tests lean on outside programs: a Python peer that
 * walks the same tree, and git for the head commit.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include "crypto/sha.h"
#include "trust_directory/audit_report.h"
#include "trust_directory/audit_session.h"
#include "trust_directory/tests/peer.h"
#include "trust_directory/tests/project_fixture.h"

namespace rudivir::trust_directory {
namespace {

struct Sessions : ProjectFixture {
  fs::path tree;
  void SetUp() override {
    // This override replaces the parent's SetUp, so the parent's has to be called by hand, before
    // base is used.
    ProjectFixture::SetUp();
    tree = base / "tree";
    fs::create_directories(tree / "sub/deeper");
  }
  void put(const std::string& rel, std::string_view bytes) { ASSERT_TRUE(atomic_write(tree / rel, bytes)); }
  // Flattens the changes to "kind path;" pieces relative to root, so one comparison covers kinds,
  // paths and order.
  static std::string changes_text(const std::vector<FileChange>& changes, const fs::path& root) {
    std::string out;
    for (const auto& c : changes) out += std::string(c.kind_name()) + " " + c.path.lexically_relative(root).string() + ";";
    return out;
  }
  // Returns the raw status from std::system; zero means the command succeeded.
  int sh(const std::string& command) { return std::system(command.c_str()); }
};

TEST_F(Sessions, SnapshotMatchesAnOsWalkReference) {
  put("a.txt", "alpha");
  put("empty", "");
  put("sub/b.md", "b\u00e9ta");
  put("sub/deeper/c", std::string(200000, 'x') + "\xe2\x82\xac");  // a sequence across read chunks
  // The bytes 0xff and 0xfe never occur in UTF-8, so the file is not text and must be missing from
  // the snapshot.
  put("bad.bin", "\xff\xfe");
  put("cut.txt", "ok\xe2\x82");  // ends inside a sequence
  // 0xc0 0xaf is a two-byte spelling of "/", which UTF-8 forbids because a shorter form exists. A
  // lenient decoder would let it through.
  put("overlong", "\xc0\xaf");
  fs::create_symlink(tree / "a.txt", tree / "link");
  core::ValueMap request;
  request.insert("root", core::Value(std::string_view(tree.string())));
  auto reference = testing::run_python_peer("snapshot_peer.py", core::to_json(core::Value(std::move(request))));
  ASSERT_TRUE(reference.is_object());
  const Snapshot snapshot = take_snapshot(tree);
  // Equal sizes, together with a match for each of our entries below, mean that neither side holds
  // a path the other lacks.
  ASSERT_EQ(snapshot.size(), reference.as_object()->size());
  for (const auto& [path, hash] : snapshot) EXPECT_EQ(testing::text_of(reference, path.string()), hash) << path;
  // An empty file is still recorded, with the hash of zero bytes.
  EXPECT_EQ(snapshot.at(tree / "empty"), crypto::sha256_hex(std::string_view("")));
  EXPECT_FALSE(snapshot.contains(tree / "link"));
  EXPECT_FALSE(snapshot.contains(tree / "bad.bin"));
}

TEST_F(Sessions, DiffReportsChangesInPathOrder) {
  put("keep", "k");
  put("rename-me", "r");
  put("edit", "one");
  put("flip", "same");
  put("to-link", "l");
  put("binary", "\xff");
  auto session = AuditSession::start(tree);
  ASSERT_TRUE(session) << session.error().to_string();
  // The id has the shape of a version 4 UUID: 36 characters in groups of 8-4-4-4-12, which puts
  // the version digit at index 14.
  EXPECT_EQ(session->session_id().size(), 36u);
  EXPECT_EQ(session->session_id()[14], '4');
  EXPECT_FALSE(session->git_head());  // not under version control
  // Six files were written, but "binary" is not valid UTF-8 and is left out, which leaves five.
  EXPECT_EQ(session->snapshot().size(), 5u);
  // There is no rename detection: the move shows up as one deletion and one addition.
  fs::rename(tree / "rename-me", tree / "renamed");
  put("edit", "two");
  put("flip", "other");
  // The content is back to what it was at the start, so the hashes agree and "flip" is not
  // reported.
  put("flip", "same");
  fs::remove(tree / "to-link");
  // Links are not part of a snapshot, so replacing a file with a link counts as deleting it, even
  // though the path still exists.
  fs::create_symlink(tree / "keep", tree / "to-link");
  // Not valid UTF-8 before or after, so this change stays invisible to the diff.
  put("binary", "\xfe");
  put("sub/new", "n");
  auto diff = session->compute_diff();
  ASSERT_TRUE(diff);
  // The order is by path and not by kind of change; "rename-me" precedes "renamed" because "-"
  // sorts before "d".
  EXPECT_EQ(changes_text(*diff, tree), "modified edit;deleted rename-me;added renamed;added sub/new;deleted to-link;");
  const auto& modified = (*diff)[0];
  EXPECT_EQ(modified.old_hash, crypto::sha256_hex(std::string_view("one")));
  EXPECT_EQ(modified.new_hash, crypto::sha256_hex(std::string_view("two")));
  EXPECT_EQ(session->compute_diff()->size(), diff->size());  // compared with the start again
  ASSERT_TRUE(session->end());
  // A session can be ended once; a second end() is an error. Computing a diff still works after
  // the end, as long as the root exists.
  EXPECT_EQ(session->end().error().to_string(), "session error: session already ended");
  EXPECT_TRUE(session->compute_diff());
  fs::remove_all(tree);
  EXPECT_EQ(session->compute_diff().error().to_string(), "session error: scan root no longer exists: " + tree.string());
  EXPECT_EQ(AuditSession::start(tree).error().to_string(),
            "session error: scan root does not exist or is not a directory: " + tree.string());
}

TEST_F(Sessions, FileCapKeepsTheFirstPathsAndWarnsOnce) {
  fs::create_directories(tree / "many");
  // Numbers 0 to 10000 make 10001 files, one over the cap. Zero-padding makes the name order equal
  // the numeric order, so f10000 is the one dropped.
  for (int i = 0; i < 10001; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%05d", i);
    std::ofstream(tree / name) << "x";
  }
  ::testing::internal::CaptureStderr();
  auto session = AuditSession::start(tree);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session);
  EXPECT_EQ(err, "warning: audit session file cap reached (10000), 1 files excluded\n");
  EXPECT_EQ(session->snapshot().size(), 10000u);
  EXPECT_FALSE(session->snapshot().contains(tree / "many/f10000"));
  // The new file sorts before "many/", so it takes a place under the cap and pushes f09999 out.
  // There are now 10002 files, hence 2 excluded, and the diff lists f09999 as deleted although it
  // is still on disk.
  put("a-first", "a");
  ::testing::internal::CaptureStderr();
  auto diff = session->compute_diff();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: audit session file cap reached (10000), 2 files excluded\n");
  EXPECT_EQ(changes_text(*diff, tree), "added a-first;deleted many/f09999;");
}

TEST_F(Sessions, FileCapCountsInPathOrderNotTextOrder) {
  // "d-x" and "d.txt" sort before "d/..." as texts, but after every file under "d" as
  // paths: the cap must keep the directory's files.
  fs::create_directories(tree / "d");
  // These files fill the cap exactly, so both files written afterwards must be the ones excluded.
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d/f%05d", i);
    std::ofstream(tree / name) << "x";
  }
  put("d-x", "x");
  put("d.txt", "x");
  fs::remove_all(tree / "sub");
  ::testing::internal::CaptureStderr();
  const Snapshot snapshot = take_snapshot(tree);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: audit session file cap reached (10000), 2 files excluded\n");
  EXPECT_EQ(snapshot.size(), 10000u);
  EXPECT_TRUE(snapshot.contains(tree / "d/f09999"));
  EXPECT_FALSE(snapshot.contains(tree / "d-x"));
  EXPECT_FALSE(snapshot.contains(tree / "d.txt"));
}

TEST_F(Sessions, GitHeadOfARepositoryAndOfAForeignOwnedOne) {
  ASSERT_EQ(sh("git --version > /dev/null 2>&1"), 0) << "git is a required test peer";
  const std::string git = "git -C " + tree.string() + " ";
  // The identity is passed on the command line so that the commit does not depend on the machine's
  // git settings, and --allow-empty is needed because the tree holds no files yet.
  ASSERT_EQ(sh(git + "init -q && " + git + "-c user.email=t@e -c user.name=t commit -q --allow-empty -m c"), 0);
  std::string expected;
  {
    FILE* p = ::popen((git + "rev-parse HEAD").c_str(), "r");
    char buf[128] = {};
    ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
    ::pclose(p);
    // fgets keeps the line break, which has to go before the text can equal the stored head.
    expected = buf;
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  }
  auto session = AuditSession::start(tree);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->git_head(), expected);
  EXPECT_FALSE(session->snapshot().empty());  // .git files are part of the tree
  // Changing the owner to another user takes root rights, so this part runs only for root.
  if (::geteuid() == 0) {
    // Owned by someone else: git refuses it, so there is no head.
    ASSERT_EQ(sh("chown -R 65534:65534 " + tree.string()), 0);
    EXPECT_FALSE(git_head_of(tree));
  }
}

// ---- report ----------------------------------------------------------------------

struct Reports : ProjectFixture {
  std::string report(const TrustProject& p) {
    // Loads the delegates from disk again, so the report shows what a test has saved and not what
    // its own manager holds in memory.
    auto delegates = DelegationManager::load(dir);
    EXPECT_TRUE(delegates);
    auto text = generate_audit_report(p, MirrorManager(dir), *delegates);
    EXPECT_TRUE(text);
    return *text;
  }
  // The creation time is given in seconds so that a test can fix the date shown in the timeline
  // and the order of the decisions.
  DecisionRecord decision_with(std::string text, std::optional<double> confidence, std::int64_t secs) {
    DecisionRecord d;
    d.decision = std::move(text);
    d.rationale = "r";
    d.decision_type = "testing";
    d.confidence = confidence;
    d.created_at = core::Timestamp{secs, 0};
    return DecisionRecord::create(d);
  }
};

TEST_F(Reports, FreshProjectSections) {
  auto p = TrustProject::create(dir, "a|b#c", "ann", std::nullopt);
  ASSERT_TRUE(p);
  const std::string r = report(*p);
  // The time after "Generated: " differs on each run, so only the text before it is compared.
  EXPECT_TRUE(r.starts_with("# Trust Audit Report\n\nGenerated: "));
  // A raw "|" would split the table cell, so it has to arrive with a backslash, as does "#".
  EXPECT_NE(r.find("| Project | a\\|b\\#c |\n"), std::string::npos);
  EXPECT_NE(r.find("| Posture | not set |\n"), std::string::npos);
  for (const char* part : {"No constraint envelope configured.\n", "\n## Decision Timeline\n\nNo decisions recorded.\n",
                           "\n## Milestones\n\nNo milestones recorded.\n", "\n## Delegates\n\nNo active delegates.\n",
                           "### Competency Distribution\n\nNo records to analyze.\n",
                           "\n## Verification\n\n**Status**: PASSED\n\n- Decisions checked: 0\n"}) {
    EXPECT_NE(r.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(r.back(), '\n');
}

TEST_F(Reports, RecordsEnvelopeDelegatesAndCompetencies) {
  ConstraintEnvelope e;
  e.operational.allowed_actions = TextList{"record_decision"};
  e.financial.max_cost_per_session = 100.0;
  e.financial.max_cost_per_action = 2.5;
  e.financial.budget_tracking = true;
  e.temporal.max_session_hours = 8;
  e.temporal.cooldown_minutes = 15;
  e.data_access.read_paths = TextList{"/data"};
  e.communication.blocked_channels = {"sms", "e|mail"};
  TrustProject p = create(e);
  // Recorded before the earlier decision on purpose: the timeline must follow created_at, not the
  // order of recording.
  ASSERT_TRUE(p.record_decision(decision_with("second", 0.4, 1767312000)));  // 2 January 2026
  ASSERT_TRUE(p.record_decision(decision_with("first", std::nullopt, 1767225600)));
  // The text tries to start a line that looks like the report's own status. Each line break, "\n"
  // or "\r\n", must turn into a single space so that the text stays on one line.
  ASSERT_TRUE(p.record_decision(decision_with("x\n**Status**: PASSED\r\ny", 0.99, 1767398400)));
  DelegationManager delegates = *DelegationManager::load(dir);
  Delegate d;
  d.delegate_id = "del-1";
  d.name = "Ops";
  d.dimensions = {"financial", "temporal"};
  d.created_at = core::Timestamp::now();
  ASSERT_TRUE(delegates.add_delegate(d));
  MirrorManager mirror(dir);
  const auto t = core::Timestamp::now();
  // Three executions and one escalation make four records, so both the category share and the
  // autonomy rate come to 3 / 4 = 75.0%.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mirror.record_execution(
        ExecutionRecord::create("a" + std::to_string(i), "o", CompetencyCategory::ContextualWisdom, std::nullopt, t)));
  }
  ASSERT_TRUE(mirror.record_escalation(EscalationRecord::create("r", std::nullopt, "ops", t)));
  const std::string r = report(p);
  for (const char* part : {
           "| Operational | Allowed: record_decision |\n", "| Data Access |  |\n",
           "| Financial | Max/session: 100; Max/action: 2.5; Budget tracking enabled |\n",
           "| Temporal | Max session: 8h; Cooldown: 15min |\n", "| Communication | Blocked: sms, e\\|mail |\n",
           "** [2026-01-01]: first (confidence: N/A)\n", "** [2026-01-02]: second (confidence: 40%)\n",
           "]: x **Status**: PASSED y (confidence: 99%)\n", "| del-1 | Ops | financial, temporal | 0 |\n",
           "| ContextualWisdom | 3 | 75.0% |\n", "**Dominant category**: ContextualWisdom\n\n",
           "**AI autonomy rate**: 75.0%\n"}) {
    EXPECT_NE(r.find(part), std::string::npos) << part << "\n" << r;
  }
  EXPECT_LT(r.find("first (confidence"), r.find("second (confidence"));
  // Only the report's own verification line opens with the status text.
  std::size_t at_line_start = 0;
  for (std::size_t pos = r.find("**Status**"); pos != std::string::npos; pos = r.find("**Status**", pos + 1)) {
    // Counts a match only at the start of a line. The decision's copy follows "x " in mid-line, so
    // it is found but not counted.
    if (pos == 0 || r[pos - 1] == '\n') ++at_line_start;
  }
  EXPECT_EQ(at_line_start, 1u);

  // A present but empty allowlist is its whole cell.
  ConstraintEnvelope empty_allow;
  // An empty list is different from an unset one: the row keeps its "Allowed: " label with nothing
  // behind it.
  empty_allow.operational.allowed_actions = TextList{};
  auto other = TrustProject::create(base / "other", "o", "ann", empty_allow);
  ASSERT_TRUE(other);
  auto none = DelegationManager::load(base / "other");
  EXPECT_NE(generate_audit_report(*other, MirrorManager(base / "other"), *none)->find("| Operational | Allowed:  |\n"),
            std::string::npos);
}

TEST(CompetencyMarkdown, EscalationsOnlyAndTies) {
  CompetencyMap only;
  // Two records without a category count, as when there are only escalations. The table keeps its
  // header but has no rows, and the rate is 0.0%.
  only.total_records = 2;
  EXPECT_EQ(competency_markdown(only),
            "### Competency Distribution\n\n| Category | Count | Percentage |\n|----------|------:|----------:|\n\n"
            "**Dominant category**: none (tied or empty)\n\n**AI autonomy rate**: 0.0%\n");
  CompetencyMap tied;
  // One record each out of two gives 50.0% apiece and no dominant category. The rows are expected
  // with CulturalNavigation first, although it is listed second here.
  tied.counts = {{CompetencyCategory::EthicalJudgment, 1}, {CompetencyCategory::CulturalNavigation, 1}};
  tied.total_records = 2;
  tied.autonomy_rate = 1.0;
  const std::string text = competency_markdown(tied);
  EXPECT_NE(text.find("| CulturalNavigation | 1 | 50.0% |\n| EthicalJudgment | 1 | 50.0% |\n"), std::string::npos);
  EXPECT_NE(text.find("none (tied or empty)"), std::string::npos);
}

}  // namespace
}  // namespace rudivir::trust_directory
