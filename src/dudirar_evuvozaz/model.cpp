/*
 * Holds what a model says about its table and turns it into checked, dialect-specific SQL
 * fragments. A model is built by chained rvalue calls starting at try_new; validate then checks
 * the rules that span several fields, and apply_dialect returns a bound copy. The dialect,
 * PostgreSQL type mode and collation set by that binding steer the later choices of quoting,
 * select expressions and placeholders, so those belong on the bound copy. Names pass the SQL
 * identifier rule before they are quoted into a fragment. Separate helpers read and write vector
 * literals and compare a value's kind with a field's type.
 */
#include "dudirar_evuvozaz/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/identifier.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

// Appears only in messages. The test itself is is_valid_sql_identifier, so a change to the rule
// has to be made in both places.
constexpr std::string_view kRulePattern = "[a-zA-Z_][a-zA-Z0-9_]*";

// Length is tested as well as characters because the builder methods that use this promise a
// 63-byte limit in their refusals.
bool valid_bounded(std::string_view name) noexcept {
  return name.size() <= kMaxIdentifierBytes && is_valid_sql_identifier(name);
}

// The message carries classified_fingerprint of the name, not the refused text itself.
std::string field_name_refusal(std::string_view name) {
  return fmt::format("field name must be a valid SQL identifier ({}, must match {} and be <= 63 chars)",
                     classified_fingerprint(name), kRulePattern);
}

// The refusal of a tenant or row-classification column name; `what` names the column.
std::string column_name_refusal(std::string_view what, std::string_view column) {
  // Only the byte count of the refused name goes into the message, never its text.
  return fmt::format("{} column must be a valid SQL identifier of at most 63 bytes (got {} bytes, must match {})",
                     what, column.size(), kRulePattern);
}

// A fixed ASCII set, so the result does not depend on the process locale and a negative char value
// is no problem.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, which must outlive it. Text made only of blanks gives an
// empty view.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A finite decimal number, optionally signed; nullopt otherwise (words for NaN and
// infinity read but are refused as not finite).
std::optional<double> read_finite(std::string_view text) noexcept {
  // std::from_chars takes a leading minus but no plus, so one plus is dropped here. "+1.5" is read
  // as 1.5, while "+-1" keeps its plus and is refused, as is a lone "+".
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Rounds to infinity or zero: an overflowing literal is not finite.
    if (end != text.data() + text.size()) return std::nullopt;
    return std::nullopt;
  }
  // The number must use up the whole text: "1.5x" stops at the x, so end falls short and the text
  // is refused.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Passes the elements to sink from left to right as they are read, so sink may already have
// received values when a later element fails; a caller that stores them must drop them on error.
// For "[1, 2.5]" the inner text is "1, 2.5": the comma at 1 yields "1", the rest " 2.5" is trimmed
// to "2.5", and with no further comma the loop ends.
template <typename Sink>
std::expected<void, VectorLiteralError> read_vector(std::string_view text, Sink&& sink) {
  const std::string_view trimmed = trim(text);
  // The size test comes first because front and back need a non-empty view and the substr below
  // subtracts 2 from the size.
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') {
    return std::unexpected(VectorLiteralError{VectorLiteralError::Kind::NotBracketed, 0, std::string(trimmed)});
  }
  std::string_view inner = trim(trimmed.substr(1, trimmed.size() - 2));
  // "[]" and "[ ]" are valid vectors with no elements. Without this return the loop would read an
  // empty piece and refuse them.
  if (inner.empty()) return {};
  while (true) {
    const std::size_t comma = inner.find(',');
    // With no comma left, comma is npos and substr takes the whole rest. In "[1,]" the rest after
    // the comma is empty, so the trailing comma is refused as a bad element.
    const std::string_view piece = trim(inner.substr(0, comma));
    auto value = read_finite(piece);
    if (!value) return std::unexpected(VectorLiteralError{VectorLiteralError::Kind::BadElement, 0, std::string(piece)});
    sink(*value);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return {};
}

}  // namespace

