/*
 * Applies a named operation to text and returns the outcome as a single value. Two dispatchers
 * read and check the inputs an operation needs, call a helper for the longer work, and pass any
 * error up to the nodes, which wrap successful values in a result map. Operations that can make
 * text far larger than their input are held to a shared size limit. Positions in substring and
 * char_at count characters, whereas length and padding widths are measured in bytes. Negative
 * positions and widths are reinterpreted as huge unsigned numbers.
 */
#include "core/nodes/transform/text_nodes.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/nodes/internal/inputs.h"
#include "core/nodes/internal/unicode_text.h"
#include "core/nodes/internal/value_text.h"
#include "utf8/utf8.h"

namespace rudivir::core::nodes {
namespace {

using internal::char_length;
using internal::NodeResult;
using internal::require_integer;
using internal::require_string;
using internal::result_map;

constexpr std::string_view kTextOperations =
    "one of: uppercase, lowercase, trim, trim_start, trim_end, reverse, length, repeat, replace";
constexpr std::string_view kStringOperations =
    "one of: split, join, contains, starts_with, ends_with, substring, length, char_at, "
    "pad_left, pad_right";

// Returns std::unexpected instead of a full result, so it converts to the result type of any
// helper here, whatever value that carries.
std::unexpected<NodeError> too_large(std::string_view what) {
  return std::unexpected(NodeError::resource_limit(
      std::string(what), fmt::format("{} bytes", kMaxTextResultBytes)));
}

// Byte offsets of every character start, plus the end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  // A character takes at least one byte, so size + 1 entries are enough for all starts plus the
  // end.
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); i += char_length(text, i)) offsets.push_back(i);
  offsets.push_back(text.size());
  return offsets;
}

// Reverses whole characters, because reversing bytes would break multi-byte sequences.
std::string reverse_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t end = text.size();
  const auto offsets = char_offsets(text);
  // k begins at the end marker and is decremented before use, so the last character is copied
  // first. For "aé" the offsets are 0, 1, 3: bytes 1 to 3 go out, then bytes 0 to 1, giving "éa".
  // Empty text has only the end marker and skips the loop.
  for (std::size_t k = offsets.size() - 1; k-- > 0;) {
    out.append(text.substr(offsets[k], end - offsets[k]));
    end = offsets[k];
  }
  return out;
}

// Every non-overlapping occurrence, left to right; the empty pattern matches at every
// character boundary, the start and the end included.
NodeResult<std::string> replace_all(std::string_view text, std::string_view pattern,
                                    std::string_view replacement) {
  std::string out;
  const auto append = [&out](std::string_view piece) {
    // Compares with the room left instead of adding the sizes. As out never grows past the limit,
    // the subtraction cannot wrap.
    if (piece.size() > kMaxTextResultBytes - out.size()) return false;
    out.append(piece);
    return true;
  };
  // Needs its own path, because find with an empty pattern would match at the same position
  // forever. "ab" with replacement "-" becomes "-a-b-", and empty text becomes a single
  // replacement.
  if (pattern.empty()) {
    if (!append(replacement)) return too_large("replace result");
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = char_length(text, i);
      if (!append(text.substr(i, n)) || !append(replacement)) return too_large("replace result");
      i += n;
    }
    return out;
  }
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, from)) {
    if (!append(text.substr(from, at - from)) || !append(replacement)) {
      return too_large("replace result");
    }
    // The search resumes in the source text behind the match, so inserted text is never searched
    // again. Replacing "aa" by "x" in "aaa" gives "xa".
    from = at + pattern.size();
  }
  if (!append(text.substr(from))) return too_large("replace result");
  return out;
}

ValueArray split_text(std::string_view text, std::string_view delimiter) {
  ValueArray pieces;
  // An empty delimiter splits at every character boundary, both ends included: "ab" gives "", "a",
  // "b", "". As in replace_all, find could not advance here.
  if (delimiter.empty()) {
    pieces.emplace_back(std::string_view());
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = char_length(text, i);
      pieces.emplace_back(text.substr(i, n));
      i += n;
    }
    pieces.emplace_back(std::string_view());
    return pieces;
  }
  std::size_t from = 0;
  for (std::size_t at = text.find(delimiter); at != std::string_view::npos;
       at = text.find(delimiter, from)) {
    pieces.emplace_back(text.substr(from, at - from));
    from = at + delimiter.size();
  }
  // The rest is added even when empty, so n delimiters give n + 1 pieces: "a,b," yields "a", "b"
  // and "". Empty text yields one empty piece.
  pieces.emplace_back(text.substr(from));
  return pieces;
}

