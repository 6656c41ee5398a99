#include "redact/path_redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::redact {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(redact_paths_and_subjects(c.input), c.expected) << c.input;
  }
}

TEST(RedactPathsAndSubjects, CertificateSubjects) {
  expect_all({
      {"connection refused", "connection refused"},
      {R"(certificate subject CN=db.internal.example.com, O="Acme, Inc.", C=US)",
       "certificate subject CN=<masked>, O=<masked>, C=<masked>"},
      // Escaped commas belong to the value.
      {R"(subject OU=Ops\,EU,L=Berlin)", "subject OU=<masked>,L=<masked>"},
      {"OU=a b", "OU=<masked> b"},
      // Only upper-case names at a word boundary.
      {"cn=host o=org", "cn=host o=org"},
      {"XCN=host MYO=x", "XCN=host MYO=x"},
      {"\xc3\xa9"
       "CN=host",
       "\xc3\xa9"
       "CN=host"},
      // Slash-led subjects end as one path.
      {"subject=/C=US/ST=CA/CN=host.example", "subject=<path>"},
  });
}

TEST(RedactPathsAndSubjects, PosixAndUncPaths) {
  expect_all({
      {"failed to read /home/alice/.config/app/settings.toml",
       "failed to read <path>/settings.toml"},
      {"bad key /etc/ssl/private/server.key here", "bad key <path> here"},
      {"cert /etc/ssl/certs/ca.PEM", "cert <path>"},
      {"db /home/alice/data", "db <path>"},
      {"cannot open /var/lib/app/data.db.", "cannot open <path>."},
      {"see /etc/app/App.CONF.", "see <path>/App.CONF."},
      {"see /etc/app/app.yaml?!", "see <path>/app.yaml?!"},
      {"wrote to /tmp now", "wrote to /tmp now"},
      {"in (/srv/app/x.log) and '/srv/b/c'", "in (<path>/x.log) and '<path>'"},
      {R"(share \\fileserver\logs\app.log failed)", "share <path>/app.log failed"},
      {R"(share \\fileserver\keys\id_rsa.)", "share <path>."},
      {R"(\\single component)", R"(\\single component)"},
  });
}

TEST(RedactPathsAndSubjects, DriveLetterPathsAndUrls) {
  expect_all({
      {R"(open C:\Users\alice\app.toml failed)", "open <path> failed"},
      {R"(open d:\keys\server.pem.)", "open <path>."},
      // With forward slashes the POSIX rule takes it first.
      {"open C:/Users/alice/app.toml", "open C:<path>/app.toml"},
      {"https://example.com/a/config.json", "https:<path>/config.json"},
      {"https://example.com/a/b", "https:<path>"},
      {"postgres://u:p@host:5432/db/x", "postgres://u:p@host:5432<path>"},
  });
}

TEST(RedactPathsAndSubjects, StrayBytesDoNotSplitAPath) {
  EXPECT_EQ(redact_paths_and_subjects("open /home/j\xffrg/key.pem"), "open <path>");
}

}  // namespace
}  // namespace rudivir::redact
