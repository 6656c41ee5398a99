#include "orlan/multipart.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <limits.h>
#include <linux/falloc.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <system_error>
#include <thread>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace rudivir::orlan {

namespace {

using Kind = MultipartExtractError::Kind;

constexpr std::size_t kChunk = 64u << 10;        // the reader hands content over in chunks this long
constexpr std::size_t kPartHeaderLimit = 16u << 10;  // bytes of one part's header block
constexpr std::size_t kPartHeaderLines = 64;          // and its lines

std::string cut_name(std::string_view name) {
  if (name.size() <= 64) return std::string(name);
  std::size_t n = 64;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::string out(name.substr(0, n));
  out += "…(truncated)";
  return out;
}

MultipartExtractError err(Kind kind, std::string text) { return {kind, std::move(text), {}, 0, 0}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Header parameters "; name=value" after the first ";" of a value; values may be quoted.
// A backslash is kept as it is, as browsers send it (they percent-encode quotes instead), so
// a Windows path never loses the separator that the filename check refuses.
std::vector<std::pair<std::string, std::string>> parse_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name(trim(value.substr(i, eq - i)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        v.push_back(value[j++]);
      }
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      v = std::string(trim(value.substr(j, end == std::string_view::npos ? value.npos : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return http::valid_header_name(s);
}

std::optional<std::string> media_type(std::string_view raw) {
  std::string_view v = trim(raw);
  std::string_view type = trim(v.substr(0, v.find(';')));
  std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1)))
    return std::nullopt;
  return std::string(v);
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Spill files whose last holder let go, kept under a hidden name for the next spill to
// write over. A file written anew costs the filesystem a page, its buffers and a block
// reservation per 4 KiB, all freed again by the unlink; a kept file's pages are written in
// place, about half the cost for a 2 MiB upload. Few are kept, none past the spill
// total, and all are removed when the process exits; a forked child leaves its parent's.
//
// A released file leaves its upload name at once; emptying it (or removing it, past the few
// kept) is left to one worker thread, started on the first release, so the holder's thread,
// which may hold the interpreter lock, pays only the rename. The worker waits kGrace first:
// a busy server's next spill writes over the file before then, which both leaves nothing
// of the old upload and spares the emptying. At most kMaxQueued wait: past that a release
// removes its file itself.
class SpareFiles {
 public:
  static SpareFiles& get() {
    // Never destroyed: a holder released late in exit still finds it, closed, and the
    // worker never outlives it.
    static SpareFiles* const spares = [] {
      auto* s = new SpareFiles();
      std::atexit([] { get().close(); });
      ::pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); }, [] { get().after_fork_in_child(); });
      return s;
    }();
    return *spares;
  }

  struct Taken {
    std::string path;
    int fd = -1;
  };

  // A kept file of `dir` under a new upload name, open for writing; none if no kept file is
  // there. One released moments ago and not yet emptied comes first: written over and cut
  // to its new length at once, it needs no emptying, and its pages are still cached.
  std::optional<Taken> take(const std::string& dir) {
    for (;;) {
      std::string spare;
      {
        std::lock_guard lock(mu_);
        if (closed_) return std::nullopt;
        auto waiting = std::find_if(queue_.rbegin(), queue_.rend(), [&](const Released& r) { return r.dir == dir; });
        if (waiting != queue_.rend()) {
          spare = std::move(waiting->path);
          queue_.erase(std::next(waiting).base());
          if (queue_.empty()) settled_.notify_all();
        } else {
          auto it = std::find_if(files_.rbegin(), files_.rend(), [&](const Kept& k) { return k.dir == dir; });
          if (it == files_.rend()) return std::nullopt;
          spare = std::move(it->path);
          files_.erase(std::next(it).base());
        }
      }
      if (auto taken = rename_to_upload_name(dir, spare)) return taken;
    }
  }

