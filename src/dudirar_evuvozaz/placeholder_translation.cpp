/*
 * Rewrites each ? placeholder of a SQL text into the numbered form Postgres expects, $1, $2 and so
 * on, in a single pass from left to right. Quoted runs, dollar-quoted bodies and comments are
 * copied unchanged, so a ? inside them neither changes nor uses up a number. For example, a = ?
 * AND b = '?' AND c = ? becomes a = $1 AND b = '?' AND c = $2.
 */
#include "dudirar_evuvozaz/placeholder_translation.h"

#include <fmt/format.h>

#include <charconv>

namespace rudivir::dudirar_evuvozaz {
namespace {

bool is_tag_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Digits are left out, so an existing $1 is not taken for the start of a dollar quote; a second $
// is allowed for the empty tag $$.
bool is_tag_start(char c) noexcept { return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// End (exclusive) of a quoted run starting at `i` with quote `q`; a doubled quote is
// an escaped one; an unterminated run ends at the end of the text.
std::size_t skip_quoted(std::string_view s, std::size_t i, char q) noexcept {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == q) {
      // In 'it''s' the pair in the middle is stepped over, and the run ends after the last quote.
      if (j + 1 < s.size() && s[j + 1] == q) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return s.size();
}

}  // namespace

std::string PlaceholderLimitError::display() const {
  return fmt::format("SQL exceeds Postgres `?` placeholder limit (count={}, max={})", count, max);
}

std::expected<std::string, PlaceholderLimitError> translate_placeholders(std::string_view sql, Dialect dialect) {
  if (dialect != Dialect::Postgres || sql.find('?') == std::string_view::npos) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  std::size_t counter = 1;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '"' || c == '\'') {
      const std::size_t end = skip_quoted(sql, i, c);
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '$' && i + 1 < n && is_tag_start(sql[i + 1])) {
      // A dollar-quote opening tag: $$ or $tag$ with letters, digits, "_".
      std::size_t j = i + 1;
      while (j < n && sql[j] != '$' && is_tag_char(sql[j])) ++j;
      if (j < n && sql[j] == '$') {
        // The tag includes both dollar signs, and the body ends at the next identical text: $fn$
        // is closed only by $fn$, not by $$. Without a closing tag, the rest of the text is copied
        // as it is.
        const std::string_view tag = sql.substr(i, j - i + 1);
        const std::size_t close = sql.find(tag, j + 1);
        const std::size_t end = close == std::string_view::npos ? n : close + tag.size();
        out.append(sql.substr(i, end - i));
        i = end;
      } else {
        // Not an opening tag after all: only the $ is copied, and the characters after it are
        // scanned normally.
        out.push_back(c);
        ++i;
      }
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const std::size_t nl = sql.find('\n', i);
      const std::size_t end = nl == std::string_view::npos ? n : nl + 1;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const std::size_t close = sql.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? n : close + 2;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '?') {
      // Checked before the number is written, so the reported count is the first number over the
      // limit, not the total in the text.
      if (counter > kMaxPlaceholders) return std::unexpected(PlaceholderLimitError{counter, kMaxPlaceholders});
      // Room for the $ and the 20 digits of the largest 64-bit number, so the conversion can't run
      // out of space.
      char buf[24];
      buf[0] = '$';
      auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, counter);
      out.append(buf, end);
      ++counter;
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
