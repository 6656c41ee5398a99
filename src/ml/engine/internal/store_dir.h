// The directory stores' access to names under their root: every name is opened
// relative to the descriptor of the directory holding it, never through a link,
// so a link planted in a store leads nothing outside it.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace rudivir::ml::internal {

// Opens `name` of `dir_fd` as a directory, not following a link: the
// descriptor, or -1 with errno set (ELOOP for a link, ENOTDIR for anything
// else that is not a directory).
int open_directory_at(int dir_fd, const char* name) noexcept;

// Whether `name` of `dir_fd` is a symbolic link itself.
bool is_link_at(int dir_fd, const char* name) noexcept;

struct DirectoryEntry {
  std::string name;
  bool is_link = false;
  bool is_directory = false;  // not through a link
};

// The entries of the directory `dir_fd` but "." and "..", in the order listed.
std::expected<std::vector<DirectoryEntry>, int> list_directory_at(int dir_fd);

// Removes `name` of `dir_fd` and everything below it, relative to the opened
// directories all the way down; a link is removed, never followed. A name that
// is not there is no error. 0 or the errno value.
int remove_tree_at(int dir_fd, const char* name);

}  // namespace rudivir::ml::internal