  // Takes over the released spill file at `path` in `dir`; false if it does not (then the
  // caller removes it).
  bool give(const std::string& dir, const std::string& path, std::uint64_t size) {
    if (path.size() < 6) return false;
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kMaxQueued) return false;
    if (!worker_started_) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        return false;  // no thread to be had: the caller removes the file
      }
      worker_started_ = true;
    }
    std::string spare = dir + "/.rudivir-orlan-spare-" + path.substr(path.size() - 6);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, spare.c_str(), RENAME_NOREPLACE) != 0) return false;
    // Behind another waiting file, this one is due later: the worker, asleep until the
    // first is due, need not wake for it.
    const bool first = queue_.empty();
    queue_.push_back(Released{dir, std::move(spare), size, std::chrono::steady_clock::now() + kGrace});
    if (first) wake_.notify_one();
    return true;
  }

  // Returns once every file released so far is emptied and kept, or removed.
  void settle() {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [&] { return closed_ || (queue_.empty() && !busy_); });
  }

 private:
  static constexpr std::size_t kMaxFiles = 4;
  static constexpr std::size_t kMaxQueued = 16;
  // How long a released file waits for a spill to write over it before it is emptied.
  static constexpr std::chrono::milliseconds kGrace{20};
  static constexpr std::uint64_t kMaxSize = 17ull << 20;
  struct Kept {
    std::string dir, path;
  };
  struct Released {
    std::string dir, path;
    std::uint64_t size = 0;
    std::chrono::steady_clock::time_point due;  // emptied from then on
  };

  // Moves the kept file `spare` to a new upload name of `dir` (no other file is ever
  // replaced) and opens it; none if it is gone or no longer the file it was.
  static std::optional<Taken> rename_to_upload_name(const std::string& dir, const std::string& spare) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::minstd_rand random{std::random_device{}()};
    std::string path = dir + "/rudivir-orlan-upload-XXXXXX";
    for (int attempt = 0; attempt < 16; ++attempt) {
      for (std::size_t i = path.size() - 6; i < path.size(); ++i) path[i] = kLetters[random() % (sizeof kLetters - 1)];
      if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) continue;
        break;
      }
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid())
        return Taken{std::move(path), fd};
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
      return std::nullopt;
    }
    ::unlink(spare.c_str());
    return std::nullopt;
  }

  // A released upload's bytes leave the kept file: its range turns to zeros, its cached
  // pages go unwritten, while its blocks stay reserved for the next spill. A file that
  // cannot be zeroed is not kept.
  static bool forget_content(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const auto len = static_cast<off_t>(size);
    // tmpfs has no zeroed range, only holes (its pages are freed then, kept blocks or not).
    const bool zeroed = size == 0 || ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, len) == 0 ||
                        (errno == EOPNOTSUPP && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, len) == 0);
    ::close(fd);
    return zeroed;
  }

  // Empties a released file and keeps it, or removes it; called without the lock.
  void finish(const Released& r) {
    const bool zeroed = r.size <= kMaxSize && forget_content(r.path, r.size);
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      // A close meanwhile has removed the file by name already.
      if (closed_) return;
      if (zeroed && files_.size() < kMaxFiles) {
        files_.push_back(Kept{r.dir, r.path});
        kept = true;
      }
    }
    if (!kept) ::unlink(r.path.c_str());
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      if (const auto due = queue_.front().due; std::chrono::steady_clock::now() < due) {
        // Spills may take it meanwhile; the front is looked at again either way.
        wake_.wait_until(lock, due, [&] { return closed_ || queue_.empty() || queue_.front().due != due; });
        continue;
      }
      Released r = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      busy_path_ = r.path;
      lock.unlock();
      finish(r);
      lock.lock();
      busy_ = false;
      busy_path_.clear();
      if (queue_.empty()) settled_.notify_all();
    }
  }

  // The parent's files and worker stay the parent's: the child starts with none.
  void after_fork_in_child() {
    files_.clear();
    queue_.clear();
    busy_ = false;
    busy_path_.clear();
    worker_started_ = false;
    mu_.unlock();
  }

  // At exit: every kept or waiting file goes, the one being emptied too.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const Kept& k : files_) ::unlink(k.path.c_str());
    for (const Released& r : queue_) ::unlink(r.path.c_str());
    if (busy_) ::unlink(busy_path_.c_str());
    files_.clear();
    queue_.clear();
    wake_.notify_all();
    settled_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_, settled_;
  bool closed_ = false;
  bool worker_started_ = false;
  bool busy_ = false;               // the worker is emptying busy_path_
  std::string busy_path_;
  std::vector<Kept> files_;         // emptied, ready for a spill
  std::deque<Released> queue_;      // waiting for the worker
};

}  // namespace

