/*
 * Parses a Value tree into a FilterExpression and evaluates it against one record, with regular
 * expressions compiled by RE2. Parsing recurses between parse_at and parse_list; comparisons are
 * numbered once the tree is complete, because the pattern memo uses those numbers as slots. A
 * pattern is rewritten for Unicode classes, checked for nesting, compiled, and kept in a
 * mutex-guarded cache, refusals included. Two shortcuts avoid that lock on a hit: the thread's
 * last pattern and the memo built for one expression.
 */
#include "nodes/transform/filter_expression.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

#include "core/string_hash.h"
#include "nodes/transform/filter_evaluation.h"

namespace rudivir::nodes {

using core::NodeError;
using core::Value;
using core::ValueKind;

namespace {

// Entries follow the order of the FilterOp enumerators, because filter_op_name uses the
// enumerator's number as an index: Regex is 7 and finds "regex" at position 7.
constexpr std::array<std::pair<std::string_view, FilterOp>, 9> kOps{{
    {"equals", FilterOp::Equals},
    {"not_equals", FilterOp::NotEquals},
    {"contains", FilterOp::Contains},
    {"gt", FilterOp::Gt},
    {"gte", FilterOp::Gte},
    {"lt", FilterOp::Lt},
    {"lte", FilterOp::Lte},
    {"regex", FilterOp::Regex},
    {"in_list", FilterOp::InList},
}};

// Parsing, evaluation and destruction recurse per level; expressions deeper than any
// real filter are refused so that a hostile tree cannot exhaust the stack.
constexpr std::size_t kMaxExpressionDepth = 512;

std::expected<FilterExpression, NodeError> parse_at(const Value& value, std::size_t depth);

// Stops at the first item that fails. `depth` is already the children's level, so it is passed on
// unchanged. An empty array is accepted; evaluation then gives true for `and` and false for `or`.
std::expected<std::vector<FilterExpression>, NodeError> parse_list(const Value& list,
                                                                   std::string_view name,
                                                                   std::size_t depth) {
  const core::ValueArray* items = list.as_array();
  if (items == nullptr) {
    return std::unexpected(NodeError::invalid_input(std::string(name), "array of filter expressions",
                                                    std::string(list.kind_name())));
  }
  std::vector<FilterExpression> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto parsed = parse_at(item, depth);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.push_back(std::move(*parsed));
  }
  return out;
}

constexpr std::int64_t kPatternMemoryBudget = 10 << 20;
// 250 nested groups pass; 251 are refused before RE2 parses them.
constexpr int kPatternNestingLimit = 250;
constexpr std::size_t kPatternCacheCapacity = 4096;

// RE2's \d, \w and \s are ASCII-only; patterns here treat them as Unicode classes, so
// they are rewritten before compiling. Inside a bracket class only the positive forms
// can be spelled as property lists; \D, \W and \S keep their ASCII meaning there.
// Also finds the deepest group nesting.
struct PreparedPattern {
  std::string text;
  int max_depth = 0;
};

// Copies the pattern from left to right, replacing the class escapes. Outside brackets a property
// list gets brackets of its own, so `\d+` becomes `[\p{Nd}]+`; inside, it is spliced in, so
// `[\d_]` becomes `[\p{Nd}_]`. Syntax errors stay in the text for RE2 to report.
PreparedPattern prepare_pattern(std::string_view pattern) {
  constexpr std::string_view kDigit = "\\p{Nd}";
  constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
  constexpr std::string_view kSpace = "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}";
  PreparedPattern out;
  out.text.reserve(pattern.size() + 16);
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // Consuming the escaped character here keeps `\(` out of the depth count and stops `\]` from
    // ending a class.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (next == 'Q') {  // literal text up to \E
        // The copy runs from the backslash through \E, or to the end of the pattern when there is
        // no \E, so parentheses in the literal are not counted. `i` is left on the last copied
        // character because the loop adds one.
        const std::size_t stop = pattern.find("\\E", i + 1);
        const std::size_t until = stop == std::string_view::npos ? pattern.size() : stop + 2;
        out.text.append(pattern.substr(i - 1, until - (i - 1)));
        i = until - 1;
        continue;
      }
      std::string_view positive;
      bool negated = false;
      switch (next) {
        case 'd': positive = kDigit; break;
        case 'w': positive = kWord; break;
        case 's': positive = kSpace; break;
        case 'D': positive = kDigit; negated = true; break;
        case 'W': positive = kWord; negated = true; break;
        case 'S': positive = kSpace; negated = true; break;
        default: break;
      }
      // In brackets, \W and \S would need the complement of several properties, which cannot be
      // spelled as list members, so they pass through like unrelated escapes. \D concerns a single
      // property, so `[\D]` becomes `[\P{Nd}]`.
      if (positive.empty() || (in_class && negated && next != 'D')) {
        out.text.push_back('\\');
        out.text.push_back(next);
      } else if (in_class) {
        out.text.append(negated ? "\\P{Nd}" : positive);
      } else {
        out.text.append(negated ? "[^" : "[");
        out.text.append(positive);
        out.text.push_back(']');
      }
      continue;
    }
    if (in_class) {
      // Copying the named class whole keeps its `]` from clearing in_class too early: in
      // `[[:alpha:]\d]` the \d is still inside. Without a closing `:]` the `[` is copied as an
      // ordinary member.
      if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {  // [:alpha:]
        const std::size_t close = pattern.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out.text.append(pattern.substr(i, close + 2 - i));
          i = close + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out.text.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.text.push_back(c);
      // A ']' right after the opening (or after '^') is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.text.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.text.push_back(pattern[++i]);
      continue;
    }
    // For `(a(b))(c)` the depth runs 1, 2, 1, 0, 1, 0 and the maximum stays 2.
    if (c == '(') out.max_depth = std::max(out.max_depth, ++depth);
    if (c == ')' && depth > 0) --depth;
    out.text.push_back(c);
  }
  return out;
}

}  // namespace

