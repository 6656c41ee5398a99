// The string containers of the text library: term sets and term-to-column maps
// that are looked up by string_view without building a string per lookup.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace rudivir::ml {

struct TermHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view term) const noexcept { return std::hash<std::string_view>{}(term); }
};

using TermSet = std::unordered_set<std::string, TermHash, std::equal_to<>>;
// A term's column in the matrices a vectoriser produces.
using Vocabulary = std::unordered_map<std::string, std::size_t, TermHash, std::equal_to<>>;

}  // namespace rudivir::ml