std::string MultipartExtractError::message() const {
  switch (kind) {
    case Kind::InvalidContentType: return "invalid multipart content-type: " + text;
    case Kind::Malformed: return "malformed multipart body: " + text;
    case Kind::UnsafeFilename: return "multipart field " + cut_name(field) + " unsafe filename: " + text;
    case Kind::BodyTooLarge:
      return "multipart body too large: read " + std::to_string(read) + ", limit " + std::to_string(limit);
    case Kind::FieldTooLarge: return "multipart field " + cut_name(field) + " too large: limit " + std::to_string(limit);
    case Kind::TooManyFields: return "multipart too many fields: limit " + std::to_string(limit);
    case Kind::FieldReadFailed: return "multipart field read failed: " + text;
    case Kind::SpillFailed: return "multipart spill failed: " + text;
  }
  return text;
}

OrlanError to_orlan_error(const MultipartExtractError& e) {
  switch (e.kind) {
    case Kind::UnsafeFilename:
      return OrlanError::invalid_input("multipart field " + cut_name(e.field) + " has unsafe filename: " + e.text);
    case Kind::BodyTooLarge:
      return OrlanError::invalid_input("multipart body too large: read " + std::to_string(e.read) +
                                       " bytes, exceeds limit " + std::to_string(e.limit));
    case Kind::FieldTooLarge:
      return OrlanError::invalid_input("multipart field " + cut_name(e.field) +
                                       " too large: exceeds per-field limit " + std::to_string(e.limit));
    case Kind::TooManyFields:
      return OrlanError::invalid_input("multipart body has too many fields: exceeds limit " + std::to_string(e.limit));
    case Kind::SpillFailed: return OrlanError::internal(e.message());
    default: return OrlanError::invalid_input(e.message());
  }
}

std::shared_ptr<UploadContent> UploadContent::in_memory(std::string bytes) {
  std::shared_ptr<UploadContent> c(new UploadContent());
  c->size_ = bytes.size();
  c->bytes_ = std::move(bytes);
  return c;
}

void settle_spill_files() { SpareFiles::get().settle(); }

std::expected<std::shared_ptr<UploadContent>, std::string> UploadContent::spill(std::string_view bytes) {
  return spill(std::span<const std::string_view>(&bytes, 1));
}

std::expected<std::shared_ptr<UploadContent>, std::string> UploadContent::spill(
    std::span<const std::string_view> pieces) {
  std::string dir = temp_dir();
  std::string path;
  int fd = -1;
  // A kept file takes a new upload name (mode 0600 still, made by mkostemp) and is written over.
  bool reused = false;
  if (auto kept = SpareFiles::get().take(dir)) {
    path = std::move(kept->path);
    fd = kept->fd;
    reused = true;
  } else {
    path = dir + "/rudivir-orlan-upload-XXXXXX";
    // O_EXCL, mode 0600; never inherited by a process another thread starts meanwhile, which
    // would keep the removed file's pages alive.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("create temp file: ") + std::strerror(errno));
  }
  // Straight from the pieces the body arrived in, as few system calls as the kernel allows.
  std::vector<iovec> iov;
  std::uint64_t total = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
    total += p.size();
  }
  std::size_t next = 0;
  while (next < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n < 0 ? std::strerror(errno) : "nothing was written";
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected("write temp file: " + why);
    }
    auto left = static_cast<std::size_t>(n);
    while (next < iov.size() && left >= iov[next].iov_len) left -= iov[next++].iov_len;
    if (left > 0) {
      iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + left;
      iov[next].iov_len -= left;
    }
  }
  // What a kept file held past this content goes.
  if (reused && ::ftruncate(fd, static_cast<off_t>(total)) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected("write temp file: " + why);
  }
  if (::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    return std::unexpected("write temp file: " + why);
  }
  std::shared_ptr<UploadContent> c(new UploadContent());
  c->size_ = total;
  c->path_ = std::move(path);
  c->dir_size_ = dir.size();
  c->owner_pid_ = ::getpid();
  return c;
}

