/*
 * Implements three nodes that split, reduce or reorder an array passed in the input map. For each
 * node, create reads the config leniently, the constructor hands the parameter lists to
 * LibraryNode, and execute borrows the input array, works on copies and returns a fresh output
 * map. Wrongly typed optional config is ignored at creation, so a setting that an operation needs
 * is reported when execute runs. Failures come back as NodeError values in std::expected. The
 * consumer and the transform pick their work by comparing the operation text exactly, case
 * included.
 */
#include "nodes/data/stream_nodes.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "nodes/data/params.h"

namespace rudivir::nodes::data {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Kind = core::ParamType::Kind;
using Result = std::expected<ValueMap, NodeError>;

// The pointer refers into `inputs`, so it is good only while that map lives. A value that is not
// an array gives null just like an absent one, which is why callers report both as a missing
// input.
const ValueArray* array_input(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  return v ? v->as_array() : nullptr;
}

// Used for both the constructor and metadata(), so a live node and its registry entry declare the
// same parameters; metadata() only strips the descriptions. The other lists below work the same
// way.
std::vector<core::ParamDef> producer_inputs() {
  return {make_param("data", core::ParamType::array_of(Kind::Any), "Array of values to produce", true),
          make_param("batch_size", Kind::Integer, "Items per batch (overrides config default)")};
}
std::vector<core::ParamDef> producer_outputs() {
  return {make_param("items", core::ParamType::array_of(Kind::Any), "Batched output items"),
          make_param("total_count", Kind::Integer, "Total number of input items"),
          make_param("batch_count", Kind::Integer, "Number of batches produced")};
}
// The operation names in this description are repeated in the error at the end of
// StreamConsumerNode::execute; a new operation needs both texts and a branch there.
std::vector<core::ParamDef> consumer_inputs() {
  return {make_param("items", core::ParamType::array_of(Kind::Any), "Array of values to consume", true),
          make_param("operation", Kind::String, "Aggregation operation: collect, count, first, last, sum, flatten", true)};
}
std::vector<core::ParamDef> consumer_outputs() { return {make_param("result", Kind::Any, "Aggregated result")}; }
std::vector<core::ParamDef> transform_inputs() {
  return {make_param("items", core::ParamType::array_of(Kind::Any), "Array of values to transform", true),
          make_param("operation", Kind::String, "Transform operation", true)};
}
std::vector<core::ParamDef> transform_outputs() {
  return {make_param("items", core::ParamType::array_of(Kind::Any), "Transformed items")};
}

ValueMap one(std::string_view name, Value value) {
  ValueMap out;
  out.insert(name, std::move(value));
  return out;
}

// Null covers two cases, an item that is not an object and an object without the name. A member
// that is present but holds null still gives a pointer, so callers can tell it from an absent one.
const Value* member(const Value& item, std::string_view name) {
  const ValueMap* object = item.as_object();
  return object ? object->get(name) : nullptr;
}

// A total order for sorting: keyless, Null, Bytes, Array and Object first (all equal),
// then Bool, then numbers as doubles (NaN after every other number, so the order stays
// strict and deterministic), then strings byte-wise.
int sort_rank(const Value* key) {
  if (!key) return 0;
  switch (key->kind()) {
    case core::ValueKind::Bool: return 1;
    case core::ValueKind::Integer:
    case core::ValueKind::Float: return 2;
    case core::ValueKind::String: return 3;
    default: return 0;
  }
}

// Ranks are compared first, so the unchecked reads below see only the kind they expect, and a null
// pointer, which has rank 0, is never dereferenced. Bool false comes before true. Integers that
// convert to the same double are ties.
bool key_less(const Value* a, const Value* b) {
  const int ra = sort_rank(a), rb = sort_rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 1: return !a->bool_unchecked() && b->bool_unchecked();
    case 2: {
      const double x = number_value(*a), y = number_value(*b);
      // Plain `<` is false both ways for NaN, which would make it equal to every number and break
      // the strict weak ordering std::stable_sort requires. Here 5 comes before NaN, NaN does not
      // come before 5, and two NaNs tie.
      if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
      return x < y;
    }
    case 3: return a->string_unchecked().view() < b->string_unchecked().view();
    default: return false;
  }
}

}  // namespace

// StreamProducerNode

core::NodeMetadata StreamProducerNode::metadata() {
  return library_metadata("StreamProducerNode", "Produce batched output from an input array", "streaming",
                          without_descriptions(producer_inputs()), without_descriptions(producer_outputs()),
                          {"streaming", "producer", "batch"});
}

// A missing or non-integer size becomes 1. Zero and negative sizes are accepted here and refused
// in execute, because the batch_size input may still replace them.
std::expected<std::unique_ptr<core::Node>, NodeError> StreamProducerNode::create(ValueMap config) {
  const Value* size = config.get("batch_size");
  return std::make_unique<StreamProducerNode>(size && size->is_integer() ? size->integer_unchecked() : 1);
}

