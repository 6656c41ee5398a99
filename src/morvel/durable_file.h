// File primitives of the agent's memory and checkpoint files: whole-file reads, and the
// directory lock and sync around a replace-by-rename.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace rudivir::morvel {

// The file's bytes, or the operating system's error text.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

struct WriteFailure {
  bool at_sync = false;  // the bytes were written, syncing them failed
  std::string text;      // the operating system's error text
};

// Writes `bytes` to a new or truncated `path` (never through a symbolic link) and syncs it
// before closing.
std::expected<void, WriteFailure> write_synced_file(const std::string& path, std::string_view bytes);

// An exclusive flock of a directory, held until destruction: writers replacing files in the
// directory take turns from their temp write to their rename.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

  // The operating system's error text on failure.
  std::expected<void, std::string> lock(const std::string& directory);
  // Makes a rename done under the lock survive a crash; best effort.
  void sync() const noexcept;

 private:
  int fd_ = -1;
};

}  // namespace rudivir::morvel
