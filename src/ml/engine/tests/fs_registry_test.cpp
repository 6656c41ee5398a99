/*
 * Checks a model registry whose whole state is files: a directory for each model, with N.tmlf
 * holding version N and N.meta.json beside it holding the stage and tags. The tests call a
 * ModelRegistry, then read the files directly, or change them behind its back and ask again.
 * Numbers are worked out from the files present at the time of the call, so registries in several
 * threads or processes can share one root. The later tests cover such sharing, writes cut off
 * before publishing, and symbolic links that must not lead reads or writes outside the root.
 */
#include "ml/engine/fs_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ml/engine/tests/store_test_support.h"

namespace rudivir::ml {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using ::testing::ElementsAre;
using ::testing::Pair;

// The sidecar is compared byte for byte, so the two-space indent, the order of the keys and the
// missing final newline all count.
constexpr std::string_view kFreshSidecar = "{\n  \"stage\": \"Development\",\n  \"tags\": []\n}";

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// The byte fills all 64 model bytes and is the one thing that differs between two artifacts, so a
// test can tell which model it was served. The artifact's own version field stays 1 whatever
// number the registry assigns: version 3 on disk still equals artifact(3).
ModelArtifact artifact(std::uint8_t byte = 1) {
  ModelArtifact a;
  a.algorithm_name = "Ridge";
  a.version = 1;
  a.metadata.n_samples = 5;
  a.metadata.n_features = 2;
  a.model_bytes = ModelBytes(64, byte);
  return a;
}

// Only dir_ exists when a test starts, and the registry makes its own root. Tests place link
// targets beside the root, inside dir_, to have something outside the registry to watch.
class FsRegistryTest : public ::testing::Test {
 protected:
  // May be called repeatedly in one test: each registry has its own backend, and they share
  // nothing but the directory.
  ModelRegistry open() {
    auto backend = FsRegistryBackend::open(root());
    EXPECT_TRUE(backend) << error_text(backend);
    return ModelRegistry(std::move(*backend));
  }
  fs::path root() const { return dir_.path() / "models"; }
  TempDir dir_;
};

TEST_F(FsRegistryTest, RegisteringWritesTheModelFileAndAFreshSidecar) {
  ModelRegistry registry = open();
  EXPECT_EQ(registry.register_model("m", artifact()).value(), 1u);
  EXPECT_EQ(read_text(root() / "m" / "1.meta.json"), kFreshSidecar);
  EXPECT_EQ(load_artifact(root() / "m" / "1.tmlf").value(), artifact());
  auto entry = registry.get("m");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (ModelEntry{1, ModelStage::Development, {}, artifact()}));

  // Added in the order b, a to tell two orders apart: the file keeps the order of adding, while
  // get() returns the tags sorted.
  ASSERT_TRUE(registry.add_tag("m", 1, "b"));
  ASSERT_TRUE(registry.add_tag("m", 1, "a"));
  EXPECT_EQ(read_text(root() / "m" / "1.meta.json"),
            "{\n  \"stage\": \"Development\",\n  \"tags\": [\n    \"b\",\n    \"a\"\n  ]\n}");
  const std::string tagged = read_text(root() / "m" / "1.meta.json");
  // Adding a tag that is present and removing one that is absent both succeed and leave the file's
  // text unchanged.
  ASSERT_TRUE(registry.add_tag("m", 1, "a"));
  ASSERT_TRUE(registry.remove_tag("m", 1, "absent"));
  EXPECT_EQ(read_text(root() / "m" / "1.meta.json"), tagged);
  EXPECT_THAT(registry.get("m", 1)->tags, ElementsAre("a", "b"));
  ASSERT_TRUE(registry.set_stage("m", 1, ModelStage::Staging));
  EXPECT_EQ(registry.get("m", 1)->stage, ModelStage::Staging);
  // Moving to the current stage is not treated as a no-op: it is refused, and the error lists the
  // stages that can be reached.
  EXPECT_EQ(error_text(registry.set_stage("m", 1, ModelStage::Staging)),
            R"(invalid input: invalid stage transition: Staging -> Staging (valid: ["Production", "Development", "Archived"]))");
  // Another registry on the directory sees the same state.
  EXPECT_EQ(open().get("m", 1)->stage, ModelStage::Staging);
}

