#include "audit_anchor/anchor.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/json_reader.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "utf8/utf8.h"

namespace rudivir::audit_anchor {
namespace {

void append_u16_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  crypto::append_hex_digits(out, unit, 4);
}

// Rewrites every non-ASCII character of engine JSON text as \u escapes of its UTF-16 code
// units. Outside strings the engine's JSON is ASCII already, so only string contents change.
void append_ascii_json(std::string& out, std::string_view json) {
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
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u16_escape(out, 0xd800 + (cp >> 10));
      append_u16_escape(out, 0xdc00 + (cp & 0x3ff));
    } else {
      append_u16_escape(out, cp);
    }
    i += len;
    start = i;
  }
  out.append(json.data() + start, json.size() - start);
}

std::string_view json_kind_name(const core::Value& value) {
  switch (value.kind()) {
    case core::ValueKind::Bool: return "boolean";
    case core::ValueKind::Integer:
    case core::ValueKind::Float: return "number";
    case core::ValueKind::Array: return "array";
    default: return "string";  // strings, and bytes, which JSON carries as strings
  }
}

ConformanceVectorError parse_error(core::JsonError error) {
  ConformanceVectorError out;
  out.kind = ConformanceVectorError::Kind::JsonParse;
  out.json = std::move(error);
  return out;
}

// ---- reading the JSON forms ------------------------------------------------------------

constexpr std::array<std::string_view, 11> kFieldNames = {
    "anchor_id",   "sequence", "previous_hash", "agent_id",  "action", "verification_level",
    "envelope_id", "result",   "timestamp",     "metadata",  "hash"};
constexpr std::size_t kMetadataField = 9;
constexpr std::size_t kHashField = 10;

std::string* text_field(CanonicalAnchorEntry& entry, std::size_t index) {
  switch (index) {
    case 0: return &entry.anchor_id;
    case 2: return &entry.previous_hash;
    case 3: return &entry.agent_id;
    case 4: return &entry.action;
    case 5: return &entry.verification_level;
    case 6: return &entry.envelope_id;
    case 7: return &entry.result;
    case 8: return &entry.timestamp;
    case 10: return &entry.hash;
    default: return nullptr;
  }
}

std::expected<void, core::JsonError> read_field(core::JsonReader& reader,
                                                CanonicalAnchorEntry& entry, std::size_t index,
                                                std::string& scratch) {
  if (index == 1) {
    int c = reader.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(reader.invalid_type("u64"));
    auto number = reader.parse_number();
    if (!number) return std::unexpected(number.error());
    if (number->kind == core::JsonNumber::Kind::U64) {
      entry.sequence = number->u;
      return {};
    }
    std::string found = core::describe_number(*number);
    if (number->kind == core::JsonNumber::Kind::I64) {
      return std::unexpected(reader.data_error(fmt::format("invalid value: {}, expected u64", found)));
    }
    return std::unexpected(reader.data_error(fmt::format("invalid type: {}, expected u64", found)));
  }
  if (index == kMetadataField) {
    auto value = reader.read_value();
    if (!value) return std::unexpected(value.error());
    if (value->is_null()) {
      entry.metadata.reset();
    } else {
      entry.metadata = std::move(*value);
    }
    return {};
  }
  if (reader.peek() != '"') return std::unexpected(reader.invalid_type("a string"));
  auto text = reader.parse_string(scratch);
  if (!text) return std::unexpected(text.error());
  text_field(entry, index)->assign(*text);
  return {};
}

std::string expected_fields(std::size_t count) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", kFieldNames[i]);
  }
  return out;
}

