/*
 * Turns a model definition plus caller input (filters, records, patches, ids) into SQL text with ?
 * placeholders and a matching list of values; nothing here runs a statement. Column names are
 * checked against the model and quoted, values are checked for their field and bound, and a
 * failure comes back as a VuzuvozuError with no partial SQL. Placeholders are positional, so text
 * and parameters must be appended in the same order throughout. The scoping functions near the end
 * add tenant and row-classification conditions to finished statements and depend on where the
 * WHERE clause stands. Table and index creation is rendered from the same model.
 */
#include "dudirar_evuvozaz/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using K = FieldType::Kind;
using Err = VuzuvozuError;

// T takes no part in the return type: std::unexpected<Err> converts to an expected of whatever
// success type the caller returns. Callers still spell T out because it cannot be deduced from the
// text.
template <typename T>
std::unexpected<Err> fail_build(std::string text) {
  return std::unexpected(Err::query_build(std::move(text)));
}

// Evaluates expr once, then either returns its error from the enclosing function or binds var as a
// reference into var##_result. It expands to several statements, so it needs a braced scope and
// cannot be the lone body of an if; two uses in one scope need different names. Moving from var
// moves out of the stored result.
#define DB_TRY_ASSIGN(var, expr)                                       \
  auto var##_result = (expr);                                          \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto& var = *var##_result

// Parses the filter under the reader's clearance and renders it, adding the soft-delete condition
// when asked and when the model has such a field. out is assigned in the last step, so a failure
// leaves it as it was. Callers treat out.body as optional: without a body the WHERE keyword must
// be left off. The entries of out.values belong to the placeholders in body and have to be bound
// in the same order.
std::expected<void, Err> soft_where(const ModelDefinition& model, const core::Value* filter, bool with_soft_delete,
                                    const ReadOptions& options, RenderedWhere& out) {
  auto conditions = parse_filter(filter, model, options.clearance);
  if (!conditions) return std::unexpected(std::move(conditions.error()));
  std::optional<std::string_view> soft;
  if (with_soft_delete) {
    if (const FieldDef* f = model.soft_delete_field()) soft = f->name;
  }
  auto rendered = render_filter_where(*conditions, soft, model);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  out = std::move(*rendered);
  return {};
}

std::string duplicate_output_text(std::string_view name) {
  return "duplicate output column name in aggregate SELECT list: " + core::debug_str(name) +
         " \u2014 a GROUP BY key and an aggregate alias (or two aliases) cannot share a name, because the result rows "
         "are keyed by column name and one of the two would be silently discarded";
}

// Chooses the bind hint from the field's base type. Timestamps, JSON, UUIDs and vectors fall
// through to the text hint along with plain strings, so a new numeric kind needs its own case here
// or it would be hinted as text.
std::uint8_t field_category(const FieldType& type) noexcept {
  switch (type.base().kind()) {
    case K::Float: return hint::kDouble;
    case K::Integer: return hint::kInt64;
    case K::Boolean: return hint::kBool;
    default: return hint::kText;
  }
}

// The stamps from current_timestamp_text are bound as text, and Postgres does not convert a
// text-typed parameter to timestamptz on assignment, so the cast is written out. The other
// dialects are given a plain placeholder.
std::string_view timestamp_placeholder(Dialect d) noexcept { return d == Dialect::Postgres ? "?::TIMESTAMPTZ" : "?"; }

// Accepts a vector in two forms: text, handed to check_vector_literal, and an array, whose
// elements are tested for being finite. The array test covers elements that read as a float; other
// elements, and values that are neither text nor array, are not judged here. Fields of another
// kind return at once, so the check can be run on a field without asking its kind first.
std::expected<void, Err> check_vector_value(std::string_view column, const FieldType& type, const core::Value& v) {
  if (type.base().kind() != K::Vector) return {};
  if (auto text = v.as_str()) {
    if (auto ok = check_vector_literal(*text); !ok) {
      return fail_build<void>(fmt::format("invalid vector value for field '{}': {}", column, ok.error().display()));
    }
  } else if (const core::ValueArray* items = v.as_array()) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto d = (*items)[i].as_float(); d && !std::isfinite(*d)) {
        return fail_build<void>(
            fmt::format("invalid vector value for field '{}': element at index {} is non-finite", column, i));
      }
    }
  }
  return {};
}

// A float bound to an integer column is truncated toward zero; one that has no such
// integer would be stored as a clamped or zeroed number instead, so it is refused.
std::expected<void, Err> check_integer_value(std::string_view column, const FieldType& type, const core::Value& v) {
  if (type.base().kind() != K::Integer) return {};
  const std::optional<double> d = v.as_float();
  if (!d) return {};
  // NaN has to be caught first: ordered comparisons with it are false, so the range test below
  // would let it through.
  if (std::isnan(*d)) return fail_build<void>(fmt::format("invalid value for integer field '{}': NaN is not a number", column));
  // -2^63 is an integer; 2^63 is not, and every double below it truncates into range.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Worked limits: 9223372036854774784.0, the largest double below 2^63, passes, and
  // 9223372036854775808.0 is refused by >=. On the other side -9223372036854775808.0 passes
  // because the test is a strict <, while the next double down, -9223372036854777856.0, is
  // refused. A fraction is no ground for refusal: 2.9 truncates to 2 and passes.
  if (std::isinf(*d) || std::trunc(*d) >= kTwo63 || std::trunc(*d) < -kTwo63) {
    // JSON has no number for an infinity, so the two infinities are spelled by hand before
    // json_float is used for the rest.
    const std::string shown = std::isinf(*d) ? (*d > 0 ? "inf" : "-inf") : core::json_float(*d);
    return fail_build<void>(
        fmt::format("invalid value for integer field '{}': {} is outside the 64-bit integer range", column, shown));
  }
  return {};
}

// The checks of one value for its field, made before anything is bound.
std::expected<void, Err> check_field_value(std::string_view column, const FieldType& type, const core::Value& v) {
  if (auto ok = check_integer_value(column, type, v); !ok) return ok;
  return check_vector_value(column, type, v);
}

// Last resort of build_insert_sql for a field that the record leaves out and that is neither
// required nor nullable and has no default. A provenance type is unwrapped one level to find the
// kind it carries. Where pg_native holds, timestamp and uuid fields get well-formed text, because
// Postgres refuses an empty string for those types; otherwise they get empty text.
core::Value zero_value(const ModelDefinition& model, const FieldType& type) {
  const bool native = model.pg_native();
  const FieldType& t = type.kind() == K::Provenance && type.inner() ? *type.inner() : type;
  switch (t.kind()) {
    case K::Integer: return core::Value(std::int64_t{0});
    case K::Float: return core::Value(0.0);
    case K::Boolean: return core::Value(false);
    case K::Timestamp: return native ? core::Value(current_timestamp_text(model.dialect())) : core::Value("");
    case K::Json: return core::Value("{}");
    case K::Uuid: return native ? core::Value("00000000-0000-0000-0000-000000000000") : core::Value("");
    case K::Vector: return core::Value("[]");
    default: return core::Value("");
  }
}

// Decides for inserts, upserts and updates alike whether a caller may set the field. The primary
// key counts as not writable, so check_insert_keys has to let it through before asking this.
bool is_writable(const FieldDef& f) noexcept { return !f.auto_managed && !f.primary_key && !f.soft_delete; }

// The key check of inserts: pk, excluded and tenant column pass; others must be
// writable fields.
std::expected<void, Err> check_insert_keys(const ModelDefinition& model, const core::ValueMap& record,
                                           std::optional<std::string_view> excluded, std::string_view what) {
  const std::string_view pk = model.primary_key_name();
  for (const auto& [key_text, value] : record) {
    const std::string_view key = key_text.view();
    // These names skip the writable test because other steps deal with them. The primary key is
    // added by its own step, and a value under the excluded column raises no error but is not
    // written from the record, since writable_less drops that field. The tenant column passes even
    // when the model does not declare it as a field.
    if (key == pk || (excluded && key == *excluded) || (model.is_multi_tenant() && key == model.tenant_column()))
      continue;
    const FieldDef* f = model.field_by_name(key);
    // An unknown key is reported by its fingerprint, while a known but unwritable column is named
    // in full: the first is text from the caller, the second is a name the model already holds.
    if (!f) return fail_build<void>(fmt::format("unknown column in {} fields ({})", what, classified_fingerprint(key)));
    if (!is_writable(*f)) {
      return fail_build<void>(
          fmt::format("column '{}' is not writable (primary key, auto-managed, or soft-delete)", key));
    }
  }
  return {};
}

// The order of this list fixes the column order of a statement. Bulk inserts walk it once for the
// column names and again for each row, so values land under the right names only while both walks
// use the same list.
std::vector<const FieldDef*> writable_less(const ModelDefinition& model, std::optional<std::string_view> excluded) {
  auto fields = model.writable_fields();
  if (excluded) std::erase_if(fields, [&](const FieldDef* f) { return f->name == *excluded; });
  return fields;
}

}  // namespace

