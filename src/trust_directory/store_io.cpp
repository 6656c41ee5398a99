/*
 * Turns record ids into checked file names and moves bytes to and from disk with POSIX calls, so
 * that replacing a file shows either its old or its new content. A single write runs through a
 * temporary file, fsync, rename and a directory fsync; a paired write builds on it, storing both
 * contents under ".pending" names before it renames either. The two read functions share one loop
 * that takes over the open descriptor and closes it. Errors come back as values, with errno taken
 * before cleanup can change it. Writers do not take the project lock themselves, so a caller that
 * needs several steps kept together must hold a LockGuard around them.
 */
#include "trust_directory/store_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/unicode_case.h"
#include "core/uuid.h"
#include "core/xml_text.h"
#include "crypto/sha.h"
#include "utf8/utf8.h"

namespace rudivir::trust_directory {
namespace {

TrustDirError invalid(std::string text) { return TrustDirError::of(TrustDirError::Kind::InvalidIdentifier, std::move(text)); }

// fsync on a directory needs a descriptor of the directory itself; an empty parent stands for the
// current directory.
int open_parent_dir(const fs::path& parent) {
  return ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// write may take fewer bytes than asked, so the loop resumes at the first unwritten one: if 6 of
// 10 bytes go out, the next call starts at offset 6 with 4 left.
Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TrustDirError::io_errno(errno));
    }
    // Zero progress with bytes still left would otherwise repeat this loop forever.
    if (n == 0) return std::unexpected(TrustDirError::io("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(TrustDirError::io_errno(errno));
  }
  return {};
}

}  // namespace

