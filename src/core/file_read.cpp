/*
 * Opens files only when they are regular files and reads them whole into a string under a byte
 * limit. Both open functions pass the raw descriptor to checked, which owns it from then on
 * through a RegularFile. read_whole_file pulls the bytes through read_at and read_up_to, which use
 * positioned reads and so leave the descriptor's own offset alone. Failures travel back as
 * std::error_code values.
 */
#include "core/file_read.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rudivir::core {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class FileReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file_io"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

// Error codes compare their category by address, so one static instance serves every call. The
// value is 1 because a code of 0 would test as no error.
std::error_code not_a_regular_file() {
  static const FileReadCategory category;
  return {1, category};
}

std::expected<RegularFile, std::error_code> RegularFile::checked(int raw) {
  if (raw < 0) return std::unexpected(last_error());
  // Takes ownership before the checks, so each early return below closes the descriptor.
  RegularFile file(raw, 0);
  struct stat st {};
  // errno is captured into the result before the destructor of file calls close, which could
  // overwrite it.
  if (::fstat(raw, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  file.size_ = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  return file;
}

std::expected<RegularFile, std::error_code> RegularFile::open(const std::string& path) {
  // Opening a named pipe for reading waits for a writer unless it is non-blocking.
  return checked(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

std::expected<RegularFile, std::error_code> RegularFile::open_at(int dir_fd, const char* name) {
  return checked(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because pread may return fewer bytes than asked before the end. With 60 bytes left and
// length 100, one call may give 60, the next gives 0, and done ends at 60. On an error, done still
// counts the bytes already read.
int read_up_to(int fd, std::uint64_t offset, void* out, std::size_t length, std::size_t& done) noexcept {
  auto* to = static_cast<char*>(out);
  done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, to + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::expected<std::size_t, std::error_code> RegularFile::read_at(std::uint64_t offset, void* out,
                                                                 std::size_t length) const {
  std::size_t done = 0;
  if (int error = read_up_to(fd_, offset, out, length, done); error != 0) {
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return done;
}

std::expected<std::string, std::error_code> read_whole_file(const RegularFile& file, std::uint64_t limit) {
  const auto too_large = [] { return std::unexpected(std::make_error_code(std::errc::file_too_large)); };
  if (file.size() > limit) return too_large();
  // Read straight into the result: its size as opened, then on in steps while the file
  // turns out longer.
  std::string out;
  std::size_t have = 0;
  // The extra byte lets an unchanged file finish in one round: size 10 asks for 11, gets 10, and
  // the short read ends the loop.
  std::size_t want = static_cast<std::size_t>(file.size()) + 1;
  std::error_code failed;
  for (;;) {
    std::size_t got = 0;
    out.resize_and_overwrite(have + want, [&](char* data, std::size_t) {
      auto n = file.read_at(have, data + have, want);
      if (!n) {
        failed = n.error();
      } else {
        got = *n;
      }
      // Sets the string's length to the bytes really read; after a failure got is 0, so only the
      // earlier bytes remain.
      return have + got;
    });
    if (failed) return std::unexpected(failed);
    have += got;
    // Checked again because the file may have grown since it was opened.
    if (have > limit) return too_large();
    if (got < want) break;
    // A small file that turns out longer goes on in steps of at least 64 KiB, not in tiny ones.
    want = std::max<std::size_t>(want, 65536);
  }
  return out;
}

namespace {

// Holds the file by value, so it is closed once the read returns.
std::expected<std::string, std::error_code> read_whole(std::expected<RegularFile, std::error_code> file,
                                                       std::uint64_t limit) {
  if (!file) return std::unexpected(file.error());
  return read_whole_file(*file, limit);
}

}  // namespace

std::expected<std::string, std::error_code> read_regular_file(const std::string& path, std::uint64_t limit) {
  return read_whole(RegularFile::open(path), limit);
}

std::expected<std::string, std::error_code> read_regular_file_at(int dir_fd, const char* name, std::uint64_t limit) {
  return read_whole(RegularFile::open_at(dir_fd, name), limit);
}

}  // namespace rudivir::core