// Gives the current UTC time as text in the form the dialect accepts: a space between date and
// time and no offset for MySQL, a T and +00:00 elsewhere. gmtime_r fills a local tm, so concurrent
// calls share no buffer.
std::string current_timestamp_text(Dialect dialect) {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Integer division rounds toward zero, so a time before 1970 leaves a negative remainder. For ns
  // = -1 the division gives secs 0 and frac -1; the correction turns that into secs -1 and frac
  // 999999999, the same instant with a fraction that can be printed.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const bool mysql = dialect == Dialect::MySql;
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                mysql ? ' ' : 'T', tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (mysql) {
    // DATETIME refuses an offset and keeps at most microseconds; the value is UTC.
    if (frac / 1000 != 0) out += fmt::format(".{:06}", frac / 1000);
    return out;
  }
  // The fraction is printed with 3, 6 or 9 digits, the shortest of these that loses nothing:
  // 120000000 ns gives .120, 123456000 gives .123456 and 123456789 gives .123456789. The widths
  // pad with zeros, so 5000000 ns becomes .005 and not .5. A whole second has no fraction at all.
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

// The returned views point at string literals and stay valid for the whole run. The names must
// remain plain upper-case ASCII letters, because aggregate_alias lowers them by arithmetic. The
// return after the switch serves a value outside the enumerators.
std::string_view aggregate_function_name(AggregateFunction f) noexcept {
  switch (f) {
    case AggregateFunction::Count: return "COUNT";
    case AggregateFunction::Sum: return "SUM";
    case AggregateFunction::Avg: return "AVG";
    case AggregateFunction::Min: return "MIN";
    case AggregateFunction::Max: return "MAX";
  }
  return "COUNT";
}

// Names the result column: the caller's alias as given, otherwise the lower-case function name
// joined to the field. Sum over price gives sum_price, and Count over * gives count_star because *
// cannot stand in an identifier. The name is not validated here; build_aggregate_sql does that
// before quoting it.
std::string aggregate_alias(const AggregateSpec& spec) {
  if (spec.alias) return *spec.alias;
  std::string name(aggregate_function_name(spec.function));
  for (char& c : name) c = static_cast<char>(c - 'A' + 'a');
  if (spec.field == "*") return name + "_star";
  return name + "_" + spec.field;
}

// --- reads ---

std::expected<Statement, Err> build_list_sql(const ModelDefinition& model, const core::Value* filter,
                                             std::optional<std::string_view> order_by,
                                             std::optional<std::string_view> order_dir, std::int64_t limit,
                                             std::int64_t offset, bool include_deleted, const ReadOptions& options,
                                             std::span<const std::string_view> columns) {
  // Negative bounds are refused before they reach a database, because dialects disagree about
  // them: SQLite reads a negative LIMIT as no limit, whereas Postgres raises an error. Zero is
  // allowed and gives an empty page.
  if (limit < 0) return fail_build<Statement>(fmt::format("LIMIT must be non-negative, got {}", limit));
  if (offset < 0) return fail_build<Statement>(fmt::format("OFFSET must be non-negative, got {}", offset));
  // Requested columns are looked up in the model before the select list is rendered, so an unknown
  // name fails with its fingerprint. An empty span skips the loop and leaves the choice of columns
  // to select_list_text.
  for (const std::string_view column : columns) {
    if (!model.field_by_name(column)) {
      return fail_build<Statement>("unknown column in SELECT (" + classified_fingerprint(column) + ")");
    }
  }
  DB_TRY_ASSIGN(list, model.select_list_text(columns));
  RenderedWhere where;
  if (auto ok = soft_where(model, filter, !include_deleted, options, where); !ok) return std::unexpected(ok.error());
  DB_TRY_ASSIGN(table, model.quoted_table());
  Statement st;
  st.sql.reserve(list.size() + table.size() + 64);
  st.sql += "SELECT ";
  st.sql += list;
  st.sql += " FROM ";
  st.sql += table;
  if (where.body) {
    st.sql += " WHERE ";
    st.sql += *where.body;
  }
  // The sort column is an identifier and cannot be bound, so it must pass three tests before it is
  // quoted: it is a field of the model, it has the plain identifier form, and the reader's
  // clearance permits ordering by it. The last one matters because the order of rows alone tells
  // something about the values in a column.
  if (order_by) {
    if (!model.field_by_name(*order_by)) {
      return fail_build<Statement>("unknown column in ORDER BY (" + classified_fingerprint(*order_by) + ")");
    }
    if (!is_valid_sql_identifier(*order_by)) {
      return fail_build<Statement>("invalid identifier in ORDER BY: " + core::debug_str(*order_by));
    }
    if (auto ok = check_column_reference(model, *order_by, ColumnReferenceKind::OrderBy, options.clearance); !ok)
      return std::unexpected(ok.error());
    // The direction text is compared and not copied into the statement. Exactly four letters
    // spelling desc, in upper, lower or mixed case, give DESC; a missing direction, asc, or a
    // longer word such as descending (10 characters) gives ASC without an error.
    bool desc = false;
    if (order_dir && order_dir->size() == 4) {
      desc = true;
      for (std::size_t i = 0; i < 4; ++i) {
        char c = (*order_dir)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "desc"[i]) desc = false;
      }
    }
    DB_TRY_ASSIGN(column, model.quoted_column(*order_by));
    st.sql += " ORDER BY ";
    st.sql += column;
    st.sql += desc ? " DESC" : " ASC";
  }
  // LIMIT and OFFSET are the last placeholders in the text, so their values go after the filter's.
  // A filter with the single value open, limit 20 and offset 40 gives the parameters open, 20, 40.
  st.sql += " LIMIT ? OFFSET ?";
  st.params = std::move(where.values);
  st.params.emplace_back(limit);
  st.params.emplace_back(offset);
  return st;
}

std::expected<Statement, Err> build_count_sql(const ModelDefinition& model, const core::Value* filter,
                                              bool include_deleted, const ReadOptions& options) {
  RenderedWhere where;
  if (auto ok = soft_where(model, filter, !include_deleted, options, where); !ok) return std::unexpected(ok.error());
  DB_TRY_ASSIGN(table, model.quoted_table());
  // The alias is quoted for the dialect and is the name under which the total appears in the
  // result row. Moving where.values out leaves where.body intact for the next line.
  Statement st{"SELECT COUNT(*) as " + quote_identifier("count", model.dialect()) + " FROM " + table,
               std::move(where.values)};
  if (where.body) st.sql += " WHERE " + *where.body;
  return st;
}

std::expected<Statement, Err> build_count_by_sql(const ModelDefinition& model, std::string_view column,
                                                 const core::Value* filter, const ReadOptions& options) {
  if (!model.field_by_name(column)) {
    return fail_build<Statement>("unknown column in GROUP BY (" + classified_fingerprint(column) + ")");
  }
  // Grouping puts the distinct values of the column into the result, so it is subject to the
  // reader's clearance.
  if (auto ok = check_column_reference(model, column, ColumnReferenceKind::GroupBy, options.clearance); !ok)
    return std::unexpected(ok.error());
  // The total is returned under the name count, so grouping by a field of that name would give two
  // result columns with one key.
  if (column == "count") return fail_build<Statement>(duplicate_output_text("count"));
  RenderedWhere where;
  if (auto ok = soft_where(model, filter, true, options, where); !ok) return std::unexpected(ok.error());
  // The select list uses the model's expression for the column, while GROUP BY names the quoted
  // column itself. The two are rendered separately so that a conversion made for output does not
  // change what the rows are grouped by.
  DB_TRY_ASSIGN(expr, model.select_expr(column));
  DB_TRY_ASSIGN(table, model.quoted_table());
  DB_TRY_ASSIGN(group, model.quoted_column(column));
  Statement st{"SELECT " + expr + ", COUNT(*) as " + quote_identifier("count", model.dialect()) + " FROM " + table,
               std::move(where.values)};
  if (where.body) st.sql += " WHERE " + *where.body;
  st.sql += " GROUP BY " + group;
  return st;
}

// Renders one aggregate call together with the cast its result needs in the dialect. A column the
// model does not know is treated as text and gets no cast; the callers here have refused such a
// column beforehand.
std::expected<std::string, Err> render_aggregate_expr(const ModelDefinition& model, AggregateFunction f,
                                                      std::string_view column) {
  DB_TRY_ASSIGN(quoted, model.quoted_column(column));
  const std::string_view name = aggregate_function_name(f);
  const FieldDef* field = model.field_by_name(column);
  const K kind = field ? field->field_type.base().kind() : K::Text;
  // JSON and UUID values are cast to text inside the call, so MIN and MAX order them as text. A
  // timestamp is compared as a time and cast afterwards, outside the call; with the cast inside,
  // it would be ordered by its printed form.
  if ((f == AggregateFunction::Min || f == AggregateFunction::Max) && model.pg_native()) {
    if (kind == K::Json || kind == K::Uuid) return fmt::format("{}({}::text)", name, quoted);
    if (kind == K::Timestamp) return fmt::format("{}({})::text", name, quoted);
  }
  std::string expr = fmt::format("{}({})", name, quoted);
  // Postgres sums bigint as numeric and MySQL sums integers as DECIMAL, and their averages of
  // integers are decimal too. The cast brings an integer sum back to a 64-bit integer and the
  // other cases to a double: an integer price summed in Postgres becomes SUM("price")::bigint.
  // SQLite returns its own integer or real and needs no cast. COUNT, and the MIN and MAX calls
  // that get this far, keep cast empty and leave with the bare call.
  std::string_view cast;
  if (f == AggregateFunction::Sum && kind == K::Integer) cast = "int";
  else if ((f == AggregateFunction::Sum && kind == K::Float) ||
           (f == AggregateFunction::Avg && (kind == K::Integer || kind == K::Float)))
    cast = "double";
  if (cast.empty()) return expr;
  switch (model.dialect()) {
    case Dialect::Postgres: return expr + (cast == "int" ? "::bigint" : "::float8");
    case Dialect::MySql: return "CAST(" + expr + (cast == "int" ? " AS SIGNED)" : " AS DOUBLE)");
    case Dialect::Sqlite: return expr;
  }
  return expr;
}