// The first failing check picks the message, so the order matters: "../x" is reported as path
// traversal, not as a separator. The ".." test looks anywhere in the id, so "a..b" is refused too.
Status safe_record_path(std::string_view id, std::string_view prefix) {
  if (id.empty()) return std::unexpected(invalid("identifier is empty"));
  if (id.find('\0') != std::string_view::npos) return std::unexpected(invalid("identifier contains null byte"));
  // Built on demand, so an id that passes costs no string. The empty and NUL checks come earlier
  // and leave the id out of their messages.
  auto quoted = [id] {
    std::string text = "identifier '";
    text += id;
    text += '\'';
    return text;
  };
  if (id.find("..") != std::string_view::npos) return std::unexpected(invalid(quoted() + " contains path traversal"));
  if (id.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(invalid(quoted() + " contains path separator"));
  }
  // The character loop would refuse "." as well; this check only gives it a message of its own.
  if (id == ".") return std::unexpected(invalid("identifier is '.'"));
  if (!prefix.empty() && !id.starts_with(prefix)) {
    return std::unexpected(invalid(quoted() + " does not start with expected prefix '" + std::string(prefix) + "'"));
  }
  for (std::size_t i = 0; i < id.size();) {
    const auto byte = static_cast<unsigned char>(id[i]);
    bool ok = false;
    if (byte < 0x80) {  // ASCII needs no Unicode lookup
      ok = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           byte == '-' || byte == '_';
      ++i;
    } else {
      char32_t cp = 0;
      // A length of 0 is treated as undecodable input and refuses the id, so malformed UTF-8 never
      // becomes part of a file name.
      std::size_t len = utf8::decode(id, i, cp);
      ok = len != 0 && core::is_unicode_letter_or_number(cp);
      i += len == 0 ? 1 : len;
    }
    if (!ok) return std::unexpected(invalid(quoted() + " contains invalid characters (allowed: alphanumeric, -, _)"));
  }
  return {};
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
  // A bare "a.json" has no parent path and is refused, while "./a.json" passes.
  if (!path.has_filename() || !path.has_parent_path()) {
    return std::unexpected(TrustDirError::io("path has no parent directory"));
  }
  const fs::path parent = path.parent_path();
  auto uuid = core::Uuid::new_v4();
  if (!uuid) return std::unexpected(TrustDirError::io("could not retrieve random bytes for uuid: " + uuid.error()));
  // The temporary file sits in the target's own directory because rename is atomic only within one
  // file system. Its name does not end in ".json", so a copy left by a crash is not listed as a
  // record.
  std::string tmp_name(1, '.');
  tmp_name += path.filename().string();
  tmp_name += ".tmp.";
  tmp_name += uuid->simple();
  const fs::path tmp = parent / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(TrustDirError::io_errno(errno));
  // The error is built as the argument, before close and unlink run, so they cannot overwrite the
  // errno it reports.
  auto fail = [&](TrustDirError e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // Record files hold signed history and keys: owner-only whatever the umask.
  if (::fchmod(fd, 0600) != 0) return fail(TrustDirError::io_errno(errno));
  if (auto w = write_all(fd, bytes); !w) return fail(w.error());
  // The data must be on disk before the rename: otherwise a power loss could keep the new name but
  // lose the content behind it.
  if (auto s = fsync_retrying(fd); !s) return fail(s.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(TrustDirError::io_errno(errno));
  ::close(fd);
  // The rename itself must survive a power loss, or a reload could see the old tip.
  if (int dfd = open_parent_dir(parent); dfd >= 0) {
    auto synced = fsync_retrying(dfd);
    ::close(dfd);
    // From here on the new content is already in place under `path`, so an error means that its
    // durability is unknown, not that the old file is still there.
    if (!synced) return synced;
  } else {
    return std::unexpected(TrustDirError::io_errno(errno));
  }
  return {};
}

namespace {

// Reads the whole of an open file. A regular file is read in one call sized by its
// length (a short read of a regular file means its end); anything else, or a file
// that grew, is read on until the end. Files are opened non-blocking, so a FIFO planted
// in the store reads as empty (no writer) or fails, and never stalls the reader.
std::expected<std::string, TrustDirError> read_open_file(int fd) {
  std::string out;
  struct stat st{};
  std::size_t want = 16384;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The extra byte lets one call prove the end: a 100-byte file is asked for 101 bytes, and a
  // return of 100 is short, so the loop stops without a second read. A return of 101 means the
  // file grew, and reading goes on in 16384-byte steps.
  if (regular) want = static_cast<std::size_t>(st.st_size) + 1;
  for (;;) {
    const std::size_t have = out.size();
    out.resize(have + want);
    ssize_t n = ::read(fd, out.data() + have, want);
    if (n < 0) {
      out.resize(have);
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(TrustDirError::io_errno(err));
    }
    out.resize(have + static_cast<std::size_t>(n));
    if (n == 0 || (regular && static_cast<std::size_t>(n) < want)) break;
    want = 16384;
  }
  ::close(fd);
  return out;
}

// Takes ownership of `d`. A null `d` is reported through errno, so nothing may run between the
// failed open and this call.
std::expected<std::vector<std::string>, TrustDirError> json_names_of(DIR* d) {
  if (!d) return std::unexpected(TrustDirError::io_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (!entry) break;
    std::string_view name(entry->d_name);
    if (name != "." && name != ".." && has_json_extension(name)) names.emplace_back(name);
  }
  // Saved first because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(TrustDirError::io_errno(err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::expected<std::string, TrustDirError> read_file_nofollow(const fs::path& path) {
  // O_NOFOLLOW guards the last component only; links in the directories above it are still
  // followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(TrustDirError::io_errno(errno));
  return read_open_file(fd);
}

std::expected<RecordDir, TrustDirError> RecordDir::open(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(TrustDirError::io_errno(errno));
  return RecordDir(fd);
}

// The moved-from object is left with -1, so each descriptor is closed once. The self-assignment
// test keeps an object from closing the descriptor it is about to keep.
RecordDir& RecordDir::operator=(RecordDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RecordDir::~RecordDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<std::string>, TrustDirError> RecordDir::json_names() const {
  // The listing gets its own descriptor: closedir closes it, and the reads keep fd_.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(TrustDirError::io_errno(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return std::unexpected(TrustDirError::io_errno(err));
  }
  return json_names_of(d);
}

std::expected<std::string, TrustDirError> RecordDir::read(const std::string& name) const {
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(TrustDirError::io_errno(errno));
  return read_open_file(fd);
}

namespace {
std::atomic<bool> g_pair_crash{false};
}  // namespace

void set_pair_crash_for_testing(bool enabled) { g_pair_crash.store(enabled); }

// The second rename target is the turning point. Before it both old files stand and a failure can
// drop the pending copies; after it the second file is new, and "<first>.pending" holds the only
// copy of the matching first content, so it must not be deleted.
Status atomic_write_pair(const fs::path& first, std::string_view first_bytes, const fs::path& second,
                         std::string_view second_bytes) {
  fs::path first_pending = first;
  first_pending += ".pending";
  fs::path second_pending = second;
  second_pending += ".pending";
  if (auto w = atomic_write(first_pending, first_bytes); !w) return w;
  if (auto w = atomic_write(second_pending, second_bytes); !w) {
    remove_path_best_effort(first_pending);
    return w;
  }
  // Neither target has changed if this fails, so removing both pending copies returns to the old
  // pair.
  if (::rename(second_pending.c_str(), second.c_str()) != 0) {
    auto e = TrustDirError::io_errno(errno);
    remove_path_best_effort(first_pending);
    remove_path_best_effort(second_pending);
    return std::unexpected(std::move(e));
  }
  if (g_pair_crash.load(std::memory_order_relaxed)) ::raise(SIGKILL);
  // Left in place on failure: the next load settles the pair from it.
  if (::rename(first_pending.c_str(), first.c_str()) != 0) return std::unexpected(TrustDirError::io_errno(errno));
  return {};
}

// Closing the descriptor held so far gives up the lock it carried before the other one is taken
// over.
LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockGuard::~LockGuard() {
  if (fd_ >= 0) ::close(fd_);
}

// flock belongs to the open file description, and each call opens its own, so two callers in one
// process exclude each other just as two processes do. The lock file is left in place after
// release: removing it would let a newcomer lock a fresh file of the same name while another still
// holds the old one.
std::expected<LockGuard, TrustDirError> acquire_lock(const fs::path& path, std::chrono::nanoseconds timeout) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(TrustDirError::io_errno(errno));
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockGuard(fd);
    // Tested after the attempt, so a zero timeout still tries once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  double seconds = std::chrono::duration<double>(timeout).count();
  return std::unexpected(TrustDirError::lock_timeout(seconds, path.string()));
}

void remove_path_best_effort(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a directory takes the plain remove
  // branch and its target is left alone.
  auto st = fs::symlink_status(path, ec);
  if (ec) return;
  if (st.type() == fs::file_type::directory) {
    fs::remove_all(path, ec);  // removes links found inside, never what they point to
  } else {
    fs::remove(path, ec);
  }
}

// The comparison is case-sensitive and looks at the last dot only: "a.json" counts, but "a.JSON"
// and "a.json.pending" do not, which keeps pending copies out of the listings.
bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// Judges by name alone, so a subdirectory called "x.json" is counted. An error part way through
// the walk returns the count reached so far.
std::size_t count_json_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_json_extension(it->path().filename().string())) ++count;
  }
  return count;
}

std::string escape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '#' || c == '`' || c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::expected<std::vector<std::string>, TrustDirError> list_json_names(const fs::path& dir) {
  return json_names_of(::opendir(dir.c_str()));
}

std::string html_escape(std::string_view text) {
  std::string out;
  core::append_xml_escaped(out, text, core::XmlApostrophe::NumericEscape);
  return out;
}

// Works on a sorted copy and leaves the caller's list as it is. Duplicates are kept, so {"a", "a"}
// and {"a"} give different digests.
std::string sorted_list_digest(const std::vector<std::string>& texts) {
  std::vector<std::string> sorted = texts;
  std::stable_sort(sorted.begin(), sorted.end());
  std::string joined;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += sorted[i];
  }
  return crypto::sha256_hex(std::string_view(joined));
}

}  // namespace rudivir::trust_directory
