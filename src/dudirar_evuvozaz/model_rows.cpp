/*
 * Casts raw database cells into the shapes a model's field types call for. Both row functions send
 * cells through decode_field_value and differ in what drives the loop, the model's fields in one
 * and the row's columns in the other.
 */
#include "dudirar_evuvozaz/model_rows.h"

#include <charconv>
#include <cstdint>

#include "core/json.h"

namespace rudivir::dudirar_evuvozaz {

core::Value decode_field_value(const FieldType& type, core::Value raw) {
  using K = FieldType::Kind;
  // Wrappers go first, so a Provenance(Integer) cell decodes as an Integer.
  const FieldType& base = type.base();
  switch (base.kind()) {
    case K::Boolean:
      // SQLite and MySQL keep booleans as integers.
      if (auto i = raw.as_integer()) return core::Value(*i != 0);
      return raw;
    case K::Integer:
      if (auto s = raw.as_str()) {
        // MySQL reports some integer expressions as decimal text.
        std::int64_t v = 0;
        const char* end = s->data() + s->size();
        // The digits must fill the whole text: "42" becomes 42, while "42.0" stops at the point
        // and stays text, as does an empty string.
        if (!s->empty() && std::from_chars(s->data(), end, v).ptr == end) return core::Value(v);
      }
      return raw;
    case K::Float:
      if (raw.is_integer()) return core::Value(static_cast<double>(raw.integer_unchecked()));
      return raw;
    case K::Json:
      if (auto s = raw.as_str()) {
        if (auto parsed = core::read_json_value(*s)) return std::move(*parsed);
      }
      return raw;
    default: return raw;
  }
}

core::ValueMap decode_model_row(const ModelDefinition& model, const RawRow& row, std::optional<std::string_view> omit) {
  core::ValueMap out;
  for (const auto& f : model.fields()) {
    if (omit && f.name == *omit) continue;
    const core::Value* cell = row.get(f.name);
    // A declared field the row lacks still gets an entry, holding a default Value.
    out.insert(f.name, cell ? decode_field_value(f.field_type, *cell) : core::Value());
  }
  return out;
}

core::ValueMap row_to_value_map(const ModelDefinition& model, const RawRow& row) {
  core::ValueMap out;
  for (const auto& [name, cell] : row) {
    const FieldDef* f = model.field_by_name(name.view());
    out.insert(name, f ? decode_field_value(f->field_type, cell) : cell);
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
