/*
 * Pins down the helpers that turn environment, node configuration and URLs into settings or into
 * InvalidInput errors. The egress helpers form a chain: the environment gives a posture, posture
 * and configuration key resolve to one boolean, and that boolean decides whether a URL may name an
 * internal host. The tests feed each stage by hand, so a failure points at a single stage. Errors
 * are checked by their name, expected and got parts, since callers see these in the message.
 */
#include "nodes/node_settings.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;

// The result refers into the error passed in, so that error must outlive it. For another kind of
// error the expectation fails and a static empty detail is returned, which lets the caller go on
// without a null dereference.
const core::NodeError::InvalidInput& invalid(const core::NodeError& e) {
  const auto* detail = e.get_if<core::NodeError::InvalidInput>();
  EXPECT_NE(detail, nullptr) << e.debug();
  static const core::NodeError::InvalidInput kNone{};
  return detail != nullptr ? *detail : kNone;
}

// Holds the variable for one scope. The destructor removes it and does not restore an earlier
// value, so after the test it is unset.
class EnvGuard {
 public:
  // Null means unset, which is a different case from a variable set to the empty string.
  explicit EnvGuard(const char* value) {
    if (value == nullptr) {
      unsetenv("RUDIVIR_EGRESS_REFUSE_PRIVATE");
    } else {
      setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", value, 1);
    }
  }
  ~EnvGuard() { unsetenv("RUDIVIR_EGRESS_REFUSE_PRIVATE"); }
};

TEST(NodeSettings, EgressPostureFromEnvironment) {
  struct Case {
    const char* value;
    bool refuses;
  };
  // Surrounding blanks and letter case are ignored. A word that is not recognised, such as
  // "maybe", counts as refusing, while blank values and bytes that are not valid UTF-8 count as
  // not refusing.
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"  ", false}, Case{"0", false},
                        Case{"Off", false}, Case{"1", true}, Case{" TRUE ", true}, Case{"yes", true},
                        Case{"maybe", true}, Case{"\xff\xfe", false}}) {
    // Must be built before the call below and lasts for one round of the loop.
    EnvGuard env(c.value);
    EXPECT_EQ(egress_refuses_private(), c.refuses) << (c.value ? c.value : "(unset)");
  }
}

TEST(NodeSettings, AllowPrivateTargetsResolution) {
  struct Case {
    bool posture;
    std::optional<bool> key;
    bool resolved;
  };
  // Without the posture the result is true even if the key says false. With it, nothing but an
  // explicit true opens private targets.
  for (const Case& c : {Case{false, std::nullopt, true}, Case{false, false, true},
                        Case{false, true, true}, Case{true, std::nullopt, false},
                        Case{true, false, false}, Case{true, true, true}}) {
    ValueMap config;
    if (c.key) config.insert("allow_private_targets", Value(*c.key));
    auto r = read_allow_private_targets(c.posture, config);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.resolved) << c.posture;
  }
  for (bool posture : {false, true}) {
    // A key that is present but not boolean is an error under both postures. Null is not treated
    // as an absent key.
    for (const auto& [value, word] : {std::pair{Value("true"), "string"}, std::pair{Value(), "null"}}) {
      ValueMap config{{"allow_private_targets", value}};
      auto r = read_allow_private_targets(posture, config);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(invalid(r.error()).name, "allow_private_targets");
      EXPECT_EQ(invalid(r.error()).got, word);
      // The fixed start of the message is 59 characters long; the text after it is left open.
      EXPECT_EQ(r.error().message().substr(0, 59),
                "invalid input 'allow_private_targets': expected a boolean: ");
    }
  }
}

TEST(NodeSettings, EgressUrlShape) {
  struct Case {
    std::string_view url;
    std::string_view expected;
    std::string_view got_prefix;
  };
  // The scheme is reported in lower case, so "FILE" becomes 'file'. Port 99999 is malformed
  // because ports end at 65535.
  for (const Case& c : {
           Case{"ftp://example.com/x", "an http or https URL", "scheme 'ftp'"},
           Case{"FILE:///etc/passwd", "an http or https URL", "scheme 'file'"},
           Case{"example.com/path", "an http or https URL", "a malformed URL ("},
           Case{"http://", "an http or https URL", "a malformed URL ("},
           Case{"http://example.com:99999/", "an http or https URL", "a malformed URL ("},
       }) {
    // Allowing private targets must not loosen the check of the URL's shape.
    for (bool allow : {false, true}) {
      auto r = validate_egress_url(c.url, "url", allow);
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(invalid(r.error()).name, "url");
      EXPECT_EQ(invalid(r.error()).expected, c.expected);
      EXPECT_TRUE(invalid(r.error()).got.starts_with(c.got_prefix)) << invalid(r.error()).got;
    }
  }
}

