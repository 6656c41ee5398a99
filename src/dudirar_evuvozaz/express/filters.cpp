// Filter conditions of list, count, aggregates and the bulk writes, as a filter object.
#include <fmt/format.h>

#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/identifier.h"

namespace rudivir::dudirar_evuvozaz {

namespace {

// Eq has no case of its own and falls to the default; the conversion below normally writes it as a
// bare value instead of an operator object.
std::string_view operator_key(FilterOp op) noexcept {
  switch (op) {
    case FilterOp::Ne: return "$ne";
    case FilterOp::Gt: return "$gt";
    case FilterOp::Gte: return "$gte";
    case FilterOp::Lt: return "$lt";
    case FilterOp::Lte: return "$lte";
    case FilterOp::Like: return "$like";
    case FilterOp::In: return "$in";
    case FilterOp::IsNull: return "$null";
    default: return "$eq";
  }
}

std::string op_label(const FilterCondition& c) {
  if (c.op == FilterOp::IsNull) return fmt::format("IsNull({})", c.is_null ? "true" : "false");
  return std::string(filter_op_name(c.op));
}

// The operand's shape follows the operator: a boolean for IsNull, an array for In, the first value
// for the rest. front() needs a non-empty list, which the conversion checks before it calls this.
core::Value operand(const FilterCondition& c) {
  if (c.op == FilterOp::IsNull) return core::Value(c.is_null);
  if (c.op == FilterOp::In) return core::Value(core::ValueArray(c.values));
  return c.values.front();
}

}  // namespace

// Builds one entry per column. For age >= 18 followed by age < 65, merging gives {"age": {"$gte":
// 18, "$lt": 65}}, while without merging the second replaces the first and leaves {"age": {"$lt":
// 65}}.
std::expected<core::Value, VuzuvozuError> filter_conditions_to_filter(std::span<const FilterCondition> conditions,
                                                                      bool merge_repeated) {
  core::ValueMap out;
  for (const auto& c : conditions) {
    if (c.op != FilterOp::IsNull) {
      if (c.values.empty()) {
        return std::unexpected(VuzuvozuError::invalid_filter(fmt::format(
            "filter condition on column ({}) uses operator {} but carries no value; a value-less condition would be "
            "silently dropped from the query",
            classified_fingerprint(c.column), op_label(c))));
      }
      // In lists are scanned too, so a single null among otherwise good values refuses the whole
      // filter.
      for (const auto& v : c.values) {
        if (!v.is_null()) continue;
        return std::unexpected(VuzuvozuError::invalid_filter(fmt::format(
            "filter condition on column ({}) uses operator {} against a bare null; a bare comparison against NULL is "
            "never true in SQL, so the condition would match no rows. Use FilterOp::IsNull(true) for IS NULL or "
            "IsNull(false) for IS NOT NULL",
            classified_fingerprint(c.column), op_label(c))));
      }
    }
    // Points into out, so a merge below edits the stored entry in place.
    core::Value* existing = out.get(c.column);
    if (!merge_repeated || !existing) {
      if (c.op == FilterOp::Eq) {
        out.insert(c.column, c.values.front());
      } else {
        core::ValueMap entry;
        entry.insert(operator_key(c.op), operand(c));
        out.insert(c.column, core::Value(std::move(entry)));
      }
      continue;
    }
    // A repeated column of a bulk write: both conditions hold, or the filter is refused.
    if (!existing->is_object()) {
      // Equality was stored as a bare value and has to become an operator object before another
      // operator can join it: 5 followed by > 3 ends as {"$eq": 5, "$gt": 3}.
      core::ValueMap entry;
      entry.insert("$eq", *existing);
      *existing = core::Value(std::move(entry));
    }
    core::ValueMap& ops = *existing->as_object();
    const std::string_view key = operator_key(c.op);
    core::Value value = operand(c);
    if (const core::Value* same = ops.get(key)) {
      // The same condition given twice adds nothing and is accepted; = 5 together with = 6 on one
      // column is refused.
      if (*same == value) continue;
      return std::unexpected(VuzuvozuError::invalid_filter(fmt::format(
          "filter names column ({}) twice with operator {} and different operands; both cannot be kept in one "
          "condition and neither is dropped silently",
          classified_fingerprint(c.column), op_label(c))));
    }
    ops.insert(key, std::move(value));
  }
  return core::Value(std::move(out));
}

namespace express_detail {

// A null pointer means no filter at all and gives an empty optional, whereas an empty list gives a
// present but empty filter object. Callers can tell the two apart.
Result<std::optional<core::Value>> filter_object(const std::vector<FilterCondition>* filters) {
  if (!filters) return std::optional<core::Value>();
  // Conditions on one column all hold; none is dropped silently.
  EX_TRY(filter, filter_conditions_to_filter(*filters, true));
  return std::optional<core::Value>(std::move(filter));
}

}  // namespace express_detail
}  // namespace rudivir::dudirar_evuvozaz
