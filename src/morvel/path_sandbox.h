// The sandbox of the file tools: one project root, resolved once, and a deny list of
// sensitive places (the user's key and credential folders, the system's own trees) that no
// path may reach even inside the root.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/agent_errors.h"

namespace rudivir::morvel {

// "<strerror text> (os error <errno>)".
std::string os_error_text(int error_number);

// The canonical form of an existing path (every link followed, "." and ".." gone), or
// ResolutionFailed "<path as given>: <os error text>".
std::expected<std::filesystem::path, PathSandboxError> resolve_existing(std::string_view path);

// A path's text, with byte runs that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

class PathSandbox {
 public:
  // Resolves the root (relative to the working directory) and assembles the deny list:
  // the four literal home entries (.ssh, .gnupg, .aws, .kube under HOME, or the user
  // database's home when HOME is unset or empty), then the canonical form of each of them
  // that exists and differs (a linked HOME, or a .ssh that links elsewhere, would escape
  // the literal entries), then the resolved /etc, /proc, /sys and /dev that exist.
  static std::expected<PathSandbox, PathSandboxError> create(std::string_view project_root);

  // The canonical path, when it lies inside the root and under no deny entry: an existing
  // path resolved as it is, a missing one as its resolved parent joined with its last name.
  // TraversalBlocked outside the root, AccessDenied under an entry, ResolutionFailed ("no
  // parent: ", "no filename: ", or the failing path and the OS error) when it does not
  // resolve. A relative path is taken from the working directory, as the OS takes it.
  std::expected<std::filesystem::path, PathSandboxError> validate(std::string_view path) const;

  const std::filesystem::path& project_root() const noexcept { return root_; }
  const std::vector<std::filesystem::path>& deny_list() const noexcept { return deny_; }

 private:
  std::filesystem::path root_;
  std::vector<std::filesystem::path> deny_;
};

// Whether `path` is `base` or lies below it, component by component.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace rudivir::morvel
