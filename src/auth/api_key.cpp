/*
 * Decides whether a request carries a known API key and, if so, names its holder by a short
 * prefix. The key is taken from the configured header, or from the query when the header gives
 * none, then digested and compared with the stored digests. ApiKeyConfig::create fills those
 * digests, and the query parameter stays unused until the caller sets one.
 */
#include "auth/api_key.h"

#include "core/credential_decode.h"
#include "core/log.h"
#include "crypto/sha.h"
#include "url/url.h"

namespace rudivir::auth {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps A-Z onto a-z, so one range test serves both cases. Bytes from 0x80 up
  // keep their high bit and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
  }
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only letters are folded. Setting the bit on other bytes would make "@" (0x40) equal to "`"
    // (0x60).
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Sha256Bytes sha256_digest(std::string_view bytes) { return crypto::sha256(bytes); }

ApiKeyConfig ApiKeyConfig::create(std::span<const std::string> keys) {
  ApiKeyConfig config;
  config.key_hashes.reserve(keys.size());
  for (const std::string& key : keys) config.key_hashes.push_back(sha256_digest(key));
  return config;
}

ApiKeyConfig ApiKeyConfig::create(std::initializer_list<std::string_view> keys) {
  ApiKeyConfig config;
  config.key_hashes.reserve(keys.size());
  for (std::string_view key : keys) config.key_hashes.push_back(sha256_digest(key));
  return config;
}

bool ApiKeyConfig::is_valid(std::string_view key) const noexcept {
  Sha256Bytes presented = sha256_digest(key);
  if (key_hashes.empty()) return false;
  unsigned char any = 0;
  for (const Sha256Bytes& stored : key_hashes) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < presented.size(); ++i) {
      // Differences are gathered by OR, so diff ends at zero only when all 32 bytes agree.
      diff |= static_cast<unsigned char>(stored[i] ^ presented[i]);
      // The barrier keeps the compiler from turning the fold into an early exit.
      asm volatile("" : "+r"(diff));
    }
    any |= static_cast<unsigned char>(diff == 0);
    asm volatile("" : "+r"(any));
  }
  return any != 0;
}

ApiKeyIdentity ApiKeyIdentity::from_key(std::string_view key) {
  std::size_t cut = key.size() < 8 ? key.size() : 8;
  // Step back to a character boundary rather than split a multi-byte character.
  while (cut > 0 && cut < key.size() && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return ApiKeyIdentity{std::string(key.substr(0, cut))};
}

std::optional<std::string> header_value(std::span<const std::pair<std::string_view, std::string_view>> headers,
                                        std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  for (const auto& [header, value] : headers) {
    if (!same_name(header, name)) continue;
    for (char c : value) {
      unsigned char b = static_cast<unsigned char>(c);
      // The first header of that name decides: an unusable value ends the search, even if a later
      // one would do.
      if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Splitting at the first "=" keeps later ones in the value, so "k=a=b" gives "a=b". A piece
    // without "=" is skipped.
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return url::form_decode_text(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::expected<ApiKeyIdentity, ApiKeyRefusal> api_key_check(const ApiKeyConfig& config, const ApiKeyRequest& request) {
  std::optional<std::string> key = header_value(request.headers, config.header_name);
  // An empty header value still counts as a key, so it leads to the digest check and not to the
  // query.
  if (!key && config.query_param) key = query_value(request.query, *config.query_param);
  if (!key) return std::unexpected(ApiKeyRefusal{401, "MISSING_API_KEY", "missing API key"});
  if (!config.is_valid(*key)) {
    RUDIVIR_LOG(core::LogLevel::Debug, "rudivir_orlan::auth::api_key", "API key validation failed");
    return std::unexpected(ApiKeyRefusal{403, "INVALID_API_KEY", "Forbidden"});
  }
  return ApiKeyIdentity::from_key(*key);
}

}  // namespace rudivir::auth
