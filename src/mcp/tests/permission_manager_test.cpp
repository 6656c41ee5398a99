/*
 * Exercises the mapping from scopes to the tools they grant, first through direct calls and then
 * through the static check that decides on a request. The first test runs one manager through a
 * chain of grants, replacements and revocations, so each expectation depends on the steps before
 * it. The second resolves which scopes count for a caller: verified ones, self-asserted ones or
 * none. The last mixes readers and writers on a shared manager.
 */
#include "mcp/auth/permission_manager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "mcp/tests/server_test_support.h"

namespace rudivir::mcp {
namespace {

using Kind = PermissionOutcome::Kind;
using Scopes = std::vector<std::string>;

using testing_support::count_events;
using testing_support::json;

TEST(PermissionManagerTest, GrantsChecksAndRevocation) {
  PermissionManager pm;
  EXPECT_FALSE(pm.is_allowed(Scopes{"docs:read"}, "search_documents"));  // a new manager denies all
  pm.register_grant("docs:read", "search_documents");
  pm.register_grant("docs:read", "list_documents");
  const std::string both[] = {"summarise", "search_documents"};
  pm.register_many("docs:all", both);

  EXPECT_TRUE(pm.is_allowed(Scopes{"unrelated", "docs:read"}, "search_documents"));
  EXPECT_FALSE(pm.is_allowed(Scopes{"docs:write"}, "search_documents"));
  EXPECT_FALSE(pm.is_allowed(Scopes{}, "search_documents"));
  EXPECT_FALSE(pm.is_allowed(Scopes{"docs:read"}, "Search_Documents"));  // exact comparison

  auto denied = pm.check(Scopes{}, "search_documents", true);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "permission denied for tool 'search_documents' (scope_count=0)");
  EXPECT_EQ(pm.check(Scopes{"a", "b"}, "x", true).error().message(), "permission denied for tool 'x' (scope_count=2)");

  // Sorted by name, although the two were registered in the opposite order.
  EXPECT_EQ(pm.tools_for_scope("docs:read"), (Scopes{"list_documents", "search_documents"}));
  EXPECT_EQ(pm.scope_count(), 2u);

  core::ScopedLogCapture capture;
  EXPECT_TRUE(pm.revoke_tool("summarise"));  // docs:all still grants search_documents
  EXPECT_EQ(pm.scope_count(), 2u);
  // Withdraws the tool from docs:read and docs:all together. A scope left without tools is
  // dropped, so the count falls from 2 to 1: docs:read still holds list_documents.
  EXPECT_TRUE(pm.revoke_tool("search_documents"));
  EXPECT_EQ(pm.scope_count(), 1u);  // docs:all held nothing else
  EXPECT_FALSE(pm.revoke_tool("search_documents"));
  EXPECT_EQ(count_events(capture, "permission.tool_scopes_replaced"), 2u);  // none for the failed revoke
  EXPECT_TRUE(pm.is_allowed(Scopes{"docs:read"}, "list_documents"));

  const std::string scopes[] = {"a", "b"};
  // The result tells whether anything changed, so repeating the same call gives false. The new set
  // replaces the old one, which is why docs:read loses the tool.
  EXPECT_TRUE(pm.replace_tool_scopes("list_documents", scopes));
  EXPECT_FALSE(pm.replace_tool_scopes("list_documents", scopes));
  EXPECT_FALSE(pm.is_allowed(Scopes{"docs:read"}, "list_documents"));
  EXPECT_TRUE(pm.is_allowed(Scopes{"b"}, "list_documents"));
  // An empty set removes the tool from every scope; "a" and "b" held nothing else, so none remain.
  EXPECT_TRUE(pm.replace_tool_scopes("list_documents", {}));
  EXPECT_EQ(pm.scope_count(), 0u);
  pm.register_grant("s", "t");
  pm.clear();
  EXPECT_FALSE(pm.is_allowed(Scopes{"s"}, "t"));
}

TEST(PermissionManagerTest, CheckToolResolvesTheCallersScopes) {
  PermissionManager pm;
  pm.register_grant("docs:read", "search");
  const CallerIdentity verified{"alice", {"docs:read"}, {}, {}, {}};
  const CallerIdentity scopeless{"bob", {}, {}, {}, {}};
  const core::Value asserting = json(R"({"scopes":[7,"docs:read"]})");
  const core::Value nested = json(R"({"metadata":{"scopes":["docs:read"]}})");
  struct Case {
    const PermissionManager* manager;
    const CallerIdentity* caller;
    const core::Value* params;
    bool self_asserted;
    Kind expected;
    std::size_t scope_count;
  };
  const core::Value none;
  // With self-assertion on, scopes may come from the top level or from "metadata", and the
  // non-string 7 is skipped. With it off, the same claim leaves the caller unauthenticated. The
  // scopeless caller is denied with a count of 0, where the claim would have counted 1.
  const Case cases[] = {
      {nullptr, nullptr, &none, false, Kind::NotConfigured, 0},
      {&pm, &verified, &none, false, Kind::Allowed, 0},
      {&pm, &scopeless, &asserting, true, Kind::Denied, 0},  // verified wins over the request's claim
      {&pm, nullptr, &asserting, false, Kind::CallerUnauthenticated, 0},
      {&pm, nullptr, &asserting, true, Kind::Allowed, 0},
      {&pm, nullptr, &nested, true, Kind::Allowed, 0},
      {&pm, nullptr, &none, true, Kind::Denied, 0},
  };
  for (const Case& c : cases) {
    auto outcome = PermissionManager::check_tool(c.manager, c.caller, *c.params, c.self_asserted, "search", true);
    EXPECT_EQ(outcome.kind, c.expected) << core::to_json(*c.params);
    if (outcome.kind == Kind::Denied) {
      EXPECT_EQ(outcome.denial.scope_count, c.scope_count);
    }
  }
  EXPECT_EQ(self_asserted_scopes(asserting), Scopes{"docs:read"});
  // An empty scopes array is taken as given: no scopes, not the metadata's.
  EXPECT_TRUE(self_asserted_scopes(json(R"({"scopes":[],"metadata":{"scopes":["x"]}})")).empty());
}

// Even threads grant and revoke under "s0" while odd ones read and move tools to "s1". The
// interleaving is open, so only an invariant is checked at the end.
TEST(PermissionManagerTest, ConcurrentChecksAndUpdates) {
  PermissionManager pm;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it; the manager is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&pm, t] {
      const std::string scope = std::string("s").append(std::to_string(t % 2));
      for (int i = 0; i < 500; ++i) {
        const std::string tool = std::string("tool").append(std::to_string(i % 7));
        if (t % 2 == 0) {
          pm.register_grant(scope, tool);
          if (i % 5 == 0) pm.revoke_tool(tool);
        } else {
          (void)pm.is_allowed(Scopes{"s0", scope}, tool);
          (void)pm.tools_for_scope("s0");
          const std::string one[] = {scope};
          if (i % 11 == 0) pm.replace_tool_scopes(tool, one);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Two scope names are ever used, so any larger count would mean corrupted state.
  EXPECT_LE(pm.scope_count(), 2u);
}

}  // namespace
}  // namespace rudivir::mcp
