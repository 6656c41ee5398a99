/*
 * Decides whether a command may be started as a local MCP server and which program string to
 * spawn. resolve() checks the command's form, then its last path component against the allowlist,
 * then the directory the file really lies in; validate() is the same decision without the program.
 * The opt-in flag lifts the allowlist and directory checks but not the checks on form. Callers
 * should spawn what resolve() returns, since a second PATH search could find another file.
 */
#include "mcp/transport/command_validator.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/log.h"

namespace rudivir::mcp {

namespace {

constexpr std::string_view kTarget = "rudivir_mcp::transport::command_validator";

std::string joined(auto const& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::optional<std::filesystem::path> canonical(std::string_view text) {
  // A NUL would silently cut the path the operating system sees.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The error_code overload reports a missing or unreadable path as a value; canonical() needs the
  // file to exist, so such a path ends as nullopt.
  std::error_code ec;
  auto path = std::filesystem::canonical(std::filesystem::path(text), ec);
  if (ec) return std::nullopt;
  return path;
}

// What the spawn runs: a bare name found on PATH by its full path, so that the
// file judged is the file started; otherwise the command as given.
std::string program_for(std::string_view command) {
  if (command.find('/') == std::string_view::npos) {
    if (auto found = find_on_path(command)) return std::move(*found);
  }
  return std::string(command);
}

}  // namespace

CommandValidator::CommandValidator() : allowed_(kDefaultAllowedLaunchers.begin(), kDefaultAllowedLaunchers.end()) {}

CommandValidator CommandValidator::allow_arbitrary() {
  // The default allowlist stays filled, because it still decides which names are logged as
  // unlisted.
  CommandValidator v;
  v.allow_arbitrary_ = true;
  return v;
}

bool in_vetted_directory(std::string_view command) {
  auto resolved = canonical(command);
  // The last test catches "/", whose parent path is itself.
  if (!resolved || !resolved->has_parent_path() || resolved->parent_path() == *resolved) return false;
  const std::filesystem::path parent = resolved->parent_path();
  for (std::string_view dir : kVettedDirectories) {
    auto vetted = canonical(dir);
    // A vetted directory absent on this host is skipped.
    if (!vetted) continue;
    // Only the direct parent counts: /usr/bin/sub/node does not match /usr/bin. Because links are
    // followed first, /usr/bin/node linking to /opt/x/node is judged by /opt/x.
    if (vetted->native() == parent.native() || *vetted == parent) return true;
  }
  return false;
}

std::optional<std::string> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // As execvp searches: an unset PATH means the C library's default, an empty
  // entry the working directory, and a file it cannot execute is passed over.
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? std::string_view(env) : std::string_view("/bin:/usr/bin");
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    // With no colon left, the count is npos and the rest of PATH is taken. "/a::/b" yields "/a",
    // the empty entry and "/b".
    const std::string_view dir = path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    struct stat info {};
    // stat follows links, so a link to an executable file qualifies; the regular-file test is
    // needed because directories can pass X_OK too.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::expected<void, McpError> CommandValidator::validate(std::string_view command) const {
  auto program = resolve(command);
  if (!program) return std::unexpected(std::move(program.error()));
  return {};
}

std::expected<std::string, McpError> CommandValidator::resolve(std::string_view command) const {
  if (command.empty()) return std::unexpected(McpError::transport("command must not be empty"));
  // Matches ".." anywhere, so a name such as "a..b" is refused as well, and the opt-in does not
  // change that.
  if (command.find("..") != std::string_view::npos)
    return std::unexpected(McpError::transport("command contains path traversal sequence '..'"));
  // A backslash counts as a separator, so "dir\node" is refused as relative instead of being
  // looked up as a bare name.
  const bool has_separator = command.find_first_of("/\\") != std::string_view::npos;
  if (has_separator && !command.starts_with('/')) {
    return std::unexpected(McpError::transport(fmt::format(
        "command '{}' is a relative/CWD-relative path and was rejected (fail-closed MCP local-server spawn "
        "safety); pass a bare command name (resolved via the system PATH) or an absolute path",
        command)));
  }
  const bool absolute = has_separator;  // and so it begins with "/"
  const std::size_t slash = command.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? command : command.substr(slash + 1);

  // The match is exact: "/usr/bin/node" is compared as "node", and "python3.12" does not pass as
  // "python3".
  if (std::find(allowed_.begin(), allowed_.end(), name) == allowed_.end()) {
    if (allow_arbitrary_) {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                  "stdio transport: spawning a command outside the curated allowlist because "
                  "CommandValidator::allow_arbitrary() was explicitly opted into",
                  {"command", name});
      return program_for(command);
    }
    return std::unexpected(McpError::transport(fmt::format(
        "command '{}' is not in the allowlist and was rejected (fail-closed MCP local-server spawn safety); "
        "allowed commands: {}. To permit unlisted commands, construct the validator with "
        "CommandValidator::allow_arbitrary()",
        name, joined(allowed_))));
  }
  // Listed names under the opt-in skip the directory check and log no warning.
  if (allow_arbitrary_) return program_for(command);
  if (!absolute) {
    // The launcher PATH finds is what runs, so it must lie where an absolute path
    // naming it would have to; a name PATH does not find fails at the spawn.
    auto found = find_on_path(command);
    // Only the first hit on PATH is judged. If /home/me/bin comes before /usr/bin and both hold
    // node, the command is refused; the search does not go on to the vetted copy.
    if (!found || in_vetted_directory(*found)) return found ? std::move(*found) : std::string(command);
    return std::unexpected(McpError::transport(fmt::format(
        "command '{}' resolves through PATH to '{}', outside the vetted system directories, and was rejected "
        "(fail-closed MCP local-server spawn safety); vetted directories: {}. To permit it, construct the validator "
        "with CommandValidator::allow_arbitrary()",
        command, *found, joined(kVettedDirectories))));
  }
  // Returns the path as given, not its canonical form, so a link is started under its own name.
  if (in_vetted_directory(command)) return std::string(command);
  return std::unexpected(McpError::transport(fmt::format(
      "command '{}' is an absolute path outside the vetted system directories and was rejected (fail-closed MCP "
      "local-server spawn safety); vetted directories: {}. To permit it, construct the validator with "
      "CommandValidator::allow_arbitrary()",
      command, joined(kVettedDirectories))));
}

}  // namespace rudivir::mcp
