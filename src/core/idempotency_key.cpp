/*
 * Derives the cache key of a node execution: a prefix for the strategy, then the tenant, the
 * workflow hash and identifiers joined with slashes. Execution-scoped keys contain the run id,
 * while the other two kinds end in a digest of the inputs or the text of one input and so can
 * match across runs. Without a declared tenant the first kind writes a bare * in its place and the
 * other two refuse.
 */
#include "core/idempotency_key.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "core/float_format.h"
#include "core/json.h"
#include "core/value_display.h"
#include "crypto/sha.h"
#include "utf8/utf8.h"

namespace rudivir::core {
namespace {

// Escaping % as well keeps different tenants different: a/b gives a%2Fb, while a tenant spelled
// a%2Fb gives a%252Fb. An escaped tenant also cannot equal the bare * of an undeclared one.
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
  std::string out;
  // The callback spells out non-finite floats, which the JSON writer turns into null, so NaN and
  // Infinity give different text.
  append_value_display(out, root, [](std::string& text, double f) {
    if (std::isnan(f)) {
      text.append("NaN");
    } else if (std::isinf(f)) {
      text.append(f > 0 ? "Infinity" : "-Infinity");
    } else {
      append_json_float(text, f);
    }
  });
  return out;
}

IdempotencyKeyOutcome generate_key(const IdempotencyKeyStrategy& strategy,
                                   std::optional<std::string_view> tenant,
                                   std::string_view workflow_hash, std::string_view run_id,
                                   std::string_view node_id, const ValueMap& config,
                                   const ValueMap& inputs) {
  // Blankness is judged on the trimmed text, but the tenant enters the key untrimmed.
  const bool declared = tenant.has_value() && !utf8::trim_white_space(*tenant).empty();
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
      // Config and inputs are hashed as one map, so both decide the key. The clone leaves the
      // caller's config unchanged.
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
      // An absent field means no key, not a refusal. A field that is present and null still gives
      // a key, ending in null.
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
