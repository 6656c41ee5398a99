/*
 * Renders a value tree as text with an explicit stack of work items. A scalar is appended to the
 * output at once, while a container appends its opening bracket and pushes its closing bracket,
 * children and separators. These go on in reverse, so that popping yields them in reading order.
 */
#include "core/value_display.h"

#include <string_view>
#include <vector>

namespace rudivir::core {

void append_value_display(std::string& out, const Value& root, FloatWriter write_float) {
  // Iterative: values built in code may nest arbitrarily deep. The stack holds either a
  // value to render or a literal piece of text.
  struct Item {
    // Null marks a text item. Text is a view, so a pushed object key borrows from root until it is
    // popped.
    const Value* value;
    std::string_view text;
  };
  std::vector<Item> stack{{&root, {}}};
  std::vector<Item> entries;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.value == nullptr) {
      out.append(item.text);
      continue;
    }
    const Value& v = *item.value;
    switch (v.kind()) {
      case ValueKind::Null: out.append("null"); break;
      case ValueKind::Bool: out.append(v.bool_unchecked() ? "true" : "false"); break;
      case ValueKind::Integer: out.append(std::to_string(v.integer_unchecked())); break;
      case ValueKind::Float: write_float(out, v.float_unchecked()); break;
      case ValueKind::String:
        out.push_back('"');
        out.append(v.string_unchecked().view());
        out.push_back('"');
        break;
      case ValueKind::Bytes:
        out.push_back('<');
        out.append(std::to_string(v.bytes_unchecked().size()));
        out.append(" bytes>");
        break;
      case ValueKind::Array: {
        const ValueArray& items = v.array_unchecked();
        out.push_back('[');
        stack.push_back({nullptr, "]"});
        // For [1, 2] this pushes "]", 2, ", " and 1, which pop as 1, ", ", 2, "]".
        for (std::size_t i = items.size(); i-- > 0;) {
          stack.push_back({&items[i], {}});
          if (i != 0) stack.push_back({nullptr, ", "});
        }
        break;
      }
      case ValueKind::Object: {
        out.push_back('{');
        stack.push_back({nullptr, "}"});
        // The map is walked forwards, so its pieces are gathered here and copied over reversed;
        // sharing one vector between objects reuses its capacity.
        entries.clear();
        bool first = true;
        for (const auto& [key, value] : v.object_unchecked()) {
          if (!first) entries.push_back({nullptr, ", "});
          first = false;
          entries.push_back({nullptr, "\""});
          entries.push_back({nullptr, key.view()});
          entries.push_back({nullptr, "\": "});
          entries.push_back({&value, {}});
        }
        stack.insert(stack.end(), entries.rbegin(), entries.rend());
        break;
      }
    }
  }
}

}  // namespace rudivir::core