std::expected<Statement, Err> build_sum_by_sql(const ModelDefinition& model, std::string_view sum_field,
                                               std::string_view group_field, const core::Value* filter,
                                               const ReadOptions& options) {
  if (!model.field_by_name(sum_field)) {
    return fail_build<Statement>("unknown column in SUM (" + classified_fingerprint(sum_field) + ")");
  }
  if (!model.field_by_name(group_field)) {
    return fail_build<Statement>("unknown column in GROUP BY (" + classified_fingerprint(group_field) + ")");
  }
  // A name that reaches this point is known to the model, which is why this message and the next
  // can show it while the two above give a fingerprint.
  if (!is_valid_sql_identifier(sum_field)) {
    return fail_build<Statement>("invalid field name in SUM: " + core::debug_str(sum_field) +
                                 " (must match [a-zA-Z_][a-zA-Z0-9_]*)");
  }
  if (!is_valid_sql_identifier(group_field)) {
    return fail_build<Statement>("invalid identifier in GROUP BY: " + core::debug_str(group_field) +
                                 " (must match [a-zA-Z_][a-zA-Z0-9_]*)");
  }
  // The two fields are checked under different reference kinds, because grouping exposes the
  // values of a column and summing exposes a figure computed from them. What a clearance permits
  // for either kind is decided by check_column_reference.
  if (auto ok = check_column_reference(model, group_field, ColumnReferenceKind::GroupBy, options.clearance); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_column_reference(model, sum_field, ColumnReferenceKind::SumAvgOperand, options.clearance); !ok)
    return std::unexpected(ok.error());
  if (group_field == "sum") return fail_build<Statement>(duplicate_output_text("sum"));
  RenderedWhere where;
  if (auto ok = soft_where(model, filter, true, options, where); !ok) return std::unexpected(ok.error());
  DB_TRY_ASSIGN(expr, model.select_expr(group_field));
  DB_TRY_ASSIGN(sum, render_aggregate_expr(model, AggregateFunction::Sum, sum_field));
  DB_TRY_ASSIGN(table, model.quoted_table());
  DB_TRY_ASSIGN(group, model.quoted_column(group_field));
  Statement st{"SELECT " + expr + ", " + sum + " as " + quote_identifier("sum", model.dialect()) + " FROM " + table,
               std::move(where.values)};
  if (where.body) st.sql += " WHERE " + *where.body;
  st.sql += " GROUP BY " + group;
  return st;
}

std::expected<Statement, Err> build_aggregate_sql(const ModelDefinition& model, const std::vector<AggregateSpec>& specs,
                                                  const std::vector<std::string>& group_by, const core::Value* filter,
                                                  const ReadOptions& options) {
  if (specs.empty()) return fail_build<Statement>("aggregate query requires at least one AggregateSpec");
  for (const auto& g : group_by) {
    if (!model.field_by_name(g)) {
      return fail_build<Statement>("unknown column in GROUP BY (" + classified_fingerprint(g) + ")");
    }
    if (auto ok = check_column_reference(model, g, ColumnReferenceKind::GroupBy, options.clearance); !ok)
      return std::unexpected(ok.error());
  }
  // Collects the output names across group keys and aliases. Two Count specs over * without
  // aliases both become count_star, and the second is refused; so is the alias status beside a
  // group key status, or one group key given twice.
  std::set<std::string, std::less<>> names;
  std::vector<std::string> list;
  for (const auto& g : group_by) {
    if (!names.insert(g).second) return fail_build<Statement>(duplicate_output_text(g));
    DB_TRY_ASSIGN(expr, model.select_expr(g));
    list.push_back(std::move(expr));
  }
  for (const auto& spec : specs) {
    const std::string_view fname = aggregate_function_name(spec.function);
    std::string expr;
    // COUNT(*) counts rows and reads no column, so the field and clearance checks are skipped for
    // it. The other functions need a column to work on and refuse the wildcard.
    if (spec.field == "*") {
      if (spec.function != AggregateFunction::Count) {
        return fail_build<Statement>(
            fmt::format("{} does not support wildcard field \"*\"; specify a column name", fname));
      }
      expr = "COUNT(*)";
    } else {
      if (!model.field_by_name(spec.field)) {
        return fail_build<Statement>(
            fmt::format("unknown column in {} ({})", fname, classified_fingerprint(spec.field)));
      }
      if (!is_valid_sql_identifier(spec.field)) {
        return fail_build<Statement>(fmt::format("invalid field name in {}: {} (must match [a-zA-Z_][a-zA-Z0-9_]*)",
                                                 fname, core::debug_str(spec.field)));
      }
      // Count tells how many values are present, Sum and Avg give a combined figure, and Min and
      // Max give back a stored value, so the clearance check is told which of the three applies. A
      // function added to the enum would be treated as min/max unless it is named here.
      const auto kind = spec.function == AggregateFunction::Count  ? ColumnReferenceKind::CountOperand
                        : spec.function == AggregateFunction::Sum ||
                                spec.function == AggregateFunction::Avg
                            ? ColumnReferenceKind::SumAvgOperand
                            : ColumnReferenceKind::MinMaxOperand;
      if (auto ok = check_column_reference(model, spec.field, kind, options.clearance); !ok)
        return std::unexpected(ok.error());
      DB_TRY_ASSIGN(rendered, render_aggregate_expr(model, spec.function, spec.field));
      expr = std::move(rendered);
    }
    // The alias is validated after it has been derived, so a caller's alias and a generated one
    // pass the same test. The duplicate check follows on the unquoted name, the form that keys the
    // result rows.
    const std::string alias = aggregate_alias(spec);
    if (!is_valid_sql_identifier(alias)) {
      return fail_build<Statement>("invalid aggregate alias (" + classified_fingerprint(alias) +
                                   ") (must match [a-zA-Z_][a-zA-Z0-9_]*)");
    }
    if (!names.insert(alias).second) return fail_build<Statement>(duplicate_output_text(alias));
    DB_TRY_ASSIGN(quoted_alias, checked_quote(alias, model.dialect()));
    list.push_back(expr + " as " + quoted_alias);
  }
  RenderedWhere where;
  if (auto ok = soft_where(model, filter, true, options, where); !ok) return std::unexpected(ok.error());
  DB_TRY_ASSIGN(table, model.quoted_table());
  Statement st{"SELECT ", std::move(where.values)};
  // Group keys were put in the list before the aggregates, so they come first in the result. The
  // parameters are the filter's values alone, since they were taken over when st was made. With no
  // group keys the last loop adds no GROUP BY, and the query gives a single row even over an empty
  // table.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) st.sql += ", ";
    st.sql += list[i];
  }
  st.sql += " FROM " + table;
  if (where.body) st.sql += " WHERE " + *where.body;
  for (std::size_t i = 0; i < group_by.size(); ++i) {
    DB_TRY_ASSIGN(column, model.quoted_column(group_by[i]));
    st.sql += i ? ", " : " GROUP BY ";
    st.sql += column;
  }
  return st;
}

// The statement ends in its WHERE clause with the id as its sole parameter, the shape
// append_tenant_predicate needs to add its condition. A LIMIT or ORDER BY added here would break
// that.
std::expected<Statement, Err> build_read_by_pk_sql(const ModelDefinition& model, const core::Value& id,
                                                   bool include_deleted) {
  const std::string_view pk = model.primary_key_name();
  DB_TRY_ASSIGN(quoted_pk, checked_quote(pk, model.dialect()));
  const std::string_view placeholder = model.comparison_placeholder(pk);
  DB_TRY_ASSIGN(list, model.select_list_text());
  std::string predicate = quoted_pk + " = " + std::string(placeholder);
  // The live-row condition is written as IS NULL and binds nothing, so the parameter list is the
  // same whether or not deleted rows are included.
  if (!include_deleted) {
    for (const auto& f : model.fields()) {
      if (!f.soft_delete) continue;
      DB_TRY_ASSIGN(column, checked_quote(f.name, model.dialect()));
      predicate += " AND " + column + " IS NULL";
    }
  }
  DB_TRY_ASSIGN(table, model.quoted_table());
  Statement st{"SELECT " + list + " FROM " + table + " WHERE " + predicate, {}};
  st.params.push_back(id);
  return st;
}

// --- inserts ---

