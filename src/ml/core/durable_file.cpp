#include "ml/core/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/debug_text.h"
#include "core/file_read.h"
#include "crypto/random.h"
#include "ml/core/large_buffers.h"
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
  const std::span<const std::uint8_t> parts[] = {bytes};
  return write_all(fd, parts);
}

int write_all(int fd, ByteParts parts) noexcept {
  std::array<iovec, 64> batch;
  std::size_t next = 0;   // the first part not yet wholly written
  std::size_t skip = 0;   // bytes of parts[next] already written
  for (;;) {
    std::size_t count = 0;
    for (std::size_t i = next; i < parts.size() && count < batch.size(); ++i) {
      const std::span<const std::uint8_t> part = i == next ? parts[i].subspan(skip) : parts[i];
      if (part.empty()) continue;
      batch[count++] = {const_cast<std::uint8_t*>(part.data()), part.size()};
    }
    if (count == 0) return 0;
    const ssize_t n = ::writev(fd, batch.data(), static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Step past what went out: whole parts, then into the part cut short.
    auto left = static_cast<std::size_t>(n);
    while (next < parts.size() && left >= parts[next].size() - skip) {
      left -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
}

namespace {

// Descriptors handed to the flushing threads together, with a result slot each.
struct FlushBatch {
  std::span<const int> fds;
  std::span<int> errors;
  std::size_t left = 0;  // handed over and not yet flushed; guarded by the threads' mutex
  // When set, what runs for each index instead of a flush of fds[index]: 0 or an
  // errno value.
  int (*work)(void* context, std::size_t index) noexcept = nullptr;
  void* context = nullptr;
};

// Threads that flush descriptors handed over by fsync_all,
// started when first needed and kept for the process (waiting costs nothing), so
// a save does not start and end a thread per descriptor. A forked child gets its
// own set: the parent's threads do not exist there, and its lock may have been held.
class Flushers {
 public:
  pid_t owner() const noexcept { return owner_; }

  // Hands fds[i] for every i >= first to the threads.
  void start(FlushBatch& batch, std::size_t first) {
    {
      std::unique_lock lock(mutex_);
      batch.left = batch.fds.size() - first;
      for (std::size_t i = first; i < batch.fds.size(); ++i) queue_.push_back({&batch, i});
      while (threads_ < std::min(kMaxThreads, queue_.size() + busy_)) {
        try {
          std::thread(&Flushers::serve, this).detach();
        } catch (const std::system_error&) {
          break;  // no thread to spare: the waiting caller takes the rest
        }
        ++threads_;
      }
    }
    work_.notify_all();
  }

  // Returns when every descriptor handed over in `batch` is flushed, each result
  // in its slot. Whatever no thread has taken yet, the caller flushes itself.
  void wait(FlushBatch& batch) {
    for (;;) {
      std::unique_lock lock(mutex_);
      auto mine = std::find_if(queue_.begin(), queue_.end(), [&](const Job& job) { return job.batch == &batch; });
      if (mine == queue_.end()) {
        done_.wait(lock, [&] { return batch.left == 0; });
        return;
      }
      const Job job = *mine;
      queue_.erase(mine);
      lock.unlock();
      finish(job, run(job));
    }
  }

  // Flushes fds[i] for every i >= 1 on the threads and fds[0] on the caller;
  // returns when all are done, each result in `errors`.
  void flush(std::span<const int> fds, std::span<int> errors) {
    FlushBatch batch{fds, errors};
    start(batch, 1);
    errors[0] = flush_one(fds[0]);
    wait(batch);
  }

 private:
  static constexpr std::size_t kMaxThreads = 4;

  struct Job {
    FlushBatch* batch;
    std::size_t index;
  };

  static int flush_one(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
  static int run(const Job& job) {
    const FlushBatch& batch = *job.batch;
    return batch.work != nullptr ? batch.work(batch.context, job.index) : flush_one(batch.fds[job.index]);
  }

  void finish(const Job& job, int error) {
    {
      std::lock_guard lock(mutex_);
      job.batch->errors[job.index] = error;
      --job.batch->left;
    }
    done_.notify_all();
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return !queue_.empty(); });
      const Job job = queue_.front();
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      const int error = run(job);
      lock.lock();
      --busy_;
      lock.unlock();
      finish(job, error);
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job> queue_;       // guarded by mutex_
  std::size_t threads_ = 0;     // guarded by mutex_
  std::size_t busy_ = 0;        // guarded by mutex_
  const pid_t owner_ = ::getpid();
};

// The set of this process. Never destroyed: its threads wait on it until the
// process ends (and a child leaves its parent's copy unused).
Flushers& flushers() {
  static std::atomic<Flushers*> current{nullptr};
  Flushers* found = current.load(std::memory_order_acquire);
  while (found == nullptr || found->owner() != ::getpid()) {
    auto fresh = std::make_unique<Flushers>();
    if (current.compare_exchange_strong(found, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  }
  return *found;
}

}  // namespace

namespace {

// Direct transfers start and end on this boundary, in file and in memory: it
// covers the logical block size of the usual devices.
constexpr std::size_t kDirectAlign = 4096;

bool aligned(off_t offset) { return static_cast<std::size_t>(offset) % kDirectAlign == 0; }

std::size_t to_alignment(off_t offset) {
  return aligned(offset) ? 0 : kDirectAlign - static_cast<std::size_t>(offset) % kDirectAlign;
}

// A regular file open without O_APPEND (whose pwrite ignores the offset) may take
// direct transfers; the flags it was opened with, or -1.
int direct_candidate_flags(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return -1;
  return flags;
}

// Writes all of `bytes` at `offset`; 0 or the errno value (EINVAL from a direct
// write the file system refuses).
int pwrite_all(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) noexcept {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

}  // namespace

namespace internal {

// A pair of aligned buffers of kDirectPiece bytes, given back when the owner goes.
struct PieceBuffers {
  std::uint8_t* data[2] = {nullptr, nullptr};

  bool acquire() noexcept {
    try {
      for (auto*& buffer : data) buffer = static_cast<std::uint8_t*>(large_buffers::acquire(kDirectPiece));
      return true;
    } catch (const std::bad_alloc&) {
      release();
      return false;
    }
  }
  void release() noexcept {
    for (auto*& buffer : data) {
      if (buffer != nullptr) large_buffers::release(buffer, kDirectPiece);
      buffer = nullptr;
    }
  }
  ~PieceBuffers() { release(); }
};

// One piece moving between a buffer and the file on the flushing threads while the
// caller fills or empties the other buffer.
struct PieceTransfer {
  enum class Kind : std::uint8_t { Write, Read };

  int fd = -1;
  Kind kind = Kind::Write;
  std::uint8_t* buffer = nullptr;
  std::size_t size = 0;
  off_t offset = 0;
  std::size_t done = 0;  // bytes moved
  int error = 0;
  bool pending = false;
  Flushers* threads = nullptr;
  FlushBatch batch;

  static int work(void* context, std::size_t) noexcept {
    auto& t = *static_cast<PieceTransfer*>(context);
    if (t.kind == Kind::Read) {
      return core::read_up_to(t.fd, static_cast<std::uint64_t>(t.offset), t.buffer, t.size, t.done);
    }
    const int error = pwrite_all(t.fd, t.buffer, t.size, t.offset);
    t.done = error == 0 ? t.size : 0;
    return error;
  }

  void start(Kind how, int file, std::uint8_t* bytes, std::size_t count, off_t at) {
    fd = file, kind = how, buffer = bytes, size = count, offset = at, done = 0, error = 0;
    batch = FlushBatch{std::span<const int>(&fd, 1), std::span<int>(&error, 1), 0, &PieceTransfer::work, this};
    threads = &flushers();
    pending = true;
    threads->start(batch, 0);
  }
  // 0 or the errno value of the piece started last (0 when none is pending).
  int wait() noexcept {
    if (!pending) return 0;
    threads->wait(batch);
    pending = false;
    return error;
  }
  ~PieceTransfer() { (void)wait(); }
};

}  // namespace internal

using internal::PieceBuffers;
using internal::PieceTransfer;

FlushedFileStream::FlushedFileStream(int fd, std::size_t total) noexcept : fd_(fd) {
  if (total < kDirectFrom) return;
  flags_ = direct_candidate_flags(fd);
  if (flags_ < 0) return;
  offset_ = ::lseek(fd, 0, SEEK_CUR);
  if (offset_ < 0) return;
  std::unique_ptr<PieceBuffers> buffers(new (std::nothrow) PieceBuffers);
  std::unique_ptr<PieceTransfer> transfer(new (std::nothrow) PieceTransfer);
  if (!buffers || !transfer || !buffers->acquire()) return;  // ordinary writes need no buffers
  // The bytes up to the first aligned offset are held like the rest and go out
  // through the page cache with the first piece.
  if (::fcntl(fd, F_SETFL, flags_ | O_DIRECT) != 0) return;
  direct_ = true;
  buffers_ = std::move(buffers);
  transfer_ = std::move(transfer);
}

FlushedFileStream::~FlushedFileStream() {
  if (buffers_) (void)finish();
}

void FlushedFileStream::end_direct() noexcept {
  if (direct_) (void)::fcntl(fd_, F_SETFL, flags_);
  direct_ = false;
}

// Waits for the piece on its way to the disk; one the file system refused to take
// directly is written the ordinary way from its buffer, still intact.
int FlushedFileStream::settle() noexcept {
  const int error = transfer_->wait();
  if (error != EINVAL || !direct_) return error;
  end_direct();
  return pwrite_all(fd_, transfer_->buffer, transfer_->size, transfer_->offset);
}

// Writes the held bytes: a lead before the first aligned offset through the page
// cache, the aligned middle straight to the disk on a flushing thread (the bytes
// after it move to the other buffer, which the caller fills meanwhile) and, when
// `last`, the unaligned tail through the page cache.
int FlushedFileStream::write_held(bool last) noexcept {
  std::uint8_t* buffer = buffers_->data[current_];
  std::size_t done = 0;
  if (const std::size_t lead = std::min(to_alignment(offset_), held_); lead > 0 && direct_) {
    // Only the first piece has a lead: no piece is on its way yet.
    (void)::fcntl(fd_, F_SETFL, flags_);
    if (int error = pwrite_all(fd_, buffer, lead, offset_); error != 0) return error;
    if (::fcntl(fd_, F_SETFL, flags_ | O_DIRECT) != 0) direct_ = false;
    done = lead;
  }
  const std::size_t middle = direct_ ? (held_ - done) / kDirectAlign * kDirectAlign : 0;
  if (middle > 0) {
    // Direct transfers start at an aligned address: the buffer's own start.
    if (done > 0) std::memmove(buffer, buffer + done, held_ - done);
    offset_ += static_cast<off_t>(done);
    held_ -= done;
    done = 0;
    if (int error = settle(); error != 0) return error;
    transfer_->start(PieceTransfer::Kind::Write, fd_, buffer, middle, offset_);
    current_ ^= 1;
    std::memcpy(buffers_->data[current_], buffer + middle, held_ - middle);
    offset_ += static_cast<off_t>(middle);
    held_ -= middle;
    if (!last) return 0;
    buffer = buffers_->data[current_];
  }
  if (last || !direct_) {
    // The tail, or everything once direct writes are refused.
    if (int error = settle(); error != 0) return error;
    end_direct();
    if (int error = pwrite_all(fd_, buffer + done, held_ - done, offset_ + static_cast<off_t>(done)); error != 0) {
      return error;
    }
    done = held_;
  }
  offset_ += static_cast<off_t>(done);
  std::memmove(buffer, buffer + done, held_ - done);
  held_ -= done;
  return 0;
}

int FlushedFileStream::append(std::span<const std::uint8_t> bytes) noexcept {
  if (error_ != 0) return error_;
  if (!buffers_) return error_ = write_all(fd_, bytes);
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kDirectPiece - held_);
    std::memcpy(buffers_->data[current_] + held_, bytes.data(), take);
    held_ += take;
    bytes = bytes.subspan(take);
    if (held_ == kDirectPiece) {
      if ((error_ = write_held(false)) != 0) return error_;
    }
  }
  return 0;
}

int FlushedFileStream::finish() noexcept {
  if (!buffers_) return error_;
  if (error_ == 0) error_ = write_held(true);
  const int pending = settle();
  if (error_ == 0) error_ = pending;
  end_direct();
  if (error_ == 0 && ::lseek(fd_, offset_, SEEK_SET) < 0) error_ = errno;
  transfer_.reset();
  buffers_.reset();
  return error_;
}

int write_all_for_flush(int fd, ByteParts parts) noexcept {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  if (total < kDirectFrom) return write_all(fd, parts);
  FlushedFileStream stream(fd, total);
  for (const auto& part : parts) {
    if (int error = stream.append(part); error != 0) return error;
  }
  return stream.finish();
}

namespace {

// Reads whole aligned pieces of `out` from `offset` on straight from the disk, one
// on its way on a flushing thread while the caller copies the one before it into
// place: the count read (short at the end of the file, or where the file system
// refused a direct read: the rest is then left to the caller), or the errno value.
std::expected<std::size_t, int> read_pieces_directly(int fd, off_t offset, std::span<std::uint8_t> out,
                                                     PieceBuffers& buffers) noexcept {
  PieceTransfer transfer;
  std::size_t got = 0, asked = 0;
  int current = 0;
  auto next_piece = [&](int buffer) {
    const std::size_t want = std::min(kDirectPiece, (out.size() - asked) / kDirectAlign * kDirectAlign);
    if (want == 0) return false;
    transfer.start(PieceTransfer::Kind::Read, fd, buffers.data[buffer], want, offset + static_cast<off_t>(asked));
    asked += want;
    return true;
  };
  if (!next_piece(current)) return got;
  for (;;) {
    const int error = transfer.wait();
    if (error == EINVAL) return got;  // refused: the rest the ordinary way
    if (error != 0) return std::unexpected(error);
    const std::size_t n = transfer.done;
    const bool whole = n == transfer.size;
    const bool more = whole && next_piece(current ^ 1);
    std::memcpy(out.data() + got, buffers.data[current], n);
    got += n;
    if (!more) return got;
    current ^= 1;
  }
}

}  // namespace

std::expected<std::size_t, int> read_all_at(int fd, off_t offset, std::span<std::uint8_t> out) noexcept {
  std::size_t got = 0;
  // Ordinary reads of up to `size` bytes at the current place; false at the end of the file.
  auto read_plain = [&](std::size_t size) -> std::expected<bool, int> {
    std::size_t done = 0;
    if (int error = core::read_up_to(fd, static_cast<std::uint64_t>(offset) + got, out.data() + got, size, done);
        error != 0) {
      return std::unexpected(error);
    }
    got += done;
    return done == size;
  };
  if (out.size() >= kDirectFrom) {
    // What the page cache holds first, without waiting for the disk.
    for (;;) {
      iovec v{out.data() + got, out.size() - got};
      const ssize_t n = ::preadv2(fd, &v, 1, offset + static_cast<off_t>(got), RWF_NOWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        if (got == out.size()) return got;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // not cached (EAGAIN), not supported, or the end of the file
    }
    const int flags = direct_candidate_flags(fd);
    PieceBuffers buffers;
    if (flags >= 0 && buffers.acquire()) {
      // Up to an aligned file offset the ordinary way, then the aligned pieces.
      auto lead = read_plain(std::min(to_alignment(offset + static_cast<off_t>(got)), out.size() - got));
      if (!lead) return std::unexpected(lead.error());
      if (*lead && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
        auto pieces = read_pieces_directly(fd, offset + static_cast<off_t>(got), out.subspan(got), buffers);
        (void)::fcntl(fd, F_SETFL, flags);
        if (!pieces) return std::unexpected(pieces.error());
        got += *pieces;
      }
    }
  }
  auto rest = read_plain(out.size() - got);
  if (!rest) return std::unexpected(rest.error());
  return got;
}

int fsync_all(std::span<const int> fds) {
  if (fds.empty()) return 0;
  std::vector<int> errors(fds.size(), 0);
  if (fds.size() == 1) {
    errors[0] = ::fsync(fds[0]) == 0 ? 0 : errno;
  } else {
    flushers().flush(fds, errors);
  }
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

std::expected<StagedFile, MlError> StagedFile::write(int dir_fd, const std::filesystem::path& dir, ByteParts parts,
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
  StagedFile staged(dir_fd, dir, std::move(temporary), raw_fd);
  if (int error = write_all_for_flush(raw_fd, parts); error != 0) return std::unexpected(MlError::io(errno_code(error)));
  return staged;
}

StagedFile::StagedFile(int dir_fd, std::filesystem::path dir, std::string temporary, int fd) noexcept
    : dir_fd_(dir_fd), dir_(std::move(dir)), temporary_(std::move(temporary)), fd_(fd) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      dir_(std::move(other.dir_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_.release()),
      published_(other.published_) {
  other.published_ = true;  // nothing left for the moved-from object to remove
}

StagedFile::~StagedFile() {
  fd_.reset();
  if (!published_) ::unlinkat(dir_fd_, temporary_.c_str(), 0);
}

std::expected<void, MlError> StagedFile::publish(std::string_view name, Publish publish) {
  if (fd_.get() >= 0 && fd_.close() != 0) return std::unexpected(MlError::io(errno_code(errno)));
  internal::run_before_publish_hook();
  const std::string target(name);
  const int renamed = publish == Publish::NoReplace
                          ? ::renameat2(dir_fd_, temporary_.c_str(), dir_fd_, target.c_str(), RENAME_NOREPLACE)
                          : ::renameat(dir_fd_, temporary_.c_str(), dir_fd_, target.c_str());
  if (renamed != 0) {
    const std::error_code code = errno_code(errno);
    if (code == std::errc::file_exists) return std::unexpected(io_at(code.value(), dir_ / target));
    return std::unexpected(MlError::io(code, "persist failed: failed to persist temporary file: " + code.message()));
  }
  published_ = true;
  return {};
}

std::expected<void, MlError> write_file_durably_at(int dir_fd, const std::filesystem::path& dir,
                                                   std::string_view name, ByteParts parts,
                                                   const DurableWrite& options) {
  auto staged = StagedFile::write(dir_fd, dir, parts, options);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // Flushed before the rename, so a crash never leaves the target naming a file
  // whose content had not reached the disk.
  if (options.sync_data && ::fsync(staged->fd()) != 0) return std::unexpected(MlError::io(errno_code(errno)));
  if (auto published = staged->publish(name, options.publish); !published) return published;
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
