/*
 * Records the state of a directory tree and later reports how it differs. Starting a session
 * checks the root, draws an id, asks git for the commit and then takes a snapshot: the tree is
 * walked in path order, the list is capped and the files are hashed. compute_diff takes a second
 * snapshot by the same rules and compares the two maps, leaving the session unchanged, so it can
 * be repeated. Ending a session only stamps the time, and only once.
 */
#include "trust_directory/audit_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "core/child_spawn.h"
#include "core/uuid.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "trust_directory/parallel.h"
#include "utf8/utf8.h"

extern char** environ;

namespace rudivir::trust_directory {
namespace {

namespace fs = std::filesystem;

TrustDirError session_error(std::string text) { return TrustDirError::of(TrustDirError::Kind::Session, std::move(text)); }

// Follows links, so a scan root that is itself a link to a directory is accepted, although links
// below it are not entered.
bool is_dir_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

struct DirEntry {
  std::string path;
  bool directory = false;
};

// The regular files and directories of `dir` by name bytes, links left out; none when
// it cannot be read. Paths are joined as fs::path joins them.
std::vector<DirEntry> list_entries(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  const bool slash = dir.empty() || dir.back() == '/';
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some filesystems do not fill in d_type. The fallback must not follow links either, or a link
    // to a parent directory could send the walk round in circles.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type != DT_REG && type != DT_DIR) continue;
    std::string path = dir;
    if (!slash) path += '/';
    path += name;
    out.push_back({std::move(path), type == DT_DIR});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
  return out;
}

// Depth-first walk that never enters a link; unreadable directories are skipped. Each
// directory's entries are taken by name, so the files come in path order (a directory's
// whole content before a sibling whose name it prefixes).
void collect_regular_files(const std::string& dir, std::vector<std::string>& out) {
  for (auto& entry : list_entries(dir)) {
    if (entry.directory) {
      // Descending right here sets the order: "a/x" comes before "a.txt" because the name "a"
      // sorts before "a.txt". Sorting whole path strings would reverse them, since '.' is below
      // '/'.
      collect_regular_files(entry.path, out);
    } else {
      out.push_back(std::move(entry.path));
    }
  }
}

// The same walk with the root's subdirectories walked on a few threads.
std::vector<std::string> collect_sorted_files(const fs::path& root) {
  auto top = list_entries(root.string());
  std::vector<std::string> dirs;
  for (const auto& entry : top) {
    if (entry.directory) dirs.push_back(entry.path);
  }
  auto below = map_in_order<std::string, std::vector<std::string>>(
      dirs,
      [](const std::string& dir) {
        std::vector<std::string> files;
        collect_regular_files(dir, files);
        return files;
      },
      2);
  std::vector<std::string> out;
  std::size_t next = 0;
  for (auto& entry : top) {
    if (!entry.directory) {
      out.push_back(std::move(entry.path));
      continue;
    }
    // below holds one list per directory in the order they appear in top, so each directory met
    // here takes the next one.
    auto& files = below[next++];
    if (out.empty()) {
      out = std::move(files);
    } else {
      out.insert(out.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    }
  }
  return out;
}

// Length of a sequence by its lead byte; 0 for a byte that leads nothing.
std::size_t sequence_length(unsigned char lead) {
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF, so
  // they get 0 like continuation bytes.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Where the chunk's last sequence starts when it is cut short by the chunk end, or
// the chunk size when it ends on a sequence boundary.
std::size_t incomplete_tail(std::string_view chunk) {
  const std::size_t n = chunk.size();
  // A sequence has at most four bytes, so a cut one shows its lead within the last three. A chunk
  // ending in E2 82 finds the lead at back = 2 with need = 3 and gives n - 2; ending in E2 82 AC,
  // it finds need equal to back and gives n.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(chunk[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = sequence_length(c);
    return need > back ? n - back : n;
  }
  return n;
}

// The file's SHA-256 when it is a regular file holding valid UTF-8; streamed, so a
// large file is never held in memory at once.
std::optional<std::string> hash_utf8_file(const std::string& path) {
  // O_NOFOLLOW refuses a path whose last component became a link after the listing, and fstat then
  // checks the opened file rather than the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  crypto::Sha256Hasher hasher;
  std::string carry;
  thread_local std::string buffer(64 * 1024, '\0');
  // A file that fits is read in one call: a short read of a regular file is its end.
  const auto size = static_cast<std::size_t>(st.st_size);
  const bool fits = size < buffer.size();
  for (;;) {
    // Asking for one byte more than the size lets a single read show the end: a 100-byte file is
    // read with want = 101, and getting 100 ends the loop. If the file has grown, got reaches want
    // and reading goes on. The largest fitting size, 65535, asks for exactly the whole buffer.
    const std::size_t want = fits ? size + 1 : buffer.size();
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
    hasher.update(bytes);
    if (!carry.empty()) {
      // Completes the sequence cut at the end of the last read.
      const std::size_t need = sequence_length(static_cast<unsigned char>(carry[0]));
      // carry starts with a lead byte and is shorter than its sequence, so the subtraction cannot
      // wrap. With E2 82 carried, need is 3 and one byte is taken from this read.
      const std::size_t take = std::min(need - carry.size(), bytes.size());
      carry.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (carry.size() < need) continue;
      if (!utf8::is_valid(carry)) {
        ::close(fd);
        return std::nullopt;
      }
      carry.clear();
    }
    const std::size_t cut = incomplete_tail(bytes);
    if (!utf8::is_valid(bytes.substr(0, cut))) {
      ::close(fd);
      return std::nullopt;
    }
    carry.assign(bytes.substr(cut));
    if (fits && static_cast<std::size_t>(got) < want) break;
  }
  ::close(fd);
  if (!carry.empty()) return std::nullopt;  // the text ends inside a sequence
  return crypto::hex_encode(hasher.finish());
}

}  // namespace

std::string_view FileChange::kind_name() const {
  switch (kind) {
    case Kind::Added: return "added";
    case Kind::Modified: return "modified";
    case Kind::Deleted: return "deleted";
  }
  return "added";
}

Snapshot take_snapshot(const fs::path& root) {
  std::vector<std::string> files = collect_sorted_files(root);
  if (files.size() > kAuditSessionFileCap) {
    std::fprintf(stderr, "warning: audit session file cap reached (%zu), %zu files excluded\n", kAuditSessionFileCap,
                 files.size() - kAuditSessionFileCap);
    // The cut comes before hashing, so files later left out as non-UTF-8 still count towards the
    // cap. With 10003 files, the last 3 in path order are dropped.
    files.resize(kAuditSessionFileCap);
  }
  struct Hashed {
    fs::path path;
    std::optional<std::string> hash;
  };
  auto hashed = map_in_order<std::string, Hashed>(files, [](const std::string& file) {
    Hashed out;
    out.hash = hash_utf8_file(file);
    if (out.hash) out.path = file;
    return out;
  });
  Snapshot snapshot;
  for (auto& h : hashed) {
    // Results arrive in walk order, which matches the map's component-wise order, so the end is
    // the right hint.
    if (h.hash) snapshot.emplace_hint(snapshot.end(), std::move(h.path), std::move(*h.hash));
  }
  return snapshot;
}

std::optional<std::string> git_head_of(const fs::path& dir) {
  core::ignore_sigpipe_once();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  core::SpawnFileActions actions;
  core::SpawnAttributes attributes;
  // The chain stops at the first step that fails. The child reads nothing, writes its output to
  // the pipe and has its error text dropped; the directory change happens in the child, so this
  // process keeps its own.
  bool ready = actions.ok() && attributes.ok() &&
               core::set_child_signal_defaults(attributes.get()) == 0 &&
               posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 1) == 0 &&
               posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addchdir_np(actions.get(), dir.c_str()) == 0;
  pid_t pid = -1;
  if (ready) {
    char program[] = "git";
    char arg1[] = "rev-parse";
    char arg2[] = "HEAD";
    char* argv[] = {program, arg1, arg2, nullptr};
    ready = ::posix_spawnp(&pid, "git", actions.get(), attributes.get(), argv, environ) == 0;
  }
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now; left open, it would keep the read loop from ever
  // seeing the end of output.
  if (!ready) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  // Bounded: a commit id is short, and a git that hangs is not waited on forever.
  constexpr std::size_t kMaxOutput = 4096;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string out;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[512];
    const ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past the limit is still read but dropped, so git does not block on a full pipe. The
    // test precedes the append, so out can end up to 511 bytes above 4096.
    if (out.size() < kMaxOutput) out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The output counts only after a normal exit with status 0; outside a repository git exits with
  // an error, so no commit is recorded.
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::string text(utf8::trim_white_space(utf8::replace_ill_formed(out)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::expected<AuditSession, TrustDirError> AuditSession::start(const fs::path& scan_root) {
  if (!is_dir_following(scan_root)) {
    return std::unexpected(session_error("scan root does not exist or is not a directory: " + scan_root.string()));
  }
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(session_error("cannot draw a session id: " + id.error()));
  AuditSession s;
  s.session_id_ = id->hyphenated();
  s.scan_root_ = scan_root;
  // Taken before the git call and the scan, so changes made while those run fall after the start
  // time.
  s.start_time_ = core::Timestamp::now();
  s.git_head_ = git_head_of(scan_root);
  s.snapshot_ = take_snapshot(scan_root);
  return s;
}

std::expected<std::vector<FileChange>, TrustDirError> AuditSession::compute_diff() const {
  // Without this check a vanished root would give an empty snapshot, and every recorded file would
  // be reported as deleted.
  if (!is_dir_following(scan_root_)) {
    return std::unexpected(session_error("scan root no longer exists: " + scan_root_.string()));
  }
  const Snapshot now = take_snapshot(scan_root_);
  std::vector<FileChange> changes;
  for (const auto& [path, hash] : snapshot_) {
    auto it = now.find(path);
    if (it == now.end()) {
      // Missing from the new snapshot also covers a file that is still there but can no longer be
      // read as UTF-8. A renamed file gives one deleted and one added entry.
      changes.push_back({FileChange::Kind::Deleted, path, {}, {}});
    } else if (it->second != hash) {
      changes.push_back({FileChange::Kind::Modified, path, hash, it->second});
    }
  }
  for (const auto& [path, hash] : now) {
    if (!snapshot_.contains(path)) changes.push_back({FileChange::Kind::Added, path, {}, {}});
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
  return changes;
}

std::expected<void, TrustDirError> AuditSession::end() {
  // A second call fails and keeps the first end time. compute_diff does not look at it, so it
  // still works afterwards.
  if (end_time_) return std::unexpected(session_error("session already ended"));
  end_time_ = core::Timestamp::now();
  return {};
}

}  // namespace rudivir::trust_directory