StreamProducerNode::StreamProducerNode(std::int64_t batch_size)
    : LibraryNode(producer_inputs(), producer_outputs()), batch_size_(batch_size) {}

// An integer batch_size input wins over the configured one, and only the winner is checked: a
// configured 0 does no harm when the input says 4. Empty data is valid and gives no batches and
// both counts 0.
Result StreamProducerNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  const ValueArray* data = array_input(inputs, "data");
  if (!data) return std::unexpected(NodeError::missing_input("data"));
  const Value* size_in = inputs.get("batch_size");
  const std::int64_t size = size_in && size_in->is_integer() ? size_in->integer_unchecked() : batch_size_;
  if (size <= 0) return std::unexpected(NodeError::invalid_input("batch_size", "positive integer", std::to_string(size)));
  ValueArray items;
  // Size 1 passes the values through flat rather than wrapping each in a one-element array: [a, b]
  // stays [a, b], with batch_count 2. Consumers of larger batches get an array of arrays instead.
  if (size == 1) {
    items = *data;
  } else {
    const auto step = static_cast<std::uint64_t>(size);
    // Rounds up to the number of batches: 7 items in batches of 3 give (7 + 2) / 3 = 3. The sum is
    // unsigned, so even the largest signed size does not overflow with it.
    items.reserve((data->size() + step - 1) / step);
    // Both the step and the batch end are capped by what is left, so the last batch may be short
    // and a huge size cannot push i past the end. With 7 items and size 3, i takes 0, 3 and 6, and
    // the batches hold 3, 3 and 1 items.
    for (std::size_t i = 0; i < data->size(); i += static_cast<std::size_t>(std::min<std::uint64_t>(step, data->size() - i)))
      items.emplace_back(ValueArray(data->begin() + static_cast<std::ptrdiff_t>(i),
                                    data->begin() + static_cast<std::ptrdiff_t>(i + std::min<std::uint64_t>(step, data->size() - i))));
  }
  ValueMap out;
  // The count has to be read before `items` is moved into the output below.
  out.insert("batch_count", Value(items.size()));
  out.insert("total_count", Value(data->size()));
  out.insert("items", Value(std::move(items)));
  return out;
}

// StreamConsumerNode

