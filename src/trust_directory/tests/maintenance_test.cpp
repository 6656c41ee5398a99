/*
 * Damages a project on disk, runs repair or migration on it, and checks both the returned report
 * and the files left behind. The fixture creates the project, the tests then remove or rewrite
 * files directly, and loaded() opens the result afresh so that the damage is seen. Repair is tried
 * as a dry run before the real one, and migration is run again to show that a migrated project is
 * left alone.
 */
#include "trust_directory/maintenance.h"

#include <gtest/gtest.h>

#include "trust_directory/tests/project_fixture.h"

namespace rudivir::trust_directory {
namespace {

struct Maintenance : ProjectFixture {
  TrustProject loaded() {
    auto p = TrustProject::load(dir, AuthorityKeySource::from_env("TRUSTDIR_TEST_UNSET_AUTHORITY"));
    // An ASSERT macro cannot be used in a function that returns a value, so a failed load is
    // recorded here without stopping the test.
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }
  // Changes the count in the manifest file alone, leaving the decision files as they are. Load the
  // project after this call so that it starts from the altered count.
  void set_decision_count(std::uint64_t n) {
    auto m = *read_json_file<ProjectManifest>(dir / "manifest.json");
    m.decision_count = n;
    ASSERT_TRUE(write_json_file(dir / "manifest.json", m));
  }
};

TEST_F(Maintenance, RepairRecreatesDirectoriesOnlyWhenNotDryRun) {
  (void)create();
  fs::remove_all(dir / "holds");
  TrustProject p = loaded();
  const std::string manifest = slurp(dir / "manifest.json");
  auto dry = p.repair(true);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->details, std::vector<std::string>{"missing directory: holds"});
  EXPECT_EQ(dry->issues_found, 1u);
  EXPECT_EQ(dry->issues_fixed, 0u);
  EXPECT_FALSE(fs::exists(dir / "holds"));
  // Compared byte for byte, so even a refreshed timestamp in a dry run would fail.
  EXPECT_EQ(slurp(dir / "manifest.json"), manifest);

  auto fixed = p.repair(false);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->details, std::vector<std::string>{"recreated missing directory: holds"});
  EXPECT_EQ(fixed->issues_fixed, 1u);
  EXPECT_TRUE(fs::is_directory(dir / "holds"));
  // A real repair may change updated_at and nothing else in the manifest. The field is checked for
  // a difference, then removed from both sides so that the rest can be compared whole.
  auto before = *core::read_json_value(manifest);
  auto after = *read_json_value(dir / "manifest.json");
  EXPECT_NE(before.as_object()->get("updated_at")->as_str(), after.as_object()->get("updated_at")->as_str());
  before.as_object()->remove("updated_at");
  after.as_object()->remove("updated_at");
  EXPECT_EQ(before, after);
  EXPECT_EQ(p.repair(false)->issues_found, 0u);
}

TEST_F(Maintenance, RepairCorrectsCountersAndReportsOrphans) {
  TrustProject created = create();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(created.record_decision(decision(i)));
  ASSERT_TRUE(created.transition_posture(TrustLevel::Autonomous, "ok"));
  set_decision_count(5);
  TrustProject p = loaded();
  auto dry = p.repair(true);
  ASSERT_TRUE(dry);
  // The files on disk are taken as the truth: three decisions were recorded, so the 5 in the
  // manifest is what gets corrected.
  EXPECT_EQ(dry->details, std::vector<std::string>{"decision_count mismatch: manifest says 5, actual files 3"});
  auto fixed = p.repair(false);
  EXPECT_EQ(fixed->details,
            std::vector<std::string>{"decision_count mismatch: manifest says 5, actual files 3 -- fixed"});
  // The fix must reach both the open project and the file on disk.
  EXPECT_EQ(p.manifest().decision_count, 3u);
  EXPECT_EQ(read_json_file<ProjectManifest>(dir / "manifest.json")->decision_count, 3u);

  // A decision file gone: one orphan line, never fixed, the manifest left alone
  // once the counter matches again.
  fs::path victim = *fs::directory_iterator(dir / "decisions");
  const std::string id = victim.stem().string();
  fs::remove(victim);
  // Two decision files remain. Matching the counter to them leaves the orphaned anchor as the sole
  // issue, so the unchanged manifest can be checked.
  set_decision_count(2);
  TrustProject again = loaded();
  const std::string manifest = slurp(dir / "manifest.json");
  auto orphan = again.repair(false);
  ASSERT_TRUE(orphan);
  ASSERT_EQ(orphan->details.size(), 1u);
  EXPECT_TRUE(orphan->details[0].starts_with("orphaned anchor: anc-"));
  EXPECT_TRUE(orphan->details[0].ends_with(" references missing decision record " + id)) << orphan->details[0];
  EXPECT_EQ(orphan->issues_fixed, 0u);
  EXPECT_EQ(slurp(dir / "manifest.json"), manifest);
}

