// Writing and reading model-artifact files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <span>
#include <string>

#include "core/debug_text.h"
#include "core/file_read.h"
#include "crypto/random.h"
#include "ml/core/artifact.h"
#include "ml/core/internal/artifact_head.h"
#include "ml/core/random.h"

namespace rudivir::ml {
namespace {

constexpr std::size_t kMaxNameAttempts = 65'536;
// The first read of a file at load: enough for any head but one with very many feature names.
constexpr std::uint64_t kHeadBlockBytes = 64 << 10;

std::error_code errno_code(int error) { return {error, std::system_category()}; }

std::string quoted(const std::filesystem::path& path) { return core::debug_str(path.native()); }

MlError io_at(int error, const std::filesystem::path& path) {
  const std::error_code code = errno_code(error);
  return MlError::io(code, code.message() + " at path " + quoted(path));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Close reports errors the kernel kept back from write.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Temporary names come from a per-thread generator; it is reseeded from the
// entropy source before the fourth attempt, in case a clash came from a shared seed.
ChaChaRng& name_generator() {
  thread_local ChaChaRng rng = seeded_rng(std::nullopt, kEstimatorRounds);
  return rng;
}

std::string temporary_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[uniform_below(name_generator(), 62)];
  return name;
}

std::expected<std::filesystem::path, MlError> temporary_directory(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (dir.is_absolute()) return dir;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(MlError::io(ec));
  return cwd / dir;
}

struct Temporary {
  std::filesystem::path path;
  int fd;
};

std::expected<Temporary, MlError> create_temporary(const std::filesystem::path& dir) {
  for (std::size_t attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    if (attempt == 3) {
      std::array<std::uint8_t, 8> seed{};
      if (crypto::random_bytes(std::span<std::uint8_t>(seed))) {
        std::uint64_t s = 0;
        for (std::size_t b = 0; b < 8; ++b) s |= static_cast<std::uint64_t>(seed[b]) << (8 * b);
        name_generator() = ChaChaRng::from_seed(s, kEstimatorRounds);
      }
    }
    std::filesystem::path path = dir / temporary_name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Temporary{std::move(path), fd};
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    return std::unexpected(io_at(errno, path));
  }
  return std::unexpected(MlError::io(std::make_error_code(std::errc::file_exists),
                                     "too many temporary files exist at path " + quoted(dir)));
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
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

int sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

}  // namespace

std::expected<void, MlError> save_artifact(const ModelArtifact& artifact, const std::filesystem::path& path) {
  // The model's bytes go from where they lie, after the encoded fields before them.
  const std::vector<std::uint8_t> head = internal::encode_artifact_head(artifact);
  auto dir = temporary_directory(path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto temporary = create_temporary(*dir);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  Fd fd(temporary->fd);
  auto discard = [&](int error, std::string text) {
    ::unlink(temporary->path.c_str());
    return std::unexpected(MlError::io(errno_code(error), std::move(text)));
  };
  for (std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(head), std::span(artifact.model_bytes)})
    if (int error = write_all(fd.get(), part); error != 0) return discard(error, errno_code(error).message());
  // Flushed before the rename, so a crash never leaves the target naming a file
  // whose content had not reached the disk.
  if (::fsync(fd.get()) != 0) return discard(errno, errno_code(errno).message());
  if (fd.close() != 0) return discard(errno, errno_code(errno).message());
  if (::rename(temporary->path.c_str(), path.c_str()) != 0) {
    const int error = errno;
    return discard(error, "persist failed: failed to persist temporary file: " + errno_code(error).message());
  }
  // The rename itself lives in the directory.
  if (int error = sync_directory(*dir); error != 0) return std::unexpected(io_at(error, *dir));
  return {};
}

std::expected<ModelArtifact, MlError> load_artifact(const std::filesystem::path& path) {
  const auto too_large = [](std::uint64_t size) {
    return MlError::invalid_input("model artifact too large: " + std::to_string(size) + " bytes (max " +
                                  std::to_string(kMaxArtifactBytes) + ")");
  };
  // The size is judged before anything is read; the read itself is bounded too, so
  // a file that grows meanwhile cannot take more memory than the limit.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(MlError::io(errno_code(errno)));
  if (S_ISDIR(info.st_mode)) return std::unexpected(MlError::io(errno_code(EISDIR)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(MlError::io(core::not_a_regular_file()));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxArtifactBytes) return std::unexpected(too_large(size));
  if (size < 8) return std::unexpected(MlError::invalid_input("model artifact too small: missing header"));
  // The usual file: its head from a first block, then the model's bytes read straight into
  // their place. Whatever that road cannot settle (a head past the block, a file changed
  // meanwhile, any error) is left to the whole-file read below, whose judgement is final.
  if (auto file = core::RegularFile::open(path.native())) {
    std::vector<std::uint8_t> prefix(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBlockBytes)));
    auto got = file->read_at(0, prefix.data(), prefix.size());
    if (got) {
      auto head = internal::decode_artifact_head(std::span(prefix.data(), *got));
      if (head && head->model_offset <= size && head->model_size <= size - head->model_offset) {
        ModelArtifact& artifact = head->artifact;
        artifact.model_bytes.resize(static_cast<std::size_t>(head->model_size));
        auto body = file->read_at(head->model_offset, artifact.model_bytes.data(), artifact.model_bytes.size());
        if (body && *body == artifact.model_bytes.size()) return std::move(artifact);
      }
    }
  }
  auto bytes = core::read_regular_file(path.native(), kMaxArtifactBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(too_large(kMaxArtifactBytes + 1));
    return std::unexpected(MlError::io(bytes.error()));
  }
  return decode_artifact(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace rudivir::ml