TEST_F(FsRegistryTest, NumbersComeFromTheFilesPresent) {
  ModelRegistry registry = open();
  ASSERT_TRUE(registry.register_model("m", artifact()));
  ASSERT_TRUE(registry.register_model("m", artifact()));
  // The next number is the highest one present plus one. With 2 deleted, 1 remains and 2 is given
  // out again; with 1 deleted next, 2 remains and the gap is not filled, so 3 follows.
  ASSERT_TRUE(registry.delete_version("m", 2));
  EXPECT_EQ(registry.register_model("m", artifact()).value(), 2u);
  ASSERT_TRUE(registry.delete_version("m", 1));
  EXPECT_EQ(registry.register_model("m", artifact()).value(), 3u);

  // Stray files do not count; 007.tmlf is version 7.
  write_text(root() / "m" / "notes.txt", "x");
  write_text(root() / "m" / "x.tmlf", "x");
  write_text(root() / "m" / ".tmlf", "x");
  ASSERT_TRUE(save_artifact(artifact(7), root() / "m" / "007.tmlf"));
  EXPECT_THAT(registry.list_versions("m").value(), ElementsAre(2u, 3u, 7u));
  // Its files are looked for under the plain number.
  EXPECT_EQ(error_text(registry.get("m")), "invalid input: model 'm' version 7 not found");
  // 007.tmlf cannot be loaded, but it still counts as the highest number, so the next version is
  // 8.
  EXPECT_EQ(registry.register_model("m", artifact()).value(), 8u);

  ModelRegistry other = open();
  ASSERT_TRUE(other.register_model("solo", artifact()));
  // Deleting the only version leaves an empty directory. The model then counts as known but
  // without versions, so list_versions succeeds with nothing, get has an error text of its own,
  // and list() leaves the model out until a new version is registered.
  ASSERT_TRUE(other.delete_version("solo", 1));
  EXPECT_TRUE(fs::is_directory(root() / "solo"));
  EXPECT_THAT(other.list(), ElementsAre(Pair("m", 8u)));
  EXPECT_TRUE(other.list_versions("solo").value().empty());
  EXPECT_EQ(error_text(other.get("solo")), "invalid input: model 'solo' has no versions");
  EXPECT_EQ(other.register_model("solo", artifact()).value(), 1u);
  EXPECT_THAT(other.list(), ElementsAre(Pair("m", 8u), Pair("solo", 1u)));

  // The last number is refused, never wrapped.
  ASSERT_TRUE(save_artifact(artifact(), root() / "full" / "4294967295.tmlf").error().kind() == MlError::Kind::Io);
  // save_artifact does not create the parent directory, so the call before this one fails with Io
  // and the same call after it succeeds.
  fs::create_directories(root() / "full");
  ASSERT_TRUE(save_artifact(artifact(), root() / "full" / "4294967295.tmlf"));
  // 4294967295 is the largest 32-bit unsigned number, and adding one would give 0.
  EXPECT_EQ(error_text(other.register_model("full", artifact())),
            "invalid input: model 'full' has used every version number (4294967295)");
  EXPECT_THAT(other.list_versions("full").value(), ElementsAre(4294967295u));
}

