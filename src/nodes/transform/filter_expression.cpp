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

namespace rudivir::nodes {

using core::NodeError;
using core::Value;
using core::ValueKind;

namespace {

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

// Same kind and same scalar content; for containers, the same size (the elements are
// compared by the caller).
bool shallow_equal(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return *a.as_bool() == *b.as_bool();
    case ValueKind::Integer: return *a.as_integer() == *b.as_integer();
    case ValueKind::Float: return *a.as_float() == *b.as_float();
    case ValueKind::String: return a.as_string()->view() == b.as_string()->view();
    case ValueKind::Bytes: return *a.as_bytes() == *b.as_bytes();
    case ValueKind::Array: return a.as_array()->size() == b.as_array()->size();
    case ValueKind::Object: return a.as_object()->size() == b.as_object()->size();
  }
  return false;
}

// Same kind and content, no numeric step between Integer and Float; walks nested
// values with an explicit stack, so any depth is safe.
bool strict_equal(const Value& a, const Value& b) {
  if (!shallow_equal(a, b)) return false;
  if (!a.is_array() && !a.is_object()) return true;  // scalars need no walk
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!shallow_equal(*x, *y)) return false;
    if (const auto* xs = x->as_array()) {
      const auto& ys = *y->as_array();
      for (std::size_t i = 0; i < xs->size(); ++i) pending.emplace_back(&(*xs)[i], &ys[i]);
    } else if (const auto* xm = x->as_object()) {
      for (auto i = xm->begin(), j = y->as_object()->begin(); i != xm->end(); ++i, ++j) {
        if (i->first.view() != j->first.view()) return false;
        pending.emplace_back(&i->second, &j->second);
      }
    }
  }
  return true;
}

std::optional<double> as_number(const Value& v) noexcept {
  if (auto i = v.as_integer()) return static_cast<double>(*i);
  if (auto f = v.as_float()) return *f;
  return std::nullopt;
}

const Value* resolve_field(const Value& record, std::string_view field) {
  const Value* current = &record;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = field.find('.', start);
    std::string_view segment =
        field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const core::ValueMap* object = current->as_object();
    if (object == nullptr) return nullptr;
    current = object->get(segment);
    if (current == nullptr) return nullptr;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

constexpr std::int64_t kPatternMemoryBudget = 10 << 20;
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
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (next == 'Q') {  // literal text up to \E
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
    if (c == '(') out.max_depth = std::max(out.max_depth, ++depth);
    if (c == ')' && depth > 0) --depth;
    out.text.push_back(c);
  }
  return out;
}

using CompiledPattern = std::variant<std::shared_ptr<const re2::RE2>, std::string>;

