/*
 * Keeps trust state either in memory or on disk. The memory store guards each of its two lists
 * with an async lock of its own. The filesystem store seals keys with a passphrase and replaces a
 * key file by writing a temporary one, flushing it and renaming it, while readers take a shared
 * lock on the file they opened. Key calls block the calling thread; counting blocks is handed to
 * the blocking pool.
 */
#include "qorv/trust_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking_pool.h"
#include "core/durability/durability_error.h"
#include "crypto/wipe.h"
#include "crypto/hex.h"
#include "crypto/random.h"
#include "qorv/age_file.h"
#include "qorv/store_paths.h"

namespace rudivir::qorv {

namespace {

// Turns a failed lock into a store error, so callers of the memory store meet one error type.
QorvError lock_failed(const core::async::AsyncError& e) { return QorvError::store_error(std::string(e.message())); }

}  // namespace

// Blocks and delegations are locked apart, so adding one kind does not wait for work on the other.
MemoryTrustStore::MemoryTrustStore()
    : blocks_(std::make_shared<Guarded<TrustBlock>>()), delegations_(std::make_shared<Guarded<DelegationRecord>>()) {}

boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> MemoryTrustStore::block_count() {
  auto guard = co_await blocks_->lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  // The size is read while guard is still held; guard goes only when the coroutine body ends.
  co_return blocks_->items.size();
}

boost::asio::awaitable<std::expected<void, QorvError>> MemoryTrustStore::add_block(TrustBlock block) {
  auto guard = co_await blocks_->lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  blocks_->items.push_back(std::move(block));
  co_return std::expected<void, QorvError>{};
}

boost::asio::awaitable<std::expected<void, QorvError>> MemoryTrustStore::add_delegation(DelegationRecord record) {
  auto guard = co_await delegations_->lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  delegations_->items.push_back(std::move(record));
  co_return std::expected<void, QorvError>{};
}

boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> MemoryTrustStore::delegation_count() {
  auto guard = co_await delegations_->lock.lock();
  if (!guard) co_return std::unexpected(lock_failed(guard.error()));
  co_return delegations_->items.size();
}

std::expected<std::shared_ptr<FilesystemStore>, QorvError> FilesystemStore::create(std::filesystem::path base_dir,
                                                                                 std::string passphrase) {
  // The base directory goes first, since the other three are made inside it.
  for (const char* sub : {"", "chain", "delegations", "keys"}) {
    if (auto ok = ensure_private_dir(*sub ? base_dir / sub : base_dir); !ok) {
      // No store exists yet whose destructor would wipe the passphrase, so it is done here.
      crypto::secure_wipe(passphrase);
      return std::unexpected(ok.error());
    }
  }
  // Uses new because make_shared cannot reach the private constructor.
  return std::shared_ptr<FilesystemStore>(new FilesystemStore(std::move(base_dir), std::move(passphrase)));
}

FilesystemStore::~FilesystemStore() { crypto::secure_wipe(passphrase_); }

namespace {

std::string errno_text(int error) { return core::os_error_text(std::error_code(error, std::system_category())); }

// Closes a descriptor on every path out.
struct Fd {
  // -1 means nothing to close. Do not copy an Fd: both copies would close the same descriptor.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::filesystem::path, QorvError> key_path(const std::filesystem::path& base, std::string_view key_id) {
  if (auto ok = validate_store_id(key_id); !ok) return std::unexpected(ok.error());
  std::string name(key_id);
  name += ".key.age";
  return resolve_within(base, "keys", name);
}

}  // namespace

std::expected<void, QorvError> FilesystemStore::store_key(std::string_view key_id, crypto::ByteView key) {
  auto path = key_path(base_, key_id);
  if (!path) return std::unexpected(path.error());
  const std::string final_name = path->filename().string();
  // O_NOFOLLOW refuses a symbolic link in place of the keys directory. The later openat, renameat
  // and unlinkat calls go through this descriptor, so they stay in the same directory even if its
  // path is replaced meanwhile.
  Fd dir{::open(path->parent_path().c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    return std::unexpected(QorvError::store_error(
        fmt::format("failed to open file {}: {}", path->string(), errno_text(errno))));
  }
  // Eight bytes become 16 hex digits, which makes a temporary name of 21 characters.
  std::array<std::uint8_t, 8> tag{};
  if (!crypto::random_bytes(tag)) return std::unexpected(QorvError::store_error("random source failed"));
  // A name of its own fixed length, not the key's name with a suffix: every identifier
  // whose key file name fits the directory must fit its temporary file as well. The leading
  // dot keeps it apart from key files, whose identifiers never start with one.
  const std::string temp_name = ".tmp-" + crypto::hex_encode(crypto::ByteView(tag));
  // O_EXCL makes a name that already exists an error, so another writer's temporary file is not
  // overwritten.
  Fd file{::openat(dir.fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) {
    return std::unexpected(QorvError::store_error(
        fmt::format("failed to open file {}: {}", (path->parent_path() / temp_name).string(), errno_text(errno))));
  }
  // Anything that fails from here on removes the new file; the old key is untouched.
  auto abandon = [&](std::string text) {
    ::unlinkat(dir.fd, temp_name.c_str(), 0);
    return std::unexpected(QorvError::store_error(std::move(text)));
  };
  // The lock belongs to the open file and survives the rename. A load_key that opens the new file
  // early therefore waits until this call unlocks or closes it.
  if (::flock(file.fd, LOCK_EX) != 0) return abandon(fmt::format("failed to lock key file: {}", errno_text(errno)));
  auto sealed = age_encrypt(key, passphrase_);
  if (!sealed) return abandon(fmt::format("age encryption write failed: {}", sealed.error().message));
  std::size_t written = 0;
  // write may take only part of the data, so the loop goes on from the bytes already written. A
  // return of 0 is reported as EIO, since retrying it could loop forever.
  while (written < sealed->size()) {
    const ssize_t n = ::write(file.fd, sealed->data() + written, sealed->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(fmt::format("failed to write key file: {}", errno_text(n < 0 ? errno : EIO)));
    written += static_cast<std::size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave the final name on content that
  // never reached the disk.
  if (::fsync(file.fd) != 0) return abandon(fmt::format("failed to flush key file: {}", errno_text(errno)));
  // The rename replaces the old file in one step, so a reader opens either the old key or the new
  // one.
  if (::renameat(dir.fd, temp_name.c_str(), dir.fd, final_name.c_str()) != 0) {
    return abandon(fmt::format("failed to write key file: {}", errno_text(errno)));
  }
  // Makes the changed directory entry durable too. The temporary name is gone by now, so abandon
  // has nothing left to remove, and an error from here on comes back with the new key in place.
  if (::fsync(dir.fd) != 0) {
    return std::unexpected(QorvError::store_error(fmt::format("failed to flush key file: {}", errno_text(errno))));
  }
  // Closing would release the lock as well, but without a way to report failure.
  if (::flock(file.fd, LOCK_UN) != 0) {
    return std::unexpected(QorvError::store_error(fmt::format("failed to unlock key file: {}", errno_text(errno))));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, QorvError> FilesystemStore::load_key(std::string_view key_id) {
  auto path = key_path(base_, key_id);
  if (!path) return std::unexpected(path.error());
  Fd dir{::open(path->parent_path().c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  // Non-blocking: opening a named pipe would otherwise wait for a writer.
  Fd file{dir.fd < 0 ? -1
                     : ::openat(dir.fd, path->filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  // If the directory did not open, file.fd is -1 and errno still holds that error, so one check
  // covers both opens.
  if (file.fd < 0) {
    return std::unexpected(QorvError::store_error(fmt::format("failed to open key file: {}", errno_text(errno))));
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the type and size checks concern the very file that is
  // read below.
  if (::fstat(file.fd, &st) != 0) {
    return std::unexpected(QorvError::store_error(fmt::format("failed to read key file: {}", errno_text(errno))));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(QorvError::store_error("key file is not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileBytes) {
    return std::unexpected(QorvError::store_error(fmt::format("key file is larger than {} bytes", kMaxKeyFileBytes)));
  }
  // Waits while store_key still holds its exclusive lock on this file.
  if (::flock(file.fd, LOCK_SH) != 0) {
    return std::unexpected(QorvError::store_error(fmt::format("failed to lock key file: {}", errno_text(errno))));
  }
  std::vector<std::uint8_t> content;
  std::array<std::uint8_t, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(QorvError::store_error(fmt::format("failed to read key file: {}", errno_text(errno))));
    }
    if (n == 0) break;
    content.insert(content.end(), buffer.begin(), buffer.begin() + n);
    // The limit is tested after each chunk, so content holds at most 65536 + 8192 bytes before the
    // refusal.
    if (content.size() > kMaxKeyFileBytes) {  // grown since it was checked
      return std::unexpected(QorvError::store_error(fmt::format("key file is larger than {} bytes", kMaxKeyFileBytes)));
    }
  }
  if (::flock(file.fd, LOCK_UN) != 0) {
    return std::unexpected(QorvError::store_error(fmt::format("failed to unlock key file: {}", errno_text(errno))));
  }
  // Runs after the unlock: the bytes are in memory, and the costly scrypt step need not hold up
  // the lock.
  auto plain = age_decrypt(content, passphrase_, kAgeScryptLogN);
  if (!plain) {
    const char* prefix = plain.error().stage == AgeError::Stage::Header    ? "age decryption init failed: "
                         : plain.error().stage == AgeError::Stage::Decrypt ? "age decryption failed: "
                                                                           : "age decryption read failed: ";
    std::string text = prefix;
    text += plain.error().message;
    return std::unexpected(QorvError::store_error(std::move(text)));
  }
  return std::move(*plain);
}

std::expected<std::uint64_t, QorvError> count_json_entries(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  // A directory whose status cannot be read counts as empty, just like an absent one; errors are
  // reported from opening it onwards.
  if (ec || !fs::exists(status)) return 0;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(
        QorvError::store_error(fmt::format("failed to read dir {}: {}", dir.string(), core::os_error_text(ec))));
  }
  std::uint64_t count = 0;
  // When increment fails the iterator becomes the end iterator, and the check after the loop tells
  // that from a normal end. Only names are looked at: "a.json" counts, "a.JSON" does not, and the
  // entry's type is not examined.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // ".json" alone has no extension; the match is exact and case-sensitive.
    if ((dir / it->path().filename()).extension() == ".json") ++count;
  }
  if (ec) {
    return std::unexpected(QorvError::store_error(fmt::format("failed to read dir entry: {}", core::os_error_text(ec))));
  }
  return count;
}

boost::asio::awaitable<std::expected<std::uint64_t, QorvError>> FilesystemStore::block_count() {
  // The lambda owns its copy of the path, so the pooled work does not touch the store object.
  auto pending = core::async::run_blocking([dir = base_ / "chain"] { return count_json_entries(dir); });
  auto result = co_await std::move(pending);
  // Two results are nested: the outer one says whether the task ran, the inner one carries the
  // count or its error.
  if (!result) {
    co_return std::unexpected(QorvError::store_error(fmt::format("task join failed: {}", result.error().message())));
  }
  co_return std::move(*result);
}

}  // namespace rudivir::qorv
