#include "dudirar_evuvozaz/connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace rudivir::dudirar_evuvozaz {
namespace {

class EnvGuard {
 public:
  using Vars = std::vector<std::pair<const char*, const char*>>;
  explicit EnvGuard(Vars vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ConnectionTest, DialectDetection) {
  const std::vector<std::pair<std::string, Dialect>> cases = {
      {"postgres://h/db", Dialect::Postgres}, {"POSTGRESQL://h/db", Dialect::Postgres},
      {"mysql://h/db", Dialect::MySql},       {"mariadb://h/db", Dialect::MySql},
      {"sqlite::memory:", Dialect::Sqlite},   {"data.db", Dialect::Sqlite},
      {"file::memory:?cache=shared", Dialect::Sqlite},
  };
  for (const auto& [url, dialect] : cases) EXPECT_EQ(*detect_dialect(url), dialect) << url;
  EXPECT_FALSE(detect_dialect("redis://h"));
}

TEST(ConnectionTest, PostgresSslMode) {
  EXPECT_EQ(*postgres_sslmode_from_url("postgres://h/db?SSLMODE=VERIFY-FULL"), "verify-full");
  EXPECT_EQ(*postgres_sslmode_from_url("postgres://h/db?sslmode=require&sslmode=bogus"), "require");
  EXPECT_EQ(*postgres_sslmode_from_url("postgres://h/db"), std::nullopt);
  EXPECT_EQ(postgres_sslmode_from_url("postgres://h/db?sslmode=verify_full").error().display(),
            "configuration error: invalid postgres sslmode: expected one of [\"disable\", \"allow\", \"prefer\", "
            "\"require\", \"verify-ca\", \"verify-full\"], got `verify_full`");
}

TEST(ConnectionTest, MysqlSslModeAndIgnoredKeys) {
  EXPECT_EQ(*mysql_ssl_mode_from_url("mysql://h/db?ssl-mode=required&sslmode=disabled"), "disabled");
  EXPECT_EQ(*mysql_ssl_mode_from_url("mysql://h/db?charset=utf8mb4"), std::nullopt);
  const std::string modes = "[\"disabled\", \"preferred\", \"required\", \"verify_ca\", \"verify_identity\"]";
  EXPECT_EQ(mysql_ssl_mode_from_url("mysql://h/db?ssl-mode=require").error().display(),
            "configuration error: invalid mysql ssl-mode: expected one of " + modes +
                ", got `require`. MySQL's spellings are not libpq's \u2014 `require` is `REQUIRED`, `verify-ca` is "
                "`VERIFY_CA`, and `verify-full` is `VERIFY_IDENTITY`.");
  for (std::string key : {"useSSL", "SSLMODE", "Encrypt", "tls_version"}) {
    auto r = mysql_ssl_mode_from_url("mysql://h/db?" + key + "=true");
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().display(),
              "configuration error: MySQL connection URL carries `" + key +
                  "`, which the MySQL driver does not read and would discard without a warning \u2014 leaving the "
                  "connection on the default `PREFERRED` ssl-mode, which falls back to an UNENCRYPTED session when "
                  "the server does not offer TLS. Use one of [\"sslmode\", \"ssl-mode\"] for the TLS mode (values: " +
                  modes + ") and `ssl-ca` / `ssl-cert` / `ssl-key` for certificates. Note the MySQL spellings differ "
                          "from libpq's.");
  }
  EXPECT_TRUE(mysql_ssl_mode_from_url("mysql://h/db?pool_name=x"));
  EXPECT_EQ(unsupported_mysql_query_keys("mysql://h/db?pool_name=x&charset=u&pool_name=y"),
            (std::vector<std::string>{"pool_name", "pool_name"}));

