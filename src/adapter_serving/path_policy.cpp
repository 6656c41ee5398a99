/*
 * Restricts loading to files below configured root directories and opens those files without
 * following links. Roots are resolved once when a policy is built; a path is then checked against
 * them and, in a separate step, opened. The check works on names, so the open repeats the
 * containment test and judges the file by its descriptor. Policy refusals come back as
 * PathNotAllowed, while system errors during the open come back as Io.
 */
#include "adapter_serving/path_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::unexpected<EngineError> io_error(int error) {
  return std::unexpected(EngineError::of(EngineErrorKind::Io, core::os_error_text(error)));
}

// O_NONBLOCK keeps the open of a fifo with no writer from waiting, so the caller gets a descriptor
// whose type it can refuse. O_NOFOLLOW applies to the final component only.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// `path` (canonical, under the canonical `root`) opened from the root's descriptor
// one component at a time, never through a link: the descriptor, or -1 with errno
// set (ELOOP for a link met on the way).
int open_beneath(const std::string& root, std::string_view path) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // For root "/srv/m" and path "/srv/m/a/b.gguf" this leaves "/a/b.gguf". The min keeps substr
  // from throwing when the path is shorter than the root.
  std::string_view rest = path.substr(std::min(root.size(), path.size()));
  while (dir >= 0) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // The root itself: its descriptor, which the caller finds is no regular file.
    if (rest.empty()) return dir;
    const std::size_t slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Trailing slashes do not count as another component. Every component before the last must
    // open as a directory.
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    const int next = ::openat(dir, component.c_str(), last ? kFileFlags : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, and the caller reports the error of openat.
    const int error = errno;
    ::close(dir);
    errno = error;
    if (last) return next;
    dir = next;
  }
  return -1;
}

}  // namespace

LoadFile::~LoadFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The character after the prefix decides: root "/srv/m" holds "/srv/m/a" but not "/srv/mx/a". A
// root ending in a slash, such as "/", already stops at a component boundary.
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
  // Set only after every root has passed. An empty list still gives roots_ a value, which keeps
  // deny-all distinct from unrestricted.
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
  // lstat describes a final link itself, so this must precede canonical, which would resolve the
  // link away. Links in earlier directories are followed here and judged by the resolved path.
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

std::expected<LoadFile, EngineError> PathPolicy::open_file(const std::string& checked) const {
  int fd = -1;
  if (!roots_) {
    fd = ::open(checked.c_str(), kFileFlags);
  } else {
    const std::string* root = nullptr;
    for (const std::string& candidate : *roots_) {
      if (path_within_root(checked, candidate)) {
        root = &candidate;
        break;
      }
    }
    if (root == nullptr) return refuse("canonical path is not contained in any allowed root");
    fd = open_beneath(*root, checked);
  }
  // Owning the descriptor before the checks closes it on each error return below.
  LoadFile file(fd);
  if (file.fd() < 0) return io_error(errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the type belongs to the very file handed on.
  if (::fstat(file.fd(), &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EngineError::of(EngineErrorKind::Io, "not a regular file"));
  return file;
}

}  // namespace rudivir::adapter_serving
