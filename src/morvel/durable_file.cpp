/*
 * Reads files whole, writes them with a sync before success is reported, and makes writers to one
 * directory take turns through flock. To replace a file, a caller takes the lock, writes a
 * temporary file, renames it itself, and calls sync while the lock is still held.
 */
#include "morvel/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rudivir::morvel {

namespace {

std::string os_error() { return std::strerror(errno); }

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error());
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      std::string error = os_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<void, WriteFailure> write_synced_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(WriteFailure{false, os_error()});
  // A write may accept only part of the bytes, so the loop drops what was taken and goes on with
  // the rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      WriteFailure failure{false, os_error()};
      ::close(fd);
      return std::unexpected(std::move(failure));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The rename must not publish a file whose bytes are not on disk yet.
  if (::fsync(fd) != 0) {
    WriteFailure failure{true, os_error()};
    ::close(fd);
    return std::unexpected(std::move(failure));
  }
  // A failed close counts as a sync failure, since all bytes were already written.
  if (::close(fd) != 0) return std::unexpected(WriteFailure{true, os_error()});
  return {};
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// Blocks until the lock is free. An object must not lock the directory it already holds: flock
// treats the second open as a separate holder, and the call would wait on itself.
std::expected<void, std::string> DirectoryLock::lock(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::string error = os_error();
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // The former directory is released only once the new lock is held, so a failed call keeps the
  // old one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

void DirectoryLock::sync() const noexcept {
  if (fd_ >= 0) (void)::fsync(fd_);
}

}  // namespace rudivir::morvel