namespace {

// The column and placeholder lists of one INSERT row, with their bound values.
struct InsertColumns {
  // Two comma-separated lists with equal numbers of entries, grown together by add. Appending to
  // one alone would shift values under the wrong columns.
  std::string columns;
  std::string placeholders;

  // Keeps four things in step for a column: its name, its placeholder, its value and its bind
  // hint. While a row is being built, params and bind_hints must not be extended by other means,
  // or hint i would no longer describe value i.
  void add(WriteStatement& st, std::string_view quoted, std::string_view placeholder, core::Value value,
           std::uint8_t category) {
    if (!columns.empty()) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += quoted;
    placeholders += placeholder;
    st.params.push_back(std::move(value));
    st.bind_hints.push_back(category);
  }

  // The caller's own primary key, when the record carries one.
  std::expected<void, Err> add_primary_key(WriteStatement& st, const ModelDefinition& model,
                                           const core::ValueMap& map) {
    const std::string_view pk = model.primary_key_name();
    // An absent or null key adds nothing, which leaves the key to the database. A key that the
    // model does not declare as a field is bound through a bare ? with no type hint and no value
    // check.
    if (const core::Value* id = map.get(pk); id && !id->is_null()) {
      DB_TRY_ASSIGN(quoted, checked_quote(pk, model.dialect()));
      const FieldDef* f = model.field_by_name(pk);
      if (f) {
        if (auto ok = check_field_value(pk, f->field_type, *id); !ok) return ok;
      }
      add(st, quoted, f ? model.placeholder_for(f->field_type) : "?", *id,
          f ? field_category(f->field_type) : hint::kNone);
    }
    return {};
  }

  // The stamps come from the program's clock and not from the database, and they travel as text,
  // hence the text hint beside the timestamp placeholder. Callers run this after the record's own
  // fields, so the stamps are the last columns of the row.
  void add_timestamps(WriteStatement& st, Dialect d) {
    add(st, quote_identifier("created_at", d), timestamp_placeholder(d), core::Value(current_timestamp_text(d)),
        hint::kText);
    add(st, quote_identifier("updated_at", d), timestamp_placeholder(d), core::Value(current_timestamp_text(d)),
        hint::kText);
  }
};

}  // namespace


std::expected<WriteStatement, Err> build_insert_sql(const ModelDefinition& model, const core::Value& record,
                                                    std::optional<std::string_view> excluded) {
  // A record that is not an object is treated as an empty one: a required field then gives the
  // missing-field error, and other fields are filled or skipped by the rules below.
  const core::ValueMap empty;
  const core::ValueMap* map = record.as_object();
  if (!map) map = &empty;
  const Dialect d = model.dialect();
  const auto writable = writable_less(model, excluded);
  if (auto ok = check_insert_keys(model, *map, excluded, "insert"); !ok) return std::unexpected(ok.error());
  WriteStatement st;
  InsertColumns row;
  auto add = [&](std::string_view quoted, std::string_view placeholder, core::Value value, std::uint8_t category) {
    row.add(st, quoted, placeholder, std::move(value), category);
  };
  if (auto ok = row.add_primary_key(st, model, *map); !ok) return std::unexpected(ok.error());
  for (const FieldDef* f : writable) {
    // A key that is present wins even when its value is null, so an explicit null is bound and the
    // default is not applied. For an absent key the branches are tried in order: required fails, a
    // default is used, a nullable field is left out of the statement, and what remains gets
    // zero_value. An integer field that is not required, not nullable and without a default is
    // thus stored as 0.
    const core::Value* v = map->get(f->name);
    core::Value value;
    if (v) {
      value = *v;
    } else if (f->required) {
      return fail_build<WriteStatement>("missing required field: " + f->name);
    } else if (f->default_value) {
      value = *f->default_value;
    } else if (f->nullable) {
      continue;
    } else {
      value = zero_value(model, f->field_type);
    }
    // Defaults and zero values pass through the same check as the caller's values, so an integer
    // field whose default is NaN is refused here and not at the database.
    if (auto ok = check_field_value(f->name, f->field_type, value); !ok) return std::unexpected(ok.error());
    DB_TRY_ASSIGN(quoted, checked_quote(f->name, d));
    add(quoted, model.placeholder_for(f->field_type), std::move(value), field_category(f->field_type));
  }
  if (model.has_auto_timestamps()) {
    row.add_timestamps(st, d);
  }
  DB_TRY_ASSIGN(table, model.quoted_table());
  st.sql = "INSERT INTO " + table + " (" + row.columns + ") VALUES (" + row.placeholders + ")";
  return st;
}

std::expected<WriteStatement, Err> build_bulk_insert_sql(const ModelDefinition& model,
                                                         const std::vector<core::Value>& items,
                                                         std::optional<std::string_view> excluded) {
  // Keeps the full statement and drops the row and parameter offsets, which are needed when a
  // batch is to be split with BulkInsertRows::chunk.
  DB_TRY_ASSIGN(rows, build_bulk_insert_rows(model, items, excluded));
  return std::move(rows.statement);
}

// Cuts the rows from first up to, but not including, end out of the full statement and puts the
// INSERT head before them, so a batch can be sent in pieces without rendering it again. The caller
// must keep first < end and end within the number of rows. The SQL is copied, but params and
// bind_hints are spans into this object, which must outlive the chunk and stay unmodified
// meanwhile.
BulkInsertRows::Chunk BulkInsertRows::chunk(std::size_t first, std::size_t end) const {
  // Offsets count from the end of the head, and the + 2 steps over the comma and space between
  // rows. With three rows of (?, ?), six characters each, row_ends is 6, 14, 22 and param_ends is
  // 2, 4, 6. chunk(1, 3) starts at 6 + 2 = 8 and takes 22 - 8 = 14 characters, the last two rows,
  // with four parameters from index 2.
  const std::size_t from = first == 0 ? 0 : row_ends[first - 1] + 2;
  const std::size_t first_param = first == 0 ? 0 : param_ends[first - 1];
  const std::string_view sql = statement.sql;
  const std::string_view values = sql.substr(head_size);
  Chunk out;
  out.sql.reserve(head_size + row_ends[end - 1] - from + 64);
  out.sql.append(sql.substr(0, head_size));
  out.sql.append(values.substr(from, row_ends[end - 1] - from));
  out.params = std::span<const core::Value>(statement.params).subspan(first_param, param_ends[end - 1] - first_param);
  out.bind_hints =
      std::span<const std::uint8_t>(statement.bind_hints).subspan(first_param, param_ends[end - 1] - first_param);
  return out;
}

// Works in two passes. The first checks the keys of the items and settles whether the batch
// supplies primary keys; the second checks the values and renders the rows under one shared column
// list, noting where each row ends so that chunk can cut between rows. A failure in either pass
// returns an error and no partial statement.
std::expected<BulkInsertRows, Err> build_bulk_insert_rows(const ModelDefinition& model,
                                                          const std::vector<core::Value>& items,
                                                          std::optional<std::string_view> excluded) {
  if (items.empty()) return fail_build<BulkInsertRows>("bulk insert requires at least one item");
  const Dialect d = model.dialect();
  const auto writable = writable_less(model, excluded);
  const std::string_view pk = model.primary_key_name();
  bool supplies_pk = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const core::ValueMap* map = items[i].as_object();
    if (!map) return fail_build<BulkInsertRows>("bulk insert items must be objects");
    if (auto ok = check_insert_keys(model, *map, excluded, "bulk insert"); !ok) return std::unexpected(ok.error());
    const core::Value* id = map->get(pk);
    const bool supplies = id && !id->is_null();
    // Item 0 decides for the batch and later items must agree with it. A null key counts as not
    // supplied, the same reading as in InsertColumns::add_primary_key.
    if (i == 0) {
      supplies_pk = supplies;
    } else if (supplies != supplies_pk) {
      return fail_build<BulkInsertRows>(fmt::format(
          "bulk insert batch disagrees on the primary key: item 0 {} `{}`, item {} {}. A multi-row INSERT carries "
          "one column list for every row, so a mixed batch would either drop the keys that were supplied or send "
          "NULL into a database-generated one. Split the batch by whether it supplies `{}`.",
          supplies_pk ? "supplies" : "omits", pk, i, supplies ? "supplies it" : "omits it", pk));
    }
  }
  std::string columns;
  auto add_column = [&](std::string_view quoted) {
    if (!columns.empty()) columns += ", ";
    columns += quoted;
  };
  const FieldDef* pk_field = model.field_by_name(pk);
  // The order built here, primary key, writable fields, created_at, updated_at, must be repeated
  // by the row loop below, because position is all that ties a value to its column.
  if (supplies_pk) {
    DB_TRY_ASSIGN(quoted, checked_quote(pk, d));
    add_column(quoted);
  }
  for (const FieldDef* f : writable) {
    DB_TRY_ASSIGN(quoted, checked_quote(f->name, d));
    add_column(quoted);
  }
  if (model.has_auto_timestamps()) {
    add_column(quote_identifier("created_at", d));
    add_column(quote_identifier("updated_at", d));
  }
  DB_TRY_ASSIGN(table, model.quoted_table());
  BulkInsertRows out;
  WriteStatement& st = out.statement;
  st.sql = "INSERT INTO " + table + " (" + columns + ") VALUES ";
  out.head_size = st.sql.size();
  out.row_ends.reserve(items.size());
  out.param_ends.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The unchecked access relies on the first pass, which refused items that are not objects.
    const core::ValueMap& map = items[i].object_unchecked();
    if (i) st.sql += ", ";
    st.sql += '(';
    bool first = true;
    auto entry = [&](std::string_view text) {
      if (!first) st.sql += ", ";
      first = false;
      st.sql += text;
    };
    if (supplies_pk) {
      const core::Value* id = map.get(pk);
      if (!id || id->is_null()) {
        return fail_build<BulkInsertRows>(
            fmt::format("bulk insert lost the primary key `{}` after the batch agreed it was supplied", pk));
      }
      if (pk_field) {
        if (auto ok = check_field_value(pk, pk_field->field_type, *id); !ok) return std::unexpected(ok.error());
      }
      entry(pk_field ? model.placeholder_for(pk_field->field_type) : "?");
      st.params.push_back(*id);
      st.bind_hints.push_back(pk_field ? field_category(pk_field->field_type) : hint::kNone);
    }
    for (const FieldDef* f : writable) {
      const core::Value* v = map.get(f->name);
      // The column list is shared, so an absent optional field cannot be left out as in
      // build_insert_sql and keeps its place as a literal NULL. It binds no value, which means
      // that rows of one batch can have different parameter counts. Field defaults are not
      // consulted here.
      if (!v) {
        if (f->required) return fail_build<BulkInsertRows>("missing required field: " + f->name);
        entry("NULL");
        continue;
      }
      if (auto ok = check_field_value(f->name, f->field_type, *v); !ok) return std::unexpected(ok.error());
      entry(model.placeholder_for(f->field_type));
      st.params.push_back(*v);
      st.bind_hints.push_back(field_category(f->field_type));
    }
    if (model.has_auto_timestamps()) {
      // Two turns, for created_at and then updated_at, in the order of the column list.
      for (int k = 0; k < 2; ++k) {
        entry(timestamp_placeholder(d));
        st.params.emplace_back(current_timestamp_text(d));
        st.bind_hints.push_back(hint::kText);
      }
    }
    st.sql += ')';
    // The end is taken after the closing parenthesis and before the next row's separator, which is
    // why chunk adds 2 to the previous end. Both lists are cumulative, so a row's share is the
    // difference between two neighbouring entries.
    out.row_ends.push_back(st.sql.size() - out.head_size);
    out.param_ends.push_back(st.params.size());
  }
  return out;
}

