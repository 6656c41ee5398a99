// Writing and reading model-artifact files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <span>
#include <string>

#include "core/debug_text.h"
#include "core/file_read.h"
#include "ml/core/artifact.h"
#include "ml/core/internal/artifact_head.h"
#include "ml/core/durable_file.h"

namespace rudivir::ml {
std::expected<void, MlError> save_artifact(const ModelArtifact& artifact, const std::filesystem::path& path) {
  // The model's bytes go from where they lie, after the encoded fields before them.
  const std::vector<std::uint8_t> head = internal::encode_artifact_head(artifact);
  const std::span<const std::uint8_t> parts[] = {head, artifact.model_bytes.span()};
  return write_file_durably(path, parts);
}

namespace {

// Decodes the artifact of a file opened for it, judging the size it had when
// opened before anything is read; the read itself is bounded too, so a file that
// grows meanwhile cannot take more memory than the limit. Everything is read from
// the one descriptor, so what is decoded is the file that was opened.
std::expected<ModelArtifact, MlError> load_opened(std::expected<core::RegularFile, std::error_code> file) {
  const auto too_large = [](std::uint64_t size) {
    return MlError::invalid_input("model artifact too large: " + std::to_string(size) + " bytes (max " +
                                  std::to_string(kMaxArtifactBytes) + ")");
  };
  if (!file) return std::unexpected(MlError::io(file.error()));
  const std::uint64_t size = file->size();
  if (size > kMaxArtifactBytes) return std::unexpected(too_large(size));
  if (size < 8) return std::unexpected(MlError::invalid_input("model artifact too small: missing header"));
  // The head is judged before anything else is read: a file that is no artifact (a
  // large sparse one among them) costs eight bytes, not its size.
  {
    std::uint8_t preamble[8];
    auto got = file->read_at(0, preamble, sizeof preamble);
    if (!got) return std::unexpected(MlError::io(got.error()));
    if (auto ok = internal::check_artifact_preamble(std::span(preamble, *got)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // The usual file: read whole, once, into one buffer, whose model part becomes the
  // artifact's bytes (the few head bytes before them stay in the buffer), so nothing is
  // read twice or copied after the read. Whatever that road cannot settle (a file changed
  // meanwhile, any error) is left to the whole-file read below, whose judgement is final;
  // the first buffer is gone before it starts, so the two never take memory together.
  {
    const auto length = static_cast<std::size_t>(size);
    auto whole = ModelBytes::fill_new(length, [&](std::uint8_t* out) {
      // A large file was written past the page cache and read_all_at reads it the same
      // way (a small one the ordinary way).
      auto read = read_all_at(file->fd(), 0, std::span(out, length));
      return read && *read == length;
    });
    if (whole) {
      auto head = internal::decode_artifact_head(whole->span());
      if (head && head->model_offset <= size && head->model_size <= size - head->model_offset) {
        head->artifact.model_bytes = whole->slice(static_cast<std::size_t>(head->model_offset),
                                                  static_cast<std::size_t>(head->model_size));
        return std::move(head->artifact);
      }
    }
  }
  auto bytes = core::read_whole_file(*file, kMaxArtifactBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(too_large(kMaxArtifactBytes + 1));
    return std::unexpected(MlError::io(bytes.error()));
  }
  return decode_artifact(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace

std::expected<ModelArtifact, MlError> load_artifact(const std::filesystem::path& path) {
  return load_opened(core::RegularFile::open(path.native()));
}

std::expected<ModelArtifact, MlError> load_artifact_at(int dir_fd, const char* name) {
  return load_opened(core::RegularFile::open_at(dir_fd, name));
}

}  // namespace rudivir::ml
