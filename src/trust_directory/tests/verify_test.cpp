/*
 * Builds real projects on disk, damages one part by hand and checks which issues verification
 * reports, in what order and how severe. The fixture creates the project, record_two adds two
 * anchored decisions, and verify reloads the directory so that the report reflects the files and
 * not the creating handle. When the load itself fails, it falls back to that handle. The last test
 * works on the in-memory genesis chain, which a reloaded project does not have.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "trust_directory/project.h"

namespace rudivir::trust_directory {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces the whole file without going through the project, so no anchor or manifest entry
// follows the change.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct VerifyFixture : ::testing::Test {
  fs::path base, dir;
  std::optional<TrustProject> project;
  std::string d1, a1;  // first decision id and its anchor id

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trustdir-verify-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    // The project gets a subdirectory that does not exist yet, and base can be removed as a whole.
    dir = base / "p";
    auto p = TrustProject::create(dir, "demo", "ann", std::nullopt);
    // A fatal failure in SetUp makes the test body be skipped, so tests may use project without
    // checking it.
    ASSERT_TRUE(p);
    project.emplace(std::move(*p));
  }
  void TearDown() override { fs::remove_all(base); }

  // Records two decisions so that the chain has a root and a successor. Only the ids of the first
  // are kept, as that is the one the tamper cases damage.
  void record_two() {
    for (int i = 0; i < 2; ++i) {
      DecisionRecord d;
      d.decision = "d" + std::to_string(i);
      d.rationale = "r";
      d.decision_type = "testing";
      d.created_at = core::Timestamp::now();
      // create has to come after the fields are set: the id is tied to the content, and a later
      // change to either is reported as content_hash_mismatch.
      d = DecisionRecord::create(d);
      auto a = project->record_decision(d);
      // In a helper, ASSERT leaves just the helper; the calling test goes on with whatever ids
      // were stored by then.
      ASSERT_TRUE(a);
      if (i == 0) {
        d1 = d.id;
        a1 = *a;
      }
    }
  }
  // Verification as a fresh load sees it.
  VerificationReport verify() {
    // Nothing here sets this variable, so the load runs without an authority key from the
    // environment.
    auto loaded = TrustProject::load(dir, AuthorityKeySource::from_env("TRUSTDIR_TEST_UNSET"));
    if (!loaded) {
      // A tampered chain fails the load; verify through the creating handle instead.
      auto r = project->verify();
      EXPECT_TRUE(r);
      return *r;
    }
    auto r = loaded->verify();
    EXPECT_TRUE(r);
    return *r;
  }
  // Keeps the order of the report, so comparisons with an expected list check the sequence of
  // issues too.
  std::vector<std::pair<std::string, Severity>> types(const VerificationReport& r) {
    std::vector<std::pair<std::string, Severity>> out;
    for (const auto& i : r.issues) out.emplace_back(i.issue_type, i.severity);
    return out;
  }
};

using Issues = std::vector<std::pair<std::string, Severity>>;

TEST_F(VerifyFixture, SoundProjectsVerify) {
  auto fresh = verify();
  EXPECT_TRUE(fresh.is_valid);
  EXPECT_TRUE(fresh.issues.empty());
  // A new project has no anchors, so the later count of 3 is made up of two decisions and one
  // milestone.
  EXPECT_EQ(fresh.decisions_checked + fresh.anchors_checked, 0u);
  record_two();
  ASSERT_TRUE(project->record_milestone("1", "m", std::nullopt));
  auto r = verify();
  // front() is evaluated only when the expectation fails, that is, when there is an issue to show.
  EXPECT_TRUE(r.issues.empty()) << r.issues.front().description;
  EXPECT_EQ(r.decisions_checked, 2u);
  EXPECT_EQ(r.milestones_checked, 1u);
  EXPECT_EQ(r.anchors_checked, 3u);
}

TEST_F(VerifyFixture, TamperingIsReported) {
  struct Case {
    const char* name;
    std::function<void(VerifyFixture&)> tamper;
    Issues expected;
  };
  const std::vector<Case> cases = {
      {"decision id edited",
       [](VerifyFixture& f) {
         const fs::path p = f.dir / "decisions" / (f.d1 + ".json");
         std::string t = slurp(p);
         // Replaces the first occurrence of the id inside the file while the file name keeps the
         // old one. The content no longer fits the id, and no anchor refers to the new one.
         t.replace(t.find(f.d1), f.d1.size(), "dec-000000000000");
         put(p, t);
       },
       {{"content_hash_mismatch", Severity::High}, {"missing_anchor", Severity::Medium}}},
      {"decision content edited",
       [](VerifyFixture& f) {
         const fs::path p = f.dir / "decisions" / (f.d1 + ".json");
         std::string t = slurp(p);
         // The quotes are part of the search so that it hits the value and not a stray "d0" inside
         // some hash. The edit breaks two separate checks: content against the record's own id,
         // and content against the hash held by the anchor.
         t.replace(t.find("\"d0\""), 4, "\"dX\"");
         put(p, t);
       },
       {{"content_hash_mismatch", Severity::High}, {"record_hash_mismatch", Severity::High}}},
      {"decision file removed",
       [](VerifyFixture& f) { fs::remove(f.dir / "decisions" / (f.d1 + ".json")); },
       {{"anchored_record_missing", Severity::High}}},
      {"unanchored decision",
       [](VerifyFixture& f) {
         // Writes a well-formed decision directly instead of through record_decision, so it has no
         // anchor. That is a Medium issue and leaves the project valid.
         DecisionRecord d;
         d.decision = "loose";
         d.created_at = core::Timestamp::now();
         d = DecisionRecord::create(d);
         ASSERT_TRUE(write_json_file(f.dir / "decisions" / (d.id + ".json"), d));
       },
       {{"missing_anchor", Severity::Medium}}},
      {"signature shortened",
       [](VerifyFixture& f) {
         const fs::path p = f.dir / "anchors" / (f.a1 + ".json");
         auto a = *read_json_file<AnchorRecord>(p);
         // 126 hex digits decode to 63 bytes, one short of an Ed25519 signature, so this fails in
         // parsing before verification is tried.
         a.signature.resize(126);
         ASSERT_TRUE(write_json_file(p, a));
       },
       // The root anchor is excluded: the second anchor's parent is then missing, which
       // leaves a chain that still derives (an archived start).
       {{"signature_parse_error", Severity::Critical}}},
      {"foreign signature",
       [](VerifyFixture& f) {
         const fs::path p = f.dir / "anchors" / (f.a1 + ".json");
         auto a = *read_json_file<AnchorRecord>(p);
         // The right length and valid hex, so it passes parsing and has to be caught by the
         // signature check itself.
         a.signature = std::string(128, '0');
         ASSERT_TRUE(write_json_file(p, a));
       },
       {{"signature_invalid", Severity::Critical}}},
      {"anchor not JSON",
       [](VerifyFixture& f) { put(f.dir / "anchors" / "junk.json", "{"); },
       {{"parse_error", Severity::High}}},
      // A planted FIFO must not stall the reader: it reads as an empty, unparseable file.
      {"FIFO among the anchors",
       [](VerifyFixture& f) { ASSERT_EQ(::mkfifo((f.dir / "anchors" / "zz.json").c_str(), 0600), 0); },
       {{"parse_error", Severity::High}}},
      {"FIFO among the decisions",
       [](VerifyFixture& f) { ASSERT_EQ(::mkfifo((f.dir / "decisions" / "zz.json").c_str(), 0600), 0); },
       {{"parse_error", Severity::High}}},
      {"manifest tip edited",
       [](VerifyFixture& f) {
         auto m = *read_json_file<ProjectManifest>(f.dir / "manifest.json");
         // Clears the stored tip while the anchors still derive one; the mismatch is High although
         // the anchors themselves are intact.
         m.last_anchor_id.reset();
         ASSERT_TRUE(write_json_file(f.dir / "manifest.json", m));
       },
       {{"manifest_tip_mismatch", Severity::High}}},
      {"root anchor removed",
       [](VerifyFixture& f) { fs::remove(f.dir / "anchors" / (f.a1 + ".json")); },
       {{"broken_parent_chain", Severity::High}, {"missing_anchor", Severity::Medium}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case starts from a new project because the damage of the one before would add issues. This
    // also discards the project made by SetUp; base is created again under the same name.
    fs::remove_all(base);
    fs::create_directories(base);
    auto p = TrustProject::create(dir, "demo", "ann", std::nullopt);
    ASSERT_TRUE(p);
    project.emplace(std::move(*p));
    record_two();
    c.tamper(*this);
    auto r = verify();
    EXPECT_EQ(types(r), c.expected);
    for (const auto& i : r.issues) SCOPED_TRACE(i.description);
    // Severity values run from most to least severe, so <= High selects Critical and High. A case
    // with nothing above Medium must still be valid.
    bool serious = std::any_of(c.expected.begin(), c.expected.end(),
                               [](const auto& e) { return e.second <= Severity::High; });
    EXPECT_EQ(r.is_valid, !serious);
  }
}

TEST_F(VerifyFixture, TipMismatchTextUsesTheDebugForm) {
  record_two();
  auto m = *read_json_file<ProjectManifest>(dir / "manifest.json");
  // The cleared value has to print as None and the derived tip as Some("..."), the tip being taken
  // from the handle that recorded the decisions.
  m.last_anchor_id.reset();
  ASSERT_TRUE(write_json_file(dir / "manifest.json", m));
  auto r = verify();
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].description, "manifest.last_anchor_id (None) does not match the tip derived from the signed "
                                     "anchor set (Some(\"" + *project->chain_tip() +
                                         "\")). The derived tip is authoritative; the manifest value has been ignored.");
  EXPECT_EQ(r.issues[0].file, (dir / "manifest.json").string());
}

}  // namespace
}  // namespace rudivir::trust_directory

namespace rudivir::trust_directory {
namespace {

TEST_F(VerifyFixture, CreatedHandlesCheckTheirInMemoryGenesisChain) {
  ASSERT_TRUE(project->genesis_chain());
  // Calls the handle directly instead of the fixture's verify(), which would reload the project
  // and so lose the genesis chain under test.
  EXPECT_TRUE(project->verify()->issues.empty());
  // Works on a copy, since the handle shares its chain; one flipped bit in the head commitment is
  // enough to break it.
  auto broken = std::make_shared<qorv::TrustChain>(*project->genesis_chain());
  (*broken->head_commitment)[0] ^= 1;
  project->set_genesis_chain_for_testing(broken);
  auto report = project->verify();
  ASSERT_EQ(report->issues.size(), 1u);
  const auto& issue = report->issues[0];
  EXPECT_EQ(issue.issue_type, "chain_integrity");
  EXPECT_EQ(issue.severity, Severity::Critical);
  EXPECT_TRUE(issue.description.starts_with("QORV chain verification failed: ")) << issue.description;
  // The damaged chain exists in memory alone, so there is no file to name in the issue.
  EXPECT_FALSE(issue.file);
  EXPECT_FALSE(report->is_valid);
  // The files were not touched, so the load succeeds, but the loaded project has no genesis chain
  // to check.
  auto loaded = TrustProject::load(dir, AuthorityKeySource::from_env("TRUSTDIR_TEST_UNSET"));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->genesis_chain());
}

}  // namespace
}  // namespace rudivir::trust_directory
