// Fuzz target for template substitution: the input is split at its first NUL into a
// text and parameter values (one per line, named p0, p1, ...). Substitution makes one
// pass: its output is bounded by the cap, and a text without placeholders is unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/template.h"

using namespace rudivir::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  std::string_view rest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  ValueMap params;
  for (int i = 0; !rest.empty() && i < 16; ++i) {
    const std::size_t line = rest.find('\n');
    params.insert("p" + std::to_string(i), Value(rest.substr(0, line)));
    rest = line == std::string_view::npos ? std::string_view() : rest.substr(line + 1);
  }
  params.insert("n", Value(7));
  auto out = substitute_placeholders(Value(text), params);
  if (!out) return 0;
  if (const auto s = out->as_str()) {
    if (s->size() > kMaxSubstitutedBytes + text.size()) std::abort();
    if (text.find("{{") == std::string_view::npos && *s != text) std::abort();
  }
  return 0;
}
