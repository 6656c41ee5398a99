/*
 * Builds the exact byte string that an audit anchor is hashed over, and checks stored entries
 * against it. The nine fields are joined with colons, then metadata, if there is any, follows as
 * ASCII-only JSON, and the SHA-256 of the result in hex is the anchor's hash. Records read from
 * JSON and the borrowed view form share the same field writer, so both give the same bytes. Any
 * change to field order, separators, escaping or timestamp format changes the hashes and makes
 * existing entries fail verification.
 */
#include "audit_anchor/anchor.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/record.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "utf8/utf8.h"

namespace rudivir::audit_anchor {
namespace {

// The unit must fit in 16 bits, since exactly four digits are written.
void append_u16_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  crypto::append_hex_digits(out, unit, 4);
}

// Rewrites every non-ASCII character of engine JSON text as \u escapes of its UTF-16 code
// units. Outside strings the engine's JSON is ASCII already, so only string contents change.
void append_ascii_json(std::string& out, std::string_view json) {
  // Marks the start of the ASCII run not yet copied. Runs are appended in one piece when a
  // non-ASCII character or the end is reached.
  std::size_t start = 0;
  for (std::size_t i = 0; i < json.size();) {
    if (static_cast<unsigned char>(json[i]) < 0x80) {
      ++i;
      continue;
    }
    out.append(json.data() + start, i - start);
    char32_t cp = 0;
    std::size_t len = utf8::decode(json, i, cp);
    if (len == 0) {
      // Text is UTF-8 by contract; a stray byte becomes the replacement character.
      cp = 0xfffd;
      len = 1;
    }
    // Characters above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 after the subtraction;
    // its upper ten bits are 0x3D and its lower ten 0x200, which gives the units 0xD83D and
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u16_escape(out, 0xd800 + (cp >> 10));
      append_u16_escape(out, 0xdc00 + (cp & 0x3ff));
    } else {
      append_u16_escape(out, cp);
    }
    // Steps over the whole sequence, or over a single byte when decoding failed, so the loop
    // always advances.
    i += len;
    start = i;
  }
  out.append(json.data() + start, json.size() - start);
}

// Called only after null and object have been ruled out, which is why what remains at the end can
// be called a number.
std::string_view json_kind_name(const core::JsonText& value) {
  if (value.is_boolean()) return "boolean";
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  return "number";
}

ConformanceVectorError parse_error(core::JsonError error) {
  ConformanceVectorError out;
  out.kind = ConformanceVectorError::Kind::JsonParse;
  out.json = std::move(error);
  return out;
}

}  // namespace
}  // namespace rudivir::audit_anchor

// The JSON forms: an object of exactly these members (metadata may be left out), or an
// array of the values in this order.
template <>
struct rudivir::core::RecordTraits<rudivir::audit_anchor::ConformanceVectorInput> {
  using T = rudivir::audit_anchor::ConformanceVectorInput;
  static constexpr std::string_view name = "ConformanceVectorInput";
  static constexpr bool deny_unknown_fields = true;
  // The order is part of the input format, because the array form assigns values by position;
  // moving a field would make old arrays read into the wrong members.
  static constexpr auto fields = std::make_tuple(
      field("anchor_id", &T::anchor_id), field("sequence", &T::sequence),
      field("previous_hash", &T::previous_hash), field("agent_id", &T::agent_id),
      field("action", &T::action), field("verification_level", &T::verification_level),
      field("envelope_id", &T::envelope_id), field("result", &T::result),
      field("timestamp", &T::timestamp), field("metadata", &T::metadata));
};

template <>
struct rudivir::core::RecordTraits<rudivir::audit_anchor::CanonicalAnchorEntry> {
  using T = rudivir::audit_anchor::CanonicalAnchorEntry;
  static constexpr std::string_view name = "CanonicalAnchorEntry";
  static constexpr bool deny_unknown_fields = true;
  // Reuses the input's fields and puts hash last, so both records keep the same positions and an
  // entry's array form is the input's with one more value.
  static constexpr auto fields = std::tuple_cat(
      RecordTraits<rudivir::audit_anchor::ConformanceVectorInput>::fields,
      std::make_tuple(field("hash", &T::hash)));
};