CompiledPattern compile_pattern(std::string_view pattern) {
  PreparedPattern prepared = prepare_pattern(pattern);
  if (prepared.max_depth > kPatternNestingLimit) {
    return "pattern nesting exceeds the limit of " + std::to_string(kPatternNestingLimit);
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemoryBudget);
  auto re = std::make_shared<const re2::RE2>(prepared.text, options);
  if (!re->ok()) return re->error();
  return re;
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

std::expected<std::shared_ptr<const re2::RE2>, NodeError> shared_compiled_pattern(std::string_view pattern);

// The pattern stays alive in the thread's slot until the thread asks for another one,
// so the pointer is good for the match that follows.
std::expected<const re2::RE2*, NodeError> compiled_pattern(std::string_view pattern) {
  // A filter applies one pattern to many records: the thread's last pattern is served
  // without taking the process-wide lock.
  thread_local std::string last_pattern;
  thread_local std::shared_ptr<const re2::RE2> last_compiled;
  if (last_compiled && pattern == last_pattern) return last_compiled.get();
  auto found = shared_compiled_pattern(pattern);
  if (!found) return std::unexpected(std::move(found.error()));
  last_pattern.assign(pattern);
  last_compiled = std::move(*found);
  return last_compiled.get();
}

std::expected<std::shared_ptr<const re2::RE2>, NodeError> shared_compiled_pattern(std::string_view pattern) {
  RegexCache& cache = filter_regex_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(pattern);
  if (it == cache.entries.end()) {
    if (cache.entries.size() >= kPatternCacheCapacity) cache.entries.erase(cache.entries.begin());
    it = cache.entries.emplace(std::string(pattern), compile_pattern(pattern)).first;
  }
  if (const auto* error = std::get_if<std::string>(&it->second)) {
    return std::unexpected(NodeError::invalid_input("expression.value", "valid regex pattern",
                                                    "invalid regex: " + *error));
  }
  return std::get<std::shared_ptr<const re2::RE2>>(it->second);
}

std::expected<bool, NodeError> compare(const FilterExpression::Comparison& c, const Value& record) {
  const Value* actual = resolve_field(record, c.field);
  if (actual == nullptr) return false;
  const Value& a = *actual;
  const Value& e = c.value;
  switch (c.op) {
    case FilterOp::Equals: return filter_values_equal(a, e);
    case FilterOp::NotEquals: return !filter_values_equal(a, e);
    case FilterOp::Contains: {
      if (const auto* items = a.as_array()) {
        for (const Value& item : *items) {
          if (filter_values_equal(item, e)) return true;
        }
        return false;
      }
      auto hay = a.as_str();
      auto needle = e.as_str();
      return hay && needle && hay->find(*needle) != std::string_view::npos;
    }
    case FilterOp::Gt:
    case FilterOp::Gte:
    case FilterOp::Lt:
    case FilterOp::Lte: {
      auto x = as_number(a);
      auto y = as_number(e);
      if (!x || !y) return false;  // NaN compares false below
      switch (c.op) {
        case FilterOp::Gt: return *x > *y;
        case FilterOp::Gte: return *x >= *y;
        case FilterOp::Lt: return *x < *y;
        default: return *x <= *y;
      }
    }
    case FilterOp::Regex: {
      auto text = a.as_str();
      if (!text) return false;
      auto pattern = e.as_str();
      if (!pattern) {
        return std::unexpected(NodeError::invalid_input("expression.value", "string regex pattern",
                                                        std::string(e.kind_name())));
      }
      auto re = compiled_pattern(*pattern);
      if (!re) return std::unexpected(std::move(re.error()));
      return re2::RE2::PartialMatch(re2::StringPiece(text->data(), text->size()), **re);
    }
    case FilterOp::InList: {
      const auto* items = e.as_array();
      if (items == nullptr) return false;
      for (const Value& item : *items) {
        if (filter_values_equal(a, item)) return true;
      }
      return false;
    }
  }
  return false;
}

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

std::expected<FilterExpression, NodeError> parse_filter_expression(const Value& value) {
  return parse_at(value, 0);
}

namespace {

std::expected<FilterExpression, NodeError> parse_at(const Value& value, std::size_t depth) {
  const core::ValueMap* object = value.as_object();
  if (object == nullptr) {
    return std::unexpected(NodeError::invalid_input("expression", "object with filter expression",
                                                    std::string(value.kind_name())));
  }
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

bool filter_values_equal(const Value& a, const Value& b) {
  bool a_number = a.is_integer() || a.is_float();
  bool b_number = b.is_integer() || b.is_float();
  if (a_number && b_number && a.kind() != b.kind()) return *as_number(a) == *as_number(b);
  return strict_equal(a, b);
}

std::expected<bool, NodeError> evaluate_filter_expression(const FilterExpression& expression,
                                                          const Value& record) {
  return std::visit(
      [&](const auto& form) -> std::expected<bool, NodeError> {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, FilterExpression::And>) {
          for (const FilterExpression& child : form.children) {
            auto r = evaluate_filter_expression(child, record);
            if (!r || !*r) return r;
          }
          return true;
        } else if constexpr (std::is_same_v<Form, FilterExpression::Or>) {
          for (const FilterExpression& child : form.children) {
            auto r = evaluate_filter_expression(child, record);
            if (!r || *r) return r;
          }
          return false;
        } else if constexpr (std::is_same_v<Form, FilterExpression::Not>) {
          auto r = evaluate_filter_expression(*form.child, record);
          if (!r) return r;
          return !*r;
        } else {
          return compare(form, record);
        }
      },
      expression.form);
}

std::expected<std::shared_ptr<const re2::RE2>, NodeError> cached_unicode_pattern(std::string_view pattern) {
  return shared_compiled_pattern(pattern);
}

}  // namespace rudivir::nodes