// The checks run from empty to length to characters, so each refusal names the first rule that was
// broken. None of the messages repeats the name.
std::expected<void, VuzuvozuError> validate_sql_identifier(std::string_view name) {
  if (name.empty()) return std::unexpected(VuzuvozuError::invalid_identifier("SQL identifier must not be empty"));
  if (name.size() > kMaxIdentifierBytes) {
    return std::unexpected(VuzuvozuError::invalid_identifier(fmt::format(
        "SQL identifier exceeds maximum length of {} characters (got {} characters)", kMaxIdentifierBytes,
        name.size())));
  }
  if (!is_valid_sql_identifier(name)) {
    return std::unexpected(VuzuvozuError::invalid_identifier(
        fmt::format("SQL identifier contains invalid characters (must match {})", kRulePattern)));
  }
  return {};
}

// Adds the quote characters without escaping anything inside, so the name must already have passed
// the identifier rule, which admits no quote character. Use checked_quote for a name that has not
// been checked.
std::string quote_identifier(std::string_view name, Dialect dialect) {
  const char q = dialect == Dialect::MySql ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(q);
  out.append(name);
  out.push_back(q);
  return out;
}

std::expected<std::string, VuzuvozuError> checked_quote(std::string_view name, Dialect dialect) {
  if (auto ok = validate_sql_identifier(name); !ok) return std::unexpected(std::move(ok.error()));
  return quote_identifier(name, dialect);
}

// --- FieldType ---

const FieldType& FieldType::base() const noexcept {
  // Walks through nested Provenance wrappers to the stored type: Provenance(Provenance(Json))
  // gives Json. A Provenance without an inner type is returned as it is, which is why switches
  // over base() still have a Provenance case.
  const FieldType* t = this;
  while (t->kind_ == Kind::Provenance && t->inner_) t = t->inner_.get();
  return *t;
}

std::string FieldType::debug() const {
  switch (kind_) {
    case Kind::Integer: return "Integer";
    case Kind::Float: return "Float";
    case Kind::Text: return "Text";
    case Kind::Boolean: return "Boolean";
    case Kind::Timestamp: return "Timestamp";
    case Kind::Json: return "Json";
    case Kind::Uuid: return "Uuid";
    // A missing inner type prints as Text, in line with sql_type, which gives TEXT for it.
    case Kind::Provenance: return "Provenance(" + (inner_ ? inner_->debug() : std::string("Text")) + ")";
    case Kind::Vector: return fmt::format("Vector({})", dimensions_);
  }
  return {};
}

// Wrappers are looked through, so Provenance(Json) has the column type of Json. The native flag
// matters on PostgreSQL alone, where it picks TIMESTAMPTZ, JSONB and UUID in place of TEXT. The
// views refer to string literals and stay valid after the FieldType is gone.
std::string_view FieldType::sql_type(Dialect dialect, bool native) const noexcept {
  const bool pg = dialect == Dialect::Postgres;
  const bool sqlite = dialect == Dialect::Sqlite;
  const bool mysql = !pg && !sqlite;
  switch (base().kind_) {
    case Kind::Integer: return sqlite ? "INTEGER" : "BIGINT";
    case Kind::Float: return sqlite ? "REAL" : (pg ? "DOUBLE PRECISION" : "DOUBLE");
    case Kind::Text: return "TEXT";
    case Kind::Boolean: return sqlite ? "INTEGER" : (pg ? "BOOLEAN" : "TINYINT(1)");
    case Kind::Timestamp: return mysql ? "DATETIME" : (pg && native ? "TIMESTAMPTZ" : "TEXT");
    case Kind::Json: return mysql ? "JSON" : (pg && native ? "JSONB" : "TEXT");
    case Kind::Uuid: return mysql ? "CHAR(36)" : (pg && native ? "UUID" : "TEXT");
    case Kind::Vector: return mysql ? "JSON" : "TEXT";
    case Kind::Provenance: return "TEXT";
  }
  return "TEXT";
}