// A compiled pattern, and its plain-text form when it has one: a pattern of text alone,
// perhaps anchored by "^" or "$" at its ends, is searched as text, with the same answers
// as the engine (without multi-line mode "^" and "$" are the ends of the text) and
// without its per-search overhead.
struct FilterCompiledPattern {
  struct PlainText {
    std::string text;
    bool at_start = false;
    bool at_end = false;
  };

  FilterCompiledPattern(const std::string& prepared, const re2::RE2::Options& options) : re(prepared, options) {}

  // Empty plain text matches any subject unless both anchors are set, when just the empty subject
  // matches. The engine call requests no submatches, since only the yes or no is needed.
  bool search(std::string_view subject) const {
    if (plain) {
      const std::string& t = plain->text;
      if (plain->at_start && plain->at_end) return subject == t;
      if (plain->at_start) return subject.starts_with(t);
      if (plain->at_end) return subject.ends_with(t);
      return subject.find(t) != std::string_view::npos;
    }
    return re.Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(), re2::RE2::UNANCHORED,
                    nullptr, 0);
  }

  re2::RE2 re;
  std::optional<PlainText> plain;
};

namespace {

// Strips at most one anchor from each end, then gives up if a syntax character remains. `^abc$`
// yields abc with both flags set; `\$` loses its `$`, but the leftover backslash returns nullopt,
// so the escaped dollar goes to the engine.
std::optional<FilterCompiledPattern::PlainText> plain_text_of(std::string_view pattern) {
  FilterCompiledPattern::PlainText out;
  if (pattern.starts_with('^')) {
    out.at_start = true;
    pattern.remove_prefix(1);
  }
  if (pattern.ends_with('$')) {
    out.at_end = true;
    pattern.remove_suffix(1);
  }
  constexpr std::string_view kSyntax = "\\.^$|?*+()[]{}";
  for (char c : pattern) {
    if (kSyntax.find(c) != std::string_view::npos) return std::nullopt;
  }
  out.text.assign(pattern);
  return out;
}

using CompiledPattern = std::variant<std::shared_ptr<const FilterCompiledPattern>, std::string>;

// Errors come back as plain text, so the cache can store a refusal beside compiled patterns. The
// nesting check precedes the RE2 constructor because the constructor already parses the pattern.
CompiledPattern compile_pattern(std::string_view pattern) {
  PreparedPattern prepared = prepare_pattern(pattern);
  if (prepared.max_depth > kPatternNestingLimit) {
    return "pattern nesting exceeds the limit of " + std::to_string(kPatternNestingLimit);
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemoryBudget);
  auto compiled = std::make_shared<FilterCompiledPattern>(prepared.text, options);
  if (!compiled->re.ok()) return compiled->re.error();
  // Derived from the caller's pattern, and only after RE2 has accepted it, so text the engine
  // refuses is not searched as plain text.
  compiled->plain = plain_text_of(pattern);
  return compiled;
}

// Pattern text -> compiled pattern or the compiler's error text. Bounded: when full,
// an entry is dropped; a pattern in use is kept alive by its holder, not by the cache.
struct RegexCache {
  std::mutex mutex;
  std::unordered_map<std::string, CompiledPattern, core::StringHash, std::equal_to<>> entries;
};

RegexCache& filter_regex_cache() {
  static RegexCache* cache = new RegexCache();  // never destroyed: used until process exit
  return *cache;
}

std::expected<std::shared_ptr<const FilterCompiledPattern>, NodeError> shared_compiled_pattern(
    std::string_view pattern);

// The pattern stays alive in the thread's slot until the thread asks for another one,
// so the pointer is good for the match that follows.
std::expected<const FilterCompiledPattern*, NodeError> compiled_pattern(std::string_view pattern) {
  // A filter applies one pattern to many records: the thread's last pattern is served
  // without taking the process-wide lock.
  thread_local std::string last_pattern;
  thread_local std::shared_ptr<const FilterCompiledPattern> last_compiled;
  // The null check matters for an empty pattern: last_pattern starts out empty and would compare
  // equal before anything was compiled.
  if (last_compiled && pattern == last_pattern) return last_compiled.get();
  auto found = shared_compiled_pattern(pattern);
  if (!found) return std::unexpected(std::move(found.error()));
  // Both slots change only on success, so a refused pattern leaves the previous pair usable and
  // goes to the shared cache again next time.
  last_pattern.assign(pattern);
  last_compiled = std::move(*found);
  return last_compiled.get();
}

// Lookup and compilation happen under one lock, so threads asking for the same new pattern do not
// compile it twice, but other callers wait meanwhile. The returned shared_ptr is a copy, which
// keeps the pattern alive after eviction.
std::expected<std::shared_ptr<const FilterCompiledPattern>, NodeError> shared_compiled_pattern(
    std::string_view pattern) {
  RegexCache& cache = filter_regex_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(pattern);
  if (it == cache.entries.end()) {
    // Evicting before inserting keeps the map within 4096 entries. begin() is whatever the hash
    // order puts first, not the oldest or least used entry.
    if (cache.entries.size() >= kPatternCacheCapacity) cache.entries.erase(cache.entries.begin());
    it = cache.entries.emplace(std::string(pattern), compile_pattern(pattern)).first;
  }
  if (const auto* error = std::get_if<std::string>(&it->second)) {
    return std::unexpected(NodeError::invalid_input("expression.value", "valid regex pattern",
                                                    "invalid regex: " + *error));
  }
  return std::get<std::shared_ptr<const FilterCompiledPattern>>(it->second);
}

// Values read in place: a Value cannot change or go away while a filter reads it, so a
// handle is a plain pointer.
class ValueRecordAccess {
 public:
  using Ref = const Value*;
  using Held = const Value*;

