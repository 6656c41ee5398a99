/*
 * Checks how stream events turn into JSON, how a channel buffers and closes, and how the registry
 * hands out and lets go of channels. Events go into a StreamChannel through publish, while a
 * StreamRegistry keeps one channel per task id and gives subscribers that channel with a cursor.
 * Tasks reach the registry by pointer, so no task store is needed here.
 */
#include "a2a/streaming.h"

#include <gtest/gtest.h>

namespace rudivir::a2a {
namespace {

TEST(A2aStreaming, EventForms) {
  // 1714557600 seconds after the epoch is 2024-05-01T10:00:00Z. The unset message leaves no key,
  // and keys come out in alphabetical order.
  StatusUpdateEvent status{"t1", "c1", TaskStatus{TaskState::Working, std::nullopt, core::Timestamp{1714557600, 0}}};
  EXPECT_EQ(stream_event_to_json(status),
            R"({"statusUpdate":{"contextId":"c1","status":{"state":"TASK_STATE_WORKING","timestamp":"2024-05-01T10:00:00Z"},"taskId":"t1"}})");
  EXPECT_EQ(stream_event_to_json(artifact_update("t1", "c1", Artifact{"a", {}, {}, {}, {}, {}})),
            R"({"artifactUpdate":{"artifact":{"artifactId":"a","parts":[]},"contextId":"c1","taskId":"t1"}})");
  EXPECT_EQ(stream_event_to_json(Message{"m", {}, {}, Role::Agent, {}, {}, {}, {}}),
            R"({"message":{"messageId":"m","parts":[],"role":"ROLE_AGENT"}})");
  auto fresh = std::get<StatusUpdateEvent>(status_update("t", "c", TaskState::Failed));
  EXPECT_TRUE(fresh.status.timestamp);
  EXPECT_FALSE(fresh.status.message);
}

TEST(A2aStreaming, ChannelsKeepAWindowAndClose) {
  StreamChannel channel;
  int woken = 0;
  channel.set_notifier([&] { ++woken; });
  auto working = [] { return status_update("t", "c", TaskState::Working); };
  // One event more than the window holds: the oldest goes, yet end_cursor still counts it, so 1
  // dropped + 1024 kept = 1025.
  for (int i = 0; i < 1025; ++i) channel.publish(working());
  EXPECT_EQ(channel.events().size(), 1024u);
  EXPECT_EQ(channel.dropped(), 1u);
  EXPECT_EQ(channel.end_cursor(), 1025u);
  channel.publish(status_update("t", "c", TaskState::InputRequired));
  EXPECT_EQ(channel.dropped(), 2u);
  // InputRequired is not a terminal state, so more events may follow.
  EXPECT_FALSE(channel.closed());
  channel.publish(status_update("t", "c", TaskState::Completed));
  EXPECT_TRUE(channel.closed());
  // A closed channel ignores this event: 1025 + 1 + 1 = 1027 were accepted, and the notifier ran
  // once for each.
  channel.publish(artifact_update("t", "c", Artifact{"late", {}, {}, {}, {}, {}}));
  EXPECT_EQ(channel.end_cursor(), 1027u);
  EXPECT_EQ(woken, 1027);

  StreamChannel by_message;
  // A Message ends the stream by itself, with no terminal status.
  by_message.publish(Message{"m", {}, {}, Role::Agent, {}, {}, {}, {}});
  EXPECT_TRUE(by_message.closed());
}

TEST(A2aStreaming, Subscriptions) {
  StreamRegistry registry;
  EXPECT_EQ(registry.subscribe(nullptr).error().message, "cannot subscribe: no such task");
  Task t;
  t.id = "t";
  t.status.state = TaskState::Failed;
  EXPECT_EQ(registry.subscribe(&t).error().message, "cannot subscribe to task 't': it is already in terminal state Failed");
  // Refused subscriptions must not leave a channel behind.
  EXPECT_EQ(registry.size(), 0u);
  t.status.state = TaskState::Working;
  registry.channel_for("t")->publish(status_update("t", "c", TaskState::Working));
  auto a = registry.subscribe(&t);
  auto b = registry.subscribe(&t);
  ASSERT_TRUE(a && b);
  // Both start after the one event already published.
  EXPECT_EQ(a->cursor, 1u);
  EXPECT_EQ(b->cursor, 1u);
  EXPECT_EQ(a->channel, b->channel);
}

TEST(A2aStreaming, AChannelGoesOnceItsTaskFinishedAndNobodyHoldsIt) {
  StreamRegistry registry;
  Task t;
  t.id = "t";
  t.status.state = TaskState::Working;
  {
    // The inner scope matters: held keeps the channel in use until the closing brace.
    auto held = registry.subscribe(&t);
    ASSERT_TRUE(held);
    // Finished while a subscriber holds it: kept for that subscriber...
    registry.task_finished("t");
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.release_done(), 0u);
  }
  // ...and let go once it has gone.
  EXPECT_EQ(registry.release_done(), 1u);
  EXPECT_EQ(registry.size(), 0u);
  // Nobody holding it: it goes as the task finishes.
  registry.channel_for("u");
  registry.task_finished("u");
  EXPECT_EQ(registry.size(), 0u);
  registry.task_finished("never");
  // A stream that ended with its terminal event is swept as channels are added; an open
  // one stays.
  registry.channel_for("open")->publish(status_update("open", "c", TaskState::Working));
  for (int i = 0; i < 1000; ++i) {
    std::string id = std::to_string(i);
    id.insert(0, 1, 's');
    registry.channel_for(id)->publish(status_update(id, "c", TaskState::Completed));
  }
  // Of 1001 channels made, most are already gone before release_done is called; the exact number
  // left is not fixed.
  EXPECT_LT(registry.size(), 200u);
  const std::size_t before = registry.size();
  // Everything but the open channel is released.
  EXPECT_EQ(registry.release_done(), before - 1);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(registry.channel_for("open")->done());
}

}  // namespace
}  // namespace rudivir::a2a
