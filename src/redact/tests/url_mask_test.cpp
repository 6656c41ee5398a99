#include "redact/url_mask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace rudivir::redact {
namespace {

const std::string U(kUnparseableUrl);

struct Case {
  std::string input;
  std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(mask_url_credentials(c.input), c.expected) << c.input;
}

TEST(MaskUrlCredentials, TextWithoutUrlsIsKept) {
  expect_all({
      {"", ""},
      {"sqlite::memory:", "sqlite::memory:"},
      {"alice:secret@db.example.com:5432/app", "alice:secret@db.example.com:5432/app"},
      {"caf\xc3\xa9 \xff bytes", "caf\xc3\xa9 \xff bytes"},
  });
}

TEST(MaskUrlCredentials, ReducesEachUrl) {
  expect_all({
      {"postgres://alice:s3cret@db.example.com:5432/app", "postgres://***@db.example.com:5432/app"},
      {"postgres://alice@db:5432/app", "postgres://***@db:5432/app"},
      {"redis://:pw@cache:6379/0", "redis://***@cache:6379/0"},
      {"redis://:@cache/0", "redis://cache/0"},
      {"https://api.example.com/v1/items?token=abc#frag", "https://api.example.com/v1/items"},
      {"mysql://h/db?password=hunter2", "mysql://h/db"},
      // The parser's serialisation shows: default port dropped, "/" path added,
      // special hosts lower-cased, non-special (opaque) hosts kept as written.
      {"http://u:p@Example.COM:80", "http://***@example.com/"},
      {"HTTPS://HOST:8443/A", "https://host:8443/A"},
      {"POSTGRES://U:P@HOST/DB", "postgres://***@HOST/DB"},
      {"postgres://u:p@[::1]:5432/db", "postgres://***@[::1]:5432/db"},
      {"http://u:p@0x7f.1/x", "http://***@127.0.0.1/x"},
      {"file:///var/db.sqlite", "file:///var/db.sqlite"},
      {"nats://", "nats://"},
      {"postgresql+psycopg://u:p@h/db", "postgresql+psycopg://***@h/db"},
      {"pre+://x", "pre+://x"},
  });
}

TEST(MaskUrlCredentials, FindsUrlsInMessages) {
  expect_all({
      {"from postgres://a:b@h1/x to  mysql://c:d@h2:3306/y\tdone",
       "from postgres://***@h1/x to  mysql://***@h2:3306/y\tdone"},
      {"(see https://u:p@host/a) and 'redis://h/0?x' and \"amqp://g:g@q/v\" `nats://n:1/`",
       "(see https://***@host/a) and 'redis://h/0' and \"amqp://***@q/v\" `nats://n:1/`"},
      {"Connect to postgres://h/db.", "Connect to postgres://h/db."},
      {"Connect to postgres://h/db..", "Connect to postgres://h/db.."},
      {"url=postgres://u:p@h/db", "url=postgres://***@h/db"},
      {"DSN:mysql://u:p@h/db", "DSN:mysql://***@h/db"},
      {"my_redis://u:p@h/0", "my_redis://***@h/0"},
      // A URL joined to the path of another is masked too.
      {"http://h/a,postgres://u:p@h2/db", "http://h/a,postgres://***@h2/db"},
  });
}

TEST(MaskUrlCredentials, UserInfoWithStopCharacters) {
  expect_all({
      {"postgres://alice:pa ss@db/app failed", "postgres://***@db/app failed"},
      {"postgres://alice:pa\"ss@db/app", "postgres://***@db/app"},
      {"postgres://alice:pa)ss@db/app", "postgres://***@db/app"},
      // A later "@" with no "/", "?" or "#" before it ends the user-info.
      {"connect http://host failed for user@example", "connect http://***@example/"},
  });
}

TEST(MaskUrlCredentials, UnreadableUrlsFailClosed) {
  expect_all({
      {"x redis://u:p@h:notaport/0 y", "x " + U + " y"},
      {"x redis://u:p@h:99999999/0 y", "x " + U + " y"},
      {"bad http://u:p@[::1/x tail", "bad " + U + " tail"},
      {"http:// empty", U + " empty"},
      // Replaced through the white-space run, past the candidate end.
      {"a https://u:p@h:x/'quoted'rest b", "a " + U + " b"},
      // A password with a space in an unreadable URL still disappears.
      {"x http://u:pa ss@h:bad/ y", "x " + U + " y"},
      {"://secret y", U + " y"},
      {"a 123://secret y", "a " + U + " y"},
  });
}

TEST(MaskUrlCredentials, HostileInputIsBounded) {
  // Thousands of URLs nested in one another's paths: masked to a fixed depth,
  // the rest fails closed; the credentials at the bottom never show.
  std::string nested;
  for (int i = 0; i < 30000; ++i) nested += "a://h/";
  nested += "b://user:secret@h/";
  std::string many_urls;
  std::string many_masked;
  for (int i = 0; i < 100000; ++i) {
    many_urls += "x://u:p@y ";
    many_masked += "x://***@y ";
  }
  std::string chained;
  for (int i = 0; i < 30000; ++i) chained += "a://";

  const auto start = std::chrono::steady_clock::now();
  const std::string a = mask_url_credentials(nested);
  const std::string b = mask_url_credentials(many_urls);
  const std::string c = mask_url_credentials(chained);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  EXPECT_EQ(a.find("secret"), std::string::npos);
  EXPECT_TRUE(a.starts_with("a://h/a://h/"));
  EXPECT_TRUE(a.ends_with(U));
  EXPECT_EQ(b, many_masked);
  EXPECT_TRUE(c.ends_with(U));
}

}  // namespace
}  // namespace rudivir::redact
