/*
 * Turns rule text into tokens, parses them by recursive descent into a tree, and walks that tree
 * against a request. Checking a rule and evaluating it share the same steps up to the finished
 * tree, so both report the same length and syntax errors. Type errors, such as AND over a text,
 * appear during evaluation, once attribute values are known. Nothing is kept between calls, and
 * the first failure ends the work and travels back through std::expected.
 */
#include "enterprise/policy/expression.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/debug_text.h"

namespace rudivir::enterprise {
namespace {

using Kind = PolicyToken::Kind;

EnterpriseError expression_error(std::string detail) {
  return EnterpriseError(EnterpriseError::Kind::PolicyExpression, std::move(detail));
}

// Decodes one UTF-8 scalar at `pos` (the text is valid UTF-8 as it came from a
// string; a stray byte is taken as itself so errors can still name it).
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass the
  // ASCII test below.
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) { len = 1; return b; }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A lead byte whose sequence would run past the end is taken as one byte, so the loop below
  // never reads beyond the view.
  if (n == 1 || pos + n > s.size()) { len = 1; return b; }
  // The shifted mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. Bytes C2 A0 give 2, then (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t c = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  len = n;
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// These tests cover ASCII only and ignore the locale, so an accented letter can stand inside a
// string literal but not in an identifier.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

PolicyToken simple(Kind k) { return PolicyToken{k, {}, 0, 0.0}; }

// ---------------------------------------------------------------------------------
// Tree

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class CmpOp : std::uint8_t { Eq, Ne, Ge, Gt, Le, Lt };

// `action` fills `first` alone; `user.team` fills both. Names are not checked while parsing: an
// unknown one is accepted and resolved in lookup().
struct AttrRef {
  std::string first;
  std::optional<std::string> second;
};
// Operands come from value(), so they are literals or attributes and comparisons do not chain: in
// `a == b == c` the second `==` is reported as an unexpected token.
struct Compare {
  CmpOp op;
  ExprPtr left, right;
};
struct Binary {
  bool is_and;
  ExprPtr left, right;
};
struct Negate {
  ExprPtr operand;
};

// Children sit behind unique_ptr because Expr is still incomplete where the node types are
// declared.
struct Expr {
  std::variant<core::Value, AttrRef, Compare, Binary, Negate> node;
};

// One method per precedence level, loosest first: parse() for OR, and_expr(), unary() for NOT,
// comparison(), value(). `NOT a == 1 AND b OR c` therefore reads as ((NOT (a == 1)) AND b) OR c.
// Each method leaves pos_ just behind what it consumed. The token vector is held by reference and
// must outlive the parser.
class Parser {
 public:
  explicit Parser(const std::vector<PolicyToken>& tokens) : tokens_(tokens) {}

  std::expected<ExprPtr, EnterpriseError> parse() {
    auto left = and_expr();
    if (!left) return left;
    while (peek().kind == Kind::Or) {
      ++pos_;
      auto right = and_expr();
      if (!right) return right;
      // The tree so far becomes the left child, so `a OR b OR c` groups as (a OR b) OR c.
      left = std::make_unique<Expr>(Expr{Binary{false, std::move(*left), std::move(*right)}});
    }
    // Without this check a text such as `a == 1 b` would be accepted with its tail ignored.
    if (peek().kind != Kind::Eof) {
      return std::unexpected(expression_error("unexpected token after expression: " + peek().debug()));
    }
    return left;
  }

 private:
  // Reading past the end yields Eof, so callers can look ahead without a bounds check.
  const PolicyToken& peek() const {
    static const PolicyToken eof = simple(Kind::Eof);
    return pos_ < tokens_.size() ? tokens_[pos_] : eof;
  }

  std::expected<ExprPtr, EnterpriseError> and_expr() {
    auto left = unary();
    if (!left) return left;
    while (peek().kind == Kind::And) {
      ++pos_;
      auto right = unary();
      if (!right) return right;
      left = std::make_unique<Expr>(Expr{Binary{true, std::move(*left), std::move(*right)}});
    }
    return left;
  }

  std::expected<ExprPtr, EnterpriseError> unary() {
    if (peek().kind == Kind::Not) {
      ++pos_;
      // Recursing here lets `NOT NOT a` nest. Each level costs at least four bytes of text, so the
      // length limit in compile() keeps the depth below 256.
      auto inner = unary();
      if (!inner) return inner;
      return std::make_unique<Expr>(Expr{Negate{std::move(*inner)}});
    }
    return comparison();
  }