  static Ref ref(Held held) noexcept { return held; }
  static Held hold(Ref ref) noexcept { return ref; }
  static FieldPathSegments path(const FilterExpression::Comparison& c) noexcept {
    return FieldPathSegments(c.field);
  }
  // A non-object gives null, so paths do not index arrays: `tags.0` counts as absent when `tags`
  // holds an array.
  static Ref member(Ref value, std::string_view key) noexcept {
    const core::ValueMap* object = value->as_object();
    return object == nullptr ? nullptr : object->get(key);
  }
  static Ref member_named(Ref value, std::string_view key) noexcept { return member(value, key); }
  static ValueKind kind(Ref value) noexcept { return value->kind(); }
  // This and the readers below do not check the kind; the evaluator calls them after kind() has
  // settled it.
  static bool boolean(Ref value) noexcept { return value->bool_unchecked(); }
  static std::int64_t integer(Ref value) noexcept { return value->integer_unchecked(); }
  static double floating(Ref value) noexcept { return value->float_unchecked(); }
  static std::string_view text(Ref value) noexcept { return value->string_unchecked().view(); }
  static std::string_view bytes(Ref value) noexcept { return value->bytes_unchecked().chars(); }
  static std::size_t length(Ref value) noexcept {
    return value->is_array() ? value->array_unchecked().size() : value->object_unchecked().size();
  }
  // The null past the end is what stops the evaluator's Contains loop, which counts up without
  // asking for the length.
  static Ref element(Ref value, std::size_t i) noexcept {
    const core::ValueArray& items = value->array_unchecked();
    return i < items.size() ? &items[i] : nullptr;
  }
};

}  // namespace

