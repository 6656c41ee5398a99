// One engine per dialect for the suites that must behave alike on SQLite, PostgreSQL and
// MariaDB: a SQLite file in a private directory, or the server named by the services
// script's URL variable (skipped without it, a failure under CI=true). Tables get a prefix
// of their own and are dropped at the end.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dudirar_evuvozaz/engine.h"

namespace rudivir::dudirar_evuvozaz::testing {

struct Target {
  const char* name;
  Dialect dialect;
  const char* env;  // nullptr: SQLite file
};

inline void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

inline const Target kTargets[] = {
    {"Sqlite", Dialect::Sqlite, nullptr},
    {"Postgres", Dialect::Postgres, "RUDIVIR_TEST_POSTGRES_URL"},
    {"MariaDb", Dialect::MySql, "RUDIVIR_TEST_MYSQL_URL"},
};

inline std::string target_name(const ::testing::TestParamInfo<Target>& info) { return info.param.name; }

inline ModelDefinition must(ModelDefinition::Result r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return std::move(*r);
}

// The value of a call that must succeed; the test cannot go on without it.
template <typename T>
T ok(std::expected<T, VuzuvozuError> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (!r) std::abort();
  return std::move(*r);
}

inline core::Value json(std::string_view text) {
  auto v = core::read_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : core::Value();
}

class DialectSuite : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    const Target& t = GetParam();
    if (t.env) {
      const char* url = std::getenv(t.env);
      if (!url || !*url) {
        const char* ci = std::getenv("CI");
        if (ci && std::string_view(ci) == "true") FAIL() << t.env << " is not set under CI=true";
        GTEST_SKIP() << t.env << " is not set";
      }
      url_ = url;
      // The test server speaks plain text on 127.0.0.1.
      if (t.dialect == Dialect::MySql) url_ += (url_.find('?') == std::string::npos ? "?" : "&") +
                                               std::string("ssl-mode=disabled");
    } else {
      dir_ = std::filesystem::temp_directory_path() / fmt::format("rudivir-dbtx-{}-{}", ::getpid(), counter_++);
      std::filesystem::create_directories(dir_);
      url_ = "sqlite://" + (dir_ / "test.db").string();
    }
    prefix_ = fmt::format("tx{}_{}_", ::getpid(), counter_++);
    engine_ = open();
  }

  std::optional<Vuzuvozu> open(VuzuvozuConfig config = {}) {
    config.database_url = url_;
    auto engine = Vuzuvozu::connect(std::move(config));
    EXPECT_TRUE(engine) << engine.error().display();
    if (!engine) return std::nullopt;
    return std::move(*engine);
  }

  void TearDown() override {
    if (engine_) {
      for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
        (void)engine_->execute_statement("DROP TABLE IF EXISTS " + *it);
      }
      engine_->close();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Dialect dialect() const { return GetParam().dialect; }

  std::string table(std::string_view base) {
    std::string name = prefix_ + std::string(base);
    tables_.push_back(name);
    return name;
  }

  std::int64_t scalar(const std::string& sql) {
    auto rows = engine_->execute_raw(sql, {});
    EXPECT_TRUE(rows && rows->size() == 1) << (rows ? "" : rows.error().display());
    if (!rows || rows->empty()) return -1;
    const auto& row = rows->front();
    const core::Value& v = row.begin()->second;
    if (auto i = v.as_integer()) return *i;
    if (auto s = v.as_str()) return std::stoll(std::string(*s));
    return -1;
  }

  static inline std::atomic<int> counter_{0};
  std::string url_;
  std::filesystem::path dir_;
  std::string prefix_;
  std::vector<std::string> tables_;
  std::optional<Vuzuvozu> engine_;
};

}  // namespace rudivir::dudirar_evuvozaz::testing