// Compares wrapped types by value, through the whole chain, not by pointer, so two separately
// built Provenance(Text) are equal.
bool operator==(const FieldType& a, const FieldType& b) noexcept {
  if (a.kind_ != b.kind_ || a.dimensions_ != b.dimensions_) return false;
  if (a.kind_ != FieldType::Kind::Provenance) return true;
  // At least one inner pointer is null here, so the two are equal only when both are null.
  if (!a.inner_ || !b.inner_) return a.inner_ == b.inner_;
  return *a.inner_ == *b.inner_;
}

// --- ModelDefinition: construction ---

ModelDefinition::Result ModelDefinition::try_new(std::string name, std::string table) {
  if (!valid_bounded(table)) {
    return std::unexpected(VuzuvozuError::invalid_identifier(
        fmt::format("table name must be a valid SQL identifier ({}, must match {} and be <= 63 chars)",
                    classified_fingerprint(table), kRulePattern)));
  }
  // Only emptiness is refused at this point; validate later holds the name to the identifier rule.
  if (name.empty()) return std::unexpected(VuzuvozuError::model_definition("model name must not be empty"));
  ModelDefinition m;
  m.name_ = std::move(name);
  m.table_ = std::move(table);
  return m;
}

// Consumes the model and returns it with the field appended, so the result must be used in place
// of the old object. auto_managed is not taken from the options; auto_timestamps sets it.
ModelDefinition::Result ModelDefinition::field(std::string name, FieldType type, FieldOptions o) && {
  if (!valid_bounded(name)) return std::unexpected(VuzuvozuError::invalid_identifier(field_name_refusal(name)));
  FieldDef f;
  f.name = std::move(name);
  f.field_type = std::move(type);
  f.primary_key = o.primary_key;
  f.nullable = o.nullable;
  f.required = o.required;
  f.soft_delete = o.soft_delete;
  f.unique = o.unique;
  f.indexed = o.indexed;
  f.allow_query_reference = o.allow_query_reference;
  f.default_value = std::move(o.default_value);
  f.references = std::move(o.references);
  f.classification = o.classification;
  f.masking = o.masking;
  fields_.push_back(std::move(f));
  return std::move(*this);
}

// A field that already bears one of the two names keeps its type and options and is only marked as
// managed. A missing one is appended as a Timestamp, so call this after declaring your own
// versions, or the name will be there twice.
ModelDefinition ModelDefinition::auto_timestamps() && {
  auto_timestamps_ = true;
  for (std::string_view column : {std::string_view("created_at"), std::string_view("updated_at")}) {
    bool found = false;
    for (auto& f : fields_) {
      if (f.name == column) {
        f.auto_managed = true;
        found = true;
        break;
      }
    }
    if (!found) {
      FieldDef f;
      f.name = std::string(column);
      f.field_type = FieldType::Kind::Timestamp;
      f.auto_managed = true;
      fields_.push_back(std::move(f));
    }
  }
  return std::move(*this);
}

ModelDefinition ModelDefinition::soft_delete(bool enabled) && {
  // Passing false does not undo an earlier marking. A field already marked under another name is
  // kept, since validate allows only one soft-delete column.
  if (!enabled || soft_delete_field()) return std::move(*this);
  for (auto& f : fields_) {
    if (f.name == "deleted_at") {
      // A declared deleted_at is taken over and made nullable and not required, whatever its
      // options said, so that a live row can leave it unset.
      f.soft_delete = true;
      f.nullable = true;
      f.required = false;
      return std::move(*this);
    }
  }
  FieldDef f;
  f.name = "deleted_at";
  f.field_type = FieldType::Kind::Timestamp;
  f.nullable = true;
  f.soft_delete = true;
  fields_.push_back(std::move(f));
  return std::move(*this);
}

ModelDefinition ModelDefinition::pg_type_mode(std::uint8_t mode) && {
  // A value other than kPgNative becomes kPgAnyCompat, so the model now has a mode of its own and
  // apply_dialect will not replace it with the binding's.
  pg_type_mode_ = mode == kPgNative ? kPgNative : kPgAnyCompat;
  return std::move(*this);
}