std::string_view filter_op_name(FilterOp op) noexcept {
  return kOps[static_cast<std::size_t>(op)].first;
}

std::expected<FilterOp, NodeError> parse_filter_op(std::string_view name) {
  for (const auto& [text, op] : kOps) {
    if (text == name) return op;
  }
  return std::unexpected(NodeError::invalid_input(
      "expression.op", "one of: equals, not_equals, contains, gt, gte, lt, lte, regex, in_list",
      std::string(name)));
}

// Numbering waits for the complete tree so that it follows pre-order: in an `or` of A, `not` B and
// C, the comparisons get 0, 1 and 2.
std::expected<FilterExpression, NodeError> parse_filter_expression(const Value& value) {
  auto parsed = parse_at(value, 0);
  if (parsed) {
    std::uint32_t next = 0;
    for_each_filter_comparison(*parsed, [&](FilterExpression::Comparison& c) { c.index = next++; });
  }
  return parsed;
}

std::size_t filter_comparison_count(const FilterExpression& expression) {
  std::size_t count = 0;
  for_each_filter_comparison(expression, [&](const FilterExpression::Comparison&) { ++count; });
  return count;
}

namespace {

// The first key found decides the form, in the order `and`, `or`, `not`, `field`; an object with
// both `and` and `field` is parsed as an `and` and the rest is ignored.
std::expected<FilterExpression, NodeError> parse_at(const Value& value, std::size_t depth) {
  const core::ValueMap* object = value.as_object();
  if (object == nullptr) {
    return std::unexpected(NodeError::invalid_input("expression", "object with filter expression",
                                                    std::string(value.kind_name())));
  }
  // The root has depth 0, so a comparison under 511 `not` objects is accepted and one under 512 is
  // refused.
  if (depth >= kMaxExpressionDepth) {
    return std::unexpected(NodeError::invalid_input(
        "expression", "a filter expression nested at most 512 levels deep", "deeper nesting"));
  }
  ++depth;
  if (const Value* list = object->get("and")) {
    auto children = parse_list(*list, "expression.and", depth);
    if (!children) return std::unexpected(std::move(children.error()));
    return FilterExpression{FilterExpression::And{std::move(*children)}};
  }
  if (const Value* list = object->get("or")) {
    auto children = parse_list(*list, "expression.or", depth);
    if (!children) return std::unexpected(std::move(children.error()));
    return FilterExpression{FilterExpression::Or{std::move(*children)}};
  }
  if (const Value* inner = object->get("not")) {
    auto child = parse_at(*inner, depth);
    if (!child) return std::unexpected(std::move(child.error()));
    return FilterExpression{
        FilterExpression::Not{std::make_unique<FilterExpression>(std::move(*child))}};
  }
  const Value* field = object->get("field");
  if (field != nullptr && field->is_string()) {
    const Value* op = object->get("op");
    if (op == nullptr || !op->is_string()) {
      return std::unexpected(NodeError::invalid_input(
          "expression.op", "string operator name",
          op == nullptr ? std::string("missing") : std::string(op->kind_name())));
    }
    auto parsed_op = parse_filter_op(*op->as_str());
    if (!parsed_op) return std::unexpected(std::move(parsed_op.error()));
    // The value's kind is not matched against the operator here: `regex` with a number parses, and
    // evaluation reports the error once the field holds a String.
    const Value* expected = object->get("value");
    if (expected == nullptr) return std::unexpected(NodeError::missing_input("expression.value"));
    return FilterExpression{
        FilterExpression::Comparison{field->as_string()->str(), *parsed_op, *expected}};
  }
  return std::unexpected(NodeError::invalid_input(
      "expression.field", "string field name",
      field == nullptr ? std::string("missing") : std::string(field->kind_name())));
}

}  // namespace

