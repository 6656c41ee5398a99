/*
 * Checks identifiers, resolves paths against a base directory and creates owner-only directories,
 * reporting failures as StoreError values. The three functions do not call one another, so a
 * caller combines them: resolve_within does not check a name's characters, and it needs the base
 * to exist already.
 */
#include "qorv/store_paths.h"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/durability/durability_error.h"

namespace rudivir::qorv {

namespace fs = std::filesystem;

namespace {

// Fixed ASCII ranges, so the locale has no say and bytes from 0x80 up are refused.
bool is_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Component-wise, so "/base-other" is not inside "/base".
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<void, QorvError> validate_store_id(std::string_view id) {
  if (id.empty() || id.size() > 255) return std::unexpected(QorvError::store_error("ID length must be 1-255 chars"));
  for (unsigned char c : id) {
    if (!is_plain(c)) {
      return std::unexpected(
          QorvError::store_error(fmt::format("Invalid ID characters (fingerprint={:04x})", error_fingerprint(id))));
    }
  }
  return {};
}

std::expected<fs::path, QorvError> resolve_within(const fs::path& base, const fs::path& subdir,
                                                  const fs::path& file) {
  // An absolute subdir or file replaces what stands before it: base "/s" with file "/etc/x" gives
  // "/etc/x", which the prefix check at the end refuses.
  const fs::path candidate = base / subdir / file;
  std::error_code ec;
  // canonical needs every component to exist, so a file yet to be created fails here and is
  // resolved through its parent, which must exist.
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec) {
    const fs::path parent = candidate.parent_path();
    if (parent.empty()) return std::unexpected(QorvError::store_error("path has no parent"));
    fs::path real_parent = fs::canonical(parent, ec);
    if (ec) {
      return std::unexpected(QorvError::store_error(
          fmt::format("failed to canonicalize {}: {}", parent.string(), core::os_error_text(ec))));
    }
    const fs::path name = candidate.filename();
    // Appending ".." would climb out of the parent just resolved; an empty name comes from a
    // trailing separator.
    if (name.empty() || name == "..") {
      return std::unexpected(QorvError::store_error("path has no filename"));
    }
    resolved = real_parent / name;
  }
  // The resolved path has its links followed, so the base must too, or a base reached through a
  // link would never match.
  const fs::path real_base = fs::canonical(base, ec);
  if (ec) {
    return std::unexpected(QorvError::store_error(
        fmt::format("failed to canonicalize base dir {}: {}", base.string(), core::os_error_text(ec))));
  }
  if (!starts_with_path(resolved, real_base)) {
    return std::unexpected(QorvError::store_error("path traversal detected: resolved path escapes base directory"));
  }
  return resolved;
}

std::expected<void, QorvError> ensure_private_dir(const fs::path& dir) {
  // Each missing component is made 0700 at once, so no directory is ever wider.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The root and the empty part behind a trailing separator leave nothing to create.
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(QorvError::store_error(
          fmt::format("failed to create dir {}: {}", dir.string(), core::os_error_text(last_error()))));
    }
  }
  std::error_code ec;
  // EEXIST above also covers an existing non-directory, which is caught here.
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected(QorvError::store_error(fmt::format(
        "failed to create dir {}: {}", dir.string(), core::os_error_text(std::make_error_code(std::errc::not_a_directory)))));
  }
  int rc;
  // mkdir's mode is narrowed by the umask, and an existing directory keeps its old mode, so the
  // final directory is set explicitly. Parents that already existed are left as they are.
  do {
    rc = ::chmod(dir.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return std::unexpected(QorvError::store_error(
        fmt::format("failed to set dir perms {}: {}", dir.string(), core::os_error_text(last_error()))));
  }
  return {};
}

}  // namespace rudivir::qorv
