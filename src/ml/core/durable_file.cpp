#include "ml/core/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "core/debug_text.h"
#include "crypto/random.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

constexpr std::size_t kMaxNameAttempts = 65'536;

std::atomic<testing::BeforePublishHook> before_publish_hook{nullptr};

std::error_code errno_code(int error) { return {error, std::system_category()}; }

std::string quoted(const std::filesystem::path& path) { return core::debug_str(path.native()); }

MlError io_at(int error, const std::filesystem::path& path) {
  const std::error_code code = errno_code(error);
  return MlError::io(code, code.message() + " at path " + quoted(path));
}

ChaChaRng& name_generator() {
  thread_local ChaChaRng rng = seeded_rng(std::nullopt, kEstimatorRounds);
  return rng;
}

void reseed_name_generator() {
  std::array<std::uint8_t, 8> seed{};
  if (crypto::random_bytes(std::span<std::uint8_t>(seed))) {
    std::uint64_t s = 0;
    for (std::size_t b = 0; b < 8; ++b) s |= static_cast<std::uint64_t>(seed[b]) << (8 * b);
    name_generator() = ChaChaRng::from_seed(s, kEstimatorRounds);
  }
}

}  // namespace

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_all(std::span<const int> fds) {
  std::vector<int> errors(fds.size(), 0);
  auto flush = [&](std::size_t i) { errors[i] = ::fsync(fds[i]) == 0 ? 0 : errno; };
  std::vector<std::thread> helpers;
  helpers.reserve(fds.size());
  for (std::size_t i = 1; i < fds.size(); ++i) {
    try {
      helpers.emplace_back(flush, i);
    } catch (const std::system_error&) {
      flush(i);  // no thread to spare: this one waits its turn
    }
  }
  if (!fds.empty()) flush(0);
  for (std::thread& helper : helpers) helper.join();
  for (int error : errors) {
    if (error != 0) return error;
  }
  return 0;
}

std::string random_temporary_name(std::string_view prefix) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(prefix);
  for (int i = 0; i < 6; ++i) name += kAlphabet[uniform_below(name_generator(), 62)];
  return name;
}

namespace testing {
BeforePublishHook set_before_publish_hook(BeforePublishHook hook) noexcept {
  return before_publish_hook.exchange(hook);
}
}  // namespace testing

void internal::run_before_publish_hook() noexcept {
  if (auto hook = before_publish_hook.load()) hook();
}

std::expected<void, MlError> write_file_durably_at(int dir_fd, const std::filesystem::path& dir,
                                                   std::string_view name, ByteParts parts,
                                                   const DurableWrite& options) {
  std::string temporary;
  int raw_fd = -1;
  for (std::size_t attempt = 0; raw_fd < 0; ++attempt) {
    if (attempt == kMaxNameAttempts) {
      return std::unexpected(MlError::io(std::make_error_code(std::errc::file_exists),
                                         "too many temporary files exist at path " + quoted(dir)));
    }
    // A clash in the first few names may come from a seed shared with another process.
    if (attempt == 3) reseed_name_generator();
    temporary = random_temporary_name(options.temporary_prefix);
    raw_fd = ::openat(dir_fd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (raw_fd < 0 && errno != EEXIST && errno != EADDRINUSE) return std::unexpected(io_at(errno, dir / temporary));
  }
  UniqueFd fd(raw_fd);
  auto discard = [&](int error, std::string text) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return std::unexpected(MlError::io(errno_code(error), std::move(text)));
  };
  for (std::span<const std::uint8_t> part : parts) {
    if (int error = write_all(fd.get(), part); error != 0) return discard(error, errno_code(error).message());
  }
  // Flushed before the rename, so a crash never leaves the target naming a file
  // whose content had not reached the disk.
  if (options.sync_data && ::fsync(fd.get()) != 0) return discard(errno, errno_code(errno).message());
  if (fd.close() != 0) return discard(errno, errno_code(errno).message());
  internal::run_before_publish_hook();
  const std::string target(name);
  const int renamed = options.publish == Publish::NoReplace
                          ? ::renameat2(dir_fd, temporary.c_str(), dir_fd, target.c_str(), RENAME_NOREPLACE)
                          : ::renameat(dir_fd, temporary.c_str(), dir_fd, target.c_str());
  if (renamed != 0) {
    const int error = errno;
    if (error == EEXIST) return discard(error, errno_code(error).message() + " at path " + quoted(dir / target));
    return discard(error, "persist failed: failed to persist temporary file: " + errno_code(error).message());
  }
  // The rename itself lives in the directory.
  if (options.sync_directory && ::fsync(dir_fd) != 0) return std::unexpected(io_at(errno, dir));
  return {};
}

std::expected<void, MlError> write_file_durably(const std::filesystem::path& target, ByteParts parts,
                                                const DurableWrite& options) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (!dir.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(MlError::io(ec));
    dir = cwd / dir;
  }
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(io_at(errno, dir / random_temporary_name(options.temporary_prefix)));
  return write_file_durably_at(dir_fd.get(), dir, target.filename().native(), parts, options);
}

std::expected<void, MlError> write_file_durably(const std::filesystem::path& target, std::string_view text,
                                                const DurableWrite& options) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const std::span<const std::uint8_t> parts[] = {bytes};
  return write_file_durably(target, parts, options);
}

}  // namespace rudivir::ml
