/*
 * Adapts the shared masking rules to callers that hold a raw clearance byte and a model, and
 * renders record keys for events. Masking of texts, values and records is handed on to
 * classification.cpp, so a change of rule there shows here too.
 */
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

std::string value_text(const core::Value& value) {
  if (value.kind() == core::ValueKind::String) return std::string(value.string_unchecked().view());
  std::string out;
  core::append_value_display(out, value, &core::append_display_float);
  return out;
}

}  // namespace

// The masking rules live once, in classification.h; these keep the clearance-byte forms.
std::string mask_text(std::string_view text, MaskingStrategy strategy, std::optional<std::string_view> salt) {
  return apply_masking(strategy, text, salt);
}

core::Value mask_value_at_level(const core::Value& value, DataClassification level, MaskingStrategy strategy,
                                std::uint8_t clearance) {
  // Levels compare by rank, and a value at the caller's own rank is shown: with clearance 2, level
  // 2 passes and level 3 is masked. The no-clearance byte is replaced by 0 first, since compared
  // as a number it would outrank the levels.
  const auto rank = static_cast<std::uint8_t>(level);
  const std::uint8_t floor = clearance == kNoClearance ? 0 : clearance;
  if (rank <= floor) return value;
  return mask_value_with_strategy(strategy, value);
}

core::ValueMap mask_record_for_clearance(const ModelDefinition& model, const core::ValueMap& record,
                                         std::uint8_t clearance) {
  return mask_record_for_clearance(model.name(), model.fields(), record, clearance);
}

std::string format_record_id_for_event(const ModelDefinition& model, const std::optional<core::Value>& record_id) {
  // An absent key and a key that is present but null give different texts.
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
      // Four digest bytes make the eight digits; equal ids give equal tags, so events about one
      // record can still be matched.
      return "sha256:" + hex_of(crypto::sha256(text), 4);
    }
    default: return value_text(id);
  }
}

}  // namespace rudivir::dudirar_evuvozaz
