#include "core/retry_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

std::vector<std::uint64_t> millis_after_attempts(const RetryPolicy& p, std::uint32_t from,
                                                 std::uint32_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint32_t n = from; n <= to; ++n) {
    out.push_back(static_cast<std::uint64_t>(p.delay_for(n).as_millis()));
  }
  return out;
}

TEST(RetryPolicy, BackoffTables) {
  RetryPolicy exp{10, BackoffExponential{Duration::from_secs(1), Duration::from_secs(60)},
                  RetryFilterAny{}};
  EXPECT_EQ(millis_after_attempts(exp, 1, 9),
            (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));

  RetryPolicy lin{10, BackoffLinear{Duration::from_secs(5), Duration::from_secs(12)},
                  RetryFilterAny{}};
  EXPECT_EQ(millis_after_attempts(lin, 1, 5),
            (std::vector<std::uint64_t>{5000, 10000, 12000, 12000, 12000}));

  RetryPolicy fixed{10, BackoffFixed{Duration::from_millis(500)}, RetryFilterAny{}};
  EXPECT_EQ(fixed.delay_for(1), Duration::from_millis(500));
  EXPECT_EQ(fixed.delay_for(7).secs(), 0u);  // whole seconds of 0.5 s

  for (const auto& p : {exp, lin, fixed}) EXPECT_EQ(p.delay_for(0), Duration::zero());
}

TEST(RetryPolicy, ExponentialFactorStopsAt2To31AndNothingOverflows) {
  RetryPolicy uncapped{0, BackoffExponential{Duration::from_nanos(1), Duration::max()},
                       RetryFilterAny{}};
  const auto factor = std::uint64_t{1} << 31;
  EXPECT_EQ(uncapped.delay_for(32), Duration::from_nanos(factor));
  EXPECT_EQ(uncapped.delay_for(33), Duration::from_nanos(factor));
  EXPECT_EQ(uncapped.delay_for(4294967295u), Duration::from_nanos(factor));

  RetryPolicy huge{0, BackoffExponential{Duration::max(), Duration::max()}, RetryFilterAny{}};
  EXPECT_EQ(huge.delay_for(40), Duration::max());
  RetryPolicy huge_linear{0, BackoffLinear{Duration::max(), Duration::from_secs(3)},
                          RetryFilterAny{}};
  EXPECT_EQ(huge_linear.delay_for(4294967295u), Duration::from_secs(3));
}

TEST(RetryPolicy, RetryDecisions) {
  struct Case {
    std::uint32_t max_retries;
    RetryFilter filter;
    std::uint32_t attempt;
    std::string error;
    bool retry;
  };
  const Case cases[] = {
      {0, RetryFilterAny{}, 1, "x", false},
      {3, RetryFilterAny{}, 1, "x", true},
      {3, RetryFilterAny{}, 3, "x", true},
      {3, RetryFilterAny{}, 4, "x", false},
      {3, RetryFilterNever{}, 1, "x", false},
      {3, RetryFilterOnSubstring{"timeout"}, 1, "read timeout after 5s", true},
      {3, RetryFilterOnSubstring{"timeout"}, 1, "Timeout", false},
      {3, RetryFilterOnSubstring{""}, 1, "", true},
      {0, RetryFilterOnSubstring{"timeout"}, 1, "timeout", false},
  };
  for (const auto& c : cases) {
    RetryPolicy p{c.max_retries, BackoffFixed{}, c.filter};
    EXPECT_EQ(p.should_retry(c.attempt, c.error), c.retry) << c.attempt << " " << c.error;
  }
}

TEST(RetryPolicyJson, ReadsAndWritesTheStoredForm) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::string canonical =
      R"({"max_retries":3,"backoff":{"kind":"exponential","base":{"secs":1,"nanos":0},"cap":{"secs":60,"nanos":0}},"retry_on":{"kind":"on_substring","needle":"timeout"}})";
  const Case cases[] = {
      {canonical, canonical},
      {R"({"retry_on":{"needle":"timeout","kind":"on_substring"},"extra":[1],"backoff":{"cap":[60,0],"base":{"nanos":0,"secs":1},"kind":"exponential"},"max_retries":3})",
       canonical},
      {R"([3,["exponential",[1,0],[60,0]],["on_substring","timeout"]])", canonical},
      {R"({"max_retries":0,"backoff":{"kind":"fixed","delay":{"secs":2,"nanos":1500000000}},"retry_on":{"kind":"any"}})",
       R"({"max_retries":0,"backoff":{"kind":"fixed","delay":{"secs":3,"nanos":500000000}},"retry_on":{"kind":"any"}})"},
      {R"({"max_retries":4294967295,"backoff":{"kind":"fixed","delay":{"secs":2,"nanos":0},"extra":true},"retry_on":{"kind":"never","x":1}})",
       R"({"max_retries":4294967295,"backoff":{"kind":"fixed","delay":{"secs":2,"nanos":0}},"retry_on":{"kind":"never"}})"},
      {R"({"max_retries":1,"backoff":{"kind":"linear","increment":{"secs":1,"nanos":0},"cap":{"secs":30,"nanos":0}},"retry_on":{"kind":"any"}})",
       R"({"max_retries":1,"backoff":{"kind":"linear","increment":{"secs":1,"nanos":0},"cap":{"secs":30,"nanos":0}},"retry_on":{"kind":"any"}})"},
  };
  for (const auto& c : cases) {
    auto got = RetryPolicy::from_json(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(got->to_json(), c.written) << c.text;
    EXPECT_EQ(RetryPolicy::from_json(got->to_json()).value(), *got);
  }
}