UploadContent::~UploadContent() {
  // A forked child's copy of a record leaves the file to the process that wrote it.
  if (path_.empty() || owner_pid_ != ::getpid()) return;
  if (!SpareFiles::get().give(path_.substr(0, dir_size_), path_, size_)) ::unlink(path_.c_str());
}

std::expected<std::string, MultipartExtractError> UploadFile::read() const {
  if (!content) return std::string();
  if (!content->spilled()) return content->bytes();
  int fd = ::open(content->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(err(Kind::FieldReadFailed, std::string("temp file read failed: ") + std::strerror(errno)));
  std::string out(content->size(), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n < 0 ? std::strerror(errno) : "file is shorter than its recorded size";
      ::close(fd);
      return std::unexpected(err(Kind::FieldReadFailed, "temp file read failed: " + why));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

std::optional<std::string> check_multipart_content_type(const http::Headers& headers) {
  auto ct = headers.get("content-type");
  if (!ct) return "missing Content-Type";
  for (char ch : *ct) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "non-ASCII Content-Type";
  }
  std::string lower(*ct);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.starts_with("multipart/form-data")) return "expected multipart/form-data, got " + std::string(*ct);
  if (lower.find("boundary=") == std::string::npos) return "multipart/form-data without boundary";
  return std::nullopt;
}

std::optional<std::string_view> validate_upload_filename(std::string_view f) noexcept {
  if (f.empty()) return "empty filename";
  if (f.find('\0') != std::string_view::npos) return "filename contains NUL byte";
  if (f.find_first_of("/\\") != std::string_view::npos) return "filename contains a path separator";
  if (f == "." || f == "..") return "filename is a path-traversal segment";
  return std::nullopt;
}

namespace {

// The boundary of a checked multipart Content-Type. Errors: InvalidContentType.
std::expected<std::string, MultipartExtractError> boundary_of(const http::Headers& headers) {
  if (auto refused = check_multipart_content_type(headers)) return std::unexpected(err(Kind::InvalidContentType, *refused));
  std::string boundary;
  for (auto& [name, value] : parse_params(*headers.get("content-type")))
    if (name == "boundary") {
      boundary = value;
      break;
    }
  if (boundary.empty() || boundary.size() > 200)
    return std::unexpected(err(Kind::InvalidContentType, "multipart boundary parameter is missing, empty or too long"));
  return boundary;
}

// One part, its content a place in the body.
struct ScannedPart {
  std::string field_name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::size_t content_at = 0, content_size = 0;
};

// Over uploads, whose bytes rarely hold a "\r", memchr to each "\r" and a compare there runs
// at twice memmem's speed or more. The delimiter starts with "\r" and holds no other (header
// values carry no CR), so a failed compare at a "\r" leaves none before the byte it failed
// at: the scan stays linear. Where "\r" comes often (a hostile body), memmem (linear
// two-way, skipping by the needle's length) takes over, as it does for any other needle.
std::size_t find_bytes(std::string_view text, std::string_view needle, std::size_t from) {
  if (from >= text.size() || needle.size() > text.size() - from) return std::string_view::npos;
  const char* const base = text.data();
  const char* p = base + from;
  if (!needle.empty() && needle.front() == '\r' && needle.find('\r', 1) == std::string_view::npos) {
    const char* const start = p;
    const char* const last = base + text.size() - needle.size();  // the last place a match may start
    std::size_t misses = 0;
    while (p <= last) {
      p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(last - p) + 1));
      if (!p) return std::string_view::npos;
      if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0) return static_cast<std::size_t>(p - base);
      ++p;
      if (++misses > 8 + static_cast<std::size_t>(p - start) / 64) break;
    }
    if (p > last) return std::string_view::npos;
  }
  const void* hit = ::memmem(p, static_cast<std::size_t>(base + text.size() - p), needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : std::string_view::npos;
}

// A body held in one piece of memory.
class ContiguousText {
 public:
  explicit ContiguousText(std::string_view text) noexcept : text_(text) {}
  std::size_t size() const noexcept { return text_.size(); }
  char at(std::size_t pos) const noexcept { return text_[pos]; }
  std::string_view view(std::size_t pos, std::size_t n) const { return text_.substr(pos, n); }
  std::size_t find_line_end(std::size_t from) const noexcept { return text_.find("\r\n", from); }
  std::size_t find(std::string_view needle, std::size_t from) const { return find_bytes(text_, needle, from); }
  void slices(std::size_t pos, std::size_t n, std::vector<std::string_view>& out) const {
    out.push_back(text_.substr(pos, n));
  }
  std::string copy(std::size_t pos, std::size_t n) const { return std::string(text_.substr(pos, n)); }

