/*
 * Keeps data access confined to one tenant in two ways: by proving that a finished statement, URL
 * or cache key already carries the scope, and by rewriting plain SQL so that it does. For proofs,
 * TenantScope holds a checked column and a value, admits() picks the check, and SQL goes through
 * ProofLexer to ScopeProver, which accepts a small fixed grammar and leaves the rest unproven. For
 * rewriting, render_tenant_statement() adds the tenant and records where its bind lands, and
 * merge_tenant_binds() then weaves the caller's values around those positions. The build functions
 * run these steps in order once model and context agree on the column.
 */
#include "dudirar_evuvozaz/tenancy.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "dudirar_evuvozaz/identifier.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

// The vertical tab is not in this set; the lexer's is_space() adds it. The rewriting half uses
// this narrower set both to trim text and to decide where a keyword begins and ends.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds one byte to one byte, so an offset found in the folded copy is valid in the original text.
// The inject functions depend on this: they search the upper-cased copy and cut the caller's SQL
// at the same positions.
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

// A tenant made only of white space counts as no tenant, so " " is treated like an absent id.
bool has_tenant(std::optional<std::string_view> tenant_id) noexcept {
  return tenant_id && !utf8::trim_white_space(*tenant_id).empty();
}

// A model that is not multi-tenant passes with or without a tenant id; the id is looked at only
// when the model needs one.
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
  // The column ends up in SQL text and in comparisons, so it must pass as an identifier before a
  // scope can exist. The tenant id is stored as given, without trimming or a blank check;
  // for_model() does the blank check before it gets here.
  if (auto ok = validate_sql_identifier(column); !ok) return std::unexpected(std::move(ok.error()));
  return TenantScope{std::string(column), std::string(tenant_id), false};
}

