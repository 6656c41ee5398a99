/*
 * Checks the helper functions behind alert delivery: the wait between retries, the removal of URLs
 * from texts, mailbox parsing and the encoding of header text. The tests call these functions
 * directly with literal inputs, so they share no state and can run in any order. Where a test
 * loops over a table or list, it streams the input of the row into the failure message, which
 * tells the rows apart.
 */
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "nodes/monitoring/alert_delivery.h"
#include "nodes/monitoring/alert_nodes.h"

namespace rudivir::nodes {
namespace {

using std::chrono::milliseconds;

// The wait is 100 ms times two to the power of attempt minus one, so attempt 9 gives 100 * 256 =
// 25600 ms, and from attempt 10 the cap applies. For attempts 59 and up the plain product no
// longer fits in 64 bits, so the cap must not depend on computing it.
TEST(AlertSupport, RetryWaitDoublesAndSaturates) {
  const struct {
    std::uint32_t attempt;
    milliseconds wait;
  } cases[] = {{0, milliseconds{0}},       {1, milliseconds{100}},       {2, milliseconds{200}},
               {3, milliseconds{400}},     {9, milliseconds{25600}},     {10, kMaxAlertRetryWait},
               {59, kMaxAlertRetryWait},   {64, kMaxAlertRetryWait},     {4294967295u, kMaxAlertRetryWait}};
  for (const auto& c : cases) EXPECT_EQ(alert_retry_wait(c.attempt), c.wait) << c.attempt;
}

TEST(AlertSupport, UrlsAreStrippedFromTexts) {
  // The match runs up to the next blank, so the colon after x=1 goes with the URL, as do the user,
  // password and query.
  EXPECT_EQ(without_urls("error trying to connect to https://u:p@hooks.example.com/T0/secret?x=1: refused"),
            "error trying to connect to <url> refused");
  // A quote ends the match, so the closing one survives.
  EXPECT_EQ(without_urls("redirect refused: 'http://10.0.0.1/x' is internal"), "redirect refused: '<url>' is internal");
  EXPECT_EQ(without_urls("no address here"), "no address here");
}

TEST(AlertSupport, MailboxParsing) {
  const struct {
    std::string_view text;
    std::string_view name, address, error;
  } cases[] = {
      {"ops@example.com", "", "ops@example.com", ""},
      {"  Alert Bot <alerts@example.com> ", "Alert Bot", "alerts@example.com", ""},
      {"\"On Call\" <oncall@example.org>", "On Call", "oncall@example.org", ""},
      {"first.last+tag@sub.example.co", "", "first.last+tag@sub.example.co", ""},
      {"alerts.example.com", "", "", "Missing domain or user"},
      {"@example.com", "", "", "Missing domain or user"},
      {"ops@", "", "", "Missing domain or user"},
      {"Ops <ops@example.com", "", "", "Unbalanced angle bracket"},
      {"Ops ops@example.com>", "", "", "Unbalanced angle bracket"},
      {"Ops <ops@example.com> tail", "", "", "Unbalanced angle bracket"},
      {".ops@example.com", "", "", "Invalid email user"},
      {"o(p)s@example.com", "", "", "Invalid email user"},
      {"ops@-example.com", "", "", "Invalid email domain"},
      {"ops@exa_mple.com", "", "", "Invalid email domain"},
      {"ops@example.com\r\nBcc: x@example.net", "", "", "Invalid input"},
      {"Bot\n <ops@example.com>", "", "", "Invalid input"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mailbox(c.text);
    // An empty error column marks a row that must parse. The streamed parsed.error() is evaluated
    // only when the assertion fails, that is, when an error exists.
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->name, c.name) << c.text;
      EXPECT_EQ(parsed->address, c.address) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(AlertSupport, HeaderTextNeverBreaksTheLine) {
  EXPECT_EQ(encode_header_text("Disk full on db1"), "Disk full on db1");
  for (std::string_view text : {"a\r\nBcc: x@example.net", "caf\xc3\xa9", "=?utf-8?q?x?=", "line\nbreak"}) {
    const std::string encoded = encode_header_text(text);
    // The third text is plain ASCII but already looks like an encoded word; sent as it is, a mail
    // reader would decode it.
    EXPECT_EQ(encoded.rfind("=?utf-8?b?", 0), 0u) << text;
    // Only folding whitespace may follow a CRLF inside the encoded form.
    for (std::size_t at = encoded.find('\n'); at != std::string::npos; at = encoded.find('\n', at + 1)) {
      // Keeps the index below in range when a line feed is the last character.
      ASSERT_LT(at + 1, encoded.size());
      EXPECT_EQ(encoded[at + 1], ' ') << text;
    }
  }
  // Long texts fold into several words, each within the line limit.
  const std::string long_text(300, 'x');
  EXPECT_EQ(encode_header_text(long_text + "\xc3\xa9").find("?=\r\n =?utf-8?b?") != std::string::npos, true);
}

}  // namespace
}  // namespace rudivir::nodes
