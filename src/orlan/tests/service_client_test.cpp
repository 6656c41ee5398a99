// Service clients against a server on 127.0.0.1.
#include "orlan/outbound/service_client.h"

#include <gtest/gtest.h>

#include <string>

#include "../../http/tests/local_server.h"
#include "core/log.h"

namespace rudivir::orlan {
namespace {

using rudivir::http::testing::LocalServer;
using rudivir::http::testing::ServerReply;
using rudivir::http::testing::ServerRequest;

ServiceClient loopback_client(const LocalServer& server, std::string suffix = "") {
  ServiceClient client(server.url("/") + suffix);
  client.http().with_first_hop_policy(netguard::PrivateAddressPolicy::AllowLoopback).with_max_retries(0);
  return client;
}

LocalServer make_server() {
  return LocalServer([](const ServerRequest& r) {
    ServerReply reply;
    if (r.path() == "/empty") {
      reply.status = 204;
    } else if (r.path() == "/busy") {
      reply.status = 503;
      reply.body = std::string(10000, 'x');
    } else if (r.path() == "/list") {
      reply.body = "[1,2]";
    } else {
      reply.body = R"({"path":")" + r.target + R"(","auth":")" + r.header("authorization") + R"("})";
    }
    return reply;
  });
}

TEST(ServiceClientTest, PathsJoinToTheBaseUrl) {
  EXPECT_EQ(*join_service_url("http://h/api//", "//users/1"), "http://h/api/users/1");
  EXPECT_EQ(*join_service_url("http://h/api/", ""), "http://h/api");
  EXPECT_EQ(*join_service_url("http://h/api", "/"), "http://h/api");
  EXPECT_EQ(*join_service_url("http://h", "a/../b?q=1"), "http://h/a/../b?q=1");
  EXPECT_EQ(join_service_url("", "x").error().to_string(), "invalid path: base URL is empty");
}

TEST(ServiceClientTest, JsonMethodsRequireSuccessAndOneJsonValue) {
  LocalServer server = make_server();
  ServiceClient client = loopback_client(server);
  ASSERT_TRUE(client.with_bearer_token("t0k"));
  auto echoed = client.get("//users/1");
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(echoed->text(), R"({"auth":"Bearer t0k","path":"/users/1"})");

  auto empty = client.get("/empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ServiceClientError::Kind::Deserialize);
  EXPECT_EQ(empty.error().status, 204);
  EXPECT_TRUE(empty.error().to_string().starts_with("failed to deserialize response body (status=204): "));
  EXPECT_EQ(client.get_raw("/empty")->status, 204);

  auto busy = client.get("/busy");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "server returned non-success status 503");
  EXPECT_EQ(busy.error().body, std::string(4096, 'x') + "... [truncated 5904 bytes]");

  JsonServiceClient typed(client);
  EXPECT_EQ(typed.get_typed("/list")->text(), "[1,2]");
  EXPECT_EQ(typed.delete_typed("/empty").error().kind, ServiceClientError::Kind::Deserialize);
  EXPECT_EQ(typed.post_typed("/busy", *core::JsonText::parse("{}")).error().status, 503);
}

TEST(ServiceClientTest, HeadersAreCheckedAndOnlyTheExactAuthorizationNameCountsAsAuth) {
  LocalServer server = make_server();
  ServiceClient client = loopback_client(server);
  auto bad = client.with_bearer_token("a\nb");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("invalid header: invalid header value: ")) << bad.error().to_string();
  EXPECT_FALSE(client.try_with_header("bad name", "v"));
  ASSERT_TRUE(client.try_with_header("authorization", "Basic x"));
  core::ScopedLogCapture capture(core::LogLevel::Info);
  ASSERT_TRUE(client.get("/x"));
  bool saw_start = false;
  for (const auto& e : capture.events()) {
    if (e.event != "service_client.request.start") continue;
    saw_start = true;
    for (const auto& f : e.fields) {
      if (f.key == "has_auth") {
        EXPECT_EQ(f.value, core::OwnedLogValue(false));
      }
    }
  }
  EXPECT_TRUE(saw_start);

  ServiceClient refused("http://127.0.0.1:9/");
  auto blocked = refused.get("/");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "http error: SSRF blocked: URL points to private/loopback network");
}

}  // namespace
}  // namespace rudivir::orlan
