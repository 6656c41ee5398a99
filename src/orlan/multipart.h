// multipart/form-data uploads (RFC 7578): the body of a request turned into an ordered
// list of UploadFile records, within a total size, a per-part size and a part count. Parts
// longer than the spill threshold move to a private temporary file (mode 0600, named
// "rudivir-orlan-upload-" + 6 characters) whose name goes with the last record sharing it.
// A few such files are kept under a hidden name (".rudivir-orlan-spare-" + 6) for later
// spills to write over, and removed when the process exits: a released file leaves its
// upload name at once, and unless a spill writes over it within about 20 ms, a worker
// thread empties it then (settle_spill_files waits for that).
//
//   auto files = parse_multipart_body(req.headers, req.body, MultipartLimits{});
//   if (!files) co_return to_response(to_orlan_error(files.error()));
//   for (const UploadFile& f : *files) { f.field_name; f.is_file(); f.size(); f.read(); }
#pragma once

#include "orlan/http.h"
#include "orlan/orlan_error.h"
#include "orlan/router.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::orlan {

struct MultipartLimits {
  std::uint64_t max_body_bytes = 16ull << 20;         // content bytes of all parts together
  std::uint64_t max_field_bytes = 16ull << 20;        // content bytes of one part
  std::uint64_t max_fields = 1024;                    // number of parts
  std::uint64_t spill_threshold_bytes = 1ull << 20;   // longer parts go to a temporary file
};

// The route options of a multipart route: its body cap never below the multipart total plus
// 64 KiB of framing, nor below `configured`.
http::RouteOptions multipart_route_options(const MultipartLimits& limits,
                                           std::uint64_t configured = http::kDefaultBodyLimit);

struct MultipartExtractError {
  enum class Kind : std::uint8_t {
    InvalidContentType,
    Malformed,
    UnsafeFilename,
    BodyTooLarge,
    FieldTooLarge,
    TooManyFields,
    FieldReadFailed,
    SpillFailed,
  };
  Kind kind;
  std::string text;        // the reason or detail
  std::string field;       // the field name (UnsafeFilename, FieldTooLarge)
  std::uint64_t read = 0;  // BodyTooLarge: bytes read
  std::uint64_t limit = 0;

  // The error's own message ("multipart body too large: read 5, limit 4", ...).
  std::string message() const;
  friend bool operator==(const MultipartExtractError&, const MultipartExtractError&) = default;
};

// INVALID_INPUT with the kind's text, or an internal error for a spill failure.
OrlanError to_orlan_error(const MultipartExtractError& error);

class UploadContent {
 public:
  static std::shared_ptr<UploadContent> in_memory(std::string bytes);
  // Writes the bytes to a new temporary file. Errors: "create temp file: ..." or
  // "write temp file: ...".
  static std::expected<std::shared_ptr<UploadContent>, std::string> spill(std::string_view bytes);
  // The same for content held in pieces, written in order without joining them.
  static std::expected<std::shared_ptr<UploadContent>, std::string> spill(std::span<const std::string_view> pieces);
  ~UploadContent();
  UploadContent(const UploadContent&) = delete;
  UploadContent& operator=(const UploadContent&) = delete;

  std::uint64_t size() const noexcept { return size_; }
  bool spilled() const noexcept { return !path_.empty(); }
  const std::string& path() const noexcept { return path_; }
  // The bytes held in memory (empty when spilled).
  const std::string& bytes() const noexcept { return bytes_; }

 private:
  UploadContent() = default;
  std::uint64_t size_ = 0;
  std::string bytes_;
  std::string path_;
  std::size_t dir_size_ = 0;  // the directory part of path_
  int owner_pid_ = 0;         // the process that wrote the file
};

struct UploadFile {
  std::string field_name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::shared_ptr<const UploadContent> content;

  bool is_file() const noexcept { return filename.has_value(); }
  std::uint64_t size() const noexcept { return content ? content->size() : 0; }
  // The whole content. Errors: FieldReadFailed "temp file read failed: ...".
  std::expected<std::string, MultipartExtractError> read() const;
};

// Nothing, or the refusal text ("missing Content-Type", "non-ASCII Content-Type",
// "expected multipart/form-data, got ...", "multipart/form-data without boundary").
std::optional<std::string> check_multipart_content_type(const http::Headers& headers);
// Nothing, or "empty filename", "filename contains NUL byte", "filename contains a path
// separator", "filename is a path-traversal segment".
std::optional<std::string_view> validate_upload_filename(std::string_view filename) noexcept;

// Returns once every spill file released so far is emptied and kept, or removed.
void settle_spill_files();

// The parts in the order sent. On failure every spilled file already written is deleted.
std::expected<std::vector<UploadFile>, MultipartExtractError> parse_multipart_body(const http::Headers& headers,
                                                                                   std::string_view body,
                                                                                   const MultipartLimits& limits);
// The same over a request body as it arrived: a body held in pieces is read in place and
// its parts copied or spilled from the pieces, never joined first.
std::expected<std::vector<UploadFile>, MultipartExtractError> parse_multipart_body(const http::Headers& headers,
                                                                                   const http::Body& body,
                                                                                   const MultipartLimits& limits);
inline std::expected<std::vector<UploadFile>, MultipartExtractError> parse_multipart_body(
    const http::Headers& headers, const std::string& body, const MultipartLimits& limits) {
  return parse_multipart_body(headers, std::string_view(body), limits);
}
inline std::expected<std::vector<UploadFile>, MultipartExtractError> parse_multipart_body(
    const http::Headers& headers, const char* body, const MultipartLimits& limits) {
  return parse_multipart_body(headers, std::string_view(body), limits);
}

}  // namespace rudivir::orlan