 private:
  std::string_view text_;
};

// A body held in the pieces it arrived in, read as their concatenation without joining them.
// A view that straddles pieces is gathered into a scratch buffer, valid until the next view
// or search; the scanner holds one at a time.
class PiecesText {
 public:
  explicit PiecesText(const std::vector<std::string_view>& pieces) {
    pieces_.reserve(pieces.size());
    starts_.reserve(pieces.size());
    for (std::string_view p : pieces) {
      if (p.empty()) continue;
      pieces_.push_back(p);
      starts_.push_back(size_);
      size_ += p.size();
    }
  }
  std::size_t size() const noexcept { return size_; }
  char at(std::size_t pos) const {
    const std::size_t i = piece_at(pos);
    return pieces_[i][pos - starts_[i]];
  }
  std::string_view view(std::size_t pos, std::size_t n) const {
    n = std::min(n, size_ - pos);
    if (n == 0) return {};
    const std::size_t i = piece_at(pos), off = pos - starts_[i];
    if (off + n <= pieces_[i].size()) return pieces_[i].substr(off, n);
    scratch_.clear();
    for_each_slice(pos, n, [&](std::string_view s) { scratch_.append(s); });
    return scratch_;
  }
  std::size_t find_line_end(std::size_t from) const { return find("\r\n", from); }
  // The first match at or after `from`: inside each piece by memmem, then across the seam to
  // the next piece through a window of needle-length bytes either side of it.
  std::size_t find(std::string_view needle, std::size_t from) const {
    if (from >= size_ || needle.empty()) return std::string_view::npos;
    for (std::size_t i = piece_at(from); i < pieces_.size(); ++i) {
      const std::size_t base = starts_[i];
      const std::size_t off = from > base ? from - base : 0;
      if (std::size_t hit = find_bytes(pieces_[i], needle, off); hit != std::string_view::npos) return base + hit;
      const std::size_t end = base + pieces_[i].size();
      if (end >= size_) break;
      const std::size_t tail = needle.size() - 1;
      const std::size_t at = std::max(from, end > tail ? end - tail : 0);
      std::string_view window = view(at, end - at + tail);
      if (std::size_t hit = find_bytes(window, needle, 0); hit != std::string_view::npos && at + hit < end)
        return at + hit;
    }
    return std::string_view::npos;
  }
  void slices(std::size_t pos, std::size_t n, std::vector<std::string_view>& out) const {
    for_each_slice(pos, n, [&](std::string_view s) { out.push_back(s); });
  }
  std::string copy(std::size_t pos, std::size_t n) const {
    std::string out;
    out.reserve(n);
    for_each_slice(pos, n, [&](std::string_view s) { out.append(s); });
    return out;
  }

 private:
  std::size_t piece_at(std::size_t pos) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) - 1;
  }
  template <typename F>
  void for_each_slice(std::size_t pos, std::size_t n, F&& f) const {
    if (n == 0) return;
    for (std::size_t i = piece_at(pos); i < pieces_.size() && n > 0; ++i) {
      const std::size_t off = pos > starts_[i] ? pos - starts_[i] : 0;
      const std::size_t take = std::min(n, pieces_[i].size() - off);
      if (take > 0) f(pieces_[i].substr(off, take));
      n -= take;
    }
  }

  std::vector<std::string_view> pieces_;  // none empty
  std::vector<std::size_t> starts_;
  std::size_t size_ = 0;
  mutable std::string scratch_;
};

// Walks a multipart body part by part. The body may still be arriving: each call sees all
// of it received so far (a longer view of the same bytes each time) and answers NeedMore
// where it ends inside something; with `complete` the body is whole and an early end is
// malformed. Errors and the order they are found in are the same either way, so a limit
// broken while the body arrives is reported exactly as the whole body would report it.
constexpr std::string_view kHeaderBlockText = "part header block exceeds 16384 bytes or 64 lines";