// Absent and failed are different results: no tenant id gives a successful empty optional, while a
// column that is no valid identifier gives an error. A blank id is still an id here and yields a
// scope.
std::expected<std::optional<TenantScope>, VuzuvozuError> TenantScope::for_optional_tenant(
    const ModelDefinition& model, std::optional<std::string_view> tenant_id) {
  if (!tenant_id) return std::optional<TenantScope>();
  auto scope = for_tenant(model_tenant_column(model), *tenant_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return std::optional<TenantScope>(std::move(*scope));
}

std::expected<std::optional<TenantScope>, VuzuvozuError> TenantScope::for_model(
    const ModelDefinition& model, std::optional<std::string_view> tenant_id) {
  // The empty scope returned here means "no scope needed". A multi-tenant model without a usable
  // tenant gets an error instead, so the two cases cannot be confused by a caller that checks the
  // result.
  if (!model.is_multi_tenant()) return std::optional<TenantScope>();
  if (!has_tenant(tenant_id)) return std::unexpected(VuzuvozuError::tenant_required(model.name()));
  return for_optional_tenant(model, tenant_id);
}

// Builds a ceiling scope: the value is the clearance in decimal, such as "3" for 3, and the true
// flag makes ScopeProver look for "<=" or "<" instead of "=". The model's tenancy plays no part in
// it.
std::expected<std::optional<TenantScope>, VuzuvozuError> TenantScope::for_row_classification(
    const ModelDefinition& model, std::uint8_t clearance) {
  if (!model.is_row_classified()) return std::optional<TenantScope>();
  const std::string_view column = model.row_classification_column();
  if (auto ok = validate_sql_identifier(column); !ok) return std::unexpected(std::move(ok.error()));
  return std::optional<TenantScope>(TenantScope{std::string(column), std::to_string(clearance), true});
}

// Decides whether what was executed carries the scope. A source that needs none passes unread, and
// one that needs a scope but has none fails before any proof is tried. For SQL text the proof is
// about shape, that the column is compared with a bound value; the value itself is not in the text
// and is not compared here. URL and cache key proofs do compare the value.
std::expected<void, VuzuvozuError> TenantScope::admits(std::string_view source_name, bool required,
                                                       const std::optional<TenantScope>& scope,
                                                       std::string_view executed, ScopeProof proof, Dialect dialect) {
  if (!required) return {};
  if (!scope) return std::unexpected(VuzuvozuError::tenant_required(std::string(source_name)));
  // Starts out false so that a proof kind the switch does not handle ends as unproven. Ceiling
  // scopes can be proven by SQL text alone, because the other two kinds look for one exact value
  // and a ceiling is a range.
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
  // For a model without row classification the scope comes back empty, and admits() then returns
  // success because its required flag is false as well. Both answers come from
  // is_row_classified(), so they agree.
  auto scope = for_row_classification(model, clearance);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return admits(model.name(), model.is_row_classified(), *scope, executed, proof, model.dialect());
}

namespace {

// --- the scope proof: the statement's tokens under its dialect's lexical rules ---

enum class Tok : std::uint8_t { Word, Quoted, Placeholder, Number, Literal, Punct, Refused };

// The words the proof looks at, recognised once by the lexer.
enum class Kw : std::uint8_t {
  // Each name here except None needs an entry in kKeywords below, or the lexer will never produce
  // it.
  None, And, As, By, Cast, Collate, Convert, Delete, Distinct, Exists, False, For, From, Group, Having, In, Is, Like, Limit, Not, Null, Offset, Or, Order, Returning, Select, Set, True, Update, Using, Where
};

// Sorted by text, for the binary search.
constexpr std::pair<std::string_view, Kw> kKeywords[] = {
    {"and", Kw::And},
    {"as", Kw::As},
    {"by", Kw::By},
    {"cast", Kw::Cast},
    {"collate", Kw::Collate},
    {"convert", Kw::Convert},
    {"delete", Kw::Delete},
    {"distinct", Kw::Distinct},
    {"exists", Kw::Exists},
    {"false", Kw::False},
    {"for", Kw::For},
    {"from", Kw::From},
    {"group", Kw::Group},
    {"having", Kw::Having},
    {"in", Kw::In},
    {"is", Kw::Is},
    {"like", Kw::Like},
    {"limit", Kw::Limit},
    {"not", Kw::Not},
    {"null", Kw::Null},
    {"offset", Kw::Offset},
    {"or", Kw::Or},
    {"order", Kw::Order},
    {"returning", Kw::Returning},
    {"select", Kw::Select},
    {"set", Kw::Set},
    {"true", Kw::True},
    {"update", Kw::Update},
    {"using", Kw::Using},
    {"where", Kw::Where},
};

// Looks a word up without regard to ASCII case and without allocating. "Select" is folded to
// "select" in the buffer and then found by binary search, which works only while kKeywords stays
// sorted by text.
Kw keyword(std::string_view word) noexcept {
  // Must be at least the length of the longest keyword in the table; "returning" has 9 letters. A
  // longer keyword added to the table without raising this would come back as None.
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

// Offsets into the statement instead of copies of its text, so the SQL must outlive the tokens.
// For a quoted name begin is just past the quote, which lets ScopeProver::name() look one byte
// back to see which quote was used. The partner is 0 until ScopeProver::run() fills it in.
struct Token {
  Tok kind;
  Kw kw = Kw::None;
  std::uint32_t begin;  // the text of a word, the inside of a quoted identifier, the punctuation
  std::uint32_t end;
  std::uint32_t partner = 0;  // of a parenthesis, the index of the other one
};

bool is_space(char c) noexcept { return is_blank(c) || c == '\v'; }
// Bytes from 0x80 up count as letters, so a name written in multi-byte UTF-8 stays one word and is
// not broken into punctuation.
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
    // Token offsets are 32 bits wide, so a longer text could not be addressed. It is refused
    // before any offset is stored, which is also what makes the narrowing in to32() lossless.
    if (s_.size() > std::numeric_limits<std::uint32_t>::max()) {
      out.push_back({Tok::Refused, Kw::None, 0, 0});
      return out;
    }
    while (i_ < s_.size()) {
      const std::size_t start = i_;
      const char c = s_[i_];
      if (is_space(c)) {
        ++i_;
      } else if ((c == '-' && peek(1) == '-') || (c == '#' && d_ == Dialect::MySql) || (c == '/' && peek(1) == '*')) {
        // The engine writes no comment, and where one ends differs between the servers
        // (PostgreSQL ends "--" at a carriage return too, MariaDB runs /*! ... */).
        return refuse(out);
      } else if (c == '\'' || (c == '"' && d_ == Dialect::MySql)) {
        // A backslash inside a literal leads to refusal on every dialect except SQLite, where it
        // is an ordinary character.
        if (!skip_literal(c, d_ != Dialect::Sqlite)) return refuse(out);
        out.push_back({Tok::Literal, Kw::None, to32(start), to32(i_)});
      } else if (c == '"' || (c == '`' && d_ != Dialect::Postgres) || (c == '[' && d_ == Dialect::Sqlite)) {
        // SQLite also reads [name] as a quoted name, and there the closing character differs from
        // the opening one. The lexer accepts this form, but ScopeProver::name() later turns it
        // down because it wants the double quote on that dialect.
        const char close = c == '[' ? ']' : c;
        const std::size_t inside = ++i_;
        const std::size_t end = s_.find(close, inside);
        // A doubled quote inside a name never makes the column's name: the name is refused.
        if (end == std::string_view::npos || (close != ']' && peek_at(end + 1) == close)) return refuse(out);
        i_ = end + 1;
        out.push_back({Tok::Quoted, Kw::None, to32(inside), to32(end)});
      } else if (c == '$' && d_ == Dialect::Postgres && !is_digit_char(peek(1))) {
        // A "$" followed by a digit is a placeholder and is left to a later branch; any other "$"
        // on PostgreSQL has to open a dollar-quoted literal or the whole statement is refused.
        if (!skip_dollar_quote()) return refuse(out);
        out.push_back({Tok::Literal, Kw::None, to32(start), to32(i_)});
      } else if ((c == 'e' || c == 'E') && peek(1) == '\'' && d_ == Dialect::Postgres) {
        // Steps over the E so that skip_literal() starts on the quote it expects. This branch has
        // to come before the one for words, which would otherwise take the E as a name and leave
        // the literal without its escape meaning.
        ++i_;
        if (!skip_literal('\'', true)) return refuse(out);
        out.push_back({Tok::Literal, Kw::None, to32(start), to32(i_)});
      } else if (c == '?' || (c == '$' && is_digit_char(peek(1)) && d_ != Dialect::MySql) ||
                 (c == ':' && d_ == Dialect::Sqlite && is_ident_start(peek(1)))) {
        // Steps over the marker, then takes what belongs to it: a name after ":", digits after
        // "$", and digits after "?" on SQLite only. So "?1" is one token on SQLite, but a
        // placeholder followed by a number on the other dialects, and the exact comparison forms
        // do not match that pair.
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
        // Two-character operators have to become one token. If "<=" were split, the "<" alone
        // would look like a finished comparison to ScopeProver. Characters outside this list, such
        // as ";", become single tokens, and expression() rejects those it does not know.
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
  // Returns a NUL past the end, so callers can look ahead without checking the length first.
  char peek_at(std::size_t at) const noexcept { return at < s_.size() ? s_[at] : '\0'; }

  // Throws away what was read so far and leaves a single Refused token, so a refusal anywhere
  // spoils the proof of the whole statement and not just of the part around it.
  static std::vector<Token> refuse(std::vector<Token>& out) {
    out.clear();
    out.push_back({Tok::Refused, Kw::None, 0, 0});
    return std::move(out);
  }

  // 12, 1.5, .5, 1e-3, 0x1F; false when a name's character follows.
  bool skip_number() noexcept {
    // Consumes a run of accepted characters and tells whether there was at least one. The caller
    // insists on that for hex digits and for an exponent, but not around the decimal point, so
    // "1." and ".5" are numbers while "0x" and "1e" are refused.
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
    // Traced on "1OR": the digits stop at "O", which may belong to a name, so the number is
    // refused. In "1e-3" the sign and the digit are taken as the exponent, the text ends there,
    // and the number stands.
    return i_ >= s_.size() || !is_ident_char(s_[i_]);
  }

  // A literal from the opening quote at i_: a doubled quote stays inside. Where a backslash
  // may escape, a literal holding one is refused: the session decides whether it does (SQL
  // mode on MariaDB, standard_conforming_strings on PostgreSQL, which always escapes in
  // E'...'), and the engine writes no such literal.
  bool skip_literal(char quote, bool backslash_matters) noexcept {
    // In 'it''s' the quote after "it" is followed by another quote, so both are stepped over and
    // the scan ends at the last one, leaving i_ just past it. A literal that never closes returns
    // false with i_ unmoved, and run() refuses the statement.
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
    // The scan for the tag stops at "$" explicitly because is_ident_char() accepts that character
    // too; without the test it would run past the end of the tag.
    std::size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '$' && is_ident_char(s_[j])) ++j;
    if (j >= s_.size() || s_[j] != '$') return false;
    // The tag includes both dollar signs. For $a$x$a$ it is "$a$", the search from offset 3 finds
    // it again at 4, and i_ becomes 4 + 3 = 7, the end of the text.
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

// The collations the engine converts a tenant value to on MariaDB and MySQL: binary ones,
// so neither case nor trailing spaces make two tenants one.
constexpr std::string_view kExactCollations[] = {"utf8mb4_nopad_bin", "utf8mb4_0900_bin", "utf8mb4_bin"};

// The aggregates the engine writes; no other function is read as one.
constexpr std::string_view kAggregates[] = {"count", "sum", "avg", "min", "max"};

// Recognises the statements the engine writes, and nothing else, and proves the scope over
// them: one SELECT (or UPDATE or DELETE) of one table, every name quoted the way the engine
// quotes it, no comment, the tenant column compared in the engine's exact form with a bound
// value (or the ceiling column with "<=" or "<" a bound value) as a conjunct of the WHERE
// clause, reached through AND groups, and subqueries only inside the WHERE clause, each
// recognised and proven in turn. Each parenthesis knows its partner.
class ScopeProver {
 public:
  // Keeps views of the SQL and the column name and a reference to the tokens, so all three must
  // outlive the prover. The tokens are taken by non-const reference because run() writes the
  // parenthesis partners into them.
  ScopeProver(std::string_view sql, std::vector<Token>& tokens, Dialect dialect, std::string_view column, bool ceiling)
      : s_(sql), t_(tokens), d_(dialect), column_(column), ceiling_(ceiling) {}

  // Has to finish pairing the parentheses before it calls statement(), since next() and partner()
  // read those links everywhere below. An unbalanced parenthesis or a Refused token ends the proof
  // here.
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
    return statement(0, t_.size(), 0, {});
  }

 private:
  // The names a qualifier may take: the query's table (or its alias), then those of the
  // queries around it.
  struct Sources {
    // The query's own name is put in front and the names of the enclosing queries follow.
    // expression() searches the whole list, so a subquery may refer to an outer row, while
    // column() searches only the first `own` entries, because a condition on an outer table does
    // not restrict the inner one.
    std::vector<std::string_view> names;
    std::size_t own = 0;  // the first `own` names are the query's own
  };

  std::string_view text(std::size_t k) const noexcept { return s_.substr(t_[k].begin, t_[k].end - t_[k].begin); }
  // The length test keeps '<' from matching the first character of a "<=" token.
  bool punct(std::size_t k, char p) const noexcept {
    return k < t_.size() && t_[k].kind == Tok::Punct && t_[k].end == t_[k].begin + 1 && s_[t_[k].begin] == p;
  }
  bool punct(std::size_t k, std::string_view p) const noexcept {
    return k < t_.size() && t_[k].kind == Tok::Punct && text(k) == p;
  }
  // Gives None both for words outside the table and for an index past the last token, so callers
  // may test the next clause word without a bounds check of their own.
  Kw kw(std::size_t k) const noexcept { return k < t_.size() && t_[k].kind == Tok::Word ? t_[k].kw : Kw::None; }
  bool is(std::size_t k, Tok kind) const noexcept { return k < t_.size() && t_[k].kind == kind; }
  std::size_t partner(std::size_t k) const noexcept { return t_[k].partner; }
  // Steps over a parenthesised group in one go, so keywords and commas inside it are not mistaken
  // for those of the current level. In a WHERE clause holding IN (SELECT ... LIMIT ?), the inner
  // LIMIT does not end the outer clause.
  std::size_t next(std::size_t k) const noexcept { return punct(k, '(') ? partner(k) + 1 : k + 1; }
  // A name in the quotes the engine writes on this dialect.
  bool name(std::size_t k) const noexcept {
    // Reads the character just before the text to learn the quote style, and the test for offset 0
    // keeps that read inside the statement. Names in any other style than the dialect's own are
    // turned down, even where the lexer could read them.
    if (!is(k, Tok::Quoted) || t_[k].begin == 0) return false;
    return s_[t_[k].begin - 1] == (d_ == Dialect::MySql ? '`' : '"');
  }
  bool word_in(std::size_t k, std::span<const std::string_view> words) const noexcept {
    if (!is(k, Tok::Word)) return false;
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return same_ascii(text(k), w); });
  }
  // A bound value: "?" anywhere, "$n" on PostgreSQL, either cast to a type there (to one
  // of `casts` when given).
  std::size_t placeholder(std::size_t k, std::size_t e, std::span<const std::string_view> casts = {}) const noexcept {
    // Failure is e + 1 and success is the index just past the value, at most e for a range that
    // closes properly. Callers therefore test for "> e", or for "== e" when nothing may follow.
    // The other functions here that return a position use the same convention.
    if (k >= e || !is(k, Tok::Placeholder)) return e + 1;
    const char first = s_[t_[k].begin];
    if (first != '?' && !(first == '$' && d_ == Dialect::Postgres)) return e + 1;
    ++k;
    if (d_ == Dialect::Postgres && punct(k, "::")) {
      if (k + 1 >= e || !is(k + 1, Tok::Word) || (!casts.empty() && !word_in(k + 1, casts))) return e + 1;
      k += 2;
    }
    return k;
  }

  bool statement(std::size_t b, std::size_t e, int depth, const std::vector<std::string_view>& outer) const {
    // An empty range proves nothing, which also covers an empty statement, whose token list is
    // empty.
    if (depth > kMaxProofDepth || b >= e) return false;
    switch (kw(b)) {
      case Kw::Select: return select(b, e, depth, outer);
      case Kw::Update: return update(b, e, depth, outer);
      // DELETE is handed over from its FROM on. update() recognises that first word, skips the SET
      // part and treats the rest alike.
      case Kw::Delete: return kw(b + 1) == Kw::From && update(b + 1, e, depth, outer);
      default: return false;
    }
  }

  // `"table"` or `"schema"."table"`, then an optional `[AS] "alias"`: the only source.
  // Past it, or e + 1.
  std::size_t source(std::size_t k, std::size_t e, Sources& sources) const {
    // Reads one table and nothing more. With FROM "a", "b" it stops at the comma, and since
    // select() wants WHERE at that point, a list of tables or a join is not proven.
    if (!name(k)) return e + 1;
    std::string_view table = text(k);
    ++k;
    if (punct(k, '.')) {
      if (!name(k + 1)) return e + 1;
      table = text(k + 1);
      k += 2;
    }
    // An alias replaces the table's name: the name no longer qualifies a column.
    if (kw(k) == Kw::As) {
      if (!name(k + 1)) return e + 1;
      table = text(k + 1);
      k += 2;
    } else if (name(k)) {
      table = text(k);
      ++k;
    }
    // Put in front of the outer names so that the first `own` entries are this query's. With
    // "users" AS "u" only "u" is stored, and a column qualified as "users" is then out of reach
    // unless an enclosing query uses that name.
    sources.names.insert(sources.names.begin(), table);
    sources.own = 1;
    return k;
  }

  // The first token from k at this level (before e) that is one of the words, or e.
  std::size_t find_kw(std::size_t k, std::size_t e, std::initializer_list<Kw> words) const {
    for (; k < e; k = next(k)) {
      if (std::find(words.begin(), words.end(), kw(k)) != words.end()) return k;
    }
    return e;
  }

  // Walks the clauses in their fixed order, each starting where the one before ended. The FROM
  // clause is read before the select list although it is written later, because the list may
  // qualify its columns with the table's name or alias.
  bool select(std::size_t b, std::size_t e, int depth, const std::vector<std::string_view>& outer) const {
    std::size_t k = b + 1;
    if (kw(k) == Kw::Distinct) ++k;
    const std::size_t from = find_kw(k, e, {Kw::From});
    if (from == e) return false;
    Sources sources{outer, 0};
    std::size_t at = source(from + 1, e, sources);
    if (at > e || !select_list(k, from, sources, depth)) return false;
    // The WHERE clause is required and has to follow the source directly, since the scope can only
    // be proven there.
    if (kw(at) != Kw::Where) return false;
    // A clause ends at the first later clause word on the same level, or at e when there is none.
    // Each search lists just the clauses that may still follow, so a clause out of order is not
    // recognised and the final at == e test, or expression(), fails.
    const std::size_t where_end = find_kw(at + 1, e, {Kw::Group, Kw::Having, Kw::Order, Kw::Limit, Kw::Offset, Kw::For});
    if (!where_clause(at + 1, where_end, sources, depth)) return false;
    at = where_end;
    if (kw(at) == Kw::Group) {
      if (kw(at + 1) != Kw::By) return false;
      const std::size_t end = find_kw(at + 2, e, {Kw::Having, Kw::Order, Kw::Limit, Kw::Offset, Kw::For});
      if (!list(at + 2, end, sources, depth, false)) return false;
      at = end;
    }
    if (kw(at) == Kw::Having) {
      const std::size_t end = find_kw(at + 1, e, {Kw::Order, Kw::Limit, Kw::Offset, Kw::For});
      if (!expression(at + 1, end, sources, depth, false)) return false;
      at = end;
    }
    if (kw(at) == Kw::Order) {
      if (kw(at + 1) != Kw::By) return false;
      const std::size_t end = find_kw(at + 2, e, {Kw::Limit, Kw::Offset, Kw::For});
      if (!list(at + 2, end, sources, depth, true)) return false;
      at = end;
    }
    if (kw(at) == Kw::Limit) {
      at = count_value(at + 1, e);
      if (at > e) return false;
    }
    if (kw(at) == Kw::Offset) {
      at = count_value(at + 1, e);
      if (at > e) return false;
    }
    if (kw(at) == Kw::For) {
      if (kw(at + 1) != Kw::Update && !(at + 1 < e && is(at + 1, Tok::Word) && same_ascii(text(at + 1), "share"))) {
        return false;
      }
      at += 2;
    }
    // Whatever is left over makes the proof fail. FOR UPDATE is accepted, for example, but further
    // words after it leave at short of e.
    return at == e;
  }

  // UPDATE "t" SET "c" = ..., ... WHERE ... [RETURNING ...], and (from its FROM) DELETE.
  bool update(std::size_t b, std::size_t e, int depth, const std::vector<std::string_view>& outer) const {
    const bool deleting = kw(b) == Kw::From;
    Sources sources{outer, 0};
    std::size_t at = source(b + 1, e, sources);
    if (at > e) return false;
    if (!deleting) {
      if (kw(at) != Kw::Set) return false;
      // Without a WHERE on this level the search gives e, the assignments are read to the end, and
      // the test for WHERE below then fails. An unconditional UPDATE is thus never proven.
      const std::size_t where = find_kw(at + 1, e, {Kw::Where});
      for (std::size_t k = at + 1;;) {
        // Finds the end of one assignment, the next comma outside parentheses, so a comma inside a
        // call or cast does not split it. Subqueries are not allowed on the right-hand side.
        std::size_t item = k;
        while (item < where && !punct(item, ',')) item = next(item);
        if (!name(k) || !punct(k + 1, '=') || !expression(k + 2, item, sources, depth, false)) return false;
        if (item == where) break;
        k = item + 1;
      }
      at = where;
    }
    if (kw(at) != Kw::Where) return false;
    const std::size_t where_end = find_kw(at + 1, e, {Kw::Returning});
    if (!where_clause(at + 1, where_end, sources, depth)) return false;
    if (where_end == e) return true;
    // RETURNING has to be followed by a list, which is held to the same rules as a select list;
    // the word on its own fails the first test.
    return where_end + 1 < e && select_list(where_end + 1, e, sources, depth);
  }

  // "*" or expressions, each with an optional `AS "alias"`; no subquery.
  bool select_list(std::size_t b, std::size_t e, const Sources& sources, int depth) const {
    if (b >= e) return false;
    if (punct(b, '*') && b + 1 == e) return true;
    for (std::size_t k = b; k < e;) {
      std::size_t item = k;
      while (item < e && !punct(item, ',')) item = next(item);
      std::size_t end = item;
      // Cuts the alias off before the expression is checked. For "a" AS "b" the item is three
      // tokens long, so end moves back to k + 1 and only "a" is read as the expression. An item
      // made of nothing but the alias part leaves an empty range, which expression() rejects.
      if (end >= k + 2 && kw(end - 2) == Kw::As && name(end - 1)) end -= 2;
      if (!expression(k, end, sources, depth, false)) return false;
      if (item == e) return true;
      k = item + 1;
      if (k == e) return false;
    }
    return false;
  }

  // Comma-separated expressions of GROUP BY, or of ORDER BY (each then ASC or DESC, and
  // NULLS FIRST or LAST).
  bool list(std::size_t b, std::size_t e, const Sources& sources, int depth, bool ordered) const {
    if (b >= e) return false;
    for (std::size_t k = b; k < e;) {
      std::size_t item = k;
      while (item < e && !punct(item, ',')) item = next(item);
      std::size_t end = item;
      if (ordered) {
        auto word = [&](std::size_t at, std::string_view w) { return is(at, Tok::Word) && same_ascii(text(at), w); };
        // Suffixes are peeled off from the right, so NULLS FIRST or LAST must go before ASC or
        // DESC can be seen. "a" DESC NULLS LAST shrinks first to "a" DESC and then to "a".
        if (end >= k + 2 && word(end - 2, "nulls") && (word(end - 1, "first") || word(end - 1, "last"))) end -= 2;
        if (end > k && (word(end - 1, "asc") || word(end - 1, "desc"))) --end;
      }
      if (!expression(k, end, sources, depth, false)) return false;
      if (item == e) return true;
      k = item + 1;
      if (k == e) return false;
    }
    return false;
  }

  // A bound value or a whole number: the count of LIMIT and OFFSET.
  std::size_t count_value(std::size_t k, std::size_t e) const {
    // The lexer's Number also covers 1.5 and 0x1F, so the text must consist of digits only: 10
    // passes and 1.5 does not.
    if (k < e && is(k, Tok::Number) && std::all_of(s_.begin() + t_[k].begin, s_.begin() + t_[k].end, is_digit_char)) {
      return k + 1;
    }
    const std::size_t past = placeholder(k, e);
    return past <= e ? past : e + 1;
  }

  // Two passes with different jobs. expression() makes sure that the clause holds only known forms
  // and that each subquery proves its own scope; conjunction() then looks for this query's scope
  // comparison. The second relies on the first: BETWEEN has been ruled out by then, so an AND on
  // this level does join two conditions.
  bool where_clause(std::size_t b, std::size_t e, const Sources& sources, int depth) const {
    return b < e && expression(b, e, sources, depth, true) && conjunction(b, e, sources, depth);
  }

  // Past `["qualifier".]"column"` at k when the qualifier is one of the query's own names.
  std::size_t column(std::size_t k, std::size_t e, const Sources& sources) const {
    // A qualifier from an enclosing query is refused: inside a subquery, a comparison on the outer
    // table's column says nothing about the rows the subquery reads. The column's text has to
    // equal the scope's column byte for byte, including case.
    if (name(k) && punct(k + 1, '.') && name(k + 2)) {
      const auto own = std::span(sources.names).first(sources.own);
      if (std::find(own.begin(), own.end(), text(k)) == own.end()) return e + 1;
      k += 2;
    }
    return name(k) && text(k) == column_ ? k + 1 : e + 1;
  }

  // The scope's comparison in the exact form the engine writes it, from b to e.
  bool scope_comparison(std::size_t b, std::size_t e, const Sources& sources) const {
    // Covers the range exactly: the column must start at b and the value must end at e. So NOT "t"
    // = ? fails on its first token and "t" = ? + 1 fails on what follows the value, though
    // expression() accepts both.
    std::size_t k = column(b, e, sources);
    if (k >= e) return false;
    // The casts the engine writes there; another type could compare otherwise (citext
    // ignores case).
    static constexpr std::string_view kTenantCasts[] = {"text", "uuid"};
    static constexpr std::string_view kCeilingCasts[] = {"bigint", "integer", "int", "int2", "int4", "int8",
                                                         "smallint"};
    // Only an upper bound proves a ceiling. With "=" missing from the accepted forms, the two
    // kinds of scope cannot stand in for each other.
    if (ceiling_) {
      if (!punct(k, "<=") && !punct(k, '<')) return false;
      return placeholder(k + 1, e, kCeilingCasts) == e;
    }
    if (!punct(k, '=')) return false;
    ++k;
    if (d_ != Dialect::MySql) return placeholder(k, e, kTenantCasts) == e;
    // CONVERT(? USING utf8mb4) COLLATE <binary collation>
    if (kw(k) != Kw::Convert || !punct(k + 1, '(') || partner(k + 1) != k + 5 || !is(k + 2, Tok::Placeholder) ||
        text(k + 2) != "?" || kw(k + 3) != Kw::Using || !same_ascii(text(k + 4), "utf8mb4")) {
      return false;
    }
    // Counting from CONVERT at k, the parenthesis is at k + 1, "?" at k + 2, USING at k + 3, the
    // charset at k + 4 and the closing parenthesis at k + 5. That puts COLLATE at k + 6, with the
    // collation as the last token of the range.
    k += 6;
    return kw(k) == Kw::Collate && k + 2 == e && word_in(k + 1, kExactCollations);
  }

  // A level of conditions joined by AND, none by OR, one of which proves the scope: the
  // comparison itself, a parenthesised level of its own, or either in parentheses tested
  // IS TRUE.
  bool conjunction(std::size_t b, std::size_t e, const Sources& sources, int depth) const {
    if (depth > kMaxProofDepth || b >= e) return false;
    // An OR on this level would let rows through that fail the scope comparison, as in "t" = ? OR
    // "a" = ?. An OR inside parentheses is skipped by next() and does no harm, since the AND
    // around the group still applies.
    for (std::size_t k = b; k < e; k = next(k)) {
      if (kw(k) == Kw::Or) return false;
    }
    std::size_t start = b;
    // Splits the level at its ANDs and also at e, so the last condition is tested like the others.
    // One proving condition is enough, because those joined to it by AND can only narrow the
    // result. For "a" = ? AND ("t" = ?) the first part fails and the second is opened and proves
    // the scope.
    for (std::size_t k = b;; k = next(k)) {
      if (k < e && kw(k) != Kw::And) continue;
      if (conjunct(start, k, sources, depth)) return true;
      if (k >= e) return false;
      start = k + 1;
    }
  }

  bool conjunct(std::size_t b, std::size_t e, const Sources& sources, int depth) const {
    if (b >= e) return false;
    // A subquery's conditions are its own: they scope none of this query's rows.
    if (punct(b, '(') && kw(b + 1) != Kw::Select) {
      // Counted from the closing parenthesis, a plain group ends right after it and a tested group
      // has exactly IS and TRUE behind it. Other tails, such as IS FALSE or = ?, could turn the
      // condition round and prove nothing.
      const std::size_t close = partner(b);
      const bool whole = close + 1 == e;
      const bool tested = close + 3 == e && kw(close + 1) == Kw::Is && kw(close + 2) == Kw::True;
      return (whole || tested) && conjunction(b + 1, close, sources, depth + 1);
    }
    return scope_comparison(b, e, sources);
  }

  // Whether b..e is an expression built only of what the engine writes: quoted names
  // (qualified by a table in reach), bound values, numbers, literals, comparisons and
  // arithmetic, AND, OR, NOT, IS [NOT] NULL/TRUE/FALSE, LIKE, IN lists, the engine's
  // aggregates, CAST, CONVERT ... USING, COLLATE and casts; subqueries (IN or EXISTS, or
  // in parentheses) only where `subqueries` allows, each a statement that proves the scope.
  bool expression(std::size_t b, std::size_t e, const Sources& sources, int depth, bool subqueries) const {
    // Reads the range from left to right as a vocabulary check, not as a full SQL grammar: each
    // token has to be of a known form, but the order of operators and operands is not verified. It
    // answers only whether something unknown is present, and leaves the proof of the scope to
    // conjunction().
    if (depth > kMaxProofDepth || b >= e) return false;
    static constexpr std::string_view kOperators[] = {"=", "<>", "!=", "<", "<=", ">", ">=", "+", "-", "*", "/",
                                                      "%", ","};
    for (std::size_t k = b; k < e;) {
      const Token& t = t_[k];
      switch (t.kind) {
        case Tok::Quoted:
          if (!name(k)) return false;
          if (punct(k + 1, '.')) {
            // A qualified name may refer to this query's table or to one of an enclosing query,
            // which correlated subqueries need. An unqualified name passes without a look at which
            // table it belongs to.
            if (!name(k + 2) || std::find(sources.names.begin(), sources.names.end(), text(k)) == sources.names.end()) {
              return false;
            }
            k += 3;
          } else {
            ++k;
          }
          if (d_ == Dialect::Postgres && punct(k, "::")) {
            if (!is(k + 1, Tok::Word)) return false;
            k += 2;
          }
          break;
        case Tok::Placeholder: {
          const std::size_t past = placeholder(k, e);
          if (past > e) return false;
          k = past;
          break;
        }
        case Tok::Number:
        case Tok::Literal: ++k; break;
        case Tok::Punct:
          if (punct(k, '(')) {
            const std::size_t close = partner(k);
            if (close >= e) return false;
            // A subquery has to prove the scope as a statement of its own. It receives the names
            // of this query and of those around it, so its conditions can refer back to them. In
            // an ordinary group the permission for subqueries is passed on unchanged.
            if (kw(k + 1) == Kw::Select) {
              if (!subqueries || !statement(k + 1, close, depth + 1, sources.names)) return false;
            } else if (!expression(k + 1, close, sources, depth + 1, subqueries)) {
              return false;
            }
            k = close + 1;
            break;
          }
          if (std::find(std::begin(kOperators), std::end(kOperators), text(k)) == std::end(kOperators)) return false;
          ++k;
          break;
        case Tok::Word: {
          const Kw w = t.kw;
          if (w == Kw::In || w == Kw::Exists) {
            // IN (list) or IN / EXISTS (subquery): the parenthesis is read above.
            if (!punct(k + 1, '(') || (w == Kw::Exists && kw(k + 2) != Kw::Select)) return false;
            // Only the keyword is consumed. For IN (?, ?) the next round meets the parenthesis and
            // checks its contents, where the comma counts as an operator. After EXISTS the group
            // must begin with SELECT.
            ++k;
            break;
          }
          if (w == Kw::Cast || w == Kw::Convert) {
            // CAST(expr AS type), CONVERT(expr USING charset)
            if (!punct(k + 1, '(')) return false;
            const std::size_t close = partner(k + 1);
            // CAST(? AS text) is the shortest form: CAST at k, the value at k + 2, AS at k + 3,
            // the type at k + 4 and the closing parenthesis at k + 5. A smaller distance leaves no
            // room for an expression. The type or charset has to be a single word.
            if (close >= e || close < k + 5 || !is(close - 1, Tok::Word) ||
                kw(close - 2) != (w == Kw::Cast ? Kw::As : Kw::Using) ||
                !expression(k + 2, close - 2, sources, depth + 1, false)) {
              return false;
            }
            k = close + 1;
            break;
          }
          if (w == Kw::Collate) {
            if (!is(k + 1, Tok::Word) || t_[k + 1].kw != Kw::None) return false;
            k += 2;
            break;
          }
          if (w == Kw::And || w == Kw::Or || w == Kw::Not || w == Kw::Is || w == Kw::Null || w == Kw::True ||
              w == Kw::False || w == Kw::Like) {
            ++k;
            break;
          }
          // A call to a function outside kAggregates falls through to the final return false, so
          // one unknown call leaves the statement unproven. The star is accepted for COUNT alone,
          // and arguments may not hold subqueries.
          if (w == Kw::None && punct(k + 1, '(') && word_in(k, kAggregates)) {
            const std::size_t close = partner(k + 1);
            if (close >= e) return false;
            std::size_t arg = k + 2;
            if (kw(arg) == Kw::Distinct) ++arg;
            const bool star = punct(arg, '*') && arg + 1 == close && same_ascii(text(k), "count");
            if (!star && !expression(arg, close, sources, depth + 1, false)) return false;
            k = close + 1;
            if (d_ == Dialect::Postgres && punct(k, "::")) {
              if (!is(k + 1, Tok::Word)) return false;
              k += 2;
            }
            break;
          }
          return false;
        }
        case Tok::Refused: return false;
      }
    }
    return true;
  }

  std::string_view s_;
  std::vector<Token>& t_;
  Dialect d_;
  std::string_view column_;
  bool ceiling_;
};

}  // namespace

// An empty column name can match nothing meaningful and is turned away first. The token list is a
// named local because the prover keeps a reference to it and writes into it while it runs.
bool sql_constrains_column(std::string_view sql, std::string_view column, bool ceiling, Dialect dialect) {
  if (column.empty()) return false;
  auto tokens = ProofLexer(sql, dialect).run();
  return ScopeProver(sql, tokens, dialect, column, ceiling).run();
}

// True only when at least one query parameter is named like the column and each such parameter
// decodes to the expected value. For the value "a", tenant_id=a&x=1 passes, while
// tenant_id=a&tenant_id=b fails at its second pair. A URL that does not parse or has no query
// carries no scope.
bool url_query_carries_scope(std::string_view url_text, std::string_view column, std::string_view value) {
  if (column.empty() || value.empty()) return false;
  auto parsed = url::parse(url_text);
  if (!parsed || !parsed->query) return false;
  // Every pair named like the column: a server may read the first, the last or all.
  std::string_view query = *parsed->query;
  bool carried = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string name = url::percent_decode(piece.substr(0, eq), true);
    // Names are compared without regard to ASCII case, so Tenant_ID=b also counts as a conflicting
    // pair for the column tenant_id. The value further down has to match exactly.
    if (!same_ascii(name, column)) continue;
    // A parameter without "=" is read as having an empty value. The expected value is known to be
    // non-empty here, so such a parameter makes the check fail.
    const std::string decoded =
        eq == std::string_view::npos ? std::string() : url::percent_decode(piece.substr(eq + 1), true);
    if (decoded != value) return false;
    carried = true;
  }
  return carried;
}

