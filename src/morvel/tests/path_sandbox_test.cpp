/*
 * Checks how a sandbox resolves its root, builds its deny list from HOME, and accepts or refuses
 * paths. Each test builds a real tree of files and links under a fresh temporary folder, creates a
 * sandbox on part of it, then compares resolved paths, error kinds and full messages. HOME is
 * process-wide state, so the fixture saves it before a test and puts it back afterwards. A test
 * that needs its own HOME sets it before creating the sandbox.
 */
#include "morvel/path_sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace rudivir::morvel {
namespace {
namespace fs = std::filesystem;

// A scratch tree, removed afterwards, and HOME pointed at a place of the test's choosing.
class PathSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sandbox-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Expected paths are built from this folder and compared with resolved ones, so a link in the
    // temporary path itself must be resolved first.
    dir_ = fs::canonical(pattern);
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    fs::remove_all(dir_);
  }
  fs::path dir_;
  // Empty means HOME was not set at all, in which case it is unset again rather than set to an
  // empty string.
  std::optional<std::string> saved_home_;
};

TEST_F(PathSandboxTest, RootIsResolvedThroughLinksAndTrailingSlashes) {
  fs::create_directories(dir_ / "real" / "src");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // Three spellings of one folder: through a link, the same with a trailing slash, and
  // "real/src/..", which steps back to "real".
  for (const std::string& given : {(dir_ / "link").string(), (dir_ / "link").string() + "/",
                                  (dir_ / "real" / "src" / "..").string()}) {
    auto sandbox = PathSandbox::create(given);
    ASSERT_TRUE(sandbox) << given;
    EXPECT_EQ(sandbox->project_root(), dir_ / "real") << given;
  }
}

