#include "dudirar_evuvozaz/tenancy.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "dudirar_evuvozaz/identifier.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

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
                                                       std::string_view executed, ScopeProof proof, Dialect dialect) {
  if (!required) return {};
  if (!scope) return std::unexpected(VuzuvozuError::tenant_required(std::string(source_name)));
  bool proven = false;
  switch (proof) {
    case ScopeProof::SqlText: proven = sql_constrains_column(executed, scope->column, scope->ceiling, dialect); break;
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
  return admits(model.name(), model.is_row_classified(), *scope, executed, proof, model.dialect());
}

namespace {

// --- the scope proof: the statement's tokens under its dialect's lexical rules ---

enum class Tok : std::uint8_t { Word, Quoted, Placeholder, Number, Literal, Punct, Refused };

// The words the proof looks at, recognised once by the lexer.
enum class Kw : std::uint8_t {
  None, All, And, As, Between, Case, Collate, Convert, Distinct, End, Except, Fetch, For, Group, Having, In,
  Intersect, Into, Is, Limit, Lock, Materialized, Minus, Not, Offset, On, Or, Order, Procedure, Recursive, Returning,
  Select, Set, Table, True, Union, Using, Values, Where, Window, With, Xor
};

// Sorted by text, for the binary search.
constexpr std::pair<std::string_view, Kw> kKeywords[] = {
    {"all", Kw::All},         {"and", Kw::And},
    {"as", Kw::As},           {"between", Kw::Between},
    {"case", Kw::Case},       {"collate", Kw::Collate},
    {"convert", Kw::Convert}, {"distinct", Kw::Distinct},
    {"end", Kw::End},         {"except", Kw::Except},
    {"fetch", Kw::Fetch},     {"for", Kw::For},
    {"group", Kw::Group},     {"having", Kw::Having},
    {"in", Kw::In},           {"intersect", Kw::Intersect},
    {"into", Kw::Into},       {"is", Kw::Is},
    {"limit", Kw::Limit},     {"lock", Kw::Lock},
    {"materialized", Kw::Materialized}, {"minus", Kw::Minus},
    {"not", Kw::Not},         {"offset", Kw::Offset},
    {"on", Kw::On},           {"or", Kw::Or},
    {"order", Kw::Order},     {"procedure", Kw::Procedure},
    {"recursive", Kw::Recursive}, {"returning", Kw::Returning},
    {"select", Kw::Select},   {"set", Kw::Set},
    {"table", Kw::Table},     {"true", Kw::True},
    {"union", Kw::Union},     {"using", Kw::Using},
    {"values", Kw::Values},   {"where", Kw::Where},
    {"window", Kw::Window},   {"with", Kw::With},
    {"xor", Kw::Xor},
};

Kw keyword(std::string_view word) noexcept {
  constexpr std::size_t kLongest = 12;
  if (word.size() > kLongest) return Kw::None;
  char buf[kLongest];
  for (std::size_t i = 0; i < word.size(); ++i) buf[i] = ascii_lower(word[i]);
  const std::string_view lower(buf, word.size());
  const auto* end = std::end(kKeywords);
  const auto* at = std::lower_bound(std::begin(kKeywords), end, lower,
                                    [](const auto& entry, std::string_view w) { return entry.first < w; });
  return at != end && at->first == lower ? at->second : Kw::None;
}

struct Token {
  Tok kind;
  Kw kw = Kw::None;
  std::uint32_t begin;  // the text of a word, the inside of a quoted identifier, the punctuation
  std::uint32_t end;
  std::uint32_t partner = 0;  // of a parenthesis, the index of the other one
};

bool is_space(char c) noexcept { return is_blank(c) || c == '\v'; }
bool is_ident_start(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_char(char c) noexcept { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool is_digit_char(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) noexcept { return is_digit_char(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool same_ascii(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Splits the statement into tokens; comments are dropped. A Refused token stands for text
// whose meaning the text alone does not settle (or that the dialect cannot parse): it is
// never part of a proof.
class ProofLexer {
 public:
  ProofLexer(std::string_view sql, Dialect dialect) : s_(sql), d_(dialect) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    out.reserve(s_.size() / 4 + 4);
    if (s_.size() > std::numeric_limits<std::uint32_t>::max()) {
      out.push_back({Tok::Refused, Kw::None, 0, 0});
      return out;
    }
    while (i_ < s_.size()) {
      const std::size_t start = i_;
      const char c = s_[i_];
      if (is_space(c)) {
        ++i_;
      } else if (c == '-' && peek(1) == '-' && line_comment_after_dashes()) {
        skip_line();
      } else if (c == '#' && d_ == Dialect::MySql) {
        skip_line();
      } else if (c == '/' && peek(1) == '*') {
        // MariaDB runs the text of /*! ... */ and /*M! ... */.
        if (d_ == Dialect::MySql && (peek(2) == '!' || (peek(2) == 'M' && peek(3) == '!'))) return refuse(out);
        if (!skip_block_comment()) return refuse(out);
      } else if (c == '\'' || (c == '"' && d_ == Dialect::MySql)) {
        if (!skip_literal(c, d_ != Dialect::Sqlite)) return refuse(out);
        out.push_back({Tok::Literal, Kw::None, to32(start), to32(i_)});
      } else if (c == '"' || (c == '`' && d_ != Dialect::Postgres) || (c == '[' && d_ == Dialect::Sqlite)) {
        const char close = c == '[' ? ']' : c;
        const std::size_t inside = ++i_;
        const std::size_t end = s_.find(close, inside);
        // A doubled quote inside a name never makes the column's name: the name is refused.
        if (end == std::string_view::npos || (close != ']' && peek_at(end + 1) == close)) return refuse(out);
        i_ = end + 1;
        out.push_back({Tok::Quoted, Kw::None, to32(inside), to32(end)});
      } else if (c == '$' && d_ == Dialect::Postgres && !is_digit_char(peek(1))) {
        if (!skip_dollar_quote()) return refuse(out);
        out.push_back({Tok::Literal, Kw::None, to32(start), to32(i_)});
      } else if ((c == 'e' || c == 'E') && peek(1) == '\'' && d_ == Dialect::Postgres) {
        ++i_;
        if (!skip_literal('\'', true)) return refuse(out);
        out.push_back({Tok::Literal, Kw::None, to32(start), to32(i_)});
      } else if (c == '?' || (c == '$' && is_digit_char(peek(1)) && d_ != Dialect::MySql) ||
                 (c == ':' && d_ == Dialect::Sqlite && is_ident_start(peek(1)))) {
        ++i_;
        if (c == ':') {
          while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
        } else if (c == '$' || d_ == Dialect::Sqlite) {
          while (i_ < s_.size() && is_digit_char(s_[i_])) ++i_;
        }
        out.push_back({Tok::Placeholder, Kw::None, to32(start), to32(i_)});
      } else if (is_ident_start(c)) {
        while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
        out.push_back({Tok::Word, keyword(s_.substr(start, i_ - start)), to32(start), to32(i_)});
      } else if (is_digit_char(c) || (c == '.' && is_digit_char(peek(1)))) {
        // A number running on into a name ("1OR") is split by some servers and a name on
        // others.
        if (!skip_number()) return refuse(out);
        out.push_back({Tok::Number, Kw::None, to32(start), to32(i_)});
      } else {
        static constexpr std::string_view kPairs[] = {"::", "<=", ">=", "<>", "!=", "==", "||", "&&", ":="};
        std::size_t len = 1;
        for (std::string_view pair : kPairs) {
          if (s_.substr(i_, 2) == pair) len = 2;
        }
        i_ += len;
        out.push_back({Tok::Punct, Kw::None, to32(start), to32(i_)});
      }
    }
    return out;
  }

 private:
  static std::uint32_t to32(std::size_t v) noexcept { return static_cast<std::uint32_t>(v); }
  char peek(std::size_t ahead) const noexcept { return peek_at(i_ + ahead); }
  char peek_at(std::size_t at) const noexcept { return at < s_.size() ? s_[at] : '\0'; }

  static std::vector<Token> refuse(std::vector<Token>& out) {
    out.clear();
    out.push_back({Tok::Refused, Kw::None, 0, 0});
    return std::move(out);
  }

  // MariaDB starts a comment with two dashes only before a blank or a control character
  // ("--1" subtracts); the others always do.
  bool line_comment_after_dashes() const noexcept {
    if (d_ != Dialect::MySql) return true;
    const auto next = static_cast<unsigned char>(peek(2));
    return next <= ' ' || next == 0x7f;
  }

  // 12, 1.5, .5, 1e-3, 0x1F; false when a name's character follows.
  bool skip_number() noexcept {
    auto digits = [&](bool (*accept)(char) noexcept) {
      const std::size_t from = i_;
      while (i_ < s_.size() && accept(s_[i_])) ++i_;
      return i_ > from;
    };
    if (s_[i_] == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      i_ += 2;
      if (!digits(is_hex_digit)) return false;
    } else {
      digits(is_digit_char);
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        digits(is_digit_char);
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (!digits(is_digit_char)) return false;
      }
    }
    return i_ >= s_.size() || !is_ident_char(s_[i_]);
  }

  void skip_line() noexcept {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  // PostgreSQL nests block comments. An unterminated one is an error there and in MariaDB.
  bool skip_block_comment() noexcept {
    const bool nests = d_ == Dialect::Postgres;
    std::size_t depth = 0;
    while (i_ < s_.size()) {
      if (s_[i_] == '/' && peek(1) == '*') {
        if (depth == 0 || nests) ++depth;
        i_ += 2;
      } else if (s_[i_] == '*' && peek(1) == '/') {
        i_ += 2;
        if (--depth == 0) return true;
      } else {
        ++i_;
      }
    }
    return d_ == Dialect::Sqlite;
  }

  // A literal from the opening quote at i_: a doubled quote stays inside. Where a backslash
  // may escape, a literal holding one is refused: the session decides whether it does (SQL
  // mode on MariaDB, standard_conforming_strings on PostgreSQL, which always escapes in
  // E'...'), and the engine writes no such literal.
  bool skip_literal(char quote, bool backslash_matters) noexcept {
    for (std::size_t j = i_ + 1; j < s_.size(); ++j) {
      if (s_[j] == '\\' && backslash_matters) return false;
      if (s_[j] == quote) {
        if (peek_at(j + 1) == quote) {
          ++j;
          continue;
        }
        i_ = j + 1;
        return true;
      }
    }
    return false;
  }

  // $$...$$ or $tag$...$tag$ on PostgreSQL.
  bool skip_dollar_quote() noexcept {
    std::size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '$' && is_ident_char(s_[j])) ++j;
    if (j >= s_.size() || s_[j] != '$') return false;
    const std::string_view tag = s_.substr(i_, j - i_ + 1);
    const std::size_t close = s_.find(tag, j + 1);
    if (close == std::string_view::npos) return false;
    i_ = close + tag.size();
    return true;
  }

  std::string_view s_;
  Dialect d_;
  std::size_t i_ = 0;
};

// Deeper nesting than this proves nothing; it bounds the recursion on hostile text.
constexpr int kMaxProofDepth = 32;

// What a statement proves about one column, over its tokens. Each parenthesis knows its
// partner, so every level is walked once and a group is skipped in one step.
class ScopeProver {
 public:
  ScopeProver(std::string_view sql, std::vector<Token>& tokens, Dialect dialect, std::string_view column, bool ceiling)
      : s_(sql), t_(tokens), d_(dialect), column_(column), ceiling_(ceiling) {}

  bool run() {
    std::vector<std::uint32_t> open;
    for (std::size_t k = 0; k < t_.size(); ++k) {
      if (t_[k].kind == Tok::Refused) return false;
      if (punct(k, '(')) {
        open.push_back(static_cast<std::uint32_t>(k));
      } else if (punct(k, ')')) {
        if (open.empty()) return false;
        t_[open.back()].partner = static_cast<std::uint32_t>(k);
        t_[k].partner = open.back();
        open.pop_back();
      }
    }
    if (!open.empty()) return false;
    // Trailing semicolons end the statement; any other one starts a second statement.
    std::size_t end = t_.size();
    while (end > 0 && punct(end - 1, ';')) --end;
    for (std::size_t k = 0; k < end; k = next(k)) {
      if (punct(k, ';')) return false;
    }
    return statement(0, end, 0);
  }

 private:
  std::string_view text(std::size_t k) const noexcept { return s_.substr(t_[k].begin, t_[k].end - t_[k].begin); }
  bool punct(std::size_t k, char p) const noexcept {
    return k < t_.size() && t_[k].kind == Tok::Punct && t_[k].end == t_[k].begin + 1 && s_[t_[k].begin] == p;
  }
  bool punct(std::size_t k, std::string_view p) const noexcept {
    return k < t_.size() && t_[k].kind == Tok::Punct && text(k) == p;
  }
  Kw kw(std::size_t k) const noexcept { return k < t_.size() ? t_[k].kw : Kw::None; }
  bool is(std::size_t k, Tok kind) const noexcept { return k < t_.size() && t_[k].kind == kind; }
  std::size_t partner(std::size_t k) const noexcept { return t_[k].partner; }
  // The token after k at k's level: past the partner of an opening parenthesis.
  std::size_t next(std::size_t k) const noexcept { return punct(k, '(') ? partner(k) + 1 : k + 1; }
  bool set_operation(std::size_t k) const noexcept {
    const Kw w = kw(k);
    return w == Kw::Union || w == Kw::Intersect || w == Kw::Except || (w == Kw::Minus && d_ == Dialect::MySql);
  }
  // Where a WHERE clause ends.
  static bool ends_where(Kw w) noexcept {
    switch (w) {
      case Kw::Group: case Kw::Order: case Kw::Limit: case Kw::Offset: case Kw::Fetch: case Kw::For:
      case Kw::Having: case Kw::Window: case Kw::Returning: case Kw::Lock: case Kw::Into: case Kw::On:
      case Kw::Procedure: return true;
      default: return false;
    }
  }
  // Words that make a level something else than conditions: a subquery, a list of rows.
  static bool not_a_condition(Kw w) noexcept {
    switch (w) {
      case Kw::Select: case Kw::With: case Kw::Values: case Kw::Table: case Kw::Where: case Kw::Union:
      case Kw::Intersect: case Kw::Except: case Kw::Returning: case Kw::Into: case Kw::Set: return true;
      default: return false;
    }
  }

  // A statement proves the scope when every query in it does: each common table
  // expression, each branch of a set operation, and the main query by its WHERE clause.
  bool statement(std::size_t b, std::size_t e, int depth) const {
    if (depth > kMaxProofDepth || b >= e) return false;
    if (kw(b) == Kw::With) {
      std::size_t k = b + 1;
      if (kw(k) == Kw::Recursive) ++k;
      for (;;) {
        if (k >= e || (!is(k, Tok::Word) && !is(k, Tok::Quoted))) return false;
        ++k;
        if (punct(k, '(')) k = partner(k) + 1;  // the column names
        if (kw(k) != Kw::As) return false;
        ++k;
        if (kw(k) == Kw::Not) ++k;
        if (kw(k) == Kw::Materialized) ++k;
        if (!punct(k, '(') || partner(k) >= e || !statement(k + 1, partner(k), depth + 1)) return false;
        k = partner(k) + 1;
        if (!punct(k, ',')) break;
        ++k;
      }
      return statement(k, e, depth + 1);
    }
    std::size_t branch = b;
    bool split = false;
    for (std::size_t k = b; k < e; k = next(k)) {
      if (!set_operation(k)) continue;
      if (!query(branch, k, depth)) return false;
      split = true;
      branch = k + 1;
      if (kw(branch) == Kw::All || kw(branch) == Kw::Distinct) ++branch;
    }
    return split ? query(branch, e, depth) : query(b, e, depth);
  }

  // One query: a parenthesised statement, or a query whose own WHERE clause proves it.
  bool query(std::size_t b, std::size_t e, int depth) const {
    if (b >= e) return false;
    if (punct(b, '(') && partner(b) == e - 1) return statement(b + 1, e - 1, depth + 1);
    std::size_t where = e;
    for (std::size_t k = b; k < e; k = next(k)) {
      if (kw(k) != Kw::Where) continue;
      if (where != e) return false;  // two clauses (an upsert's own WHERE): which one reads is unclear
      where = k;
    }
    if (where == e) return false;
    std::size_t end = where + 1;
    while (end < e && !ends_where(kw(end))) end = next(end);
    return conjunction(where + 1, end, depth);
  }

  // A level of conditions joined by AND, none by OR (nor XOR or || on MariaDB), one of
  // which proves the scope. BETWEEN takes the AND that follows it, CASE ... END keeps its
  // conditions to itself, and a level that is not one of conditions (a subquery, a list)
  // proves nothing. The level is read whole before any condition counts.
  bool conjunction(std::size_t b, std::size_t e, int depth) const {
    if (depth > kMaxProofDepth || b >= e) return false;
    const bool mysql = d_ == Dialect::MySql;
    auto joins = [&](std::size_t k, std::size_t& between, std::size_t& cases) {
      const Kw w = kw(k);
      if (w == Kw::Case) {
        ++cases;
      } else if (cases > 0) {
        if (w == Kw::End) --cases;
      } else if (w == Kw::Between) {
        ++between;
      } else if (w == Kw::And || (mysql && punct(k, "&&"))) {
        if (between == 0) return true;
        --between;
      }
      return false;
    };
    std::size_t between = 0, cases = 0;
    for (std::size_t k = b; k < e; k = next(k)) {
      const Kw w = kw(k);
      if (cases == 0 && w != Kw::Case &&
          (w == Kw::Or || (mysql && (w == Kw::Xor || punct(k, "||"))) || punct(k, ',') || punct(k, ';') ||
           punct(k, ":=") || not_a_condition(w))) {
        return false;
      }
      joins(k, between, cases);
    }
    between = 0;
    cases = 0;
    std::size_t start = b;
    for (std::size_t k = b; k < e; k = next(k)) {
      if (!joins(k, between, cases)) continue;
      if (conjunct(start, k, depth)) return true;
      start = k + 1;
    }
    return conjunct(start, e, depth);
  }

  // Whether the tokens from k to e are nothing, or IS TRUE.
  bool at_most_is_true(std::size_t k, std::size_t e) const noexcept {
    return k == e || (k + 2 == e && kw(k) == Kw::Is && kw(k + 1) == Kw::True);
  }

  // The column compared with a bound value, or a parenthesised level; either tested at most
  // IS TRUE.
  bool conjunct(std::size_t b, std::size_t e, int depth) const {
    if (b >= e) return false;
    if (punct(b, '(')) return at_most_is_true(partner(b) + 1, e) && conjunction(b + 1, partner(b), depth + 1);
    const std::size_t k = column_reference(b, e);
    return k < e && at_most_is_true(comparison(k, e), e);
  }

  // Past the comparison at k (before e) of the column with a bound value, or e + 1.
  std::size_t comparison(std::size_t k, std::size_t e) const {
    const std::size_t refused = e + 1;
    if (ceiling_) {
      if (!punct(k, '<') && !punct(k, "<=")) return refused;
      ++k;
      if (k < e && is(k, Tok::Number) && std::all_of(s_.begin() + t_[k].begin, s_.begin() + t_[k].end, is_digit_char)) {
        return k + 1;
      }
      return bound_value(k, e);
    }
    if (punct(k, '=') || (punct(k, "==") && d_ == Dialect::Sqlite)) return bound_value(k + 1, e);
    if (kw(k) != Kw::In || !punct(k + 1, '(') || partner(k + 1) >= e) return refused;
    const std::size_t close = partner(k + 1);
    for (std::size_t v = k + 2;;) {
      v = bound_value(v, close);
      if (v == close) return close + 1;
      if (v > close || !punct(v, ',')) return refused;
      ++v;
    }
  }

  // Past `[qualifier.]...column` at b, or e when the name there is another one.
  std::size_t column_reference(std::size_t b, std::size_t e) const {
    std::size_t k = b;
    for (;;) {
      if (k >= e || (!is(k, Tok::Word) && !is(k, Tok::Quoted))) return e;
      if (!punct(k + 1, '.')) break;
      k += 2;
    }
    return same_ascii(text(k), column_) ? k + 1 : e;
  }

  // Past one bound value at k (before e): a placeholder, cast on PostgreSQL (?::TEXT) or
  // converted to an exact collation on MariaDB (CONVERT(? USING utf8mb4) COLLATE
  // utf8mb4_bin); e + 1 for anything else, an expression of a placeholder included.
  std::size_t bound_value(std::size_t k, std::size_t e) const {
    const std::size_t refused = e + 1;
    if (k >= e) return refused;
    if (is(k, Tok::Placeholder)) {
      ++k;
      if (d_ == Dialect::Postgres && punct(k, "::")) {
        if (k + 1 >= e || !is(k + 1, Tok::Word)) return refused;
        k += 2;
      }
      return k;
    }
    if (d_ != Dialect::MySql || kw(k) != Kw::Convert || !punct(k + 1, '(')) return refused;
    const std::size_t close = partner(k + 1);
    if (close != k + 5 || close >= e || !is(k + 2, Tok::Placeholder) || kw(k + 3) != Kw::Using ||
        !is(k + 4, Tok::Word)) {
      return refused;
    }
    k = close + 1;
    if (kw(k) == Kw::Collate) {
      if (k + 1 >= e || !is(k + 1, Tok::Word)) return refused;
      k += 2;
    }
    return k;
  }

  std::string_view s_;
  std::vector<Token>& t_;
  Dialect d_;
  std::string_view column_;
  bool ceiling_;
};

}  // namespace

bool sql_constrains_column(std::string_view sql, std::string_view column, bool ceiling, Dialect dialect) {
  if (column.empty()) return false;
  auto tokens = ProofLexer(sql, dialect).run();
  return ScopeProver(sql, tokens, dialect, column, ceiling).run();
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
    if (!same_ascii(name, column)) continue;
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
