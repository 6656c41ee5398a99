#include "zelk/internal/jsonl_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utf8/utf8.h"

namespace rudivir::zelk::internal {

namespace {

std::string os_error(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> append_jsonl(const std::string& path, std::string_view line) {
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  // The lock goes with the descriptor, on every path.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  std::string buffer;
  buffer.reserve(line.size() + 2);
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    // A crash cut the last append short: the new record starts on its own line.
    if (last != '\n') buffer += '\n';
  }
  buffer += line;
  buffer += '\n';
  if (auto w = write_all(fd.get(), buffer); !w) return w;
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> touch_jsonl(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  return {};
}

namespace {

// The whole file, read straight into one buffer sized from fstat (not mapped:
// a file truncated under a mapping would kill the process).
std::expected<std::string, std::string> read_whole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  std::string content;
  std::size_t used = 0;
  std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  for (;;) {
    if (used == capacity) capacity *= 2;
    content.resize_and_overwrite(capacity, [](char*, std::size_t n) { return n; });
    ssize_t n = ::read(fd.get(), content.data() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

}  // namespace

std::expected<void, std::string> for_each_jsonl_line(const std::string& path,
                                                     const std::function<bool(std::string_view)>& line_fn,
                                                     const std::function<void(std::size_t)>& lines_hint) {
  auto whole = read_whole(path);
  if (!whole) return std::unexpected(std::move(whole.error()));
  const std::string_view content = *whole;
  // Every line is checked before any is handed on, so a bad byte anywhere fails the read.
  if (!utf8::is_valid(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (lines_hint) lines_hint(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? content.size() : end;
    std::string_view line = content.substr(start, stop - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line_fn(line)) break;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::expected<void, std::string> tighten_to_owner_only(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace rudivir::zelk::internal
