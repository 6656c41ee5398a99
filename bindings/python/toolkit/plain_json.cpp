/*
 * Converts engine values into PlainJson trees and renders those trees as JSON or as debug text.
 * Conversion walks the value with an explicit stack, while both renderers recurse through
 * std::visit and append to a caller's string. The string-returning functions at the end wrap the
 * appending ones with an empty buffer.
 */
#include "toolkit/plain_json.h"

#include <cmath>

#include "core/base64.h"
#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/json.h"

namespace rudivir::python {

// JSON has no NaN or infinity, so for those the result stays a default-constructed PlainJson.
PlainJson PlainJson::number(double d) noexcept {
  PlainJson j;
  if (std::isfinite(d)) j.v_ = d;
  return j;
}

namespace {

// Explicit stacks keep deep values from exhausting the C stack.
struct ValueFrame {
  // Borrowed from the value being converted, which must outlive the walk.
  const core::Value* value;
  // The slot to fill, inside the tree under construction; it must not move while the frame is on
  // the stack.
  PlainJson* out;
};

// Converts one node without its children: arrays and objects come back empty, and
// convert_iteratively fills them.
PlainJson scalar_to_plain(const core::Value& value) {
  switch (value.kind()) {
    case core::ValueKind::Null:
      return nullptr;
    case core::ValueKind::Bool:
      return value.bool_unchecked();
    case core::ValueKind::Integer:
      return PlainJson::integer(value.integer_unchecked());
    case core::ValueKind::Float:
      return PlainJson::number(value.float_unchecked());
    case core::ValueKind::String:
      return std::string(value.string_unchecked().view());
    case core::ValueKind::Bytes:
      // JSON has no byte type, so bytes turn into base64 text and can no longer be told apart from
      // a string.
      return core::base64_encode(value.bytes_unchecked().span());
    case core::ValueKind::Array:
      return PlainJson::Array();
    case core::ValueKind::Object:
      return PlainJson::Object();
  }
  return nullptr;
}

// Each step fills one slot, then pushes a frame per child. For [1, [2]] the root becomes a
// two-element array; slot 1 is popped first and becomes a one-element array, its 2 is filled next,
// and slot 0 last. The visiting order does not affect the result, because every frame carries its
// own destination.
void convert_iteratively(const core::Value& root, PlainJson& root_out) {
  std::vector<ValueFrame> stack;
  stack.push_back({&root, &root_out});
  while (!stack.empty()) {
    // Copied out, because the pushes below can reallocate the stack and would invalidate a
    // reference.
    ValueFrame frame = stack.back();
    stack.pop_back();
    *frame.out = scalar_to_plain(*frame.value);
    if (const core::ValueArray* items = frame.value->as_array()) {
      auto& array = std::get<PlainJson::Array>(frame.out->get());
      // Sized once before any element's address is taken; growing the array later would leave the
      // stacked `out` pointers dangling.
      array.resize(items->size());
      for (std::size_t i = 0; i < items->size(); ++i) stack.push_back({&(*items)[i], &array[i]});
    } else if (const core::ValueMap* map = frame.value->as_object()) {
      auto& object = std::get<PlainJson::Object>(frame.out->get());
      for (const auto& [key, item] : *map) {
        // The end hint saves a search when keys arrive in the object's order. The slot's address
        // goes on the stack, so later insertions must not move existing entries.
        PlainJson& slot = object.emplace_hint(object.end(), std::string(key.view()), PlainJson())->second;
        stack.push_back({&item, &slot});
      }
    }
  }
}

}  // namespace

PlainJson value_to_plain_json(const core::Value& value) {
  PlainJson out;
  convert_iteratively(value, out);
  return out;
}

// Each member is converted by its own walk, so the depth of a member costs heap, not C stack.
PlainJson::Object value_map_to_plain_json(const core::ValueMap& map) {
  PlainJson::Object out;
  for (const auto& [key, item] : map) {
    out.emplace_hint(out.end(), std::string(key.view()), value_to_plain_json(item));
  }
  return out;
}

// Appends compact text with no spaces, for example {"a":[1,true]}, and leaves what `out` already
// holds untouched. Each nested container adds a level of recursion.
void write_plain_json(std::string& out, const PlainJson& json) {
  // Containers nest only as deep as their producer built them; the producers in
  // this toolkit are depth-limited.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The tests match exact types, so a bool is never printed as a number. The last branch
        // takes whatever is left, which is the object.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          core::append_json_float(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          core::write_json_string(out, v);
        } else if constexpr (std::is_same_v<T, PlainJson::Array>) {
          out += '[';
          bool first = true;
          for (const PlainJson& item : v) {
            // The comma goes before each item but the first, so an empty array gives [] and no
            // comma trails.
            if (!first) out += ',';
            first = false;
            write_plain_json(out, item);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out += ',';
            first = false;
            core::write_json_string(out, key);
            out += ':';
            write_plain_json(out, item);
          }
          out += '}';
        }
      },
      json.get());
}

namespace {

// Names each node's kind around its content. The same writer is passed down the recursion, so
// nested values continue the layout state of their container. Every begin call needs its matching
// end, and entry() comes before each element.
void write_debug(core::DebugWriter& w, const PlainJson& json) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.raw("Null");
        } else if constexpr (std::is_same_v<T, bool>) {
          w.begin_tuple("Bool");
          w.entry();
          w.boolean(v);
          w.end();
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // Unsigned, signed and floating values share the "Number" label, so the label alone does
          // not reveal which one is stored.
          w.begin_tuple("Number");
          w.entry();
          w.unsigned_integer(v);
          w.end();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.begin_tuple("Number");
          w.entry();
          w.integer(v);
          w.end();
        } else if constexpr (std::is_same_v<T, double>) {
          w.begin_tuple("Number");
          w.entry();
          w.floating(v);
          w.end();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.begin_tuple("String");
          w.entry();
          w.str(v);
          w.end();
        } else if constexpr (std::is_same_v<T, PlainJson::Array>) {
          w.raw("Array ");
          w.begin_list();
          for (const PlainJson& item : v) {
            w.entry();
            write_debug(w, item);
          }
          w.end();
        } else {
          w.raw("Object ");
          w.begin_map();
          for (const auto& [key, item] : v) {
            w.entry();
            w.str(key);
            // Separates key from value, so it must come between writing the two.
            w.map_value();
            write_debug(w, item);
          }
          w.end();
        }
      },
      json.get());
}

}  // namespace

// Adds to the existing text of `out`; `alternate` is handed to the writer, which applies it at
// every depth.
void append_debug(std::string& out, const PlainJson& json, bool alternate) {
  core::DebugWriter w(out, alternate);
  write_debug(w, json);
}

std::string debug_text(const PlainJson& json, bool alternate) {
  std::string out;
  append_debug(out, json, alternate);
  return out;
}

std::string to_json(const PlainJson& json) {
  std::string out;
  write_plain_json(out, json);
  return out;
}

}  // namespace rudivir::python
