#include "adapter_serving/path_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/os_error_text.h"

namespace rudivir::adapter_serving {
namespace {

std::unexpected<EngineError> refuse(std::string detail) {
  return std::unexpected(EngineError::of(EngineErrorKind::PathNotAllowed, std::move(detail)));
}

std::expected<std::string, std::error_code> canonical(std::string_view text) {
  std::error_code ec;
  auto path = std::filesystem::canonical(std::filesystem::path(std::string(text)), ec);
  if (ec) return std::unexpected(ec);
  return path.string();
}

}  // namespace

bool path_within_root(std::string_view path, std::string_view root) noexcept {
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  return root.ends_with('/') || path[root.size()] == '/';
}

std::expected<PathPolicy, EngineError> PathPolicy::with_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> canonical_roots;
  canonical_roots.reserve(roots.size());
  for (const std::string& root : roots) {
    auto resolved = canonical(root);
    if (!resolved) {
      return refuse("allowed root could not be canonicalised: " + root + " (" +
                    core::os_error_text(resolved.error().value()) + ")");
    }
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return refuse("allowed root is not a directory: " + *resolved);
    }
    canonical_roots.push_back(std::move(*resolved));
  }
  PathPolicy policy;
  policy.roots_ = std::move(canonical_roots);
  return policy;
}

std::expected<std::string, EngineError> PathPolicy::check(std::string_view path) const {
  if (!roots_) return std::string(path);
  if (roots_->empty()) {
    return refuse(
        "no allowed roots configured; this policy is deny-all (configure PathPolicy::with_roots to permit loads)");
  }
  const std::string text(path);
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) {
    return refuse("path metadata unavailable (symlink check): " + core::os_error_text(errno));
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return refuse("device, fifo, and socket files are rejected on the load path");
  }
  if (S_ISLNK(st.st_mode)) return refuse("symlinks are rejected on the load path");
  if (!S_ISREG(st.st_mode)) return refuse("only regular files are accepted on the load path");
  auto resolved = canonical(text);
  if (!resolved) return refuse("canonicalisation failed: " + core::os_error_text(resolved.error().value()));
  for (const std::string& root : *roots_) {
    if (path_within_root(*resolved, root)) return std::move(*resolved);
  }
  core::log_event(core::LogLevel::Warn, "rudivir.align.path_policy",
                  "load path rejected \u2014 canonical path not under any allowed root",
                  {{"event", "path.rejected"}});
  return refuse("canonical path is not contained in any allowed root");
}

}  // namespace rudivir::adapter_serving
