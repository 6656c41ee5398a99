// SHA-256 checksums of adapter files: computed in 64 KiB reads through one reused
// buffer, so memory stays flat whatever the file's size, and compared byte for byte
// (case-sensitive) with an expected lower-case hexadecimal digest. The file is opened
// without blocking and must be a regular file (links followed): a named pipe or a
// device put in an adapter's place fails at once with Io "not a regular file".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "adapter_serving/engine_error.h"

namespace rudivir::adapter_serving {

inline constexpr std::size_t kChecksumChunkBytes = 65536;

// On the calling thread. Errors: Io.
std::expected<std::string, EngineError> file_checksum_blocking(const std::string& path);

// The same on the blocking pool. Errors: Io.
boost::asio::awaitable<std::expected<std::string, EngineError>> compute_file_checksum(std::string path);

// Errors: AdapterLoadFailed "checksum mismatch for {path}: expected {e}, got {c}", Io.
// An empty expected digest succeeds without reading.
boost::asio::awaitable<std::expected<void, EngineError>> validate_checksum(std::string path, std::string expected);

}  // namespace rudivir::adapter_serving