// Expects the prefix, a version of "v" and digits, one non-empty segment, the tenant value, and at
// least one more character. With the value "acme", vuzuvozu:v1:users:acme:7 passes: the expected
// start is "vuzuvozu:v1:users:acme:" and the key goes on for one character after it.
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
  // The colon after the value is part of what must match. Without it the value "acme" would also
  // fit a key that was written for "acme2".
  expected.append(kPrefix).append(version).append(":").append(rest.substr(0, p_end)).append(":").append(value).append(
      ":");
  return key.size() > expected.size() && key.starts_with(expected);
}

// The context's column wins whenever there is a context, even for a model that is not
// multi-tenant. For a multi-tenant model the two names must be equal, and a difference is an error
// instead of a silent choice. Without a context the model's own column is used, if it has one.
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
  // Reached only when kind holds a value outside the enumerators; the switch returns for each of
  // those it names.
  return text;
}

namespace {

TenancyError malformed(std::string reason) { return {TenancyError::Kind::MalformedInsert, std::move(reason)}; }
TenancyError parse_failed(std::string reason) { return {TenancyError::Kind::ParseFailed, std::move(reason)}; }

// The first whole-word occurrence of the keyword at or after from in the upper-cased text.
std::size_t find_sql_keyword(std::string_view upper, std::string_view keyword, std::size_t from = 0) {
  // Keeps searching after a hit inside a longer word: "ON" in PERSON has a letter before it and is
  // passed over. A closing parenthesis may stand directly before the keyword, but after it only a
  // blank or the end of the text will do.
  for (std::size_t pos = upper.find(keyword, from); pos != std::string_view::npos;
       pos = upper.find(keyword, pos + 1)) {
    const bool before_ok = pos == 0 || is_blank(upper[pos - 1]) || upper[pos - 1] == ')';
    const std::size_t end = pos + keyword.size();
    const bool after_ok = end == upper.size() || is_blank(upper[end]);
    if (before_ok && after_ok) return pos;
  }
  return std::string_view::npos;
}

// The earliest of the trailing clauses at or after from, or the length of the text when there is
// none. Callers can thus cut at the result without testing for a missing clause.
std::size_t first_clause(std::string_view upper, std::size_t from) {
  std::size_t best = upper.size();
  for (std::string_view kw : {"ORDER BY", "GROUP BY", "HAVING", "LIMIT", "OFFSET"}) {
    best = std::min(best, find_sql_keyword(upper, kw, from));
  }
  return best;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// Counts the binds that the text asks for, leaving out those inside single quotes. A doubled quote
// flips the flag twice and so changes nothing. In a = $12 AND b = 'x?' AND c = ? the answer is 2:
// $12 counts once whatever its number of digits, and the quoted mark is ignored.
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
  // With kNoDialect the name is returned exactly as given, neither checked nor quoted, so the
  // caller has to pass one that can stand in the SQL as it is.
  if (dialect == kNoDialect) return std::string(column);
  if (auto ok = validate_sql_identifier(column); !ok) {
    return std::unexpected(TenancyError{TenancyError::Kind::InvalidContext,
                                        "tenant column is not usable as a SQL identifier: " + ok.error().display()});
  }
  // Only MySql gets a quoting style of its own; Postgres and every other dialect value are quoted
  // the way SQLite is.
  return quote_identifier(column, dialect == static_cast<std::uint8_t>(Dialect::MySql) ? Dialect::MySql
                                                                                       : Dialect::Sqlite);
}

// Chooses the rewrite by the first six letters after leading blanks, in any case. A statement that
// begins with something else, such as WITH, is returned as an error, so no text leaves here
// without a tenant. The inject functions receive the original SQL with its leading blanks.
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
  // Comparing and storing may need different operand text. The comparison form is preferred here
  // when the context has one, while inject_tenant_insert() uses the plain placeholder for the
  // value it stores.
  const std::string_view operand = context.comparison.empty() ? context.placeholder : context.comparison;
  InterceptedStatement out;
  out.sql.reserve(sql.size() + quoted->size() + operand.size() + 16);
  const std::size_t where = find_sql_keyword(upper, "WHERE");
  std::size_t position = 0;
  if (where != std::string_view::npos) {
    // The old condition goes into parentheses before the tenant is joined on; without them a = ?
    // OR b = ? AND tenant = ? would bind the tenant to b alone. WHERE a = ? OR b = ? LIMIT ?
    // becomes WHERE (a = ? OR b = ?) AND "tenant_id" = ? LIMIT ? when the column is quoted with
    // double quotes.
    const std::size_t e = where + 5;
    const std::size_t end = first_clause(upper, e);
    const std::string_view rest = trim_blank_start(sql.substr(end));
    out.sql.append(sql.substr(0, e)).append(" (").append(trim_blank(sql.substr(e, end - e))).append(") AND ");
    out.sql.append(*quoted).append(" = ").append(operand);
    if (!rest.empty()) out.sql.append(" ").append(rest);
    // The tenant's bind comes after the caller's binds in front of the cut and before those in the
    // trailing clauses. In the example above two come before it, so its position is 2 and the
    // LIMIT value moves to 3.
    position = count_placeholders(sql.substr(0, end));
  } else {
    // With no WHERE clause the new one goes in front of the first trailing clause, or at the end.
    // SELECT * FROM t LIMIT ? gets WHERE "tenant_id" = ? before LIMIT; no bind precedes it, so the
    // position is 0.
    const std::size_t at = first_clause(upper, 0);
    out.sql.append(trim_blank_end(sql.substr(0, at))).append(" WHERE ").append(*quoted).append(" = ").append(operand);
    if (at < sql.size()) out.sql.append(" ").append(trim_blank_start(sql.substr(at)));
    position = count_placeholders(sql.substr(0, at));
  }
  out.params.emplace_back(std::string_view(context.tenant.tenant_id));
  out.tenant_positions.push_back(position);
  return out;
}