ModelDefinition::Result ModelDefinition::multi_tenant_on(std::string column) && {
  if (!valid_bounded(column)) {
    return std::unexpected(VuzuvozuError::invalid_identifier(column_name_refusal("tenant", column)));
  }
  multi_tenant_ = true;
  tenant_column_ = std::move(column);
  return std::move(*this);
}

// Leaves the column name alone: one set earlier by multi_tenant_on stays, otherwise
// tenant_column() answers "tenant_id".
ModelDefinition ModelDefinition::multi_tenant() && {
  multi_tenant_ = true;
  return std::move(*this);
}

ModelDefinition::Result ModelDefinition::row_classified_on(std::string column) && {
  if (!valid_bounded(column)) {
    return std::unexpected(VuzuvozuError::invalid_identifier(column_name_refusal("row classification", column)));
  }
  row_classified_ = true;
  row_classification_column_ = std::move(column);
  return std::move(*this);
}

ModelDefinition ModelDefinition::row_classified() && {
  row_classified_ = true;
  return std::move(*this);
}

ModelDefinition ModelDefinition::allow_unscoped_nodes() && {
  allow_unscoped_nodes_ = true;
  return std::move(*this);
}

// On MySQL this widens compares_exactly from the key and tenant columns to all Text columns, and
// to Uuid columns as well.
ModelDefinition ModelDefinition::exact_text_columns() && {
  exact_text_columns_ = true;
  return std::move(*this);
}

// Columns are not looked up among the fields, so a constraint may be declared before them. One
// refused name means that nothing is added.
ModelDefinition::Result ModelDefinition::unique_constraint(std::vector<std::string> columns) && {
  for (const auto& c : columns) {
    if (!is_valid_sql_identifier(c)) {
      return std::unexpected(VuzuvozuError::invalid_identifier(fmt::format(
          "unique_constraint column must be a valid SQL identifier ({})", classified_fingerprint(c))));
    }
  }
  unique_constraints_.push_back(std::move(columns));
  return std::move(*this);
}

// Call this after the key field and the tenant column are set, because both names are copied here
// and later changes do not reach the constraint. With key "id" and the default tenant column, the
// constraint added is {"id", "tenant_id"}.
ModelDefinition::Result ModelDefinition::key_within_tenant() && {
  if (!multi_tenant_ || !primary_key_field()) {
    return std::unexpected(VuzuvozuError::model_definition(
        fmt::format("model {}: a key within the tenant needs a multi-tenant model with a primary key", name_)));
  }
  // The id leads: it tells rows apart where the tenant, shared by most rows, would not.
  unique_constraints_.push_back({std::string(primary_key_name()), std::string(tenant_column())});
  key_within_tenant_ = true;
  return std::move(*this);
}

// Rules are kept as a list of pairs, so one field can carry several. The field name is not checked
// here.
ModelDefinition ModelDefinition::validation_rule(std::string field, ValidationRule rule) && {
  validation_rules_.emplace_back(std::move(field), std::move(rule));
  return std::move(*this);
}

ModelDefinition ModelDefinition::cross_field_rule(CrossFieldRule rule) && {
  cross_field_rules_.push_back(std::move(rule));
  return std::move(*this);
}

// --- validation ---

