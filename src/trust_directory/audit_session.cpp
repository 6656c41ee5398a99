#include "trust_directory/audit_session.h"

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

bool is_dir_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Depth-first walk that never enters a link; unreadable directories are skipped.
void collect_regular_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (st.type() == fs::file_type::regular) {
      out.push_back(it->path());
    } else if (st.type() == fs::file_type::directory) {
      collect_regular_files(it->path(), out);
    }
  }
}

// Length of a sequence by its lead byte; 0 for a byte that leads nothing.
std::size_t sequence_length(unsigned char lead) {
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
std::optional<std::string> hash_utf8_file(const fs::path& path) {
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
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
    hasher.update(bytes);
    std::string chunk = std::move(carry);
    chunk.append(bytes);
    const std::size_t cut = incomplete_tail(chunk);
    if (!utf8::is_valid(std::string_view(chunk).substr(0, cut))) {
      ::close(fd);
      return std::nullopt;
    }
    carry = chunk.substr(cut);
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
  std::vector<fs::path> files;
  collect_regular_files(root, files);
  std::sort(files.begin(), files.end());
  if (files.size() > kAuditSessionFileCap) {
    std::fprintf(stderr, "warning: audit session file cap reached (%zu), %zu files excluded\n", kAuditSessionFileCap,
                 files.size() - kAuditSessionFileCap);
    files.resize(kAuditSessionFileCap);
  }
  auto hashes = map_in_order<fs::path, std::optional<std::string>>(files, hash_utf8_file);
  Snapshot snapshot;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (hashes[i]) snapshot.emplace_hint(snapshot.end(), std::move(files[i]), std::move(*hashes[i]));
  }
  return snapshot;
}

std::optional<std::string> git_head_of(const fs::path& dir) {
  core::ignore_sigpipe_once();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  core::SpawnFileActions actions;
  core::SpawnAttributes attributes;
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
    if (out.size() < kMaxOutput) out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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
  s.start_time_ = core::Timestamp::now();
  s.git_head_ = git_head_of(scan_root);
  s.snapshot_ = take_snapshot(scan_root);
  return s;
}

std::expected<std::vector<FileChange>, TrustDirError> AuditSession::compute_diff() const {
  if (!is_dir_following(scan_root_)) {
    return std::unexpected(session_error("scan root no longer exists: " + scan_root_.string()));
  }
  const Snapshot now = take_snapshot(scan_root_);
  std::vector<FileChange> changes;
  for (const auto& [path, hash] : snapshot_) {
    auto it = now.find(path);
    if (it == now.end()) {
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
  if (end_time_) return std::unexpected(session_error("session already ended"));
  end_time_ = core::Timestamp::now();
  return {};
}

}  // namespace rudivir::trust_directory