  std::expected<ExprPtr, EnterpriseError> comparison() {
    auto left = value();
    if (!left) return left;
    std::optional<CmpOp> op;
    switch (peek().kind) {
      case Kind::Eq: op = CmpOp::Eq; break;
      case Kind::Ne: op = CmpOp::Ne; break;
      case Kind::Ge: op = CmpOp::Ge; break;
      case Kind::Gt: op = CmpOp::Gt; break;
      case Kind::Le: op = CmpOp::Le; break;
      case Kind::Lt: op = CmpOp::Lt; break;
      // With no operator the bare value is the result, which lets a boolean attribute stand alone
      // as in `user.active AND env.open`. Its type is checked in eval().
      default: return left;
    }
    ++pos_;
    auto right = value();
    if (!right) return right;
    return std::make_unique<Expr>(Expr{Compare{*op, std::move(*left), std::move(*right)}});
  }

  std::expected<ExprPtr, EnterpriseError> value() {
    // The reference points into the token vector or at the static Eof, so it stays valid while
    // pos_ moves.
    const PolicyToken& t = peek();
    switch (t.kind) {
      case Kind::True: ++pos_; return std::make_unique<Expr>(Expr{core::Value(true)});
      case Kind::False: ++pos_; return std::make_unique<Expr>(Expr{core::Value(false)});
      case Kind::IntLit: ++pos_; return std::make_unique<Expr>(Expr{core::Value(t.integer)});
      case Kind::FloatLit: ++pos_; return std::make_unique<Expr>(Expr{core::Value(t.floating)});
      case Kind::StringLit: ++pos_; return std::make_unique<Expr>(Expr{core::Value(t.text)});
      case Kind::Ident: {
        ++pos_;
        AttrRef ref{t.text, std::nullopt};
        // One dot at most is consumed. In `user.a.b` the second dot stays unread and parse()
        // rejects it. Keywords have token kinds of their own, so `user.true` fails here as well.
        if (peek().kind == Kind::Dot) {
          ++pos_;
          if (peek().kind != Kind::Ident) {
            return std::unexpected(expression_error("expected identifier after '.'"));
          }
          ref.second = peek().text;
          ++pos_;
        }
        return std::make_unique<Expr>(Expr{std::move(ref)});
      }
      // Eof lands here too: `a ==` reports an unexpected Eof in value position.
      default:
        return std::unexpected(expression_error("unexpected token in value position: " + t.debug()));
    }
  }

