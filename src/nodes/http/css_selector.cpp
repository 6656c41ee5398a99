/*
 * Parses CSS selector text and tests the result against elements of a Gumbo parse tree. Parser
 * reads left to right with one cursor and returns either the comma-separated selectors or a
 * message; a single bad selector fails the whole list. Matching runs the other way: it starts with
 * the last compound on the candidate element and follows the combinators leftwards through parents
 * and earlier siblings. Tag and attribute names are lower-cased on both sides, while ids, classes
 * and attribute values compare with their case.
 */
#include "nodes/http/css_selector.h"
#include "core/unicode_case.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "nodes/http/http_support.h"

namespace rudivir::nodes::css {
namespace {

// Bytes from 0x80 up count as name characters, so UTF-8 names pass through byte by byte. The cast
// matters because isalnum is undefined for negative char values.
bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '_' || u >= 0x80;
}

// Good for one pass: list() moves the cursor through the text and nothing resets it. The parse
// methods expect the cursor at the start of their construct and leave it just behind on success.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Empty text and a trailing comma both fail, because parse_complex needs at least one compound
  // after the start and after a comma.
  std::expected<std::vector<Complex>, std::string> list() {
    std::vector<Complex> out;
    for (;;) {
      skip_space();
      auto complex = parse_complex();
      if (!complex) return std::unexpected(std::move(complex.error()));
      out.push_back(std::move(*complex));
      skip_space();
      if (at_end()) return out;
      if (peek() != ',') return std::unexpected(error("unexpected character"));
      ++pos_;
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_space() {
    while (!at_end() && std::isspace(static_cast<unsigned char>(peek()))) ++pos_;
  }
  // Positions are zero-based byte offsets. At the end of the text there is no character to quote,
  // so "unexpected character" is reworded as "unexpected end".
  std::string error(std::string_view what) const {
    if (at_end()) return fmt::format("{} at end of selector", what == "unexpected character" ? "unexpected end" : what);
    return fmt::format("{} '{}' at position {}", what, text_[pos_], pos_);
  }

  // An empty result means that no name starts here; callers turn it into their own error.
  std::string name() {
    const std::size_t start = pos_;
    if (!at_end() && peek() == '\\') {
      // escapes are not supported; refuse rather than mis-read
      return {};
    }
    while (!at_end() && is_name_char(peek())) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // Keeps one combinator fewer than compounds, with combinators[i] standing between compounds[i]
  // and compounds[i + 1]; matches_from indexes by this rule.
  std::expected<Complex, std::string> parse_complex() {
    Complex out;
    auto first = parse_compound();
    if (!first) return std::unexpected(std::move(first.error()));
    out.compounds.push_back(std::move(*first));
    for (;;) {
      const std::size_t before = pos_;
      skip_space();
      // White space is a combinator only if no other one follows. In "a > b" the space is skipped
      // and `>` replaces the default ' ', while "a b" keeps it. Without either, as in "a*", the
      // text is refused.
      const bool spaced = pos_ > before;
      if (at_end() || peek() == ',') return out;
      char combinator = ' ';
      if (peek() == '>' || peek() == '+' || peek() == '~') {
        combinator = peek();
        ++pos_;
        skip_space();
      } else if (!spaced) {
        return std::unexpected(error("unexpected character"));
      }
      auto next = parse_compound();
      if (!next) return std::unexpected(std::move(next.error()));
      // Recorded only once the next compound has parsed, so "a >" fails with an error and leaves
      // no dangling combinator.
      out.combinators.push_back(combinator);
      out.compounds.push_back(std::move(*next));
    }
  }

  std::expected<Compound, std::string> parse_compound() {
    Compound out;
    // Tells "*" from nothing at all: both leave `out` empty, but the first matches any element and
    // the second is an error.
    bool any = false;
    if (!at_end() && peek() == '*') {
      ++pos_;
      any = true;
    } else if (!at_end() && is_name_char(peek())) {
      out.tag = core::ascii_to_lower(name());
      any = true;
    }
    while (!at_end()) {
      const char c = peek();
      if (c == '#' || c == '.') {
        ++pos_;
        std::string n = name();
        if (n.empty()) return std::unexpected(error("expected a name"));
        (c == '#' ? out.ids : out.classes).push_back(std::move(n));
      } else if (c == '[') {
        ++pos_;
        auto test = parse_attribute();
        if (!test) return std::unexpected(std::move(test.error()));
        out.attributes.push_back(std::move(*test));
      } else if (c == ':') {
        ++pos_;
        auto pseudo = parse_pseudo();
        if (!pseudo) return std::unexpected(std::move(pseudo.error()));
        out.pseudos.push_back(std::move(*pseudo));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return std::unexpected(error("expected a selector"));
    return out;
  }

  std::expected<AttributeTest, std::string> parse_attribute() {
    skip_space();
    // The name is lower-cased here because attribute() compares it with lower-cased names from the
    // tree.
    AttributeTest test{AttributeTest::Op::Exists, core::ascii_to_lower(name()), {}};
    if (test.name.empty()) return std::unexpected(error("expected an attribute name"));
    skip_space();
    if (at_end()) return std::unexpected(error("unclosed attribute selector"));
    if (peek() == ']') {
      ++pos_;
      return test;
    }
    const char c = peek();
    if (c == '=') {
      test.op = AttributeTest::Op::Equals;
      ++pos_;
    } else if (std::string_view("~|^$*").find(c) != std::string_view::npos && pos_ + 1 < text_.size() &&
               text_[pos_ + 1] == '=') {
      // Both characters of the operator were checked above, so the last case can only be `*=`.
      test.op = c == '~'   ? AttributeTest::Op::Includes
                : c == '|' ? AttributeTest::Op::DashMatch
                : c == '^' ? AttributeTest::Op::Prefix
                : c == '$' ? AttributeTest::Op::Suffix
                           : AttributeTest::Op::Substring;
      pos_ += 2;
    } else {
      return std::unexpected(error("unexpected character"));
    }
    skip_space();
    if (at_end()) return std::unexpected(error("expected an attribute value"));
    if (peek() == '"' || peek() == '\'') {
      const char quote = peek();
      // A quoted value is taken as it stands up to the next quote of the same kind; a backslash in
      // it has no special meaning.
      const std::size_t close = text_.find(quote, pos_ + 1);
      if (close == std::string_view::npos) return std::unexpected(error("unclosed string"));
      test.value = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else {
      // An unquoted value must be made of name characters: `[width=10]` works, but `[width=1.5]`
      // stops at the dot and needs quotes.
      test.value = name();
      if (test.value.empty()) return std::unexpected(error("expected an attribute value"));
    }
    skip_space();
    if (at_end() || peek() != ']') return std::unexpected(error("unclosed attribute selector"));
    ++pos_;
    return test;
  }

  // The colon is already consumed. `:not` takes a single compound, so `:not(.a.b)` parses, while
  // `:not(a b)` and `:not(a, b)` fail at the missing ')'.
  std::expected<Pseudo, std::string> parse_pseudo() {
    const std::string n = core::ascii_to_lower(name());
    if (n == "first-child") return Pseudo{Pseudo::Kind::FirstChild};
    if (n == "last-child") return Pseudo{Pseudo::Kind::LastChild};
    if (n == "only-child") return Pseudo{Pseudo::Kind::OnlyChild};
    if (n == "empty") return Pseudo{Pseudo::Kind::Empty};
    if (n == "nth-child" || n == "not") {
      if (at_end() || peek() != '(') return std::unexpected(error("expected '('"));
      ++pos_;
      skip_space();
      Pseudo p{n == "not" ? Pseudo::Kind::Not : Pseudo::Kind::NthChild};
      if (p.kind == Pseudo::Kind::Not) {
        auto inner = parse_compound();
        if (!inner) return std::unexpected(std::move(inner.error()));
        // A Compound holds Pseudos and a Pseudo can hold a Compound, so the inner one sits behind
        // a pointer; copies of the Pseudo share it.
        p.negated = std::make_shared<Compound>(std::move(*inner));
      } else {
        const std::size_t close = text_.find(')', pos_);
        if (close == std::string_view::npos) return std::unexpected(error("unclosed ':nth-child('"));
        auto ab = parse_an_plus_b(text_.substr(pos_, close - pos_));
        if (!ab) return std::unexpected(fmt::format("invalid :nth-child argument at position {}", pos_));
        std::tie(p.a, p.b) = *ab;
        // Stops on the ')' and not behind it, because the check shared with `:not` consumes it.
        pos_ = close;
      }
      skip_space();
      if (at_end() || peek() != ')') return std::unexpected(error("expected ')'"));
      ++pos_;
      return p;
    }
    return std::unexpected(fmt::format("unsupported pseudo-class ':{}'", n));
  }

  // Returns the pair (a, b) of "an+b". "2n + 1" loses its spaces, splits at the n into "2" and
  // "+1", and gives (2, 1); "-n+3" gives (-1, 3), and "5" gives (0, 5).
  static std::optional<std::pair<std::int64_t, std::int64_t>> parse_an_plus_b(std::string_view raw) {
    std::string s;
    for (char c : raw) {
      if (!std::isspace(static_cast<unsigned char>(c))) s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // The keywords come before the search for 'n', since "even" contains one and would be split
    // there.
    if (s == "odd") return std::pair<std::int64_t, std::int64_t>{2, 1};
    if (s == "even") return std::pair<std::int64_t, std::int64_t>{2, 0};
    const auto number = [](std::string_view t) -> std::optional<std::int64_t> {
      if (t.empty()) return std::nullopt;
      if (t.front() == '+') t.remove_prefix(1);
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The limit on the size of a and b keeps the subtraction in matches_pseudo far from
      // overflow.
      if (ec != std::errc() || p != t.data() + t.size() || v > 1'000'000'000 || v < -1'000'000'000) return std::nullopt;
      return v;
    };
    const std::size_t n = s.find('n');
    if (n == std::string::npos) {
      auto b = number(s);
      if (!b) return std::nullopt;
      return std::pair<std::int64_t, std::int64_t>{0, *b};
    }
    const std::string_view a_text = std::string_view(s).substr(0, n);
    std::int64_t a;
    if (a_text.empty() || a_text == "+") a = 1;
    else if (a_text == "-") a = -1;
    else if (auto v = number(a_text)) a = *v;
    else return std::nullopt;
    const std::string_view rest = std::string_view(s).substr(n + 1);
    if (rest.empty()) return std::pair<std::int64_t, std::int64_t>{a, 0};
    if (rest.front() != '+' && rest.front() != '-') return std::nullopt;
    auto b = number(rest.front() == '+' ? rest.substr(1) : rest);
    // from_chars would read the minus in "n+-3" as part of the number, so this sign pair is
    // refused explicitly.
    if (!b || (rest.front() == '+' && rest.size() > 1 && rest[1] == '-')) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{a, *b};
  }

  // A view only: the selector text must outlive the parser. The parsed names and values are copied
  // into strings.
  std::string_view text_;
  std::size_t pos_ = 0;
};

// `node` must be an element, as the union member for elements is read unchecked, and `name` must
// be lower case. Null means the attribute is absent; the returned text belongs to the Gumbo tree.
const char* attribute(const GumboNode* node, std::string_view name) {
  const GumboVector& attrs = node->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (core::ascii_to_lower(a->name) == name) return a->value;
  }
  return nullptr;
}

// Compares whole words: "btn btn-big" contains "btn" but not "big". An empty `word` matches
// nothing, because empty runs are not compared.
bool has_word(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) ++i;
    std::size_t j = i;
    while (j < list.size() && !std::isspace(static_cast<unsigned char>(list[j]))) ++j;
    if (j > i && list.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

bool is_element(const GumboNode* n) { return n != nullptr && n->type == GUMBO_NODE_ELEMENT; }

// Element siblings: index among them (1-based) and their count.
std::pair<std::size_t, std::size_t> element_position(const GumboNode* node) {
  const GumboNode* parent = node->parent;
  // A node without a parent counts as an only child. The document is accepted as a parent so that
  // the root element gets a position too.
  if (parent == nullptr || (parent->type != GUMBO_NODE_ELEMENT && parent->type != GUMBO_NODE_DOCUMENT)) return {1, 1};
  const GumboVector& children = parent->type == GUMBO_NODE_ELEMENT ? parent->v.element.children : parent->v.document.children;
  std::size_t index = 0, count = 0;
  // Text and comments are not counted: in a list of text, `li`, text, `li`, the second `li` gets
  // {2, 2}.
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* c = static_cast<const GumboNode*>(children.data[i]);
    if (!is_element(c)) continue;
    ++count;
    if (c == node) index = count;
  }
  return {index, count};
}

// Declared early because matches_pseudo and matches_compound call each other through `:not`.
bool matches_compound(const Compound& c, const GumboNode* node);

bool matches_pseudo(const Pseudo& p, const GumboNode* node) {
  switch (p.kind) {
    case Pseudo::Kind::FirstChild: return element_position(node).first == 1;
    case Pseudo::Kind::LastChild: {
      auto [i, n] = element_position(node);
      return i == n;
    }
    case Pseudo::Kind::OnlyChild: return element_position(node).second == 1;
    case Pseudo::Kind::Empty: {
      // Comments are the only children allowed, so even white space between the tags makes an
      // element not empty.
      const GumboVector& children = node->v.element.children;
      for (unsigned i = 0; i < children.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(children.data[i]);
        if (c->type != GUMBO_NODE_COMMENT) return false;
      }
      return true;
    }
    case Pseudo::Kind::NthChild: {
      const auto i = static_cast<std::int64_t>(element_position(node).first);
      // Handled apart because a is the divisor below.
      if (p.a == 0) return i == p.b;
      // Looks for a k >= 0 with i = a*k + b. For 2n+1 and i = 3, diff is 2 and k is 1, a match.
      // For -n+3, i = 2 gives diff -1 and k = 1, while i = 4 gives k = -1 and fails.
      const std::int64_t diff = i - p.b;
      return diff % p.a == 0 && diff / p.a >= 0;
    }
    case Pseudo::Kind::Not: return !matches_compound(*p.negated, node);
  }
  return false;
}

bool matches_compound(const Compound& c, const GumboNode* node) {
  // This has to come first, since the tests below read fields that only an element node has.
  if (!is_element(node)) return false;
  if (!c.tag.empty() && tag_name(node) != c.tag) return false;
  for (const std::string& id : c.ids) {
    const char* v = attribute(node, "id");
    if (v == nullptr || id != v) return false;
  }
  for (const std::string& cls : c.classes) {
    const char* v = attribute(node, "class");
    if (v == nullptr || !has_word(v, cls)) return false;
  }
  for (const AttributeTest& t : c.attributes) {
    const char* raw = attribute(node, t.name);
    if (raw == nullptr) return false;
    const std::string_view v(raw);
    bool ok = true;
    switch (t.op) {
      case AttributeTest::Op::Exists: break;
      case AttributeTest::Op::Equals: ok = v == t.value; break;
      case AttributeTest::Op::Includes: ok = has_word(v, t.value); break;
      // `[lang|=en]` accepts "en" and "en-US" but not "english".
      case AttributeTest::Op::DashMatch: ok = v == t.value || v.starts_with(t.value + "-"); break;
      // Any text starts with, ends with and contains the empty string, so an empty value is ruled
      // out in this case and the next two.
      case AttributeTest::Op::Prefix: ok = !t.value.empty() && v.starts_with(t.value); break;
      case AttributeTest::Op::Suffix: ok = !t.value.empty() && v.ends_with(t.value); break;
      case AttributeTest::Op::Substring: ok = !t.value.empty() && v.find(t.value) != std::string_view::npos; break;
    }
    if (!ok) return false;
  }
  return std::all_of(c.pseudos.begin(), c.pseudos.end(), [&](const Pseudo& p) { return matches_pseudo(p, node); });
}

const GumboNode* previous_element(const GumboNode* node) {
  const GumboNode* parent = node->parent;
  if (parent == nullptr) return nullptr;
  const GumboVector& children = parent->type == GUMBO_NODE_ELEMENT ? parent->v.element.children : parent->v.document.children;
  // The test compares before it decrements, so the unsigned index visits the siblings from i - 1
  // down to 0 without wrapping.
  for (std::size_t i = node->index_within_parent; i-- > 0;) {
    const auto* c = static_cast<const GumboNode*>(children.data[i]);
    if (is_element(c)) return c;
  }
  return nullptr;
}

// Right-to-left matching with backtracking over ancestors and siblings.
bool matches_from(const Complex& s, std::size_t index, const GumboNode* node) {
  // Compounds 0 to `index` must match with `node` as the last of them. Each recursive call lowers
  // `index` by one, so call depth is bounded by the number of compounds.
  if (!matches_compound(s.compounds[index], node)) return false;
  if (index == 0) return true;
  const char combinator = s.combinators[index - 1];
  switch (combinator) {
    case '>': return is_element(node->parent) && matches_from(s, index - 1, node->parent);
    case ' ':
      // The nearest fitting ancestor is not enough. In "div > p span" the closest `p` may lack a
      // `div` parent while one further up has it, so the search goes on after a failed attempt.
      for (const GumboNode* p = node->parent; is_element(p); p = p->parent) {
        if (matches_from(s, index - 1, p)) return true;
      }
      return false;
    case '+': {
      const GumboNode* prev = previous_element(node);
      return prev != nullptr && matches_from(s, index - 1, prev);
    }
    case '~':
      for (const GumboNode* prev = previous_element(node); prev != nullptr; prev = previous_element(prev)) {
        if (matches_from(s, index - 1, prev)) return true;
      }
      return false;
  }
  return false;
}

}  // namespace

std::string tag_name(const GumboNode* node) {
  const GumboElement& e = node->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // A copy, because the Gumbo call trims the piece in place: `<my-tag a="1">` becomes "my-tag".
  // The piece points into the parsed source text, which must still be alive here.
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return core::ascii_to_lower(std::string_view(piece.data, piece.length));
}

std::expected<SelectorList, std::string> SelectorList::parse(std::string_view text) {
  auto parsed = Parser(text).list();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  SelectorList out;
  out.selectors_ = std::move(*parsed);
  return out;
}

bool SelectorList::matches(const GumboInternalNode* element) const {
  const GumboNode* node = element;
  // parse_complex puts at least one compound into a selector, so size() - 1 cannot wrap. A list
  // without selectors matches nothing.
  return std::any_of(selectors_.begin(), selectors_.end(),
                     [&](const Complex& s) { return matches_from(s, s.compounds.size() - 1, node); });
}

}  // namespace rudivir::nodes::css