TEST_F(FsRegistryTest, MissingThingsAndRefusedNames) {
  ModelRegistry registry = open();
  ASSERT_TRUE(registry.register_model("m", artifact()));
  EXPECT_EQ(error_text(registry.get("x")), "invalid input: model 'x' not found in registry");
  EXPECT_EQ(error_text(registry.list_versions("x")), "invalid input: model 'x' not found in registry");
  EXPECT_EQ(error_text(registry.get_by_stage("x", ModelStage::Staging)),
            "invalid input: model 'x' not found in registry");
  EXPECT_EQ(error_text(registry.get("m", 4)), "invalid input: model 'm' version 4 not found");
  // Deleting from an unknown model reports the missing version, whereas get and list_versions
  // report the missing model.
  EXPECT_EQ(error_text(registry.delete_version("never", 1)), "invalid input: model 'never' version 1 not found");
  EXPECT_EQ(error_text(registry.set_stage("m", 4, ModelStage::Staging)), "invalid input: model 'm' version 4 not found");
  EXPECT_EQ(error_text(registry.add_tag("m", 4, "t")), "invalid input: model 'm' version 4 not found");
  EXPECT_EQ(error_text(registry.remove_tag("m", 4, "t")), "invalid input: model 'm' version 4 not found");

  const auto before = test_support::tree(dir_.path());
  // The empty name is among those refused, and the last one carries an explicit length so that its
  // zero byte is part of the name.
  const std::string_view names[] = {"../x", "a/b", "..", ".", "", std::string_view("a\0b", 3)};
  for (std::string_view name : names) {
    // Adds the name to any failure message, as the assertions in the loop look alike for every
    // name.
    SCOPED_TRACE(name);
    auto refused = registry.register_model(name, artifact());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MlError::Kind::InvalidInput);
  }
  EXPECT_EQ(test_support::tree(dir_.path()), before);

  // A damaged model file is the reader's error.
  write_text(root() / "m" / "2.tmlf", "XXXXXXXXXX");
  // The file counts as version 2 by its name alone, so get() picks it as the newest and reports
  // the damage. It does not fall back to the intact version 1.
  EXPECT_EQ(error_text(registry.get("m")), "invalid input: invalid model artifact: bad magic bytes (expected TMLF)");
}

TEST_F(FsRegistryTest, SidecarsAreReadForgivingly) {
  ModelRegistry registry = open();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(registry.register_model("m", artifact()));
  // Each of the four versions gets a different sidecar: broken JSON, a missing "tags" key, a
  // readable one with extras, and none at all.
  write_text(root() / "m" / "1.meta.json", "{not json");
  write_text(root() / "m" / "2.meta.json", R"({"stage": "Production"})");
  write_text(root() / "m" / "3.meta.json", "  {\"stage\": \"prod\", \"tags\": [\"x\"], \"other\": 1}\n");
  fs::remove(root() / "m" / "4.meta.json");
  EXPECT_EQ(registry.get("m", 1)->stage, ModelStage::Development);
  // One missing key voids the whole sidecar: the stage is Development although the file says
  // Production.
  EXPECT_EQ(registry.get("m", 2)->stage, ModelStage::Development);
  EXPECT_TRUE(registry.get("m", 2)->tags.empty());
  // The short form "prod" is accepted, and neither the unknown key nor the surrounding whitespace
  // spoils the file.
  EXPECT_EQ(registry.get("m", 3)->stage, ModelStage::Production);
  EXPECT_THAT(registry.get("m", 3)->tags, ElementsAre("x"));
  EXPECT_EQ(registry.get("m", 4)->stage, ModelStage::Development);
  // Version 3 is the only one that reads as Production. Versions 1, 2 and 4 all fall back to
  // Development, and of several matches the newest is returned, so that search gives 4.
  EXPECT_EQ(registry.get_by_stage("m", ModelStage::Production).value()->version, 3u);
  EXPECT_EQ(registry.get_by_stage("m", ModelStage::Development).value()->version, 4u);
  // A stage that no version has is a success without an entry, not an error.
  EXPECT_FALSE(registry.get_by_stage("m", ModelStage::Archived).value());
  // The parser itself is strict about a repeated key, an array in place of the object, and text
  // after the closing brace. The forgiveness lies in get(), which falls back to the fresh state.
  EXPECT_FALSE(parse_fs_version_meta(R"({"stage": "Staging", "stage": "Staging", "tags": []})"));
  EXPECT_FALSE(parse_fs_version_meta(R"(["Staging", []])"));
  EXPECT_FALSE(parse_fs_version_meta(R"({"stage": "Staging", "tags": []} x)"));

  // Even with the root gone, the open registry answers with an empty list.
  fs::remove_all(root());
  EXPECT_TRUE(registry.list().empty());
}