namespace rudivir::audit_anchor {

std::string ConformanceVectorError::to_string() const {
  // The label belongs only to the metadata error; a parse error is reported without one.
  if (kind == Kind::JsonParse) {
    return fmt::format("conformance vector JSON parse error: {}", json.to_string());
  }
  return fmt::format("vector {}: metadata must be null or a JSON object, found {}", label,
                     found_kind);
}

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

namespace {

void append_fields_part(std::string& out, const AnchorPreimageView& v) {
  // Fields are written as they are: no escaping, a ':' inside a field is not distinguished.
  std::array<char, 20> digits;
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), v.sequence);
  (void)ec;  // 20 digits hold every 64-bit value
  // Eight parts each get a colon after them and the timestamp closes without one, so the text
  // starts like "a1:7:" for anchor_id "a1" and sequence 7. An empty field still leaves its colon,
  // which keeps the number of separators fixed.
  for (const std::string_view part :
       {v.anchor_id, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())), v.previous_hash,
        v.agent_id, v.action, v.verification_level, v.envelope_id, v.result}) {
    out.append(part);
    out.push_back(':');
  }
  out.append(v.timestamp);
}

// The metadata slot stays empty because append_metadata_part adds metadata separately, with a
// check that can fail.
AnchorPreimageView fields_view(const ConformanceVectorInput& input) {
  return AnchorPreimageView{input.anchor_id,   input.sequence,           input.previous_hash,
                            input.agent_id,    input.action,             input.verification_level,
                            input.envelope_id, input.result,             input.timestamp,
                            {}};
}

void append_fields_part(std::string& out, const ConformanceVectorInput& input) {
  append_fields_part(out, fields_view(input));
}

std::expected<void, ConformanceVectorError> append_metadata_part(
    std::string& out, std::string_view label, const std::optional<core::JsonText>& metadata) {
  // Absent and null metadata both add nothing and so hash alike, while an empty object adds ":{}"
  // and gives a different hash.
  if (!metadata || metadata->is_null()) return {};
  if (!metadata->is_object()) {
    ConformanceVectorError error;
    error.kind = ConformanceVectorError::Kind::MetadataNotObject;
    error.label = std::string(label);
    error.found_kind = std::string(json_kind_name(*metadata));
    return std::unexpected(std::move(error));
  }
  out.push_back(':');
  append_anchor_canonical_json(out, *metadata);
  return {};
}

// The extra 40 bytes cover up to 20 digits of sequence and nine colons. Metadata is not counted,
// so the string may still grow; this is a reserve, not a limit.
std::size_t fields_size(const ConformanceVectorInput& input) {
  return input.anchor_id.size() + input.previous_hash.size() + input.agent_id.size() +
         input.action.size() + input.verification_level.size() + input.envelope_id.size() +
         input.result.size() + input.timestamp.size() + 40;
}

}  // namespace

std::string canonical_anchor_fields_part(const ConformanceVectorInput& input) {
  std::string out;
  out.reserve(fields_size(input));
  append_fields_part(out, input);
  return out;
}

