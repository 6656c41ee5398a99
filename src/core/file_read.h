// Whole-file reads of files that outside input may name: opened without blocking and
// required to be a regular file, so a named pipe or device put in a file's place cannot
// hang or flood the reader, and bounded in size.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace rudivir::core {

// The error of a path that names something other than a regular file (a pipe, a
// device, a socket): its text is "not a regular file".
std::error_code not_a_regular_file();

// The whole file. `limit` bounds the bytes read (a file that grows past it after its
// size was checked fails with EFBIG rather than filling memory). A directory fails with
// EISDIR, anything else that is not a regular file with not_a_regular_file.
std::expected<std::string, std::error_code> read_regular_file(const std::string& path,
                                                              std::uint64_t limit = UINT64_MAX);

}  // namespace rudivir::core
