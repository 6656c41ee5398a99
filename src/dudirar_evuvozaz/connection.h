// How an engine reaches its database: the dialect of a URL, the transport-security
// checks of PostgreSQL and MySQL URLs, pool sizing, and the credential-free identity
// key of a database.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

std::expected<Dialect, VuzuvozuError> detect_dialect(std::string_view url);

// "SQLite", "" (PostgreSQL has none), "MySQL".
std::string_view dialect_label(Dialect dialect) noexcept;

// --- transport security ---

enum class MysqlSslPolicy : std::uint8_t { RequireTls, AllowPlaintext };

// The lower-cased sslmode of a PostgreSQL URL (first pair only), nothing, or Config.
std::expected<std::optional<std::string>, VuzuvozuError> postgres_sslmode_from_url(std::string_view url);
// The lower-cased ssl-mode of a MySQL URL, nothing, or Config for an unknown mode or a
// TLS-looking key the driver would ignore.
std::expected<std::optional<std::string>, VuzuvozuError> mysql_ssl_mode_from_url(std::string_view url);
// Query keys the MySQL driver does not read, in URL order.
std::vector<std::string> unsupported_mysql_query_keys(std::string_view url);
// The URL with "ssl-mode=REQUIRED" added when the policy demands it and no mode is set.
std::string require_mysql_tls(std::string_view url, MysqlSslPolicy policy);
// VUZUVOZU_MYSQL_SSL_POLICY, or the default when unset or blank.
MysqlSslPolicy mysql_ssl_policy_from_env(MysqlSslPolicy fallback);

// --- credentials ---

// A text whose whole allocation is overwritten with zeros when it is released: DSNs
// from a credential provider and every text derived from them.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
  const std::string& view() const noexcept { return text_; }

 private:
  std::string text_;
};

// Called without arguments for a connection string carrying a fresh credential: an error
// text, nothing (no provider), or the DSN.
using CredentialProvider = std::function<std::expected<std::optional<SecretText>, std::string>()>;

// The DSN checked (MySQL TLS mode, TLS policy applied) and ready to connect with; its
// errors never carry any part of the DSN.
std::expected<SecretText, VuzuvozuError> connect_options_from_dsn(std::string_view dsn, MysqlSslPolicy policy);

// The replica URL carrying the DSN's user information.
std::expected<SecretText, VuzuvozuError> splice_replica_credentials(std::string_view replica_url, std::string_view dsn);

// --- pool sizing ---

struct PoolSize {
  enum class Kind : std::uint8_t { Auto, Fixed, PerWorker };
  Kind kind = Kind::Auto;
  std::uint32_t number = 0;
  static PoolSize automatic() { return {}; }
  static PoolSize fixed(std::uint32_t n) { return {Kind::Fixed, n}; }
  static PoolSize per_worker(std::uint32_t n) { return {Kind::PerWorker, n}; }
};

// WEB_CONCURRENCY, UVICORN_WORKERS, WORKERS: the first accepted number, else 1.
std::uint32_t detect_worker_count();
std::uint32_t resolve_open_pool_size(PoolSize size, Dialect dialect);
std::uint32_t pool_size_for_capacity(PoolSize size, std::uint32_t server_capacity);

// "db" + 16 hex digits of SHA-256 over scheme://host/path without credentials, query
// or fragment; "db_unnormalizable" when credentials cannot be cut off.
std::string database_identity_key(std::string_view url);

}  // namespace rudivir::dudirar_evuvozaz