// Characters [start, end) with both positions taken as unsigned and end clamped.
std::string_view char_range(std::string_view text, std::uint64_t start, std::uint64_t end) {
  std::uint64_t index = 0;
  std::size_t begin_byte = text.size();
  std::size_t i = 0;
  // One walk finds both byte positions. For "héllo" with start 1 and end 3, begin_byte is set to
  // 1, the loop stops at index 3 with i at 4, and bytes 1 to 4 give "él".
  for (; i < text.size() && index < end; i += char_length(text, i), ++index) {
    if (index == start) begin_byte = i;
  }
  // index has stopped at end or at the character count, whichever is smaller. A start at or past
  // it was never met in the loop, so the range is empty.
  if (start >= index) return {};
  return text.substr(begin_byte, i - begin_byte);
}

NodeResult<std::string> repeat_text(std::string_view text, std::int64_t count) {
  if (count < 0) {
    return std::unexpected(
        NodeError::invalid_input("count", "non-negative integer", std::to_string(count)));
  }
  // Returns before the division below, which would otherwise divide by zero. A negative count is
  // refused even for empty text, since that check comes first.
  if (text.empty()) return std::string();
  const auto n = static_cast<std::uint64_t>(count);
  // Dividing the limit avoids the overflow that text.size() * n could run into with a large count.
  if (n > kMaxTextResultBytes / text.size()) return too_large("repeat result");
  std::string out;
  out.reserve(text.size() * n);
  for (std::uint64_t k = 0; k < n; ++k) out.append(text);
  return out;
}

NodeResult<std::string> pad_text(std::string_view text, std::int64_t width,
                                 const Value* pad_char, bool left) {
  std::string_view pad = " ";
  if (pad_char != nullptr) {
    // Only the first character of "pad_char" is used; an absent, empty or non-text one leaves the
    // space.
    if (const auto s = pad_char->as_str(); s && !s->empty()) pad = s->substr(0, char_length(*s, 0));
  }
  const auto w = static_cast<std::uint64_t>(width);  // a negative width is a huge one
  if (w <= text.size()) return std::string(text);
  // The missing width is counted against the byte size of the text, and one pad character is added
  // for each missing unit. "7" with width 3 and pad "0" on the left needs 2 copies and gives
  // "007".
  const std::uint64_t copies = w - text.size();
  // Uses division because copies * pad.size() could overflow for the huge widths that negative
  // numbers turn into.
  if (copies > (kMaxTextResultBytes - text.size()) / pad.size()) return too_large("padding result");
  std::string out;
  out.reserve(text.size() + copies * pad.size());
  if (!left) out.append(text);
  for (std::uint64_t k = 0; k < copies; ++k) out.append(pad);
  if (left) out.append(text);
  return out;
}

