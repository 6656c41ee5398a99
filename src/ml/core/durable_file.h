// Durable whole-file writes for the ML stores: the bytes go into a fresh
// temporary file beside the target (created exclusively with the given mode,
// never through a symbolic link), which is flushed to stable storage, renamed
// to the target name and followed by a flush of the directory. A reader sees
// the old file or the new one, never a part, and a crash after success keeps the
// new one. A failed write removes its temporary file.
//
// With Publish::NoReplace the rename never replaces anything at the name; a name
// already taken fails with an Io error whose code is std::errc::file_exists (the
// temporary file is removed), which callers use to take the next free name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ml/core/error.h"

namespace rudivir::ml {

enum class Publish : std::uint8_t { Replace, NoReplace };

struct DurableWrite {
  Publish publish = Publish::Replace;
  mode_t mode = 0600;
  // The temporary name is this prefix followed by random characters.
  std::string_view temporary_prefix = ".tmp";
  // Off only when a later durable write in the same directory (or the caller)
  // flushes the directory: the rename is then durable from that flush on.
  bool sync_directory = true;
  // Off only for a file whose readers take a missing, empty or unreadable file for
  // exactly what it holds (a record of defaults): its content may then be lost in a
  // crash, so the write does not wait for it to reach the disk. The rename, and the
  // directory flush, stay as they are.
  bool sync_data = true;
};

using ByteParts = std::span<const std::span<const std::uint8_t>>;

// `dir_fd` is an open directory; `dir` only names it in messages. `name` is one
// plain component.
std::expected<void, MlError> write_file_durably_at(int dir_fd, const std::filesystem::path& dir,
                                                   std::string_view name, ByteParts parts,
                                                   const DurableWrite& options = {});
// The target's directory (the working directory for a bare name) must exist.
std::expected<void, MlError> write_file_durably(const std::filesystem::path& target, ByteParts parts,
                                                const DurableWrite& options = {});
std::expected<void, MlError> write_file_durably(const std::filesystem::path& target, std::string_view text,
                                                const DurableWrite& options = {});

// An owned file descriptor, closed when the owner goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  // Takes `fd`, closing the one held.
  void reset(int fd = -1) noexcept;
  // Closes now and reports what close reports (errors the kernel kept back from write).
  int close() noexcept;
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A file written whole under a fresh temporary name beside its target (created
// exclusively with the options' mode, never through a symbolic link) and not yet
// flushed: the caller flushes fd() as it needs, then publishes. The temporary
// name is removed when the object goes unless a publish succeeded; a failed
// publish keeps it, so the caller may publish under another name.
class StagedFile {
 public:
  // Only `mode` and `temporary_prefix` of the options apply. `dir_fd` stays the
  // caller's and must outlive the object.
  static std::expected<StagedFile, MlError> write(int dir_fd, const std::filesystem::path& dir, ByteParts parts,
                                                  const DurableWrite& options = {});
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Open until the first publish.
  int fd() const noexcept { return fd_.get(); }
  // Closes the file (reporting a write error the kernel kept back), runs the test
  // seam and renames the file to `name` in its directory: with NoReplace a taken
  // name fails with std::errc::file_exists. The directory is not flushed.
  std::expected<void, MlError> publish(std::string_view name, Publish publish);

 private:
  StagedFile(int dir_fd, std::filesystem::path dir, std::string temporary, int fd) noexcept;

  int dir_fd_;
  std::filesystem::path dir_;
  std::string temporary_;
  UniqueFd fd_;
  bool published_ = false;
};

// Writes every byte (retrying short writes and EINTR); 0 or the errno value.
int write_all(int fd, std::span<const std::uint8_t> bytes) noexcept;
// The parts one after another, gathered into as few write calls as the kernel
// takes (one for the usual few parts); 0 or the errno value.
int write_all(int fd, ByteParts parts) noexcept;

// write_all for a regular file that is flushed to stable storage next. A large one
// (kDirectFrom bytes on) goes to the disk straight from two small aligned buffers,
// past the page cache, in pieces of kDirectPiece bytes (one on its way on a
// flushing thread while the next is copied in): the flush that follows then
// waits only for the device, and the write fills no page-cache pages (fresh pages
// cost the kernel a zeroing pass and, in a virtual machine that hands free memory
// back to its host, a fault per page on first touch). Only the bytes before the
// first aligned offset and after the last one go through the page cache. A file
// system that refuses direct writes gets ordinary ones. Durability still comes
// from the flush alone; the descriptor's offset ends after the bytes, as with
// write_all.
inline constexpr std::size_t kDirectFrom = std::size_t{8} << 20;
inline constexpr std::size_t kDirectPiece = std::size_t{8} << 20;
int write_all_for_flush(int fd, ByteParts parts) noexcept;

namespace internal {
struct PieceBuffers;
struct PieceTransfer;
}  // namespace internal

// The same as a stream of appended bytes of a known total, for a caller that
// makes them piece by piece (rows gathered from a strided matrix).
class FlushedFileStream {
 public:
  // `total` is what the appends will add up to; more is written as it comes.
  FlushedFileStream(int fd, std::size_t total) noexcept;
  FlushedFileStream(const FlushedFileStream&) = delete;
  FlushedFileStream& operator=(const FlushedFileStream&) = delete;
  ~FlushedFileStream();
  // 0 or the errno value; after an error every call returns it again.
  int append(std::span<const std::uint8_t> bytes) noexcept;
  // Writes what is still held and leaves the descriptor as it was opened, its
  // offset after the bytes; 0 or the errno value.
  int finish() noexcept;

 private:
  int write_held(bool last) noexcept;
  int settle() noexcept;
  void end_direct() noexcept;

  int fd_;
  int error_ = 0;
  bool direct_ = false;
  int flags_ = 0;
  off_t offset_ = 0;  // file offset of the first held byte
  std::unique_ptr<internal::PieceBuffers> buffers_;
  std::unique_ptr<internal::PieceTransfer> transfer_;
  int current_ = 0;  // the buffer being filled
  std::size_t held_ = 0;
};

// Reads up to out.size() bytes at `offset` (fewer only at the end of the file);
// the count or the errno value. A large range (kDirectFrom bytes on) is taken from
// the page cache as far as it holds the file and read from the disk past it
// through two small aligned buffers (one piece on its way while the one before is
// copied out), so a file written by write_all_for_flush is read without filling the
// page cache either.
std::expected<std::size_t, int> read_all_at(int fd, off_t offset, std::span<std::uint8_t> out) noexcept;

// Flushes every descriptor to stable storage, all at once (the first on the
// calling thread, the others on a few threads kept for the process): the file
// system can then commit them together, where flushes one after another each wait
// for a commit of their own. Returns when every
// flush is done: 0, or the errno value of the first failed one in `fds` order.
int fsync_all(std::span<const int> fds);

// Temporary names of the given prefix and random characters; reseeded from the
// entropy source after a few clashes.
std::string random_temporary_name(std::string_view prefix);

namespace testing {
// A test-only seam: when set, the hook runs after the temporary file was
// written and flushed and before it is renamed (crash tests kill the process
// there). Returns the previous hook.
using BeforePublishHook = void (*)();
BeforePublishHook set_before_publish_hook(BeforePublishHook hook) noexcept;
}  // namespace testing

namespace internal {
void run_before_publish_hook() noexcept;
}  // namespace internal

}  // namespace rudivir::ml
