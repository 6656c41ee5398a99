// The fail-closed launcher policy for MCP servers started as child processes: a bare
// launcher name from a short allowlist that PATH resolves into a vetted system directory,
// or an absolute path to such a launcher that lies directly in one. Relative paths and ".." are always refused.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/error.h"

namespace rudivir::mcp {

inline constexpr std::array<std::string_view, 9> kDefaultAllowedLaunchers = {
    "python", "python3", "uv", "uvx", "node", "npx", "deno", "bun", "docker"};

inline constexpr std::array<std::string_view, 9> kVettedDirectories = {
    "/usr/bin", "/usr/local/bin", "/bin", "/sbin", "/usr/sbin", "/usr/local/sbin", "/opt/homebrew/bin",
    "/opt/local/bin", "/snap/bin"};

class CommandValidator {
 public:
  // The default allowlist; unlisted names and unvetted absolute paths are refused.
  CommandValidator();
  // Also starts unlisted names (after a warning event) and absolute paths anywhere.
  static CommandValidator allow_arbitrary();

  // Errors: McpError::Transport with the refusal text.
  std::expected<void, McpError> validate(std::string_view command) const;
  // The same checks, returning the program to start: a bare name is looked up on PATH
  // and judged, under the default policy, by where the file found lies (a launcher in
  // a user-writable directory early on PATH is refused like its absolute path would
  // be); the full path found is returned so that the file judged is the file started.
  // A name PATH does not find comes back as given (the spawn then fails).
  std::expected<std::string, McpError> resolve(std::string_view command) const;

  std::span<const std::string> allowed() const noexcept { return allowed_; }
  bool allows_arbitrary() const noexcept { return allow_arbitrary_; }

 private:
  std::vector<std::string> allowed_;
  bool allow_arbitrary_ = false;
};

// The first executable regular file named `name` in the directories of PATH, searched
// as execvp does; nullopt for a name holding "/" or when none is found.
std::optional<std::string> find_on_path(std::string_view name);

// True when the canonical form of the absolute `command` (every link followed) lies
// directly in one of the vetted directories (each resolved the same way).
bool in_vetted_directory(std::string_view command);

}  // namespace rudivir::mcp
