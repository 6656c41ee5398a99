/*
 * Wraps the POSIX calls that size, read, create and replace files, and turns errno into
 * std::expected errors. The writers share write_all, which repeats until the bytes are accepted,
 * and then close the descriptor explicitly so that a late write error still reaches the caller.
 * replace_file builds on write_file: the temporary file is complete and closed before it is
 * renamed onto the target. No state is kept between calls apart from errno, which must be read
 * before another system call changes it.
 */
#include "nodes/file/file_io.h"

#include "core/file_read.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rudivir::nodes::file_io {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now, reporting a failed close (a delayed write error on some file systems).
  std::expected<void, std::error_code> close() {
    const int fd = fd_;
    // Cleared first so that the destructor cannot close the same number again, when it might
    // already belong to a file opened by another thread.
    fd_ = -1;
    // EINTR counts as closed, because Linux has released the descriptor by then and a retry could
    // hit someone else's.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked: if it accepts 4 of 10, the remaining 6 go into the
    // next round.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Without progress the loop would never end, so a zero count is an error.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> write_to_new_descriptor(int fd, std::string_view bytes) {
  // fd is the unchecked result of open, so errno must still be the one open left.
  if (fd < 0) return std::unexpected(last_error());
  Fd file(fd);
  if (auto written = write_all(file.get(), bytes); !written) return written;
  return file.close();
}

// rename without replacing: renameat2 where the file system has it, else link + unlink,
// which is just as exclusive.
std::expected<void, std::error_code> rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These errors mean that the call or its flag is unsupported here; others, EEXIST included, are
  // final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(last_error());
  // link also reports EEXIST for an existing target, so callers see the same error on both routes.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  ::unlink(from.c_str());
  return {};
}

}  // namespace

std::error_code not_a_regular_file() { return core::not_a_regular_file(); }

std::expected<std::uint64_t, std::error_code> regular_file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  // A directory is left to the read, which reports it as such.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(not_a_regular_file());
  return static_cast<std::uint64_t>(st.st_size);
}

std::string error_text(const std::error_code& error) { return error.message(); }

std::expected<std::uint64_t, std::error_code> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::string, std::error_code> read_whole_file(const std::string& path,
                                                            std::uint64_t limit) {
  return core::read_regular_file(path, limit);
}

std::string_view parent_path(std::string_view path) {
  // Trailing separators do not make a component of their own.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return {};
  // Repeated separators before the last component go too: "a//b" finds the slash at 2, steps back
  // to 1 and gives "a".
  std::size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return path.substr(0, 1);  // the root
  return path.substr(0, parent_end);
}

std::expected<void, std::error_code> create_directories(std::string_view path) {
  std::string prefix;
  prefix.reserve(path.size());
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    prefix.assign(path.substr(0, end));
    // An empty component is skipped: "/a//b" makes "/a" and then "/a//b", with no call for the
    // leading or the doubled slash.
    if (end > i && !prefix.empty()) {
      if (::mkdir(prefix.c_str(), 0777) != 0) {
        // Saved because the stat below may overwrite errno. Trying mkdir first and accepting
        // EEXIST for a directory also tolerates another process creating it meanwhile.
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return std::unexpected(std::error_code(err == EEXIST ? ENOTDIR : err, std::system_category()));
        }
      }
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return {};
}

std::expected<void, std::error_code> write_file(const std::string& path, std::string_view bytes) {
  return write_to_new_descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), bytes);
}

std::expected<void, std::error_code> create_new_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  auto written = write_to_new_descriptor(fd, bytes);
  // Only a file this call created is removed; when open failed with EEXIST, the file belongs to
  // someone else.
  if (!written && fd >= 0) ::unlink(path.c_str());  // leave no half-written file behind
  return written;
}

std::expected<void, AppendError> append_file(const std::string& path, std::string_view bytes) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (raw < 0) return std::unexpected(AppendError{AppendStep::Open, last_error()});
  Fd file(raw);
  if (auto written = write_all(file.get(), bytes); !written) {
    return std::unexpected(AppendError{AppendStep::Write, written.error()});
  }
  if (auto closed = file.close(); !closed) return std::unexpected(AppendError{AppendStep::Flush, closed.error()});
  return {};
}

std::expected<void, ReplaceError> replace_file(const std::string& path, const std::string& temp_path,
                                               std::string_view bytes, bool no_replace) {
  if (auto written = write_file(temp_path, bytes); !written) {
    return std::unexpected(ReplaceError{ReplaceStep::WriteTemp, written.error()});
  }
  // Starts out as success, so only a failed rename changes it.
  std::expected<void, std::error_code> renamed;
  if (no_replace) {
    renamed = rename_no_replace(temp_path, path);
  } else if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    renamed = std::unexpected(last_error());
  }
  if (!renamed) {
    ::unlink(temp_path.c_str());
    return std::unexpected(ReplaceError{ReplaceStep::Rename, renamed.error()});
  }
  return {};
}

}  // namespace rudivir::nodes::file_io