// Puts the tenant id into the record under the model's tenant column and returns that column's
// name. An empty result means nothing was put in: no tenant was given, the model is not
// multi-tenant, or the record is not an object. The name can serve as the merged argument of
// check_upsert_tenant_consistency, which then sees what really happened to the row.
std::optional<std::string> inject_tenant_value(const ModelDefinition& model, core::Value& record,
                                               std::optional<std::string_view> tenant_id) {
  if (!tenant_id || !model.is_multi_tenant()) return std::nullopt;
  core::ValueMap* map = record.as_object();
  if (!map) return std::nullopt;
  const std::string column(model.tenant_column());
  map->insert(column, core::Value(*tenant_id));
  return column;
}

// --- updates and deletes ---

TenantPredicate update_tenant_predicate(const ModelDefinition& model, std::string_view pk_name, const core::Value& id,
                                        std::optional<std::string_view> tenant_id) {
  // Builds an equality filter on the primary key, joined by the tenant column when a tenant is
  // given and the model has one. tenant_column is set in the same branch that adds the condition,
  // so it tells truthfully whether the filter confines the update, and
  // check_update_tenant_consistency can take it as confined_to.
  core::ValueMap filter;
  filter.insert(pk_name, id);
  TenantPredicate out;
  if (tenant_id && model.is_multi_tenant()) {
    out.tenant_column = std::string(model.tenant_column());
    filter.insert(*out.tenant_column, core::Value(*tenant_id));
  }
  out.filter = core::Value(std::move(filter));
  return out;
}

std::expected<std::optional<std::string>, Err> check_update_tenant_consistency(
    const ModelDefinition& model, std::optional<std::string_view> confined_to) {
  // Compares the column that confines the WHERE clause with the one the SET list leaves out. For a
  // multi-tenant model they must be the same column; for any other model there must be no
  // confining column. Agreement returns that column or an empty optional, and an empty optional is
  // still a success. The other three combinations are refused, each with its own message.
  const std::string_view tenant = model.tenant_column();
  if (model.is_multi_tenant()) {
    if (confined_to && *confined_to == tenant) return std::optional<std::string>(std::string(tenant));
    if (confined_to) {
      return fail_build<std::optional<std::string>>(fmt::format(
          "update predicate/strip disagreement on model {}: the WHERE clause confines this statement to {} but the "
          "SET-list strip protects {} \u2014 the patch could re-assign {}, moving the written rows out of the scope "
          "that selected them",
          model.name(), *confined_to, tenant, *confined_to));
    }
    return fail_build<std::optional<std::string>>(fmt::format(
        "update predicate/strip disagreement on model {}: the SET-list strip protects {} but NO tenant conjunct "
        "confines the statement \u2014 the patch would apply to every row in the table, not only the caller's",
        model.name(), tenant));
  }
  if (confined_to) {
    return fail_build<std::optional<std::string>>(fmt::format(
        "update predicate/strip disagreement on model {}: the WHERE clause confines this statement to {} but "
        "NOTHING is stripped from the SET list \u2014 a caller-supplied patch could re-assign {} and hand the row to "
        "another tenant",
        model.name(), *confined_to, *confined_to));
  }
  return std::optional<std::string>();
}

std::expected<WriteStatement, Err> build_update_sql(const ModelDefinition& model, const core::Value* filter,
                                                    const core::Value& patch,
                                                    std::optional<std::string_view> guard_column) {
  const core::ValueMap* map = patch.as_object();
  if (!map) return fail_build<WriteStatement>("update fields must be an object");
  if (map->empty()) return fail_build<WriteStatement>("no fields provided to update");
  if (guard_column && (guard_column->size() > kMaxIdentifierBytes || !is_valid_sql_identifier(*guard_column))) {
    return fail_build<WriteStatement>(fmt::format(
        "tenant guard column for model {} is not a valid SQL identifier of at most 63 bytes (got {} bytes, must "
        "match [a-zA-Z_][a-zA-Z0-9_]*). It is interpolated as an identifier, so it is rejected rather than escaped.",
        model.name(), guard_column->size()));
  }
  const Dialect d = model.dialect();
  WriteStatement st;
  std::string set;
  // Walks the patch once and grows the SET list, the parameters and the hints together, so their
  // order follows the patch.
  for (const auto& [key_text, value] : *map) {
    const std::string_view key = key_text.view();
    // Protected columns are dropped silently, before the unknown-column and writable tests, so a
    // patch made from a whole row that still carries its tenant column does not fail because of
    // it.
    if (!is_write_column(model, key, guard_column)) continue;
    const FieldDef* f = model.field_by_name(key);
    if (!f) return fail_build<WriteStatement>("unknown column in update fields (" + classified_fingerprint(key) + ")");
    if (!is_writable(*f)) {
      return fail_build<WriteStatement>(
          fmt::format("column '{}' is not writable (primary key, auto-managed, or soft-delete)", key));
    }
    if (auto ok = check_field_value(key, f->field_type, value); !ok) return std::unexpected(ok.error());
    DB_TRY_ASSIGN(quoted, checked_quote(key, d));
    if (!set.empty()) set += ", ";
    set += quoted + " = " + std::string(model.placeholder_for(f->field_type));
    st.params.push_back(value);
    st.bind_hints.push_back(field_category(f->field_type));
  }
  // This test has to come before updated_at is added. Later, a patch of nothing but protected
  // columns would have a non-empty SET list and would stamp rows without changing them.
  if (set.empty()) {
    return fail_build<WriteStatement>(
        "no updatable fields provided: the patch named only tenant-identity or row-classification columns, neither "
        "of which an update may re-assign");
  }
  if (model.has_auto_timestamps()) {
    set += ", " + quote_identifier("updated_at", d) + " = " + std::string(timestamp_placeholder(d));
    st.params.emplace_back(current_timestamp_text(d));
    st.bind_hints.push_back(hint::kText);
  }
  RenderedWhere where;
  // The soft-delete condition is not added here, so a deleted row that matches the filter is
  // updated as well. The filter is parsed with default read options, not with a reader's
  // clearance.
  if (auto ok = soft_where(model, filter, false, {}, where); !ok) return std::unexpected(ok.error());
  // The SET placeholders stand before those of the WHERE clause, so the filter's values go last.
  // They carry no type hint, because the rendered filter does not say which field a value belongs
  // to.
  for (auto& v : where.values) {
    st.params.push_back(std::move(v));
    st.bind_hints.push_back(hint::kNone);
  }
  DB_TRY_ASSIGN(table, model.quoted_table());
  st.sql = "UPDATE " + table + " SET " + set;
  if (where.body) st.sql += " WHERE " + *where.body;
  return st;
}

