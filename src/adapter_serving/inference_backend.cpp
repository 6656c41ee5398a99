/*
 * Opens a path and yields its descriptor only if fstat reports a regular file; LoadFile owns the
 * descriptor from the start, so each early return closes it.
 */
#include "adapter_serving/inference_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error_text.h"

namespace rudivir::adapter_serving {

LoadFile::~LoadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<LoadFile, EngineError> open_load_file(const std::string& path) {
  // O_NOFOLLOW makes open fail when the last component is a symbolic link, and O_NONBLOCK keeps a
  // FIFO from stalling it until a writer appears.
  LoadFile file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0) return std::unexpected(EngineError::of(EngineErrorKind::Io, core::os_error_text(errno)));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return std::unexpected(EngineError::of(EngineErrorKind::Io, core::os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(EngineError::of(EngineErrorKind::Io, "not a regular file"));
  return file;
}

}  // namespace rudivir::adapter_serving
