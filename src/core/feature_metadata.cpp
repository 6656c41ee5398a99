#include "core/feature_metadata.h"

#include <limits>

namespace rudivir::core {
namespace {

// The record form of an instant as the reader sees it.
struct EpochParts {
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;
};

}  // namespace
}  // namespace rudivir::core

template <>
struct rudivir::core::RecordTraits<rudivir::core::EpochParts> {
  static constexpr std::string_view name = "SystemTime";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::make_tuple(field("secs_since_epoch", &EpochParts::secs_since_epoch),
                      field("nanos_since_epoch", &EpochParts::nanos_since_epoch));
};

namespace rudivir::core {

JsonResult EpochInstantCodec::read(JsonReader& r, Timestamp& out) {
  EpochParts parts;
  if (auto res = JsonCodec<EpochParts>::read(r, parts); !res) return res;
  constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  std::uint64_t carry = parts.nanos_since_epoch / kNanosPerSec;
  if (parts.secs_since_epoch > std::numeric_limits<std::uint64_t>::max() - carry)
    return std::unexpected(r.data_error("overflow deserializing SystemTime epoch offset"));
  std::uint64_t secs = parts.secs_since_epoch + carry;
  // Instants are held as signed 64-bit seconds.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(r.data_error("overflow deserializing SystemTime"));
  out = Timestamp{static_cast<std::int64_t>(secs), parts.nanos_since_epoch % kNanosPerSec};
  return {};
}

void EpochInstantCodec::write(JsonWriter& w, const Timestamp& t) {
  // An instant before the epoch is written as it is (negative seconds), which the reader
  // refuses, rather than shifted to another instant.
  w.begin_object();
  w.key("secs_since_epoch");
  w.i64(t.secs);
  w.key("nanos_since_epoch");
  w.u64(t.nanos);
  w.end_object();
}

JsonResult UsizeCodec::read(JsonReader& r, std::uint64_t& out) {
  auto v = internal::read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "usize");
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

std::expected<FeatureMetadata, JsonError> read_feature_metadata(std::string_view json) {
  return record_from_json<FeatureMetadata>(json);
}

std::string to_json(const FeatureMetadata& metadata) { return record_to_json(metadata); }

}  // namespace rudivir::core
