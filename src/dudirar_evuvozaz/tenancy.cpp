#include "dudirar_evuvozaz/tenancy.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "dudirar_evuvozaz/identifier.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

bool is_word(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string folded(std::string_view text, char (*fold)(char) noexcept) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

std::string_view trim_blank(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim_blank_start(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim_blank_end(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view model_tenant_column(const ModelDefinition& model) noexcept { return model.tenant_column(); }

std::string column_mismatch_message(const ModelDefinition& model, std::string_view context_column) {
  return fmt::format(
      "tenant column mismatch for model '{}': the model declares '{}' (ModelDefinition::multi_tenant_on) but the "
      "execution context carries '{}' (TenantContextMiddleware::with_column or the __tenant_column__ workflow "
      "input). Both must name the same column, or Express and node paths scope on different columns. Refusing "
      "rather than guessing which was intended.",
      model.name(), model_tenant_column(model), context_column);
}

}  // namespace

bool has_tenant(std::optional<std::string_view> tenant_id) noexcept {
  return tenant_id && !utf8::trim_white_space(*tenant_id).empty();
}

std::expected<void, VuzuvozuError> require_tenant(const ModelDefinition& model,
                                                  std::optional<std::string_view> tenant_id) {
  if (model.is_multi_tenant() && !has_tenant(tenant_id)) {
    return std::unexpected(VuzuvozuError::tenant_required(model.name()));
  }
  return {};
}

// --- scopes ---

std::expected<TenantScope, VuzuvozuError> TenantScope::for_tenant(std::string_view column,
                                                                  std::string_view tenant_id) {
  if (auto ok = validate_sql_identifier(column); !ok) return std::unexpected(std::move(ok.error()));
  return TenantScope{std::string(column), std::string(tenant_id), false};
}

std::expected<std::optional<TenantScope>, VuzuvozuError> TenantScope::for_optional_tenant(
    const ModelDefinition& model, std::optional<std::string_view> tenant_id) {
  if (!tenant_id) return std::optional<TenantScope>();
  auto scope = for_tenant(model_tenant_column(model), *tenant_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return std::optional<TenantScope>(std::move(*scope));
}

std::expected<std::optional<TenantScope>, VuzuvozuError> TenantScope::for_model(
    const ModelDefinition& model, std::optional<std::string_view> tenant_id) {
  if (!model.is_multi_tenant()) return std::optional<TenantScope>();
  if (!has_tenant(tenant_id)) return std::unexpected(VuzuvozuError::tenant_required(model.name()));
  return for_optional_tenant(model, tenant_id);
}

std::expected<std::optional<TenantScope>, VuzuvozuError> TenantScope::for_row_classification(
    const ModelDefinition& model, std::uint8_t clearance) {
  if (!model.is_row_classified()) return std::optional<TenantScope>();
  const std::string_view column = model.row_classification_column();
  if (auto ok = validate_sql_identifier(column); !ok) return std::unexpected(std::move(ok.error()));
  return std::optional<TenantScope>(TenantScope{std::string(column), std::to_string(clearance), true});
}

std::expected<void, VuzuvozuError> TenantScope::admits(std::string_view source_name, bool required,
                                                       const std::optional<TenantScope>& scope,
                                                       std::string_view executed, ScopeProof proof) {
  if (!required) return {};
  if (!scope) return std::unexpected(VuzuvozuError::tenant_required(std::string(source_name)));
  bool proven = false;
  switch (proof) {
    case ScopeProof::SqlText: proven = sql_constrains_column(executed, scope->column, scope->ceiling); break;
    case ScopeProof::UrlQuery:
      proven = !scope->ceiling && url_query_carries_scope(executed, scope->column, scope->value);
      break;
    case ScopeProof::CacheKey: proven = !scope->ceiling && cache_key_carries_scope(executed, scope->value); break;
  }
  if (proven) return {};
  return std::unexpected(VuzuvozuError::tenant_scope_unproven(std::string(source_name), scope->column));
}

std::expected<void, VuzuvozuError> TenantScope::check_row_classification(const ModelDefinition& model,
                                                                         std::uint8_t clearance,
                                                                         std::string_view executed,
                                                                         ScopeProof proof) {
  auto scope = for_row_classification(model, clearance);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return admits(model.name(), model.is_row_classified(), *scope, executed, proof);
}

namespace {

// The statement with literals and comments blanked position for position (line feeds
// kept), ASCII letters in lower case.
std::string predicate_text(std::string_view sql) {
  std::string out = folded(sql, ascii_lower);
  const std::size_t n = out.size();
  std::size_t i = 0;
  auto blank = [&](std::size_t at) {
    if (out[at] != '\n') out[at] = ' ';
  };
  while (i < n) {
    if (out[i] == '\'') {
      blank(i++);
      while (i < n) {
        if (out[i] == '\'') {
          if (i + 1 < n && out[i + 1] == '\'') {
            blank(i++);
            blank(i++);
            continue;
          }
          blank(i++);
          break;
        }
        blank(i++);
      }
    } else if (out[i] == '/' && i + 1 < n && out[i + 1] == '*') {
      blank(i++);
      blank(i++);
      while (i < n) {
        if (out[i] == '*' && i + 1 < n && out[i + 1] == '/') {
          blank(i++);
          blank(i++);
          break;
        }
        blank(i++);
      }
    } else if (out[i] == '-' && i + 1 < n && out[i + 1] == '-') {
      while (i < n && out[i] != '\n') blank(i++);
    } else {
      ++i;
    }
  }
  return out;
}

bool is_quote(char c) noexcept { return c == '"' || c == '`'; }

bool is_word_at(std::string_view text, std::size_t at, std::string_view word) noexcept {
  return text.substr(at, word.size()) == word && (at + word.size() == text.size() || !is_word(text[at + word.size()])) &&
         (at == 0 || !is_word(text[at - 1]));
}

std::size_t skip_blanks(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Words after which a WHERE clause has ended.
bool ends_clause(std::string_view word) noexcept {
  for (std::string_view w : {"order", "group", "limit", "offset", "fetch", "for", "having", "window", "union", "except",
                             "intersect", "returning"}) {
    if (word == w) return true;
  }
  return false;
}

// Words before which, going left, no WHERE clause was entered.
bool starts_other_clause(std::string_view word) noexcept {
  for (std::string_view w : {"select", "from", "on", "using", "set", "join", "values", "having", "by", "when", "then",
                             "else", "case", "returning"}) {
    if (word == w) return true;
  }
  return false;
}

// Words that, at the level of a condition and behind its comparison, change what it tests.
bool retests(std::string_view word) noexcept {
  for (std::string_view w : {"not", "between", "like", "ilike", "glob", "regexp", "similar", "in", "isnull", "notnull",
                             "escape"}) {
    if (word == w) return true;
  }
  return false;
}

struct LevelEnd {
  bool ok = false;
  std::size_t close = std::string_view::npos;  // the group's closing parenthesis, if the level is one
};

// The rest of one level from `at`, which follows a comparison or a group: up to the next
// AND it may only be tested IS TRUE; up to the level's end no OR joins it.
LevelEnd scan_right(std::string_view text, std::size_t at) {
  bool in_condition = true;
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return {true, at};
      --depth;
    } else if (depth == 0 && c == ';') {
      return {true};
    } else if (depth == 0 && in_condition && (c == '=' || c == '<' || c == '>' || c == '!')) {
      return {};
    } else if (is_word(c) && (at == 0 || !is_word(text[at - 1]))) {
      std::size_t end = at;
      while (end < text.size() && is_word(text[end])) ++end;
      const std::string_view word = text.substr(at, end - at);
      if (depth == 0) {
        if (word == "or") return {};
        if (ends_clause(word)) return {true};
        if (word == "and") {
          in_condition = false;
        } else if (in_condition && word == "is") {
          const std::size_t next = skip_blanks(text, end);
          if (!is_word_at(text, next, "true")) return {};
          end = next + 4;
        } else if (in_condition && retests(word)) {
          return {};
        }
      }
      at = end;
      continue;
    }
    ++at;
  }
  return {true};
}

struct LevelStart {
  bool ok = false;
  bool where = false;                         // the level is the WHERE clause itself
  std::size_t open = std::string_view::npos;  // else the group's opening parenthesis
};

// The level left of a condition that starts at `at`: right before it AND, WHERE or the
// group's opening parenthesis; further left no OR up to the level's start.
LevelStart scan_left(std::string_view text, std::size_t at) {
  bool first = true;
  int depth = 0;
  while (at > 0) {
    const char c = text[at - 1];
    if (is_blank(c)) {
      --at;
      continue;
    }
    if (c == '(') {
      if (depth == 0) return {true, false, at - 1};
      --depth;
      --at;
      continue;
    }
    if (!is_word(c)) {
      if (first) return {};
      if (c == ')') ++depth;
      --at;
      continue;
    }
    std::size_t start = at;
    while (start > 0 && is_word(text[start - 1])) --start;
    const std::string_view word = text.substr(start, at - start);
    at = start;
    if (depth > 0) continue;
    if (first && word != "and" && word != "where") return {};
    first = false;
    if (word == "where") return {true, true};
    if (word == "or" || starts_other_clause(word)) return {};
  }
  return {};
}

// The condition on the column at pos (length len) scopes the statement: it compares by
// equality (or IN), or by a ceiling, and it is a conjunct of a WHERE clause, joined by AND
// through every parenthesised group around it, each group at most tested IS TRUE.
bool occurrence_scopes(std::string_view text, std::size_t pos, std::size_t len, bool ceiling) {
  // The condition starts at the column, or at its qualifier.
  std::size_t begin = pos;
  if (begin > 0) {
    if (is_word(text[begin - 1])) return false;
    if (is_quote(text[begin - 1])) --begin;
  }
  if (begin > 0 && text[begin - 1] == '.') {
    --begin;
    if (begin > 0 && is_quote(text[begin - 1])) --begin;
    while (begin > 0 && is_word(text[begin - 1])) --begin;
    if (begin > 0 && is_quote(text[begin - 1])) --begin;
  }

  // The comparison.
  std::size_t j = pos + len;
  if (j < text.size() && is_quote(text[j])) ++j;
  j = skip_blanks(text, j);
  if (j >= text.size()) return false;
  if (!ceiling) {
    if (text[j] == '=') {
      ++j;
      if (j < text.size() && text[j] == '=') ++j;  // SQLite's ==
    } else if (is_word_at(text, j, "in")) {
      j += 2;
    } else {
      return false;
    }
  } else {
    if (text[j] != '<') return false;
    ++j;
    if (j < text.size() && text[j] == '=') ++j;
    const std::size_t v = skip_blanks(text, j);
    if (v >= text.size()) return false;
    const char c = text[v];
    if (!((c >= '0' && c <= '9') || c == '?' || c == '$' || c == ':')) return false;
  }

  // Outwards, level by level, to the WHERE.
  std::size_t end = j;
  for (;;) {
    const LevelStart left = scan_left(text, begin);
    if (!left.ok) return false;
    const LevelEnd right = scan_right(text, end);
    if (!right.ok) return false;
    if (left.where) return true;
    if (right.close == std::string_view::npos) return false;
    begin = left.open;
    end = right.close + 1;
  }
}

}  // namespace

bool sql_constrains_column(std::string_view sql, std::string_view column, bool ceiling) {
  if (column.empty()) return false;
  const std::string text = predicate_text(sql);
  const std::string col = folded(column, ascii_lower);
  for (std::size_t pos = text.find(col); pos != std::string::npos; pos = text.find(col, pos + 1)) {
    if (occurrence_scopes(text, pos, col.size(), ceiling)) return true;
  }
  return false;
}

bool url_query_carries_scope(std::string_view url_text, std::string_view column, std::string_view value) {
  if (column.empty() || value.empty()) return false;
  auto parsed = url::parse(url_text);
  if (!parsed || !parsed->query) return false;
  std::string_view query = *parsed->query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string name = url::percent_decode(piece.substr(0, eq), true);
    const bool same = name.size() == column.size() &&
                      std::equal(name.begin(), name.end(), column.begin(),
                                 [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
    if (!same) continue;
    const std::string decoded =
        eq == std::string_view::npos ? std::string() : url::percent_decode(piece.substr(eq + 1), true);
    return decoded == value;
  }
  return false;
}

bool cache_key_carries_scope(std::string_view key, std::string_view value) {
  static constexpr std::string_view kPrefix = "vuzuvozu:";
  if (value.empty() || key.size() <= 8 || !key.starts_with(kPrefix)) return false;
  std::string_view rest = key.substr(kPrefix.size());
  const std::size_t v_end = rest.find(':');
  if (v_end == std::string_view::npos) return false;
  const std::string_view version = rest.substr(0, v_end);
  if (version.size() < 2 || version[0] != 'v' ||
      !std::all_of(version.begin() + 1, version.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  rest = rest.substr(v_end + 1);
  const std::size_t p_end = rest.find(':');
  if (p_end == std::string_view::npos || p_end == 0) return false;
  std::string expected;
  expected.reserve(kPrefix.size() + version.size() + p_end + value.size() + 4);
  expected.append(kPrefix).append(version).append(":").append(rest.substr(0, p_end)).append(":").append(value).append(
      ":");
  return key.size() > expected.size() && key.starts_with(expected);
}

std::expected<std::optional<std::string>, core::NodeError> resolve_tenant_column(const ModelDefinition& model,
                                                                                 const TenantContext* context) {
  if (context) {
    if (model.is_multi_tenant() && context->column != model_tenant_column(model)) {
      return std::unexpected(core::NodeError::execution_failed(column_mismatch_message(model, context->column)));
    }
    return std::optional<std::string>(context->column);
  }
  if (model.is_multi_tenant()) return std::optional<std::string>(std::string(model_tenant_column(model)));
  return std::optional<std::string>();
}

// --- interception ---

std::string TenancyError::display() const {
  switch (kind) {
    case Kind::UnsupportedStatement: return "unsupported SQL statement: cannot determine type from: " + text;
    case Kind::MalformedInsert: return "malformed INSERT statement: " + text;
    case Kind::ParseFailed: return "failed to parse SQL for tenant injection: " + text;
    case Kind::InvalidContext: return "invalid tenant context: " + text;
  }
  return text;
}

namespace {

TenancyError malformed(std::string reason) { return {TenancyError::Kind::MalformedInsert, std::move(reason)}; }
TenancyError parse_failed(std::string reason) { return {TenancyError::Kind::ParseFailed, std::move(reason)}; }

// The first whole-word occurrence of the keyword at or after from in the upper-cased text.
std::size_t find_sql_keyword(std::string_view upper, std::string_view keyword, std::size_t from = 0) {
  for (std::size_t pos = upper.find(keyword, from); pos != std::string_view::npos;
       pos = upper.find(keyword, pos + 1)) {
    const bool before_ok = pos == 0 || is_blank(upper[pos - 1]) || upper[pos - 1] == ')';
    const std::size_t end = pos + keyword.size();
    const bool after_ok = end == upper.size() || is_blank(upper[end]);
    if (before_ok && after_ok) return pos;
  }
  return std::string_view::npos;
}

std::size_t first_clause(std::string_view upper, std::size_t from) {
  std::size_t best = upper.size();
  for (std::string_view kw : {"ORDER BY", "GROUP BY", "HAVING", "LIMIT", "OFFSET"}) {
    best = std::min(best, find_sql_keyword(upper, kw, from));
  }
  return best;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t count_placeholders(std::string_view sql) noexcept {
  std::size_t count = 0;
  bool literal = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'') {
      literal = !literal;
    } else if (!literal && c == '?') {
      ++count;
    } else if (!literal && c == '$' && i + 1 < sql.size() && is_digit(sql[i + 1])) {
      ++count;
      while (i + 1 < sql.size() && is_digit(sql[i + 1])) ++i;
    }
  }
  return count;
}

std::expected<std::string, TenancyError> quote_tenant_column(std::string_view column, std::uint8_t dialect) {
  if (dialect == kNoDialect) return std::string(column);
  if (auto ok = validate_sql_identifier(column); !ok) {
    return std::unexpected(TenancyError{TenancyError::Kind::InvalidContext,
                                        "tenant column is not usable as a SQL identifier: " + ok.error().display()});
  }
  return quote_identifier(column, dialect == static_cast<std::uint8_t>(Dialect::MySql) ? Dialect::MySql
                                                                                       : Dialect::Sqlite);
}

std::expected<InterceptedStatement, TenancyError> render_tenant_statement(const InterceptionContext& context,
                                                                          std::string_view sql) {
  const std::string_view body = trim_blank_start(sql);
  if (body.size() >= 6) {
    const std::string head = folded(body.substr(0, 6), ascii_upper);
    if (head == "SELECT" || head == "UPDATE" || head == "DELETE") return inject_tenant_predicate(context, sql);
    if (head == "INSERT") return inject_tenant_insert(context, sql);
  }
  return std::unexpected(TenancyError{TenancyError::Kind::UnsupportedStatement, std::string(sql)});
}

std::expected<InterceptedStatement, TenancyError> inject_tenant_predicate(const InterceptionContext& context,
                                                                          std::string_view sql) {
  auto quoted = quote_tenant_column(context.tenant.column, context.dialect);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  const std::string upper = folded(sql, ascii_upper);
  const std::string_view operand = context.comparison.empty() ? context.placeholder : context.comparison;
  InterceptedStatement out;
  out.sql.reserve(sql.size() + quoted->size() + operand.size() + 16);
  const std::size_t where = find_sql_keyword(upper, "WHERE");
  std::size_t position = 0;
  if (where != std::string_view::npos) {
    const std::size_t e = where + 5;
    const std::size_t end = first_clause(upper, e);
    const std::string_view rest = trim_blank_start(sql.substr(end));
    out.sql.append(sql.substr(0, e)).append(" (").append(trim_blank(sql.substr(e, end - e))).append(") AND ");
    out.sql.append(*quoted).append(" = ").append(operand);
    if (!rest.empty()) out.sql.append(" ").append(rest);
    position = count_placeholders(sql.substr(0, end));
  } else {
    const std::size_t at = first_clause(upper, 0);
    out.sql.append(trim_blank_end(sql.substr(0, at))).append(" WHERE ").append(*quoted).append(" = ").append(operand);
    if (at < sql.size()) out.sql.append(" ").append(trim_blank_start(sql.substr(at)));
    position = count_placeholders(sql.substr(0, at));
  }
  out.params.emplace_back(std::string_view(context.tenant.tenant_id));
  out.tenant_positions.push_back(position);
  return out;
}

std::expected<InterceptedStatement, TenancyError> inject_tenant_insert(const InterceptionContext& context,
                                                                       std::string_view sql) {
  auto quoted = quote_tenant_column(context.tenant.column, context.dialect);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  const std::string upper = folded(sql, ascii_upper);
  const std::size_t insert = upper.find("INSERT INTO");
  if (insert == std::string::npos) return std::unexpected(malformed("missing INSERT INTO keyword"));
  const std::size_t open = upper.find('(', insert);
  if (open == std::string::npos) return std::unexpected(malformed("no opening parenthesis for column list"));
  const std::size_t values = upper.find("VALUES");
  if (values == std::string::npos) return std::unexpected(malformed("no VALUES keyword found"));
  if (values <= open) return std::unexpected(malformed("no opening parenthesis for column list"));

  std::size_t caller = count_placeholders(sql.substr(0, values));
  InterceptedStatement out;
  out.sql.reserve(sql.size() + quoted->size() + 2 + 8 * (context.placeholder.size() + 2));
  out.sql.append(sql.substr(0, open + 1)).append(*quoted).append(", ").append(sql.substr(open + 1, values - open - 1));

  const std::size_t on = find_sql_keyword(upper, "ON", values);
  const std::size_t rows_end = on == std::string::npos ? sql.size() : on;
  bool literal = false;
  int depth = 0;
  for (std::size_t i = values; i < rows_end; ++i) {
    const char c = sql[i];
    if (c == '\'') {
      literal = !literal;
    } else if (!literal && c == '(') {
      if (depth == 0) {
        out.sql.append("(").append(context.placeholder).append(", ");
        out.tenant_positions.push_back(out.tenant_positions.size() + caller);
        ++depth;
        continue;
      }
      ++depth;
    } else if (!literal && c == ')') {
      --depth;
    } else if (!literal && c == '?') {
      ++caller;
    } else if (!literal && c == '$' && i + 1 < rows_end && is_digit(sql[i + 1])) {
      ++caller;
      out.sql.push_back(c);
      while (i + 1 < rows_end && is_digit(sql[i + 1])) out.sql.push_back(sql[++i]);
      continue;
    }
    out.sql.push_back(c);
  }
  if (out.tenant_positions.empty()) return std::unexpected(malformed("no opening parenthesis after VALUES"));
  out.sql.append(sql.substr(rows_end));
  out.params.assign(out.tenant_positions.size(), core::Value(std::string_view(context.tenant.tenant_id)));
  return out;
}

std::expected<MergedBinds, TenancyError> merge_tenant_binds(const InterceptedStatement& statement,
                                                            std::span<const core::Value> params,
                                                            std::span<const std::uint8_t> hints,
                                                            std::uint8_t tenant_hint) {
  if (!hints.empty() && hints.size() != params.size()) {
    return std::unexpected(parse_failed(
        fmt::format("bind hints out of step with values: {} hints for {} values", hints.size(), params.size())));
  }
  const auto& positions = statement.tenant_positions;
  if (positions.size() != statement.params.size()) {
    return std::unexpected(
        parse_failed(fmt::format("tenant bind positions out of step with parameters: {} positions for {} parameters",
                                 positions.size(), statement.params.size())));
  }
  const std::size_t total = positions.size() + params.size();
  MergedBinds out;
  out.values.reserve(total);
  if (!hints.empty()) out.hints.reserve(total);
  std::size_t next_tenant = 0, next_param = 0;
  for (std::size_t k = 0; k < total; ++k) {
    if (next_tenant < positions.size() && positions[next_tenant] == k) {
      out.values.push_back(statement.params[next_tenant]);
      if (!hints.empty()) out.hints.push_back(tenant_hint);
      ++next_tenant;
      continue;
    }
    if (next_param >= params.size()) {
      std::string list = "[";
      for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i) list.append(", ");
        list.append(std::to_string(positions[i]));
      }
      list.append("]");
      return std::unexpected(parse_failed(fmt::format(
          "tenant bind position out of range: {} does not fit a {}-parameter statement, so {} of {} parameters could "
          "not be placed",
          list, total, positions.size() - next_tenant, positions.size())));
    }
    out.values.push_back(params[next_param]);
    if (!hints.empty()) out.hints.push_back(hints[next_param]);
    ++next_param;
  }
  return out;
}

// --- node path ---

std::expected<std::string_view, core::NodeError> prepare_tenant_injection(const ModelDefinition& model,
                                                                          std::string_view context_column) {
  if (model.is_multi_tenant() && context_column != model_tenant_column(model)) {
    return std::unexpected(core::NodeError::execution_failed(column_mismatch_message(model, context_column)));
  }
  if (const FieldDef* f = model.field_by_name(context_column); f && model.pg_native()) {
    return model.placeholder_for(f->field_type);
  }
  return std::string_view("?");
}

namespace {

core::NodeError interception_failed(const TenancyError& e) {
  return core::NodeError::execution_failed("tenant interception failed: " + e.display(), e.display());
}

std::expected<ScopedNodeStatement, core::NodeError> scoped(const TenantContext& context, std::string_view sql,
                                                           std::span<const core::Value> params,
                                                           std::span<const std::uint8_t> hints,
                                                           const ModelDefinition& model, bool insert_only) {
  auto placeholder = prepare_tenant_injection(model, context.column);
  if (!placeholder) return std::unexpected(std::move(placeholder.error()));
  // Tenants compare exactly, where the database's default collation would not.
  const InterceptionContext ic{context, *placeholder, static_cast<std::uint8_t>(model.dialect()),
                               model.comparison_placeholder(context.column)};
  auto rewritten = insert_only ? inject_tenant_insert(ic, sql) : render_tenant_statement(ic, sql);
  if (!rewritten) return std::unexpected(interception_failed(rewritten.error()));
  auto merged = merge_tenant_binds(*rewritten, params, hints, 6);
  if (!merged) return std::unexpected(interception_failed(merged.error()));
  return ScopedNodeStatement{std::move(rewritten->sql), std::move(merged->values), std::move(merged->hints)};
}

}  // namespace

std::expected<ScopedNodeStatement, core::NodeError> build_tenant_scoped_statement(const TenantContext& context,
                                                                                  std::string_view sql,
                                                                                  std::span<const core::Value> params,
                                                                                  const ModelDefinition& model) {
  return scoped(context, sql, params, {}, model, false);
}

std::expected<ScopedNodeStatement, core::NodeError> build_tenant_scoped_statement_hinted(
    const TenantContext& context, std::string_view sql, std::span<const core::Value> params,
    std::span<const std::uint8_t> hints, const ModelDefinition& model) {
  return scoped(context, sql, params, hints, model, false);
}

std::expected<ScopedNodeStatement, core::NodeError> build_tenant_scoped_upsert(
    const TenantContext& context, std::string_view sql, std::span<const core::Value> params,
    std::span<const std::uint8_t> hints, const ModelDefinition& model, bool has_conflict_guard,
    std::optional<std::string_view> guarded_on) {
  if (has_conflict_guard && (!guarded_on || *guarded_on != context.column)) {
    const std::string guard = guarded_on ? fmt::format("'{}'", *guarded_on) : std::string("NO column");
    return std::unexpected(core::NodeError::execution_failed(fmt::format(
        "upsert conflict-guard column desynchronised for model '{}': the conflict clause is guarded on {} but this "
        "INSERT prepends the tenant under '{}' (TenantContext::column_name). The guard reads `excluded.{}`, so a "
        "guard naming any other column \u2014 or none \u2014 is populated from CALLER inputs and is forgeable. "
        "Refusing rather than emitting a statement whose guard does not cover the tenant it carries.",
        model.name(), guard, context.column, context.column)));
  }
  return scoped(context, sql, params, hints, model, true);
}

bool authorize_tenant_bypass(const TenantContext& context) {
  RUDIVIR_LOG(core::LogLevel::Warn, "vuzuvozu.tenancy.bypass",
              "tenant-isolation bypass DENIED (fail-closed); isolation stays enforced", {"tenant_id", context.tenant_id},
              {"decision", "denied"}, {"reason", "no_signed_bypass_authority"});
  return false;
}

}  // namespace rudivir::dudirar_evuvozaz
