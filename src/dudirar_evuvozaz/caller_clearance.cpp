#include "dudirar_evuvozaz/caller_clearance.h"

#include <array>

#include "core/float_format.h"
#include "core/value_display.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& bytes, std::size_t count = N) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

// Byte offset of the start of the last `keep` code points, and the code-point count.
std::pair<std::size_t, std::size_t> tail_offset(std::string_view text, std::size_t keep) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  if (count <= keep) return {0, count};
  std::size_t seen = 0;
  std::size_t i = text.size();
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++seen == keep) break;
  }
  return {i, count};
}

std::string value_text(const core::Value& value) {
  if (value.kind() == core::ValueKind::String) return std::string(value.string_unchecked().view());
  std::string out;
  core::append_value_display(out, value, &core::append_display_float);
  return out;
}

}  // namespace

std::string mask_text(std::string_view text, MaskingStrategy strategy, std::optional<std::string_view> salt) {
  switch (strategy) {
    case MaskingStrategy::None: return std::string(text);
    case MaskingStrategy::Hash:
      if (salt) return hex_of(crypto::hmac_sha256(*salt, text));
      return hex_of(crypto::sha256(text));
    case MaskingStrategy::Redact: return "[REDACTED]";
    case MaskingStrategy::LastFour: {
      const auto [offset, count] = tail_offset(text, 4);
      if (count <= 4) return std::string(text);
      std::string out(count - 4, '*');
      out.append(text.substr(offset));
      return out;
    }
    case MaskingStrategy::Encrypt: return "[ENCRYPTED]";
  }
  return "[REDACTED]";
}

core::Value mask_value_at_level(const core::Value& value, DataClassification level, MaskingStrategy strategy,
                                std::uint8_t clearance) {
  const auto rank = static_cast<std::uint8_t>(level);
  const std::uint8_t floor = clearance == kNoClearance ? 0 : clearance;
  if (rank <= floor || strategy == MaskingStrategy::None) return value;
  return core::Value(mask_text(value_text(value), strategy));
}

core::ValueMap mask_record_for_clearance(const ModelDefinition& model, const core::ValueMap& record,
                                         std::uint8_t clearance) {
  const std::uint8_t floor = clearance == kNoClearance ? 0 : clearance;
  if (floor >= static_cast<std::uint8_t>(DataClassification::HighlyConfidential)) return record;
  core::ValueMap out;
  for (const auto& [key, value] : record) {
    const FieldDef* field = model.field_by_name(key.view());
    if (field == nullptr) {
      out.insert(key, value);
      continue;
    }
    const DataClassification level = model.effective_classification(*field);
    // A declared level with no masking (or masking None) still hides the value.
    MaskingStrategy strategy = field->masking.value_or(MaskingStrategy::Redact);
    if (strategy == MaskingStrategy::None) strategy = MaskingStrategy::Redact;
    out.insert(key, mask_value_at_level(value, level, strategy, floor));
  }
  return out;
}

std::string format_record_id_for_event(const ModelDefinition& model, const std::optional<core::Value>& record_id) {
  if (!record_id) return "<missing>";
  const core::Value& id = *record_id;
  switch (id.kind()) {
    case core::ValueKind::Null: return "<null>";
    case core::ValueKind::Integer: return std::to_string(id.integer_unchecked());
    case core::ValueKind::String: {
      const FieldDef* field = model.field_by_name(model.primary_key_name());
      const std::string_view text = id.string_unchecked().view();
      if (field == nullptr || model.effective_classification(*field) == DataClassification::Public) {
        return std::string(text);
      }
      return "sha256:" + hex_of(crypto::sha256(text), 4);
    }
    default: return value_text(id);
  }
}

}  // namespace rudivir::dudirar_evuvozaz
