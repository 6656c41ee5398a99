// A small CSS selector engine over gumbo's HTML tree: selector lists of compound
// selectors (type, *, #id, .class, attribute tests, :first-child, :last-child,
// :only-child, :nth-child(an+b), :empty, :not(compound)) joined by the descendant,
// child, next-sibling and subsequent-sibling combinators.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;

namespace rudivir::nodes::css {

struct Compound;

struct AttributeTest {
  enum class Op : std::uint8_t { Exists, Equals, Includes, DashMatch, Prefix, Suffix, Substring } op;
  std::string name;  // lower case
  std::string value;
};

struct Pseudo {
  enum class Kind : std::uint8_t { FirstChild, LastChild, OnlyChild, NthChild, Empty, Not } kind;
  std::int64_t a = 0, b = 0;          // NthChild
  std::shared_ptr<Compound> negated;  // Not
};

struct Compound {
  std::string tag;  // lower case; empty for any
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<AttributeTest> attributes;
  std::vector<Pseudo> pseudos;
};

// One complex selector: compounds right to left with the combinator that joins each
// to the one on its left (' ', '>', '+', '~').
struct Complex {
  std::vector<Compound> compounds;    // leftmost first
  std::vector<char> combinators;      // combinators[i] joins compounds[i] and compounds[i + 1]
};

// An element's tag name in lower case (unknown tags from their source text).
std::string tag_name(const GumboInternalNode* element);

class SelectorList {
 public:
  static std::expected<SelectorList, std::string> parse(std::string_view text);
  bool matches(const GumboInternalNode* element) const;

 private:
  std::vector<Complex> selectors_;
};

}  // namespace rudivir::nodes::css
