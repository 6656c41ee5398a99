// The file-system calls the file nodes share: whole-file reads, size queries, parent
// directories and the three ways of writing a file (create-or-truncate, exclusive
// create, replace through a temporary file). Errors are the system's own codes; the
// nodes wrap them in their messages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace rudivir::nodes::file_io {

// The system's text for an error, e.g. "No such file or directory".
std::string error_text(const std::error_code& error);

// The size from the file's metadata, following symbolic links.
std::expected<std::uint64_t, std::error_code> file_size(const std::string& path);

// The error of a path that names something other than a regular file (a pipe, a
// device, a directory, a socket): its text is "not a regular file".
std::error_code not_a_regular_file();

// file_size for a file that is about to be read: anything but a regular file or a
// directory is not_a_regular_file (a named pipe would block the reader, a device never
// ends); reading a directory fails with EISDIR.
std::expected<std::uint64_t, std::error_code> regular_file_size(const std::string& path);

// The whole file. `limit` bounds the bytes read (a file that grows past it after its
// size was checked fails with EFBIG rather than filling memory). The file is opened
// without blocking and must be a regular file (not_a_regular_file otherwise), so a
// named pipe or device put in its place cannot hang or flood the reader.
std::expected<std::string, std::error_code> read_whole_file(const std::string& path,
                                                            std::uint64_t limit = UINT64_MAX);

// The path without its last component: "a/b/c.txt" gives "a/b", "/c.txt" gives "/",
// "c.txt" gives "".
std::string_view parent_path(std::string_view path);

// Creates the directory and its missing ancestors; an existing directory is no error.
std::expected<void, std::error_code> create_directories(std::string_view path);

// Creates or truncates the file (mode 0666 before the umask) and writes every byte.
std::expected<void, std::error_code> write_file(const std::string& path, std::string_view bytes);

// Appends every byte at the end of the file, creating it when missing.
enum class AppendStep : std::uint8_t { Open, Write, Flush };
struct AppendError {
  AppendStep step;
  std::error_code error;
};
std::expected<void, AppendError> append_file(const std::string& path, std::string_view bytes);

// Writes the bytes to `temp_path` and renames it onto `path`. With `no_replace` the
// rename refuses an existing target (EEXIST) instead of replacing it, so a check for
// an existing file and the write cannot be separated by another writer. A failed
// rename removes the temporary file.
enum class ReplaceStep : std::uint8_t { WriteTemp, Rename };
struct ReplaceError {
  ReplaceStep step;
  std::error_code error;
};
std::expected<void, ReplaceError> replace_file(const std::string& path, const std::string& temp_path,
                                               std::string_view bytes, bool no_replace);

// Creates the file only when no file of that name exists (EEXIST otherwise) and
// writes every byte.
std::expected<void, std::error_code> create_new_file(const std::string& path, std::string_view bytes);

}  // namespace rudivir::nodes::file_io
