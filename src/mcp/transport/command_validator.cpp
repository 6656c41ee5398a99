#include "mcp/transport/command_validator.h"

#include <fmt/format.h>

#include <algorithm>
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
  std::error_code ec;
  auto path = std::filesystem::canonical(std::filesystem::path(text), ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

CommandValidator::CommandValidator() : allowed_(kDefaultAllowedLaunchers.begin(), kDefaultAllowedLaunchers.end()) {}

CommandValidator CommandValidator::allow_arbitrary() {
  CommandValidator v;
  v.allow_arbitrary_ = true;
  return v;
}

bool in_vetted_directory(std::string_view command) {
  auto resolved = canonical(command);
  if (!resolved || !resolved->has_parent_path() || resolved->parent_path() == *resolved) return false;
  const std::filesystem::path parent = resolved->parent_path();
  for (std::string_view dir : kVettedDirectories) {
    auto vetted = canonical(dir);
    if (!vetted) continue;
    if (vetted->native() == parent.native() || *vetted == parent) return true;
  }
  return false;
}

std::expected<void, McpError> CommandValidator::validate(std::string_view command) const {
  if (command.empty()) return std::unexpected(McpError::transport("command must not be empty"));
  if (command.find("..") != std::string_view::npos)
    return std::unexpected(McpError::transport("command contains path traversal sequence '..'"));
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

  if (std::find(allowed_.begin(), allowed_.end(), name) == allowed_.end()) {
    if (allow_arbitrary_) {
      RUDIVIR_LOG(core::LogLevel::Warn, kTarget,
                  "stdio transport: spawning a command outside the curated allowlist because "
                  "CommandValidator::allow_arbitrary() was explicitly opted into",
                  {"command", name});
      return {};
    }
    return std::unexpected(McpError::transport(fmt::format(
        "command '{}' is not in the allowlist and was rejected (fail-closed MCP local-server spawn safety); "
        "allowed commands: {}. To permit unlisted commands, construct the validator with "
        "CommandValidator::allow_arbitrary()",
        name, joined(allowed_))));
  }
  if (allow_arbitrary_ || !absolute || in_vetted_directory(command)) return {};
  return std::unexpected(McpError::transport(fmt::format(
      "command '{}' is an absolute path outside the vetted system directories and was rejected (fail-closed MCP "
      "local-server spawn safety); vetted directories: {}. To permit it, construct the validator with "
      "CommandValidator::allow_arbitrary()",
      command, joined(kVettedDirectories))));
}

}  // namespace rudivir::mcp
