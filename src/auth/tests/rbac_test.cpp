/*
 * Checks the two halves of an access decision: which permission a request's method and path
 * require, and whether a list of granted permissions covers it. Route cases build a config from
 * "METHOD /pattern" entries and look up a request, while a log capture opened before the lookup
 * shows whether matching patterns disagreed. The grant cases are a plain table without logging.
 */
#include "auth/rbac.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace rudivir::auth {
namespace {

// Must stay equal to the target the lookup logs under, or the counts below read 0 where 1 is
// expected.
constexpr std::string_view kTarget = "rudivir_auth::rbac";

RbacConfig routes(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  RbacConfig config;
  for (const auto& e : entries) config.route_permissions.insert(e);
  return config;
}

std::size_t warnings(const core::ScopedLogCapture& capture) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.target == kTarget;
  return n;
}

TEST(RoutePermissions, ExactBeatsPatternsAndMostSpecificPatternWins) {
  struct Case {
    const char* name;
    RbacConfig config;
    std::string method;
    std::string path;
    std::optional<std::string> expected;
    std::size_t warned;
  };
  // For /users/42 both "GET /users/{id}" (one parameter) and "GET /{kind}/{id}" (two) match, so
  // "a" wins, with one warning because "b" differs. When both map to "p" the choice has no effect
  // and nothing is logged. With equal parameter counts the smaller text wins, "{a}" before "{b}".
  const Case cases[] = {
      {"exact entry", routes({{"GET /users/{id}", "users.read"}, {"GET /users/me", "users.self"}}), "GET", "/users/me",
       "users.self", 0},
      {"pattern", routes({{"GET /users/{id}", "users.read"}, {"GET /users/me", "users.self"}}), "GET", "/users/42",
       "users.read", 0},
      {"fewer parameters win", routes({{"GET /users/{id}", "a"}, {"GET /{kind}/{id}", "b"}}), "GET", "/users/42", "a", 1},
      {"tie: pattern text decides", routes({{"GET /{b}/x", "q"}, {"GET /{a}/x", "p"}}), "GET", "/z/x", "p", 1},
      {"agreeing patterns", routes({{"GET /users/{id}", "p"}, {"GET /{kind}/{id}", "p"}}), "GET", "/users/42", "p", 0},
      {"other method", routes({{"GET /users/{id}", "p"}}), "POST", "/users/42", std::nullopt, 0},
      {"method case kept", routes({{"get /users/{id}", "p"}}), "GET", "/users/42", std::nullopt, 0},
      {"trailing slash differs", routes({{"GET /users", "p"}}), "GET", "/users/", std::nullopt, 0},
      {"and the other way", routes({{"GET /users/", "p"}}), "GET", "/users", std::nullopt, 0},
      {"parameter takes an empty segment", routes({{"GET /users/{id}", "p"}}), "GET", "/users/", "p", 0},
      {"lone brace is literal", routes({{"GET /{/x", "p"}}), "GET", "/a/x", std::nullopt, 0},
      {"lone brace matches itself", routes({{"GET /}/x", "p"}}), "GET", "/}/x", "p", 0},
      {"star method is literal", routes({{"* /x", "p"}}), "GET", "/x", std::nullopt, 0},
      {"empty map", RbacConfig{}, "GET", "/x", std::nullopt, 0},
      {"segment counts differ", routes({{"GET /a/{b}", "p"}}), "GET", "/a/b/c", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps one case's warning out of the next count.
    core::ScopedLogCapture capture;
    EXPECT_EQ(c.config.required_permission(c.method, c.path), c.expected) << c.name;
    EXPECT_EQ(warnings(capture), c.warned) << c.name;
  }
}

// All three patterns match /users/7, and "candidates" counts patterns rather than distinct
// permissions: 3, not 2. One event covers the whole disagreement.
TEST(RoutePermissions, DisagreementWarningNamesTheChoice) {
  core::ScopedLogCapture capture;
  RbacConfig config = routes({{"GET /users/{id}", "a"}, {"GET /{kind}/{id}", "b"}, {"GET /{x}/{y}", "a"}});
  EXPECT_EQ(config.required_permission("GET", "/users/7"), "a");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::LogLevel::Warn);
  EXPECT_TRUE(events[0].event.starts_with("RBAC: more than one route_permissions pattern matches"));
  EXPECT_EQ(events[0].field("route"), "GET /users/7");
  EXPECT_EQ(events[0].field("pattern"), "GET /users/{id}");
  EXPECT_EQ(events[0].field("permission"), "a");
  EXPECT_EQ(events[0].field("candidates"), "3");
}

TEST(RoutePermissions, ChoiceDoesNotDependOnInsertionOrder) {
  // Many tied patterns, inserted in opposite orders: the same one is chosen.
  RbacConfig forward;
  RbacConfig backward;
  // Both maps end up with the same entries. As 199 % 7 is 3, taking the first or the last inserted
  // pattern would give "perm3" in one of them.
  for (int i = 0; i < 200; ++i) {
    forward.route_permissions["GET /{p" + std::to_string(i) + "}/x"] = "perm" + std::to_string(i % 7);
    backward.route_permissions["GET /{p" + std::to_string(199 - i) + "}/x"] = "perm" + std::to_string((199 - i) % 7);
  }
  core::ScopedLogCapture capture;
  EXPECT_EQ(forward.required_permission("GET", "/z/x"), "perm0");  // "{p0}" sorts first
  EXPECT_EQ(backward.required_permission("GET", "/z/x"), "perm0");
}

// A wildcard covers the part of the required permission before its first dot: "users.read.all" and
// "users" both reduce to "users", which "users.*" grants, while "usersx.read" reduces to "usersx".
// For "a.b.c" that part is "a", so "a.b.*" does not grant it and matches only its own literal
// text.
TEST(RoutePermissions, Grants) {
  struct Case {
    std::vector<std::string> granted;
    std::string required;
    bool expected;
  };
  const Case cases[] = {
      {{}, "users.read", false},
      {{"*"}, "anything", true},
      {{"*"}, "", true},
      {{"users.read"}, "users.read", true},
      {{"users.read"}, "users.write", false},
      {{"users.*"}, "users.read", true},
      {{"users.*"}, "users.read.all", true},
      {{"users.*"}, "users", true},
      {{"users.*"}, "usersx.read", false},
      {{"a.b.*"}, "a.b.c", false},
      {{"a.b.*"}, "a.b.*", true},
      {{"x", "users.*"}, "users.delete", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permission_grants(c.granted, c.required), c.expected) << c.required;
  }
}

}  // namespace
}  // namespace rudivir::auth
