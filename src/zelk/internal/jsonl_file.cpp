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

constexpr std::size_t kMaxLinesHint = std::size_t{1} << 16;

std::expected<void, std::string> for_each_jsonl_line(const std::string& path,
                                                     const std::function<bool(std::string_view)>& line_fn,
                                                     const std::function<void(std::size_t)>& lines_hint) {
  // Read in blocks that stay in cache while their lines are checked and parsed,
  // rather than the whole file at once (not mapped either: a file truncated under
  // a mapping would kill the process). A line longer than the block grows it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  const auto file_size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  std::string block;
  block.resize_and_overwrite(std::clamp<std::size_t>(file_size + 1, 4096, 256 * 1024),
                             [](char*, std::size_t n) { return n; });
  std::size_t start = 0, have = 0;
  bool stopped = false, hinted = !lines_hint, eof = false;
  // Each line is checked just before it is handed on (a line feed never sits inside
  // a multi-byte sequence, so this equals checking the whole text); after a stop the
  // rest is still checked, so a bad byte anywhere fails the read.
  auto hand_on = [&](std::string_view line, bool ended) -> bool {
    if (!utf8::is_valid(line)) return false;
    if (!hinted) {
      // From the first line's length; an estimate, to reserve. A short first line (a
      // blank one gives one line per byte) must not reserve for the whole file, so the
      // hint is bounded and the reader's vector grows past it as lines arrive.
      lines_hint(std::min<std::size_t>(file_size / (line.size() + 1) + 1, kMaxLinesHint));
      hinted = true;
    }
    if (stopped) return true;
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    stopped = !line_fn(line);
    return true;
  };
  const auto not_utf8 = [] { return std::unexpected(std::string("stream did not contain valid UTF-8")); };
  while (!eof) {
    if (start > 0) {
      std::memmove(block.data(), block.data() + start, have - start);
      have -= start;
      start = 0;
    }
    if (have == block.size()) block.resize_and_overwrite(block.size() * 2, [](char*, std::size_t n) { return n; });
    ssize_t n = ::read(fd.get(), block.data() + have, block.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    eof = n == 0;
    have += static_cast<std::size_t>(n);
    for (;;) {
      const void* feed = std::memchr(block.data() + start, '\n', have - start);
      if (feed == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - block.data());
      if (!hand_on(std::string_view(block.data() + start, end - start), true)) return not_utf8();
      start = end + 1;
    }
  }
  if (start < have && !hand_on(std::string_view(block.data() + start, have - start), false)) return not_utf8();
  return {};
}

std::expected<void, std::string> tighten_to_owner_only(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace rudivir::zelk::internal