std::expected<void, VuzuvozuError> ModelDefinition::validate() const {
  auto fail = [](std::string text) { return std::unexpected(VuzuvozuError::model_definition(std::move(text))); };
  // First check of the characters in the model name, since try_new only refuses an empty one.
  if (!is_valid_sql_identifier(name_)) {
    return fail(fmt::format("invalid model name ({}) (must match {})", classified_fingerprint(name_), kRulePattern));
  }
  if (!is_valid_sql_identifier(table_)) {
    return fail(fmt::format("invalid table name ({}) (must match {})", classified_fingerprint(table_), kRulePattern));
  }
  if (fields_.empty()) return fail("model has no fields");
  for (const auto& f : fields_) {
    if (!is_valid_sql_identifier(f.name)) {
      return fail(
          fmt::format("invalid field name ({}) (must match {})", classified_fingerprint(f.name), kRulePattern));
    }
  }
  std::size_t pks = 0, soft = 0;
  for (const auto& f : fields_) {
    pks += f.primary_key ? 1 : 0;
    soft += f.soft_delete ? 1 : 0;
  }
  if (pks == 0) return fail("model must have a primary key field");
  if (pks > 1) return fail("model must have exactly one primary key");
  if (soft > 1) return fail("model must have at most one soft-delete column");
  const std::string model = core::debug_str(name_);
  // Must follow the key count: without a key field, primary_key_name() would answer "id", and the
  // comparisons below would test a name the model may not have.
  const std::string_view pk = primary_key_name();
  if (multi_tenant_) {
    const std::string c = core::debug_str(tenant_column());
    // tenant_column() falls back to "tenant_id", so a model made with multi_tenant() alone must
    // declare a field of that name.
    if (!field_by_name(tenant_column())) {
      return fail(fmt::format(
          "model {} declares tenant column {} but has no such field; declare it with .field({}, ...) or correct "
          "the name passed to .multi_tenant_on()",
          model, c, c));
    }
    if (tenant_column() == pk) {
      return fail(fmt::format(
          "model {} names its primary key {} as the tenant column; the tenant discriminator must be a separate "
          "field, or every row is its own tenant",
          model, c));
    }
  }
  if (row_classified_) {
    const std::string r = core::debug_str(row_classification_column());
    // As with the tenant, the fallback name "classification_level" needs a declared field when no
    // other column was named.
    const FieldDef* f = field_by_name(row_classification_column());
    if (!f) {
      return fail(fmt::format(
          "model {} declares row classification column {} but has no such field; declare it with .field({}, "
          "FieldType::Integer) or correct the name passed to .row_classified_on()",
          model, r, r));
    }
    if (row_classification_column() == pk) {
      return fail(fmt::format(
          "model {} names its primary key {} as the row classification column; the classification level must "
          "be a separate field, or every row is its own classification",
          model, r));
    }
    if (f->field_type.kind() != FieldType::Kind::Integer) {
      return fail(fmt::format(
          "model {} declares row classification column {} as {}; it must be FieldType::Integer because it "
          "stores a sensitivity RANK (0..=5) compared with `<=`, and a non-integer column orders those levels "
          "wrongly",
          model, r, f->field_type.debug()));
    }
    if (multi_tenant_ && row_classification_column() == tenant_column()) {
      return fail(fmt::format(
          "model {} names {} as BOTH its tenant column and its row classification column; they must be separate "
          "fields, or the classification merge overwrites the tenant id and the row escapes its tenant scope",
          model, r));
    }
  }
  for (const auto& f : fields_) {
    // Only the form of the two names is tested, not whether the referenced table or column exists.
    if (!f.references) continue;
    if (!is_valid_sql_identifier(f.references->table)) {
      return fail(fmt::format("invalid foreign key table name: {} in field {} (must match {})",
                              core::debug_str(f.references->table), core::debug_str(f.name), kRulePattern));
    }
    if (!is_valid_sql_identifier(f.references->column)) {
      return fail(fmt::format("invalid foreign key column name: {} in field {} (must match {})",
                              core::debug_str(f.references->column), core::debug_str(f.name), kRulePattern));
    }
  }
  return {};
}