core::NodeMetadata StreamConsumerNode::metadata() {
  return library_metadata("StreamConsumerNode", "Consume a stream of items with aggregation operations", "streaming",
                          without_descriptions(consumer_inputs()), without_descriptions(consumer_outputs()),
                          {"streaming", "consumer", "aggregate"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> StreamConsumerNode::create(ValueMap) {
  return std::make_unique<StreamConsumerNode>();
}

StreamConsumerNode::StreamConsumerNode() : LibraryNode(consumer_inputs(), consumer_outputs()) {}

// Operations on an empty array succeed: collect and flatten give an empty array, count gives 0,
// sum gives integer 0, and first and last give a default Value.
Result StreamConsumerNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  const ValueArray* items = array_input(inputs, "items");
  if (!items) return std::unexpected(NodeError::missing_input("items"));
  auto operation = text_of(inputs.get("operation"));
  if (!operation) return std::unexpected(NodeError::missing_input("operation"));
  const std::string& op = *operation;
  if (op == "collect") return one("result", Value(*items));
  if (op == "count") return one("result", Value(items->size()));
  if (op == "first") return one("result", items->empty() ? Value() : items->front());
  if (op == "last") return one("result", items->empty() ? Value() : items->back());
  // Integers and floats are totalled apart, so a purely integer input stays exact (modulo 2^64)
  // and yields an integer. One float anywhere makes the result a float: [1, 2.5, 3] gives 4 and
  // 2.5, then 6.5. The first element of another kind fails the whole sum and is named by its
  // index.
  if (op == "sum") {
    std::uint64_t int_total = 0;  // wraps like a two's-complement 64-bit total
    double float_total = 0.0;
    bool any_float = false;
    for (std::size_t i = 0; i < items->size(); ++i) {
      const Value& v = (*items)[i];
      if (v.is_integer()) {
        // The addition is done unsigned because signed overflow is undefined behaviour; the
        // largest int64 plus 1 comes out as the smallest.
        int_total += static_cast<std::uint64_t>(v.integer_unchecked());
      } else if (v.is_float()) {
        float_total += v.float_unchecked();
        any_float = true;
      } else {
        return std::unexpected(
            NodeError::invalid_input("items[" + std::to_string(i) + "]", "numeric (Integer or Float)", v.debug()));
      }
    }
    const auto total = static_cast<std::int64_t>(int_total);
    return one("result", any_float ? Value(float_total + static_cast<double>(total)) : Value(total));
  }
  // Opens one level only and keeps the order; elements that are not arrays pass through. [[1, 2],
  // 3, [[4]]] becomes [1, 2, 3, [4]].
  if (op == "flatten") {
    ValueArray out;
    for (const Value& v : *items) {
      if (const ValueArray* inner = v.as_array()) out.insert(out.end(), inner->begin(), inner->end());
      else out.push_back(v);
    }
    return one("result", Value(std::move(out)));
  }
  return std::unexpected(NodeError::invalid_input("operation", "one of: collect, count, first, last, sum, flatten", op));
}

// StreamTransformNode

core::NodeMetadata StreamTransformNode::metadata() {
  return library_metadata("StreamTransformNode", "Transform stream items with map, filter, and reordering operations",
                          "streaming", without_descriptions(transform_inputs()), without_descriptions(transform_outputs()),
                          {"streaming", "transform", "filter", "map"});
}

// Never fails: settings of the wrong type, and a negative count, are left unset. Execute then
// refuses take or skip without a count, while a bad `ascending` silently keeps the default of
// true.
std::expected<std::unique_ptr<core::Node>, NodeError> StreamTransformNode::create(ValueMap config) {
  Config c;
  c.field = text_of(config.get("field"));
  c.expression = text_of(config.get("expression"));
  if (const Value* v = config.get("value")) c.value = *v;
  if (const Value* v = config.get("count"); v && v->is_integer() && v->integer_unchecked() >= 0)
    c.count = static_cast<std::uint64_t>(v->integer_unchecked());
  if (const Value* v = config.get("ascending"); v && v->is_bool()) c.ascending = v->bool_unchecked();
  return std::make_unique<StreamTransformNode>(std::move(c));
}

StreamTransformNode::StreamTransformNode(Config config)
    : LibraryNode(transform_inputs(), transform_outputs()), config_(std::move(config)) {}

// The configuration is checked only in the branch that uses it, so one node can serve several
// operations as long as each finds its own settings.
Result StreamTransformNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  const ValueArray* items = array_input(inputs, "items");
  if (!items) return std::unexpected(NodeError::missing_input("items"));
  auto operation = text_of(inputs.get("operation"));
  if (!operation) return std::unexpected(NodeError::missing_input("operation"));
  const std::string& op = *operation;
  auto no_field = [] { return std::unexpected(NodeError::invalid_input("field", "field name in config", "none")); };
  auto no_count = [] { return std::unexpected(NodeError::invalid_input("count", "count in config", "none")); };
  ValueArray out;
  if (op == "map_field") {
    // `expression` is not evaluated; it is a second place to give the field name, used only when
    // `field` is unset.
    const std::optional<std::string>& name = config_.field ? config_.field : config_.expression;
    if (!name) return no_field();
    out.reserve(items->size());
    for (const Value& item : *items) {
      // Items without the member still yield a default Value, so output and input keep the same
      // length and positions.
      const Value* m = member(item, *name);
      out.push_back(m ? *m : Value());
    }
  } else if (op == "filter_field") {
    if (!config_.field) return no_field();
    if (!config_.value) return std::unexpected(NodeError::invalid_input("value", "filter value in config", "none"));
    // Stands in for a missing member, so a configured null value keeps the items that lack the
    // field as well as those holding null in it.
    const Value null;
    for (const Value& item : *items) {
      const Value* m = member(item, *config_.field);
      if ((m ? *m : null) == *config_.value) out.push_back(item);
    }
  } else if (op == "take" || op == "skip") {
    if (!config_.count) return no_count();
    // Clamped before any iterator arithmetic, which must not go past the end. With 3 items and a
    // count of 5, take returns all 3 and skip returns none.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*config_.count, items->size()));
    if (op == "take") out.assign(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(n));
    else out.assign(items->begin() + static_cast<std::ptrdiff_t>(n), items->end());
  } else if (op == "reverse") {
    out.assign(items->rbegin(), items->rend());
  } else if (op == "unique") {
    // Items count as duplicates when their debug text is the same; the first one is kept, in its
    // original place.
    std::set<std::string> seen;
    for (const Value& item : *items)
      if (seen.insert(item.debug()).second) out.push_back(item);
  } else if (op == "sort") {
    // Sorts positions rather than values, so an item is copied once, at the end. Without a
    // configured field the item itself is the key.
    std::vector<std::size_t> order(items->size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](std::size_t i) -> const Value* {
      return config_.field ? member((*items)[i], *config_.field) : &(*items)[i];
    };
    // Descending swaps the arguments instead of reversing the result, so items with equal keys
    // keep their input order in both directions. Keys 3, absent, 1 give absent, 1, 3 ascending and
    // 3, 1, absent descending.
    if (config_.ascending)
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_less(key(a), key(b)); });
    else
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_less(key(b), key(a)); });
    out.reserve(order.size());
    for (std::size_t i : order) out.push_back((*items)[i]);
  } else {
    return std::unexpected(
        NodeError::invalid_input("operation", "one of: map_field, filter_field, take, skip, reverse, unique, sort", op));
  }
  return one("items", Value(std::move(out)));
}

}  // namespace rudivir::nodes::data