TEST_F(PathSandboxTest, UnresolvableRootsNameThePathAndTheOsError) {
  struct Case {
    std::string root;
    std::string message;
  };
  // With an empty root the message keeps the slot for the path, hence the two colons in a row.
  const Case cases[] = {
      {"", "path resolution failed: : No such file or directory (os error 2)"},
      {"/definitely/missing", "path resolution failed: /definitely/missing: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto sandbox = PathSandbox::create(c.root);
    ASSERT_FALSE(sandbox) << c.root;
    EXPECT_EQ(sandbox.error().message(), c.message);
  }
}

TEST_F(PathSandboxTest, LinkedHomeAndLinkedSshAreDeniedByTheirTargets) {
  // HOME is a link to the real home; its .ssh links to a folder elsewhere.
  fs::create_directories(dir_ / "realhome");
  fs::create_directories(dir_ / "keys");
  std::ofstream(dir_ / "keys" / "id_ed25519") << "secret";
  std::ofstream(dir_ / "realhome" / "notes.txt") << "ok";
  fs::create_directory_symlink(dir_ / "keys", dir_ / "realhome" / ".ssh");
  fs::create_directory_symlink(dir_ / "realhome", dir_ / "home");
  ::setenv("HOME", (dir_ / "home").c_str(), 1);

  // The root covers the whole tree, so each secret lies inside it and the refusal can only come
  // from the deny list, not from leaving the root.
  auto sandbox = PathSandbox::create(dir_.string());
  ASSERT_TRUE(sandbox);
  const auto& deny = sandbox->deny_list();
  ASSERT_GE(deny.size(), 4u);
  // The literal entries keep HOME as given, with its link unresolved; the resolved target of .ssh
  // is listed as well.
  EXPECT_EQ(deny[0], dir_ / "home" / ".ssh");  // the literal entries come first
  EXPECT_EQ(deny[3], dir_ / "home" / ".kube");
  EXPECT_NE(std::find(deny.begin(), deny.end(), dir_ / "keys"), deny.end());

  // All three spellings reach the same file in "keys": through both links, through .ssh alone, and
  // directly.
  for (const fs::path& secret : {dir_ / "home" / ".ssh" / "id_ed25519", dir_ / "realhome" / ".ssh" / "id_ed25519",
                                 dir_ / "keys" / "id_ed25519"}) {
    auto checked = sandbox->validate(secret.string());
    ASSERT_FALSE(checked) << secret;
    EXPECT_EQ(checked.error().kind, PathSandboxError::Kind::AccessDenied) << secret;
  }
  auto fine = sandbox->validate((dir_ / "home" / "notes.txt").string());
  ASSERT_TRUE(fine);
  // The answer is the resolved path, so the "home" link is gone from it.
  EXPECT_EQ(*fine, dir_ / "realhome" / "notes.txt");
}

TEST_F(PathSandboxTest, PathsOutsideTheRootAreBlocked) {
  fs::create_directories(dir_ / "project" / "src");
  std::ofstream(dir_ / "project" / "src" / "main.cpp") << "int main() {}";
  std::ofstream(dir_ / "outside.txt") << "x";
  fs::create_symlink(dir_ / "outside.txt", dir_ / "project" / "escape");
  auto sandbox = PathSandbox::create((dir_ / "project").string());
  ASSERT_TRUE(sandbox);

  auto inside = sandbox->validate((dir_ / "project" / "src" / "." / "main.cpp").string());
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, dir_ / "project" / "src" / "main.cpp");
  // A file about to be created: its directory resolves, its name is joined.
  auto fresh = sandbox->validate((dir_ / "project" / "src" / "new.cpp").string());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, dir_ / "project" / "src" / "new.cpp");

  const std::string p = (dir_ / "project").string();
  // Three ways out: a step up with "..", a link inside the root to a file outside, and a plain
  // outside path. The message repeats the path as given, not its resolved form.
  for (const std::string& path : {p + "/../outside.txt", p + "/escape", (dir_ / "outside.txt").string()}) {
    auto checked = sandbox->validate(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().kind, PathSandboxError::Kind::TraversalBlocked) << path;
    EXPECT_EQ(checked.error().message(), "path traversal blocked: " + path + " resolves outside project root " + p);
  }
  // A sibling whose name merely starts with the root's is outside it.
  fs::create_directories(dir_ / "project-two");
  EXPECT_FALSE(sandbox->validate((dir_ / "project-two").string()));
  struct Case {
    std::string path;
    std::string message;
  };
  // A path that does not resolve as a whole falls back to its parent folder plus a file name. An
  // empty path has no parent, ".." behind a regular file is no name for a new file, and a missing
  // folder is itself the path named in the error.
  const Case failures[] = {
      {"", "path resolution failed: no parent: "},
      {p + "/src/main.cpp/..", "path resolution failed: no filename: " + p + "/src/main.cpp/.."},
      {p + "/missing/new.cpp", "path resolution failed: " + p + "/missing: No such file or directory (os error 2)"},
  };
  for (const Case& c : failures) {
    auto checked = sandbox->validate(c.path);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

}  // namespace
TEST_F(PathSandboxTest, LinksThatRealpathCannotFollowAreCheckedByWhereTheyLead) {
  const fs::path root = dir_ / "root";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  fs::create_symlink(outside / "new.txt", root / "out");               // dangling, points outside
  // A relative target starts from the folder holding the link: from root/sub, two steps up reach
  // the scratch folder, then "outside/new.txt".
  fs::create_symlink("../../outside/new.txt", root / "sub" / "rel");   // the same through ".."
  fs::create_symlink("hop2", root / "hop1");                            // a chain ending inside
  fs::create_symlink("sub/new.txt", root / "hop2");
  fs::create_symlink("loop", root / "loop");                            // a loop
  fs::create_symlink(outside / "missing-dir" / "x", root / "deep");     // a target whose parent is missing
  auto sandbox = PathSandbox::create(root.string());
  ASSERT_TRUE(sandbox);
  // All four are reported as traversal, even the loop, which never leaves the root, and the link
  // whose target folder is missing; none of them comes back as a plain resolution failure.
  for (const fs::path& refused : {root / "out", root / "sub" / "rel", root / "loop", root / "deep"}) {
    auto checked = sandbox->validate(refused.string());
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error().kind, PathSandboxError::Kind::TraversalBlocked) << refused;
  }
  auto inside = sandbox->validate((root / "hop1").string());
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, root / "hop1");  // the path itself is answered, as for any file about to be made
  // Validation only answers; it must not create the target of a dangling link.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

}  // namespace rudivir::morvel
