/*
 * Checks how the governance posture is resolved from an environment variable, an override set in
 * code and a fail-closed rule for text that cannot be interpreted, and how often the warnings
 * appear. The override, the variable and the warn-once state outlive a single test, so the fixture
 * clears them before and after each one. Tests that expect or rule out a warning capture standard
 * error first, then set the variable or the override and ask for the posture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/governance_posture.h"
#include "core/internal/governance_posture_state.h"
#include "core/log.h"

namespace rudivir::core {
namespace {

class GovernancePostureTest : public ::testing::Test {
 protected:
  // The warn-once state is reset along with the settings: if it stayed spent, a later test that
  // expects one warning would see none.
  void SetUp() override {
    clear_governance_required_override();
    ::unsetenv("RUDIVIR_GOVERNANCE_REQUIRED");
    internal::reset_governance_warnings_for_test();
  }
  void TearDown() override { SetUp(); }

  // Keeps the default standard-error log sink from mixing its lines into the
  // captured standard error.
  ScopedLogCapture capture_;

  // The final 1 makes setenv replace an existing value, which lets one test step through several
  // texts.
  static void set_env(const char* v) { ::setenv("RUDIVIR_GOVERNANCE_REQUIRED", v, 1); }
};

TEST_F(GovernancePostureTest, EnvironmentFlagTexts) {
  EXPECT_FALSE(is_governance_required());
  // Matching ignores letter case and surrounding blanks, including the Unicode blanks U+3000 and
  // U+00A0. Empty and blank text mean off, not an unrecognized value.
  struct Case {
    const char* text;
    bool on;
  } cases[] = {{"", false},     {"   ", false}, {" TRUE ", true}, {"Yes", true},  {"ON", true},
               {"1", true},     {"False", false}, {" no", false}, {"OFF", false}, {"0", false},
               {"\u3000on\u00a0", true}};
  // One capture spans the whole loop: if any of these texts warned, the final comparison with ""
  // would fail.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    set_env(c.text);
    EXPECT_EQ(is_governance_required(), c.on) << '"' << c.text << '"';
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The message quotes the value trimmed and lower-cased, so "  Enable " appears as "enable". The
// second value, "maybe", still turns the posture on but adds no line and no event.
TEST_F(GovernancePostureTest, UnrecognisedValueFailsClosedAndWarnsOnce) {
  testing::internal::CaptureStderr();
  set_env("  Enable ");
  EXPECT_TRUE(is_governance_required());
  set_env("maybe");
  EXPECT_TRUE(is_governance_required());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "WARNING: RUDIVIR_GOVERNANCE_REQUIRED is set to an unrecognized value (\"enable\"). Resolving the "
            "governance_required posture ON (fail-closed): a value that cannot be interpreted must not silently "
            "disable a security control. Set it to one of 1/true/yes/on to enable deliberately, or 0/false/no/off "
            "(or unset it) to disable.\n");
  auto events = capture_.sink().events_named("governance_posture.warning");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(events[0].target, "rudivir_core::governance_posture");
  EXPECT_EQ(events[0].field("env"), "RUDIVIR_GOVERNANCE_REQUIRED");
  // The log event carries the same text as the standard error line, without the "WARNING: " prefix
  // and the closing newline.
  EXPECT_EQ("WARNING: " + events[0].field("message") + "\n", err);
}

// The warning names the variable that was read, and the one flag covers every variable.
TEST_F(GovernancePostureTest, UnrecognisedValueWarningNamesTheVariableRead) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(parse_env_flag("RUDIVIR_EGRESS_REFUSE_PRIVATE", " Maybe"));
  // The first variable has already used up the warning, so "perhaps" resolves to on in silence.
  EXPECT_TRUE(parse_env_flag("RUDIVIR_GOVERNANCE_REQUIRED", "perhaps"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "WARNING: RUDIVIR_EGRESS_REFUSE_PRIVATE is set to an unrecognized value (\"maybe\"). Resolving the "
            "egress_refuse_private posture ON (fail-closed): a value that cannot be interpreted must not silently "
            "disable a security control. Set it to one of 1/true/yes/on to enable deliberately, or 0/false/no/off "
            "(or unset it) to disable.\n");
  auto events = capture_.sink().events_named("governance_posture.warning");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("env"), "RUDIVIR_EGRESS_REFUSE_PRIVATE");
}

TEST_F(GovernancePostureTest, InvalidUtf8FailsClosedAndWarnsOnce) {
  testing::internal::CaptureStderr();
  // Neither 0xFF nor 0xFE can occur in valid UTF-8, so there is no text to compare with the known
  // words.
  set_env("\xff\xfe");
  EXPECT_TRUE(is_governance_required());
  EXPECT_TRUE(is_governance_required());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("WARNING: RUDIVIR_GOVERNANCE_REQUIRED is set to a value that is not valid UTF-8"))
      << err;
  // Searching from offset 1 passes over the prefix already confirmed at offset 0, so any hit is a
  // second warning.
  EXPECT_EQ(err.find("WARNING:", 1), std::string::npos) << "warned twice";
}

TEST_F(GovernancePostureTest, OverrideMasksTheEnvironmentUntilCleared) {
  set_env("1");
  // An override of false wins over "1" in the environment, which counts again once the override is
  // cleared.
  set_governance_required(false);
  EXPECT_FALSE(is_governance_required());
  clear_governance_required_override();
  EXPECT_TRUE(is_governance_required());
  ::unsetenv("RUDIVIR_GOVERNANCE_REQUIRED");
  set_governance_required(true);
  EXPECT_TRUE(is_governance_required());
}

TEST_F(GovernancePostureTest, OptOutWarnsOncePerSiteWhileOn) {
  testing::internal::CaptureStderr();
  // The two calls that print nothing must not use up the warning for site-a either, which is still
  // due at the third call.
  warn_governance_opt_out(true, "site-a");  // posture off: nothing
  set_governance_required(true);
  warn_governance_opt_out(false, "site-a");  // no opt-out: nothing
  warn_governance_opt_out(true, "site-a");
  warn_governance_opt_out(true, "site-a");
  warn_governance_opt_out(true, "site-b");
  std::string err = testing::internal::GetCapturedStderr();
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = err.find(needle); pos != std::string::npos; pos = err.find(needle, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("opted out of it at site-a."), 1u) << err;
  EXPECT_EQ(count("opted out of it at site-b."), 1u) << err;
  // Three opt-outs with the posture on give two warnings, because the repeated site-a call adds
  // none.
  EXPECT_EQ(count("WARNING: RUDIVIR_GOVERNANCE_REQUIRED is ACTIVE and a caller EXPLICITLY"), 2u) << err;
}

}  // namespace
}  // namespace rudivir::core
