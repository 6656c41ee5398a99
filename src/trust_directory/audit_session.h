// An audit session: a snapshot of a directory tree (SHA-256 of every regular UTF-8
// file, at most 10000 files in path order) taken at the start of some work, the git
// commit the tree was at, and the list of files added, modified or deleted since.
// Nothing is written to disk.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "trust_directory/error.h"

namespace rudivir::trust_directory {

inline constexpr std::size_t kAuditSessionFileCap = 10000;

// Path to lowercase-hex SHA-256; paths compare component by component.
using Snapshot = std::map<std::filesystem::path, std::string>;

struct FileChange {
  enum class Kind : std::uint8_t { Added, Modified, Deleted };
  Kind kind = Kind::Added;
  std::filesystem::path path;
  std::string old_hash;  // Modified only
  std::string new_hash;  // Modified only
  std::string_view kind_name() const;
};

// Regular files below `root` (links never entered), capped in path order, each
// hashed while its bytes are checked as UTF-8; unreadable or non-UTF-8 files are
// left out. A cap overflow writes one warning line to standard error.
Snapshot take_snapshot(const std::filesystem::path& root);

// `git rev-parse HEAD` run in `dir` without a shell; none when git is missing,
// fails or prints nothing.
std::optional<std::string> git_head_of(const std::filesystem::path& dir);

class AuditSession {
 public:
  static std::expected<AuditSession, TrustDirError> start(const std::filesystem::path& scan_root);
  std::expected<std::vector<FileChange>, TrustDirError> compute_diff() const;
  std::expected<void, TrustDirError> end();

  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& scan_root() const { return scan_root_; }
  const std::optional<std::string>& git_head() const { return git_head_; }
  const Snapshot& snapshot() const { return snapshot_; }
  core::Timestamp start_time() const { return start_time_; }
  const std::optional<core::Timestamp>& end_time() const { return end_time_; }

 private:
  std::string session_id_;
  std::filesystem::path scan_root_;
  std::optional<std::string> git_head_;
  Snapshot snapshot_;
  core::Timestamp start_time_;
  std::optional<core::Timestamp> end_time_;
};

}  // namespace rudivir::trust_directory