// Every operation here needs "text", so it is checked first, ahead of the operation name.
NodeResult<Value> text_transform(const ValueMap& inputs) {
  auto text = require_string(inputs, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  auto op = require_string(inputs, "operation");
  if (!op) return std::unexpected(std::move(op.error()));
  const std::string_view t = *text;
  const std::string_view o = *op;
  if (o == "uppercase" || o == "lowercase") {
    auto mapped = o == "uppercase" ? internal::to_upper(t) : internal::to_lower(t);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return Value(*mapped);
  }
  if (o == "trim") return Value(utf8::trim_white_space(t));
  if (o == "trim_start") return Value(utf8::trim_white_space_start(t));
  if (o == "trim_end") return Value(utf8::trim_white_space_end(t));
  if (o == "reverse") return Value(reverse_chars(t));
  // Counts bytes, not characters: the two-byte "é" has length 2.
  if (o == "length") return Value(static_cast<std::int64_t>(t.size()));
  if (o == "repeat") {
    auto count = require_integer(inputs, "count");
    if (!count) return std::unexpected(std::move(count.error()));
    auto out = repeat_text(t, *count);
    if (!out) return std::unexpected(std::move(out.error()));
    return Value(*out);
  }
  if (o == "replace") {
    auto pattern = require_string(inputs, "pattern");
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    auto replacement = require_string(inputs, "replacement");
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    auto out = replace_all(t, *pattern, *replacement);
    if (!out) return std::unexpected(std::move(out.error()));
    return Value(*out);
  }
  return internal::unknown_operation(kTextOperations, o);
}

// Reads "operation" first, unlike text_transform, because join works on "array" and must not
// demand a "text" input.
NodeResult<Value> string_operation(const ValueMap& inputs) {
  auto op = require_string(inputs, "operation");
  if (!op) return std::unexpected(std::move(op.error()));
  const std::string_view o = *op;
  if (o == "join") {
    auto items = internal::require_array(inputs, "array");
    if (!items) return std::unexpected(std::move(items.error()));
    auto delimiter = require_string(inputs, "delimiter");
    if (!delimiter) return std::unexpected(std::move(delimiter.error()));
    std::string out;
    bool first = true;
    for (const Value& item : **items) {
      // Depends on the flag and not on out being empty: ["", "a"] joined with "," must give ",a",
      // although out is still empty at the second item.
      if (!first) out.append(*delimiter);
      first = false;
      // Text is appended as it is; other kinds go in through their display form.
      if (const auto s = item.as_str()) {
        out.append(*s);
      } else {
        internal::append_value_display(out, item);
      }
      // A long delimiter between many elements can ask for far more than the inputs hold.
      if (out.size() > kMaxTextResultBytes) return too_large("join result");
    }
    return Value(out);
  }
  // Settles unknown names before "text" is required, so a misspelt operation is not reported as
  // missing text. A new operation must be added here as well as in a branch below; otherwise it is
  // refused as unknown.
  const bool known = o == "split" || o == "contains" || o == "starts_with" || o == "ends_with" ||
                     o == "substring" || o == "length" || o == "char_at" || o == "pad_left" ||
                     o == "pad_right";
  if (!known) return internal::unknown_operation(kStringOperations, o);
  auto text = require_string(inputs, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view t = *text;
  if (o == "length") return Value(static_cast<std::int64_t>(t.size()));
  if (o == "split") {
    auto delimiter = require_string(inputs, "delimiter");
    if (!delimiter) return std::unexpected(std::move(delimiter.error()));
    return Value(split_text(t, *delimiter));
  }
  if (o == "contains" || o == "starts_with" || o == "ends_with") {
    auto pattern = require_string(inputs, "pattern");
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    if (o == "contains") return Value(t.find(*pattern) != std::string_view::npos);
    if (o == "starts_with") return Value(t.starts_with(*pattern));
    return Value(t.ends_with(*pattern));
  }
  if (o == "substring") {
    auto start = require_integer(inputs, "start");
    if (!start) return std::unexpected(std::move(start.error()));
    // An absent or non-integer "end" means the end of the text. A negative one has the same effect
    // once cast, and a negative start lies past every character and gives empty text.
    std::uint64_t end = UINT64_MAX;
    if (const Value* e = inputs.get("end"); e != nullptr && e->is_integer()) {
      end = static_cast<std::uint64_t>(e->integer_unchecked());
    }
    return Value(char_range(t, static_cast<std::uint64_t>(*start), end));
  }
  if (o == "char_at") {
    auto index = require_integer(inputs, "index");
    if (!index) return std::unexpected(std::move(index.error()));
    const auto i = static_cast<std::uint64_t>(*index);
    // Index -1 becomes UINT64_MAX, for which i + 1 would wrap to 0, so it is answered directly.
    // Other indexes past the text get the same empty result from char_range.
    return Value(i == UINT64_MAX ? std::string_view() : char_range(t, i, i + 1));
  }
  // Only pad_left and pad_right get this far; anything that is not pad_left is padded on the
  // right.
  auto width = require_integer(inputs, "width");
  if (!width) return std::unexpected(std::move(width.error()));
  auto padded = pad_text(t, *width, inputs.get("pad_char"), o == "pad_left");
  if (!padded) return std::unexpected(std::move(padded.error()));
  return Value(*padded);
}

}  // namespace

std::expected<ValueMap, NodeError> TextTransformNode::execute(const ExecutionContext& /*ctx*/,
                                                              ValueMap inputs) const {
  auto result = text_transform(inputs);
  if (!result) return std::unexpected(std::move(result.error()));
  return result_map(std::move(*result));
}

std::expected<ValueMap, NodeError> StringOperationsNode::execute(const ExecutionContext& /*ctx*/,
                                                                 ValueMap inputs) const {
  auto result = string_operation(inputs);
  if (!result) return std::unexpected(std::move(result.error()));
  return result_map(std::move(*result));
}

}  // namespace rudivir::core::nodes
