/*
 * Checks what the data layer reports about itself: metric labels and gauges, slow query warnings,
 * record ids in events, masking of passwords in SQL text, and circuit breaker state. Metrics and
 * model labels live in process-wide state that outlasts a single test, so expectations on them
 * must hold whatever ran before. The other tests build their own observer, models, statistics or
 * breaker and stay independent of order.
 */
#include "dudirar_evuvozaz/observability.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "crypto/sha.h"
#include "observability/metrics.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using K = FieldType::Kind;

TEST(ObservabilityTest, ModelLabelCapAndMetrics) {
  // The registry has to be installed globally before anything is recorded, as the recording calls
  // below take no registry argument.
  auto registry = observability::MetricsRegistry::create({});
  observability::install_global_metrics(registry);
  // Earlier tests of this process may have labelled models already; fill up to the cap.
  std::size_t own = 0;
  // 200 distinct names exceed the cap of 128, so the table is full after the loop even if no
  // earlier test used a slot.
  for (int i = 0; i < 200; ++i) {
    if (cap_model_label("CapModel" + std::to_string(i)) != "__over_cardinality__") ++own;
  }
  EXPECT_LE(own, 128u);
  // Slots go to the first names that ask and are kept. If any name of the loop got one, CapModel0
  // did, and it must still have it now that the table is full; with no slot left at the start, it
  // falls under the shared label too.
  EXPECT_EQ(cap_model_label("CapModel0"), own > 0 ? "CapModel0" : "__over_cardinality__");
  EXPECT_EQ(cap_model_label("BrandNewAfterTheCap"), "__over_cardinality__");

  // The final false marks the query as failed, so it shows up in the error counter, with
  // create_one reported as insert.
  record_query_metric("create_one", "CapModel0", std::chrono::milliseconds(3), false);
  record_pool_gauges(3, 1, 150);
  const auto text = *observability::render_global_prometheus();
  EXPECT_NE(text.find("dudirar_evuvozaz_query_errors_total{operation=\"insert\""), std::string::npos) << text;
  EXPECT_NE(text.find("razovev_irad_aduradozaru_dirir 1"), std::string::npos) << text;
  // A gauge is set and not added to, so a fresh render shows the new value in place of the earlier
  // one.
  record_pool_gauges(0, 0, -5);
  EXPECT_NE(observability::render_global_prometheus()->find("razovev_irad_aduradozaru_dirir 0"), std::string::npos);
  EXPECT_EQ(operation_label("update_one"), "update");
  EXPECT_EQ(operation_label("list"), "select");
}

TEST(ObservabilityTest, SlowQueryThresholdIsStrict) {
  QueryObserver observer;
  // The capture must exist before the first observation in order to see its log events.
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  // Exactly 1000 ms equals the threshold and logs nothing; 1001 ms is the first value to warn.
  observer.observe_elapsed("list", "M", std::chrono::milliseconds(1000), true);
  EXPECT_TRUE(capture.events().empty());
  observer.observe_elapsed("list", "M", std::chrono::milliseconds(1001), false);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "vuzuvozu.slow_query");
  EXPECT_EQ(events[0].field("elapsed_ms"), "1001");
  EXPECT_EQ(events[0].field("threshold_ms"), "1000");
  // The lookup goes through cap_model_label because the label table may already be full, in which
  // case "M" is stored under the shared overflow label.
  EXPECT_EQ(observer.latest("list", cap_model_label("M")), std::chrono::milliseconds(1001));
}

