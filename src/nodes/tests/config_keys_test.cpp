/*
 * Checks how a node's configuration is validated against its declared keys. The failure helper
 * runs the validator on a JSON text that must be refused and returns the three parts of the error
 * for comparison. Together the tests fix the order of the checks: first the reserved opt-out key,
 * then declared keys of the wrong kind, then undeclared keys. They also require that messages name
 * the kind of a value and never its content, since a configuration can hold secrets.
 */
#include "nodes/config_keys.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes {
namespace {

using core::ValueMap;

// Not in alphabetical order, which lets the message test below show that the listing is sorted.
constexpr std::array<DeclaredKey, 3> kSubprocessKeys{{
    {"timeout_seconds", ConfigKind::Integer},
    {"allowed_commands", ConfigKind::Array},
    {"capture_stderr", ConfigKind::Boolean},
}};
constexpr std::array<DeclaredKey, 4> kWriterKeys{{
    {"format", ConfigKind::String},
    {"mode", ConfigKind::String},
    {"create_dirs", ConfigKind::Boolean},
    {"atomic", ConfigKind::Boolean},
}};

ValueMap map_of(std::string_view json) { return testing::json_map(json); }

struct Failure {
  std::string name;
  std::string expected;
  std::string got;
};

// Copies the parts out of the error, because the result that owns them ends with this function. If
// the validator wrongly accepts the input, the helper records a failure and returns empty strings,
// so the caller can go on.
Failure failure(std::string_view node, std::string_view json, std::span<const DeclaredKey> keys) {
  auto result = validate_config_keys(node, map_of(json), keys);
  EXPECT_FALSE(result.has_value()) << json;
  if (result) return {};
  const auto* invalid = result.error().get_if<core::NodeError::InvalidInput>();
  EXPECT_NE(invalid, nullptr);
  return {invalid->name, invalid->expected, invalid->got};
}

TEST(ConfigKeys, AcceptedConfigurations) {
  // Null is accepted for a declared key, and the opt-out admits undeclared keys only when it is
  // true.
  for (std::string_view json : {
           R"({})",
           R"({"timeout_seconds": null, "allowed_commands": ["ls"], "capture_stderr": true})",
           R"({"timeout_seconds": 5})",
           R"({"allow_unknown_config_keys": false})",
           R"({"allow_unknown_config_keys": true, "anything": 1, "zz": "x"})",
       }) {
    EXPECT_TRUE(validate_config_keys("SubprocessNode", map_of(json), kSubprocessKeys)) << json;
  }
}

// Unlike a declared key, the reserved key does not accept null: a present value has to be a
// boolean, so a mistyped opt-out cannot pass unnoticed.
TEST(ConfigKeys, ReservedKeyMustBeBoolean) {
  const std::string expected =
      "a boolean on `SubprocessNode`; the unrecognised-key check stays ON unless this is exactly "
      "`true`";
  struct Case {
    std::string_view json;
    std::string_view got;
  };
  for (const Case& c : {Case{R"({"allow_unknown_config_keys": "yes"})", "a string (value not shown)"},
                        Case{R"({"allow_unknown_config_keys": null})", "null (value not shown)"},
                        // The reserved key wins over an earlier mistyped declared key.
                        Case{R"({"allow_unknown_config_keys": 1, "allowed_commands": 3})",
                             "an integer (value not shown)"}}) {
    Failure f = failure("SubprocessNode", c.json, kSubprocessKeys);
    EXPECT_EQ(f.name, "allow_unknown_config_keys");
    EXPECT_EQ(f.expected, expected);
    EXPECT_EQ(f.got, c.got);
  }
}

TEST(ConfigKeys, DeclaredKeyOfWrongKind) {
  // A float is not rounded or cut to fit an integer key.
  Failure f = failure("SubprocessNode", R"({"timeout_seconds": 1.5})", kSubprocessKeys);
  EXPECT_EQ(f.name, "timeout_seconds");
  EXPECT_EQ(f.expected,
            "an integer -- `SubprocessNode` declares `timeout_seconds` at that shape and would "
            "otherwise DISCARD this value and apply its default");
  EXPECT_EQ(f.got, "a float (value not shown)");

  // Still refused with the opt-out on; and reported before an undeclared key that sorts first.
  f = failure("FileWriterNode", R"({"allow_unknown_config_keys": true, "atomic": "yes"})",
              kWriterKeys);
  EXPECT_EQ(f.name, "atomic");
  EXPECT_EQ(f.got, "a string (value not shown)");
  f = failure("FileWriterNode", R"({"aaa": 1, "mode": {"secret": "hunter2"}})", kWriterKeys);
  EXPECT_EQ(f.name, "mode");
  EXPECT_EQ(f.got, "an object (value not shown)");
  // The got text is compared in full above, so only the expected text still has to be searched for
  // the value.
  EXPECT_EQ(f.expected.find("hunter2"), std::string::npos);
}

TEST(ConfigKeys, UndeclaredKeyWithSuggestion) {
  // The name timeout is part of timeout_seconds, which makes that the suggestion. The list of
  // declared keys is sorted and includes the reserved key, although the table passed in does not.
  Failure f = failure("SubprocessNode", R"({"timeout": "s3cret"})", kSubprocessKeys);
  EXPECT_EQ(f.name, "timeout");
  EXPECT_EQ(f.expected,
            "a configuration key declared by `SubprocessNode` -- did you mean `timeout_seconds`? "
            "Declared keys: allow_unknown_config_keys, allowed_commands, capture_stderr, "
            "timeout_seconds. To accept unrecognised keys on this node deliberately, set "
            "`allow_unknown_config_keys: true`");
  EXPECT_EQ(f.got, "an unrecognised configuration key (value not shown)");
}

TEST(ConfigKeys, SuggestionChoice) {
  struct Case {
    std::string_view json;
    std::string_view suggestion;  // empty: none
  };
  // The closest name wins, and a name containing the key, or contained in it, counts as distance
  // 0. The empty key is part of every name, so the tie goes to the first in sorted order.
  for (const Case& c : {
           Case{R"({"colour": 1})", ""},                  // far from every name
           Case{R"({"atomik": 1})", "atomic"},            // one substitution
           Case{R"({"formt": 1})", "format"},             // one deletion
           Case{R"({"dirs": 1})", "create_dirs"},         // substring scores 0
           Case{R"({"": 1})", "allow_unknown_config_keys"},  // empty key: first candidate
           Case{R"({"mod": 1})", "mode"},                 // a prefix is a substring too
       }) {
    Failure f = failure("FileWriterNode", c.json, kWriterKeys);
    std::string prefix = "a configuration key declared by `FileWriterNode`";
    // Without a suggestion the list must follow the prefix directly, so an unwanted suggestion
    // fails the comparison as well.
    std::string want = c.suggestion.empty()
                           ? prefix + " Declared keys: "
                           : prefix + " -- did you mean `" + std::string(c.suggestion) + "`? Declared keys: ";
    // Compares just the start, leaving out the list of keys that follows.
    EXPECT_EQ(f.expected.substr(0, want.size()), want) << c.json;
  }
}

TEST(ConfigKeys, SeveralUndeclaredKeysReportFirstInMapOrder) {
  // The map yields its keys sorted, not as written, so aa is reported and the remaining 3 - 1 = 2
  // are counted and listed as mm, zz.
  Failure f = failure("SubprocessNode", R"({"zz": 1, "aa": 2, "mm": 3})", kSubprocessKeys);
  EXPECT_EQ(f.name, "aa");
  EXPECT_EQ(f.got,
            "an unrecognised configuration key (value not shown) (2 further unrecognised key(s): "
            "mm, zz)");
}

}  // namespace
}  // namespace rudivir::nodes
