/*
 * Loads the operational signing key and decides which directories the process may work in.
 * resolve_operational_key_from_env takes the key from one variable or from a file named by
 * another, and both routes end in parse_operational_key_hex, which derives the pair from a 32-byte
 * seed. The text read from either source is zeroed whether or not it parses. TrustRoot::check
 * works apart from this: it resolves the root again on each call, compares it with the identity
 * pinned earlier, and only then looks at the requested directory.
 */
#include "trust_directory/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/hex.h"
#include "utf8/utf8.h"

namespace rudivir::trust_directory {
namespace {

// Key failures here share the KeyNotFound kind, so their display text starts with "key not found:
// " even when a key was found but refused.
TrustDirError key_error(std::string text) { return TrustDirError::of(TrustDirError::Kind::KeyNotFound, std::move(text)); }
TrustDirError violation(std::string text) {
  return TrustDirError::of(TrustDirError::Kind::ConstraintViolation, std::move(text));
}

// The volatile pointer keeps the compiler from dropping writes to memory that is not read again.
// Zeroing must precede clear(), which sets the size to 0 and would leave the loop nothing to
// cover.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Borrows the factory for its message field, which holds the system's text without the "I/O error:
// " prefix.
std::string os_text(int err) { return TrustDirError::io_errno(err).message; }

}  // namespace

std::string_view trim(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

std::optional<std::string> env_text(std::string_view name) {
  // std::getenv needs a terminated string, which a string_view does not promise, hence the copy.
  // Unset, blank and non-UTF-8 values all come back as absent.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !utf8::is_valid(value)) return std::nullopt;
  std::string_view t = trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

OperationalKey::~OperationalKey() {
  volatile std::uint8_t* p = pair.seed.data();
  for (std::size_t i = 0; i < pair.seed.size(); ++i) p[i] = 0;
}

std::expected<crypto::Ed25519KeyPair, TrustDirError> parse_operational_key_hex(std::string_view text,
                                                                               std::string_view label) {
  const std::string from(label);
  auto bytes = crypto::hex_decode(trim(text));
  if (!bytes) {
    return std::unexpected(key_error("operational signing key from " + from +
                                     " is not valid hex (expected 64 hex characters = 32 bytes). The offending value "
                                     "is not echoed \u2014 it is key material."));
  }
  auto wipe_bytes = [&] {
    volatile std::uint8_t* p = bytes->data();
    for (std::size_t i = 0; i < bytes->size(); ++i) p[i] = 0;
  };
  if (bytes->size() != 32) {
    // The message gives the length but not the content: 62 hex characters are reported as 31
    // bytes.
    std::size_t n = bytes->size();
    wipe_bytes();
    return std::unexpected(key_error("operational signing key from " + from +
                                     " has the wrong length: expected 32 bytes (64 hex characters), got " +
                                     std::to_string(n)));
  }
  auto pair = crypto::ed25519_from_seed(*bytes);
  // The seed bytes are cleared before the outcome is tested, so a failed derivation leaves them
  // cleared too.
  wipe_bytes();
  if (!pair) return std::unexpected(key_error("operational signing key from " + from + " could not be used"));
  return *pair;
}

std::expected<crypto::Ed25519KeyPair, TrustDirError> read_operational_key_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Symlinks are resolved first, so a key file may be reached through one; O_NOFOLLOW on the open
  // then rejects a final component that became a link afterwards. If resolving fails, the path is
  // tried as given.
  auto canonical = std::filesystem::canonical(path, ec);
  const std::filesystem::path target = ec ? path : canonical;
  const std::string shown = target.string();
  // Every check below is made on the descriptor that is read, so the file cannot be
  // swapped between check and read; O_NONBLOCK keeps a FIFO from stalling the open.
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(key_error("operational key file " + shown + " cannot be opened: " + os_text(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(key_error("operational key file " + shown + " cannot be inspected: " + os_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        key_error("operational key file " + shown + " is not a regular file; refusing to read private key material"));
  }
  // Any permission bit for group or others is refused. 0640 & 077 is 040, so that file is rejected
  // and shown as 0640; 0600 and 0400 give 0 and pass.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return std::unexpected(key_error("operational key file " + shown + " is group/world-accessible (mode " + mode +
                                     "); refusing to read private key material. Run: chmod 600 " + shown));
  }
  // The mode bits do not settle this: a process running as root could open another user's 0600
  // file.
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(key_error("operational key file " + shown + " is owned by uid " +
                                     std::to_string(st.st_uid) + " but this process runs as uid " +
                                     std::to_string(::geteuid()) +
                                     "; refusing to read private key material owned by another user"));
  }
  // One byte more than the limit lets a file of exactly the limit pass, while a longer one fills
  // the buffer and is refused below without reading the rest. Allocating it all now also means no
  // reallocation leaves key bytes in freed memory.
  std::string text(kOperationalKeyFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      wipe(text);
      return std::unexpected(key_error("operational key file " + shown + " cannot be read: " + os_text(err)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!utf8::is_valid(text)) {
    wipe(text);
    return std::unexpected(
        key_error("operational key file " + shown + " cannot be read: stream did not contain valid UTF-8"));
  }
  if (got > kOperationalKeyFileLimit) {
    wipe(text);
    return std::unexpected(key_error("operational key file " + shown + " exceeds " +
                                     std::to_string(kOperationalKeyFileLimit) +
                                     " bytes; a key file holds 64 hex characters. Refusing to read it as private "
                                     "key material."));
  }
  auto pair = parse_operational_key_hex(text, shown);
  wipe(text);
  return pair;
}

std::expected<std::optional<crypto::Ed25519KeyPair>, TrustDirError> resolve_operational_key_from_env() {
  // The hex variable takes precedence: if it holds text that does not parse, the call fails rather
  // than trying the file.
  if (auto text = env_text(kOperationalKeyEnv)) {
    auto pair = parse_operational_key_hex(*text, kOperationalKeyEnv);
    wipe(*text);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return std::optional(*pair);
  }
  if (auto file = env_text(kOperationalKeyFileEnv)) {
    auto pair = read_operational_key_file(*file);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return std::optional(*pair);
  }
  // Having neither variable set is a success that holds an empty optional, distinct from the
  // errors above.
  return std::optional<crypto::Ed25519KeyPair>();
}

std::expected<std::filesystem::path, TrustDirError> TrustRoot::check(const std::filesystem::path& requested,
                                                                     RootMode mode) const {
  std::error_code ec;
  auto root = std::filesystem::canonical(root_, ec);
  if (ec) {
    return std::unexpected(violation("the configured trust root " + root_ + " cannot be resolved: " +
                                     TrustDirError::io(ec).message +
                                     ". Refusing to operate on any trust directory while the boundary is "
                                     "unresolvable (" + std::string(kTrustDirEnv) + ")"));
  }
  // Tested after resolving, so a symlink to / is caught as well, and before pinning, so such a
  // root is not recorded.
  if (root == root.root_path()) {
    return std::unexpected(violation("the configured trust root " + root_ + " resolves to the filesystem root " +
                                     root.string() + ", which bounds nothing: every path on the volume is contained by it, so the "
                                     "boundary would admit exactly what it exists to refuse. Set " +
                                     std::string(kTrustDirEnv) +
                                     " to the trust project directory this process serves \u2014 not a filesystem "
                                     "root, and not a symlink to one."));
  }
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    return std::unexpected(violation("the configured trust root " + root_ + " resolved to " + root.string() +
                                     " but its identity could not be read: " + os_text(errno) +
                                     ". Refusing to operate on a boundary this process cannot pin (" +
                                     std::string(kTrustDirEnv) + ")"));
  }
  {
    std::lock_guard lock(pin_mutex_);
    // The first call to get this far records the identity and then matches itself. The lock makes
    // recording and comparing one step for concurrent callers. The pin stays even if the requested
    // directory is refused later.
    if (!pin_) pin_ = Identity{root, st.st_dev, st.st_ino};
    // Path and inode catch different changes: a repointed symlink alters the resolved path, while
    // a directory moved away and recreated under the same name keeps the path but normally has
    // another inode.
    if (pin_->path != root || pin_->device != st.st_dev || pin_->inode != st.st_ino) {
      auto show = [](const std::filesystem::path& p, dev_t d, ino_t i) {
        return p.string() + " (device " + std::to_string(d) + ", inode " + std::to_string(i) + ")";
      };
      return std::unexpected(violation(
          "the configured trust root " + root_ +
          " no longer resolves to the object this process pinned at its first successful resolution: pinned " +
          show(pin_->path, pin_->device, pin_->inode) + ", now " + show(root, st.st_dev, st.st_ino) +
          ". REFUSING. Every other gate is content-keyed and path-independent \u2014 a copied genesis block and its "
          "detached authority signature verify wherever they sit, and the operational signer is matched against the "
          "key that genesis DECLARES \u2014 so containment is the only gate that can tell the real project from a "
          "replacement, and it can only do so while the object at the configured path is the one it bound to. "
          "Restart against the intended project."));
    }
  }
  // Resolving removes .. and symlinks before the comparison: with root /srv/trust, a request for
  // /srv/trust/../other is judged as /srv/other. A directory that does not exist fails here.
  auto dir = std::filesystem::canonical(requested, ec);
  if (ec) {
    return std::unexpected(violation("the requested trust directory " + requested.string() +
                                     " cannot be resolved: " + TrustDirError::io(ec).message +
                                     ". Refusing to operate on an unresolvable path"));
  }
  if (mode == RootMode::Subtree) {
    // Compares whole path components, since a text prefix would let /srv/trust-old pass for
    // /srv/trust. The request is inside when all of the root's components were matched, so the
    // root itself passes, while a shorter path such as /srv leaves root components over and is
    // refused.
    auto r = root.begin();
    auto d = dir.begin();
    for (; r != root.end() && d != dir.end() && *r == *d; ++r, ++d) {
    }
    if (r != root.end()) {
      return std::unexpected(violation(
          "the requested trust directory " + dir.string() + " resolves outside the configured trust root " +
          root.string() +
          " and is REFUSED. A process holding the operational signing key must not sign into a directory the caller "
          "named: any directory whose genesis block quotes this project's operational PUBLIC key would otherwise "
          "receive the genuine signer. Set " +
          std::string(kTrustDirEnv) + " to the project you intend to serve."));
    }
  } else if (dir != root) {
    // Outside Subtree mode only the root itself gets through: with root /srv/trust, even
    // /srv/trust/a is refused.
    return std::unexpected(violation(
        "the requested trust directory " + dir.string() + " is not the configured trust project " + root.string() +
        " and is REFUSED for signing. A caller that can create directories under the root can plant one holding a "
        "verbatim copy of this project's genesis block and its authority signature \u2014 both verify, because the "
        "signature is over genesis CONTENT and nothing binds it to a path \u2014 so the signing scope is the exact "
        "project directory. To sign into the project you meant, set " +
        std::string(kTrustDirEnv) +
        " to THAT project's directory (not a parent of it) and pass the same path to TrustProject.load. Serving "
        "several projects from one process is a programmatic opt-in (TrustRoot::multi_project), not reachable from "
        "Python, and is safe only when the caller can create neither files under the root nor a replacement for the "
        "root itself."));
  }
  // Gives back the resolved path, so a caller using it works on the path that was compared.
  return dir;
}

const TrustRoot* process_trust_root() {
  // Initialised once, on the first call, so a later change to the variable has no effect, and all
  // callers share one TrustRoot and its pin. std::in_place builds the object inside the optional,
  // because a type holding a mutex cannot be copied or moved.
  static const std::optional<TrustRoot> root = []() -> std::optional<TrustRoot> {
    auto text = env_text(kTrustDirEnv);
    if (!text) return std::nullopt;
    return std::optional<TrustRoot>(std::in_place, *text);
  }();
  return root ? &*root : nullptr;
}

}  // namespace rudivir::trust_directory