TEST(RetryPolicyJson, RefusesMalformedPolicies) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string fixed = R"({"kind":"fixed","delay":{"secs":1,"nanos":0}})";
  const Case cases[] = {
      {"{}", "missing field `max_retries`"},
      {R"({"max_retries":1})", "missing field `backoff`"},
      {R"({"max_retries":1,"backoff":)" + fixed + "}", "missing field `retry_on`"},
      {R"({"max_retries":1,"max_retries":1})", "duplicate field `max_retries`"},
      {R"({"max_retries":-1})", "invalid value: integer `-1`, expected u32"},
      {R"([1])", "invalid length 1, expected struct RetryPolicy with 3 elements"},
      {R"("x")", R"(invalid type: string "x", expected struct RetryPolicy)"},
      {R"({"max_retries":1,"backoff":{"delay":{"secs":1,"nanos":0}},"retry_on":{"kind":"any"}})",
       "missing field `kind`"},
      {R"({"max_retries":1,"backoff":{"kind":"fixed","kind":"fixed"},"retry_on":{"kind":"any"}})",
       "duplicate field `kind`"},
      {R"({"max_retries":1,"backoff":{"kind":"random"},"retry_on":{"kind":"any"}})",
       "unknown variant `random`, expected one of `fixed`, `exponential`, `linear`"},
      {R"({"max_retries":1,"backoff":)" + fixed + R"(,"retry_on":{"kind":"sometimes"}})",
       "unknown variant `sometimes`, expected one of `any`, `never`, `on_substring`"},
      {R"({"max_retries":1,"backoff":{"kind":"fixed"},"retry_on":{"kind":"any"}})",
       "missing field `delay`"},
      {R"({"max_retries":1,"backoff":{"kind":"exponential","base":{"secs":1,"nanos":0}},"retry_on":{"kind":"any"}})",
       "missing field `cap`"},
      {R"({"max_retries":1,"backoff":{"kind":"linear","cap":{"secs":1,"nanos":0}},"retry_on":{"kind":"any"}})",
       "missing field `increment`"},
      {R"({"max_retries":1,"backoff":)" + fixed + R"(,"retry_on":{"kind":"on_substring"}})",
       "missing field `needle`"},
      {R"({"max_retries":1,"backoff":5,"retry_on":{"kind":"any"}})",
       "invalid type: integer `5`, expected internally tagged enum Backoff"},
      {R"({"max_retries":1,"backoff":)" + fixed + R"(,"retry_on":"any"})",
       R"(invalid type: string "any", expected internally tagged enum RetryFilter)"},
      {R"({"max_retries":1,"backoff":["fixed"],"retry_on":{"kind":"any"}})",
       "invalid length 0, expected struct variant Backoff::Fixed with 1 element"},
      {R"({"max_retries":1,"backoff":["linear",[1,0]],"retry_on":{"kind":"any"}})",
       "invalid length 1, expected struct variant Backoff::Linear with 2 elements"},
      {R"({"max_retries":1,"backoff":)" + fixed + R"(,"retry_on":["on_substring"]})",
       "invalid length 0, expected struct variant RetryFilter::OnSubstring with 1 element"},
      {R"({"max_retries":1,"backoff":{"kind":"fixed","delay":{"secs":2,"nanos":0,"extra":true}},"retry_on":{"kind":"any"}})",
       "unknown field `extra`, expected `secs` or `nanos`"},
      {R"({"max_retries":1,"backoff":{"kind":"fixed","delay":{"secs":2}},"retry_on":{"kind":"any"}})",
       "missing field `nanos`"},
      {R"({"max_retries":1,"backoff":{"kind":"fixed","delay":{"secs":18446744073709551615,"nanos":1000000000}},"retry_on":{"kind":"any"}})",
       "overflow deserializing Duration"},
      {R"({"max_retries":1,"backoff":{"kind":"fixed","delay":2},"retry_on":{"kind":"any"}})",
       "invalid type: integer `2`, expected struct Duration"},
      {R"({"max_retries":1,"backoff":{"kind":"fixed","delay":{"secs":1,"nanos":0}},"retry_on":{"kind":"any"}} 1)",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = RetryPolicy::from_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace rudivir::core
