// The filter expression language: a Value tree of `and` / `or` / `not` objects and
// comparisons {field, op, value}, parsed into a FilterExpression and evaluated against
// one record. Regex patterns (linear-time syntax, Unicode \d \w \s) are compiled once and kept in a
// bounded process-wide cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/node.h"
#include "core/value.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace rudivir::nodes {

enum class FilterOp : std::uint8_t { Equals, NotEquals, Contains, Gt, Gte, Lt, Lte, Regex, InList };

// "equals", "not_equals", "contains", "gt", "gte", "lt", "lte", "regex", "in_list".
std::string_view filter_op_name(FilterOp op) noexcept;

struct FilterExpression {
  struct And {
    std::vector<FilterExpression> children;
  };
  struct Or {
    std::vector<FilterExpression> children;
  };
  struct Not {
    std::unique_ptr<FilterExpression> child;
  };
  struct Comparison {
    std::string field;
    FilterOp op;
    core::Value value;
    // Position among the expression's comparisons in pre-order, from 0 (set by the
    // parser), so an evaluator can keep per-comparison data in a flat table.
    std::uint32_t index = 0;
  };

  std::variant<And, Or, Not, Comparison> form;
};

std::expected<FilterExpression, core::NodeError> parse_filter_expression(const core::Value& value);
// The number of comparisons in the expression (one more than the largest `index`).
std::size_t filter_comparison_count(const FilterExpression& expression);
std::expected<FilterOp, core::NodeError> parse_filter_op(std::string_view name);

// True when the record satisfies the expression; only a Regex comparison on a String
// field can fail (a non-String or invalid pattern). Other record representations are
// evaluated in place through evaluate_filter (filter_evaluation.h).
std::expected<bool, core::NodeError> evaluate_filter_expression(const FilterExpression& expression,
                                                                const core::Value& record);

// The equality of comparisons: Integer and Float compare numerically at the top level
// only; nested elements must agree in kind and content. `a` is the record's value.
bool filter_values_equal(const core::Value& a, const core::Value& b);

// A pattern compiled as the filter's regex comparison compiles it (Unicode \d \w \s,
// bounded memory, process-wide cache), or the compiler's refusal.
std::expected<std::shared_ptr<const re2::RE2>, core::NodeError> cached_unicode_pattern(std::string_view pattern);

}  // namespace rudivir::nodes
