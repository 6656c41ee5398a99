#include "redact/log_safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redact/driver_error_redact.h"

namespace rudivir::redact {
namespace {

const std::string M(kRedactedMarker);

TEST(LogSafeDriverError, ClientSideFailureLosesPathsSubjectsAndCredentials) {
  DriverErrorView tls;
  tls.message =
      "TLS handshake failed for postgres://app:hunter2@db.internal:5432/prod: cannot load key "
      "file /etc/rudivir/tls/client.key; peer subject: CN=db.internal, O=\"Acme, Inc.\"";
  tls.detailed = tls.message;
  tls.backend = "postgres";
  const std::string expected =
      "TLS handshake failed for postgres://***@db.internal:5432/prod: cannot load key file "
      "<path>; peer subject: CN=<masked>, O=<masked>";
  EXPECT_EQ(log_safe_driver_error(tls), expected);
  EXPECT_EQ(log_safe_driver_error_debug(tls), expected);
}

TEST(LogSafeDriverError, ServerErrorsRedactBySqlstateAndKeepPaths) {
  DriverErrorView dup;
  dup.database_reported = true;
  dup.sqlstate = "23505";
  dup.backend = "postgres";
  dup.message = "Key (email)=(alice@example.com) already exists.";
  dup.detailed =
      R"(DbError { severity: "ERROR", code: "23505", message: "duplicate key value violates unique constraint \"users_email_key\"", detail: Some("Key (email)=(alice@example.com) already exists."), hint: None, where: None, query: "INSERT INTO users SELECT $1" })";
  EXPECT_EQ(log_safe_driver_error(dup), "Key (email)=(" + M);
  EXPECT_EQ(
      log_safe_driver_error_debug(dup),
      R"(DbError { severity: "ERROR", code: "23505", message: "duplicate key value violates unique constraint \"users_email_key\"", detail: Some(")" +
          M + R"("), hint: None, where: None, query: ")" + M + R"(" })");

  // Server texts keep their paths: they name server-side objects, not local files.
  DriverErrorView io;
  io.database_reported = true;
  io.sqlstate = "58P01";
  io.message = "could not open file /var/lib/postgresql/base/1/2";
  EXPECT_EQ(log_safe_driver_error(io), io.message);
}

TEST(LogSafeDriverError, CodeOfAClientSideErrorIsIgnored) {
  DriverErrorView err;
  err.database_reported = false;
  err.sqlstate = "22001";
  err.message = R"(decode failed for value "kept")";
  EXPECT_EQ(log_safe_driver_error(err), err.message);
}

TEST(LogSafeError, OtherErrorsLoseCredentialsAndDriverValuesOnly) {
  const ErrorView plain{
      "failed to connect to redis://user:pw@cache:6379/0?password=x (key /etc/app/x.pem)", {}};
  EXPECT_EQ(log_safe_error(plain),
            "failed to connect to redis://***@cache:6379/0 (key /etc/app/x.pem)");
  const ErrorView with_row{"insert failed: Failing row contains (1, secret)", {}};
  EXPECT_EQ(log_safe_error(with_row), "insert failed: Failing row contains (" + M + ")");
}

TEST(LogSafeCauseChain, StopsAtTheFirstDriverError) {
  DriverErrorView driver;
  driver.database_reported = true;
  driver.sqlstate = "23000";
  driver.message = "Duplicate entry 'bob' for key 'users.name'";
  const std::vector<ErrorView> chain = {
      {"store failed", {}},
      {"insert into sqlite:///var/db.sqlite failed", {}},
      {"", driver},
      {"never shown: postgres://u:p@h/db", {}},
  };
  EXPECT_EQ(log_safe_cause_chain(chain),
            " -> insert into sqlite:///var/db.sqlite failed -> Duplicate entry '" + M +
                "' for key 'users.name'");
  EXPECT_EQ(log_safe_cause_chain(std::span(chain).first(1)), "");
  EXPECT_EQ(log_safe_cause_chain(std::span(chain).subspan(2)), "");
  EXPECT_EQ(log_safe_cause_chain({}), "");
}

}  // namespace
}  // namespace rudivir::redact
