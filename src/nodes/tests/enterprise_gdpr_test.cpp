/*
 * Drives GDPRComplianceNode with JSON inputs and checks consent, erasure, export and the audit
 * trail. Consents and trail entries outlive a single run, so the fixture puts a unique prefix
 * before the user ids it builds and each test starts with an empty trail. Every accepted operation
 * except audit_trail adds one entry for its user, which makes the counts depend on the exact
 * sequence of calls before them.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "nodes/tests/edge_test_support.h"
#include "nodes/tests/enterprise_test_support.h"

namespace rudivir::nodes::testing {
namespace {

constexpr std::string_view kType = "GDPRComplianceNode";

class Gdpr : public ::testing::Test {
 protected:
  // `extra` is raw JSON members without braces, appended after a comma. Nothing is escaped, so the
  // user and extra text must already be valid inside JSON. Doubled braces are fmt's way to print a
  // single one.
  core::ValueMap run(std::string_view operation, std::string_view user, std::string_view extra = "") const {
    std::string inputs = fmt::format(R"({{"operation": "{}", "user_id": "{}{}"{}{}}})", operation, prefix_, user,
                                     extra.empty() ? "" : ", ", extra);
    return ok(kType, inputs);
  }
  // The reference points into `out`. Passing a temporary is fine only while the value is used
  // within the same full expression, as trail_count does.
  static const core::ValueMap& result(const core::ValueMap& out) { return *out.get("result")->as_object(); }
  std::int64_t trail_count(std::string_view user) const {
    // Falls back to -1 so that a count of the wrong type can't pass for an empty trail.
    return result(run("audit_trail", user)).get("entry_count")->as_integer().value_or(-1);
  }

  const std::string prefix_ = unique_prefix();
};

TEST_F(Gdpr, ConsentLifecycle) {
  core::ValueMap never = run("consent_check", "u", R"("consent_type": "marketing")");
  EXPECT_EQ(*never.get("compliant"), core::Value(false));
  EXPECT_EQ(*result(never).get("has_consent"), core::Value(false));
  EXPECT_EQ(core::to_json(*never.get("actions_taken")), R"(["consent_verified"])");
  // A check that finds no consent is still logged.
  EXPECT_EQ(trail_count("u"), 1);

  core::ValueMap granted = run("grant_consent", "u", R"("consent_type": "marketing")");
  EXPECT_EQ(*result(granted).get("granted"), core::Value(true));
  EXPECT_GT(result(granted).get("timestamp")->as_integer().value_or(0), 1'700'000'000);
  // Granting marketing twice keeps one record, and a consent_type that is not text is stored as
  // "general". The three grants therefore leave two records for the erasure below to remove.
  run("grant_consent", "u", R"("consent_type": "marketing")");
  run("grant_consent", "u", R"("consent_type": 5)");
  core::ValueMap check = run("consent_check", "u", R"("consent_type": "marketing")");
  EXPECT_EQ(*check.get("compliant"), core::Value(true));
  EXPECT_EQ(*result(run("consent_check", "u")).get("has_consent"), core::Value(true));  // "general"

  core::ValueMap dsar = run("data_subject_request", "u", R"("request_type": "erasure")");
  EXPECT_EQ(*result(dsar).get("status"), core::Value("pending"));
  EXPECT_EQ(result(dsar).get("request_id")->as_str().value_or("").size(), 36u);
  EXPECT_EQ(core::to_json(*dsar.get("actions_taken")), R"(["dsar_created","audit_logged"])");

  core::ValueMap erased = run("right_to_erasure", "u");
  EXPECT_EQ(*result(erased).get("records_removed"), core::Value(2));
  EXPECT_EQ(*result(erased).get("erasure_confirmed"), core::Value(true));
  EXPECT_EQ(*run("consent_check", "u", R"("consent_type": "marketing")").get("compliant"), core::Value(false));

  core::ValueMap exported = run("data_portability", "u");
  const core::ValueMap& data = *result(exported).get("data")->as_object();
  EXPECT_TRUE(data.get("consents")->array_unchecked().empty());
  // Erasure removes consents only; the earlier data subject request is still exported.
  ASSERT_EQ(data.get("data_subject_requests")->array_unchecked().size(), 1u);
  EXPECT_EQ(*data.get("data_subject_requests")->array_unchecked()[0].as_object()->get("request_type"),
            core::Value("erasure"));
  EXPECT_EQ(*result(exported).get("format"), core::Value("json"));

  // check, 3 grants, 2 checks, dsar, erasure, check, portability.
  EXPECT_EQ(trail_count("u"), 10);
  // Reading the trail a second time gives the same count, so audit_trail does not log itself.
  EXPECT_EQ(trail_count("u"), 10);
  core::ValueMap trail = run("audit_trail", "u");
  std::vector<std::string> details;
  for (const core::Value& entry : result(trail).get("entries")->array_unchecked()) {
    details.emplace_back(entry.as_object()->get("details")->as_str().value_or(""));
  }
  for (std::string_view wanted : {"Checked consent for marketing: false", "Checked consent for marketing: true",
                                  "Consent granted for general", "Erasure completed: removed 2 consent record(s)",
                                  "User data exported"}) {
    EXPECT_NE(std::find(details.begin(), details.end(), wanted), details.end()) << wanted;
  }

  // Erasing a user with no records succeeds with a count of 0 and is logged like any other
  // erasure.
  core::ValueMap nobody = run("right_to_erasure", "nobody");
  EXPECT_EQ(*result(nobody).get("records_removed"), core::Value(0));
  EXPECT_EQ(trail_count("nobody"), 1);
}

// A user holding a colon must not answer for another user's consent types.
TEST_F(Gdpr, PairKeysDoNotCollide) {
  run("grant_consent", "a:b", R"("consent_type": "c")");
  // Joined with a plain colon, ("a:b", "c") and ("a", "b:c") would both become "a:b:c", and this
  // check would find the other user's consent.
  EXPECT_EQ(*run("consent_check", "a", R"("consent_type": "b:c")").get("compliant"), core::Value(false));
  run("grant_consent", "a", R"("consent_type": "b:c")");
  // Erasing "a" must not sweep up "a:b", which matching on the text "a:" would do.
  run("right_to_erasure", "a");
  EXPECT_EQ(*run("consent_check", "a:b", R"("consent_type": "c")").get("compliant"), core::Value(true));
}

TEST_F(Gdpr, RefusedRunsLogNothing) {
  const std::string user = prefix_ + "r";
  const std::string ops =
      "consent_check, grant_consent, data_subject_request, right_to_erasure, data_portability, or audit_trail";
  struct Case {
    std::string inputs;
    std::string message;
  };
  // The cases also fix the order of checks: a missing operation comes first, then a missing
  // user_id, and only then an unknown operation name. A user_id that is not text counts as
  // missing.
  const Case cases[] = {
      {R"({})", "missing required input: operation"},
      {R"({"operation": "Consent_check"})", "missing required input: user_id"},
      {R"({"operation": "consent_check", "user_id": 4})", "missing required input: user_id"},
      {R"({"operation": "Consent_check", "user_id": ")" + user + R"("})",
       "invalid input 'operation': expected " + ops + ", got Consent_check"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(kType, c.inputs), c.message) << c.inputs;
  // The last refused case used this same user id, so an entry written before the refusal would
  // show up here.
  EXPECT_EQ(trail_count("r"), 0);
  // An empty user_id is accepted, unlike a missing one.
  ok(kType, R"({"operation": "audit_trail", "user_id": ""})", R"({"ignored": 1})");
}

TEST_F(Gdpr, ConcurrentGrantsAndErasures) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Eight threads share two users, so four threads at a time work on the same consents and
        // trail.
        std::string user = fmt::format("c{}", t % 2);
        run("grant_consent", user, fmt::format(R"("consent_type": "k{}")", i));
        // The result is not checked because another thread's erasure may remove the grant first.
        run("consent_check", user, fmt::format(R"("consent_type": "k{}")", i));
        if (i % 10 == 0) run("right_to_erasure", user);
        run("data_portability", user);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread logs 50 grants, 50 checks and 50 exports, plus erasures at i = 0, 10, 20, 30 and
  // 40: 8 * 155 = 1240. Erasures must leave the trail alone for this to hold.
  EXPECT_EQ(trail_count("c0") + trail_count("c1"), 8 * (50 * 3 + 5));
}

}  // namespace
}  // namespace rudivir::nodes::testing