TEST_F(Maintenance, MigrationOfCurrentAndOlderLayouts) {
  auto missing = migrate_project(base / "nothing");
  ASSERT_FALSE(missing);
  TrustProject created = create();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(created.record_decision(decision(i)));

  // A current project: genesis copied, nothing relinked, the mark set.
  fs::remove(dir / "chains/genesis.json");
  auto current = migrate_project(dir);
  ASSERT_TRUE(current) << current.error().to_string();
  EXPECT_TRUE(current->was_needed);
  EXPECT_TRUE(current->was_successful);
  // All three anchors are counted even though their parent links were already in place and none
  // was rebuilt.
  EXPECT_EQ(current->anchors_migrated, 3u);
  EXPECT_FALSE(current->parent_chain_reconstructed);
  EXPECT_EQ(slurp(dir / "chains/genesis.json"), slurp(dir / "genesis.json"));
  // This mark is what makes the second call report that no migration was needed.
  EXPECT_TRUE(read_json_file<ProjectManifest>(dir / "manifest.json")->metadata.contains("migrated_at"));
  EXPECT_TRUE(loaded().verify()->is_valid);
  auto again = migrate_project(dir);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->was_needed);
  EXPECT_TRUE(again->was_successful);
  EXPECT_EQ(migration_report_to_json(*again),
            "{\n  \"was_needed\": false,\n  \"was_successful\": true,\n  \"anchors_migrated\": 0,\n"
            "  \"parent_chain_reconstructed\": false,\n  \"errors\": []\n}");

  // An older layout: parents absent, relinked in time order; a broken file listed.
  auto m = *read_json_file<ProjectManifest>(dir / "manifest.json");
  // With the mark still present, migration would return early and the older layout would not be
  // touched.
  m.metadata.erase("migrated_at");
  ASSERT_TRUE(write_json_file(dir / "manifest.json", m));
  std::vector<std::pair<core::Timestamp, fs::path>> by_time;
  for (const auto& entry : fs::directory_iterator(dir / "anchors")) {
    auto a = *read_json_file<AnchorRecord>(entry.path());
    by_time.emplace_back(a.created_at, entry.path());
    // The links are removed, and the times and paths are kept aside to rebuild the expected chain.
    a.parent_anchor_id.reset();
    ASSERT_TRUE(write_json_file(entry.path(), a));
  }
  std::sort(by_time.begin(), by_time.end());
  ASSERT_TRUE(atomic_write(dir / "anchors/broken.json", "{"));
  auto old = migrate_project(dir);
  ASSERT_TRUE(old);
  // One unreadable anchor does not stop the others: the call still returns a report, with three
  // anchors migrated, one error listed and was_successful false.
  EXPECT_EQ(old->anchors_migrated, 3u);
  EXPECT_TRUE(old->parent_chain_reconstructed);
  EXPECT_FALSE(old->was_successful);
  ASSERT_EQ(old->errors.size(), 1u);
  EXPECT_TRUE(old->errors[0].starts_with("cannot parse anchor " + (dir / "anchors/broken.json").string() +
                                         ": serialization error: "));
  // Starts empty because the earliest anchor must have no parent; each later one must name the
  // anchor just before it in time.
  std::optional<std::string> previous;
  for (const auto& [t, path] : by_time) {
    auto a = *read_json_file<AnchorRecord>(path);
    EXPECT_EQ(a.parent_anchor_id, previous);
    previous = a.anchor_id;
  }

  fs::remove(dir / "genesis.json");
  m.metadata.erase("migrated_at");
  // Puts an unmarked manifest back, so the call gets past the check for earlier migration and
  // fails on the absent genesis file.
  ASSERT_TRUE(write_json_file(dir / "manifest.json", m));
  auto no_genesis = migrate_project(dir);
  ASSERT_FALSE(no_genesis);
  EXPECT_EQ(no_genesis.error().to_string(), "migration error: genesis.json not found in project directory");
}

}  // namespace
}  // namespace rudivir::trust_directory
