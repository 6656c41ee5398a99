/*
 * Replaces credential-shaped parts of text with "***" and rewrites JSON text to ASCII.
 * redact_provider_error_text() chains the passes, each reading the previous one's output: first
 * those that know the surrounding syntax, then redact_token_runs() with a character class and a
 * test for the run. The asterisk belongs to none of the character classes, so a mask ends a run
 * and is not taken for a token later. mask_transport_text() is a separate path for URLs, and
 * ascii_only_json() masks nothing. The functions share no mutable state.
 */
#include "morvel/llm/redaction.h"

#include <array>

#include "redact/url_mask.h"
#include "utf8/utf8.h"

namespace rudivir::morvel {

namespace {

// Direct range comparisons keep the result independent of the locale, and a byte of a multi-byte
// character, negative where char is signed, simply falls in no range.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }
bool is_jwt_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

struct Classes {
  bool lower = false, upper = false, digit = false;
};
// Characters such as '+', '/', '-' and '_' set no flag, so they add to a run's length but not to
// its variety.
Classes classes_of(std::string_view run) {
  Classes c;
  for (char ch : run) {
    c.lower |= is_lower(ch);
    c.upper |= is_upper(ch);
    c.digit |= is_digit(ch);
  }
  return c;
}

// Copies the text up to each marker, writes the mask and resumes at the character that ended the
// token, which is therefore kept: "Bearer abc, x" becomes "Bearer ***, x".
std::string redact_bearer(std::string_view text) {
  static constexpr std::string_view kBearer = "Bearer ";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(kBearer, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append("Bearer ***");
    // The set has 11 visible characters; the explicit length 12 also takes in the literal's
    // terminating zero, so a NUL byte ends a token too.
    std::size_t end = text.find_first_of(std::string_view("\t\n\f\r \"',\\]}", 12), hit + kBearer.size());
    pos = end == std::string_view::npos ? text.size() : end;
  }
  out.append(text.substr(pos));
  return out;
}

// The pattern is the quoted key, a colon and the value's opening quote, hence key.size() + 4. Its
// leading quote forces a whole-name match: "api_key" does not hit inside "my_api_key".
std::string redact_json_member(std::string_view text, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 4);
  pattern.push_back('"');
  pattern.append(key);
  pattern.append("\":\"");
  if (text.find(pattern) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(pattern, pos);
    if (hit == std::string_view::npos) break;
    std::size_t value_start = hit + pattern.size();
    // The copy runs through the value's opening quote. The mask brings its own closing quote, so
    // the scan resumes one past the original one and {"password":"x1"} becomes {"password":"***"}.
    out.append(text.substr(pos, value_start - pos));
    out.append("***\"");
    std::size_t close = text.find('"', value_start);
    pos = close == std::string_view::npos ? value_start : close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// At each token character the loop tries for three segments joined by dots. The third needs no dot
// after it, and j then stands just past the match.
std::string redact_jwts(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_jwt_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    // Try three dot-joined segments of at least 10 token characters.
    std::size_t j = i;
    bool shaped = true;
    for (int segment = 0; segment < 3; ++segment) {
      std::size_t begin = j;
      while (j < text.size() && is_jwt_char(text[j])) ++j;
      if (j - begin < 10) {
        shaped = false;
        break;
      }
      if (segment < 2) {
        if (j < text.size() && text[j] == '.') {
          ++j;
        } else {
          shaped = false;
          break;
        }
      }
    }
    if (shaped) {
      out.append("***.***.***");
      i = j;
    } else {
      // Copy the run that failed the shape and continue after it.
      std::size_t end = i;
      while (end < text.size() && is_jwt_char(text[end])) ++end;
      // Only the first run is skipped, not everything the attempt looked at, so a token may start
      // at the next segment. With "short." before three long segments, "short" fails at 5
      // characters, the dot is copied, and the rest matches.
      out.append(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::string redact_azure_names(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(kAzureOpenAiDomainSuffix, pos);
    if (hit == std::string_view::npos) break;
    std::size_t label = hit;
    while (label > pos && (is_alnum(text[label - 1]) || text[label - 1] == '-')) --label;
    out.append(text.substr(pos, label - pos));
    // A suffix with no label before it has no name to hide and is copied unchanged.
    if (label != hit) out.append("***");
    out.append(kAzureOpenAiDomainSuffix);
    pos = hit + kAzureOpenAiDomainSuffix.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The size test comes first because the loop reads 20 characters unchecked. Only those 20 are
// examined, yet a longer run that passes is replaced as a whole.
bool looks_aws_key_id(std::string_view run) {
  if (run.size() < 20) return false;
  if (!run.starts_with("AKIA") && !run.starts_with("ASIA")) return false;
  for (std::size_t i = 0; i < 20; ++i) {
    if (!is_upper(run[i]) && !is_digit(run[i])) return false;
  }
  return true;
}
// All three classes are required, so a lower-case UUID, 36 characters with letters, digits and
// hyphens, is kept.
bool looks_mixed_token(std::string_view run) {
  if (run.size() < 20) return false;
  auto c = classes_of(run);
  return c.lower && c.upper && c.digit;
}

}  // namespace

bool is_base64_char(char c) noexcept { return is_alnum(c) || c == '+' || c == '/'; }
bool is_hex_char(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_token_char(char c) noexcept { return is_jwt_char(c); }

// '=' is not a base64 character here, so padding stays behind the mask, as in "***==".
bool looks_base64_secret(std::string_view run) noexcept {
  if (run.size() < 40) return false;
  auto c = classes_of(run);
  return c.lower && c.upper && c.digit;
}

// Thirty-two digits alone count as one class and are kept; digits mixed with a-f count as two and
// are masked.
bool looks_hex_secret(std::string_view run) noexcept {
  if (run.size() < 32) return false;
  auto c = classes_of(run);
  return int(c.lower) + int(c.upper) + int(c.digit) >= 2;
}

// The parameter is_token_char hides the function of the same name in this body. Since the run is
// maximal, looks_secret judges its full length and the whole run is either replaced or kept.
std::string redact_token_runs(std::string_view text, bool (*is_token_char)(char),
                              bool (*looks_secret)(std::string_view run)) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    std::string_view run = text.substr(i, end - i);
    if (looks_secret(run)) {
      out.append("***");
    } else {
      out.append(run);
    }
    i = end;
  }
  return out;
}

// Each pass builds a new string from a view of current, and the assignment happens only after that
// view's last use. The keys are matched by exact case, hence the snake_case and camelCase
// spellings.
std::string redact_provider_error_text(std::string_view text) {
  static constexpr std::array<std::string_view, 14> kKeys = {
      "access_token", "accessToken", "session_token", "sessionToken", "id_token", "idToken", "refresh_token",
      "refreshToken", "api_key",     "apiKey",        "client_secret", "clientSecret", "password", "secret"};
  std::string current = redact_bearer(text);
  for (auto key : kKeys) current = redact_json_member(current, key);
  // Runs before the base64 pass, which could turn a long segment into "***" and leave a shorter
  // one no longer recognisable as part of a JWT.
  current = redact_jwts(current);
  current = redact_azure_names(current);
  current = redact_token_runs(current, [](char c) { return is_base64_char(c); },
                              [](std::string_view r) { return looks_base64_secret(r); });
  current = redact_token_runs(current, [](char c) { return is_alnum(c); }, looks_aws_key_id);
  current = redact_token_runs(current, [](char c) { return is_hex_char(c); },
                              [](std::string_view r) { return looks_hex_secret(r); });
  current = redact_token_runs(current, is_jwt_char, looks_mixed_token);
  return current;
}

// The output can outgrow the reserved size, as a two-byte character becomes six bytes.
std::string ascii_only_json(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](std::uint32_t unit) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A backslash and the ASCII character after it are consumed as a pair. In an escaped backslash
    // followed by "u", the second backslash is thus already used up and the "u" is read as plain
    // text.
    if (c == '\\') {
      out.push_back(c);
      ++i;
      if (i < text.size()) {
        char next = text[i];
        if (static_cast<unsigned char>(next) < 0x80) {
          out.push_back(next);
          ++i;
          if (next == 'u') {
            // Copy the four characters after "\u" unchanged (by characters, not bytes).
            for (int k = 0; k < 4 && i < text.size(); ++k) {
              char32_t cp = 0;
              std::size_t n = utf8::decode(text, i, cp);
              if (n == 0) n = 1;
              out.append(text.substr(i, n));
              i += n;
            }
          }
        }
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8::decode(text, i, cp);
    // A zero length is taken as undecodable input: one byte is replaced by U+FFFD and skipped,
    // which also keeps the loop advancing.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (cp > 0xFFFF) {
      std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      escape(0xD800 + (v >> 10));
      escape(0xDC00 + (v & 0x3FF));
    } else {
      escape(static_cast<std::uint32_t>(cp));
    }
    i += n;
  }
  return out;
}

namespace {

// Masks the value only where "key=" directly follows '?' or '&', so "monkey=" is copied as it is.
// "?key=abc&x=1" becomes "?key=***&x=1", because the character that ends the value is left for the
// next copy.
std::string mask_key_param(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t hit = text.find("key=", pos);
    if (hit == std::string_view::npos) break;
    // The hit > 0 test guards the look at the preceding character when the text itself begins with
    // "key=".
    bool param = hit > 0 && (text[hit - 1] == '?' || text[hit - 1] == '&');
    out.append(text.substr(pos, hit + 4 - pos));
    pos = hit + 4;
    if (!param) continue;
    out.append("***");
    while (pos < text.size() && text[pos] != '&' && text[pos] != '#' && text[pos] != ' ' && text[pos] != '"' &&
           text[pos] != '\'' && text[pos] != '\n') {
      ++pos;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// Key values are masked both before and after the URL pass. Repeating it does no harm, since
// "key=***" is rewritten to itself.
std::string mask_transport_text(std::string_view text) {
  return mask_key_param(redact::mask_url_credentials(mask_key_param(text)));
}

}  // namespace rudivir::morvel