// Whether an error is the header-block cap, which the watcher refuses like the limits.
bool is_header_block_cap(const MultipartExtractError& e) { return e.kind == Kind::Malformed && e.text == kHeaderBlockText; }

// `Text` is ContiguousText or PiecesText: the body the scanner reads.
template <typename Text>
class MultipartScanner {
 public:
  enum class Step : std::uint8_t { Part, End, NeedMore };

  MultipartScanner(std::string boundary, const MultipartLimits& limits)
      : delim_("\r\n--" + std::move(boundary)), limits_(limits) {}

  std::expected<Step, MultipartExtractError> next(const Text& body, bool complete, ScannedPart& out) {
    if (!opened_) {
      // The first boundary line may open the body directly, without a preceding CRLF.
      const std::string_view first = std::string_view(delim_).substr(2);
      if (body.size() < first.size() && !complete && first.starts_with(body.view(0, body.size()))) return Step::NeedMore;
      if (body.view(0, first.size()) == first) {
        pos_ = first.size();
      } else {
        // The preamble search goes on where the previous read left it.
        std::size_t at = find_delim(body, preamble_to_ > delim_.size() ? preamble_to_ - delim_.size() + 1 : 0);
        if (at == std::string_view::npos) {
          preamble_to_ = body.size();
          if (!complete) return Step::NeedMore;
          return std::unexpected(err(Kind::Malformed, "no opening boundary"));
        }
        pos_ = at + delim_.size();
      }
      opened_ = true;
    }
    if (!in_part_) {
      std::size_t pos = pos_;
      if (!complete && body.size() - pos < 2) return Step::NeedMore;
      if (body.view(pos, 2) == "--") return Step::End;  // closing boundary; the epilogue is ignored
      while (pos < body.size() && (body.at(pos) == ' ' || body.at(pos) == '\t')) ++pos;
      if (!complete && body.size() - pos < 2) return Step::NeedMore;
      if (body.view(pos, 2) != "\r\n")
        return std::unexpected(err(Kind::Malformed, pos >= body.size() ? "unexpected end of body" : "invalid boundary line"));
      pos += 2;
      in_part_ = true;
      headers_done_ = false;
      header_start_ = header_at_ = header_searched_ = pos;
      header_lines_ = 0;
      disposition_.reset();
      part_type_.reset();
    }

    // Part headers, taken line by line; a read that ends inside them resumes at the line it
    // stopped in, so each header byte is looked at once.
    if (!headers_done_) {
      for (;;) {
        std::size_t eol = body.find_line_end(std::max(header_at_, header_searched_ > 0 ? header_searched_ - 1 : 0));
        if (eol == std::string_view::npos) {
          header_searched_ = body.size();
          if (body.size() - header_start_ > kPartHeaderLimit) return std::unexpected(header_block_too_large());
          if (!complete) return Step::NeedMore;
          return std::unexpected(err(Kind::Malformed, "unexpected end of part headers"));
        }
        if (eol + 2 - header_start_ > kPartHeaderLimit) return std::unexpected(header_block_too_large());
        if (eol == header_at_) {
          header_at_ += 2;
          break;
        }
        if (++header_lines_ > kPartHeaderLines) return std::unexpected(header_block_too_large());
        std::string_view line = body.view(header_at_, eol - header_at_);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !http::valid_header_name(line.substr(0, colon)))
          return std::unexpected(err(Kind::Malformed, "invalid part header"));
        std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        // Kept as places in the body: the text it lives in may move as it grows.
        const Span where{header_at_ + static_cast<std::size_t>(value.data() - line.data()), value.size()};
        if (http::iequals(name, "content-disposition") && !disposition_) disposition_ = where;
        else if (http::iequals(name, "content-type") && !part_type_) part_type_ = where;
        header_at_ = eol + 2;
      }
      headers_done_ = true;

      if (count_ >= limits_.max_fields) {
        MultipartExtractError e = err(Kind::TooManyFields, {});
        e.limit = limits_.max_fields;
        return std::unexpected(std::move(e));
      }
      field_name_.reset();
      filename_.reset();
      if (disposition_) {
        const std::string_view disposition = body.view(disposition_->at, disposition_->size);
        std::string_view kind = trim(disposition.substr(0, disposition.find(';')));
        if (http::iequals(kind, "form-data")) {
          for (auto& [pname, pvalue] : parse_params(disposition)) {
            if (pname == "name" && !field_name_) field_name_ = std::move(pvalue);
            else if (pname == "filename" && !filename_) filename_ = std::move(pvalue);
          }
        }
      }
      if (!field_name_) return std::unexpected(err(Kind::Malformed, "part has no field name"));
      if (filename_) {
        if (auto why = validate_upload_filename(*filename_)) {
          MultipartExtractError e = err(Kind::UnsafeFilename, std::string(*why));
          e.field = *field_name_;
          return std::unexpected(std::move(e));
        }
      }
    }
    const std::size_t pos = header_at_;
    std::optional<std::string>& field_name = field_name_;
    std::optional<std::string>& filename = filename_;

