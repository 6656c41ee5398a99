/*
 * Renders spaces and their values as debug text, and unwraps the Discrete kind for callers that
 * need a plain number. Both append_text methods dispatch on the variant and add to one
 * caller-owned string, which nested tuples and dicts pass down recursively. The discrete accessors
 * use that text to say what they found instead.
 */
#include "rl/space.h"

#include "core/debug_text.h"
#include "core/float_format.h"

namespace rudivir::rl {
namespace {

// Merges several lambdas into one overload set for std::visit. With no generic fallback among
// them, a new alternative in the variant fails to compile until it gets its own lambda.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Writes one dimension and recurses for the next. The cursor `at` is shared by all levels, so the
// innermost brackets consume the row-major data in sequence: shape {2, 2} with data 1, 2, 3, 4
// gives [[1.0, 2.0], [3.0, 4.0]].
void append_array_level(std::string& out, const FloatArray& array, std::size_t dim, std::size_t& at) {
  out += '[';
  const std::size_t extent = dim < array.shape.size() ? array.shape[dim] : 0;
  for (std::size_t i = 0; i < extent; ++i) {
    if (i) out += ", ";
    // Only the last dimension reads elements; the bound on `at` in the other branch keeps a shape
    // larger than the data from reading past its end.
    if (dim + 1 < array.shape.size()) {
      append_array_level(out, array, dim + 1, at);
    } else if (at < array.data.size()) {
      core::append_debug_float(out, array.data[at++]);
    }
  }
  out += ']';
}

template <typename T, typename Append>
void append_list(std::string& out, const std::vector<T>& items, Append&& append) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append(items[i]);
  }
  out += ']';
}

// Writes entries in stored order without sorting, so the text follows the order in which the
// caller keeps the keys.
template <typename T>
void append_map(std::string& out, const std::vector<std::string>& keys, const std::vector<T>& items) {
  out += '{';
  // Stops at the shorter list, since nothing here enforces that the two have equal length.
  for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (i) out += ", ";
    core::append_debug_str(out, keys[i]);
    out += ": ";
    items[i].append_text(out);
  }
  out += '}';
}

}  // namespace

// An empty shape prints a bare number without brackets, while shape {0} prints [].
void append_array_text(std::string& out, const FloatArray& array) {
  std::size_t at = 0;
  if (array.shape.empty()) {
    // A zero-dimensional array holds one element.
    if (!array.data.empty()) core::append_debug_float(out, array.data[0]);
    return;
  }
  append_array_level(out, array, 0, at);
}

void Space::append_text(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Discrete& s) { out += "Discrete(" + std::to_string(s.n) + ")"; },
                 [&](const Box& s) {
                   out += "Box { low: ";
                   append_array_text(out, s.low);
                   out += ", high: ";
                   append_array_text(out, s.high);
                   out += " }";
                 },
                 [&](const MultiDiscrete& s) {
                   out += "MultiDiscrete(";
                   append_list(out, s.nvec, [&](std::uint64_t n) { out += std::to_string(n); });
                   out += ')';
                 },
                 [&](const MultiBinary& s) { out += "MultiBinary(" + std::to_string(s.n) + ")"; },
                 [&](const Tuple& s) {
                   out += "Tuple(";
                   // Members append straight into the same string, so nesting builds no temporary
                   // text for each level.
                   append_list(out, s.spaces, [&](const Space& m) { m.append_text(out); });
                   out += ')';
                 },
                 [&](const Dict& s) {
                   out += "Dict(";
                   append_map(out, s.keys, s.spaces);
                   out += ')';
                 },
             },
             kind);
}

std::string Space::text() const {
  std::string out;
  append_text(out);
  return out;
}

// Same layout as the space's text, but with contents in place of limits: Discrete shows the index,
// Box a single array, and MultiBinary its bits instead of their count.
void SpaceValue::append_text(std::string& out) const {
  std::visit(Overloaded{
                 [&](const Discrete& v) { out += "Discrete(" + std::to_string(v.index) + ")"; },
                 [&](const Box& v) {
                   out += "Box(";
                   append_array_text(out, v.array);
                   out += ')';
                 },
                 [&](const MultiDiscrete& v) {
                   out += "MultiDiscrete(";
                   append_list(out, v.values, [&](std::uint64_t n) { out += std::to_string(n); });
                   out += ')';
                 },
                 [&](const MultiBinary& v) {
                   out += "MultiBinary(";
                   // std::to_string promotes the byte to int, so a bit prints as the digit 0 or 1;
                   // appending the byte itself would add a control character.
                   append_list(out, v.bits, [&](std::uint8_t b) { out += std::to_string(b); });
                   out += ')';
                 },
                 [&](const Tuple& v) {
                   out += "Tuple(";
                   append_list(out, v.values, [&](const SpaceValue& m) { m.append_text(out); });
                   out += ')';
                 },
                 [&](const Dict& v) {
                   out += "Dict(";
                   append_map(out, v.keys, v.values);
                   out += ')';
                 },
             },
             kind);
}

std::string SpaceValue::text() const {
  std::string out;
  append_text(out);
  return out;
}

std::expected<std::uint64_t, RlError> discrete_count(const Space& space) {
  // get_if returns null for another kind, so the space's text is built only on the error path.
  if (const auto* d = std::get_if<Space::Discrete>(&space.kind)) return d->n;
  return std::unexpected(RlError::space("expected Discrete space, found " + space.text()));
}

std::expected<std::uint64_t, RlError> discrete_index(const SpaceValue& value) {
  if (const auto* d = std::get_if<SpaceValue::Discrete>(&value.kind)) return d->index;
  return std::unexpected(RlError::space("expected Discrete value, found " + value.text()));
}

}  // namespace rudivir::rl
