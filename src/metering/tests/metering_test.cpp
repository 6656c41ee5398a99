#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "audit_anchor/anchor.h"
#include "metering/engine.h"

namespace rudivir::metering {
namespace {

using namespace std::chrono;

const Timestamp kAt1030 = sys_days{2026y / 1 / 15} + 10h + 30min;

UsageEvent make_event(std::string tenant = "tenant-acme", std::string id = "evt-1",
                      std::string meter = "llm.tokens", std::int64_t quantity = 1500,
                      std::string unit = "tokens", Timestamp at = kAt1030,
                      std::map<std::string, std::string> metadata = {}) {
  auto event = UsageEvent::create(std::move(tenant), std::move(id), std::move(meter), quantity,
                                  std::move(unit), at, std::move(metadata));
  EXPECT_TRUE(event.has_value()) << event.error().to_string();
  return std::move(*event);
}

TEST(UsageEventTest, ValidationOrderAndMessages) {
  struct Case {
    std::string tenant, id, meter, unit;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"   ", "e", "m", "u",
       "usage event rejected: tenant_id must be a non-empty, non-whitespace value"},
      {"t", "\t", "m", "u",
       "usage event rejected: event_id must be a non-empty, non-whitespace value"},
      {"t", "e", "", "u", "usage event rejected: meter must be a non-empty, non-whitespace value"},
      {"t", "e", "m", "\xe2\x80\x83\xc2\xa0",  // em space, no-break space
       "usage event rejected: unit must be a non-empty, non-whitespace value"},
      // Emptiness checks all come before character checks.
      {"a:b", "e", "m", " ", "usage event rejected: unit must be a non-empty, non-whitespace value"},
      {"a:b", "e", "m", "u",
       "usage event rejected: tenant_id must not contain ':' or control characters"},
      {"t", "e\ne", "m", "u",
       "usage event rejected: event_id must not contain ':' or control characters"},
      {"t", "e", "llm:tokens", "u",
       "usage event rejected: meter must not contain ':' or control characters"},
      {"t", "e", "llm\x01tokens", "u",
       "usage event rejected: meter must not contain ':' or control characters"},
      {"t", "e", "m", "u\xc2\x85",  // U+0085 is a control character
       "usage event rejected: unit must not contain ':' or control characters"},
      {"t", "e", "m", "u\x7f", "usage event rejected: unit must not contain ':' or control characters"},
      {" a ", "e", "m", "u", ""},
      {"t", "e", "m", "\xc3\xa9", ""},
  };
  for (const Case& c : cases) {
    auto event = UsageEvent::create(c.tenant, c.id, c.meter, 1, c.unit, kAt1030, {});
    if (c.message.empty()) {
      ASSERT_TRUE(event) << c.tenant;
      EXPECT_EQ(event->tenant_id(), c.tenant);  // kept untrimmed
    } else {
      ASSERT_FALSE(event) << c.message;
      EXPECT_EQ(event.error().to_string(), c.message);
    }
  }
  // Metadata is not validated.
  EXPECT_TRUE(UsageEvent::create("t", "e", "m", 1, "u", kAt1030, {{"k:\x01", "v:"}}));
}

TEST(UsageEventTest, IdempotencyKeyIsTheAnchorHashOfTheEvent) {
  UsageEvent event = make_event();
  std::string preimage = "tenant-acme:0:" + std::string(audit_anchor::kGenesisPreviousHash) +
                         ":rudivir-metering:llm.tokens:USAGE_EVENT:evt-1:1500:tokens:"
                         "2026-01-15T10:30:00.000000+00:00";
  EXPECT_EQ(canonical_idempotency_key(event).value(), audit_anchor::sha256_hex(preimage));

  UsageEvent with_metadata = make_event("tenant-acme", "evt-1", "llm.tokens", -5, "tokens",
                                        kAt1030, {{"model", "m:1"}, {"b", "é"}});
  EXPECT_EQ(canonical_idempotency_key(with_metadata).value(),
            audit_anchor::sha256_hex(
                "tenant-acme:0:" + std::string(audit_anchor::kGenesisPreviousHash) +
                ":rudivir-metering:llm.tokens:USAGE_EVENT:evt-1:-5:tokens:"
                "2026-01-15T10:30:00.000000+00:00:{\"b\":\"\\u00e9\",\"model\":\"m:1\"}"));

  // Sub-microsecond differences do not change the key; a microsecond does.
  EXPECT_EQ(canonical_idempotency_key(make_event("tenant-acme", "evt-1", "llm.tokens", 1500,
                                                 "tokens", kAt1030 + 999ns)),
            canonical_idempotency_key(event));
  EXPECT_NE(canonical_idempotency_key(make_event("tenant-acme", "evt-1", "llm.tokens", 1500,
                                                 "tokens", kAt1030 + 1us)),
            canonical_idempotency_key(event));
}

TEST(PeriodBucketTest, LabelsAndWindowStarts) {
  EXPECT_EQ(PeriodBucket::of(kAt1030, MeteringGranularity::Hour).label, "2026-01-15T10");
  EXPECT_EQ(PeriodBucket::of(kAt1030, MeteringGranularity::Day).label, "2026-01-15");
  EXPECT_EQ(PeriodBucket::of(sys_days{2026y / 1 / 15} + 10h + 5min, MeteringGranularity::Hour),
            PeriodBucket::of(sys_days{2026y / 1 / 15} + 10h + 55min, MeteringGranularity::Hour));
  EXPECT_NE(PeriodBucket::of(sys_days{2026y / 1 / 15} + 23h + 59min, MeteringGranularity::Day),
            PeriodBucket::of(sys_days{2026y / 1 / 16} + 1min, MeteringGranularity::Day));
  EXPECT_EQ(PeriodBucket::of(sys_days{1969y / 12 / 31} + 23h + 30min, MeteringGranularity::Hour).label,
            "1969-12-31T23");

  struct Case {
    std::string label;
    MeteringGranularity granularity;
    std::optional<Timestamp> start;
  };
  const auto H = MeteringGranularity::Hour;
  const auto D = MeteringGranularity::Day;
  const Case cases[] = {
      {"2026-01-15T10", H, sys_days{2026y / 1 / 15} + 10h},
      {"2026-01-15", D, sys_days{2026y / 1 / 15}},
      {"+2026-+1-+15", D, sys_days{2026y / 1 / 15}},
      {"2024-02-29", D, sys_days{2024y / 2 / 29}},
      {"2026-02-30", D, std::nullopt},
      {"2026-13-01", D, std::nullopt},
      {"2026-01-15T24", H, std::nullopt},
      {"2026-01-15T", H, std::nullopt},
      {"2026-01-15", H, std::nullopt},
      {"2026-01", D, std::nullopt},
      {"2026-01-15-1", D, std::nullopt},
      {"2026-0x1-15", D, std::nullopt},
      {"2026- 1-15", D, std::nullopt},
      {"9999-01-01", D, std::nullopt},  // beyond the nanosecond timestamp range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_start(PeriodBucket{c.label, c.granularity}), c.start) << c.label;
  }
}

// Billing instants: RFC 3339 and naive ISO texts (read as UTC), and the clock's range,
// outside which a conversion would saturate into the year-1677 or year-2262 window.
TEST(BillingInstantTest, TextsAndRange) {
  EXPECT_EQ(parse_billing_timestamp("2026-01-15T10:30:00Z"), kAt1030);
  EXPECT_EQ(parse_billing_timestamp("2026-01-15T12:30:00+02:00"), kAt1030);
  EXPECT_EQ(parse_billing_isoformat("2026-01-15T10:30:00"), kAt1030);
  EXPECT_EQ(parse_billing_isoformat("2026-01-15T10:30:00.000001"), kAt1030 + 1us);
  EXPECT_EQ(parse_billing_isoformat("2026-01-15T12:30:00+02:00"), kAt1030);
  EXPECT_FALSE(parse_billing_timestamp("2026-01-15T10:30:00"));  // RFC 3339 needs the offset
  EXPECT_FALSE(parse_billing_isoformat("2026-01-15"));
  EXPECT_FALSE(parse_billing_isoformat("2026-01-15 10:30:00"));
  for (std::string_view far : {"2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_EQ(parse_billing_timestamp(far).error(), core::TimestampError::OutOfRange) << far;
  }
  EXPECT_EQ(parse_billing_isoformat("2300-01-01T00:00:00").error(), core::TimestampError::OutOfRange);
  EXPECT_EQ(billing_instant(core::Timestamp{.secs = 9'223'372'035, .nanos = 0}).error(),
            core::TimestampError::OutOfRange);
  EXPECT_TRUE(billing_instant(core::Timestamp{.secs = 9'223'372'034, .nanos = 0}));
}

TEST(BillingInstantTest, GranularityNames) {
  EXPECT_EQ(parse_granularity("hour"), MeteringGranularity::Hour);
  EXPECT_EQ(parse_granularity("DAY"), MeteringGranularity::Day);
  EXPECT_EQ(parse_granularity("Week").error(), "invalid metering granularity \"week\": expected 'hour' or 'day'");
}

TEST(MeteringEngineTest, CountsEachEventOnce) {
  MeteringEngine engine(InMemoryDedupStore::create());
  UsageEvent event = make_event();
  EXPECT_EQ(engine.record(event).value(), RecordOutcome::Counted);
  EXPECT_EQ(engine.record(event).value(), RecordOutcome::Duplicate);

  // Any other field makes it another event, even with the same event id.
  EXPECT_EQ(engine.record(make_event("tenant-acme", "evt-1", "llm.tokens", 10)).value(),
            RecordOutcome::Counted);
  EXPECT_EQ(engine.record(make_event("tenant-acme", "evt-1", "llm.tokens", 1500, "tok")).value(),
            RecordOutcome::Counted);
  EXPECT_EQ(engine.record(make_event("tenant-acme", "evt-1", "llm.tokens", 1500, "tokens",
                                     kAt1030 + 1us))
                .value(),
            RecordOutcome::Counted);
  EXPECT_EQ(engine.record(make_event("tenant-acme", "evt-1", "llm.tokens", 1500, "tokens",
                                     kAt1030, {{"k", "v"}}))
                .value(),
            RecordOutcome::Counted);

  auto rows = engine.rollup("tenant-acme", PeriodBucket::of(kAt1030, MeteringGranularity::Hour));
  ASSERT_EQ(rows.size(), 1u);
  // The first counted unit stays; later units only add their quantity.
  EXPECT_EQ(rows[0], (MeterTotal{"llm.tokens", 1500 * 4 + 10, "tokens"}));
  EXPECT_EQ(to_string(RecordOutcome::Counted), "counted");
  EXPECT_EQ(to_string(RecordOutcome::Duplicate), "duplicate");
}

TEST(MeteringEngineTest, RollupIsPerTenantAndWindowAndSorted) {
  MeteringEngine engine(InMemoryDedupStore::create(), MeteringGranularity::Hour);
  ASSERT_TRUE(engine.record(make_event("t1", "a", "zeta", 1, "u")));
  ASSERT_TRUE(engine.record(make_event("t1", "b", "alpha", 2, "u")));
  ASSERT_TRUE(engine.record(make_event("t1", "c", "Beta", 3, "u")));
  ASSERT_TRUE(engine.record(make_event("t2", "a", "alpha", 100, "u")));
  ASSERT_TRUE(engine.record(make_event("t1", "d", "alpha", 4, "u", kAt1030 + 1h)));
  ASSERT_TRUE(engine.record(make_event("t1", "e", "alpha", -7, "u")));

  auto hour = PeriodBucket::of(kAt1030 + 29min, MeteringGranularity::Hour);
  EXPECT_EQ(engine.rollup("t1", hour),
            (std::vector<MeterTotal>{{"Beta", 3, "u"}, {"alpha", -5, "u"}, {"zeta", 1, "u"}}));
  EXPECT_EQ(engine.rollup("t2", hour), (std::vector<MeterTotal>{{"alpha", 100, "u"}}));
  EXPECT_TRUE(engine.rollup("t3", hour).empty());
  EXPECT_TRUE(engine.rollup("t1", PeriodBucket::of(kAt1030, MeteringGranularity::Day)).empty());
}

TEST(MeteringEngineTest, TotalsSaturate) {
  MeteringEngine engine(InMemoryDedupStore::create());
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  ASSERT_TRUE(engine.record(make_event("t", "1", "up", kMax, "u")));
  ASSERT_TRUE(engine.record(make_event("t", "2", "up", 1, "u")));
  ASSERT_TRUE(engine.record(make_event("t", "1", "down", kMin, "u")));
  ASSERT_TRUE(engine.record(make_event("t", "2", "down", -1, "u")));
  auto rows = engine.rollup("t", PeriodBucket::of(kAt1030, MeteringGranularity::Hour));
  EXPECT_EQ(rows, (std::vector<MeterTotal>{{"down", kMin, "u"}, {"up", kMax, "u"}}));
}

TEST(MeteringEngineTest, ConcurrentDeliveriesCountOnce) {
  auto store = InMemoryDedupStore::create();
  MeteringEngine engine(store);
  constexpr int kEvents = 300;
  std::vector<UsageEvent> events;
  for (int i = 0; i < kEvents; ++i) {
    events.push_back(make_event("tenant", "evt-" + std::to_string(i), "calls", 1, "calls"));
  }
  std::atomic<int> counted{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (const UsageEvent& e : events) {
        auto outcome = engine.record(e);
        ASSERT_TRUE(outcome);
        (*outcome == RecordOutcome::Counted ? counted : duplicates)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counted.load(), kEvents);
  EXPECT_EQ(duplicates.load(), kEvents * 7);
  EXPECT_EQ(store->size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(store->fork_totals_size(), 0u);
  auto rows = engine.rollup("tenant", PeriodBucket::of(kAt1030, MeteringGranularity::Hour));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].quantity, kEvents);
}

class FailingStore : public DedupStore {
 public:
  std::expected<bool, MeteringError> insert_if_absent(std::string_view, std::string_view,
                                                      std::string_view) override {
    return std::unexpected(MeteringError::store("connection refused"));
  }
};

TEST(MeteringEngineTest, StoreFailureCountsNothing) {
  MeteringEngine engine(std::make_shared<FailingStore>());
  auto outcome = engine.record(make_event());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "metering dedup store failure: connection refused");
  EXPECT_TRUE(engine.rollup("tenant-acme", PeriodBucket::of(kAt1030, MeteringGranularity::Hour))
                  .empty());
}

TEST(MeteringErrorTest, Messages) {
  UsageEventError empty;
  empty.kind = UsageEventError::Kind::EmptyMeter;
  EXPECT_EQ(MeteringError::from(empty).to_string(),
            "metering rejected: usage event rejected: meter must be a non-empty, non-whitespace "
            "value");
  ForkSubscriptionError price;
  price.kind = ForkSubscriptionError::Kind::NegativeUnitPrice;
  price.price = -3;
  EXPECT_EQ(MeteringError::from(price).to_string(),
            "fork subscription metering rejected: fork subscription rejected: unit price must not "
            "be negative (got -3 canon minor units)");
  EXPECT_EQ(MeteringError::attestation("bad signature").to_string(),
            "metering attestation failure: bad signature");
}

}  // namespace
}  // namespace rudivir::metering