// Leaves this model untouched and returns a copy. Binding that copy again replaces the dialect,
// collation, policy levels and migration window, but keeps the type mode, which the first binding
// has fixed.
ModelDefinition ModelDefinition::apply_dialect(const DialectBinding& binding) const {
  ModelDefinition m = *this;
  m.dialect_ = binding.dialect;
  m.exact_collation_ = binding.exact_collation;
  if (m.pg_type_mode_ == kPgUnset) m.pg_type_mode_ = binding.pg_type_mode == kPgNative ? kPgNative : kPgAnyCompat;
  const bool window = binding.migration_window.contains(m.name_);
  for (auto& f : m.fields_) {
    // Cleared first so that a level from an earlier binding does not survive when the new policy
    // has no entry for the field.
    f.policy_classification.reset();
    auto it = binding.policy.find({m.name_, f.name});
    if (it != binding.policy.end()) {
      const auto [level, ack] = it->second;
      // A key or managed column without a classification of its own takes the policy's level as it
      // is, since there is no declaration to weaken.
      if (!f.classification && (f.primary_key || f.auto_managed)) {
        f.policy_classification = level;
      } else {
        // A policy may raise a level freely but lower it only with the acknowledgement flag. An
        // undeclared ordinary field counts as HighlyConfidential, so an entry below that without
        // the flag is dropped and policy_classification stays empty; an undeclared soft-delete
        // field counts as Public.
        const DataClassification declared =
            f.classification ? *f.classification
                             : (f.soft_delete ? DataClassification::Public : DataClassification::HighlyConfidential);
        if (level >= declared || ack) f.policy_classification = level;
      }
    }
    f.migration_window = window;
  }
  return m;
}

// --- queries ---

std::string_view ModelDefinition::tenant_column() const noexcept {
  return tenant_column_ ? std::string_view(*tenant_column_) : std::string_view("tenant_id");
}

std::string_view ModelDefinition::row_classification_column() const noexcept {
  return row_classification_column_ ? std::string_view(*row_classification_column_)
                                    : std::string_view("classification_level");
}

// The pointer refers to a field inside this model and must not outlive it; null when no field is
// marked.
const FieldDef* ModelDefinition::primary_key_field() const noexcept {
  for (const auto& f : fields_) {
    if (f.primary_key) return &f;
  }
  return nullptr;
}

// The "id" fallback covers a model without a key, which validate refuses.
std::string_view ModelDefinition::primary_key_name() const noexcept {
  const FieldDef* f = primary_key_field();
  return f ? std::string_view(f->name) : std::string_view("id");
}

const FieldDef* ModelDefinition::soft_delete_field() const noexcept {
  for (const auto& f : fields_) {
    if (f.soft_delete) return &f;
  }
  return nullptr;
}

