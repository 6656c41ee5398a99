// The fixed-width encoding of ModelArtifact.
#include <bit>
#include <cstring>
#include <string_view>

#include "ml/core/artifact.h"
#include "ml/core/internal/artifact_head.h"
#include "utf8/utf8.h"

namespace rudivir::ml {
namespace {

// At most this many bytes are reserved ahead of the data a count announces.
constexpr std::size_t kReserveBytes = 1 << 20;

// Appends to a vector owned by the caller, which must outlive the writer.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  // T must be 4 or 8 bytes wide, as bit_cast refuses any other size. Shifting takes the lowest
  // byte first whatever the host's byte order: the u32 0x01020304 becomes 04 03 02 01.
  template <typename T>
  void fixed(T value) {
    const auto bits = std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(value);
    for (std::size_t b = 0; b < sizeof(T); ++b) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  void bytes(const void* data, std::size_t size) {
    // Widened to u64 so that the count takes eight bytes even where size_t is narrower.
    fixed<std::uint64_t>(size);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  void flag(bool present) { out_.push_back(present ? 1 : 0); }

 private:
  std::vector<std::uint8_t>& out_;
};

// Mirrors the fields written by encode_artifact_head plus the model's bytes, and must change with
// them. It only sets a capacity, so a mismatch costs a reallocation or spare memory, not wrong
// output. A name of 2 bytes, no optional values and a 3-byte model give 46 + 3 + 8 + 3 = 60.
std::size_t encoded_size(const ModelArtifact& a) {
  const TrainingMetadata& m = a.metadata;
  std::size_t size = 8 + 8 + a.algorithm_name.size() + 4 + 8 + 8 + 8;
  size += 1 + (m.n_iterations ? 8 : 0);
  size += 1 + (m.feature_importances ? 8 + 8 * m.feature_importances->size() : 0);
  size += 1;
  if (m.feature_names) {
    size += 8;
    for (const std::string& name : *m.feature_names) size += 8 + name.size();
  }
  return size + 8 + a.model_bytes.size();
}

// Shared by every read that runs past the input, whether a field is cut short or a count announces
// more bytes than are left.
MlError end_of_file() { return MlError::serialization("io error: unexpected end of file"); }

// A cursor over bytes it does not own. at_ never passes data_.size(), so the subtractions below
// cannot wrap; each read checks the remaining length before moving it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  template <typename T>
  std::expected<T, MlError> fixed() {
    // Comparing against what is left avoids an addition that could overflow, and a failed read
    // leaves the cursor in place.
    if (data_.size() - at_ < sizeof(T)) return std::unexpected(end_of_file());
    std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t> bits = 0;
    // Each byte is widened before the shift; otherwise it would be promoted to int, too narrow for
    // shifts of up to 56 bits.
    for (std::size_t b = 0; b < sizeof(T); ++b) bits |= static_cast<decltype(bits)>(data_[at_ + b]) << (8 * b);
    at_ += sizeof(T);
    return std::bit_cast<T>(bits);
  }

  std::expected<bool, MlError> flag() {
    if (at_ == data_.size()) return std::unexpected(end_of_file());
    const std::uint8_t tag = data_[at_++];
    // Only 0 and 1 are valid, so a misaligned or damaged record tends to fail here instead of
    // being read as "present".
    if (tag > 1) return std::unexpected(MlError::serialization("tag for enum is not valid, found " + std::to_string(tag)));
    return tag == 1;
  }

  // Bytes read so far.
  std::size_t position() const noexcept { return at_; }
  std::size_t remaining() const noexcept { return data_.size() - at_; }

  // A count, then that many raw bytes; fails before allocating when the input
  // cannot hold them.
  std::expected<std::span<const std::uint8_t>, MlError> bytes() {
    auto size = fixed<std::uint64_t>();
    if (!size) return std::unexpected(size.error());
    // Compared as u64 before the cast, so a huge count cannot be narrowed into a small valid one.
    // With 5 bytes left, a count of 6 fails.
    if (*size > data_.size() - at_) return std::unexpected(end_of_file());
    const auto out = data_.subspan(at_, static_cast<std::size_t>(*size));
    at_ += out.size();
    // The span points into the input, so it is valid only as long as those bytes are.
    return out;
  }

  std::expected<std::string, MlError> text() {
    auto raw = bytes();
    if (!raw) return std::unexpected(raw.error());
    std::string_view view(reinterpret_cast<const char*>(raw->data()), raw->size());
    // Checked on the view, so invalid text is refused before a string is allocated.
    if (auto error = utf8::describe_error(view)) return std::unexpected(MlError::serialization("string is not valid utf8: " + *error));
    return std::string(view);
  }

  // A count, then the elements; reserves no more than kReserveBytes ahead of the
  // elements decoded.
  template <typename T, typename ReadOne>
  std::expected<std::vector<T>, MlError> list(std::size_t element_size, ReadOne read_one) {
    auto count = fixed<std::uint64_t>();
    if (!count) return std::unexpected(count.error());
    std::vector<T> out;
    // Reserves at most 131072 doubles (1048576 / 8), whatever the count says; element_size must
    // not be zero. A larger count is not refused here: the loop ends at the first element the
    // input cannot supply, as both element kinds in use consume at least 8 bytes each.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kReserveBytes / element_size)));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto item = read_one();
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// Assigns on success and returns the error from the enclosing function otherwise, so that function
// must return an expected with MlError. The do-while makes it one statement, usable after a bare
// `if`. A comma in an argument must sit inside parentheses, or the preprocessor splits it.
#define RUDIVIR_TRY_ASSIGN(target, expr)            \
  do {                                              \
    auto result_ = (expr);                          \
    if (!result_) return std::unexpected(std::move(result_.error())); \
    target = std::move(*result_);                   \
  } while (false)

// Every field up to the model's bytes, and the count of those bytes.
std::expected<std::uint64_t, MlError> decode_fields(Reader& in, ModelArtifact& a) {
  // The reads must follow the order of writes in encode_artifact_head, as nothing in the encoding
  // names a field. On failure `a` may be partly filled, and both callers then drop it.
  TrainingMetadata& m = a.metadata;
  RUDIVIR_TRY_ASSIGN(a.algorithm_name, in.text());
  RUDIVIR_TRY_ASSIGN(a.version, in.fixed<std::uint32_t>());
  RUDIVIR_TRY_ASSIGN(m.n_samples, in.fixed<std::uint64_t>());
  RUDIVIR_TRY_ASSIGN(m.n_features, in.fixed<std::uint64_t>());
  RUDIVIR_TRY_ASSIGN(m.fit_time_secs, in.fixed<double>());
  bool present = false;
  RUDIVIR_TRY_ASSIGN(present, in.flag());
  if (present) RUDIVIR_TRY_ASSIGN(m.n_iterations, in.fixed<std::uint64_t>());
  RUDIVIR_TRY_ASSIGN(present, in.flag());
  if (present) RUDIVIR_TRY_ASSIGN(m.feature_importances, in.list<double>(sizeof(double), [&] { return in.fixed<double>(); }));
  RUDIVIR_TRY_ASSIGN(present, in.flag());
  if (present)
    RUDIVIR_TRY_ASSIGN(m.feature_names, in.list<std::string>(3 * sizeof(void*), [&] { return in.text(); }));
  // Leaves the cursor on the first model byte without checking that those bytes are there, which
  // lets a prefix of the file be decoded.
  return in.fixed<std::uint64_t>();
}

}  // namespace

// The magic bytes and the format version.
std::expected<void, MlError> internal::check_artifact_preamble(std::span<const std::uint8_t> file) {
  // Must come first: the memcmp and the subspan below need these 8 bytes.
  if (file.size() < 8) return std::unexpected(MlError::invalid_input("model artifact too small: missing header"));
  if (std::memcmp(file.data(), "TMLF", 4) != 0)
    return std::unexpected(MlError::invalid_input("invalid model artifact: bad magic bytes (expected TMLF)"));
  Reader header(file.subspan(4, 4));
  // Dereferenced unchecked because the subspan holds exactly the 4 bytes this read needs.
  const std::uint32_t version = *header.fixed<std::uint32_t>();
  if (version > kArtifactFormatVersion)
    return std::unexpected(MlError::invalid_input("unsupported model artifact version " + std::to_string(version) +
                                                  " (max supported: " + std::to_string(kArtifactFormatVersion) + ")"));
  return {};
}

#undef RUDIVIR_TRY_ASSIGN

std::vector<std::uint8_t> internal::encode_artifact_head(const ModelArtifact& a) {
  const TrainingMetadata& m = a.metadata;
  std::vector<std::uint8_t> out;
  // Leaves out the model's bytes, which are not written here; in the example at encoded_size this
  // is 57.
  out.reserve(encoded_size(a) - a.model_bytes.size());
  for (const char c : {'T', 'M', 'L', 'F'}) out.push_back(static_cast<std::uint8_t>(c));
  Writer w(out);
  w.fixed<std::uint32_t>(kArtifactFormatVersion);
  w.bytes(a.algorithm_name.data(), a.algorithm_name.size());
  w.fixed<std::uint32_t>(a.version);
  w.fixed<std::uint64_t>(m.n_samples);
  w.fixed<std::uint64_t>(m.n_features);
  w.fixed<double>(m.fit_time_secs);
  w.flag(m.n_iterations.has_value());
  if (m.n_iterations) w.fixed<std::uint64_t>(*m.n_iterations);
  w.flag(m.feature_importances.has_value());
  if (m.feature_importances) {
    w.fixed<std::uint64_t>(m.feature_importances->size());
    for (double v : *m.feature_importances) w.fixed<double>(v);
  }
  w.flag(m.feature_names.has_value());
  if (m.feature_names) {
    w.fixed<std::uint64_t>(m.feature_names->size());
    for (const std::string& name : *m.feature_names) w.bytes(name.data(), name.size());
  }
  // The count closes the head, so the model's bytes can follow it directly from their own buffer.
  w.fixed<std::uint64_t>(a.model_bytes.size());
  return out;
}

std::vector<std::uint8_t> encode_artifact(const ModelArtifact& a) {
  std::vector<std::uint8_t> out = internal::encode_artifact_head(a);
  const std::span<const std::uint8_t> model = a.model_bytes.span();
  // Grows once to the final size, so the insert does not reallocate again.
  out.reserve(out.size() + model.size());
  out.insert(out.end(), model.begin(), model.end());
  return out;
}

std::expected<ModelArtifact, MlError> decode_artifact(std::span<const std::uint8_t> file) {
  if (auto ok = internal::check_artifact_preamble(file); !ok) return std::unexpected(std::move(ok.error()));
  Reader payload(file.subspan(8));
  ModelArtifact a;
  auto size = decode_fields(payload, a);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size > payload.remaining()) return std::unexpected(end_of_file());
  // position() counts from the end of the 8-byte preamble, hence the 8 added back. With the
  // 57-byte head above it is 49, and the model starts at offset 57.
  const auto model = file.subspan(8 + payload.position(), static_cast<std::size_t>(*size));
  a.model_bytes = ModelBytes(model);
  return a;
}

// Needs only the start of the file, up to and including the model's count. A prefix that ends
// earlier gives the same end-of-file error as a truncated file.
std::expected<internal::ArtifactHead, MlError> internal::decode_artifact_head(std::span<const std::uint8_t> prefix) {
  if (auto ok = internal::check_artifact_preamble(prefix); !ok) return std::unexpected(std::move(ok.error()));
  Reader payload(prefix.subspan(8));
  ArtifactHead head;
  auto size = decode_fields(payload, head.artifact);
  if (!size) return std::unexpected(std::move(size.error()));
  head.model_offset = 8 + payload.position();
  // Taken as announced, not compared with any length; a caller has to check it against the real
  // file size before relying on it.
  head.model_size = *size;
  return head;
}

}  // namespace rudivir::ml