// The result is empty or begins with its own colon, so appending it to
// canonical_anchor_fields_part gives the full preimage.
std::expected<std::string, ConformanceVectorError> canonical_anchor_metadata_part(
    std::string_view label, const std::optional<core::JsonText>& metadata) {
  std::string out;
  if (auto ok = append_metadata_part(out, label, metadata); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Cannot fail, since the metadata text is not examined. The caller must pass the text of a JSON
// object, or leave it empty when metadata is absent or null, to get the same bytes as
// canonical_anchor_preimage.
void append_canonical_anchor_preimage(std::string& out, const AnchorPreimageView& view) {
  append_fields_part(out, view);
  if (view.metadata_object.empty()) return;
  out.push_back(':');
  append_ascii_json(out, view.metadata_object);
}

std::expected<std::string, ConformanceVectorError> canonical_anchor_preimage(
    std::string_view label, const ConformanceVectorInput& input) {
  std::string out;
  out.reserve(fields_size(input));
  append_fields_part(out, input);
  if (auto ok = append_metadata_part(out, label, input.metadata); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<std::string, ConformanceVectorError> canonical_anchor_hash(
    std::string_view label, const ConformanceVectorInput& input) {
  auto preimage = canonical_anchor_preimage(label, input);
  if (!preimage) return std::unexpected(std::move(preimage.error()));
  return sha256_hex(*preimage);
}

// A mismatch is a normal false result; an error means that no hash could be computed. Only this
// entry is checked, and previous_hash is hashed as text without being compared with any other
// entry.
std::expected<bool, ConformanceVectorError> verify_canonical_anchor_entry(
    std::string_view label, const CanonicalAnchorEntry& entry) {
  auto hash = canonical_anchor_hash(label, entry);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // Compared as text, so a stored hash in the other letter case does not match.
  return *hash == entry.hash;
}

void append_anchor_canonical_json(std::string& out, const core::Value& value) {
  // The engine's writer already gives no white space, maps in key-byte order, the escapes
  // below U+0020 and the float form; the canonical form only adds ASCII-only strings.
  append_ascii_json(out, core::to_json(value));
}

// Takes the JSON text as it stands and only escapes non-ASCII characters; key order and spacing
// are those of value.text().
void append_anchor_canonical_json(std::string& out, const core::JsonText& value) {
  append_ascii_json(out, value.text());
}

std::string anchor_canonical_json(const core::Value& value) {
  std::string out;
  append_anchor_canonical_json(out, value);
  return out;
}

std::string canonical_anchor_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, which matters before 1970: one nanosecond before the
  // epoch becomes 23:59:59.999999 of the previous day instead of midnight.
  auto micros = floor<microseconds>(instant);
  // Rounding down here as well keeps the time of day below from being negative.
  auto day = floor<days>(micros);
  year_month_day date(day);
  hh_mm_ss<microseconds> time(micros - day);
  // The fraction always has six digits and the offset is written as +00:00. The timestamp is
  // hashed as text, so an equal instant written with Z would give another hash.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::expected<ConformanceVectorInput, ConformanceVectorError> read_conformance_vector_input(
    std::string_view json) {
  auto entry = core::record_from_json<ConformanceVectorInput>(json);
  if (!entry) return std::unexpected(parse_error(std::move(entry.error())));
  return std::move(*entry);
}

std::expected<CanonicalAnchorEntry, ConformanceVectorError> read_canonical_anchor_entry(
    std::string_view json) {
  auto entry = core::record_from_json<CanonicalAnchorEntry>(json);
  if (!entry) return std::unexpected(parse_error(std::move(entry.error())));
  return std::move(*entry);
}

std::string to_json(const CanonicalAnchorEntry& entry) {
  std::string out = "{";
  // Only the first member is written without a leading comma, so anchor_id has to stay at the
  // front.
  auto text = [&out](std::string_view name, std::string_view value, bool first = false) {
    if (!first) out.push_back(',');
    core::write_json_string(out, name);
    out.push_back(':');
    core::write_json_string(out, value);
  };
  text("anchor_id", entry.anchor_id, true);
  // Written as a bare number, which the text helper would put in quotes.
  fmt::format_to(std::back_inserter(out), ",\"sequence\":{}", entry.sequence);
  text("previous_hash", entry.previous_hash);
  text("agent_id", entry.agent_id);
  text("action", entry.action);
  text("verification_level", entry.verification_level);
  text("envelope_id", entry.envelope_id);
  text("result", entry.result);
  text("timestamp", entry.timestamp);
  // Null is left out like absent metadata. The record allows the member to be missing, and both
  // hash the same, so reading the entry back does not change its hash.
  if (entry.metadata && !entry.metadata->is_null()) {
    out += ",\"metadata\":";
    // Appended without the ASCII escaping used for hashing, so this output is not the hashed form
    // of the metadata.
    out += entry.metadata->text();
  }
  text("hash", entry.hash);
  out.push_back('}');
  return out;
}

}  // namespace rudivir::audit_anchor
