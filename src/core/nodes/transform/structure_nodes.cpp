/*
 * Picks, reorders and copies parts of structured values. Each node first checks its required
 * inputs and returns the first error found, then builds a new value and leaves the source as it
 * was. The array operations share one helper that returns a bare value, which the node then wraps
 * in a result map. The path-based nodes both rely on value_at_path for the lookup.
 */
#include "core/nodes/transform/structure_nodes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/nodes/internal/inputs.h"
#include "core/nodes/internal/value_text.h"
#include "core/value_path.h"

namespace rudivir::core::nodes {
namespace {

using internal::NodeResult;

constexpr std::string_view kArrayOperations =
    "one of: length, reverse, flatten, first, last, unique, sort, filter_null, slice";

// Checks "array" before "operation", so a call lacking both reports the array. Operation names are
// compared exactly, and inputs that only slice uses are read only in its branch.
NodeResult<Value> array_operation(const ValueMap& inputs) {
  auto array = internal::require_array(inputs, "array");
  if (!array) return std::unexpected(std::move(array.error()));
  auto op = internal::require_string(inputs, "operation");
  if (!op) return std::unexpected(std::move(op.error()));
  const ValueArray& items = **array;
  const std::string_view o = *op;

  if (o == "length") return Value(static_cast<std::int64_t>(items.size()));
  // An empty array gives a default Value here and for "last", not an error; front() and back() on
  // an empty vector would be undefined.
  if (o == "first") return items.empty() ? Value() : items.front();
  if (o == "last") return items.empty() ? Value() : items.back();
  if (o == "reverse") return Value(ValueArray(items.rbegin(), items.rend()));
  if (o == "flatten") {
    ValueArray out;
    out.reserve(items.size());
    for (const Value& item : items) {
      // Opens one level only: [1, [2, [3]]] becomes [1, 2, [3]].
      if (const ValueArray* inner = item.as_array()) {
        out.insert(out.end(), inner->begin(), inner->end());
      } else {
        out.push_back(item);
      }
    }
    return Value(std::move(out));
  }
  if (o == "unique") {
    // Elements are the same when their display texts are: 1, 1.0 and "1" all stay.
    std::unordered_set<std::string> seen;
    ValueArray out;
    for (const Value& item : items) {
      // insert reports false for a text already seen, so the first of several equal elements stays
      // and the original order is kept.
      if (seen.insert(internal::value_display(item)).second) out.push_back(item);
    }
    return Value(std::move(out));
  }
  if (o == "sort") {
    ValueArray out = items;
    // A stable sort keeps elements that compare equal in their input order. The comparison must be
    // a consistent total order across mixed kinds, since std::stable_sort has no defined result
    // otherwise.
    std::stable_sort(out.begin(), out.end(), [](const Value& a, const Value& b) {
      return internal::value_total_compare(a, b) < 0;
    });
    return Value(std::move(out));
  }
  if (o == "filter_null") {
    ValueArray out;
    for (const Value& item : items) {
      if (!item.is_null()) out.push_back(item);
    }
    return Value(std::move(out));
  }
  if (o == "slice") {
    auto start = internal::require_integer(inputs, "start");
    if (!start) return std::unexpected(std::move(start.error()));
    std::uint64_t end = items.size();
    // "end" is optional, and one that is not an integer is ignored, so the slice then runs to the
    // last element.
    if (const Value* e = inputs.get("end"); e != nullptr && e->is_integer()) {
      // A negative end becomes a huge unsigned number, and min brings it down to the array size:
      // with 5 items, -1 means 5. It does not count back from the end.
      end = std::min<std::uint64_t>(static_cast<std::uint64_t>(e->integer_unchecked()), end);
    }
    const auto begin = static_cast<std::uint64_t>(*start);
    // This test also protects the iterator arithmetic below, since past it begin < end <= size
    // holds. A negative start turns into a huge number and gives an empty array. With 4 items,
    // start 1 and end 9, end becomes 4 and three elements are returned.
    if (begin >= end) return Value::empty_array();
    return Value(ValueArray(items.begin() + static_cast<std::ptrdiff_t>(begin),
                            items.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return internal::unknown_operation(kArrayOperations, o);
}

}  // namespace

std::expected<ValueMap, NodeError> ArrayOperationsNode::execute(const ExecutionContext& /*ctx*/,
                                                                ValueMap inputs) const {
  auto result = array_operation(inputs);
  if (!result) return std::unexpected(std::move(result.error()));
  return internal::result_map(std::move(*result));
}

std::expected<ValueMap, NodeError> JSONTransformNode::execute(const ExecutionContext& /*ctx*/,
                                                              ValueMap inputs) const {
  auto data = internal::require(inputs, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto expression = internal::require_string(inputs, "expression");
  if (!expression) return std::unexpected(std::move(expression.error()));
  return internal::result_map(value_at_path(**data, *expression));
}

std::expected<ValueMap, NodeError> DataMapperNode::execute(const ExecutionContext& /*ctx*/,
                                                           ValueMap inputs) const {
  auto data = internal::require(inputs, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto mapping = internal::require_object(inputs, "mapping");
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  ValueMap result;
  for (const auto& [source, target] : **mapping) {
    // A single target that is not text fails the whole node, and the entries already mapped are
    // dropped with the local result.
    const SharedText* key = target.as_string();
    if (key == nullptr) {
      return internal::wrong_kind("mapping", "string value for target path", target);
    }
    const Value& found = value_at_path(**data, source.view());
    // A null at the source path leaves the target key out, so the output may have fewer keys than
    // the mapping.
    if (!found.is_null()) result.insert(*key, found);
  }
  // The mapped object is passed on as one value; its keys are not spread over the node's outputs.
  // An empty mapping gives an empty object.
  return internal::result_map(Value(std::move(result)));
}

}  // namespace rudivir::core::nodes