TEST_F(FsRegistryTest, ConcurrentRegistrationsFromTwoRegistriesAreAllWhole) {
  ModelRegistry first = open();
  ModelRegistry second = open();
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so the vector
  // needs no lock.
  std::vector<std::uint32_t> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use the second registry and even ones the first, so agreement has to come
      // through the files as well as within one registry.
      ModelRegistry& registry = t % 2 ? second : first;
      // A failed registration is recorded as 0, which is not in the expected 1 to 8 and so fails
      // the check below.
      got[t] = registry.register_model("m", artifact(static_cast<std::uint8_t>(t))).value_or(0);
      std::string tag = "t";
      tag += std::to_string(t % 3);
      EXPECT_TRUE(registry.add_tag("m", got[t], tag));
    });
  }
  for (std::thread& t : threads) t.join();
  // Which thread gets which number depends on timing, so only the sorted set is fixed: a duplicate
  // or a gap would show.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));
  auto all = first.compare_versions("m");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8u);
  // One tag for each version shows that no thread's tag was lost or landed on another's version.
  for (const ModelEntry& e : *all) {
    EXPECT_EQ(e.artifact.model_bytes.size(), 64u);
    EXPECT_EQ(e.tags.size(), 1u);
  }
}

// Another process publishing the chosen number between the scan and the rename:
// the version goes to the next number, the other file stays as it was, nothing
// temporary is left.
TEST_F(FsRegistryTest, ANumberTakenMeanwhileGoesToTheNextOne) {
  ModelRegistry registry = open();
  ASSERT_TRUE(registry.register_model("m", artifact(1)));
  // Static, so that the hook below can use it without a capture. It is assigned in a separate
  // statement because a static initializer runs only once, while a repeated run of the test has a
  // new directory.
  static fs::path taken;
  taken = root() / "m" / "2.tmlf";
  // The hook fires between the choice of number 2 and its publishing. The existence check keeps it
  // from writing again when the registry goes on to publish under 3.
  const auto saved = testing::set_before_publish_hook([] {
    if (!fs::exists(taken)) test_support::write_text(taken, "other");
  });
  auto version = registry.register_model("m", artifact(3));
  // The hook is global state that outlives this test, so the earlier one is put back before the
  // checks.
  testing::set_before_publish_hook(saved);
  EXPECT_EQ(version.value(), 3u);
  EXPECT_EQ(read_text(taken), "other");
  EXPECT_EQ(load_artifact(root() / "m" / "3.tmlf").value(), artifact(3));
  EXPECT_EQ(read_text(root() / "m" / "3.meta.json"), kFreshSidecar);
  // The planted 2.tmlf has no sidecar: giving up on number 2 must not leave 2.meta.json behind.
  // The .lock file is a normal part of a model's directory.
  EXPECT_EQ(test_support::tree(root()),
            (std::set<std::string>{"m", "m/.lock", "m/1.tmlf", "m/1.meta.json", "m/2.tmlf", "m/3.tmlf",
                                   "m/3.meta.json"}));
}

// Two processes changing one version's sidecar (and registering) through
// registries of their own: every tag that was reported added is there.
TEST_F(FsRegistryTest, SidecarChangesFromTwoProcessesAreAllKept) {
  {
    ModelRegistry registry = open();
    ASSERT_TRUE(registry.register_model("m", artifact()));
  }
  constexpr int kEach = 150;
  // The work reports through its return value because an EXPECT that failed in a child process
  // would be recorded only there.
  test_support::run_in_processes(2, [&](int child) {
    auto backend = FsRegistryBackend::open(root());
    bool ok = backend.has_value();
    for (int i = 0; ok && i < kEach; ++i) {
      // The child's number is part of the tag, so the processes never add the same one and each
      // lost update lowers the final count.
      ok = bool((*backend)->add_tag("m", 1, fmt::format("c{}-{}", child, i)));
      // A registration's fresh sidecar never replaces a change made to its version.
      if (ok && i % 30 == 0) {
        // Runs for i = 0, 30, 60, 90 and 120, so each process registers five versions between its
        // tag changes.
        auto version = (*backend)->register_model("m", artifact());
        ok = version && (*backend)->add_tag("m", *version, "fresh");
      }
    }
    return ok;
  });
  ModelRegistry registry = open();
  // 2 * 150 = 300 tags. Reading the sidecar and writing it back without excluding the other
  // process would drop some.
  EXPECT_EQ(registry.get("m", 1)->tags.size(), 2u * kEach);
  auto versions = registry.list_versions("m");
  ASSERT_TRUE(versions);
  // The first version plus five from each of the two processes makes 11.
  ASSERT_EQ(versions->size(), 11u);
  for (std::uint32_t v : *versions) {
    if (v != 1) {
      EXPECT_THAT(registry.get("m", v)->tags, ElementsAre("fresh")) << v;
    }
  }
}

