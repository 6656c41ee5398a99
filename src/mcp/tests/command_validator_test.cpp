#include "mcp/transport/command_validator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"

namespace rudivir::mcp {
namespace {

const std::string kAllowed = "python, python3, uv, uvx, node, npx, deno, bun, docker";
const std::string kVetted =
    "/usr/bin, /usr/local/bin, /bin, /sbin, /usr/sbin, /usr/local/sbin, /opt/homebrew/bin, /opt/local/bin, /snap/bin";

std::string relative(std::string_view command) {
  return "MCP transport error: command '" + std::string(command) +
         "' is a relative/CWD-relative path and was rejected (fail-closed MCP local-server spawn safety); pass a bare "
         "command name (resolved via the system PATH) or an absolute path";
}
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
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() / ("h34-validator-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_ / "bin");
    std::ofstream(path_ / "bin" / "node") << "#!/bin/sh\n";
    std::filesystem::create_symlink("/usr/bin/python3", path_ / "bin" / "python3");
    std::filesystem::create_symlink(path_ / "bin" / "node", path_ / "bin" / "uv");
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string bin(std::string_view name) const { return (path_ / "bin" / name).string(); }

 private:
  std::filesystem::path path_;
};

TEST(CommandValidatorTest, DefaultPolicy) {
  ScratchDir scratch;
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
      EXPECT_TRUE(result.has_value()) << command << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << command;
      EXPECT_EQ(result.error().kind(), McpErrorKind::Transport);
      EXPECT_EQ(result.error().message(), expected);
    }
  }
}

TEST(CommandValidatorTest, AllowArbitraryWarnsForUnlistedNames) {
  core::ScopedLogCapture capture;
  const auto validator = CommandValidator::allow_arbitrary();
  EXPECT_TRUE(validator.validate("/tmp/tool").has_value());
  EXPECT_TRUE(validator.validate("/home/user/bin/python3").has_value());  // listed: no warning
  EXPECT_FALSE(validator.validate("./tool").has_value());                 // still never relative
  EXPECT_FALSE(validator.validate("a/../tool").has_value());
  const auto events = capture.sink().events_named(
      "stdio transport: spawning a command outside the curated allowlist because CommandValidator::allow_arbitrary() "
      "was explicitly opted into");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::LogLevel::Warn);
  EXPECT_EQ(events[0].target, "rudivir_mcp::transport::command_validator");
  EXPECT_EQ(events[0].field("command"), "tool");
}

}  // namespace
}  // namespace rudivir::mcp
