// The structured form of ModelArtifact and TrainingMetadata: a mapping keyed by
// field name (unknown keys ignored) or a list of the fields in order.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "ml/core/artifact.h"

namespace rudivir::ml {
namespace {

using core::Value;
using core::ValueKind;

// Refusals worded in this file go through here, so they share the serialization error kind.
MlError form_error(std::string text) { return MlError::serialization(std::move(text)); }

// How a value the reader did not expect is named in messages.
std::string unexpected_text(const Value& v) {
  // Each dereference below relies on the kind just matched; calling an accessor under another case
  // could read an empty optional.
  switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return std::string("boolean `") + (*v.as_bool() ? "true" : "false") + "`";
    case ValueKind::Integer: return "integer `" + std::to_string(*v.as_integer()) + "`";
    case ValueKind::Float: {
      std::string digits = core::display_float(*v.as_float());
      // A text made of digits and minus signs alone gets ".0", so the float 3 reads "3.0" and
      // can't be taken for an integer. Text with a point, an exponent or letters stays as it is.
      if (digits.find_first_not_of("-0123456789") == std::string::npos) digits += ".0";
      return "floating point `" + digits + "`";
    }
    case ValueKind::String: return "string " + core::debug_str(*v.as_str());
    case ValueKind::Bytes: return "byte array";
    case ValueKind::Array: return "sequence";
    case ValueKind::Object: return "map";
  }
  // Reached when the kind is none of the listed enumerators, so that every path returns a text.
  return "value";
}

MlError invalid_type(const Value& v, std::string_view expected) {
  return form_error("invalid type: " + unexpected_text(v) + ", expected " + std::string(expected));
}

// Accepts integers in 0 … max. A value that is no integer gives "invalid type", an integer out of
// range "invalid value".
std::expected<std::uint64_t, MlError> read_unsigned(const Value& v, std::string_view expected, std::uint64_t max) {
  const auto i = v.as_integer();
  if (!i) return std::unexpected(invalid_type(v, expected));
  // The sign is tested before the cast counts: -1 cast to 64 unsigned bits is
  // 18446744073709551615, which would pass a max of all ones.
  if (*i < 0 || static_cast<std::uint64_t>(*i) > max)
    return std::unexpected(form_error("invalid value: integer `" + std::to_string(*i) + "`, expected " + std::string(expected)));
  return static_cast<std::uint64_t>(*i);
}

// An integer is taken too, so a whole number written without a point, such as 3, is read as 3.0.
// Integers beyond 2^53 in magnitude may be rounded.
std::expected<double, MlError> read_float(const Value& v) {
  if (auto f = v.as_float()) return *f;
  if (auto i = v.as_integer()) return static_cast<double>(*i);
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<std::string, MlError> read_text(const Value& v) {
  if (auto s = v.as_str()) return std::string(*s);
  return std::unexpected(invalid_type(v, "a string"));
}

// The outer expected carries a refusal, the inner optional says whether a list was given. The
// first item that read_one refuses ends the read, and the items gathered so far are dropped.
template <typename T, typename ReadOne>
std::expected<std::optional<std::vector<T>>, MlError> read_optional_list(const Value* v, ReadOne read_one) {
  // A missing key (null pointer) and an explicit null both mean "not given". An empty list is
  // different: it comes back as a present vector with no items.
  if (v == nullptr || v->is_null()) return std::nullopt;
  const core::ValueArray* items = v->as_array();
  if (items == nullptr) return std::unexpected(invalid_type(*v, "a sequence"));
  std::vector<T> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto one = read_one(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// The fields of a record in declaration order, from a mapping or a list. A
// missing optional field is null.
template <std::size_t N>
std::expected<std::array<const Value*, N>, MlError> fields_of(const Value& v, const std::array<std::string_view, N>& names,
                                                              std::size_t required, std::string_view record) {
  std::array<const Value*, N> out{};
  if (const core::ValueMap* map = v.as_object()) {
    // The walk follows `names`, not the mapping, so with several required fields missing the first
    // in declaration order is reported.
    for (std::size_t i = 0; i < N; ++i) {
      out[i] = map->get(names[i]);
      // Entries below `required` are never null in a mapping's result, so callers dereference them
      // untested; the later ones must be tested first.
      if (out[i] == nullptr && i < required) return std::unexpected(form_error("missing field `" + std::string(names[i]) + "`"));
    }
    return out;
  }
  if (const core::ValueArray* items = v.as_array()) {
    // A list can't leave out optional fields, as position alone tells them apart. Three items for
    // TrainingMetadata are refused although three fields are required; the other three must be
    // there as nulls.
    if (items->size() != N)
      return std::unexpected(form_error("invalid length " + std::to_string(items->size()) + ", expected " +
                                        std::string(record) + " with " + std::to_string(N) + " elements"));
    // These pointers reach into `v`, so the result must not outlive it.
    for (std::size_t i = 0; i < N; ++i) out[i] = &(*items)[i];
    return out;
  }
  return std::unexpected(invalid_type(v, record));
}

}  // namespace

// Fields are read in declaration order and the first failure is returned, so a record with several
// bad fields names the earliest.
std::expected<TrainingMetadata, MlError> training_metadata_from_value(const Value& value) {
  // The order fixes both the positions in the list form and the indexes f[0] … f[5] below. The
  // required fields must stay first, since fields_of is given just their number, 3.
  static constexpr std::array<std::string_view, 6> kFields = {"n_samples",     "n_features",          "fit_time_secs",
                                                             "n_iterations",  "feature_importances", "feature_names"};
  auto fields = fields_of(value, kFields, 3, "struct TrainingMetadata");
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  TrainingMetadata m;
  // All ones, so the upper bound refuses nothing and negative integers are what read_unsigned
  // turns away.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  auto n_samples = read_unsigned(*f[0], "u64", kMax);
  if (!n_samples) return std::unexpected(std::move(n_samples.error()));
  auto n_features = read_unsigned(*f[1], "u64", kMax);
  if (!n_features) return std::unexpected(std::move(n_features.error()));
  auto fit_time = read_float(*f[2]);
  if (!fit_time) return std::unexpected(std::move(fit_time.error()));
  m.n_samples = *n_samples;
  m.n_features = *n_features;
  m.fit_time_secs = *fit_time;
  // The pointer is null when a mapping lacks the key; a list holds a null value instead. Both
  // leave n_iterations as TrainingMetadata sets it up.
  if (f[3] != nullptr && !f[3]->is_null()) {
    auto iterations = read_unsigned(*f[3], "u64", kMax);
    if (!iterations) return std::unexpected(std::move(iterations.error()));
    m.n_iterations = *iterations;
  }
  auto importances = read_optional_list<double>(f[4], read_float);
  if (!importances) return std::unexpected(std::move(importances.error()));
  m.feature_importances = std::move(*importances);
  auto names = read_optional_list<std::string>(f[5], read_text);
  if (!names) return std::unexpected(std::move(names.error()));
  m.feature_names = std::move(*names);
  return m;
}

// All four fields are required. The nested metadata may be a mapping or a list whichever form the
// outer record has, because it goes through fields_of on its own.
std::expected<ModelArtifact, MlError> model_artifact_from_value(const Value& value) {
  static constexpr std::array<std::string_view, 4> kFields = {"algorithm_name", "version", "metadata", "model_bytes"};
  auto fields = fields_of(value, kFields, 4, "struct ModelArtifact");
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  ModelArtifact a;
  auto name = read_text(*f[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  // The bound is the largest 32-bit value, which is what makes the narrowing cast to version below
  // lossless.
  auto version = read_unsigned(*f[1], "u32", 0xFFFFFFFFULL);
  if (!version) return std::unexpected(std::move(version.error()));
  auto metadata = training_metadata_from_value(*f[2]);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  a.algorithm_name = std::move(*name);
  a.version = static_cast<std::uint32_t>(*version);
  a.metadata = std::move(*metadata);
  // The model's bytes come either as one byte value, handed over whole, or as a list of integers,
  // each checked to lie in 0 … 255.
  if (const core::SharedBytes* bytes = f[3]->as_bytes()) {
    a.model_bytes = ModelBytes::sharing(*bytes);
  } else if (const core::ValueArray* items = f[3]->as_array()) {
    // The callback can answer only true or false, so the error of the first refused element leaves
    // through this variable.
    std::optional<MlError> refused;
    auto built = ModelBytes::fill_new(items->size(), [&](std::uint8_t* out) {
      for (const Value& item : *items) {
        auto byte = read_unsigned(item, "u8", 0xFF);
        if (!byte) {
          refused = std::move(byte.error());
          return false;
        }
        *out++ = static_cast<std::uint8_t>(*byte);
      }
      return true;
    });
    if (!built) return std::unexpected(std::move(*refused));
    a.model_bytes = std::move(*built);
  } else {
    return std::unexpected(invalid_type(*f[3], "a sequence"));
  }
  return a;
}

}  // namespace rudivir::ml