// Tells whether a key may appear in the SET list of an update or of a conflict clause: the
// excluded column, the tenant column and the row-classification column may not. It does not ask
// whether the field exists; an unknown key gives true, and build_update_sql then reports it.
bool is_write_column(const ModelDefinition& model, std::string_view key, std::optional<std::string_view> excluded) {
  if (excluded && key == *excluded) return false;
  if (model.is_multi_tenant() && key == model.tenant_column()) return false;
  return !(model.is_row_classified() && key == model.row_classification_column());
}

// Lists the patch entries that build_update_sql would assign, by the same is_write_column rule and
// in the same order, so a record of changes does not mention columns that were dropped. Names and
// values are not validated, and the updated_at stamp is not included.
std::vector<std::pair<std::string, core::Value>> changed_fields_of_patch(const ModelDefinition& model,
                                                                         const core::ValueMap& patch,
                                                                         std::optional<std::string_view> guard_column) {
  std::vector<std::pair<std::string, core::Value>> out;
  for (const auto& [key_text, value] : patch) {
    const std::string_view key = key_text.view();
    if (is_write_column(model, key, guard_column)) out.emplace_back(std::string(key), value);
  }
  return out;
}

namespace {

// "UPDATE t SET soft = ?[, updated_at = ?]" with its stamp params.
std::expected<std::string, Err> soft_delete_set(const ModelDefinition& model, const FieldDef& soft,
                                                std::vector<core::Value>& params) {
  const Dialect d = model.dialect();
  DB_TRY_ASSIGN(table, model.quoted_table());
  DB_TRY_ASSIGN(column, checked_quote(soft.name, d));
  std::string sql = "UPDATE " + table + " SET " + column + " = " + std::string(timestamp_placeholder(d));
  // The stamps go into params first, because their placeholders stand in the SET list. Callers
  // must append the values of their WHERE clause after this call.
  params.emplace_back(current_timestamp_text(d));
  if (model.has_auto_timestamps()) {
    sql += ", " + quote_identifier("updated_at", d) + " = " + std::string(timestamp_placeholder(d));
    params.emplace_back(current_timestamp_text(d));
  }
  return sql;
}

}  // namespace

// With a soft-delete field the row is stamped and not removed. The IS NULL condition keeps a
// second delete from replacing the first stamp: it then matches no row. soft tells the caller
// which kind of statement it received, and in both kinds the id is the last parameter.
std::expected<DeleteStatement, Err> build_delete_sql(const ModelDefinition& model, const core::Value& id) {
  const Dialect d = model.dialect();
  DB_TRY_ASSIGN(pk, checked_quote(model.primary_key_name(), d));
  const std::string placeholder(model.comparison_placeholder(model.primary_key_name()));
  DeleteStatement st;
  if (const FieldDef* soft = model.soft_delete_field()) {
    DB_TRY_ASSIGN(set, soft_delete_set(model, *soft, st.params));
    DB_TRY_ASSIGN(column, checked_quote(soft->name, d));
    st.sql = set + " WHERE " + pk + " = " + placeholder + " AND " + column + " IS NULL";
    st.soft = true;
  } else {
    DB_TRY_ASSIGN(table, model.quoted_table());
    st.sql = "DELETE FROM " + table + " WHERE " + pk + " = " + placeholder;
  }
  st.params.push_back(id);
  return st;
}

std::expected<Statement, Err> build_bulk_delete_sql(const ModelDefinition& model, const std::vector<core::Value>& ids) {
  // An empty list is refused because IN () is a syntax error in Postgres and MySQL.
  if (ids.empty()) return fail_build<Statement>("bulk delete requires at least one id");
  const Dialect d = model.dialect();
  DB_TRY_ASSIGN(pk, checked_quote(model.primary_key_name(), d));
  const std::string_view placeholder = model.comparison_placeholder(model.primary_key_name());
  std::string list;
  // One placeholder is written for each id, so three ids give ?, ?, ? and three parameters.
  // Duplicate ids are kept and bound again, which does not change the rows that IN matches.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) list += ", ";
    list += placeholder;
  }
  Statement st;
  if (const FieldDef* soft = model.soft_delete_field()) {
    DB_TRY_ASSIGN(set, soft_delete_set(model, *soft, st.params));
    DB_TRY_ASSIGN(column, checked_quote(soft->name, d));
    st.sql = set + " WHERE " + pk + " IN (" + list + ") AND " + column + " IS NULL";
  } else {
    DB_TRY_ASSIGN(table, model.quoted_table());
    st.sql = "DELETE FROM " + table + " WHERE " + pk + " IN (" + list + ")";
  }
  // The ids follow the stamps that soft_delete_set may have put in params; on the hard-delete
  // branch params is still empty.
  st.params.insert(st.params.end(), ids.begin(), ids.end());
  return st;
}

std::expected<Statement, Err> build_delete_by_filter_sql(const ModelDefinition& model, const core::Value* filter) {
  RenderedWhere where;
  if (auto ok = soft_where(model, filter, false, {}, where); !ok) return std::unexpected(ok.error());
  // Without a condition the statement would reach the whole table, so the filter must render to
  // something. The soft-delete condition was not requested above, hence it cannot make an empty
  // filter look like a real one.
  if (!where.body) return fail_build<Statement>("filter-based delete requires at least one condition");
  Statement st;
  if (const FieldDef* soft = model.soft_delete_field()) {
    DB_TRY_ASSIGN(set, soft_delete_set(model, *soft, st.params));
    DB_TRY_ASSIGN(column, checked_quote(soft->name, model.dialect()));
    st.sql = set + " WHERE " + *where.body + " AND " + column + " IS NULL";
  } else {
    DB_TRY_ASSIGN(table, model.quoted_table());
    st.sql = "DELETE FROM " + table + " WHERE " + *where.body;
  }
  // The filter's values are held back until here so that they follow the stamps of the SET list.
  for (auto& v : where.values) st.params.push_back(std::move(v));
  return st;
}

std::expected<Statement, Err> build_restore_sql(const ModelDefinition& model, const core::Value& id) {
  const FieldDef* soft = model.soft_delete_field();
  if (!soft) return fail_build<Statement>("restore requires a soft-delete column; model has none");
  const Dialect d = model.dialect();
  DB_TRY_ASSIGN(table, model.quoted_table());
  DB_TRY_ASSIGN(column, checked_quote(soft->name, d));
  DB_TRY_ASSIGN(pk, checked_quote(model.primary_key_name(), d));
  Statement st;
  st.sql = "UPDATE " + table + " SET " + column + " = NULL";
  if (model.has_auto_timestamps()) {
    st.sql += ", " + quote_identifier("updated_at", d) + " = " + std::string(timestamp_placeholder(d));
    st.params.emplace_back(current_timestamp_text(d));
  }
  // Matching deleted rows alone means that restoring a live row changes nothing, its updated_at
  // included. The NULL in the SET list is literal, so the parameters are the optional stamp and
  // then the id.
  st.sql += " WHERE " + pk + " = " + std::string(model.comparison_placeholder(model.primary_key_name())) + " AND " +
            column + " IS NOT NULL";
  st.params.push_back(id);
  return st;
}

// --- upserts ---

std::expected<std::optional<std::string>, Err> check_upsert_tenant_consistency(
    const ModelDefinition& model, std::optional<std::string_view> merged) {
  using R = std::optional<std::string>;
  // The upsert counterpart of check_update_tenant_consistency: merged is the column under which a
  // tenant was written into the row, and the model names the column that the conflict guard uses.
  // A multi-tenant model needs both to be the same, and other models need merged to be empty. On
  // success the returned column is the guard, or an empty optional when none is wanted.
  const std::string_view tenant = model.tenant_column();
  if (model.is_multi_tenant()) {
    if (!merged) {
      return fail_build<R>(fmt::format(
          "upsert guard/merge disagreement on model {}: the conflict guard names {} but nothing was merged under it "
          "\u2014 the ON CONFLICT clause would guard a column the INSERT does not carry at all",
          model.name(), tenant));
    }
    if (*merged != tenant) {
      return fail_build<R>(fmt::format(
          "upsert guard/merge disagreement on model {}: the row carries the tenant under {}, but the conflict guard "
          "names {} \u2014 the ON CONFLICT clause would guard a column the INSERT does not authoritatively carry",
          model.name(), *merged, tenant));
    }
    return R(std::string(tenant));
  }
  if (merged) {
    return fail_build<R>(fmt::format(
        "upsert guard/merge disagreement on model {}: the row carries a tenant under {} but there is NO conflict "
        "guard \u2014 a same-primary-key upsert from another tenant would overwrite this row",
        model.name(), *merged));
  }
  return R();
}

