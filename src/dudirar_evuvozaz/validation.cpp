#include "dudirar_evuvozaz/validation.h"

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::dudirar_evuvozaz {

std::string short_value_preview(const core::Value& value) {
  using core::ValueKind;
  switch (value.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return value.bool_unchecked() ? "true" : "false";
    case ValueKind::Integer: return std::to_string(value.integer_unchecked());
    case ValueKind::Float: return core::display_float(value.float_unchecked());
    case ValueKind::String: {
      std::string_view text = value.string_unchecked().view();
      if (text.size() <= 30) return fmt::format("\"{}\"", text);
      std::size_t cut = 30;
      // Back to the start of the character byte 30 falls in.
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      return fmt::format("\"{}...\"", text.substr(0, cut));
    }
    default: return value.debug();
  }
}

void mask_classified_validation_errors(const ModelDefinition& model, ValidationErrors& report) {
  for (auto& e : report.errors) {
    const FieldDef* f = model.field_by_name(e.field);
    if (!f || model.effective_classification(*f) == DataClassification::Public) continue;
    std::string_view placeholder = "<classified>";
    if (e.value) {
      if (e.value->starts_with("Integer(")) placeholder = "<classified integer>";
      else if (e.value->starts_with("Float(")) placeholder = "<classified float>";
      else if (e.value->starts_with("Bool(")) placeholder = "<classified boolean>";
      else placeholder = "<classified string>";
    }
    ++report.classified_field_count;
    e.message = fmt::format("{} failed {} validation", placeholder, e.rule.empty() ? std::string("field") : e.rule);
    e.field = "<classified>";
    e.value.reset();
  }
}

}  // namespace rudivir::dudirar_evuvozaz
