/*
 * Checks the URL parser and percent_decode against tables of inputs with their expected results.
 * Accepted URLs are compared field by field after parse has split and decoded them, while refused
 * ones must give a Config error whose text leaks no credential. Parsing is pure text work, so
 * nothing here opens a database or touches a file. Table checks print their input or the error
 * text on failure, which identifies the row.
 */
#include "sql/url.h"

#include <gtest/gtest.h>

namespace rudivir::sql {
namespace {

TEST(ConnectionUrl, SchemeFixesBackend) {
  struct Case {
    const char* url;
    Backend backend;
  };
  // The mixed-case entry passes because parse lowercases A to Z in the scheme before comparing it.
  for (auto c : {Case{"postgres://h/db", Backend::Postgres}, Case{"postgresql://h/db", Backend::Postgres},
                 Case{"PostgreSQL://h/db", Backend::Postgres}, Case{"mysql://h/db", Backend::MySql},
                 Case{"mariadb://h/db", Backend::MySql}, Case{"sqlite::memory:", Backend::Sqlite},
                 Case{"sqlite://x.db", Backend::Sqlite}}) {
    auto u = ConnectionUrl::parse(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->backend, c.backend) << c.url;
  }
}

TEST(ConnectionUrl, SqliteForms) {
  struct Case {
    const char* url;
    const char* path;
    bool memory;
    SqliteMode mode;
  };
  for (auto c : {
           Case{"sqlite::memory:", "", true, SqliteMode::ReadWriteCreate},
           Case{"sqlite://:memory:", "", true, SqliteMode::ReadWriteCreate},
           Case{"sqlite:///tmp/a b.db", "/tmp/a b.db", false, SqliteMode::ReadWriteCreate},
           Case{"sqlite:///tmp/a%20b.db?mode=ro", "/tmp/a b.db", false, SqliteMode::ReadOnly},
           Case{"sqlite://data/x.db?mode=rw", "data/x.db", false, SqliteMode::ReadWrite},
           Case{"sqlite:x.db", "x.db", false, SqliteMode::ReadWriteCreate},
           Case{"sqlite://x?mode=memory", "", true, SqliteMode::ReadWriteCreate},
       }) {
    auto u = ConnectionUrl::parse(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->memory, c.memory) << c.url;
    EXPECT_EQ(u->mode, c.mode) << c.url;
  }
}

TEST(ConnectionUrl, ServerPartsAreDecoded) {
  // The authority is split on raw text before decoding, so %40, %3A and %2F can stand for "@", ":"
  // and "/" inside a part without being taken as separators.
  auto u = ConnectionUrl::parse("postgres://us%40er:p%3Aa+ss@w%2Fo@db.example:6543/my%20db?sslmode=require&application_name=a+b");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->user, "us@er");
  // "+" is literal in user-info; the last "@" ends it.
  EXPECT_EQ(u->password, "p:a+ss@w/o");
  EXPECT_EQ(u->host, "db.example");
  EXPECT_EQ(u->port, 6543);
  EXPECT_EQ(u->database, "my db");
  // Must stop the test on a mismatch, as the next lines index the first two options.
  ASSERT_EQ(u->options.size(), 2u);
  EXPECT_EQ(u->options[0], (std::pair<std::string, std::string>{"sslmode", "require"}));
  EXPECT_EQ(u->options[1], (std::pair<std::string, std::string>{"application_name", "a b"}));

  // Brackets keep the colons of the address apart from the one before the port, and user-info
  // without a ":" leaves password unset rather than empty.
  auto v6 = ConnectionUrl::parse("mysql://root@[::1]:3307/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 3307);
  EXPECT_FALSE(v6->password);

  auto bare = ConnectionUrl::parse("postgres://localhost");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->database, "");
  EXPECT_FALSE(bare->port);
  // A stray percent sign stays literal.
  auto pct = ConnectionUrl::parse("postgres://u:100%@h/db");
  ASSERT_TRUE(pct);
  EXPECT_EQ(pct->password, "100%");
}

TEST(ConnectionUrl, RefusedWithoutEchoingSecrets) {
  for (const char* url : {
           "postgres://u:se%00cret@h/db",     // encoded NUL in the password
           "postgres://u:se%ffcret@h/db",     // invalid UTF-8
           "mysql://u%00:secret@h/db",        // NUL in the user
           "postgres://u:secret@h:99999/db",  // port out of range
           "postgres://u:secret@h:12ab/db",
           "postgres://u:secret@h/db#frag",
           "postgres:u:secret@h/db",
           "redis://u:secret@h/0",
           "u:secret@h/db",
           "sqlite://x.db?mode=bogus",
           "sqlite://x.db?cache=shared",
           "sqlite://",
           "postgres://u:secret@h/db?k=%00",
       }) {
    auto u = ConnectionUrl::parse(url);
    ASSERT_FALSE(u) << url;
    EXPECT_EQ(u.error().kind(), SqlErrorKind::Config) << url;
    EXPECT_TRUE(u.error().message().starts_with("invalid database URL: ")) << u.error().message();
    EXPECT_EQ(u.error().message().find("secret"), std::string::npos) << u.error().message();
    // A message that copied "se%00cret" or "se%ffcret" would not contain "secret", so the tail
    // after the escape is searched for too.
    EXPECT_EQ(u.error().message().find("cret"), std::string::npos) << u.error().message();
  }
  EXPECT_EQ(ConnectionUrl::parse("redis://h").error().message(), "invalid database URL: unsupported scheme `redis`");
}

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    bool plus;
    std::optional<std::string> out;
  };
  // For "%%41" the first "%" is followed by "%4", which is no hex pair, so it stays and decoding
  // resumes at "%41", giving "%A".
  for (const auto& c : {
           Case{"a+b%20c", true, "a b c"}, Case{"a+b%20c", false, "a+b c"}, Case{"%41%62", false, "Ab"},
           Case{"100%", false, "100%"}, Case{"%4", false, "%4"}, Case{"%zz", false, "%zz"},
           Case{"%%41", false, "%A"}, Case{"%C3%A9", false, "\xC3\xA9"}, Case{"", false, ""},
           Case{"%00", false, std::nullopt}, Case{"a%00b", true, std::nullopt}, Case{"%ff", false, std::nullopt},
           Case{"%C0%AF", false, std::nullopt},  // overlong "/"
           Case{"%ED%A0%80", false, std::nullopt},  // surrogate
           Case{"%C3", false, std::nullopt},  // truncated sequence
           Case{"%F4%90%80%80", false, std::nullopt},  // above U+10FFFF
           Case{"%ff%00", false, std::nullopt}, Case{"%F0%9F%98%80", false, "\xF0\x9F\x98\x80"},
       }) {
    EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
  }
}

}  // namespace
}  // namespace rudivir::sql
