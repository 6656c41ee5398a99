/*
 * Registers, finds, checks and removes services through MCPServiceDiscoveryNode. Registered
 * services outlive the run that added them and show up in other tests' listings, so names and
 * capabilities carry a unique prefix and mine() keeps only the matching names. Registration
 * returns the service_id that health_check and deregister take, and a health_check changes what
 * later discover runs return, so the steps of the first test build on each other.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "nodes/tests/edge_test_support.h"
#include "nodes/tests/enterprise_test_support.h"

namespace rudivir::nodes::testing {
namespace {

constexpr std::string_view kType = "MCPServiceDiscoveryNode";

class Discovery : public ::testing::Test {
 protected:
  // `fields` is a JSON member list; "@" stands for this test's unique prefix.
  core::ValueMap run(std::string_view operation, std::string fields = "") const {
    for (std::size_t at = fields.find('@'); at != std::string::npos; at = fields.find('@', at)) {
      fields.replace(at, 1, prefix_);
      // Continues after the inserted text, so an "@" inside the prefix could not be replaced again
      // without end.
      at += prefix_.size();
    }
    return ok(kType, fmt::format(R"({{"operation": "{}"{}{}}})", operation, fields.empty() ? "" : ", ", fields));
  }
  // `capabilities` is raw JSON, which lets a test register something other than an array. The
  // metadata is there so that the listing can be shown to leave it out.
  std::string add(std::string_view name, std::string_view capabilities) const {
    core::ValueMap out = run("register", fmt::format(R"("service_name": "{}", "service_endpoint": "http://127.0.0.1:1/mcp",
                                                        "capabilities": {}, "metadata": {{"x": 1}})",
                                                     name, capabilities));
    return std::string(out.get("service_id")->as_str().value_or(""));
  }
  // The names of the services in `out` that carry this test's prefix in a capability.
  static std::vector<std::string> names(const core::ValueMap& out) {
    std::vector<std::string> found;
    for (const core::Value& service : out.get("services")->array_unchecked()) {
      found.emplace_back(service.as_object()->get("service_name")->as_str().value_or(""));
    }
    // Sorting frees the comparisons from the order in which services are returned.
    std::sort(found.begin(), found.end());
    return found;
  }
  // Drops services left by other tests and strips the prefix, so expectations can use short names.
  // Duplicates are kept, which the concurrent test relies on when counting.
  std::vector<std::string> mine(const core::ValueMap& out) const {
    std::vector<std::string> all = names(out), kept;
    for (const std::string& name : all) {
      if (name.starts_with(prefix_)) kept.push_back(name.substr(prefix_.size()));
    }
    return kept;
  }

  const std::string prefix_ = unique_prefix();
};

TEST_F(Discovery, RegisterDiscoverAndHealth) {
  // The number among the capabilities is dropped, as the best_match text below shows.
  std::string a = add(prefix_ + "a", R"(["@echo", 5, "@sum"])");
  std::string b = add(prefix_ + "b", R"(["@echo"])");
  // Capabilities given as a plain string register the service but do not count, so "c" never
  // matches a search for the echo capability.
  std::string c = add(prefix_ + "c", R"("@echo")");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);

  core::ValueMap echo = run("discover", R"("filter": {"capability": "@echo"})");
  EXPECT_EQ(mine(echo), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*echo.get("service_id"), core::Value(""));
  EXPECT_FALSE(echo.get("best_match")->is_null());
  // Only "a" offers this capability, so the best match is certain and can be compared in full. For
  // echo two services qualify, and the test just asks that one is chosen.
  EXPECT_EQ(core::to_json(*run("discover", R"("filter": {"capability": "@sum"})").get("best_match")),
            fmt::format(R"({{"capabilities":["{0}echo","{0}sum"],"healthy":true,"service_endpoint":)"
                        R"("http://127.0.0.1:1/mcp","service_id":"{1}","service_name":"{0}a"}})",
                        prefix_, a));
  core::ValueMap none = run("discover", R"("filter": {"capability": "@nothing"})");
  EXPECT_TRUE(none.get("services")->array_unchecked().empty());
  EXPECT_TRUE(none.get("best_match")->is_null());

  // For health_check the filter's healthy value is the status to record, not a search condition.
  run("health_check", fmt::format(R"("service_id": "{}", "filter": {{"healthy": false}})", b));
  // Discover leaves out unhealthy services unless healthy_only is false.
  EXPECT_EQ(mine(run("discover", R"("filter": {"capability": "@echo"})")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(mine(run("discover", R"("filter": {"capability": "@echo", "healthy_only": false})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(mine(run("discover")), (std::vector<std::string>{"a", "c"}));
  // A capability that is not text is ignored, so "c" is returned along with the others.
  EXPECT_EQ(mine(run("discover", R"("filter": {"capability": 5, "healthy_only": false})")),
            (std::vector<std::string>{"a", "b", "c"}));
  // Without a filter the check marks the service healthy, which brings "b" back into discovery.
  run("health_check", fmt::format(R"("service_id": "{}")", b));
  EXPECT_EQ(mine(run("discover")), (std::vector<std::string>{"a", "b", "c"}));

  core::ValueMap listed = run("list");
  EXPECT_EQ(mine(listed), (std::vector<std::string>{"a", "b", "c"}));
  for (const core::Value& service : listed.get("services")->array_unchecked()) {
    EXPECT_TRUE(service.as_object()->get("registered_at")->is_integer());
    EXPECT_EQ(service.as_object()->get("metadata"), nullptr);
  }

  core::ValueMap removed = run("deregister", fmt::format(R"("service_id": "{}")", c));
  EXPECT_EQ(*removed.get("registered"), core::Value(false));
  EXPECT_EQ(*removed.get("service_id"), core::Value(c));
  // The flag is false when this call removed the service. Repeating it removes nothing and reports
  // true, although "c" is already gone from the list below.
  EXPECT_EQ(*run("deregister", fmt::format(R"("service_id": "{}")", c)).get("registered"), core::Value(true));
  EXPECT_EQ(mine(run("list")), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Discovery, RefusedInputs) {
  struct Case {
    std::string_view inputs;
    std::string_view message;
  };
  // An empty service_name counts as missing. An unknown service_id in health_check is an execution
  // failure rather than an input error.
  const Case cases[] = {
      {R"({})", "missing required input: operation"},
      {R"({"operation": "List"})",
       "invalid input 'operation': expected register, deregister, discover, list, or health_check, got List"},
      {R"({"operation": "register", "service_name": "", "service_endpoint": "x"})",
       "missing required input: service_name"},
      {R"({"operation": "register", "service_name": "n"})", "missing required input: service_endpoint"},
      {R"({"operation": "deregister"})", "missing required input: service_id"},
      {R"({"operation": "health_check", "service_id": 3})", "missing required input: service_id"},
      {R"({"operation": "health_check", "service_id": "nope"})", "node execution failed: service not found: nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(kType, c.inputs), c.message) << c.inputs;
}

TEST_F(Discovery, ConcurrentRegistrationsAndChecks) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string id = add(prefix_ + "s", R"(["@conc"])");
        // Even values of i mark the service healthy: 0, 2, up to 24, which is 13 of the 25. fmt
        // prints the bool as true or false, which is valid JSON.
        run("health_check", fmt::format(R"("service_id": "{}", "filter": {{"healthy": {}}})", id, i % 2 == 0));
        run("discover", R"("filter": {"capability": "@conc"})");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All 8 * 25 = 200 services share one name, so they stay apart by service_id alone, and the list
  // includes the unhealthy ones.
  EXPECT_EQ(mine(run("list")).size(), 200u);
  // Discovery keeps the healthy ones, 8 * 13 = 104.
  EXPECT_EQ(mine(run("discover", R"("filter": {"capability": "@conc"})")).size(), 8u * 13u);
}

}  // namespace
}  // namespace rudivir::nodes::testing