    // Content, measured in chunks of kChunk: the caps are checked before each chunk is kept,
    // so the first chunk that passes a cap names the bytes read. While the body arrives, a
    // refusal is reported once the content has passed that chunk's end.
    const std::uint64_t left = total_ > limits_.max_body_bytes ? 0 : limits_.max_body_bytes - total_;
    const std::uint64_t allowance = std::min(limits_.max_field_bytes, left);
    if (searched_part_ != pos) {
      searched_part_ = pos;
      searched_to_ = pos;
    }
    const std::size_t from = std::max(pos, searched_to_ > delim_.size() ? searched_to_ - delim_.size() + 1 : pos);
    const std::size_t end = find_delim(body, from);
    std::uint64_t refused_at = 0;  // the `next` of the first chunk past a cap, 0 while none is known
    if (end == std::string_view::npos && !complete) {
      searched_to_ = body.size();
      // Bytes that may yet be the start of the delimiter are not counted as content.
      const std::uint64_t seen = body.size() - pos > delim_.size() ? body.size() - pos - delim_.size() + 1 : 0;
      const std::uint64_t first_past =
          allowance > UINT64_MAX - kChunk ? UINT64_MAX : (allowance / kChunk + 1) * kChunk;  // a chunk end past the cap
      if (seen < first_past) return Step::NeedMore;
      refused_at = first_past;
    } else {
      const std::uint64_t available = end == std::string_view::npos ? body.size() - pos : end - pos;
      if (available > allowance) {
        const std::uint64_t first_past =
            allowance > UINT64_MAX - kChunk ? UINT64_MAX : (allowance / kChunk + 1) * kChunk;
        refused_at = std::min(first_past, available);
      }
    }
    if (refused_at != 0) {
      if (refused_at > limits_.max_field_bytes) {
        MultipartExtractError e = err(Kind::FieldTooLarge, {});
        e.field = std::move(*field_name);
        e.limit = limits_.max_field_bytes;
        return std::unexpected(std::move(e));
      }
      MultipartExtractError e = err(Kind::BodyTooLarge, {});
      e.read = sat_add(total_, refused_at);
      e.limit = limits_.max_body_bytes;
      return std::unexpected(std::move(e));
    }
    if (end == std::string_view::npos) return std::unexpected(err(Kind::Malformed, "unexpected end of body"));

    out.field_name = std::move(*field_name);
    out.filename = std::move(filename);
    out.content_type = part_type_ ? media_type(body.view(part_type_->at, part_type_->size)) : std::nullopt;
    out.content_at = pos;
    out.content_size = end - pos;
    total_ = sat_add(total_, out.content_size);
    ++count_;
    pos_ = end + delim_.size();
    in_part_ = false;
    return Step::Part;
  }

 private:
  std::size_t find_delim(const Text& body, std::size_t from) const { return body.find(delim_, from); }

  struct Span {
    std::size_t at, size;
  };
  static MultipartExtractError header_block_too_large() { return err(Kind::Malformed, std::string(kHeaderBlockText)); }

  std::string delim_;
  MultipartLimits limits_;
  bool opened_ = false;
  std::size_t pos_ = 0;             // the start of the next boundary line's tail
  std::uint64_t total_ = 0;         // content bytes of the parts taken
  std::uint64_t count_ = 0;         // parts taken
  std::size_t searched_part_ = SIZE_MAX;  // content start of the part being searched
  std::size_t searched_to_ = 0;     // how far its delimiter search got
  std::size_t preamble_to_ = 0;     // how far the search for the opening boundary got
  // The part being read: where its headers begin, the next header line, how far the search
  // for that line's end got, the lines taken, and what they said.
  bool in_part_ = false;
  bool headers_done_ = false;
  std::size_t header_start_ = 0, header_at_ = 0, header_searched_ = 0;
  std::size_t header_lines_ = 0;
  std::optional<Span> disposition_, part_type_;
  std::optional<std::string> field_name_, filename_;
};

