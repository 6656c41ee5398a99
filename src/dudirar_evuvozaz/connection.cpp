/*
 * Turns database URLs, credential DSNs and environment settings into what an engine needs before
 * it opens a pool. The functions work on the text passed in and keep no state between calls; what
 * they share is the constant key and mode lists. For a MySQL DSN, connect_options_from_dsn runs
 * the mode check, the count of ignored keys and the TLS policy in that order, then parses the
 * finished text. Pool sizing reads the worker variables through accepted_number, which leans on
 * the engine's parse_server_capacity. Errors about a DSN give a reason and leave the DSN out.
 */
#include "dudirar_evuvozaz/connection.h"
#include "core/unicode_case.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <cstdlib>
#include <limits>

#include "core/log.h"
#include "crypto/sha.h"
#include "crypto/wipe.h"
#include "dudirar_evuvozaz/engine.h"
#include "sql/url.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

// Renders names for an error message as a bracketed list, as in ["sslmode", "ssl-mode"]. Items are
// not escaped, which suits the fixed spellings passed here.
std::string list_form(std::initializer_list<std::string_view> items) {
  std::string out = "[";
  bool first = true;
  for (auto item : items) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += item;
    out += '"';
  }
  out += ']';
  return out;
}

// Held in lower case: callers lower-case the URL's value before the lookup, so "REQUIRE" matches
// "require".
constexpr std::string_view kPgModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
constexpr std::string_view kMysqlModes[] = {"disabled", "preferred", "required", "verify_ca", "verify_identity"};
// Compared with the decoded key exactly as written, case included. "ssl-mode" is found here;
// "SSL-Mode" is not, and then falls under the TLS-looking test in mysql_ssl_mode_from_url.
constexpr std::string_view kMysqlDriverKeys[] = {"sslca",    "ssl-ca",   "sslcert",  "ssl-cert",  "sslkey",
                                                 "ssl-key",  "sslmode",  "ssl-mode", "charset",   "collation",
                                                 "timezone", "time-zone", "socket",  "statement-cache-capacity"};
// These contain neither "ssl" nor "tls", so the substring test in mysql_ssl_mode_from_url would
// let them through. Entries must stay lower case because the key is lower-cased before the lookup.
constexpr std::string_view kTlsIntentKeys[] = {
    "encrypt", "secure_transport", "trustservercertificate", "requiresecuretransport", "verifyservercertificate",
    "require_secure_transport", "trustcertificatekeystoreurl", "clientcertificatekeystoreurl",
    "trustcertificatekeystorepassword", "clientcertificatekeystorepassword"};

bool contains(std::span<const std::string_view> list, std::string_view item) {
  for (auto v : list) {
    if (v == item) return true;
  }
  return false;
}

