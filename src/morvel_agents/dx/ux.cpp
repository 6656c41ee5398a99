/*
 * Turns agent values into short display text through independent functions that keep no state.
 * Lengths are measured in two ways: format_response limits bytes but cuts on a character boundary,
 * while the agent card pads by decoded characters so that multi-byte names do not shift its right
 * edge.
 */
#include "morvel_agents/dx/ux.h"

#include <fmt/format.h>

#include <algorithm>

#include "utf8/utf8.h"

namespace rudivir::morvel_agents {

std::string format_response(std::string_view response, std::size_t max_length) {
  if (max_length == 0) return "...";
  if (response.size() <= max_length) return std::string(response);
  std::size_t cut = max_length;
  // Back to a character boundary: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(response[cut]) & 0xC0) == 0x80) --cut;
  std::string_view head = response.substr(0, cut);
  // With max_length 8, "hello world" is cut to "hello wo" and then to "hello...". A space at
  // position 0 is not used, as cutting there would leave only the dots.
  if (auto space = head.rfind(' '); space != std::string_view::npos && space > 0) head = head.substr(0, space);
  return std::string(head) + "...";
}

std::string format_progress(std::uint64_t current, std::uint64_t total) {
  if (total == 0) return "[                    ] 0% (0/0)";
  const double ratio = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  const auto p = static_cast<std::uint64_t>(std::min(ratio, 100.0));
  std::string bar;
  if (p <= 4) {
    bar.assign(20, ' ');
  } else if (p == 100) {
    bar.assign(20, '=');
  } else {
    // p is 5 to 99 here, so d is 1 to 19 and d - 1 cannot wrap. At 50% d is 10: nine '=', the
    // arrow and ten spaces, 20 columns in all.
    const std::size_t d = p / 5;
    bar.assign(d - 1, '=');
    bar += '>';
    bar.append(20 - d, ' ');
  }
  return fmt::format("[{}] {}% ({}/{})", bar, p, current, total);
}

namespace {
// Pads with spaces to `width` characters (Unicode scalar values); longer text stays whole.
std::string padded(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8::decode(text, i, cp);
    // A decoded length of 0 still moves on one byte and counts as one character, so the loop
    // always ends.
    i += n == 0 ? 1 : n;
    ++chars;
  }
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}
}  // namespace

std::string format_agent_card(std::string_view name, std::string_view description, std::string_view model) {
  const std::string border = "+" + std::string(40, '-') + "+";
  return fmt::format("{}\n| Agent: {}|\n| Model: {}|\n| {}|\n{}", border, padded(name, 32), padded(model, 32),
                     padded(description, 39), border);
}

std::string format_error(std::string_view error_message) { return fmt::format("Error: {}", error_message); }

std::string summarize_long_text(std::string_view text, std::size_t max_sentences) {
  if (max_sentences == 0) return "";
  std::size_t sentences = 0;
  std::size_t end = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    // A mark inside a token, as in "3.5", ends no sentence, and of "..." only the last dot can
    // count.
    if (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n') {
      if (++sentences == max_sentences) {
        end = i + 1;
        break;
      }
    }
  }
  return std::string(utf8::trim_white_space(text.substr(0, end)));
}

}  // namespace rudivir::morvel_agents
