#include "redact/url_mask.h"

#include <algorithm>
#include <string>

#include "url/url.h"

namespace rudivir::redact {
namespace {

// URLs nested in the paths of URLs are masked recursively; hostile text could
// nest them thousands deep, so past this depth the path fails closed.
constexpr int kMaxNesting = 8;

constexpr std::string_view kSeparator = "://";

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) noexcept {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// TAB, LF, FF, CR and space: the only white space that ends an unreadable run.
bool is_run_end(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_candidate_stop(char c) noexcept {
  return is_run_end(c) || c == '"' || c == '\'' || c == ')' || c == '`';
}

bool is_trailing_punctuation(char c) noexcept {
  return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

std::size_t run_end(std::string_view text, std::size_t from) noexcept {
  while (from < text.size() && !is_run_end(text[from])) ++from;
  return from;
}

// End of the URL candidate starting at `from`: the first stop character, less
// one trailing punctuation mark.
std::size_t candidate_end(std::string_view text, std::size_t from) noexcept {
  std::size_t c = from;
  while (c < text.size() && !is_candidate_stop(text[c])) ++c;
  if (c > from && is_trailing_punctuation(text[c - 1])) --c;
  return c;
}

// Caches the searches of the user-info gap so that a text with many "://" is
// still read in one pass: the positions searched for only move forward.
class GapFinder {
 public:
  explicit GapFinder(std::string_view text) : text_(text) {}

  // The last "@" between `from` and the first "#", "/" or "?" at or after it.
  std::size_t last_at_before_gap(std::size_t from) {
    if (!valid_ || gap_ < from) {
      gap_ = text_.find_first_of("#/?", from);
      if (gap_ == std::string_view::npos) gap_ = text_.size();
      last_at_ = gap_ == 0 ? std::string_view::npos : text_.rfind('@', gap_ - 1);
      valid_ = true;
    }
    if (last_at_ == std::string_view::npos || last_at_ < from) return std::string_view::npos;
    return last_at_;
  }

 private:
  std::string_view text_;
  bool valid_ = false;
  std::size_t gap_ = 0;
  std::size_t last_at_ = 0;
};

void mask_into(std::string_view text, std::string& out, int depth);

void append_masked_url(const url::Url& u, std::string& out, int depth) {
  out.append(u.scheme);
  out.append(kSeparator);
  if (u.has_credentials()) out.append("***@");
  if (u.host) out.append(u.host->serialize());
  if (u.port) {
    out.push_back(':');
    out.append(std::to_string(*u.port));
  }
  const std::string path = u.pathname();
  if (path.find(kSeparator) == std::string::npos) {
    out.append(path);
  } else if (depth + 1 >= kMaxNesting) {
    out.append(kUnparseableUrl);
  } else {
    mask_into(path, out, depth + 1);
  }
}

void mask_into(std::string_view text, std::string& out, int depth) {
  GapFinder gaps(text);
  std::size_t p = 0;
  while (true) {
    const std::size_t sep = text.find(kSeparator, p);
    if (sep == std::string_view::npos) {
      out.append(text.substr(p));
      return;
    }
    const std::size_t after = sep + kSeparator.size();
    std::size_t s = sep;
    while (s > p && is_scheme_char(text[s - 1])) --s;
    out.append(text.substr(p, s - p));

    if (s == sep || !is_ascii_letter(text[s])) {
      out.append(kUnparseableUrl);
      p = run_end(text, after);
      continue;
    }

    std::size_t c = candidate_end(text, after);
    std::size_t k = after;
    const std::size_t at = gaps.last_at_before_gap(after);
    if (at != std::string_view::npos && at >= c) {
      // The candidate ended inside the user-info (a password with a space,
      // quote or parenthesis): the URL goes on after the "@".
      k = at + 1;
      c = candidate_end(text, k);
    }

    auto parsed = url::parse(text.substr(s, c - s));
    if (!parsed) {
      out.append(kUnparseableUrl);
      p = run_end(text, k);
      continue;
    }
    append_masked_url(*parsed, out, depth);
    p = c;
  }
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
  if (text.find(kSeparator) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  mask_into(text, out, 0);
  return out;
}

}  // namespace rudivir::redact