const FieldDef* ModelDefinition::field_by_name(std::string_view name) const noexcept {
  for (const auto& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<std::string> ModelDefinition::column_names() const {
  std::vector<std::string> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(f.name);
  return out;
}

// Leaves out the key, managed and soft-delete columns, so code that writes those must add them
// itself. The pointers refer into this model.
std::vector<const FieldDef*> ModelDefinition::writable_fields() const {
  std::vector<const FieldDef*> out;
  for (const auto& f : fields_) {
    if (!f.auto_managed && !f.primary_key && !f.soft_delete) out.push_back(&f);
  }
  return out;
}

DataClassification ModelDefinition::effective_classification(const FieldDef& f) const noexcept {
  return effective_field_level(f);
}

// --- SQL fragments ---

namespace {
// The kinds whose native PostgreSQL column type is not text. quoted_column and select_expr must
// agree on this set, because the first works around the alias made by the second.
bool text_cast_kind(const FieldType& t) noexcept {
  const auto k = t.base().kind();
  return k == FieldType::Kind::Timestamp || k == FieldType::Kind::Json || k == FieldType::Kind::Uuid;
}
}  // namespace

std::expected<std::string, VuzuvozuError> ModelDefinition::quoted_table() const {
  return checked_quote(table_, dialect_);
}

std::expected<std::string, VuzuvozuError> ModelDefinition::quoted_column(std::string_view name) const {
  auto column = checked_quote(name, dialect_);
  if (!column) return column;
  // select_expr gives the text form the column's own name, and in PostgreSQL a bare name in ORDER
  // BY means the output column. Qualifying it with the table, as in "events"."created_at", reaches
  // the typed column, so sorting follows the time and not its text.
  if (pg_native()) {
    if (const FieldDef* f = field_by_name(name); f && text_cast_kind(f->field_type)) {
      auto table = quoted_table();
      if (!table) return table;
      return *table + "." + *column;
    }
  }
  return column;
}

std::expected<std::string, VuzuvozuError> ModelDefinition::select_expr(std::string_view name) const {
  auto column = checked_quote(name, dialect_);
  if (!column) return column;
  if (pg_native()) {
    if (const FieldDef* f = field_by_name(name); f && text_cast_kind(f->field_type)) {
      // Yields for example "created_at"::text AS "created_at": the value arrives as text while the
      // result column keeps its name.
      return *column + "::text AS " + *column;
    }
  }
  return column;
}

std::expected<std::vector<std::string>, VuzuvozuError> ModelDefinition::select_list() const {
  std::vector<std::string> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) {
    auto expr = select_expr(f.name);
    if (!expr) return std::unexpected(std::move(expr.error()));
    out.push_back(std::move(*expr));
  }
  return out;
}

// An empty list of names selects all fields in declared order; otherwise the given order is kept.
// The first name that fails the identifier rule ends the call with its error.
std::expected<std::string, VuzuvozuError> ModelDefinition::select_list_text(
    std::span<const std::string_view> names) const {
  std::string out;
  auto add = [&](std::string_view name) -> std::expected<void, VuzuvozuError> {
    auto expr = select_expr(name);
    if (!expr) return std::unexpected(std::move(expr.error()));
    if (!out.empty()) out += ", ";
    out += *expr;
    return {};
  };
  if (names.empty()) {
    for (const auto& f : fields_) {
      if (auto ok = add(f.name); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  for (const std::string_view name : names) {
    if (auto ok = add(name); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

// PostgreSQL does not turn a parameter typed as text into these types by itself, so native columns
// need the cast. Wrappers are looked through: Provenance(Uuid) gives "?::UUID".
std::string_view ModelDefinition::placeholder_for(const FieldType& type) const noexcept {
  if (!pg_native()) return "?";
  switch (type.base().kind()) {
    case FieldType::Kind::Timestamp: return "?::TIMESTAMPTZ";
    case FieldType::Kind::Json: return "?::JSONB";
    case FieldType::Kind::Uuid: return "?::UUID";
    default: return "?";
  }
}

// Marks the columns whose comparison on MySQL must not follow a collation that ignores case. A
// Text key or tenant column qualifies by itself and other Text columns need exact_text_columns_; a
// Uuid column, even the key, qualifies only with that flag.
bool ModelDefinition::compares_exactly(std::string_view column) const noexcept {
  if (dialect_ != Dialect::MySql) return false;
  const FieldDef* f = field_by_name(column);
  if (!f) return false;
  // A caller's UUID may come in either case; the framework's own models write theirs.
  const auto kind = f->field_type.base().kind();
  if (kind != FieldType::Kind::Text && !(kind == FieldType::Kind::Uuid && exact_text_columns_)) return false;
  return exact_text_columns_ || (multi_tenant_ && column == tenant_column()) || column == primary_key_name();
}

// utf8mb4_bin, the fallback, ignores trailing spaces, so 'a' equals 'a ' under it; the other two
// tell them apart.
std::string_view ModelDefinition::exact_collation() const noexcept {
  switch (exact_collation_) {
    case ExactCollation::NopadBin: return "utf8mb4_nopad_bin";
    case ExactCollation::Bin0900: return "utf8mb4_0900_bin";
    case ExactCollation::Bin: break;
  }
  return "utf8mb4_bin";
}

std::string_view ModelDefinition::comparison_placeholder(std::string_view column) const noexcept {
  // The tenant column compares exactly whatever its type: the scope proof accepts no
  // other form of the tenant comparison on MySQL.
  const bool tenant = dialect_ == Dialect::MySql && multi_tenant_ && column == tenant_column();
  // The CONVERT is needed because MySQL refuses a utf8mb4 collation on text of another character
  // set, which the connection may use. The strings are written out because a view is returned, so
  // their collation names must be kept in step with exact_collation().
  if (tenant || compares_exactly(column)) {
    switch (exact_collation_) {
      case ExactCollation::NopadBin: return "CONVERT(? USING utf8mb4) COLLATE utf8mb4_nopad_bin";
      case ExactCollation::Bin0900: return "CONVERT(? USING utf8mb4) COLLATE utf8mb4_0900_bin";
      case ExactCollation::Bin: break;
    }
    return "CONVERT(? USING utf8mb4) COLLATE utf8mb4_bin";
  }
  const FieldDef* f = field_by_name(column);
  return f ? placeholder_for(f->field_type) : std::string_view("?");
}

// --- vector literals ---

std::string VectorLiteralError::display() const {
  switch (kind) {
    case Kind::NonFiniteElement:
      // Only this kind uses the index, which format_vector_literal fills in; the reading functions
      // leave it at 0 and report the offending text.
      return fmt::format("vector element at index {} is non-finite ({}); vectors require finite values", index, text);
    case Kind::NotBracketed: return "vector literal must be bracketed as `[..]`, got " + core::debug_str(text);
    case Kind::BadElement: return "vector literal element " + core::debug_str(text) + " is not a finite number";
  }
  return {};
}

std::expected<std::vector<double>, VectorLiteralError> parse_vector_literal(std::string_view text) {
  std::vector<double> out;
  // One more than the number of commas is the element count of a well-formed list: "[1,2,3]" has
  // two commas and three elements.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  auto ok = read_vector(text, [&](double v) { out.push_back(v); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Shares read_vector with parse_vector_literal, so both accept exactly the same texts; this one
// stores no numbers.
std::expected<void, VectorLiteralError> check_vector_literal(std::string_view text) {
  return read_vector(text, [](double) {});
}

std::expected<std::string, VectorLiteralError> format_vector_literal(const std::vector<double>& values) {
  // All values are checked before any text is built. The refused value is reported by its index,
  // so {1, NaN} fails with index 1.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (std::isnan(v)) return std::unexpected(VectorLiteralError{VectorLiteralError::Kind::NonFiniteElement, i, "NaN"});
    if (std::isinf(v)) {
      return std::unexpected(
          VectorLiteralError{VectorLiteralError::Kind::NonFiniteElement, i, v > 0 ? "inf" : "-inf"});
    }
  }
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    core::append_display_float(out, values[i]);
  }
  // No values give "[]", which parse_vector_literal reads back as an empty vector.
  out.push_back(']');
  return out;
}

// --- strict value check ---

std::optional<std::string> strict_check_value(std::string_view field, const FieldType& type, core::ValueKind kind) {
  using K = core::ValueKind;
  using T = FieldType::Kind;
  // Null passes for any type; whether the field may be null is not decided here.
  if (kind == K::Null) return std::nullopt;
  bool ok = false;
  switch (type.base().kind()) {
    case T::Integer: ok = kind == K::Integer; break;
    // Whole numbers are accepted for a Float field, but a Float value is refused for an Integer
    // field.
    case T::Float: ok = kind == K::Integer || kind == K::Float; break;
    case T::Text:
    case T::Timestamp:
    // Only the kind is compared, not the content, so any string passes for a Timestamp or Uuid
    // field.
    case T::Uuid: ok = kind == K::String; break;
    case T::Boolean: ok = kind == K::Bool; break;
    case T::Json: ok = kind == K::String || kind == K::Object; break;
    case T::Vector: ok = kind == K::String || kind == K::Array; break;
    // Reached only by a Provenance without an inner type, since base() unwraps the others. It
    // refuses all values except null.
    case T::Provenance: ok = false; break;
  }
  if (ok) return std::nullopt;
  std::string_view got;
  switch (kind) {
    case K::Bool: got = "Bool"; break;
    case K::Integer: got = "Integer"; break;
    case K::Float: got = "Float"; break;
    case K::String: got = "String"; break;
    case K::Bytes: got = "Bytes"; break;
    case K::Array: got = "Array"; break;
    case K::Object: got = "Object"; break;
    case K::Null: got = "Null"; break;
  }
  // Names the declared type with its wrapper, although the check used the inner one: a string for
  // Provenance(Integer) reads "expected Provenance(Integer), got String".
  return fmt::format("type mismatch for field '{}': expected {}, got {}", field, type.debug(), got);
}

}  // namespace rudivir::dudirar_evuvozaz