  const std::vector<PolicyToken>& tokens_;
  std::size_t pos_ = 0;
};

// An unknown name or missing attribute gives a default-constructed Value instead of an error, so a
// rule may mention attributes that a request lacks.
core::Value lookup(const AttrRef& ref, const AccessContext& ctx) {
  if (!ref.second) {
    if (ref.first == "action") return core::Value(ctx.action);
    if (ref.first == "resource") return core::Value(ctx.resource);
    return {};
  }
  const std::string& name = *ref.second;
  if (ref.first == "user") {
    // The field wins over an attribute that is also called user_id. Other names, `roles` included,
    // are looked up in the attribute map.
    if (name == "user_id") return core::Value(ctx.user.user_id);
    const core::Value* v = ctx.user.attributes.get(name);
    return v ? *v : core::Value();
  }
  if (ref.first == "env") {
    const core::Value* v = ctx.environment.get(name);
    return v ? *v : core::Value();
  }
  return {};
}

bool is_number(const core::Value& v) { return v.is_integer() || v.is_float(); }
// The argument must be a number. Integers beyond 2^53 may be rounded, so both callers compare
// integer pairs before coming here.
double as_double(const core::Value& v) {
  return v.is_integer() ? static_cast<double>(v.integer_unchecked()) : v.float_unchecked();
}

// Anything but two numbers gives false, not an error. With a text in x, both `x > 5` and `x <= 5`
// are false, so `NOT x > 5` cannot be swapped for `x <= 5`.
bool ordered(CmpOp op, const core::Value& a, const core::Value& b) {
  if (!is_number(a) || !is_number(b)) return false;
  // Integer pairs stay exact: 9007199254740993 > 9007199254740992 holds here, while as doubles the
  // two would be equal.
  if (a.is_integer() && b.is_integer()) {
    std::int64_t x = a.integer_unchecked(), y = b.integer_unchecked();
    switch (op) {
      case CmpOp::Ge: return x >= y;
      case CmpOp::Gt: return x > y;
      case CmpOp::Le: return x <= y;
      default: return x < y;
    }
  }
  // No tolerance applies here, unlike in equality: 5.00000000001 is both `== 5` and `> 5`.
  double x = as_double(a), y = as_double(b);  // NaN makes every relation false
  switch (op) {
    case CmpOp::Ge: return x >= y;
    case CmpOp::Gt: return x > y;
    case CmpOp::Le: return x <= y;
    default: return x < y;
  }
}

// Returns a Value and not a bool because operands may have any type; evaluate_expression() demands
// a boolean for the whole. The context is only read.
std::expected<core::Value, EnterpriseError> eval(const Expr& e, const AccessContext& ctx) {
  if (const auto* lit = std::get_if<core::Value>(&e.node)) return *lit;
  if (const auto* ref = std::get_if<AttrRef>(&e.node)) return lookup(*ref, ctx);
  if (const auto* cmp = std::get_if<Compare>(&e.node)) {
    auto l = eval(*cmp->left, ctx);
    if (!l) return l;
    auto r = eval(*cmp->right, ctx);
    if (!r) return r;
    switch (cmp->op) {
      case CmpOp::Eq: return core::Value(values_tolerantly_equal(*l, *r));
      case CmpOp::Ne: return core::Value(!values_tolerantly_equal(*l, *r));
      default: return core::Value(ordered(cmp->op, *l, *r));
    }
  }
  if (const auto* bin = std::get_if<Binary>(&e.node)) {
    // Both sides always run: an error on the right is reported even when the left decides.
    auto l = eval(*bin->left, ctx);
    if (!l) return l;
    auto r = eval(*bin->right, ctx);
    if (!r) return r;
    // Nothing is converted to a boolean: `1 AND true` is an error, as is a text operand.
    if (!l->is_bool() || !r->is_bool()) {
      return std::unexpected(expression_error(bin->is_and ? "AND requires boolean operands"
                                                          : "OR requires boolean operands"));
    }
    bool x = l->bool_unchecked(), y = r->bool_unchecked();
    return core::Value(bin->is_and ? (x && y) : (x || y));
  }
  // The other four alternatives have returned by now. A new node type needs its own test above, or
  // std::get throws.
  const auto& neg = std::get<Negate>(e.node);
  auto v = eval(*neg.operand, ctx);
  if (!v) return v;
  if (!v->is_bool()) return std::unexpected(expression_error("NOT requires a boolean operand"));
  return core::Value(!v->bool_unchecked());
}

std::expected<ExprPtr, EnterpriseError> compile(std::string_view text) {
  if (text.empty()) return std::unexpected(expression_error("expression must not be empty"));
  // The size counts bytes, not characters: 1024 pass, 1025 are refused. A text of blanks passes
  // both length checks and fails in the parser, which finds Eof where a value belongs.
  if (text.size() > kMaxExpressionBytes) {
    return std::unexpected(expression_error(fmt::format(
        "expression exceeds maximum length of {} characters (got {})", kMaxExpressionBytes, text.size())));
  }
  auto tokens = tokenize_expression(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // The parser refers to the local token vector, but the tree copies its texts, so it can outlive
  // both the tokens and the rule text.
  return Parser(*tokens).parse();
}

}  // namespace

std::string PolicyToken::debug() const {
  // Indexed by the enumerator's value: this list must keep the order of PolicyToken::Kind.
  static constexpr std::string_view names[] = {"Ident", "StringLit", "IntLit", "FloatLit", "True", "False",
                                               "Dot",   "Eq",        "Ne",     "Ge",       "Gt",   "Le",
                                               "Lt",    "And",       "Or",     "Not",      "Eof"};
  std::string out(names[static_cast<std::size_t>(kind)]);
  switch (kind) {
    case Kind::Ident:
    case Kind::StringLit:
      out += '(';
      core::append_debug_str(out, text);
      out += ')';
      break;
    case Kind::IntLit: out += fmt::format("({})", integer); break;
    case Kind::FloatLit:
      out += '(';
      out += core::Value(floating).debug().substr(6);  // "Float(" stripped: the float text and ')'
      break;
    default: break;
  }
  return out;
}

// Each turn skips blanks, then takes one token or returns an error. Blanks matter only where two
// words or numbers would merge, so `a>=5` is three tokens.
std::expected<std::vector<PolicyToken>, EnterpriseError> tokenize_expression(std::string_view s) {
  std::vector<PolicyToken> out;
  std::size_t i = 0;
  while (true) {
    while (i < s.size()) {
      std::size_t len = 1;
      if (!is_unicode_space(decode_at(s, i, len))) break;
      i += len;
    }
    if (i >= s.size()) break;
    char c = s[i];
    // The zero at the end of the text lets the two-character operators be tested without a bounds
    // check.
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (c) {
      case '!':
        if (next != '=') return std::unexpected(expression_error("expected '!=' but found single '!'"));
        out.push_back(simple(Kind::Ne));
        i += 2;
        continue;
      case '=':
        if (next != '=') return std::unexpected(expression_error("expected '==' but found single '='"));
        out.push_back(simple(Kind::Eq));
        i += 2;
        continue;
      case '<':
      case '>': {
        // The longer operator wins: `>=` is one token, while `> =` gives Gt and then the error for
        // a single '='.
        bool eq = next == '=';
        out.push_back(simple(c == '<' ? (eq ? Kind::Le : Kind::Lt) : (eq ? Kind::Ge : Kind::Gt)));
        i += eq ? 2 : 1;
        continue;
      }
      case '.':
        out.push_back(simple(Kind::Dot));
        ++i;
        continue;
      case '"': {
        // There are no escapes: a backslash is an ordinary character and the next quote ends the
        // literal, so a text cannot contain a double quote. `""` gives an empty text.
        std::size_t end = s.find('"', i + 1);
        if (end == std::string_view::npos) return std::unexpected(expression_error("unterminated string literal"));
        PolicyToken t = simple(Kind::StringLit);
        t.text.assign(s.substr(i + 1, end - i - 1));
        out.push_back(std::move(t));
        i = end + 1;
        continue;
      }
      default: break;
    }
    if (is_digit(c)) {
      std::size_t start = i;
      while (i < s.size() && is_digit(s[i])) ++i;
      bool is_float = false;
      // The dot joins the number only when a digit follows. `1.5` is one FloatLit, `1.` is IntLit
      // and Dot, and `1.2.3` is FloatLit 1.2, Dot, IntLit 3.
      if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
        is_float = true;
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
      }
      std::string_view digits = s.substr(start, i - start);
      if (is_float) {
        PolicyToken t = simple(Kind::FloatLit);
        std::from_chars(digits.data(), digits.data() + digits.size(), t.floating);
        out.push_back(std::move(t));
      } else {
        PolicyToken t = simple(Kind::IntLit);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.integer);
        // The range holds digits alone, so overflow is the one possible failure:
        // 9223372036854775807 passes, one more is refused.
        if (ec != std::errc()) {
          return std::unexpected(expression_error("invalid integer literal: number too large to fit in target type"));
        }
        out.push_back(std::move(t));
      }
      continue;
    }
    if (is_ident_start(c)) {
      std::size_t start = i;
      while (i < s.size() && is_ident_char(s[i])) ++i;
      std::string_view word = s.substr(start, i - start);
      // Keywords match whole words and their exact case. `ANDROID` and `and` are identifiers, so
      // `a and b` tokenizes but fails in the parser.
      if (word == "AND") out.push_back(simple(Kind::And));
      else if (word == "OR") out.push_back(simple(Kind::Or));
      else if (word == "NOT") out.push_back(simple(Kind::Not));
      else if (word == "true") out.push_back(simple(Kind::True));
      else if (word == "false") out.push_back(simple(Kind::False));
      else {
        PolicyToken t = simple(Kind::Ident);
        t.text.assign(word);
        out.push_back(std::move(t));
      }
      continue;
    }
    // Decoding finds the character's full length, so the message shows a whole UTF-8 character and
    // not just its first byte. A minus sign ends up here too.
    std::size_t len = 1;
    decode_at(s, i, len);
    return std::unexpected(expression_error("unexpected character: " + std::string(s.substr(i, len))));
  }
  out.push_back(simple(Kind::Eof));
  return out;
}