// Renders what happens when an inserted row meets an existing key. update_columns are the columns
// to overwrite, guard confines the overwrite to rows of the same tenant, and key_tenant widens the
// conflict target to the key and tenant pair. MySQL has no conflict target, so key_tenant changes
// nothing in its text.
std::expected<std::string, Err> build_conflict_clause(Dialect d, std::string_view table, std::string_view pk,
                                                      const std::vector<std::string>& update_columns,
                                                      std::optional<std::string_view> guard,
                                                      std::optional<std::string_view> key_tenant) {
  DB_TRY_ASSIGN(quoted_pk, checked_quote(pk, d));
  // The conflict target is the table's key: the pair when the key holds within a tenant.
  std::string target = quoted_pk;
  if (key_tenant) {
    DB_TRY_ASSIGN(t, checked_quote(*key_tenant, d));
    target += ", " + t;
  }
  std::optional<std::string> quoted_guard;
  if (guard) {
    DB_TRY_ASSIGN(g, checked_quote(*guard, d));
    quoted_guard = g;
  }
  std::string items;
  for (const auto& column : update_columns) {
    DB_TRY_ASSIGN(c, checked_quote(column, d));
    if (!items.empty()) items += ", ";
    // ON DUPLICATE KEY UPDATE takes no WHERE clause, so the guard is repeated in each assignment
    // and a row of another tenant is assigned its own old values. The guard column itself must not
    // be in update_columns: MySQL evaluates assignments from left to right, and a changed guard
    // would make later comparisons succeed. upsert_row removes it with is_write_column.
    if (d == Dialect::MySql) {
      // The guard compares bytes: a tenant differing in case or trailing spaces is another tenant.
      if (quoted_guard) items += fmt::format("{0} = IF({1} = BINARY VALUES({1}), VALUES({0}), {0})", c, *quoted_guard);
      else items += fmt::format("{0} = VALUES({0})", c);
    } else {
      items += fmt::format("{0} = excluded.{0}", c);
    }
  }
  if (d == Dialect::MySql) {
    // MySQL requires at least one assignment, so with nothing to update the key is set to itself,
    // which leaves the row as it was. The other dialects can say DO NOTHING.
    if (items.empty()) return fmt::format("ON DUPLICATE KEY UPDATE {0} = {0}", quoted_pk);
    return "ON DUPLICATE KEY UPDATE " + items;
  }
  if (items.empty()) return fmt::format("ON CONFLICT({}) DO NOTHING", target);
  if (quoted_guard) {
    // The stored column is qualified with the table name because a bare name would be ambiguous
    // between the table's row and excluded. When the tenants differ, the WHERE is false and the
    // existing row stays unchanged, without an error from the database.
    DB_TRY_ASSIGN(t, checked_quote(table, d));
    return fmt::format("ON CONFLICT({}) DO UPDATE SET {} WHERE {}.{} = excluded.{}", target, items, t,
                       *quoted_guard, *quoted_guard);
  }
  return fmt::format("ON CONFLICT({}) DO UPDATE SET {}", target, items);
}

namespace {

// Refuses a multi-tenant upsert without a guard, and a guard that is not a short plain identifier.
// A guard given for a model that is not multi-tenant is accepted if its form is valid.
std::expected<void, Err> check_upsert_guard(const ModelDefinition& model, std::optional<std::string_view> guard) {
  if (model.is_multi_tenant() && !guard) {
    return std::unexpected(Err::query_build(fmt::format(
        "multi_tenant model {} upserted with no conflict guard: build_upsert requires the calling surface to pass "
        "the tenant column its INSERT carries. Refusing to emit an unguarded ON CONFLICT DO UPDATE, which would let "
        "an `id` collision overwrite or re-own another tenant's row.",
        model.name())));
  }
  if (guard && (guard->size() > kMaxIdentifierBytes || !is_valid_sql_identifier(*guard))) {
    return std::unexpected(Err::query_build(fmt::format(
        "tenant guard column for model {} is not a valid SQL identifier of at most 63 bytes (got {} bytes, must "
        "match [a-zA-Z_][a-zA-Z0-9_]*). It is interpolated as an identifier, so it is rejected rather than escaped.",
        model.name(), guard->size())));
  }
  return {};
}

// One record's columns, placeholders and values, without the guard checks.
std::expected<UpsertRow, Err> upsert_row(const ModelDefinition& model, const core::Value& record,
                                         std::optional<std::string_view> guard,
                                         std::optional<std::string_view> excluded) {
  const core::ValueMap empty;
  const core::ValueMap* map = record.as_object();
  if (!map) map = &empty;
  const Dialect d = model.dialect();
  const auto writable = writable_less(model, excluded);
  if (auto ok = check_insert_keys(model, *map, excluded, "upsert"); !ok) return std::unexpected(ok.error());
  WriteStatement st;
  UpsertRow out;
  InsertColumns row;
  auto add = [&](std::string_view quoted, std::string_view placeholder, core::Value value, std::uint8_t category) {
    row.add(st, quoted, placeholder, std::move(value), category);
  };
  if (auto ok = row.add_primary_key(st, model, *map); !ok) return std::unexpected(ok.error());
  for (const FieldDef* f : writable) {
    const core::Value* v = map->get(f->name);
    // An absent optional field is left out, with no default and no zero value as in
    // build_insert_sql. On a conflict the stored value of that column therefore survives instead
    // of being overwritten by a filler. It also means that records with different keys yield
    // different column lists.
    if (!v) {
      if (f->required) return fail_build<UpsertRow>("missing required field: " + f->name);
      continue;
    }
    if (auto ok = check_field_value(f->name, f->field_type, *v); !ok) return std::unexpected(ok.error());
    DB_TRY_ASSIGN(quoted, checked_quote(f->name, d));
    add(quoted, model.placeholder_for(f->field_type), *v, field_category(f->field_type));
    out.update_columns.push_back(f->name);
  }
  if (model.has_auto_timestamps()) {
    row.add_timestamps(st, d);
    // updated_at joins the columns to overwrite but created_at does not, so a conflict keeps the
    // original creation time.
    out.update_columns.emplace_back("updated_at");
  }
  // The guard, tenant and classification columns are taken out of the overwrite list but stay in
  // the INSERT columns: a new row receives them, an existing row keeps its own. The primary key
  // was not put in the list to begin with.
  std::erase_if(out.update_columns, [&](const std::string& c) { return !is_write_column(model, c, guard); });
  out.columns = std::move(row.columns);
  out.placeholders = std::move(row.placeholders);
  out.params = std::move(st.params);
  out.bind_hints = std::move(st.bind_hints);
  return out;
}

}  // namespace

std::expected<UpsertRow, Err> build_upsert_row(const ModelDefinition& model, const core::Value& record,
                                               std::optional<std::string_view> guard,
                                               std::optional<std::string_view> excluded) {
  if (auto ok = check_upsert_guard(model, guard); !ok) return std::unexpected(ok.error());
  return upsert_row(model, record, guard, excluded);
}

// Repeats the placeholders of one row for the given number of rows and adds a single conflict
// clause. The rows must share the column list of shape, because it is written once; the caller
// binds their parameters row after row in that order.
std::expected<std::string, Err> build_upsert_rows_sql(const ModelDefinition& model, const UpsertRow& shape,
                                                      std::size_t rows, std::optional<std::string_view> guard) {
  if (rows == 0) return fail_build<std::string>("bulk upsert requires at least one row");
  if (auto ok = check_upsert_guard(model, guard); !ok) return std::unexpected(ok.error());
  // The tenant is passed as part of the conflict target only when the key holds within a tenant.
  // The target has to match a unique index, and for such models that is the composite one and not
  // the primary key alone.
  DB_TRY_ASSIGN(clause,
                build_conflict_clause(model.dialect(), model.table(), model.primary_key_name(), shape.update_columns,
                                      guard,
                                      model.is_key_within_tenant() ? std::optional(model.tenant_column())
                                                                   : std::nullopt));
  DB_TRY_ASSIGN(table, model.quoted_table());
  std::string sql;
  // An estimate that avoids regrowth: a row costs its placeholders plus 4 characters for two
  // parentheses and the comma and space, and the fixed words around the lists take 24 characters,
  // which fit in the 32.
  sql.reserve(table.size() + shape.columns.size() + clause.size() + rows * (shape.placeholders.size() + 4) + 32);
  sql += "INSERT INTO ";
  sql += table;
  sql += " (";
  sql += shape.columns;
  sql += ") VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) sql += ", ";
    sql += '(';
    sql += shape.placeholders;
    sql += ')';
  }
  sql += ' ';
  sql += clause;
  return sql;
}

std::expected<WriteStatement, Err> build_upsert_sql(const ModelDefinition& model, const core::Value& record,
                                                    std::optional<std::string_view> guard,
                                                    std::optional<std::string_view> excluded) {
  if (auto ok = check_upsert_guard(model, guard); !ok) return std::unexpected(ok.error());
  // One record is rendered first and then serves as the shape of a one-row statement, so single
  // and bulk upserts share the same SQL. The values are moved out of row at the end, when the SQL
  // no longer needs it.
  DB_TRY_ASSIGN(row, upsert_row(model, record, guard, excluded));
  DB_TRY_ASSIGN(sql, build_upsert_rows_sql(model, row, 1, guard));
  return WriteStatement{std::move(sql), std::move(row.params), std::move(row.bind_hints)};
}

// --- scoping ---

