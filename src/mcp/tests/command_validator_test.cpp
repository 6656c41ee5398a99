/*
 * Checks which launch commands the validator accepts and the exact wording of its refusals,
 * comparing whole messages rather than fragments. Small builders assemble the expected texts,
 * while two scope objects set up a scratch tree of files and links and point PATH at it. Tests
 * create the tree before changing PATH, and destruction in reverse order restores PATH before the
 * tree is deleted. Since PATH is shared by the whole process, these tests can't run concurrently
 * on threads of one process.
 */
#include "mcp/transport/command_validator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"

namespace rudivir::mcp {
namespace {

// Spliced word for word into expected messages, so order and separators matter as much as the
// names.
const std::string kAllowed = "python, python3, uv, uvx, node, npx, deno, bun, docker";
const std::string kVetted =
    "/usr/bin, /usr/local/bin, /bin, /sbin, /usr/sbin, /usr/local/sbin, /opt/homebrew/bin, /opt/local/bin, /snap/bin";

// Quotes the command exactly as passed in, unlike unlisted(), which is given only the last path
// component.
std::string relative(std::string_view command) {
  return "MCP transport error: command '" + std::string(command) +
         "' is a relative/CWD-relative path and was rejected (fail-closed MCP local-server spawn safety); pass a bare "
         "command name (resolved via the system PATH) or an absolute path";
}
// For a path, callers pass what follows the last slash: "/usr/bin/curl" is reported as "curl".
std::string unlisted(std::string_view name) {
  return "MCP transport error: command '" + std::string(name) +
         "' is not in the allowlist and was rejected (fail-closed MCP local-server spawn safety); allowed commands: " +
         kAllowed + ". To permit unlisted commands, construct the validator with CommandValidator::allow_arbitrary()";
}
std::string outside(std::string_view command) {
  return "MCP transport error: command '" + std::string(command) +
         "' is an absolute path outside the vetted system directories and was rejected (fail-closed MCP local-server "
         "spawn safety); vetted directories: " +
         kVetted + ". To permit it, construct the validator with CommandValidator::allow_arbitrary()";
}

// A scratch directory with a launcher-named file and a link to a vetted launcher.
class ScratchDir {
 public:
  // The process id keeps parallel test processes apart. Tests within one process reuse the same
  // path, so each tree must be gone before the next is built: create_symlink throws if the link
  // already exists.
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() / ("h34-validator-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_ / "bin");
    std::ofstream(path_ / "bin" / "node") << "#!/bin/sh\n";
    std::filesystem::create_symlink("/usr/bin/python3", path_ / "bin" / "python3");
    std::filesystem::create_symlink(path_ / "bin" / "node", path_ / "bin" / "uv");
  }
  // Removes the links themselves, not their targets, so /usr/bin/python3 is untouched.
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string bin(std::string_view name) const { return (path_ / "bin" / name).string(); }
  std::string root() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// PATH for the life of the object; bare names resolve through it.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // Copies the value before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Empty means PATH was unset, which the destructor restores differently from a PATH set to "".
  std::optional<std::string> old_;
};

TEST(CommandValidatorTest, DefaultPolicy) {
  ScratchDir scratch;
  // python3 there is a link into /usr/bin; npx is found nowhere (the spawn reports that).
  ScopedPath path(scratch.root() + "/bin");
  // An empty second string means acceptance. Several rows fix which check wins: "../npx" is both
  // relative and a traversal, and gets the traversal message. "npx.." shows that ".." is matched
  // anywhere, not just as a whole component. The last two rows pass explicit lengths (17 and 20)
  // so the embedded NUL stays in the string; the NUL then counts as part of the name or directory,
  // so neither matches its listed counterpart.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"npx", ""},
      {"python3", ""},
      {"/usr/bin/python3", ""},  // a link whose target lies directly in /usr/bin
      {"", "MCP transport error: command must not be empty"},
      {"../npx", "MCP transport error: command contains path traversal sequence '..'"},
      {"/usr/bin/../bin/python3", "MCP transport error: command contains path traversal sequence '..'"},
      {"npx..", "MCP transport error: command contains path traversal sequence '..'"},
      {"./npx", relative("./npx")},
      {"bin/npx", relative("bin/npx")},
      {"C:\\npx", relative("C:\\npx")},
      {"NPX", unlisted("NPX")},
      {"node18", unlisted("node18")},
      {"/usr/bin/curl", unlisted("curl")},
      {"/home/user/bin/python3", outside("/home/user/bin/python3")},
      {scratch.bin("node"), outside(scratch.bin("node"))},
      {scratch.bin("uv"), outside(scratch.bin("uv"))},  // a link to a file outside the vetted directories
      {scratch.bin("python3"), ""},                      // what counts is where the link finally points
      {std::string("/usr/bin/python3\0", 17), unlisted(std::string("python3\0", 8))},
      {std::string("/usr/bin/py\0/python3", 20), outside(std::string("/usr/bin/py\0/python3", 20))},
  };
  const CommandValidator validator;
  for (const auto& [command, expected] : cases) {
    auto result = validator.validate(command);
    if (expected.empty()) {
      // The streamed text is evaluated only on failure, so error() isn't called on a successful
      // result.
      EXPECT_TRUE(result.has_value()) << command << ": " << result.error().message();
    } else {
      // Must be ASSERT: the lines below call error(), which requires a failed result.
      ASSERT_FALSE(result.has_value()) << command;
      EXPECT_EQ(result.error().kind(), McpErrorKind::Transport);
      EXPECT_EQ(result.error().message(), expected);
    }
  }
}

// The path reported is the PATH hit itself, not the link's target: for "uv" it is the link in the
// early directory.
std::string resolves_outside(std::string_view name, const std::string& found) {
  return "MCP transport error: command '" + std::string(name) + "' resolves through PATH to '" + found +
         "', outside the vetted system directories, and was rejected (fail-closed MCP local-server spawn safety); "
         "vetted directories: " +
         kVetted + ". To permit it, construct the validator with CommandValidator::allow_arbitrary()";
}

TEST(CommandValidatorTest, BareNamesAreJudgedWhereTheyResolve) {
  ScratchDir scratch;
  // Lies under the scratch root, so ScratchDir's destructor removes it too.
  const std::string early = scratch.root() + "/early";
  std::filesystem::create_directories(early);
  auto executable = [&](const std::string& name) {
    const std::string file = early + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n";
    // Sets the execute bit, without which the PATH search would pass over the file, as it does for
    // "node" below.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  };
  const std::string planted = executable("python3");
  std::filesystem::create_symlink(planted, early + "/uv");  // a link, judged by where it leads
  std::ofstream(early + "/node") << "#!/bin/sh\n";                     // not executable: PATH goes on
  std::filesystem::create_symlink("/usr/bin/python3", early + "/python");  // lands in /usr/bin
  // An empty entry is the working directory, searched in its place.
  ScopedPath path(early + "::/usr/bin:/bin");

  struct Case {
    std::string command;
    std::string expected;  // the refusal, or "" and the program to start
    std::string program;
  };
  // A planted file gets a different refusal depending on how it is reached: by bare name, the
  // message about resolving through PATH; by absolute path, the one about outside directories.
  // "python" is accepted because its link ends in /usr/bin, yet the program to start remains the
  // link's own path.
  const std::vector<Case> cases = {
      {"python3", resolves_outside("python3", planted), ""},
      {"uv", resolves_outside("uv", early + "/uv"), ""},
      {"python", "", early + "/python"},
      {"/usr/bin/python3", "", "/usr/bin/python3"},
      {planted, outside(planted), ""},
      {"deno-not-installed-h34", unlisted("deno-not-installed-h34"), ""},
  };
  const CommandValidator validator;
  for (const auto& c : cases) {
    auto program = validator.resolve(c.command);
    if (c.expected.empty()) {
      ASSERT_TRUE(program.has_value()) << c.command << ": " << program.error().message();
      EXPECT_EQ(*program, c.program);
      EXPECT_TRUE(validator.validate(c.command).has_value());
    } else {
      ASSERT_FALSE(program.has_value()) << c.command;
      EXPECT_EQ(program.error().message(), c.expected);
      // Both entry points must agree, down to the same error, so that a check by validate()
      // predicts what resolve() does.
      EXPECT_EQ(validator.validate(c.command).error(), program.error());
    }
  }
  // "node" skips the file it cannot execute and resolves further on, when there is one.
  EXPECT_EQ(find_on_path("node").value_or("/usr/bin/node"), "/usr/bin/node");
  // A name containing a slash is not searched for on PATH.
  EXPECT_EQ(find_on_path("a/b"), std::nullopt);

  // Opting into arbitrary commands starts what PATH finds, by its full path.
  EXPECT_EQ(CommandValidator::allow_arbitrary().resolve("python3").value(), planted);
}

TEST(CommandValidatorTest, AllowArbitraryWarnsForUnlistedNames) {
  // Must exist before the validate calls so that their log events are captured.
  core::ScopedLogCapture capture;
  const auto validator = CommandValidator::allow_arbitrary();
  EXPECT_TRUE(validator.validate("/tmp/tool").has_value());
  // Accepted although the directory is not a vetted one; the warning depends on the name alone.
  EXPECT_TRUE(validator.validate("/home/user/bin/python3").has_value());  // listed: no warning
  EXPECT_FALSE(validator.validate("./tool").has_value());                 // still never relative
  EXPECT_FALSE(validator.validate("a/../tool").has_value());
  const auto events = capture.sink().events_named(
      "stdio transport: spawning a command outside the curated allowlist because CommandValidator::allow_arbitrary() "
      "was explicitly opted into");
  // One event from four calls: the listed name is silent and the two refused commands log no such
  // warning, even though "tool" is unlisted. ASSERT also guards the indexing below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::LogLevel::Warn);
  EXPECT_EQ(events[0].target, "rudivir_mcp::transport::command_validator");
  // The log carries the last component of "/tmp/tool", not the full path.
  EXPECT_EQ(events[0].field("command"), "tool");
}

}  // namespace
}  // namespace rudivir::mcp
