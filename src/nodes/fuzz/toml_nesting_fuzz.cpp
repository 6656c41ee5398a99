// Fuzz target for the TOML depth scan and the parse behind it: any text is scanned in
// one pass, and a text the scan lets through must parse or fail without exhausting the
// stack. A deep prefix of brackets or dots exercises the limit itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nodes/file/file_format.h"
#include "core/toml_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte, when it is a digit, repeats the rest: deep documents from short inputs.
  if (!text.empty() && text[0] >= '1' && text[0] <= '9') {
    const std::string unit = text.substr(1);
    const std::size_t times = static_cast<std::size_t>(text[0] - '0') * 40;
    text.clear();
    for (std::size_t i = 0; i < times && text.size() < (1u << 20); ++i) text += unit;
  }
  const auto deep = rudivir::core::check_toml_depth(text);
  if (deep && (deep->line == 0 || deep->message.empty())) std::abort();
  (void)rudivir::nodes::parse_file_content(text, rudivir::nodes::FileFormat::Toml);
  return 0;
}