// Reads an entry (with_hash) or an input record (without) from its object or array form.
std::expected<CanonicalAnchorEntry, core::JsonError> read_record(std::string_view text,
                                                                 bool with_hash) {
  const std::size_t field_count = with_hash ? 11 : 10;
  const std::string_view struct_name =
      with_hash ? "struct CanonicalAnchorEntry" : "struct ConformanceVectorInput";
  core::JsonReader reader(text);
  CanonicalAnchorEntry entry;
  std::string scratch;
  int c = reader.peek();
  if (c == '{') {
    if (auto ok = reader.enter(); !ok) return std::unexpected(ok.error());
    reader.bump();
    std::array<bool, 11> seen{};
    bool first = true;
    for (;;) {
      auto more = reader.next_key(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto key = reader.parse_string(scratch);
      if (!key) return std::unexpected(key.error());
      std::size_t index = field_count;
      for (std::size_t i = 0; i < field_count; ++i) {
        if (kFieldNames[i] == *key) index = i;
      }
      if (index == field_count) {
        return std::unexpected(reader.data_error(fmt::format(
            "unknown field `{}`, expected {}", *key, expected_fields(field_count))));
      }
      if (seen[index]) {
        return std::unexpected(
            reader.data_error(fmt::format("duplicate field `{}`", kFieldNames[index])));
      }
      seen[index] = true;
      if (auto ok = reader.parse_colon(); !ok) return std::unexpected(ok.error());
      if (auto ok = read_field(reader, entry, index, scratch); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = reader.end_map(); !ok) return std::unexpected(ok.error());
    reader.leave();
    for (std::size_t i = 0; i < field_count; ++i) {
      if (!seen[i] && i != kMetadataField) {
        return std::unexpected(
            reader.data_error(fmt::format("missing field `{}`", kFieldNames[i])));
      }
    }
  } else if (c == '[') {
    if (auto ok = reader.enter(); !ok) return std::unexpected(ok.error());
    reader.bump();
    bool first = true;
    for (std::size_t i = 0; i < field_count; ++i) {
      auto more = reader.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        return std::unexpected(reader.data_error(fmt::format(
            "invalid length {}, expected {} with {} elements", i, struct_name, field_count)));
      }
      if (auto ok = read_field(reader, entry, i, scratch); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = reader.end_seq(); !ok) return std::unexpected(ok.error());
    reader.leave();
  } else {
    return std::unexpected(reader.invalid_type(struct_name));
  }
  if (auto ok = reader.end(); !ok) return std::unexpected(ok.error());
  return entry;
}

}  // namespace

std::string ConformanceVectorError::to_string() const {
  if (kind == Kind::JsonParse) {
    return fmt::format("conformance vector JSON parse error: {}", json.to_string());
  }
  return fmt::format("vector {}: metadata must be null or a JSON object, found {}", label,
                     found_kind);
}

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::expected<std::string, ConformanceVectorError> canonical_anchor_preimage(
    std::string_view label, const ConformanceVectorInput& input) {
  const core::Value* metadata =
      input.metadata && !input.metadata->is_null() ? &*input.metadata : nullptr;
  if (metadata != nullptr && !metadata->is_object()) {
    ConformanceVectorError error;
    error.kind = ConformanceVectorError::Kind::MetadataNotObject;
    error.label = std::string(label);
    error.found_kind = std::string(json_kind_name(*metadata));
    return std::unexpected(std::move(error));
  }
  std::string out;
  out.reserve(input.anchor_id.size() + input.previous_hash.size() + input.agent_id.size() +
              input.action.size() + input.verification_level.size() +
              input.envelope_id.size() + input.result.size() + input.timestamp.size() + 40);
  // Fields are written as they are: no escaping, a ':' inside a field is not distinguished.
  fmt::format_to(std::back_inserter(out), "{}:{}:{}:{}:{}:{}:{}:{}:{}", input.anchor_id,
                 input.sequence, input.previous_hash, input.agent_id, input.action,
                 input.verification_level, input.envelope_id, input.result, input.timestamp);
  if (metadata != nullptr) {
    out.push_back(':');
    append_anchor_canonical_json(out, *metadata);
  }
  return out;
}

std::expected<std::string, ConformanceVectorError> canonical_anchor_hash(
    std::string_view label, const ConformanceVectorInput& input) {
  auto preimage = canonical_anchor_preimage(label, input);
  if (!preimage) return std::unexpected(std::move(preimage.error()));
  return sha256_hex(*preimage);
}

std::expected<bool, ConformanceVectorError> verify_canonical_anchor_entry(
    std::string_view label, const CanonicalAnchorEntry& entry) {
  auto hash = canonical_anchor_hash(label, entry);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return *hash == entry.hash;
}

void append_anchor_canonical_json(std::string& out, const core::Value& value) {
  // The engine's writer already gives no white space, maps in key-byte order, the escapes
  // below U+0020 and the float form; the canonical form only adds ASCII-only strings.
  append_ascii_json(out, core::to_json(value));
}

std::string anchor_canonical_json(const core::Value& value) {
  std::string out;
  append_anchor_canonical_json(out, value);
  return out;
}

std::string canonical_anchor_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(instant);
  auto day = floor<days>(micros);
  year_month_day date(day);
  hh_mm_ss<microseconds> time(micros - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::expected<ConformanceVectorInput, ConformanceVectorError> read_conformance_vector_input(
    std::string_view json) {
  auto entry = read_record(json, false);
  if (!entry) return std::unexpected(parse_error(std::move(entry.error())));
  return static_cast<ConformanceVectorInput&&>(std::move(*entry));
}

std::expected<CanonicalAnchorEntry, ConformanceVectorError> read_canonical_anchor_entry(
    std::string_view json) {
  auto entry = read_record(json, true);
  if (!entry) return std::unexpected(parse_error(std::move(entry.error())));
  return std::move(*entry);
}

std::string to_json(const CanonicalAnchorEntry& entry) {
  std::string out = "{";
  auto text = [&out](std::string_view name, std::string_view value, bool first = false) {
    if (!first) out.push_back(',');
    core::write_json_string(out, name);
    out.push_back(':');
    core::write_json_string(out, value);
  };
  text("anchor_id", entry.anchor_id, true);
  fmt::format_to(std::back_inserter(out), ",\"sequence\":{}", entry.sequence);
  text("previous_hash", entry.previous_hash);
  text("agent_id", entry.agent_id);
  text("action", entry.action);
  text("verification_level", entry.verification_level);
  text("envelope_id", entry.envelope_id);
  text("result", entry.result);
  text("timestamp", entry.timestamp);
  if (entry.metadata && !entry.metadata->is_null()) {
    out += ",\"metadata\":";
    core::write_json(out, *entry.metadata);
  }
  text("hash", entry.hash);
  out.push_back('}');
  return out;
}

}  // namespace rudivir::audit_anchor
