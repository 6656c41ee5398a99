/*
 * Checks a push config on its way from JSON parameters to a stored entry. The parser turns either
 * accepted shape into a request, the URL check refuses hosts and forms that must not be called,
 * and the registry numbers, stores, lists and removes configs per task and owner. The registry
 * refuses a bad URL itself, so storing does not rely on an earlier check. Most cases pin the exact
 * error text, so rewording a message means changing the tables here.
 */
#include "a2a/push.h"

#include <gtest/gtest.h>

namespace rudivir::a2a {
namespace {

// Bad JSON in a test case is recorded as a failure and replaced by a default value, so a typo in a
// table shows up with its text.
core::JsonText json(std::string_view text) {
  auto v = core::JsonText::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : core::JsonText();
}

TEST(A2aPush, ReadingTheCreateParameters) {
  // The parameters may be the config itself or hold it under "config", and both must read the
  // same. A null token counts as absent.
  auto direct = parse_push_config_params(json(R"({"taskId":"t","url":"https://h/x","token":null})"));
  auto wrapped = parse_push_config_params(json(R"({"config":{"taskId":"t","url":"https://h/x"}})"));
  ASSERT_TRUE(direct && wrapped);
  EXPECT_EQ(direct->task_id, wrapped->task_id);
  EXPECT_EQ(direct->url, wrapped->url);
  EXPECT_FALSE(direct->token);

  struct Case {
    std::string_view params;
    std::string_view message;
    // Number of detail entries on the error: 1 where taskId or url is missing, 2 for the rows
    // about a wrong type, a malformed object or an overlong value.
    std::size_t details;
  };
  // One byte over the 4096 limit.
  const std::string long_token = R"({"taskId":"t","url":"u","token":")" + std::string(4097, 'k') + "\"}";
  // The messages say "config." even for the flat shape. A taskId of the wrong type reads as
  // missing, whereas a wrong-typed id or token is named with the type it had.
  const Case cases[] = {
      {R"({"config":"x"})", "config.taskId is required", 1},
      {"null", "config.taskId is required", 1},
      {R"({"taskId":1,"url":"u"})", "config.taskId is required", 1},
      {R"({"taskId":"t"})", "config.url is required", 1},
      {R"({"taskId":"t","url":"u","id":5})", "config.id must be a string; got number", 2},
      {R"({"taskId":"t","url":"u","token":true})", "config.token must be a string; got boolean", 2},
      {R"({"taskId":"t","url":"u","authentication":[]})", "config.authentication must be an object; got array", 2},
      {R"({"taskId":"t","url":"u","authentication":{}})", "config.authentication is malformed: missing field `scheme`", 2},
      {R"({"taskId":"t","url":"u","authentication":{"scheme":"b","credentials":3}})",
       "config.authentication is malformed: invalid type: integer `3`, expected a string", 2},
      {long_token, "config.token exceeds the maximum length of 4096 bytes", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_push_config_params(json(c.params));
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().details.size(), c.details) << c.params;
  }
  // The second detail carries the field violations. Index 1 is there because the same parameters
  // were just seen to give two details.
  auto bad_id = parse_push_config_params(json(R"({"taskId":"t","url":"u","id":5})"));
  EXPECT_EQ(bad_id.error().details[1].members.at("fieldViolations").array_unchecked()[0].object_unchecked().get("field")->string_unchecked().view(),
            "config.id");
}

TEST(A2aPush, UrlChecks) {
  // An empty message means the URL is accepted. Hosts are compared and reported in lower case, so
  // LOCALHOST is caught as localhost. The last row has 8 + 2048 = 2056 bytes, over the limit of
  // 2048.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "push config url must not be empty"},
      {"hooks.example/x", "push config url 'hooks.example/x' is not a valid URL: relative URL without a base"},
      // An unreadable URL is not echoed: it may hold credentials the mask cannot find.
      {"http://h:99999/", "push config url '<unparseable-db-url>' is not a valid URL: invalid port number"},
      {"ftp://hooks.example/x", "push config url 'ftp://hooks.example/x' is not an http(s) URL"},
      {"https://user:pw@hooks.example/x", "push config url must not carry embedded credentials"},
      {"http://LOCALHOST:8080/x", "push config url host 'localhost' is a private, loopback, link-local or metadata address"},
      {"http://localhost/x", "push config url host 'localhost' is a private, loopback, link-local or metadata address"},
      {"https://[::1]/x", "push config url host '[::1]' is a private, loopback, link-local or metadata address"},
      {"http://169.254.169.254/latest", "push config url host '169.254.169.254' is a private, loopback, link-local or metadata address"},
      {"http://10.0.0.1/", "push config url host '10.0.0.1' is a private, loopback, link-local or metadata address"},
      {"https://hooks.example/x?token=s3cret", ""},
      {"https://" + std::string(2048, 'a'), "push config url exceeds the maximum length of 2048 bytes"},
  };
  for (const auto& [url, message] : cases) {
    auto refused = check_push_url(url);
    EXPECT_EQ(refused ? refused->message : std::string(), message) << url;
  }
  // The query of a refused URL is not echoed.
  EXPECT_EQ(check_push_url("ftp://h/x?token=s3cret")->message.find("s3cret"), std::string::npos);
}

TEST(A2aPush, RegistryIdsOwnersAndDeletion) {
  PushRegistry registry;
  const PushOwner anon = PushOwnerAnonymous{};
  const PushOwner alice = PushOwnerSubject{"alice"};
  const PushOwner alice_t = PushOwnerSubjectInTenant{"alice", "t"};
  // An id of nullopt asks the registry to number the config, while a given id creates that entry
  // or replaces it.
  auto make = [&](std::string task, std::optional<std::string> id, const PushOwner& owner, std::string url = "https://h/a") {
    return registry.set(PushConfigRequest{std::move(task), std::move(url), std::move(id), std::nullopt, std::nullopt}, owner);
  };
  EXPECT_EQ(make("t1", std::nullopt, anon)->id, "push-0");
  EXPECT_FALSE(make("t1", std::nullopt, anon, "http://localhost/"));  // consumes no number
  // Numbers run across tasks: t2 gets push-1 because t1 took push-0 and the refused URL in between
  // took none.
  EXPECT_EQ(make("t2", std::nullopt, anon)->id, "push-1");
  ASSERT_TRUE(make("t1", "mine", alice_t));
  ASSERT_TRUE(make("t1", "x", anon));
  // Replacing keeps the place; another owner's id is refused.
  ASSERT_TRUE(make("t1", "push-0", anon, "https://h/replaced"));
  // The refusal reads like that for an unknown id, so a caller cannot tell that another owner's
  // config exists.
  EXPECT_EQ(make("t1", "mine", alice).error().message, "no push config 'mine' for task 't1'");
  auto listed = registry.list("t1", anon);
  // Only push-0 and "x" are listed, since "mine" belongs to alice in tenant "t".
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].url, "https://h/replaced");
  EXPECT_EQ(listed[1].id, "x");

  // Of the three configs on t1, two are anonymous and one belongs to alice in "t". A subject
  // without a tenant gets the two anonymous ones, alice in "t" gets just her own, and the same
  // name in tenant "u" gets nothing.
  const std::tuple<PushOwner, std::size_t> views[] = {{anon, 2}, {alice, 2}, {alice_t, 1}, {PushOwnerSubjectInTenant{"alice", "u"}, 0}};
  for (const auto& [owner, n] : views) EXPECT_EQ(registry.list("t1", owner).size(), n);
  EXPECT_EQ(registry.get("t1", "mine", alice).error().message, "no push config 'mine' for task 't1'");
  EXPECT_TRUE(registry.get("t1", "mine", alice_t));

  // An unknown id and another owner's id both give plain false.
  EXPECT_FALSE(registry.remove("t1", "nope", anon));
  EXPECT_FALSE(registry.remove("t1", "mine", anon));
  EXPECT_TRUE(registry.remove("t2", "push-1", anon));
  EXPECT_TRUE(registry.list("t2", anon).empty());

  // A fresh registry, so that the count for "t" starts at zero and the 101st config is the first
  // one refused.
  PushRegistry full;
  for (std::size_t i = 0; i < kMaxPushConfigsPerTask; ++i) {
    ASSERT_TRUE(full.set(PushConfigRequest{"t", "https://h/", std::nullopt, std::nullopt, std::nullopt}, anon));
  }
  EXPECT_EQ(full.set(PushConfigRequest{"t", "https://h/", std::nullopt, std::nullopt, std::nullopt}, anon).error().message,
            "task 't' already has the maximum of 100 push configs");
}

}  // namespace
}  // namespace rudivir::a2a
