/*
 * Lists and removes what lies under an open directory, resolving each name against a descriptor
 * and not against a full path that could change meanwhile. Removal recurses: a level opens the
 * subdirectory without following a link, takes its whole listing, removes the entries, and then
 * the emptied directory. Failures come back as errno values.
 */
#include "ml/engine/internal/store_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ml/core/durable_file.h"

namespace rudivir::ml::internal {

bool is_link_at(int dir_fd, const char* name) noexcept {
  struct stat info {};
  return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

int open_directory_at(int dir_fd, const char* name) noexcept {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  // A link fails as "not a directory" too: told apart, so callers can say so.
  errno = is_link_at(dir_fd, name) ? ELOOP : ENOTDIR;
  return -1;
}

std::expected<std::vector<DirectoryEntry>, int> list_directory_at(int dir_fd) {
  // A descriptor of its own, as the listing takes it over and moves its offset.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, as close may change errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<DirectoryEntry> out;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    DirectoryEntry item{entry->d_name};
    unsigned char type = entry->d_type;
    // Some file systems give no type. If fstatat fails too, the entry is still listed, with both
    // flags false.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
      }
    }
    item.is_link = type == DT_LNK;
    item.is_directory = type == DT_DIR;
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  if (error != 0) return std::unexpected(error);
  return out;
}

int remove_tree_at(int dir_fd, const char* name) {
  if (::unlinkat(dir_fd, name, 0) == 0) return 0;
  if (errno == ENOENT) return 0;
  // Linux refuses to unlink a directory with EISDIR, POSIX with EPERM; other errors are final.
  if (errno != EISDIR && errno != EPERM) return errno;
  UniqueFd sub(open_directory_at(dir_fd, name));
  if (sub.get() < 0) return errno == ENOENT ? 0 : errno;
  auto entries = list_directory_at(sub.get());
  if (!entries) return entries.error();
  for (const DirectoryEntry& entry : *entries) {
    if (int error = remove_tree_at(sub.get(), entry.name.c_str()); error != 0) return error;
  }
  sub.reset();
  // An entry added since the listing makes this fail with ENOTEMPTY, which the caller gets.
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace rudivir::ml::internal
