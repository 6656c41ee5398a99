/*
 * Resolves a path to its real location and decides whether it lies under a project root and
 * outside a list of denied directories. create() fixes the root and the deny list once, in
 * resolved form; validate() resolves each given path the same way, so the comparison is between
 * real locations and not between spellings. Paths that do not exist yet are accepted through their
 * parent directory, and a final link that cannot be followed normally is traced by hand, with both
 * the link and its destination checked.
 */
#include "morvel/path_sandbox.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "utf8/utf8.h"

namespace rudivir::morvel {
namespace fs = std::filesystem;

namespace {

PathSandboxError resolution_failed(std::string reason) {
  return PathSandboxError{PathSandboxError::Kind::ResolutionFailed, std::move(reason), {}};
}

// A non-empty HOME wins; otherwise the user database is asked. The buffer doubles while the call
// reports ERANGE and stops growing at 1 MiB. When neither source gives a directory the result is
// nullopt and create() leaves out the entries under home.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

void add_unique(std::vector<fs::path>& list, fs::path entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

}  // namespace

// Gives texts such as "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<fs::path, PathSandboxError> resolve_existing(std::string_view path) {
  const std::string text(path);
  // realpath takes a C string and would stop at the first NUL, resolving a shorter path than the
  // one given.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(resolution_failed(utf8::replace_ill_formed(path) + ": path contains a NUL byte"));
  }
  // With a null buffer realpath allocates its result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(resolution_failed(utf8::replace_ill_formed(path) + ": " + os_error_text(errno)));
  return fs::path(resolved.get());
}

std::string path_text(const fs::path& path) { return utf8::replace_ill_formed(path.native()); }

// Compares whole components, not characters: /srv/app2 is not within /srv/app, though the text
// begins the same. A path is within itself. No links or ".." are resolved here, so callers pass
// resolved paths.
bool path_is_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::expected<PathSandbox, PathSandboxError> PathSandbox::create(std::string_view project_root) {
  auto root = resolve_existing(project_root);
  if (!root) return std::unexpected(std::move(root.error()));
  PathSandbox sandbox;
  sandbox.root_ = std::move(*root);
  if (auto home = home_directory()) {
    const fs::path base(*home);
    std::vector<fs::path> literal;
    for (const char* name : {".ssh", ".gnupg", ".aws", ".kube"}) literal.push_back(base / name);
    // The unresolved names stay on the list even when the directories do not exist yet, so they
    // are covered if created later.
    for (const fs::path& entry : literal) add_unique(sandbox.deny_, entry);
    // If .ssh is a link to /data/keys, resolved paths show up under /data/keys, so that location
    // is denied too. An entry that does not resolve adds nothing here.
    for (const fs::path& entry : literal) {
      if (auto canonical = resolve_existing(entry.native())) add_unique(sandbox.deny_, std::move(*canonical));
    }
  }
  for (const char* system : {"/etc", "/proc", "/sys", "/dev"}) {
    // A directory missing on this system is skipped rather than failing create().
    if (auto canonical = resolve_existing(system)) add_unique(sandbox.deny_, std::move(*canonical));
  }
  return sandbox;
}

namespace {

// An existing path resolves as it is; a missing one through its parent, which must exist,
// and an ordinary last name joined to it (a file about to be created).
std::expected<fs::path, PathSandboxError> resolve_for_use(std::string_view path) {
  std::string text(path);
  if (text.find('\0') == std::string::npos) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
    if (resolved) return fs::path(resolved.get());
  }
  const std::string shown = utf8::replace_ill_formed(path);
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path given(trimmed);
  if (trimmed.empty() || given == given.root_path()) return std::unexpected(resolution_failed("no parent: " + shown));
  const fs::path name = given.filename();
  // Joining ".." to the resolved parent would give a path that looks inside that directory but
  // names a place above it, so such last names are refused.
  if (name.empty() || name == "." || name == "..") return std::unexpected(resolution_failed("no filename: " + shown));
  auto parent = resolve_existing(given.parent_path().native());
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Only the parent is resolved here; the last name may still be a link whose target is missing,
  // which validate() checks for.
  return *parent / name;
}

bool names_a_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Where a link that realpath could not follow (its target missing, or a loop) leads: each
// hop's target read and resolved like a path about to be created, against the directory
// of the link; nothing after kMaxLinkHops hops or when a hop cannot be resolved.
constexpr int kMaxLinkHops = 40;

std::optional<fs::path> final_link_target(fs::path link) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    // lstat looks at the link itself, so the walk ends at the first path that is no link, whether
    // or not anything exists there.
    if (!names_a_link(link)) return link;
    std::string target(PATH_MAX, '\0');
    const ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
    // readlink cuts a long target without reporting it, so a completely filled buffer is treated
    // as a failure.
    if (size < 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(size));
    // A relative target counts from the directory holding the link: /p/a pointing to ../x leads to
    // /p/../x, which the next call resolves to /x.
    const fs::path next = fs::path(target).is_absolute() ? fs::path(target) : link.parent_path() / target;
    auto resolved = resolve_for_use(next.native());
    if (!resolved) return std::nullopt;
    link = std::move(*resolved);
  }
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, PathSandboxError> PathSandbox::validate(std::string_view path) const {
  auto resolved = resolve_for_use(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto blocked = [&] {
    return std::unexpected(PathSandboxError{PathSandboxError::Kind::TraversalBlocked, utf8::replace_ill_formed(path),
                                            path_text(root_)});
  };
  // A canonical path is never a link; one that is, is a link realpath could not follow,
  // and a write through it would land wherever it points.
  std::optional<fs::path> target;
  // An untraceable link is blocked, not passed on.
  if (names_a_link(*resolved)) {
    target = final_link_target(*resolved);
    if (!target) return blocked();
  }
  // Both the path and, if there is one, the link's destination must pass the same tests. The root
  // is tested before the deny list, so a path outside the root is reported as TraversalBlocked
  // even if it is also denied.
  for (const fs::path* checked : {&*resolved, target ? &*target : nullptr}) {
    if (checked == nullptr) continue;
    if (!path_is_within(*checked, root_)) return blocked();
    // Denied directories stay denied inside the root: with the home directory as root, .ssh below
    // it is still refused.
    for (const fs::path& entry : deny_) {
      if (path_is_within(*checked, entry)) {
        return std::unexpected(PathSandboxError{PathSandboxError::Kind::AccessDenied, utf8::replace_ill_formed(path),
                                                path_text(entry)});
      }
    }
  }
  return std::move(*resolved);
}

}  // namespace rudivir::morvel
