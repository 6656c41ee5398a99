// Fuzz target for template substitution: the input is split at its first NUL into a
// text and parameter values (one per line, named p0, p1, ...). Substitution makes one
// pass: its output is bounded by the cap, and a text without placeholders is unchanged.
// The parameters are read through the JSON reader so that the map is built inside the
// library (its container must not be instantiated here under different sanitizer flags).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.h"
#include "core/template.h"

using namespace rudivir::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  std::string_view rest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  std::string json = "{\"n\":7";
  for (int i = 0; !rest.empty() && i < 16; ++i) {
    const std::size_t line = rest.find('\n');
    json += fmt::format(",\"p{}\":\"", i);
    for (const char c : rest.substr(0, line)) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') json += '\\', json += c;
      else if (u < 0x20) json += fmt::format("\\u{:04x}", u);
      else json += u < 0x80 ? c : '?';
    }
    json += '"';
    rest = line == std::string_view::npos ? std::string_view() : rest.substr(line + 1);
  }
  json += '}';
  auto params = read_json_value(json);
  if (!params || params->as_object() == nullptr) std::abort();
  auto out = substitute_placeholders(Value(text), *params->as_object());
  if (!out) return 0;
  if (const auto s = out->as_str()) {
    if (s->size() > kMaxSubstitutedBytes + text.size()) std::abort();
    if (text.find("{{") == std::string_view::npos && *s != text) std::abort();
  }
  return 0;
}