TEST(NodeSettings, EgressUrlInternalHosts) {
  struct Case {
    std::string_view url;
    std::string_view reported;  // empty: public
  };
  // The reported host is lower-cased, keeps a trailing dot or IPv6 brackets, and loses the port.
  // `localhost` counts as internal only as the last label, so localhost.example.com is public. In
  // 0x7f.1 the first part is 127 and the 1 fills the remaining three bytes, giving 127.0.0.1.
  for (const Case& c : {
           Case{"http://127.0.0.1/", "127.0.0.1"},
           Case{"http://LOCALHOST./a", "localhost."},
           Case{"https://api.localhost/", "api.localhost"},
           Case{"http://[::1]:8080/", "[::1]"},
           Case{"http://10.1.2.3/", "10.1.2.3"},
           Case{"http://169.254.169.254/latest/meta-data", "169.254.169.254"},
           Case{"http://0x7f.1/", "127.0.0.1"},  // other IPv4 spellings are normalised first
           Case{"https://example.com/", ""},
           Case{"http://8.8.8.8/", ""},
           Case{"http://localhost.example.com/", ""},
       }) {
    auto permitted = validate_egress_url(c.url, "targets[].url", true);
    EXPECT_TRUE(permitted.has_value()) << c.url;
    auto refused = validate_egress_url(c.url, "targets[].url", false);
    if (c.reported.empty()) {
      EXPECT_TRUE(refused.has_value()) << c.url;
      continue;
    }
    ASSERT_FALSE(refused.has_value()) << c.url;
    EXPECT_EQ(refused.error().message(),
              "invalid input 'targets[].url': expected a public destination, or "
              "`allow_private_targets: true` on this node, got the internal network address '" +
                  std::string(c.reported) + "'");
  }
}

TEST(NodeSettings, UngovernedFlag) {
  // Three outcomes are kept apart: an absent key gives nullopt, which is not the same as false.
  EXPECT_EQ(*read_ungoverned_flag(ValueMap{}), std::nullopt);
  EXPECT_EQ(*read_ungoverned_flag(ValueMap{{"ungoverned", Value(true)}}), std::optional<bool>(true));
  EXPECT_EQ(*read_ungoverned_flag(ValueMap{{"ungoverned", Value(false)}}), std::optional<bool>(false));
  for (const auto& [value, word] : {std::pair{Value(), "null"}, std::pair{Value(1), "integer"}}) {
    auto r = read_ungoverned_flag(ValueMap{{"ungoverned", value}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(invalid(r.error()).name, "ungoverned");
    EXPECT_EQ(invalid(r.error()).got, word);
  }
}

TEST(NodeSettings, ValueToConfigString) {
  struct Case {
    Value value;
    std::string_view text;
  };
  // Whole doubles lose their fraction, so 1.0 becomes "1", and large ones are written out without
  // an exponent. Strings pass through without quotes.
  const Case cases[] = {
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-42), "-42"},
      {Value(2.5), "2.5"},
      {Value(1.0), "1"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1000000000000000000000"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(-std::numeric_limits<double>::infinity()), "-inf"},
      {Value("as is"), "as is"},
  };
  for (const Case& c : cases) {
    auto r = value_to_config_string(c.value, "SET key");
    ASSERT_TRUE(r.has_value()) << c.value.debug();
    EXPECT_EQ(*r, c.text);
  }
  // Here `got` holds the debug form of the value, not a type word such as "null" as in the readers
  // above.
  for (const auto& [value, got] : {std::pair{Value(), "Null"},
                                   std::pair{Value::array({Value(1), Value(2)}),
                                             "Array([Integer(1), Integer(2)])"}}) {
    auto r = value_to_config_string(value, "SET key");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(invalid(r.error()).name, "SET key");
    EXPECT_EQ(invalid(r.error()).expected, "string or scalar");
    EXPECT_EQ(invalid(r.error()).got, got);
  }
}

}  // namespace
}  // namespace rudivir::nodes
