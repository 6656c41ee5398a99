/*
 * Cuts the `items` array in place and hands that same array on as `results`, with the kept length
 * as `count`. A missing or non-array `items` is an error, whereas an unusable limit falls back to
 * the default.
 */
#include "core/nodes/async/loop_node.h"

#include <algorithm>
#include <utility>

#include "core/nodes/internal/value_text.h"

namespace rudivir::core::nodes {

std::expected<ValueMap, NodeError> LoopNode::execute(const ExecutionContext& /*ctx*/,
                                                     ValueMap inputs) const {
  Value* items = inputs.get("items");
  if (items == nullptr) return std::unexpected(NodeError::missing_input("items"));
  ValueArray* array = items->as_array();
  if (array == nullptr) {
    return std::unexpected(
        NodeError::invalid_input("items", "array", internal::value_display(*items)));
  }
  std::int64_t limit = kDefaultMaxIterations;
  if (const Value* v = inputs.get("max_iterations"); v != nullptr && v->is_integer()) {
    limit = v->integer_unchecked();
  }
  std::size_t take = array->size();
  // With 250 items and no limit, min(250, 100) keeps 100; a limit of 0 keeps none, and -1 skips
  // the cut.
  if (limit >= 0) take = std::min(take, static_cast<std::size_t>(limit));
  // The inputs are ours: move the kept items instead of copying them.
  array->resize(take);
  ValueMap out;
  out.insert(std::string_view("count"), Value(static_cast<std::int64_t>(take)));
  // `array` points into `*items`, so the resize has to come before this move.
  out.insert(std::string_view("results"), std::move(*items));
  return out;
}

}  // namespace rudivir::core::nodes
