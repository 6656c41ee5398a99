// Small text helpers for showing agent output to developers: a response cut at a word
// boundary, a text progress bar, an agent info card, an error line and a summary limited
// to a number of sentences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::morvel_agents {

// At most max_length bytes (cut back to a character and, when it has one, to the last
// space), then "..."; unchanged when it fits.
std::string format_response(std::string_view response, std::size_t max_length);
// "[=========>          ] 50% (50/100)".
std::string format_progress(std::uint64_t current, std::uint64_t total);
// Five lines of 42 characters when the values fit (longer values are not cut).
std::string format_agent_card(std::string_view name, std::string_view description, std::string_view model);
std::string format_error(std::string_view error_message);
// Up to the end of the max_sentences-th sentence, trimmed.
std::string summarize_long_text(std::string_view text, std::size_t max_sentences);

}  // namespace rudivir::morvel_agents
