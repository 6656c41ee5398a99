// Fuzz target for the YAML reader: any text reads into a tree or fails with a message,
// and what reads stays within the depth and alias-expansion limits (checked here by
// walking the tree the way a converter would, counting what it would copy).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "core/yaml.h"

using namespace rudivir::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = parse_yaml_document(text);
  if (!doc) {
    if (doc.error().message.empty()) std::abort();
    return 0;
  }
  // Expanded walk: an alias is visited once per place it appears.
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  std::vector<std::pair<const YamlNode*, std::size_t>> stack{{&doc->root(), 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > kYamlMaxDepth + 1) std::abort();
    ++nodes;
    bytes += node->text.size();
    if (nodes > kYamlMaxAliasExpansion + size + 1 || bytes > kYamlMaxAliasExpansionBytes + size) std::abort();
    for (const YamlNode* item : node->items) stack.emplace_back(item, depth + 1);
    for (const auto& [key, value] : node->entries) {
      stack.emplace_back(key, depth + 1);
      stack.emplace_back(value, depth + 1);
    }
  }
  return 0;
}
