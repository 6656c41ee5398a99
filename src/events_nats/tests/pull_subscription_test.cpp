// The pull loop's blocking pieces on their own, against the real broker.
#include "events_nats/internal/nats_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/uuid.h"
#include "events_nats/config.h"

// nats.c's own test hook: the connection's reader calls the filter with every message after
// it has looked the message's subscription up and before it locks it, holding no reference.
extern "C" void natsConn_setFilterWithClosure(natsConnection* nc,
                                              void (*filter)(natsConnection*, natsMsg**, void*),
                                              void* closure);

namespace rudivir::events_nats::internal {
namespace {

using namespace std::chrono_literals;

// The broker's "host:port", or empty when the test is to be skipped.
std::string test_server() {
  const char* url = std::getenv("RUDIVIR_TEST_NATS_URL");
  if (url == nullptr || *url == '\0') return {};
  std::string server(url);
  return server.substr(server.find("://") + 3);
}

bool broker_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

#define REQUIRE_BROKER(server)                                                       \
  if ((server).empty()) {                                                            \
    if (broker_required()) FAIL() << "RUDIVIR_TEST_NATS_URL is not set under CI=true"; \
    GTEST_SKIP() << "RUDIVIR_TEST_NATS_URL is not set";                              \
  }

struct Planted {
  std::shared_ptr<NatsConnection> conn;
  std::string stream{kDefaultStream};
  std::string topic;
  std::string durable;
};

// Connects, and makes a durable consumer of a topic of its own on the stream.
void plant_consumer(const std::string& server, std::string_view tag, Planted& out) {
  ConnectOptions options;
  options.servers = {server};
  auto conn = NatsConnection::connect(options);
  ASSERT_TRUE(conn) << conn.error();
  out.conn = std::move(*conn);
  ASSERT_TRUE(out.conn->ensure_stream(out.stream, std::string(kSubjectPrefix) + ".>",
                                      std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  out.topic = std::string(kSubjectPrefix) + "." + std::string(tag) + core::Uuid::new_v4()->simple();
  out.durable = "rudivir-sub-" + core::Uuid::new_v4()->simple();
  ASSERT_TRUE(out.conn->ensure_consumer(out.stream, out.durable, out.topic, 4, 30'000'000'000));
}

TEST(PullSubscription, CloseWakesALongPollAndKeepsTheConsumer) {
  const std::string server = test_server();
  REQUIRE_BROKER(server);
  Planted planted;
  ASSERT_NO_FATAL_FAILURE(plant_consumer(server, "pull", planted));
  const auto& conn = planted.conn;
  const std::string& stream = planted.stream;
  const std::string& topic = planted.topic;
  const std::string& durable = planted.durable;
  // A second ensure finds the consumer and leaves it alone.
  ASSERT_TRUE(conn->ensure_consumer(stream, durable, topic, 4, 30'000'000'000));
  auto sub = PullSubscription::bind(conn, stream, durable, topic);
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
  ASSERT_EQ(js_GetConsumerInfo(&info, conn->jetstream(), stream.c_str(), durable.c_str(),
                               nullptr, nullptr),
            NATS_OK);
  jsConsumerInfo_Destroy(info);
  js_DeleteConsumer(conn->jetstream(), stream.c_str(), durable.c_str(), nullptr, nullptr);

  // An empty topic sends no filter: the consumer sees the whole stream, and binding to it
  // needs no subject.
  const std::string everything = "rudivir-sub-" + core::Uuid::new_v4()->simple();
  ASSERT_TRUE(conn->ensure_consumer(stream, everything, "", 1, 30'000'000'000));
  info = nullptr;
  ASSERT_EQ(js_GetConsumerInfo(&info, conn->jetstream(), stream.c_str(), everything.c_str(),
                               nullptr, nullptr),
            NATS_OK);
  EXPECT_TRUE(info->Config->FilterSubject == nullptr || info->Config->FilterSubject[0] == '\0');
  EXPECT_EQ(info->Config->MaxDeliver, 1);
  jsConsumerInfo_Destroy(info);
  auto whole = PullSubscription::bind(conn, stream, everything, "");
  EXPECT_TRUE(whole) << whole.error();
  js_DeleteConsumer(conn->jetstream(), stream.c_str(), everything.c_str(), nullptr, nullptr);
}

// Holds the reader on the first message it takes, between its look-up and its lock.
struct HeldReader {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;

  static void filter(natsConnection*, natsMsg**, void* closure) {
    auto* self = static_cast<HeldReader*>(closure);
    std::unique_lock lock(self->mu);
    if (self->held) return;
    self->held = true;
    self->cv.notify_all();
    self->cv.wait_for(lock, 30s, [self] { return self->released; });
  }
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return held; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(PullSubscription, IsNotFreedWhileTheReaderIsDeliveringToIt) {
  const std::string server = test_server();
  REQUIRE_BROKER(server);
  Planted p;
  ASSERT_NO_FATAL_FAILURE(plant_consumer(server, "held", p));
  jsPubAck* ack = nullptr;
  ASSERT_EQ(js_Publish(&ack, p.conn->jetstream(), p.topic.c_str(), "x", 1, nullptr, nullptr), NATS_OK);
  jsPubAck_Destroy(ack);
  auto sub = PullSubscription::bind(p.conn, p.stream, p.durable, p.topic);
  ASSERT_TRUE(sub) << sub.error();

  HeldReader reader;
  natsConn_setFilterWithClosure(p.conn->connection(), &HeldReader::filter, &reader);
  // Also when an assertion ends the test early: the reader must not keep a filter of ours.
  struct Unhook {
    natsConnection* nc;
    HeldReader& reader;
    ~Unhook() {
      reader.release();
      natsConn_setFilterWithClosure(nc, nullptr, nullptr);
    }
  } unhook{p.conn->connection(), reader};
  {
    auto polling = std::async(std::launch::async, [s = *sub] { return s->fetch(10, 5'000); });
    ASSERT_TRUE(reader.wait_held(10s)) << "the stored message never reached the reader";
    (*sub)->close();
    ASSERT_EQ(polling.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(polling.get().ended);
  }
  sub->reset();  // the last reference: its teardown runs on the pool
  // The reader still holds the subscription, so its teardown must not have freed it yet.
  EXPECT_FALSE(nats_pool().wait_idle(500ms));
  reader.release();
  EXPECT_TRUE(nats_pool().wait_idle(10s));
  js_DeleteConsumer(p.conn->jetstream(), p.stream.c_str(), p.durable.c_str(), nullptr, nullptr);
}

}  // namespace
}  // namespace rudivir::events_nats::internal