// Links planted in the root under a model's name lead nowhere: writes, removals
// and reads refuse them, the listing passes them over, and nothing outside the
// root is read, written or removed.
TEST_F(FsRegistryTest, LinksInTheRootAreRefused) {
  ModelRegistry registry = open();
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // The target is a complete version with a valid sidecar, so only the link itself can be the
  // reason for a refusal.
  ASSERT_TRUE(save_artifact(artifact(7), outside / "1.tmlf"));
  write_text(outside / "1.meta.json", kFreshSidecar);
  fs::create_directory_symlink(outside, root() / "planted");
  // This link has no target. Creating the model's directory through it would make "nowhere"
  // outside the root, which is checked for below.
  fs::create_directory_symlink(dir_.path() / "nowhere", root() / "dangling");
  const auto before = test_support::tree(outside);
  const std::string refusal =
      "invalid input: model directory 'planted' is a symbolic link: the registry does not follow links";

  EXPECT_EQ(error_text(registry.register_model("planted", artifact())), refusal);
  EXPECT_EQ(error_text(registry.delete_version("planted", 1)), refusal);
  EXPECT_EQ(error_text(registry.add_tag("planted", 1, "t")), refusal);
  EXPECT_EQ(error_text(registry.set_stage("planted", 1, ModelStage::Staging)), refusal);
  EXPECT_EQ(error_text(registry.get("planted")), refusal);
  EXPECT_EQ(error_text(registry.list_versions("planted")), refusal);
  EXPECT_EQ(error_text(registry.get_by_stage("planted", ModelStage::Development)), refusal);
  EXPECT_THAT(error_text(registry.register_model("dangling", artifact())), ::testing::HasSubstr("symbolic link"));
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
  EXPECT_EQ(test_support::tree(outside), before);
  // The tree comparison covers only names, so the sidecar's text is checked separately for a stage
  // or tag written through the link.
  EXPECT_EQ(read_text(outside / "1.meta.json"), kFreshSidecar);

  ASSERT_TRUE(registry.register_model("real", artifact()));
  EXPECT_THAT(registry.list(), ElementsAre(Pair("real", 1u)));
}

// A link planted in a model's directory under a version's file name is no
// version: it is not listed, not served as the newest or by its number or stage,
// and not removed through; a version file swapped for a link after the listing
// is refused when opened.
TEST_F(FsRegistryTest, ALinkPlantedAsAVersionFileIsNoVersion) {
  ModelRegistry registry = open();
  ASSERT_TRUE(registry.register_model("m", artifact(1)));
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(save_artifact(artifact(7), outside / "secret.tmlf"));
  write_text(outside / "secret.meta.json", R"({"stage": "Production", "tags": []})");
  // The name 2.tmlf would make the link the newest version if it were counted, and its sidecar
  // says Production so that a stage search reading it would also give itself away.
  fs::create_symlink(outside / "secret.tmlf", root() / "m" / "2.tmlf");
  fs::create_symlink(outside / "secret.meta.json", root() / "m" / "2.meta.json");

  EXPECT_THAT(registry.list_versions("m").value(), ElementsAre(1u));
  EXPECT_THAT(registry.list(), ElementsAre(Pair("m", 1u)));
  auto newest = registry.get("m");
  ASSERT_TRUE(newest) << error_text(newest);
  EXPECT_EQ(newest->version, 1u);
  EXPECT_EQ(newest->artifact, artifact(1));
  // The expected text comes from the registry's own error function: a link must look the same as a
  // version that was never there.
  const std::string no_version_2 = model_version_not_found("m", 2).to_string();
  EXPECT_EQ(error_text(registry.get("m", 2)), no_version_2);
  EXPECT_FALSE(registry.get_by_stage("m", ModelStage::Production).value());
  EXPECT_EQ(error_text(registry.delete_version("m", 2)), no_version_2);
  // The refused delete leaves the link where it was, not only its target.
  EXPECT_TRUE(fs::is_symlink(root() / "m" / "2.tmlf"));
  // A registration passes over the name the link holds and leaves it as it is.
  EXPECT_EQ(registry.register_model("m", artifact(3)).value(), 3u);
  EXPECT_THAT(registry.list_versions("m").value(), ElementsAre(1u, 3u));
  EXPECT_EQ(load_artifact(outside / "secret.tmlf").value(), artifact(7));

  // A real version file replaced by a link once listed: the open refuses it.
  fs::remove(root() / "m" / "1.tmlf");
  fs::create_symlink(outside / "secret.tmlf", root() / "m" / "1.tmlf");
  EXPECT_EQ(error_text(registry.get("m", 1)), model_version_not_found("m", 1).to_string());
  // Read directly, the file gives ELOOP, the error of an open that refuses to follow a final link.
  // The registry reports the same case as a version that is not found.
  EXPECT_EQ(load_artifact_at(AT_FDCWD, (root() / "m" / "1.tmlf").c_str()).error().code(),
            std::errc::too_many_symbolic_link_levels);
}

