/*
 * Turns the text of a database URL into a ConnectionUrl or a Config error. The scheme before the
 * first ":" picks the path: SQLite URLs go to parse_sqlite, the server ones are cut into query,
 * authority and database inside parse. Cutting happens on the raw text and the pieces are decoded
 * afterwards, so an escaped separator does not split a part. Error texts are fixed phrases apart
 * from a plain scheme name and the key of an unsupported SQLite option, which are quoted.
 */
#include "sql/url.h"

#include <charconv>

#include "url/url.h"
#include "utf8/utf8.h"

namespace rudivir::sql {

namespace {

SqlError url_error(Backend backend, std::string_view what) {
  return SqlError(SqlErrorKind::Config, backend, "invalid database URL: " + std::string(what));
}

}  // namespace

// The checks run on the decoded bytes, since "%00" and "%C3" are plain ASCII in raw form. A raw
// NUL or bad UTF-8 in the input is refused in the same way.
std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space) {
  std::string out = url::percent_decode(raw, plus_is_space);
  if (out.find('\0') != std::string::npos || !utf8::is_valid(out)) return std::nullopt;
  return out;
}

namespace {

// Appends to url.options and keeps duplicate keys. In "a=1&&b" the empty piece is skipped and "b"
// gets an empty value; "a=b=c" splits at the first "=" into "a" and "b=c".
std::expected<void, SqlError> parse_query(Backend backend, std::string_view query,
                                          ConnectionUrl& url) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                                true);
    if (!key || !value)
      return std::unexpected(
          url_error(backend, "a query parameter holds a NUL byte or invalid UTF-8"));
    url.options.emplace_back(std::move(*key), std::move(*value));
  }
  return {};
}

std::expected<ConnectionUrl, SqlError> parse_sqlite(std::string_view rest) {
  ConnectionUrl url;
  url.backend = Backend::Sqlite;
  // rest is what follows "sqlite:".
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The query comes first because mode=memory decides whether a path is needed at all.
  if (auto r = parse_query(Backend::Sqlite, query, url); !r) return std::unexpected(r.error());
  for (const auto& [k, v] : url.options) {
    if (k == "mode") {
      if (v == "ro") url.mode = SqliteMode::ReadOnly;
      else if (v == "rw") url.mode = SqliteMode::ReadWrite;
      else if (v == "rwc") url.mode = SqliteMode::ReadWriteCreate;
      else if (v == "memory") url.memory = true;
      else return std::unexpected(url_error(Backend::Sqlite, "mode must be ro, rw, rwc or memory"));
    } else {
      return std::unexpected(url_error(Backend::Sqlite, "unsupported SQLite option `" + k + "`"));
    }
  }
  if (rest == ":memory:") {
    url.memory = true;
  } else if (!url.memory) {
    auto path = percent_decode(rest, false);
    if (!path) return std::unexpected(url_error(Backend::Sqlite, "the path holds a NUL byte or invalid UTF-8"));
    if (path->empty()) return std::unexpected(url_error(Backend::Sqlite, "missing SQLite file path"));
    url.path = std::move(*path);
  }
  return url;
}

}  // namespace

std::expected<ConnectionUrl, SqlError> ConnectionUrl::parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(url_error(Backend::Sqlite, "missing scheme"));
  std::string scheme(text.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme == "sqlite") return parse_sqlite(text.substr(colon + 1));

  ConnectionUrl url;
  if (scheme == "postgres" || scheme == "postgresql") url.backend = Backend::Postgres;
  else if (scheme == "mysql" || scheme == "mariadb") url.backend = Backend::MySql;
  else {
    // Only a plain scheme name is echoed; anything else might be a credential.
    bool plain = !scheme.empty() && scheme.size() <= 16 &&
                 scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
    // Backend::Sqlite only fills the field here, as an unknown scheme names no back end.
    return std::unexpected(url_error(Backend::Sqlite, plain ? "unsupported scheme `" + scheme + "`"
                                                              : std::string("unsupported scheme")));
  }
  const Backend backend = url.backend;

  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected(url_error(backend, "expected `//` after the scheme"));
  rest.remove_prefix(2);
  // Tested on everything after "//", query included, so a literal "#" has to be written %23.
  if (rest.find('#') != std::string_view::npos)
    return std::unexpected(url_error(backend, "a fragment is not allowed"));

  std::string_view query;
  // The query is cut off before the authority is split, so a "/", "@" or ":" in a parameter value
  // is not taken for a separator.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest, path;
  // The first "/" ends the authority, so one inside a password must be written %2F. Later slashes
  // stay in the database name: "h/a/b" gives host "h" and database "a/b".
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }

  // The last "@" ends the user-info, so an unencoded "@" in a password still parses.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first ":" ends the user name, so a password may contain further colons. "u@h" leaves
    // password unset, while "u:@h" sets it to an empty string.
    auto sep = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, sep), false);
    if (!user) return std::unexpected(url_error(backend, "the user name holds a NUL byte or invalid UTF-8"));
    url.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(sep + 1), false);
      if (!password)
        return std::unexpected(url_error(backend, "the password holds a NUL byte or invalid UTF-8"));
      url.password = std::move(*password);
    }
  }

  std::string_view host = authority, port;
  // For "[::1]:3307" the closing bracket is at index 4, so host is the 3 characters "::1" and
  // after is ":3307".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(url_error(backend, "unclosed IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(url_error(backend, "invalid host"));
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  auto decoded_host = percent_decode(host, false);
  if (!decoded_host) return std::unexpected(url_error(backend, "the host holds a NUL byte or invalid UTF-8"));
  url.host = std::move(*decoded_host);
  // An empty port, as in "h:", counts as no port.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "12ab" yields 12 with end short of the text and
    // is refused. "99999" parses but fails the range check, and a number too large for unsigned
    // sets ec.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::unexpected(url_error(backend, "invalid port"));
    url.port = static_cast<std::uint16_t>(value);
  }

  auto database = percent_decode(path, false);
  if (!database) return std::unexpected(url_error(backend, "the database name holds a NUL byte or invalid UTF-8"));
  url.database = std::move(*database);

  // Server options are stored without checking their names, unlike those of SQLite, which
  // parse_sqlite limits to mode.
  if (auto r = parse_query(backend, query, url); !r) return std::unexpected(r.error());
  return url;
}

}  // namespace rudivir::sql