// 1 equals 1.0, but [1] and [1.0] differ, because nested elements go through the strict
// comparison.
bool filter_values_equal(const Value& a, const Value& b) {
  ValueRecordAccess access;
  return filter_internal::values_equal(access, &a, b);
}

// A comparison on an absent field is false even for `not_equals`, whereas a `not` around `equals`
// is true for the same record. ValueRecordAccess has no patterns(), so regex comparisons go
// through filter_regex_search.
std::expected<bool, NodeError> evaluate_filter_expression(const FilterExpression& expression,
                                                          const Value& record) {
  ValueRecordAccess access;
  return evaluate_filter(expression, access, &record);
}

std::expected<bool, NodeError> filter_regex_search(std::string_view pattern, std::string_view text) {
  auto compiled = compiled_pattern(pattern);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return (*compiled)->search(text);
}

// Slots start null, one per comparison; the parser's indices run from 0 to the count minus 1, so
// they fit.
FilterPatternMemo::FilterPatternMemo(const FilterExpression& expression)
    : compiled_(filter_comparison_count(expression)) {}

FilterPatternMemo::~FilterPatternMemo() = default;

// `c` must belong to the expression given to the constructor, as its index is used without a
// bounds check. Slots are filled without a lock, so threads sharing one memo must synchronise. A
// refused pattern leaves its slot null, and the next call asks the shared cache again.
std::expected<bool, NodeError> FilterPatternMemo::search(const FilterExpression::Comparison& c,
                                                         std::string_view text) {
  std::shared_ptr<const FilterCompiledPattern>& slot = compiled_[c.index];
  if (!slot) {
    auto found = shared_compiled_pattern(c.value.string_unchecked().view());
    if (!found) return std::unexpected(std::move(found.error()));
    slot = std::move(*found);
  }
  return slot->search(text);
}

std::expected<std::shared_ptr<const re2::RE2>, NodeError> cached_unicode_pattern(std::string_view pattern) {
  auto found = shared_compiled_pattern(pattern);
  if (!found) return std::unexpected(std::move(found.error()));
  // Read before `found` is moved from. The result points at the `re` member but shares ownership
  // of the whole FilterCompiledPattern, so the regex lives as long as the caller holds it.
  const FilterCompiledPattern* compiled = found->get();
  return std::shared_ptr<const re2::RE2>(std::move(*found), &compiled->re);
}

}  // namespace rudivir::nodes