// Puts the tenant first in the column list and first in each row of values, so the two stay
// aligned however many columns the caller lists. INSERT INTO t (a, b) VALUES (?, ?), (?, ?)
// becomes INSERT INTO t ("tenant_id", a, b) VALUES (?, ?, ?), (?, ?, ?).
std::expected<InterceptedStatement, TenancyError> inject_tenant_insert(const InterceptionContext& context,
                                                                       std::string_view sql) {
  auto quoted = quote_tenant_column(context.tenant.column, context.dialect);
  if (!quoted) return std::unexpected(std::move(quoted.error()));
  const std::string upper = folded(sql, ascii_upper);
  const std::size_t insert = upper.find("INSERT INTO");
  if (insert == std::string::npos) return std::unexpected(malformed("missing INSERT INTO keyword"));
  // The column list is needed to place the tenant's column. An INSERT whose first parenthesis
  // comes only after VALUES has no such list and is refused a few lines further down.
  const std::size_t open = upper.find('(', insert);
  if (open == std::string::npos) return std::unexpected(malformed("no opening parenthesis for column list"));
  const std::size_t values = upper.find("VALUES");
  if (values == std::string::npos) return std::unexpected(malformed("no VALUES keyword found"));
  if (values <= open) return std::unexpected(malformed("no opening parenthesis for column list"));

  // Counts the caller's binds passed so far, starting with those before VALUES, and grows as the
  // rows are copied. It has to be kept in step with the copying because each row's tenant position
  // is worked out from it.
  std::size_t caller = count_placeholders(sql.substr(0, values));
  InterceptedStatement out;
  out.sql.reserve(sql.size() + quoted->size() + 2 + 8 * (context.placeholder.size() + 2));
  out.sql.append(sql.substr(0, open + 1)).append(*quoted).append(", ").append(sql.substr(open + 1, values - open - 1));

  // The rows end where an ON clause begins. Without this limit the parenthesis in ON CONFLICT (id)
  // would be taken for another row and receive a tenant value.
  const std::size_t on = find_sql_keyword(upper, "ON", values);
  const std::size_t rows_end = on == std::string::npos ? sql.size() : on;
  bool literal = false;
  int depth = 0;
  for (std::size_t i = values; i < rows_end; ++i) {
    const char c = sql[i];
    if (c == '\'') {
      literal = !literal;
    } else if (!literal && c == '(') {
      // Only a parenthesis at depth 0 opens a row; those of nested calls are copied as they are.
      // The opening parenthesis has already been written together with the placeholder, so the
      // loop must go on without copying it again.
      if (depth == 0) {
        out.sql.append("(").append(context.placeholder).append(", ");
        // The position counts both the tenants placed before this row and the caller's binds
        // before it. For two rows of two values it is 0 + 0 = 0 for the first and 1 + 2 = 3 for
        // the second, matching the final order tenant, a, b, tenant, a, b.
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
      // Copies the number behind "$" along with it, so that $12 is counted as one bind and reaches
      // the output whole.
      out.sql.push_back(c);
      while (i + 1 < rows_end && is_digit(sql[i + 1])) out.sql.push_back(sql[++i]);
      continue;
    }
    out.sql.push_back(c);
  }
  if (out.tenant_positions.empty()) return std::unexpected(malformed("no opening parenthesis after VALUES"));
  out.sql.append(sql.substr(rows_end));
  // One copy of the tenant id for each row, because merge_tenant_binds() expects exactly one
  // parameter for each position.
  out.params.assign(out.tenant_positions.size(), core::Value(std::string_view(context.tenant.tenant_id)));
  return out;
}

// Interleaves the tenant's values with the caller's. Positions are indexes into the finished list
// and have to be in ascending order without duplicates. With positions [0, 3] and four caller
// values the result is tenant, p0, p1, tenant, p2, p3. Hints are optional, but when given there
// must be one for each caller value.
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
    // Each round places exactly one value, either the next tenant or the next caller value. As the
    // number of rounds is the sum of both counts, reaching the end means that both lists have been
    // used up completely.
    if (next_tenant < positions.size() && positions[next_tenant] == k) {
      out.values.push_back(statement.params[next_tenant]);
      if (!hints.empty()) out.hints.push_back(tenant_hint);
      ++next_tenant;
      continue;
    }
    // The caller's values have run out while a tenant value is still waiting for a position that
    // will not come. With positions [5] and two values the total is 3, so round 2 ends here.
    // Positions that are repeated or out of order end up here too.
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
  // A multi-tenant model and the context have to name the same column before any SQL is changed.
  // For other models the context's column is accepted as it is.
  if (model.is_multi_tenant() && context_column != model_tenant_column(model)) {
    return std::unexpected(core::NodeError::execution_failed(column_mismatch_message(model, context_column)));
  }
  // A typed placeholder is used only when the model runs natively on PostgreSQL and declares the
  // column as a field, since the type comes from that field. In the remaining cases a plain "?" is
  // enough.
  if (const FieldDef* f = model.field_by_name(context_column); f && model.pg_native()) {
    return model.placeholder_for(f->field_type);
  }
  return std::string_view("?");
}

