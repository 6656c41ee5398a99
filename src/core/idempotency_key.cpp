#include "core/idempotency_key.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "core/float_format.h"
#include "core/json.h"
#include "core/template.h"
#include "crypto/sha.h"

namespace rudivir::core {
namespace {

std::string escape_tenant(std::string_view tenant) {
  std::string out;
  out.reserve(tenant.size());
  for (char c : tenant) {
    switch (c) {
      case '%': out.append("%25"); break;
      case '*': out.append("%2A"); break;
      case '/': out.append("%2F"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// First 16 bytes of the SHA-256 digest as 32 lower-case hex digits.
std::string digest_prefix_hex(std::string_view bytes) {
  return crypto::sha256_hex(bytes).substr(0, 32);
}

}  // namespace

std::string_view IdempotencyKeyStrategy::kind_name() const noexcept {
  switch (kind_) {
    case Kind::None: return "none";
    case Kind::ExecutionScoped: return "execution_scoped";
    case Kind::InputScoped: return "input_scoped";
    case Kind::FromInput: return "from_input";
  }
  return "none";
}

std::string value_display_text(const Value& root) {
  // Iterative: input values built in code may nest arbitrarily deep. The stack holds
  // either a value to render or a literal piece of text.
  struct Item {
    const Value* value;
    std::string_view text;
  };
  std::string out;
  std::vector<Item> stack{{&root, {}}};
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
      case ValueKind::Float: {
        const double f = v.float_unchecked();
        if (std::isnan(f)) {
          out.append("NaN");
        } else if (std::isinf(f)) {
          out.append(f > 0 ? "Infinity" : "-Infinity");
        } else {
          append_json_float(out, f);
        }
        break;
      }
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
        for (std::size_t i = items.size(); i-- > 0;) {
          stack.push_back({&items[i], {}});
          if (i != 0) stack.push_back({nullptr, ", "});
        }
        break;
      }
      case ValueKind::Object: {
        const ValueMap& map = v.object_unchecked();
        out.push_back('{');
        stack.push_back({nullptr, "}"});
        // Pushed forwards, then reversed so the first entry is on top.
        std::vector<Item> entries;
        bool leading = true;
        for (const auto& [key, value] : map) {
          if (!leading) entries.push_back({nullptr, ", "});
          leading = false;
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
  return out;
}

IdempotencyKeyOutcome generate_key(const IdempotencyKeyStrategy& strategy,
                                   std::optional<std::string_view> tenant,
                                   std::string_view workflow_hash, std::string_view run_id,
                                   std::string_view node_id, const ValueMap& config,
                                   const ValueMap& inputs) {
  const bool declared = tenant.has_value() && !trim_unicode_whitespace(*tenant).empty();
  const std::string t = declared ? escape_tenant(*tenant) : std::string("*");

  switch (strategy.kind()) {
    case IdempotencyKeyStrategy::Kind::None:
      return NoIdempotencyKey{};
    case IdempotencyKeyStrategy::Kind::ExecutionScoped: {
      std::string key = "exec:";
      key.append(t).append("/").append(workflow_hash).append("/").append(run_id).append("/").append(
          node_id);
      return IdempotencyKey{std::move(key)};
    }
    case IdempotencyKeyStrategy::Kind::InputScoped: {
      if (!declared) return IdempotencyKeyRefused{};
      ValueMap merged = config.clone();
      for (const auto& [name, value] : inputs) merged.insert(name, value.clone());
      std::string json;
      write_json(json, merged);
      std::string key = "input:";
      key.append(t).append("/").append(workflow_hash).append("/").append(node_id).append("/").append(
          digest_prefix_hex(json));
      return IdempotencyKey{std::move(key)};
    }
    case IdempotencyKeyStrategy::Kind::FromInput: {
      if (!declared) return IdempotencyKeyRefused{};
      const Value* field = inputs.get(strategy.input_key());
      if (field == nullptr) return NoIdempotencyKey{};
      std::string key = "custom:";
      key.append(t).append("/").append(workflow_hash).append("/").append(node_id).append("/").append(
          value_display_text(*field));
      return IdempotencyKey{std::move(key)};
    }
  }
  return NoIdempotencyKey{};
}

}  // namespace rudivir::core
