/*
 * Pins down the value types around the event bus: what a new DomainEvent holds, how its builders
 * treat the original, which id spellings parse, how tenant topics are escaped, and the exact texts
 * of errors and event types. No bus or executor takes part and the tests share no state, so they
 * can run in any order. Where many inputs go through one rule, a table lists input and expected
 * text, and the loop names the input if a row fails or leaves the texts to show it.
 */
#include "events/domain_event.h"
#include "events/domain_event_type.h"
#include "events/event_bus_error.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::events {
namespace {

TEST(DomainEvent, NewEventHasConstructionDefaults) {
  const auto before = core::Timestamp::now();
  DomainEvent a("order.created", "orders", "svc", core::Value(7));
  // Built from the same arguments as the first, so the differing ids checked at the end can't come
  // from the input.
  DomainEvent b("order.created", "orders", "svc", core::Value(7));
  EXPECT_FALSE(a.id.is_nil());
  EXPECT_EQ(a.id.version(), 4u);
  // Without with_correlation an event correlates with itself.
  EXPECT_EQ(a.correlation_id, a.id);
  EXPECT_FALSE(a.causation_id.has_value());
  EXPECT_EQ(a.schema_version, 1u);
  EXPECT_TRUE(a.metadata.empty());
  EXPECT_GE(a.timestamp, before);
  EXPECT_EQ(a.event_type, "order.created");
  EXPECT_EQ(a.topic, "orders");
  EXPECT_EQ(a.actor, "svc");
  EXPECT_EQ(a.payload, core::Value(7));
  EXPECT_NE(a.id, b.id);
}

TEST(DomainEvent, EventUuidTextsAndFaults) {
  const std::string id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // Upper case, missing hyphens, braces and the URN prefix are accepted on input and vanish in the
  // lower-case hyphenated output.
  for (const std::string& form : {id, std::string("6BA7B8109DAD41D180B400C04FD430C8"), "{" + id + "}",
                                  "urn:uuid:" + id}) {
    auto parsed = parse_event_uuid(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed->hyphenated(), id);
  }
  // A bad character is reported ahead of a bad length: "xyz" fails on `x`, while "abc", being
  // valid hex, fails on its length. Positions are byte offsets into the whole text, so the brace
  // shifts the last digit from 35 to 36. Group numbers start at zero, which makes group 4 the
  // fifth. The literal is split after \xA9 because the hex escape would otherwise swallow the
  // digits that follow.
  const std::pair<std::string, std::string> faults[] = {
      {"xyz", "invalid character: found `x` at 0"},
      {"abc", "invalid length: found 3"},
      {"", "invalid length: found 0"},
      {std::string(46, '0'), "invalid length: found 46"},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430cg", "invalid character: found `g` at 35"},
      {"6ba7b810-9dad-41d1-\xC3\xA9" "0b4-00c04fd430c8", "invalid character: found `\xC3\xA9` at 19"},
      {"{6ba7b810-9dad-41d1-80b4-00c04fd430cz}", "invalid character: found `z` at 36"},
      {"6ba7b810-9dad-41d1-80b4", "invalid group count: expected 5, found 4"},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430c", "invalid group length in group 4: expected 12, found 11"},
  };
  for (const auto& [text, why] : faults) {
    auto parsed = parse_event_uuid(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), why) << text;
  }
}

TEST(DomainEvent, BuildersChangeOneFieldEach) {
  DomainEvent base("t", "topic", "actor", core::Value());
  const auto corr = fresh_event_uuid();
  const auto cause = fresh_event_uuid();
  DomainEvent e = base.with_correlation(corr).with_causation(cause);
  EXPECT_EQ(e.id, base.id);
  EXPECT_EQ(e.correlation_id, corr);
  EXPECT_EQ(e.causation_id, cause);
  EXPECT_EQ(base.correlation_id, base.id);  // the original is untouched

  // Setting the same key twice replaces the value, hence one entry holding "b".
  e = std::move(e).with_metadata("env", "a").with_metadata("env", "b");
  ASSERT_EQ(e.metadata.size(), 1u);
  EXPECT_EQ(e.metadata.at("env"), "b");
}

TEST(DomainEvent, TenantTopicEscapesSoTenantsNeverCollide) {
  struct Case {
    const char* tenant;
    const char* type;
    const char* topic;
  };
  // Only the tenant part is escaped, so the first colon is the separator even in "t:a:b". The
  // percent sign must be escaped too: otherwise the tenants ":" and "%3A" would both yield
  // "%3A:order.created".
  const Case cases[] = {
      {"acme", "order.created", "acme:order.created"},
      {"a:b", "order.created", "a%3Ab:order.created"},
      {"50%", "order.created", "50%25:order.created"},
      {"%3A", "order.created", "%253A:order.created"},
      {":", "order.created", "%3A:order.created"},
      {"t", "a:b", "t:a:b"},
      {"", "x", ":x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DomainEvent::tenant_topic(c.tenant, c.type), c.topic) << c.tenant;
  }
}

TEST(DomainEvent, DisplayForm) {
  DomainEvent e("order.created", "orders", "", core::Value());
  EXPECT_EQ(e.to_string(), "DomainEvent(id=" + e.id.hyphenated() +
                               ", type=order.created, topic=orders, actor=)");
}

TEST(EventBusError, Messages) {
  const auto id = *core::Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  struct Case {
    EventBusError error;
    const char* text;
  };
  // The two-number errors fix the argument order: fill before capacity, actual size before limit.
  // Durations print in the unit that suits them, 1500 ms as 1.5s but 250 ms as 250ms.
  const Case cases[] = {
      {EventBusError::publish_failed("x"), "publish failed: x"},
      {EventBusError::subscribe_failed("y"), "subscribe failed: y"},
      {EventBusError::subscription_not_found(core::Uuid()),
       "subscription not found: 00000000-0000-0000-0000-000000000000"},
      {EventBusError::shutdown(), "bus shutdown"},
      {EventBusError::backpressure(3, 4), "backpressure: bounded buffer full (3/4)"},
      {EventBusError::payload_too_large(2000, 1024),
       "payload exceeds backend limit: 2000 > 1024 bytes"},
      {EventBusError::dead_lettered(id, "orders", 5),
       "dead-lettered: event 123e4567-e89b-12d3-a456-426614174000 on orders after 5 retries"},
      {EventBusError::tls_required("plain nats://"), "TLS required: plain nats://"},
      {EventBusError::backend_unavailable("down"), "backend unavailable: down"},
      {EventBusError::shutdown_timeout(core::Duration::from_millis(1500), 2),
       "shutdown timeout after 1.5s with 2 events pending"},
      {EventBusError::shutdown_timeout(core::Duration::from_millis(250), 0),
       "shutdown timeout after 250ms with 0 events pending"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(DomainEventType, TextForms) {
  using K = DomainEventType::Kind;
  EXPECT_EQ(DomainEventType(K::WorkflowStarted).text(), "WorkflowStarted");
  EXPECT_EQ(DomainEventType(K::ResourceDeleted).text(), "ResourceDeleted");
  EXPECT_EQ(DomainEventType::custom("order.created").text(), "Custom(order.created)");
  // An empty custom name keeps its parentheses, so it can't be mistaken for a built-in kind.
  EXPECT_EQ(DomainEventType::custom("").text(), "Custom()");
}

}  // namespace
}  // namespace rudivir::events
