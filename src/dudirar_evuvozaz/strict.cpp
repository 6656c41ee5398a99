/*
 * Compares a record's keys and value kinds with the model's field definitions before a write. Both
 * validators append messages to a local list and pass it to outcome(), which turns an empty list
 * into success and anything else into a single error. Nothing stops at the first problem, so the
 * caller sees them all together.
 */
#include "dudirar_evuvozaz/strict.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace rudivir::dudirar_evuvozaz {
namespace {

std::expected<void, VuzuvozuError> outcome(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  std::string text = "strict mode validation failed: ";
  for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return std::unexpected(VuzuvozuError::query_build(std::move(text)));
}

std::string unknown(std::string_view key, const ModelDefinition& m) {
  return fmt::format("unknown field '{}' on model '{}' (table '{}')", key, m.name(), m.table());
}

}  // namespace

std::expected<void, VuzuvozuError> validate_insert(const ModelDefinition& m, const core::ValueMap& record) {
  std::vector<std::string> problems;
  for (const auto& [key, value] : record) {
    if (!m.field_by_name(key.view())) problems.push_back(unknown(key.view(), m));
  }
  for (const auto& f : m.fields()) {
    // Only the key's presence counts here, so a required field given as Null passes this test. A
    // primary key may be left out of an insert.
    if (f.required && !f.primary_key && !f.auto_managed && !record.contains(f.name)) {
      problems.push_back(fmt::format("required field '{}' is missing on model '{}'", f.name, m.name()));
    }
  }
  for (const auto& [key, value] : record) {
    const FieldDef* f = m.field_by_name(key.view());
    // Unknown keys were already reported by the first loop.
    if (!f) continue;
    if (auto mismatch = strict_check_value(f->name, f->field_type, value.kind())) problems.push_back(*mismatch);
    // Independent of the type check, so one field can add two problems.
    if (f->auto_managed) {
      problems.push_back(
          fmt::format("field '{}' is auto-managed and cannot be set manually on model '{}'", f->name, m.name()));
    }
  }
  return outcome(problems);
}

// Fields absent from the record are not reported, since an update may name only some of them. A
// single pass keeps each key's problems together.
std::expected<void, VuzuvozuError> validate_update(const ModelDefinition& m, const core::ValueMap& record) {
  std::vector<std::string> problems;
  for (const auto& [key, value] : record) {
    const FieldDef* f = m.field_by_name(key.view());
    if (!f) {
      problems.push_back(unknown(key.view(), m));
      continue;
    }
    if (f->primary_key) {
      problems.push_back(fmt::format("cannot modify primary key field '{}' on model '{}'", f->name, m.name()));
    }
    if (f->auto_managed) {
      problems.push_back(fmt::format("cannot modify auto-managed field '{}' on model '{}'", f->name, m.name()));
    }
    if (auto mismatch = strict_check_value(f->name, f->field_type, value.kind())) problems.push_back(*mismatch);
  }
  return outcome(problems);
}

}  // namespace rudivir::dudirar_evuvozaz