// Success covers syntax alone: `5` compiles, yet evaluate_expression() refuses it because the
// result is not a boolean.
std::expected<void, EnterpriseError> compile_expression(std::string_view text) {
  auto tree = compile(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return {};
}

std::expected<bool, EnterpriseError> evaluate_expression(std::string_view text, const AccessContext& context) {
  auto tree = compile(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto v = eval(**tree, context);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_bool()) {
    return std::unexpected(expression_error("expression must evaluate to a boolean, got " + v->debug()));
  }
  return v->bool_unchecked();
}

// A boolean is not a number here, so true never equals 1, while integer 5 equals 5.0. NaN equals
// nothing, itself included.
bool values_tolerantly_equal(const core::Value& a, const core::Value& b) noexcept {
  if (is_number(a) && is_number(b)) {
    if (a.is_integer() && b.is_integer()) return a.integer_unchecked() == b.integer_unchecked();
    return std::fabs(as_double(a) - as_double(b)) < 1e-10;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case core::ValueKind::Null: return true;
    case core::ValueKind::Bool: return a.bool_unchecked() == b.bool_unchecked();
    case core::ValueKind::String: return a.string_unchecked().view() == b.string_unchecked().view();
    // Because these kinds never compare equal, `!=` is true even between two identical arrays.
    default: return false;
  }
}

}  // namespace rudivir::enterprise