namespace {

core::NodeError interception_failed(const TenancyError& e) {
  return core::NodeError::execution_failed("tenant interception failed: " + e.display(), e.display());
}

// The shared path behind the three public builders: agree on the column and placeholder, rewrite
// the SQL, then merge the binds. The order matters, because the merge needs the positions that the
// rewrite recorded. An error at any step returns before a statement is built, so the caller never
// receives SQL without its matching values.
std::expected<ScopedNodeStatement, core::NodeError> scoped(const TenantContext& context, std::string_view sql,
                                                           std::span<const core::Value> params,
                                                           std::span<const std::uint8_t> hints,
                                                           const ModelDefinition& model, bool insert_only) {
  auto placeholder = prepare_tenant_injection(model, context.column);
  if (!placeholder) return std::unexpected(std::move(placeholder.error()));
  // Tenants compare exactly, where the database's default collation would not.
  const InterceptionContext ic{context, *placeholder, static_cast<std::uint8_t>(model.dialect()),
                               model.comparison_placeholder(context.column)};
  // An upsert goes straight to the INSERT rewrite, so other kinds of statement fail there as
  // malformed and are not given a predicate.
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
  // No hints are passed, so the resulting statement has an empty hint list and not one filled with
  // defaults.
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
  // When the conflict clause has a guard, it has to be on the column this INSERT fills with the
  // tenant. A guard reported without a column is refused as well. If has_conflict_guard is false,
  // guarded_on is not looked at.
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

// Denies each request whatever the context holds, and leaves a warning with the tenant id so that
// the attempt can be seen in the log.
bool authorize_tenant_bypass(const TenantContext& context) {
  RUDIVIR_LOG(core::LogLevel::Warn, "vuzuvozu.tenancy.bypass",
              "tenant-isolation bypass DENIED (fail-closed); isolation stays enforced", {"tenant_id", context.tenant_id},
              {"decision", "denied"}, {"reason", "no_signed_bypass_authority"});
  return false;
}

}  // namespace rudivir::dudirar_evuvozaz
