// The metadata record the ML feature store keeps beside each stored feature set, and
// its JSON form: {"feature_names":[...],"created_at":{"secs_since_epoch":S,
// "nanos_since_epoch":N},"row_count":R,"col_count":C,"source":...,"pipeline_hash":...}
// or the array of the six values in that order. Unknown members are skipped; a missing
// or null source / pipeline hash is none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/timestamp.h"

namespace rudivir::core {

struct FeatureMetadata {
  std::vector<std::string> feature_names;
  // Whole seconds (never negative when read) and nanoseconds below one second.
  Timestamp created_at;
  std::uint64_t row_count = 0;
  std::uint64_t col_count = 0;
  std::optional<std::string> source;
  std::optional<std::string> pipeline_hash;

  friend bool operator==(const FeatureMetadata&, const FeatureMetadata&) = default;
};

// An instant as {"secs_since_epoch": u64, "nanos_since_epoch": u32} or [secs, nanos];
// nanoseconds of a second or more carry into the seconds ("overflow deserializing
// SystemTime epoch offset" when that overflows u64, "overflow deserializing SystemTime"
// past the largest representable instant).
struct EpochInstantCodec {
  static JsonResult read(JsonReader& r, Timestamp& out);
  static void write(JsonWriter& w, const Timestamp& t);
};

// A count that must be a non-negative integer ("usize" in errors).
struct UsizeCodec {
  static JsonResult read(JsonReader& r, std::uint64_t& out);
  static void write(JsonWriter& w, std::uint64_t v) { w.u64(v); }
};

// Reads one record from the whole text; a failure is the JSON reader's error.
std::expected<FeatureMetadata, JsonError> read_feature_metadata(std::string_view json);
// The object form, fields in order, absent options left out.
std::string to_json(const FeatureMetadata& metadata);

}  // namespace rudivir::core

template <>
struct rudivir::core::RecordTraits<rudivir::core::FeatureMetadata> {
  static constexpr std::string_view name = "FeatureMetadata";
  static constexpr auto fields = std::make_tuple(
      field("feature_names", &FeatureMetadata::feature_names),
      field_with<EpochInstantCodec>("created_at", &FeatureMetadata::created_at),
      field_with<UsizeCodec>("row_count", &FeatureMetadata::row_count),
      field_with<UsizeCodec>("col_count", &FeatureMetadata::col_count),
      field("source", &FeatureMetadata::source),
      field("pipeline_hash", &FeatureMetadata::pipeline_hash));
};
