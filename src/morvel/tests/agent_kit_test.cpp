/*
 * Checks the small supporting parts of the agent code: error texts, budget clocks, secret-shape
 * tests, tracing, the log aggregator and outbound-effect checks. Each test builds its own objects,
 * so none depends on the state or order of another. Error texts are compared whole, apart from one
 * that is cut to a prefix, so a change of wording has to be made here too. DenyTools supplies only
 * the synchronous check, and the last test reaches it through the inherited asynchronous one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "morvel/agent_errors.h"
#include "morvel/budget_clock.h"
#include "morvel/llm/redaction.h"
#include "morvel/tracing.h"

namespace rudivir::morvel {
namespace {

TEST(AgentErrorsTest, Messages) {
  using A = AllocationError::Kind;
  EXPECT_EQ((AllocationError{A::RatioSumExceeded, "", "tokens", 1.5}.message()),
            "ratio sum exceeds 1.0 for dimension tokens: total = 1.5");
  EXPECT_EQ((AllocationError{A::NonFiniteRatio, "c1", "cost", std::nan("")}.message()),
            "non-finite ratio for child c1, dimension cost: NaN");
  EXPECT_EQ((AllocationError{A::OverrideNotTighter, "c1", "cost", 0}.message()),
            "override for child c1, dimension cost is not tighter than parent");
  EXPECT_EQ(AllocationError{}.message(), "at least one allocation is required");
  // Amounts print with six decimals, rounded: 0.1234567 becomes 0.123457 and 0.1 becomes 0.100000.
  EXPECT_EQ((CostError{CostError::Kind::BudgetExceeded, "", 0.1234567, 0.1}.message()),
            "budget exceeded: spent $0.123457, limit $0.100000");
  // The first 66 characters are exactly the fixed text up to the equals sign and its space, so the
  // way 1e300 is printed stays out of the comparison.
  EXPECT_EQ((CostError{CostError::Kind::AmountNotRepresentable, "computed request cost", 1e300, 0}.message()).substr(0, 66),
            "amount not representable in microdollars: computed request cost = ");
  EXPECT_EQ(StructuredOutputError{}.message(), "no JSON could be extracted from the LLM response");
  // With no violations the message stops after the colon and space. With two, each is written as
  // path, colon and text, and a semicolon joins them.
  StructuredOutputError schema{StructuredOutputError::Kind::SchemaValidation, {}};
  EXPECT_EQ(schema.message(), "extracted JSON failed schema validation: ");
  schema.violations = {{"$.a", "missing required field"}, {"$.b", "expected string, got number"}};
  EXPECT_EQ(schema.message(),
            "extracted JSON failed schema validation: $.a: missing required field; $.b: expected string, got number");
}

TEST(BudgetClockTest, ManualClockIsShared) {
  ManualBudgetClock clock;
  EXPECT_EQ(clock.now().time_since_epoch().count(), 0);
  // The copy shares its time with the original, so advancing clock by 90 seconds must move holder
  // as well.
  ManualBudgetClock holder = clock;
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(holder.now(), UtcTime(std::chrono::seconds(90)));
  EXPECT_EQ(ManualBudgetClock(5).now(), UtcTime(std::chrono::seconds(5)));
  EXPECT_GT(SystemBudgetClock().now().time_since_epoch().count(), 0);
}

TEST(SecretShapeTest, RunTests) {
  // 3 + 37 = 40 characters with lower case, upper case and a digit. Dropping the first leaves 39
  // with all three classes still present, so there it is the length that fails; the third string
  // has 40 characters but no digit.
  std::string mixed = std::string("aB3").append(37, 'x');
  EXPECT_TRUE(looks_base64_secret(mixed));
  EXPECT_FALSE(looks_base64_secret(mixed.substr(1)));
  EXPECT_FALSE(looks_base64_secret(std::string("aB").append(38, 'x')));
  EXPECT_TRUE(looks_hex_secret("0123456789abcdef0123456789abcdef"));
  // The length of 32 equals that of the accepted string, so digits alone are not enough.
  EXPECT_FALSE(looks_hex_secret(std::string(32, '7')));
  EXPECT_TRUE(is_token_char('_'));
  EXPECT_FALSE(is_base64_char('-'));
  EXPECT_FALSE(is_hex_char('g'));
}

TEST(TracingTest, SpansInStartOrderWithAttributes) {
  TracingManager tracing;
  SpanContext root = tracing.start_span("root");
  EXPECT_FALSE(root.parent_span_id);
  SpanContext a = tracing.start_span("a", root);
  SpanContext b = tracing.start_span("b", root);
  tracing.add_span_attribute(a, "k", "1");
  // A second write to the same key replaces the first, so k ends as 2.
  tracing.add_span_attribute(a, "k", "2");
  // b ends while a, started earlier, stays open. The spans must still come back in start order,
  // with an end time on b and none on a.
  tracing.end_span(b);
  auto trace = tracing.get_trace(root.trace_id);
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->spans.size(), 3u);
  EXPECT_EQ(trace->spans[1].context, a);
  EXPECT_EQ(trace->spans[1].context.parent_span_id, root.span_id);
  EXPECT_EQ(trace->spans[2].context.parent_span_id, root.span_id);
  EXPECT_EQ(trace->spans[1].attributes.at("k"), "2");
  EXPECT_TRUE(trace->spans[2].end_time);
  EXPECT_FALSE(trace->spans[1].end_time);
  EXPECT_NE(a.span_id, b.span_id);

  // This context was made without the manager. Ending it or giving it an attribute is ignored and
  // must not create a trace.
  SpanContext stranger = SpanContext::root("elsewhere");
  tracing.end_span(stranger);
  tracing.add_span_attribute(stranger, "k", "v");
  EXPECT_FALSE(tracing.get_trace(stranger.trace_id));
  // A child under a parent the manager never saw opens that trace.
  tracing.start_span("orphan", stranger);
  EXPECT_EQ(tracing.get_trace(stranger.trace_id)->spans.size(), 1u);
}

TEST(AgentLogTest, LevelsRingAndSelection) {
  EXPECT_EQ(parse_agent_log_level("WARNING"), AgentLogLevel::Warn);
  EXPECT_EQ(parse_agent_log_level("Error"), AgentLogLevel::Error);
  // The unknown name is quoted back in lower case.
  EXPECT_EQ(parse_agent_log_level("LOUD").error(), "unknown log level: \"loud\"; valid levels: debug, info, warn, error");

  // There is room for three records and four are appended, so m0 is dropped and m1 (b, Error), m2
  // (a, Warn) and m3 (a, Info) remain.
  LogAggregator logs(3);
  const std::vector<std::pair<std::string, AgentLogLevel>> input = {
      {"a", AgentLogLevel::Warn}, {"b", AgentLogLevel::Error}, {"a", AgentLogLevel::Warn}, {"a", AgentLogLevel::Info}};
  for (std::size_t i = 0; i < input.size(); ++i) {
    logs.append(AgentLogRecord{input[i].first, std::string("m").append(std::to_string(i)), {}, 0, {}, input[i].second});
  }
  EXPECT_EQ(logs.size(), 3u);
  auto all = logs.select({});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message, "m1");  // the oldest went first
  EXPECT_EQ(all[2].message, "m3");
  // The records were appended without a time above zero, so the aggregator must have stamped them.
  EXPECT_GT(all[0].timestamp, 0u);
  // The level filter is an exact match and not a minimum: m1 is an Error, yet only m2 comes back.
  auto warns = logs.select({AgentLogLevel::Warn, std::nullopt, std::nullopt});
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "m2");
  EXPECT_EQ(logs.select({std::nullopt, std::string("b"), std::nullopt}).size(), 1u);
  // The third filter is a lower bound on time, set here past the newest record, so nothing
  // qualifies.
  EXPECT_TRUE(logs.select({std::nullopt, std::nullopt, all[2].timestamp + 100000}).empty());
}

}  // namespace
}  // namespace rudivir::morvel

#include "morvel/outbound_effect.h"
#include "test_support/run.h"

namespace rudivir::morvel {
namespace {

class DenyTools final : public OutboundEffectInterceptor {
 public:
  // A refusal is a successful result that holds a denied verdict; the error side of the expected
  // is not used for it.
  std::expected<OutboundVerdict, MorvelError> check(const OutboundEffect& effect) const override {
    if (effect.kind == OutboundEffectKind::ToolCall) return OutboundVerdict::denied("tools are off");
    return OutboundVerdict::allowed();
  }
  std::string_view name() const noexcept override { return "deny_tools"; }
};

TEST(OutboundEffectTest, TargetsAndDefaultAsyncCheck) {
  ToolCallRequest call{"c1", "shell", core::Value()};
  EXPECT_EQ((OutboundEffect{std::nullopt, &call, std::nullopt, OutboundEffectKind::ToolCall}.target()), "shell");
  EXPECT_EQ((OutboundEffect{std::nullopt, nullptr, std::nullopt, OutboundEffectKind::MemoryWrite}.target()), "memory");
  EXPECT_EQ((OutboundEffect{"gpt-4o", nullptr, std::nullopt, OutboundEffectKind::LlmCall}.target()), "gpt-4o");
  auto interceptor = std::make_shared<DenyTools>();
  EXPECT_EQ(interceptor->as_interceptor().get(), interceptor.get());
  // The effect holds only a pointer to call, so call must stay alive until the check has run.
  OutboundEffect tool{std::nullopt, &call, std::nullopt, OutboundEffectKind::ToolCall};
  // DenyTools does not override check_async, so this shows the inherited version passing on the
  // verdict of check.
  auto verdict = test_support::run(interceptor->check_async(tool));
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->allow);
  EXPECT_EQ(verdict->reason, "tools are off");
}

}  // namespace
}  // namespace rudivir::morvel
