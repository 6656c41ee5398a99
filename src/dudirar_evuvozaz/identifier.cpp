#include "dudirar_evuvozaz/identifier.h"

#include <fmt/format.h>

#include <cstdint>

#include "crypto/siphash.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

// Plain range tests, unlike std::isalpha, do not depend on the locale and accept negative char
// values.
bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_sql_identifier(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (!is_ascii_letter(name.front()) && name.front() != '_') return false;
  for (char c : name.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

std::string classified_fingerprint(std::string_view text) {
  // The trailing 0xFF keeps the hash of a text apart from that of any of its prefixes
  // followed by further bytes of the same message.
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes.push_back(static_cast<char>(0xFF));
  const std::uint64_t hash = crypto::siphash13(crypto::SipHashKey{}, std::string_view(bytes));
  return fmt::format("len={}+h={:08x}", text.size(), static_cast<std::uint32_t>(hash));
}

// For "  select 1" the word is SELECT, while length and hash cover the untouched text, blanks
// included: sql=SELECT+len=10+h=...
std::string sql_fingerprint(std::string_view sql) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t start = 0;
  while (start < sql.size() && blank(sql[start])) ++start;
  std::size_t end = start;
  while (end < sql.size() && !blank(sql[end])) ++end;
  std::string verb(sql.substr(start, end - start));
  for (char& c : verb) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (verb.empty()) verb = "<empty>";
  return "sql=" + verb + "+" + classified_fingerprint(sql);
}

}  // namespace rudivir::dudirar_evuvozaz