// Refuses a multipart body as soon as it breaks a limit, while it is still arriving. Other
// faults are left to the handler's parse of the whole body, which reports them first.
class MultipartLimitWatcher final : public http::BodyWatcher {
 public:
  MultipartLimitWatcher(std::string boundary, const MultipartLimits& limits) : scanner_(std::move(boundary), limits) {}

  std::optional<http::Response> observe(std::string_view body) override {
    if (done_) return std::nullopt;
    ScannedPart part;
    const ContiguousText text(body);
    for (;;) {
      auto step = scanner_.next(text, false, part);
      if (!step) {
        done_ = true;
        const Kind k = step.error().kind;
        if (k == Kind::BodyTooLarge || k == Kind::FieldTooLarge || k == Kind::TooManyFields ||
            is_header_block_cap(step.error()))
          return to_response(to_orlan_error(step.error()));
        return std::nullopt;
      }
      if (*step == Scanner::Step::End) done_ = true;
      if (*step != Scanner::Step::Part) return std::nullopt;
    }
  }

 private:
  using Scanner = MultipartScanner<ContiguousText>;
  Scanner scanner_;
  bool done_ = false;
};

template <typename Text>
std::expected<std::vector<UploadFile>, MultipartExtractError> parse_text(const http::Headers& headers, const Text& body,
                                                                         const MultipartLimits& limits) {
  auto boundary = boundary_of(headers);
  if (!boundary) return std::unexpected(std::move(boundary.error()));
  MultipartScanner<Text> scanner(std::move(*boundary), limits);
  std::vector<UploadFile> files;  // released on failure: spilled files go with it
  ScannedPart part;
  std::vector<std::string_view> slices;
  for (;;) {
    auto step = scanner.next(body, true, part);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step != MultipartScanner<Text>::Step::Part) break;
    UploadFile file{std::move(part.field_name), std::move(part.filename), std::move(part.content_type), nullptr};
    if (part.content_size > limits.spill_threshold_bytes) {
      slices.clear();
      body.slices(part.content_at, part.content_size, slices);
      auto spilled = UploadContent::spill(slices);
      if (!spilled) return std::unexpected(err(Kind::SpillFailed, std::move(spilled.error())));
      file.content = std::move(*spilled);
    } else {
      file.content = UploadContent::in_memory(body.copy(part.content_at, part.content_size));
    }
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

std::expected<std::vector<UploadFile>, MultipartExtractError> parse_multipart_body(const http::Headers& headers,
                                                                                   std::string_view body,
                                                                                   const MultipartLimits& limits) {
  return parse_text(headers, ContiguousText(body), limits);
}

std::expected<std::vector<UploadFile>, MultipartExtractError> parse_multipart_body(const http::Headers& headers,
                                                                                   const http::Body& body,
                                                                                   const MultipartLimits& limits) {
  if (!body.chunked()) return parse_text(headers, ContiguousText(body.str()), limits);
  return parse_text(headers, PiecesText(body.pieces()), limits);
}

http::RouteOptions multipart_route_options(const MultipartLimits& limits, std::uint64_t configured) {
  http::RouteOptions options{.body_limit = std::max(configured, sat_add(limits.max_body_bytes, 64u << 10))};
  options.watch_body = [limits](const http::Headers& headers) -> std::unique_ptr<http::BodyWatcher> {
    auto boundary = boundary_of(headers);
    if (!boundary) return nullptr;  // the handler reports the Content-Type
    return std::make_unique<MultipartLimitWatcher>(std::move(*boundary), limits);
  };
  return options;
}

}  // namespace rudivir::orlan
