#include "events_nats/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::events_nats {
namespace {

events::DomainEvent sample() {
  events::DomainEvent event;
  event.id = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
  event.correlation_id = *core::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  event.timestamp = core::Timestamp{1'700'000'000, 0};
  event.actor = "svc";
  event.event_type = "order.created";
  event.topic = "rudivir.events.orders";
  core::ValueMap payload;
  payload.insert("z", core::Value(1));
  payload.insert("a", core::Value("q\"x"));
  event.payload = core::Value(std::move(payload));
  return event;
}

TEST(Envelope, WritesMembersInOrderWithoutWhiteSpace) {
  events::DomainEvent event = sample();
  EXPECT_EQ(encode_envelope(event),
            "{\"id\":\"11111111-2222-4333-8444-555555555555\",\"schema_version\":1,"
            "\"correlation_id\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\"causation_id\":null,"
            "\"timestamp\":\"2023-11-14T22:13:20Z\",\"actor\":\"svc\",\"event_type\":"
            "\"order.created\",\"topic\":\"rudivir.events.orders\",\"payload\":{\"a\":\"q\\\"x\","
            "\"z\":1},\"metadata\":{}}");
  event.causation_id = event.id;
  event.metadata = {{"b", "2"}, {"a", "1"}};
  const std::string text = encode_envelope(event);
  EXPECT_NE(text.find("\"causation_id\":\"11111111-2222-4333-8444-555555555555\""),
            std::string::npos);
  EXPECT_NE(text.find("\"metadata\":{\"a\":\"1\",\"b\":\"2\"}"), std::string::npos);
}

TEST(Envelope, TimestampFractionIsShortestOfThreeSixNine) {
  events::DomainEvent event = sample();
  const struct {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {{0, "22:13:20Z"}, {250'000'000, "22:13:20.250Z"}, {1'000, "22:13:20.000001Z"},
               {1, "22:13:20.000000001Z"}};
  for (const auto& c : cases) {
    event.timestamp.nanos = c.nanos;
    EXPECT_NE(encode_envelope(event).find(c.text), std::string::npos) << c.text;
  }
}

TEST(Envelope, RoundTripsAndReadsBothForms) {
  events::DomainEvent event = sample();
  event.schema_version = 1;
  event.causation_id = event.correlation_id;
  event.timestamp.nanos = 123'456'789;
  event.metadata = {{"env", "prod"}};
  auto back = decode_envelope("  " + encode_envelope(event) + "\n");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, event);

  // Members in any order, causation_id left out, unknown keys ignored.
  auto reordered = decode_envelope(
      "{\"metadata\":{},\"payload\":null,\"topic\":\"t\",\"event_type\":\"e\",\"actor\":\"a\","
      "\"timestamp\":\"2026-03-07T09:05:00Z\",\"correlation_id\":"
      "\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\"schema_version\":1,\"extra\":[1],"
      "\"id\":\"11111111-2222-4333-8444-555555555555\"}");
  ASSERT_TRUE(reordered.has_value()) << reordered.error().to_string();
  EXPECT_FALSE(reordered->causation_id.has_value());
  EXPECT_EQ(reordered->topic, "t");

  auto array = decode_envelope(
      "[\"11111111-2222-4333-8444-555555555555\",1,\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\","
      "null,\"2026-03-07T09:05:00Z\",\"a\",\"e\",\"t\",{\"k\":1},{}]");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->event_type, "e");
}

TEST(Envelope, RefusesMalformedPayloads) {
  const char* bad[] = {
      "not json",
      "{\"id\":\"11111111-2222-4333-8444-555555555555\"}",  // members missing
      "[\"11111111-2222-4333-8444-555555555555\",1]",      // too few values
      "{} {}",                                             // trailing document
      "{\"id\":\"x\",\"id\":\"y\"}",                       // repeated key
  };
  for (const char* text : bad) {
    EXPECT_FALSE(decode_envelope(text).has_value()) << text;
  }
  auto short_array = decode_envelope("[\"11111111-2222-4333-8444-555555555555\",1]");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_NE(short_array.error().message.find("struct DomainEvent with 10 elements"),
            std::string::npos);
  std::string envelope = encode_envelope(sample());
  std::string bad_uuid = envelope;
  bad_uuid.replace(bad_uuid.find("11111111"), 8, "zzzzzzzz");
  EXPECT_FALSE(decode_envelope(bad_uuid).has_value());
  std::string bad_time = envelope;
  bad_time.replace(bad_time.find("2023-11-14T"), 11, "2023-13-14T");
  EXPECT_FALSE(decode_envelope(bad_time).has_value());
}

}  // namespace
}  // namespace rudivir::events_nats
