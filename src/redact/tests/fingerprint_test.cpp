#include "redact/fingerprint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::redact {
namespace {

TEST(ShortLogFingerprint, KnownValues) {
  EXPECT_EQ(short_log_fingerprint(""), "00000000");
  EXPECT_EQ(short_log_fingerprint("abc"), "63906248");
  EXPECT_NE(short_log_fingerprint("abd"), short_log_fingerprint("abc"));
  EXPECT_EQ(short_log_fingerprint(std::string("\0", 1)).size(), 8u);
}

TEST(FingerprintForLog, ShowsOnlyShortHarmlessText) {
  const std::string printable256(256, 'a');
  const std::string printable257(257, 'a');
  struct Case {
    std::string value;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"alice", true},
      {"caf\xc3\xa9 \xe2\x82\xac", true},
      {printable256, true},
      {printable257, false},
      {"a\nb", false},
      {"tab\there", false},
      {std::string("nul\0", 4), false},
      {"del\x7f", false},
      {"c1 \xc2\x85", false},                // U+0085
      {"rtl \xe2\x80\xae override", false},  // U+202E
      {"isolate \xe2\x81\xa6", false},       // U+2066
      {"line \xe2\x80\xa8 sep", false},      // U+2028
      {"para \xe2\x80\xa9", false},          // U+2029
      {"lrm \xe2\x80\x8e is fine", true},    // U+200E is not in the set
      {"bad \xff byte", false},
  };
  for (const Case& c : cases) {
    const std::string expected = c.shown ? c.value
                                         : fmt::format("<unsafe:len={}+fp={}>", c.value.size(),
                                                       short_log_fingerprint(c.value));
    EXPECT_EQ(fingerprint_for_log(c.value), expected) << c.value;
    EXPECT_EQ(fmt::format("[{}]", UntrustedText{c.value}), "[" + expected + "]");
  }
  // A multi-byte character counts with all its bytes.
  EXPECT_EQ(fingerprint_for_log("x\xe2\x80\xae"),
            "<unsafe:len=4+fp=" + short_log_fingerprint("x\xe2\x80\xae") + ">");
  std::string sink = "field=";
  fingerprint_for_log(printable257, sink);
  EXPECT_EQ(sink, "field=<unsafe:len=257+fp=" + short_log_fingerprint(printable257) + ">");
}

}  // namespace
}  // namespace rudivir::redact
