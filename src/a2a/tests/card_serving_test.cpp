#include "a2a/card_serving.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "a2a/tests/service_fixture.h"
#include "crypto/sha.h"

namespace rudivir::a2a {
namespace {

TEST(A2aCardServing, ServedCardAndConditionalAnswers) {
  auto service = testing::make_service(testing::task_executor());
  service->streaming = true;
  service->authenticator = std::make_shared<testing::FixedAuthenticator>();
  const ServedAgentCard served = build_served_card(*service);
  EXPECT_EQ(served.body,
            R"({"capabilities":{"extendedAgentCard":false,"pushNotifications":false,"streaming":true},)"
            R"("defaultInputModes":["text/plain"],"defaultOutputModes":["text/plain"],"description":"says it back",)"
            R"("name":"echo","skills":[{"description":"says it back","id":"echo","name":"echo","tags":["echo"]}],)"
            R"("supportedInterfaces":[{"protocolBinding":"JSONRPC","protocolVersion":"1.0","url":"http://127.0.0.1:1/a2a/rpc"}],)"
            R"("version":"0.1.0"})");
  EXPECT_EQ(served.etag, "\"" + crypto::sha256_hex(served.body) + "\"");
  EXPECT_EQ(card_to_json(served), served.body);
  EXPECT_EQ(jsonrpc_path(*service), "/a2a/rpc");

  const CardResponse fresh = card_response(served, std::nullopt);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, served.body);
  std::vector<std::string> names;
  for (const auto& [name, value] : fresh.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "Content-Type", "ETag", "Last-Modified"}));
  EXPECT_EQ(fresh.headers.at("Cache-Control"), "public, max-age=300");

  const std::pair<std::string, int> conditions[] = {
      {served.etag, 304},
      {"*", 304},
      {"\"other\" ,  " + served.etag + " ", 304},
      {"W/" + served.etag, 200},
      {"\"other\"", 200},
  };
  for (const auto& [value, status] : conditions) {
    const CardResponse r = card_response(served, value);
    EXPECT_EQ(r.status, status) << value;
    EXPECT_EQ(r.headers.contains("Content-Type"), status == 200) << value;
    EXPECT_EQ(r.body.has_value(), status == 200) << value;
    EXPECT_EQ(r.headers.size(), status == 200 ? 4u : 3u);
  }

  // The tag follows the card, not the moment it was built.
  EXPECT_EQ(build_served_card(*service).etag, served.etag);
  service->card.skills[0].tags = {"other"};
  EXPECT_NE(build_served_card(*service).etag, served.etag);
}

// The cache hands out the same card while nothing it is made of changes, and a fresh one
// (equal to what building it anew gives) after each kind of change.
TEST(A2aCardServing, CacheFollowsTheService) {
  auto service = testing::make_service(testing::task_executor());
  ServedCardCache cache;
  const auto first = cache.get(*service);
  EXPECT_EQ(cache.get(*service), first);
  EXPECT_EQ(first->body, build_served_card(*service).body);
  const std::function<void(A2aServiceCore&)> changes[] = {
      [](A2aServiceCore& s) { s.card.skills[0].tags = {"other"}; },
      [](A2aServiceCore& s) { s.card.description = "says it again"; },
      [](A2aServiceCore& s) { s.endpoint_url = "http://127.0.0.1:2/a2a/rpc"; },
      [](A2aServiceCore& s) { s.protocol_version = ProtocolVersion{1, 1}; },
      [](A2aServiceCore& s) { s.streaming = true; },
      [](A2aServiceCore& s) { s.push_notifications = true; },
      [](A2aServiceCore& s) { s.extended_card = s.card; },
  };
  std::string previous = first->etag;
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    changes[i](*service);
    const auto fresh = cache.get(*service);
    const ServedAgentCard built = build_served_card(*service);
    EXPECT_NE(fresh->etag, previous) << i;
    EXPECT_EQ(fresh->etag, built.etag) << i;
    EXPECT_EQ(fresh->body, built.body) << i;
    EXPECT_EQ(cache.get(*service), fresh) << i;
    EXPECT_EQ(cache.current(*service).etag, built.etag) << i;
    previous = fresh->etag;
  }
  // "Last-Modified" is the time given, not when the card was built.
  const core::Timestamp later{first->built_at.secs + 3600, 0};
  EXPECT_EQ(card_response(*first, std::nullopt, later).headers.at("Last-Modified"), format_http_date(later));
}

// What a thread holds belongs to one cache: caches used in turn on one thread, and caches
// made one after another (on the same stack slot, so at the same address), each hand out the
// card of their own service. Threads reading one cache at once all get its card.
TEST(A2aCardServing, HeldCardsBelongToTheirCache) {
  std::vector<std::shared_ptr<A2aServiceCore>> services;
  std::vector<std::string> bodies;
  for (const char* description : {"first", "second", "third"}) {
    services.push_back(testing::make_service(testing::task_executor()));
    services.back()->card.description = description;
    bodies.push_back(build_served_card(*services.back()).body);
  }
  ServedCardCache a, b;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(a.current(*services[0]).body, bodies[0]) << round;
    EXPECT_EQ(b.current(*services[1]).body, bodies[1]) << round;
  }
  EXPECT_EQ(&a.current(*services[0]), &a.current(*services[0]));  // held: the same card again
  EXPECT_EQ(&a.current(*services[0]), a.get(*services[0]).get());
  for (std::size_t i = 0; i < services.size(); ++i) {
    ServedCardCache fresh;
    EXPECT_EQ(fresh.current(*services[i]).body, bodies[i]) << i;
  }

  ServedCardCache shared;
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (shared.current(*services[2]).body != bodies[2]) ++wrong;
        if (shared.get(*services[2])->body != bodies[2]) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(A2aCardServing, HttpDates) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},  // the same second again, and after it another
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_http_date(core::Timestamp{secs, 999999999}), text);
}

}  // namespace
}  // namespace rudivir::a2a
