#include "qorv/sql_trust_store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>

#include "run_async.h"
#include "sql/pool.h"

namespace rudivir::qorv {
namespace {

namespace fs = std::filesystem;
using testing::run;

class SqlTrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qorv-sql-store-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    url = "sqlite://" + (dir / "trust.db").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string url;
};

TEST_F(SqlTrustStoreTest, CreatesSchemaAndCounts) {
  auto store = SqlTrustStore::open(url);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(*run((*store)->block_count()), 0u);

  auto pool = sql::Pool::open(url);
  ASSERT_TRUE(pool);
  auto schema = pool->query("SELECT name, sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(schema);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < schema->size(); ++i) names.push_back(*(*schema)[i].get_text("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"idx_chain_blocks_agent", "idx_delegation_delegate", "sqlite_autoindex_trust_chain_blocks_1",
                                             "sqlite_autoindex_trust_delegation_records_1", "trust_chain_blocks",
                                             "trust_delegation_records"}));
  // SQLite keeps the statement as written, less its IF NOT EXISTS.
  auto without_guard = [](std::string_view sql) {
    std::string text(sql);
    text.erase(text.find("IF NOT EXISTS "), 14);
    return text;
  };
  EXPECT_EQ(*(*schema)[4].get_text("sql"), without_guard(kChainBlocksTableSql));
  EXPECT_EQ(*(*schema)[5].get_text("sql"), without_guard(kDelegationRecordsTableSql));
  EXPECT_EQ(*(*schema)[0].get_text("sql"), without_guard(kChainAgentIndexSql));
  ASSERT_TRUE(pool->execute(
      "INSERT INTO trust_chain_blocks (id, agent_id, seq, payload_json, created_at) VALUES ('b1', 'a', 0, '{}', 'now')"));

  // Opening again is harmless and keeps the rows.
  auto again = SqlTrustStore::open(url, 2);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*run((*again)->block_count()), 1u);
}

TEST_F(SqlTrustStoreTest, IncompatibleTableStillCounts) {
  auto pool = sql::Pool::open(url);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->execute("CREATE TABLE trust_chain_blocks (id TEXT, agent_id TEXT)"));
  ASSERT_TRUE(pool->execute("INSERT INTO trust_chain_blocks VALUES ('x', 'y')"));
  auto store = SqlTrustStore::open(url);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(*run((*store)->block_count()), 1u);
  ASSERT_TRUE(pool->execute("DROP TABLE trust_chain_blocks"));
  auto gone = run((*store)->block_count());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string().rfind("store error: failed to count blocks: ", 0), 0u);
}

TEST(SqlTrustStoreErrors, CredentialsNeverShown) {
  // Nothing listens on port 1 of the loopback address.
  auto refused = SqlTrustStore::open("postgres://trust_user:s3cr3t-pw@127.0.0.1:1/trust");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("s3cr3t-pw"), std::string::npos) << refused.error();
  EXPECT_FALSE(SqlTrustStore::open("sqlite::memory:", 0));
  EXPECT_FALSE(SqlTrustStore::open("nosuch://x"));
}

}  // namespace
}  // namespace rudivir::qorv

namespace rudivir::qorv {
namespace {

// A database of its own on the test server, and a login role without CREATE there.
TEST(SqlTrustStorePostgres, SchemaCountAndRefusedCreate) {
  const char* admin_url = std::getenv("RUDIVIR_TEST_POSTGRES_URL");
  if (admin_url == nullptr) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "RUDIVIR_TEST_POSTGRES_URL is not set";
    GTEST_SKIP() << "RUDIVIR_TEST_POSTGRES_URL is not set";
  }
  const std::string suffix = std::to_string(::getpid());
  const std::string db = "qorv_trust_" + suffix;
  const std::string role = "qorv_limited_" + suffix;
  auto admin = sql::Pool::open(admin_url);
  ASSERT_TRUE(admin);
  (void)admin->execute("DROP DATABASE IF EXISTS " + db);
  (void)admin->execute("DROP ROLE IF EXISTS " + role);
  ASSERT_TRUE(admin->execute("CREATE DATABASE " + db));
  ASSERT_TRUE(admin->execute("CREATE ROLE " + role + " LOGIN PASSWORD 'Limited-pw-9'"));

  std::string base(admin_url);
  base = base.substr(0, base.rfind('/') + 1);
  const std::string db_url = base + db;
  {
    auto owner = sql::Pool::open(db_url);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->execute("REVOKE CREATE ON SCHEMA public FROM PUBLIC"));
    ASSERT_TRUE(owner->execute("GRANT CONNECT ON DATABASE " + db + " TO " + role));
  }

  {
    auto store = SqlTrustStore::open(db_url);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(*run((*store)->block_count()), 0u);
    auto again = SqlTrustStore::open(db_url);
    ASSERT_TRUE(again) << again.error();
  }
  {
    // The limited role connects with a password; without CREATE the first table fails.
    std::string limited_url = db_url;
    limited_url.replace(limited_url.find("://") + 3, limited_url.find('@') - limited_url.find("://") - 3,
                        role + ":Limited-pw-9");
    auto owner = sql::Pool::open(db_url);
    ASSERT_TRUE(owner->execute("DROP TABLE trust_chain_blocks"));
    auto refused = SqlTrustStore::open(limited_url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("store error: failed to create chain_blocks table: ", 0), 0u) << refused.error();
    EXPECT_EQ(refused.error().find("Limited-pw-9"), std::string::npos);
  }
  (void)admin->execute("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  (void)admin->execute("DROP ROLE IF EXISTS " + role);
}

}  // namespace
}  // namespace rudivir::qorv