std::expected<Statement, Err> append_tenant_predicate(const ModelDefinition& model, Statement st,
                                                      std::optional<std::string_view> tenant_id) {
  // A model without tenants passes through unchanged. For a multi-tenant model a missing tenant is
  // an error and not an unscoped statement.
  if (!model.is_multi_tenant()) return st;
  if (!tenant_id) return std::unexpected(Err::tenant_required(model.name()));
  const std::string_view column = model.tenant_column();
  DB_TRY_ASSIGN(quoted, checked_quote(column, model.dialect()));
  // The condition is added at the very end, so the statement must end inside its WHERE clause, as
  // those of build_read_by_pk_sql, build_delete_sql and build_restore_sql do. After a GROUP BY or
  // LIMIT it would be misplaced. The new placeholder is the last one, so its value goes last too.
  st.sql += " AND " + quoted + " = " + std::string(model.comparison_placeholder(column));
  st.params.emplace_back(*tenant_id);
  return st;
}

std::expected<Statement, Err> splice_row_classification_predicate(const ModelDefinition& model, Statement st,
                                                                  std::uint8_t clearance) {
  if (!model.is_row_classified()) return st;
  // The position of the new parameter is found by counting question marks, which works only if
  // each one is a placeholder. A literal ? in the text would shift the count, so a mismatch with
  // the number of values is refused.
  const auto count = static_cast<std::size_t>(std::count(st.sql.begin(), st.sql.end(), '?'));
  if (count != st.params.size()) {
    return fail_build<Statement>(fmt::format(
        "row-classification predicate for model '{}' not spliced: the statement carries {} `?` placeholder(s) for {} "
        "bound value(s), so the clearance bind index cannot be established",
        model.name(), count, st.params.size()));
  }
  const std::string_view column = model.row_classification_column();
  DB_TRY_ASSIGN(quoted, checked_quote(column, model.dialect()));
  const FieldDef* f = model.field_by_name(column);
  const std::string predicate = quoted + " <= " + std::string(f ? model.placeholder_for(f->field_type) : "?");
  // Finds where the clauses after the condition begin. npos is the largest size_t, so std::min
  // ignores markers that are not found, and the callers below turn a remaining npos into the end
  // of the statement.
  auto earliest_tail = [&](std::size_t from) {
    std::size_t best = std::string::npos;
    for (std::string_view marker : {" GROUP BY ", " ORDER BY ", " LIMIT "}) {
      best = std::min(best, st.sql.find(marker, from));
    }
    return best;
  };
  std::size_t splice_at = 0;
  std::string text;
  // The 7 is the length of the keyword with its two spaces. The existing condition is put in
  // parentheses, so an OR in it cannot get round the new one: WHERE a = ? OR b = ? LIMIT ? becomes
  // WHERE level <= ? AND (a = ? OR b = ?) LIMIT ?.
  if (const std::size_t where = st.sql.find(" WHERE "); where != std::string::npos) {
    const std::size_t cond = where + 7;
    const std::size_t tail = std::min(earliest_tail(cond), st.sql.size());
    splice_at = cond;
    text = st.sql.substr(0, cond) + predicate + " AND (" + st.sql.substr(cond, tail - cond) + ")" + st.sql.substr(tail);
  } else {
    const std::size_t tail = std::min(earliest_tail(0), st.sql.size());
    splice_at = tail;
    text = st.sql.substr(0, tail) + " WHERE " + predicate + st.sql.substr(tail);
  }
  // Counts the placeholders before the splice in the old text, so it must run before st.sql is
  // replaced. For UPDATE t SET a = ? WHERE id = ? one placeholder precedes the splice, and the
  // clearance is inserted at index 1, between the two existing values. In a SELECT with nothing
  // bound before its WHERE it goes to index 0.
  const auto before = static_cast<std::size_t>(std::count(st.sql.begin(), st.sql.begin() + static_cast<std::ptrdiff_t>(splice_at), '?'));
  st.params.insert(st.params.begin() + static_cast<std::ptrdiff_t>(before), core::Value(std::int64_t{clearance}));
  st.sql = std::move(text);
  return st;
}

// --- schema ---

std::expected<std::vector<std::string>, Err> build_create_table_sql(const ModelDefinition& model) {
  const Dialect d = model.dialect();
  const bool native = model.pg_native();
  DB_TRY_ASSIGN(table, model.quoted_table());
  std::vector<std::string> out;
  std::string columns;
  for (const auto& f : model.fields()) {
    DB_TRY_ASSIGN(column, checked_quote(f.name, d));
    if (!columns.empty()) columns += ", ";
    columns += column;
    const K kind = f.field_type.base().kind();
    // An integer key gets its whole definition here, and the continue skips the type, NOT NULL,
    // UNIQUE and REFERENCES parts below. SQLite generates values for a column declared exactly
    // INTEGER PRIMARY KEY. BY DEFAULT in Postgres lets an insert still supply its own key, which
    // InsertColumns::add_primary_key does when the record has one.
    if (f.primary_key && kind == K::Integer) {
      // The database assigns integer keys that an insert leaves out.
      switch (d) {
        case Dialect::Sqlite: columns += " INTEGER PRIMARY KEY"; break;
        case Dialect::Postgres: columns += " BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"; break;
        case Dialect::MySql: columns += " BIGINT AUTO_INCREMENT PRIMARY KEY"; break;
      }
      continue;
    }
    std::string_view type = f.field_type.sql_type(d, native);
    // MySQL cannot key a TEXT column without a prefix length.
    if (d == Dialect::MySql && type == "TEXT" && (f.primary_key || f.unique || f.indexed)) type = "VARCHAR(255)";
    columns += ' ';
    columns += type;
    // Identities keep their case and trailing spaces in keys and indexes as well.
    if (model.compares_exactly(f.name)) {
      columns += " CHARACTER SET utf8mb4 COLLATE ";
      columns += model.exact_collation();
    }
    // A key within the tenant is the table's unique pair, made below with the other composite keys.
    if (f.primary_key && !model.is_key_within_tenant()) columns += " PRIMARY KEY";
    else if (!f.nullable || f.primary_key) columns += " NOT NULL";
    // A primary key gets no UNIQUE of its own. When the key holds within a tenant, the same id may
    // occur under several tenants, and a single-column UNIQUE would forbid that.
    if (f.unique && !f.primary_key) columns += " UNIQUE";
    if (f.references) {
      DB_TRY_ASSIGN(ref_table, checked_quote(f.references->table, d));
      DB_TRY_ASSIGN(ref_column, checked_quote(f.references->column, d));
      columns += " REFERENCES " + ref_table + " (" + ref_column + ")";
    }
  }
  // MySQL and MariaDB give a new table the database's character set, which may be latin1
  // although the connection speaks utf8mb4: text outside it would be refused, and filters
  // on such text fail on mixed collations.
  out.push_back("CREATE TABLE IF NOT EXISTS " + table + " (" + columns + ")" +
                (d == Dialect::MySql ? " DEFAULT CHARSET=utf8mb4" : ""));
  for (const auto& f : model.fields()) {
    // The primary key is skipped: it has an index through its own constraint or through the
    // composite key made below.
    if (!f.indexed || f.primary_key) continue;
    std::string index = "idx_" + model.table() + "_" + f.name;
    if (index.size() > kMaxIdentifierBytes) {
      // Keep long names unique within the limit.
      const std::string fp = classified_fingerprint(index);
      // The new name is idx_, the last 8 characters of the fingerprint, an underscore and the
      // start of the old name without its prefix. That is 4 + 8 + 1 = 13 characters before the
      // remainder, so with a limit of 63 the remainder is 50 and the name fills the limit exactly.
      // The fingerprint is taken from the full name, so names that differ only in their cut-off
      // ends still differ.
      index = "idx_" + fp.substr(fp.size() - 8) + "_" + index.substr(4, kMaxIdentifierBytes - 13);
    }
    DB_TRY_ASSIGN(quoted_index, checked_quote(index, d));
    DB_TRY_ASSIGN(column, checked_quote(f.name, d));
    out.push_back("CREATE INDEX IF NOT EXISTS " + quoted_index + " ON " + table + " (" + column + ")");
  }
  // Composite keys as their own statements, so that a table made before its key gets it
  // on the next run as well.
  for (const auto& constraint : model.unique_constraints()) {
    std::string list;
    // The name lists the columns in the order of the constraint, so a pair id and tenant on table
    // chunk gives uq_chunk_id_tenant. A changed order gives another name, and the next run would
    // then create a second index beside the first.
    std::string index = "uq_" + model.table();
    for (const auto& c : constraint) {
      DB_TRY_ASSIGN(column, checked_quote(c, d));
      if (!list.empty()) list += ", ";
      list += column;
      index += "_" + c;
    }
    if (index.size() > kMaxIdentifierBytes) {
      const std::string fp = classified_fingerprint(index);
      // Shortened like the index names above, with a prefix one character shorter: 3 + 8 + 1 = 12,
      // leaving 51 characters of the old name under a limit of 63.
      index = "uq_" + fp.substr(fp.size() - 8) + "_" + index.substr(3, kMaxIdentifierBytes - 12);
    }
    DB_TRY_ASSIGN(quoted_index, checked_quote(index, d));
    out.push_back("CREATE UNIQUE INDEX IF NOT EXISTS " + quoted_index + " ON " + table + " (" + list + ")");
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
