/*
 * Checks PathPolicy against a real directory tree, since links, pipes and canonical paths only
 * show their effect on an actual file system. Each fixture test gets a fresh tree with an allowed
 * directory and a sibling whose name merely begins the same way, then compares the accepted path
 * or the exact refusal text. The last test needs no files and checks the component comparison on
 * plain strings.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "adapter_serving/path_policy.h"
#include "core/log.h"

namespace rudivir::adapter_serving {
namespace {

namespace fs = std::filesystem;

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's trees.
    root_ = fs::temp_directory_path() / ("adapter-policy-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, so that creating links
    // and pipes cannot fail on existing names.
    fs::remove_all(root_);
    fs::create_directories(root_ / "models");
    fs::create_directories(root_ / "models-old");
    write(root_ / "models" / "model.gguf");
    write(root_ / "models-old" / "m.gguf");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p) { std::ofstream(p) << "weights"; }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  fs::path root_;
};

// Flattens both outcomes into one string, so a path accepted by mistake shows up in the failure
// output with its value instead of reading an absent error.
std::string refusal(const PathPolicy& policy, const std::string& path) {
  auto r = policy.check(path);
  return r ? "accepted " + *r : r.error().message();
}

TEST_F(TempTree, ContainmentIsByComponents) {
  auto policy = PathPolicy::with_roots({at("models")});
  ASSERT_TRUE(policy);
  EXPECT_FALSE(policy->is_unrestricted());
  EXPECT_EQ(policy->root_count(), 1u);
  // Compared with the canonical form because the temporary directory may itself be reached through
  // a link.
  EXPECT_EQ(*policy->check(at("models/model.gguf")), fs::canonical(root_ / "models" / "model.gguf").string());
  auto sink = std::make_shared<core::CapturingLogSink>();
  auto previous = core::set_log_sink(sink);
  EXPECT_EQ(refusal(*policy, at("models-old/m.gguf")),
            "path not allowed: canonical path is not contained in any allowed root");
  // Restored before the ASSERT below, which leaves the test at once on failure and would otherwise
  // keep the capturing sink installed for later tests.
  core::set_log_sink(previous);
  auto events = sink->events_named("load path rejected \u2014 canonical path not under any allowed root");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "rudivir.align.path_policy");
  EXPECT_EQ(events[0].level, core::LogLevel::Warn);
}

TEST_F(TempTree, RefusesLinksDirectoriesSpecialFilesAndMissingPaths) {
  auto policy = PathPolicy::with_roots({at("models")});
  ASSERT_TRUE(policy);
  fs::create_symlink(root_ / "models" / "model.gguf", root_ / "models" / "link.gguf");
  fs::create_directories(root_ / "models" / "sub");
  ASSERT_EQ(::mkfifo(at("models/pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(root_ / "models-old", root_ / "models" / "via");
  fs::create_directory_symlink(root_ / "models", root_ / "models-old" / "back");

  EXPECT_EQ(refusal(*policy, at("models/link.gguf")), "path not allowed: symlinks are rejected on the load path");
  EXPECT_EQ(refusal(*policy, at("models/sub")), "path not allowed: only regular files are accepted on the load path");
  EXPECT_EQ(refusal(*policy, at("models/pipe")),
            "path not allowed: device, fifo, and socket files are rejected on the load path");
  // This path is also outside the root, yet the file type is what gets reported, so the type check
  // comes before containment.
  EXPECT_EQ(refusal(*policy, "/dev/null"),
            "path not allowed: device, fifo, and socket files are rejected on the load path");
  EXPECT_EQ(refusal(*policy, at("models/missing.gguf")),
            "path not allowed: path metadata unavailable (symlink check): No such file or directory (os error 2)");
  // Through a linked directory the canonical location decides.
  EXPECT_EQ(refusal(*policy, at("models/via/m.gguf")),
            "path not allowed: canonical path is not contained in any allowed root");
  // The opposite case: the path is written under models-old but resolves into models, so it is
  // accepted and the resolved path is returned.
  EXPECT_EQ(*policy->check(at("models-old/back/model.gguf")), fs::canonical(root_ / "models/model.gguf").string());
}

TEST_F(TempTree, RootsAreCanonicalDirectories) {
  fs::create_directory_symlink(root_ / "models", root_ / "alias");
  auto linked = PathPolicy::with_roots({at("alias")});
  ASSERT_TRUE(linked);
  EXPECT_EQ((*linked->roots())[0], fs::canonical(root_ / "models").string());

  auto file_root = PathPolicy::with_roots({at("models/model.gguf")});
  EXPECT_EQ(file_root.error().message(), "path not allowed: allowed root is not a directory: " +
                                             fs::canonical(root_ / "models/model.gguf").string());
  // One bad root fails the whole construction, even beside a valid one; it is not silently
  // dropped.
  auto missing = PathPolicy::with_roots({at("models"), at("nowhere")});
  EXPECT_EQ(missing.error().message(), "path not allowed: allowed root could not be canonicalised: " + at("nowhere") +
                                           " (No such file or directory (os error 2))");
}

TEST_F(TempTree, DenyAllAndUnrestricted) {
  // An empty root list refuses everything, whereas a default-constructed policy accepts
  // everything, so the two must not be confused.
  auto deny = PathPolicy::with_roots({});
  ASSERT_TRUE(deny);
  EXPECT_FALSE(deny->is_unrestricted());
  EXPECT_EQ(deny->root_count(), 0u);
  EXPECT_EQ(refusal(*deny, at("models/model.gguf")),
            "path not allowed: no allowed roots configured; this policy is deny-all (configure "
            "PathPolicy::with_roots to permit loads)");
  PathPolicy open;
  EXPECT_TRUE(open.is_unrestricted());
  // Without restrictions the path comes back as given: a missing file and a directory both pass,
  // with no look at the file system.
  EXPECT_EQ(*open.check("/no/such/file"), "/no/such/file");
  EXPECT_EQ(*open.check(at("models")), at("models"));
}

TEST(PathWithinRoot, ComparesWholeComponents) {
  EXPECT_TRUE(path_within_root("/srv/models/m.gguf", "/srv/models"));
  EXPECT_TRUE(path_within_root("/srv/models", "/srv/models"));
  EXPECT_FALSE(path_within_root("/srv/models-old/m.gguf", "/srv/models"));
  // The root "/" already ends in a separator, so a check that simply appended another one would
  // refuse this path.
  EXPECT_TRUE(path_within_root("/anything", "/"));
}

}  // namespace
}  // namespace rudivir::adapter_serving