// A model directory swapped for a link to a directory outside the root while
// other threads read it: every read is of the real directory or refused, none is
// served from outside.
TEST_F(FsRegistryTest, AModelDirectorySwappedForALinkIsNeverReadThrough) {
  ModelRegistry registry = open();
  ASSERT_TRUE(registry.register_model("m", artifact(1)));
  ASSERT_TRUE(registry.set_stage("m", 1, ModelStage::Staging));
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(save_artifact(artifact(7), outside / "1.tmlf"));
  // The outside copy has the same version number and stage as the real one, so each kind of lookup
  // would succeed there. Only the model bytes, 7 against 1, tell the two apart.
  write_text(outside / "1.meta.json", R"({"stage": "Staging", "tags": []})");
  // The link sits in the root next to the model because RENAME_EXCHANGE needs both names to exist
  // on one filesystem.
  fs::create_directory_symlink(outside, root() / "swap");

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // Between here and the join the test uses no ASSERT: returning early would destroy a thread that
  // is still joinable, and that ends the whole program.
  std::thread swapper([&] {
    const std::string real = (root() / "m").string(), link = (root() / "swap").string();
    while (!stop.load()) {
      // Atomic exchanges: the name always holds the directory or the link.
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  int served = 0, outside_served = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    // Covers the lookup of the newest version and the one by number. A refused read is an expected
    // outcome while the link is in place, so it is skipped and not counted as a failure.
    for (auto entry : {registry.get("m"), registry.get("m", 1)}) {
      if (!entry) continue;
      ++served;
      if (entry->artifact != artifact(1)) ++outside_served;
    }
    if (auto staged = registry.get_by_stage("m", ModelStage::Staging); staged && *staged) {
      ++served;
      if ((*staged)->artifact != artifact(1)) ++outside_served;
    }
  }
  stop = true;
  swapper.join();
  // These two counts keep the test from passing emptily, with no exchange done or every read
  // refused.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(served, 0);
  EXPECT_EQ(outside_served, 0);
}

TEST_F(FsRegistryTest, ACrashBeforePublishingKeepsEveryVersionWhole) {
  ModelRegistry registry = open();
  ASSERT_TRUE(registry.register_model("m", artifact(1)));
  ASSERT_TRUE(registry.add_tag("m", 1, "keep"));
  // Taken after the "keep" tag is in, so the comparison below catches both a lost old tag and a
  // half-written new one.
  const std::string sidecar = read_text(root() / "m" / "1.meta.json");
  // Two separate interruptions: one while a new version is being registered, one while an existing
  // sidecar is being rewritten.
  test_support::kill_child_before_publish([&] { (void)registry.register_model("m", artifact(2)); });
  test_support::kill_child_before_publish([&] { (void)registry.add_tag("m", 1, "lost"); });

  ModelRegistry reopened = open();
  EXPECT_THAT(reopened.list_versions("m").value(), ElementsAre(1u));
  EXPECT_EQ(reopened.get("m")->artifact, artifact(1));
  EXPECT_EQ(read_text(root() / "m" / "1.meta.json"), sidecar);
  // Nothing left by the two killed children, the lock file included, stops a new registration, and
  // number 2 is still free.
  EXPECT_EQ(reopened.register_model("m", artifact(3)).value(), 2u);
}

}  // namespace
}  // namespace rudivir::ml