// The decoded query pairs of a URL; none when it has no query or does not decode.
std::vector<std::pair<std::string, std::string>> mysql_pairs(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  if (url.find("://") == std::string_view::npos) return out;
  std::string_view head = url.substr(0, url.find('#'));
  const std::size_t q = head.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = head.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", are skipped, while a piece without "=" becomes a key with an
    // empty value.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto key = sql::percent_decode(piece.substr(0, eq), true);
    auto value = sql::percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    // The pairs gathered so far are dropped as well, so a caller does not judge the URL on part of
    // its query.
    if (!key || !value) return {};
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// An unsigned 32-bit decimal with at most one leading "+", not 0. Unlike the server's
// answer, a setting is taken as written: white space around it refuses it.
std::optional<std::uint32_t> accepted_number(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  const std::string_view text(raw);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // parse_server_capacity trims white space itself, so this test has to come first: " 8" is
  // refused here although the parser would read 8. "+4" gives 4, while "0" and "4294967296" give
  // nothing.
  if (!text.empty() && (blank(text.front()) || blank(text.back()))) return std::nullopt;
  const auto value = parse_server_capacity(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Dialect, VuzuvozuError> detect_dialect(std::string_view url) {
  const std::string lower = core::ascii_to_lower(url);
  if (lower.starts_with("postgres://") || lower.starts_with("postgresql://")) return Dialect::Postgres;
  if (lower.starts_with("mysql://") || lower.starts_with("mariadb://")) return Dialect::MySql;
  if (lower.starts_with("sqlite:") || lower.find(":memory:") != std::string::npos || lower.ends_with(".db") ||
      lower.ends_with(".sqlite") || lower.ends_with(".sqlite3"))
    return Dialect::Sqlite;
  return std::unexpected(VuzuvozuError::config(
      "unrecognized database URL scheme. Expected postgres://, postgresql://, mysql://, mariadb://, or sqlite:"));
}

std::string_view dialect_label(Dialect dialect) noexcept {
  switch (dialect) {
    case Dialect::Sqlite: return "SQLite";
    case Dialect::MySql: return "MySQL";
    case Dialect::Postgres: return "";
  }
  return "";
}

// The first sslmode pair decides: a known value returns at once, an unknown one is an error, and
// later pairs are not looked at. Keys and values are compared without percent-decoding. A URL
// without the pair succeeds with an empty optional, so callers have two levels to test.
std::expected<std::optional<std::string>, VuzuvozuError> postgres_sslmode_from_url(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::optional<std::string>();
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (core::ascii_to_lower(piece.substr(0, eq)) != "sslmode") continue;
    const std::string value = core::ascii_to_lower(piece.substr(eq + 1));
    if (contains(kPgModes, value)) return std::optional<std::string>(value);
    return std::unexpected(VuzuvozuError::config(fmt::format(
        "invalid postgres sslmode: expected one of {}, got `{}`",
        list_form({"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}), value)));
  }
  return std::optional<std::string>();
}

// Makes two passes over the decoded pairs: the first refuses TLS-looking keys the driver does not
// read, the second checks the mode values. A URL with "tls=true" therefore fails even if it also
// has a valid ssl-mode.
std::expected<std::optional<std::string>, VuzuvozuError> mysql_ssl_mode_from_url(std::string_view url) {
  const auto pairs = mysql_pairs(url);
  const std::string modes = list_form({"disabled", "preferred", "required", "verify_ca", "verify_identity"});
  for (const auto& [key, value] : pairs) {
    if (contains(kMysqlDriverKeys, key)) continue;
    const std::string lower = core::ascii_to_lower(key);
    if (lower.find("ssl") != std::string::npos || lower.find("tls") != std::string::npos ||
        contains(kTlsIntentKeys, lower)) {
      return std::unexpected(VuzuvozuError::config(fmt::format(
          "MySQL connection URL carries `{}`, which the MySQL driver does not read and would discard without a "
          "warning \u2014 leaving the connection on the default `PREFERRED` ssl-mode, which falls back to an "
          "UNENCRYPTED session when the server does not offer TLS. Use one of {} for the TLS mode (values: {}) and "
          "`ssl-ca` / `ssl-cert` / `ssl-key` for certificates. Note the MySQL spellings differ from libpq's.",
          key, list_form({"sslmode", "ssl-mode"}), modes)));
    }
  }
  std::optional<std::string> mode;
  for (const auto& [key, value] : pairs) {
    if (key != "ssl-mode" && key != "sslmode") continue;
    const std::string lower = core::ascii_to_lower(value);
    if (!contains(kMysqlModes, lower)) {
      return std::unexpected(VuzuvozuError::config(fmt::format(
          "invalid mysql ssl-mode: expected one of {}, got `{}`. MySQL's spellings are not libpq's \u2014 `require` "
          "is `REQUIRED`, `verify-ca` is `VERIFY_CA`, and `verify-full` is `VERIFY_IDENTITY`.",
          modes, lower)));
    }
    // There is no early return, so later mode pairs are checked too and the last one wins:
    // "ssl-mode=disabled&sslmode=REQUIRED" gives "required".
    mode = lower;
  }
  return mode;
}

std::vector<std::string> unsupported_mysql_query_keys(std::string_view url) {
  std::vector<std::string> out;
  for (auto& [key, value] : mysql_pairs(url)) {
    if (!contains(kMysqlDriverKeys, key)) out.push_back(key);
  }
  return out;
}

// An explicit mode is left alone whatever it says, "disabled" included; the policy fills in a mode
// only where the URL has none. The spelling of a mode is not checked here, which is why callers
// run mysql_ssl_mode_from_url first.
std::string require_mysql_tls(std::string_view url, MysqlSslPolicy policy) {
  if (policy == MysqlSslPolicy::AllowPlaintext) return std::string(url);
  for (const auto& [key, value] : mysql_pairs(url)) {
    if (key == "ssl-mode" || key == "sslmode") return std::string(url);
  }
  const std::size_t hash = url.find('#');
  const std::string_view head = url.substr(0, hash);
  const std::string_view tail = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  // The pair goes before the fragment: "h/db" gains "?ssl-mode=REQUIRED", and
  // "h/db?charset=utf8mb4#x" becomes "h/db?charset=utf8mb4&ssl-mode=REQUIRED#x". A head already
  // ending in "?" or "&" needs no separator.
  std::string_view separator = "&";
  if (head.find('?') == std::string_view::npos) separator = "?";
  else if (head.ends_with('&') || head.ends_with('?')) separator = "";
  return fmt::format("{}{}ssl-mode=REQUIRED{}", head, separator, tail);
}

MysqlSslPolicy mysql_ssl_policy_from_env(MysqlSslPolicy fallback) {
  const char* raw = std::getenv("VUZUVOZU_MYSQL_SSL_POLICY");
  if (!raw) return fallback;
  std::string_view text(raw);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty()) return fallback;
  // Case and the choice of "_" or "-" do not matter: "REQUIRE_TLS" becomes "require-tls". The
  // fallback serves the unset and blank cases; a word such as "off" gives RequireTls even when the
  // fallback is AllowPlaintext.
  std::string normal = core::ascii_to_lower(text);
  for (char& c : normal) {
    if (c == '_') c = '-';
  }
  if (normal == "require-tls") return MysqlSslPolicy::RequireTls;
  if (normal == "allow-plaintext" || normal == "driver-default") return MysqlSslPolicy::AllowPlaintext;
  // An unknown word must not relax transport security.
  return MysqlSslPolicy::RequireTls;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old text is wiped before the move, which may free or hand over its buffer. The whole
    // capacity is wiped because bytes of an earlier, longer text can lie beyond the current size.
    crypto::secure_wipe(text_.data(), text_.capacity());
    text_ = std::move(other.text_);
    // A short string can move by copying, so its bytes may remain in other after clear(); the
    // destructor reaches them because it wipes by capacity and not by size.
    other.text_.clear();
  }
  return *this;
}

SecretText::~SecretText() { crypto::secure_wipe(text_.data(), text_.capacity()); }

std::expected<SecretText, VuzuvozuError> connect_options_from_dsn(std::string_view dsn, MysqlSslPolicy policy) {
  auto unusable = [](std::string_view reason) {
    return std::unexpected(VuzuvozuError::config(fmt::format(
        "credential provider returned an unusable connection DSN \u2014 {} (value redacted)", reason)));
  };
  SecretText text{std::string(dsn)};
  if (auto d = detect_dialect(dsn); d && *d == Dialect::MySql) {
    // The check's own error could quote the DSN: only the reason is kept.
    if (!mysql_ssl_mode_from_url(dsn)) {
      return unusable(
          "its MySQL ssl-mode is unrecognised, or it carries a parameter the MySQL driver would silently discard "
          "while the operator believes it configures transport security");
    }
    if (const auto n = unsupported_mysql_query_keys(dsn).size(); n > 0) {
      RUDIVIR_LOG(core::LogLevel::Warn, "dudirar_evuvozaz::connection",
                  "mysql.credential_dsn.query_key.discarded: the credential provider's DSN carries parameter(s) the "
                  "MySQL driver does not read and will ignore (names withheld \u2014 the DSN is secret material)",
                  {"discarded_query_keys", n});
    }
    // The policy may append a mode, so the text parsed and returned can differ from the DSN handed
    // in. The assignment wipes the first copy.
    text = SecretText(require_mysql_tls(dsn, policy));
  }
  if (!sql::ConnectionUrl::parse(text.view())) return unusable("it could not be parsed as a connection URL");
  return text;
}

// Keeps the replica's scheme, host and path and takes the user information from the DSN:
// "u:tok@p1/app" spliced into "old:pw@r1/app" gives "u:tok@r1/app". A DSN without "@" returns the
// replica unchanged, with its own credentials.
std::expected<SecretText, VuzuvozuError> splice_replica_credentials(std::string_view replica, std::string_view dsn) {
  auto fail = [] {
    return std::unexpected(VuzuvozuError::config("credential provider DSN or replica URL is unparseable (redacted)"));
  };
  auto authority = [](std::string_view url, std::size_t start) {
    const std::size_t end = url.find_first_of("/?", start);
    return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  };
  const std::size_t d = dsn.find("://");
  if (d == std::string_view::npos) return fail();
  const std::string_view dsn_auth = authority(dsn, d + 3);
  // The last "@" marks the host, so an unescaped "@" inside a password stays with the user
  // information.
  const std::size_t at = dsn_auth.rfind('@');
  if (at == std::string_view::npos) return SecretText(std::string(replica));
  const std::string_view userinfo = dsn_auth.substr(0, at);
  const std::size_t r = replica.find("://");
  if (r == std::string_view::npos) return fail();
  const std::string_view rep_auth = authority(replica, r + 3);
  const std::size_t rep_at = rep_auth.rfind('@');
  const std::string_view host = rep_at == std::string_view::npos ? rep_auth : rep_auth.substr(rep_at + 1);
  std::string out;
  // Reserves room for the longest result up front: growing the string later would free a buffer
  // holding the credential without wiping it.
  out.reserve(replica.size() + userinfo.size() + 1);
  out.append(replica.substr(0, r + 3));
  out.append(userinfo);
  out.push_back('@');
  out.append(host);
  out.append(replica.substr(r + 3 + rep_auth.size()));
  return SecretText(std::move(out));
}

std::uint32_t detect_worker_count() {
  // A refused value does not end the search: WEB_CONCURRENCY=0 with WORKERS=4 and UVICORN_WORKERS
  // unset gives 4.
  for (const char* name : {"WEB_CONCURRENCY", "UVICORN_WORKERS", "WORKERS"}) {
    if (auto n = accepted_number(name)) return *n;
  }
  return 1;
}

std::uint32_t resolve_open_pool_size(PoolSize size, Dialect dialect) {
  switch (size.kind) {
    case PoolSize::Kind::Fixed: return size.number;
    case PoolSize::Kind::PerWorker: {
      // Formed in 64 bits and clamped, so 3000000000 per worker with 2 workers gives 4294967295
      // instead of wrapping. A product of 0 becomes 1, whereas a Fixed 0 passes through and is
      // refused by connect.
      const std::uint64_t product = std::uint64_t{size.number} * detect_worker_count();
      if (product == 0) return 1;
      return product > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                  : static_cast<std::uint32_t>(product);
    }
    case PoolSize::Kind::Auto:
      if (auto n = accepted_number("VUZUVOZU_MAX_CONNECTIONS")) return *n;
      return dialect == Dialect::Sqlite ? 5 : 10;
  }
  return 10;
}

std::uint32_t pool_size_for_capacity(PoolSize size, std::uint32_t capacity) {
  // The dialect matters for Auto alone, which this branch excludes, so the constant passed has no
  // effect.
  if (size.kind != PoolSize::Kind::Auto) return resolve_open_pool_size(size, Dialect::Postgres);
  const double workers = std::max<std::uint32_t>(detect_worker_count(), 1);
  // Takes 70 percent of one worker's share: capacity 100 with 4 workers is 25 * 0.7 = 17.5, so 17.
  // Capacity 5 with 4 workers rounds down to 0 and is raised to 2 below.
  const double share = std::floor(static_cast<double>(capacity) / workers * 0.7);
  const auto n = share >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(share);
  return std::max<std::uint32_t>(n, 2);
}

std::string database_identity_key(std::string_view url) {
  std::string_view scheme, rest;
  if (const std::size_t p = url.find("://"); p != std::string_view::npos) {
    scheme = url.substr(0, p);
    rest = url.substr(p + 3);
  } else if (const std::size_t c = url.find(':'); c != std::string_view::npos) {
    scheme = url.substr(0, c);
    rest = url.substr(c + 1);
  } else {
    scheme = url;
  }
  // Cut at the last "@" before the query is removed, so a "?" or "#" inside a password cannot
  // leave part of it in the text. After this cut, an "@" found below can come only from the scheme
  // part, as when the input has no colon.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find('?'));
  rest = rest.substr(0, rest.find('#'));
  const std::string text = core::ascii_to_lower(scheme) + "://" + std::string(rest);
  if (text.find('@') != std::string::npos) return "db_unnormalizable";
  return "db" + crypto::sha256_hex(text).substr(0, 16);
}

}  // namespace rudivir::dudirar_evuvozaz