  const std::vector<std::pair<std::string, std::string>> appended = {
      {"mysql://h/db", "mysql://h/db?ssl-mode=REQUIRED"},
      {"mysql://h/db?", "mysql://h/db?ssl-mode=REQUIRED"},
      {"mysql://h/db?a=1&", "mysql://h/db?a=1&ssl-mode=REQUIRED"},
      {"mysql://h/db?a=1", "mysql://h/db?a=1&ssl-mode=REQUIRED"},
      {"mysql://h/db#frag", "mysql://h/db?ssl-mode=REQUIRED#frag"},
      {"mysql://h/db?sslmode=disabled", "mysql://h/db?sslmode=disabled"},
  };
  for (const auto& [in, out] : appended) EXPECT_EQ(require_mysql_tls(in, MysqlSslPolicy::RequireTls), out);
  EXPECT_EQ(require_mysql_tls("mysql://h/db", MysqlSslPolicy::AllowPlaintext), "mysql://h/db");
}

TEST(ConnectionTest, SslPolicyFromEnvironment) {
  {
    EnvGuard env(EnvGuard::Vars{{"VUZUVOZU_MYSQL_SSL_POLICY", "  Allow_Plaintext "}});
    EXPECT_EQ(mysql_ssl_policy_from_env(MysqlSslPolicy::RequireTls), MysqlSslPolicy::AllowPlaintext);
  }
  {
    EnvGuard env(EnvGuard::Vars{{"VUZUVOZU_MYSQL_SSL_POLICY", "off"}});
    EXPECT_EQ(mysql_ssl_policy_from_env(MysqlSslPolicy::AllowPlaintext), MysqlSslPolicy::RequireTls);
  }
  {
    EnvGuard env(EnvGuard::Vars{{"VUZUVOZU_MYSQL_SSL_POLICY", nullptr}});
    EXPECT_EQ(mysql_ssl_policy_from_env(MysqlSslPolicy::AllowPlaintext), MysqlSslPolicy::AllowPlaintext);
  }
}

TEST(ConnectionTest, PoolSizing) {
  struct Case {
    const char *web, *uvicorn, *workers;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"3", nullptr, nullptr, 12}, {"0", "2", nullptr, 8}, {nullptr, nullptr, nullptr, 4},
      {" 3", nullptr, "5", 20},    {"+2", nullptr, nullptr, 8},
  };
  for (const auto& c : cases) {
    EnvGuard env(EnvGuard::Vars{{"WEB_CONCURRENCY", c.web}, {"UVICORN_WORKERS", c.uvicorn}, {"WORKERS", c.workers}});
    EXPECT_EQ(resolve_open_pool_size(PoolSize::per_worker(4), Dialect::Postgres), c.expected);
  }
  {
    EnvGuard env(EnvGuard::Vars{{"WEB_CONCURRENCY", "2"}, {"UVICORN_WORKERS", nullptr}, {"WORKERS", nullptr}});
    EXPECT_EQ(resolve_open_pool_size(PoolSize::per_worker(4294967295u), Dialect::Postgres), 4294967295u);
    EXPECT_EQ(resolve_open_pool_size(PoolSize::per_worker(0), Dialect::Postgres), 1u);
  }
  for (auto [value, sqlite, server] : std::vector<std::tuple<const char*, std::uint32_t, std::uint32_t>>{
           {"25", 25, 25}, {"0", 5, 10}, {"25x", 5, 10}, {nullptr, 5, 10}}) {
    EnvGuard env(EnvGuard::Vars{{"VUZUVOZU_MAX_CONNECTIONS", value}});
    EXPECT_EQ(resolve_open_pool_size(PoolSize::automatic(), Dialect::Sqlite), sqlite);
    EXPECT_EQ(resolve_open_pool_size(PoolSize::automatic(), Dialect::MySql), server);
  }
  {
    EnvGuard env(EnvGuard::Vars{{"WEB_CONCURRENCY", nullptr}, {"UVICORN_WORKERS", nullptr}, {"WORKERS", nullptr}});
    EXPECT_EQ(pool_size_for_capacity(PoolSize::automatic(), 100), 70u);
    EXPECT_EQ(pool_size_for_capacity(PoolSize::automatic(), 5), 3u);
    EXPECT_EQ(pool_size_for_capacity(PoolSize::automatic(), 2), 2u);
    EXPECT_EQ(pool_size_for_capacity(PoolSize::fixed(7), 100), 7u);
  }
  {
    EnvGuard env(EnvGuard::Vars{{"WEB_CONCURRENCY", "4"}});
    EXPECT_EQ(pool_size_for_capacity(PoolSize::automatic(), 100), 17u);
  }
}

TEST(ConnectionTest, IdentityKeyIgnoresCredentials) {
  const std::string a = database_identity_key("postgres://alice:pw1@db.example:5432/app?sslmode=require#x");
  EXPECT_EQ(a, database_identity_key("POSTGRES://bob:other@db.example:5432/app"));
  EXPECT_NE(a, database_identity_key("postgres://alice:pw1@db2.example:5432/app"));
  EXPECT_NE(a, database_identity_key("postgres://alice:pw1@db.example:5432/other"));
  ASSERT_EQ(a.size(), 18u);
  EXPECT_TRUE(a.starts_with("db"));
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST(CredentialTest, DsnChecksAndReplicaSplice) {
  auto pg = connect_options_from_dsn("postgres://app:tok3n@db.example/app", MysqlSslPolicy::RequireTls);
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->view(), "postgres://app:tok3n@db.example/app");
  auto my = connect_options_from_dsn("mysql://app:tok3n@db.example/app", MysqlSslPolicy::RequireTls);
  ASSERT_TRUE(my);
  EXPECT_EQ(my->view(), "mysql://app:tok3n@db.example/app?ssl-mode=REQUIRED");
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"mysql://app:tok3n@db.example/app?useSSL=true",
       "its MySQL ssl-mode is unrecognised, or it carries a parameter the MySQL driver would silently discard while "
       "the operator believes it configures transport security"},
      {"postgres://app:tok3n@db.example:notaport/app", "it could not be parsed as a connection URL"},
  };
  for (const auto& [dsn, reason] : refusals) {
    auto r = connect_options_from_dsn(dsn, MysqlSslPolicy::RequireTls);
    ASSERT_FALSE(r) << reason;
    EXPECT_EQ(r.error().display(), "configuration error: credential provider returned an unusable connection DSN "
                                   "\u2014 " + reason + " (value redacted)");
    EXPECT_EQ(r.error().display().find("tok3n"), std::string::npos);
  }

  EXPECT_EQ(splice_replica_credentials("postgres://replica:5432/app?x=1", "postgres://u:t@primary/app")->view(),
            "postgres://u:t@replica:5432/app?x=1");
  EXPECT_EQ(splice_replica_credentials("postgres://old:pw@replica/app", "postgres://u:t@primary/app")->view(),
            "postgres://u:t@replica/app");
  EXPECT_EQ(splice_replica_credentials("postgres://replica/app", "postgres://primary/app")->view(),
            "postgres://replica/app");
  EXPECT_EQ(splice_replica_credentials("replica", "postgres://u:t@primary/app").error().display(),
            "configuration error: credential provider DSN or replica URL is unparseable (redacted)");
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
