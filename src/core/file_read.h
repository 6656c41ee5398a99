// Whole-file reads of files that outside input may name: opened without blocking and
// required to be a regular file, so a named pipe or device put in a file's place cannot
// hang or flood the reader, and bounded in size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace rudivir::core {

// The error of a path that names something other than a regular file (a pipe, a
// device, a socket): its text is "not a regular file".
std::error_code not_a_regular_file();

// A regular file opened for reading by the rules above, for a reader that takes its
// parts where they lie (a header first, then a large body straight into its place).
class RegularFile {
 public:
  // A directory fails with EISDIR, anything else that is not a regular file with
  // not_a_regular_file.
  static std::expected<RegularFile, std::error_code> open(const std::string& path);
  // `name` of the directory `dir_fd`, by the same rules, never through a link (ELOOP).
  static std::expected<RegularFile, std::error_code> open_at(int dir_fd, const char* name);
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  // The size when it was opened.
  std::uint64_t size() const noexcept { return size_; }
  // The descriptor, still the object's.
  int fd() const noexcept { return fd_; }
  // Reads up to `length` bytes at `offset` into `out`: fewer only at the end of the file.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, void* out, std::size_t length) const;

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  static std::expected<RegularFile, std::error_code> checked(int fd);
  int fd_;
  std::uint64_t size_;
};

// Reads up to `length` bytes of descriptor `fd` at `offset` into `out`, fewer only
// at the end of the file, setting `done` to the count; 0 or the errno value.
int read_up_to(int fd, std::uint64_t offset, void* out, std::size_t length, std::size_t& done) noexcept;

// The whole file. `limit` bounds the bytes read (a file that grows past it after its
// size was checked fails with EFBIG rather than filling memory). A directory fails with
// EISDIR, anything else that is not a regular file with not_a_regular_file.
std::expected<std::string, std::error_code> read_regular_file(const std::string& path,
                                                              std::uint64_t limit = UINT64_MAX);
// The same for a file already open, read from its start.
std::expected<std::string, std::error_code> read_whole_file(const RegularFile& file, std::uint64_t limit = UINT64_MAX);
// The same for `name` of the directory `dir_fd`, opened by RegularFile::open_at.
std::expected<std::string, std::error_code> read_regular_file_at(int dir_fd, const char* name,
                                                                 std::uint64_t limit = UINT64_MAX);

}  // namespace rudivir::core
