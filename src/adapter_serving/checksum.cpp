/*
 * Computes the SHA-256 of a file and compares its hexadecimal form with an expected digest.
 * validate_checksum awaits compute_file_checksum, which runs file_checksum_blocking on the
 * blocking pool, and failures travel back up as EngineError values.
 */
#include "adapter_serving/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/async/blocking_pool.h"
#include "core/log.h"
#include "core/os_error_text.h"
#include "crypto/hex.h"
#include "crypto/sha.h"

namespace rudivir::adapter_serving {
namespace {

constexpr const char* kTarget = "rudivir_align_serving::adapter::checksum";

std::unexpected<EngineError> io_error(std::string text) {
  return std::unexpected(EngineError::of(EngineErrorKind::Io, std::move(text)));
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, EngineError> file_checksum_blocking(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe for reading would wait for a writer, and the file
  // type test below would not be reached.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return io_error(core::os_error_text(errno));
  struct stat st {};
  // The open descriptor is examined instead of the path, so the file tested is the one read below,
  // even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return io_error(core::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return io_error("not a regular file");
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChecksumChunkBytes);
  crypto::Sha256Hasher hasher;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kChecksumChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(core::os_error_text(errno));
    }
    if (n == 0) break;
    // A read may deliver fewer bytes than requested, so only the first n bytes of the buffer are
    // hashed; the rest may be left from an earlier round.
    hasher.update(crypto::ByteView(buffer.get(), static_cast<std::size_t>(n)));
  }
  const auto digest = hasher.finish();
  std::string hex = crypto::hex_encode(crypto::ByteView(digest.data(), digest.size()));
  core::log_event(core::LogLevel::Debug, kTarget, "computed file checksum", {{"path", path}, {"sha256", hex}});
  return hex;
}

boost::asio::awaitable<std::expected<std::string, EngineError>> compute_file_checksum(std::string path) {
  auto pending = core::async::run_blocking([path = std::move(path)] { return file_checksum_blocking(path); });
  auto done = co_await std::move(pending);
  // Two results are nested here: done carries a failure of the pool run itself, reported as Io,
  // while the value inside it is the checksum or the error from reading the file.
  if (!done) co_return io_error(std::string(done.error().message()));
  co_return std::move(*done);
}

boost::asio::awaitable<std::expected<void, EngineError>> validate_checksum(std::string path, std::string expected) {
  if (expected.empty()) {
    core::log_event(core::LogLevel::Debug, kTarget, "no expected checksum provided, skipping validation",
                    {{"path", path}});
    co_return std::expected<void, EngineError>{};
  }
  // The path is copied into the call because the mismatch text and the log entry below still use
  // it.
  auto computed = co_await compute_file_checksum(path);
  if (!computed) co_return std::unexpected(std::move(computed.error()));
  if (*computed != expected) {
    co_return std::unexpected(EngineError::of(
        EngineErrorKind::AdapterLoadFailed,
        "checksum mismatch for " + path + ": expected " + expected + ", got " + *computed));
  }
  core::log_event(core::LogLevel::Debug, kTarget, "checksum validated", {{"path", path}});
  co_return std::expected<void, EngineError>{};
}

}  // namespace rudivir::adapter_serving
