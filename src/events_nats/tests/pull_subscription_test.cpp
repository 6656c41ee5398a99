// The pull loop's blocking pieces on their own, against the real broker.
#include "events_nats/internal/nats_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "core/uuid.h"
#include "events_nats/config.h"

namespace rudivir::events_nats::internal {
namespace {

using namespace std::chrono_literals;

TEST(PullSubscription, CloseWakesALongPollAndKeepsTheConsumer) {
  const char* url = std::getenv("RUDIVIR_TEST_NATS_URL");
  if (url == nullptr || *url == '\0') {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "RUDIVIR_TEST_NATS_URL is not set under CI=true";
    GTEST_SKIP() << "RUDIVIR_TEST_NATS_URL is not set";
  }
  std::string server(url);
  server = server.substr(server.find("://") + 3);
  ConnectOptions options;
  options.servers = {server};
  auto conn = NatsConnection::connect(options);
  ASSERT_TRUE(conn) << conn.error();
  const std::string stream(kDefaultStream);
  ASSERT_TRUE((*conn)->ensure_stream(stream, std::string(kSubjectPrefix) + ".>",
                                     std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  const std::string topic =
      std::string(kSubjectPrefix) + ".pull" + core::Uuid::new_v4()->simple();
  const std::string durable = "rudivir-sub-" + core::Uuid::new_v4()->simple();
  ASSERT_TRUE((*conn)->ensure_consumer(stream, durable, topic, 4, 30'000'000'000));
  // A second ensure finds the consumer and leaves it alone.
  ASSERT_TRUE((*conn)->ensure_consumer(stream, durable, topic, 4, 30'000'000'000));
  auto sub = PullSubscription::bind(*conn, stream, durable, topic);
  ASSERT_TRUE(sub) << sub.error();

  auto polling = std::async(std::launch::async, [s = *sub] { return s->fetch(200, 30'000); });
  EXPECT_EQ(polling.wait_for(300ms), std::future_status::timeout);  // nothing to take yet
  const auto closed_at = std::chrono::steady_clock::now();
  (*sub)->close();
  // At the close, not at the end of the fetch's half minute.
  ASSERT_EQ(polling.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 15s);
  auto batch = polling.get();
  EXPECT_TRUE(batch.ended);
  EXPECT_TRUE(batch.messages.empty());

  jsConsumerInfo* info = nullptr;
  ASSERT_EQ(js_GetConsumerInfo(&info, (*conn)->jetstream(), stream.c_str(), durable.c_str(),
                               nullptr, nullptr),
            NATS_OK);
  jsConsumerInfo_Destroy(info);
  js_DeleteConsumer((*conn)->jetstream(), stream.c_str(), durable.c_str(), nullptr, nullptr);

  // An empty topic sends no filter: the consumer sees the whole stream, and binding to it
  // needs no subject.
  const std::string everything = "rudivir-sub-" + core::Uuid::new_v4()->simple();
  ASSERT_TRUE((*conn)->ensure_consumer(stream, everything, "", 1, 30'000'000'000));
  info = nullptr;
  ASSERT_EQ(js_GetConsumerInfo(&info, (*conn)->jetstream(), stream.c_str(), everything.c_str(),
                               nullptr, nullptr),
            NATS_OK);
  EXPECT_TRUE(info->Config->FilterSubject == nullptr || info->Config->FilterSubject[0] == '\0');
  EXPECT_EQ(info->Config->MaxDeliver, 1);
  jsConsumerInfo_Destroy(info);
  auto whole = PullSubscription::bind(*conn, stream, everything, "");
  EXPECT_TRUE(whole) << whole.error();
  js_DeleteConsumer((*conn)->jetstream(), stream.c_str(), everything.c_str(), nullptr, nullptr);
}

}  // namespace
}  // namespace rudivir::events_nats::internal
