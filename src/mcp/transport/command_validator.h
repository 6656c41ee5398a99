// The fail-closed launcher policy for MCP servers started as child processes: a bare
// launcher name from a short allowlist, or an absolute path to such a launcher that lies
// directly in a vetted system directory. Relative paths and ".." are always refused.
#pragma once

#include <array>
#include <expected>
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

  std::span<const std::string> allowed() const noexcept { return allowed_; }
  bool allows_arbitrary() const noexcept { return allow_arbitrary_; }

 private:
  std::vector<std::string> allowed_;
  bool allow_arbitrary_ = false;
};

// True when the canonical form of the absolute `command` (every link followed) lies
// directly in one of the vetted directories (each resolved the same way).
bool in_vetted_directory(std::string_view command);

}  // namespace rudivir::mcp
