// File primitives of the trust directory: the identifier check that turns a caller's
// id into a safe file name, single-file and paired atomic writes, reads that never
// follow a final symbolic link, the project lock, and small helpers. A reader never
// sees a half-written record and a crash never leaves a torn one.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trust_directory/error.h"

namespace rudivir::trust_directory {

namespace fs = std::filesystem;

using Status = std::expected<void, TrustDirError>;

// Refuses (InvalidIdentifier) empty ids, NUL, "..", separators, ".", a missing
// `expected_prefix` (when not empty) and characters other than Unicode letters and
// digits, "-" and "_".
Status safe_record_path(std::string_view identifier, std::string_view expected_prefix);

// Writes `bytes` to a fresh 0600 temporary file beside `path` (exclusive, not
// following links), flushes it, renames it over `path` and flushes the directory.
Status atomic_write(const fs::path& path, std::string_view bytes);

// All bytes of the file; a symbolic link as the last component is refused.
std::expected<std::string, TrustDirError> read_file_nofollow(const fs::path& path);

// A directory opened once whose files are then read by name, so reading many of them
// walks the directory's path once rather than per file.
class RecordDir {
 public:
  // Io (with the errno text) when the directory cannot be opened.
  static std::expected<RecordDir, TrustDirError> open(const fs::path& dir);
  RecordDir(RecordDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RecordDir& operator=(RecordDir&& other) noexcept;
  RecordDir(const RecordDir&) = delete;
  RecordDir& operator=(const RecordDir&) = delete;
  ~RecordDir();

  // What list_json_names gives for this directory.
  std::expected<std::vector<std::string>, TrustDirError> json_names() const;
  // What read_file_nofollow gives for the entry `name`; safe from several threads.
  std::expected<std::string, TrustDirError> read(const std::string& name) const;

 private:
  explicit RecordDir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Two files that change together: both written as "<path>.pending" first, then the
// second renamed into place, then the first. An interrupted change is settled on the
// next load.
Status atomic_write_pair(const fs::path& first, std::string_view first_bytes, const fs::path& second,
                         std::string_view second_bytes);
// Makes the next pair write stop the process with SIGKILL between its two renames
// (never set outside tests).
void set_pair_crash_for_testing(bool enabled);

// An exclusive advisory lock on an open descriptor of the lock file, released when
// the guard goes away.
class LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(int fd) : fd_(fd) {}
  LockGuard(LockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

 private:
  int fd_ = -1;
};

// Polls every 10 ms until `timeout` passes (a zero timeout tries once); LockTimeout
// names the timeout and the path.
std::expected<LockGuard, TrustDirError> acquire_lock(const fs::path& path, std::chrono::nanoseconds timeout);

inline constexpr std::chrono::seconds kProjectLockTimeout{10};

// Removes a file or a directory tree; never enters a symbolic link (a link is
// unlinked itself). Errors are ignored.
void remove_path_best_effort(const fs::path& path);

// Entries whose extension is exactly "json"; 0 when the directory cannot be listed.
std::size_t count_json_files(const fs::path& dir);

// The names of the entries of `dir` with the extension exactly "json", in byte order;
// Io when the directory cannot be opened or read.
std::expected<std::vector<std::string>, TrustDirError> list_json_names(const fs::path& dir);

// Whether a file name has the extension exactly "json" (".json" alone has none).
bool has_json_extension(std::string_view file_name);

// "#", "`" and "|" escaped with a backslash, for Markdown table cells.
std::string escape_markdown(std::string_view text);

// "&", "<", ">", the double quote and the apostrophe as HTML character references.
std::string html_escape(std::string_view text);

// SHA-256 (lowercase hex) of the texts sorted by bytes and joined with line feeds:
// the same for any order of the same texts.
std::string sorted_list_digest(const std::vector<std::string>& texts);

}  // namespace rudivir::trust_directory