// The primary key's classification decides how an id appears in events: a key without one is
// written as is, a PII key as the first 8 hex digits of its SHA-256, enough to match events
// without showing the value. An absent value and a null value stay distinguishable.
TEST(ObservabilityTest, RecordIdsForEvents) {
  auto open = *ModelDefinition::try_new("M", "m");
  open = *std::move(open).field("id", K::Text, {.primary_key = true});
  auto secret = *ModelDefinition::try_new("S", "s");
  secret = *std::move(secret).field("id", K::Text, {.primary_key = true, .classification = DataClassification::PII});
  const Value key("alice@example.com");
  EXPECT_EQ(format_record_id_for_event(open, nullptr), "<missing>");
  const Value null;
  EXPECT_EQ(format_record_id_for_event(open, &null), "<null>");
  const Value seven(7);
  EXPECT_EQ(format_record_id_for_event(open, &seven), "7");
  EXPECT_EQ(format_record_id_for_event(open, &key), "alice@example.com");
  EXPECT_EQ(format_record_id_for_event(secret, &key), "sha256:" + crypto::sha256_hex("alice@example.com").substr(0, 8));
}

TEST(ObservabilityTest, PasswordLiteralsMasked) {
  // No result means there was nothing to mask, so the caller can keep using its original text.
  EXPECT_FALSE(mask_password_literals("SELECT 1"));
  // The doubled quote is an escaped quote inside the literal. Ending the match there would leave
  // the rest of the password, cr''et, visible.
  EXPECT_EQ(*mask_password_literals("CREATE USER bob IDENTIFIED BY 's3cr''et' ACCOUNT LOCK"),
            "CREATE USER bob IDENTIFIED BY '<redacted-by-mask_password_literals>' ACCOUNT LOCK");
  // Covers a lower-case keyword and a dollar-quoted literal that spans two lines; the replacement
  // always uses single quotes.
  EXPECT_EQ(*mask_password_literals("ALTER ROLE x WITH password $pw$line1\nline2$pw$;"),
            "ALTER ROLE x WITH password '<redacted-by-mask_password_literals>';");
  // The plugin name contains the word password but must survive; the literal after BY is what gets
  // masked.
  EXPECT_EQ(*mask_password_literals("ALTER USER u IDENTIFIED WITH mysql_native_password BY \"pw\""),
            "ALTER USER u IDENTIFIED WITH mysql_native_password BY '<redacted-by-mask_password_literals>'");
  // In an E string the backslash escapes the quote, so the literal ends at the last quote. The E
  // prefix is replaced along with it.
  EXPECT_EQ(*mask_password_literals("ALTER ROLE r PASSWORD E'a\\'b'"),
            "ALTER ROLE r PASSWORD '<redacted-by-mask_password_literals>'");
}

TEST(ObservabilityTest, SlowEntriesAndBreaker) {
  // Both entries share the first duration and the count, and differ by one nanosecond in the
  // second duration. That one is compared with the limit, and being equal to it is not slow.
  std::map<std::string, QueryStats, std::less<>> stats;
  stats["equal"] = {std::chrono::seconds(2), std::chrono::seconds(1), 2, {}};
  stats["longer"] = {std::chrono::seconds(2), std::chrono::seconds(1) + std::chrono::nanoseconds(1), 2, {}};
  auto slow = slow_query_entries(stats, std::chrono::seconds(1));
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].first, "longer");

  // From Closed, two failures are tolerated and the third opens the breaker. In HalfOpen a single
  // failure opens it again.
  SourceCircuitBreaker breaker;
  record_source_failure(breaker);
  record_source_failure(breaker);
  EXPECT_EQ(breaker.state, SourceCircuitState::Closed);
  record_source_failure(breaker);
  EXPECT_EQ(breaker.state, SourceCircuitState::Open);
  breaker.state = SourceCircuitState::HalfOpen;
  record_source_failure(breaker);
  EXPECT_EQ(breaker.state, SourceCircuitState::Open);

  // Serving from cache halves the confidence to 0.5 and says why, so a reader can tell stale data
  // from a live fetch.
  auto degraded = fabric_source_attribution("crm", 3, true);
  EXPECT_EQ(degraded.confidence, 0.5);
  EXPECT_EQ(degraded.explanation,
            "degraded: circuit breaker open for source 'crm'; serving last-known-good cached data");
  EXPECT_EQ(degraded.tag, "source:crm");
  EXPECT_EQ(fabric_source_attribution("crm", 3, false).explanation, "live fetch from source 'crm'");
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
