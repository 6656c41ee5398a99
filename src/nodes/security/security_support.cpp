#include "nodes/security/security_support.h"

#include <algorithm>
#include <array>
#include <span>

#include "crypto/hex.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::Value;

std::expected<core::SharedBytes, NodeError> bytes_from_value(const Value& value,
                                                             std::string_view name) {
  if (const core::SharedBytes* bytes = value.as_bytes()) return *bytes;
  if (const core::SharedText* text = value.as_string()) {
    return core::SharedBytes::from_chars(text->view());
  }
  return std::unexpected(NodeError::invalid_input(std::string(name), "Bytes or String",
                                                  value.debug()));
}

std::expected<core::SharedBytes, NodeError> required_bytes(const core::ValueMap& inputs, std::string_view name) {
  const Value* value = inputs.get(name);
  if (value == nullptr) return std::unexpected(NodeError::missing_input(std::string(name)));
  return bytes_from_value(*value, name);
}

std::expected<std::string_view, NodeError> required_text(const core::ValueMap& inputs,
                                                         std::string_view name) {
  if (const core::SharedText* text = optional_text(inputs, name)) return text->view();
  return std::unexpected(NodeError::missing_input(std::string(name)));
}

const core::SharedText* optional_text(const core::ValueMap& inputs, std::string_view name) {
  const Value* value = inputs.get(name);
  return value == nullptr ? nullptr : value->as_string();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return crypto::hex_encode(bytes); }
std::string hex_lower(std::string_view bytes) { return crypto::hex_encode(bytes); }

std::string json_string_literal(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
  }
  out.append(text, run);
  out += '"';
  return out;
}

namespace {
constexpr bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Case-insensitive over ASCII; the schemes compared hold no letter whose Unicode lower
// case comes from outside ASCII, so this equals lower-casing the whole text first.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Removes every character of `set` (ASCII) from `text`; true when any was removed.
bool remove_chars(std::string& text, std::string_view set) {
  const auto before = text.size();
  std::erase_if(text, [set](char c) { return set.find(c) != std::string_view::npos; });
  return text.size() != before;
}
}  // namespace

std::string percent_encode_all(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> sanitize_url(std::string_view text) {
  for (std::string_view scheme : {"javascript:", "vbscript:", "data:text/html"}) {
    if (starts_with_ascii_nocase(text, scheme)) {
      return {std::string(), {"dangerous URL scheme blocked: " +
                              std::string(text.substr(0, text.find(':')))}};
    }
  }
  std::string encoded = percent_encode_all(text);
  std::vector<std::string> notes;
  if (encoded != text) notes.emplace_back("unsafe URL characters encoded");
  return {std::move(encoded), std::move(notes)};
}

std::pair<std::string, std::vector<std::string>> sanitize_filename(std::string_view text) {
  std::vector<std::string> notes;
  std::string name;
  name.reserve(text.size());
  bool traversal = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "..") == 0) {
      traversal = true;
      i += 2;
    } else {
      name += text[i++];
    }
  }
  if (traversal) notes.emplace_back("path traversal sequences removed");
  if (remove_chars(name, "/\\")) notes.emplace_back("path separators removed");
  if (remove_chars(name, std::string_view("\0", 1))) notes.emplace_back("null bytes removed");
  if (remove_chars(name, "\"*:<>?|")) notes.emplace_back("illegal filename characters removed");
  std::string_view trimmed = utf8::trim_white_space(name);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return {std::string(trimmed), std::move(notes)};
}

Value notes_value(const std::vector<std::string>& notes) {
  core::ValueArray items;
  items.reserve(notes.size());
  for (const std::string& note : notes) items.emplace_back(note);
  return Value(std::move(items));
}

}  // namespace rudivir::nodes::security
