/*
 * Drives the node registered as TenantAssignmentNode through its JSON inputs and checks the output
 * map or the error text. Assignments live in process-wide stores, so the fixture gives each test
 * its own id prefix and writes it wherever a request holds "@". The tests go through the life of
 * an assignment, pairs whose ids contain the separator, resource ownership, refused inputs and
 * parallel use. Within a test the calls build on each other, so their order matters.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "nodes/enterprise/enterprise_stores.h"
#include "nodes/tests/edge_test_support.h"
#include "nodes/tests/enterprise_test_support.h"

namespace rudivir::nodes::testing {
namespace {

constexpr std::string_view kType = "TenantAssignmentNode";

class Tenant : public ::testing::Test {
 protected:
  // `fields` is a JSON member list; "@" stands for this test's unique prefix.
  core::ValueMap run(std::string_view operation, std::string fields = "") const {
    // Moving past the inserted prefix stops the search from scanning it again. With two "@" marks
    // in the list, both get the same prefix.
    for (std::size_t at = fields.find('@'); at != std::string::npos; at = fields.find('@', at)) {
      fields.replace(at, 1, prefix_);
      at += prefix_.size();
    }
    // The comma is added only when there are fields, so an empty list still gives valid JSON:
    // {"operation": "x"}.
    return ok(kType, fmt::format(R"({{"operation": "{}"{}{}}})", operation, fields.empty() ? "" : ", ", fields));
  }
  static std::string tenant(const core::ValueMap& out) { return core::to_json(*out.get("tenant")); }

  // gtest builds a new fixture object for each test, so the prefix stays fixed through one test,
  // and later calls find what earlier ones stored.
  const std::string prefix_ = unique_prefix();
};

TEST_F(Tenant, AssignRevokeAndList) {
  // The exact JSON text shows that the reply to an assign carries three members and no
  // assigned_at. Outputs that belong to other operations are still present, as false or an empty
  // array.
  core::ValueMap assigned = run("assign", R"("user_id": "@u", "tenant_id": "t1", "role_in_tenant": "admin")");
  EXPECT_EQ(*assigned.get("assigned"), core::Value(true));
  EXPECT_EQ(tenant(assigned), R"({"role":"admin","tenant_id":"t1","user_id":")" + prefix_ + R"(u"})");
  EXPECT_EQ(*assigned.get("isolation_valid"), core::Value(false));
  EXPECT_TRUE(assigned.get("user_tenants")->array_unchecked().empty());

  // Assigning the same pair again replaces the role, so t1 goes from admin to owner. A role that
  // is not a string (4) becomes "member", while an empty string is kept, which gives "t3=" in the
  // list below.
  run("assign", R"("user_id": "@u", "tenant_id": "t1", "role_in_tenant": "owner")");
  run("assign", R"("user_id": "@u", "tenant_id": "t2", "role_in_tenant": 4)");
  run("assign", R"("user_id": "@u", "tenant_id": "t3", "role_in_tenant": "")");
  core::ValueMap got = run("get_tenant", R"("user_id": "@u", "tenant_id": "t1")");
  EXPECT_EQ(*got.get("assigned"), core::Value(true));
  EXPECT_EQ(*got.get("tenant")->as_object()->get("role"), core::Value("owner"));
  // A value that is not an integer turns into 0 and fails the comparison.
  EXPECT_GT(got.get("tenant")->as_object()->get("assigned_at")->as_integer().value_or(0), 1'700'000'000);

  core::ValueMap listed = run("list_tenants", R"("user_id": "@u")");
  std::vector<std::string> roles;
  for (const core::Value& item : listed.get("user_tenants")->array_unchecked()) {
    const core::ValueMap& m = *item.as_object();
    roles.push_back(std::string(m.get("tenant_id")->as_str().value_or("")) + "=" +
                    std::string(m.get("role")->as_str().value_or("")));
  }
  // Sorting here keeps the test independent of the order in which the node lists tenants.
  std::sort(roles.begin(), roles.end());
  EXPECT_EQ(roles, (std::vector<std::string>{"t1=owner", "t2=member", "t3="}));
  EXPECT_TRUE(listed.get("tenant")->is_null());

  // In revoke replies, assigned is the opposite of revoked: a second revoke finds nothing to
  // remove and answers revoked false, assigned true. Use get_tenant to learn whether the pair
  // exists.
  core::ValueMap revoked = run("revoke", R"("user_id": "@u", "tenant_id": "t1")");
  EXPECT_EQ(*revoked.get("assigned"), core::Value(false));
  EXPECT_EQ(*revoked.get("tenant")->as_object()->get("revoked"), core::Value(true));
  core::ValueMap again = run("revoke", R"("user_id": "@u", "tenant_id": "t1")");
  EXPECT_EQ(*again.get("assigned"), core::Value(true));
  EXPECT_EQ(*again.get("tenant")->as_object()->get("revoked"), core::Value(false));
  core::ValueMap gone = run("get_tenant", R"("user_id": "@u", "tenant_id": "t1")");
  EXPECT_EQ(*gone.get("assigned"), core::Value(false));
  EXPECT_TRUE(gone.get("tenant")->is_null());
  EXPECT_TRUE(run("list_tenants", R"("user_id": "@nobody")").get("user_tenants")->array_unchecked().empty());
}

// A user holding a colon must not reach another user's assignment.
TEST_F(Tenant, PairKeysDoNotCollide) {
  // Joined with a plain colon, both pairs would give the same key, "a:b" + ":" + "c" and "a" + ":"
  // + "b:c". The guest assignment must therefore leave the admin role untouched.
  run("assign", R"("user_id": "@a:b", "tenant_id": "c", "role_in_tenant": "admin")");
  EXPECT_EQ(*run("get_tenant", R"("user_id": "@a", "tenant_id": "b:c")").get("assigned"), core::Value(false));
  run("assign", R"("user_id": "@a", "tenant_id": "b:c", "role_in_tenant": "guest")");
  EXPECT_EQ(*run("get_tenant", R"("user_id": "@a:b", "tenant_id": "c")").get("tenant")->as_object()->get("role"),
            core::Value("admin"));
}

TEST_F(Tenant, IsolationAnswersFromOwnership) {
  // None of the node's five operations records ownership, so the test puts the record into the
  // registry itself, under the same id that the record holds.
  enterprise::resource_ownership_registry().insert_or_assign(prefix_ + "r", {prefix_ + "r", "t1"});
  EXPECT_EQ(*run("check_isolation", R"("resource_id": "@r", "tenant_id": "t1")").get("isolation_valid"),
            core::Value(true));
  EXPECT_EQ(*run("check_isolation", R"("resource_id": "@r", "tenant_id": "t2")").get("isolation_valid"),
            core::Value(false));
  // A resource without an owner on record is a normal false answer, not an error, and tenant
  // repeats the ids that were asked about.
  core::ValueMap unknown = run("check_isolation", R"("resource_id": "@none", "tenant_id": "t1")");
  EXPECT_EQ(*unknown.get("isolation_valid"), core::Value(false));
  EXPECT_EQ(tenant(unknown), R"({"resource_id":")" + prefix_ + R"(none","tenant_id":"t1"})");
}

TEST_F(Tenant, RefusedInputs) {
  struct Case {
    std::string_view inputs;
    std::string_view message;
  };
  // Operation names are case-sensitive. An empty string or a number where an id is expected counts
  // as missing.
  const Case cases[] = {
      {R"({})", "missing required input: operation"},
      {R"({"operation": "Assign"})",
       "invalid input 'operation': expected assign, revoke, get_tenant, list_tenants, or check_isolation, got Assign"},
      {R"({"operation": "assign", "user_id": "", "tenant_id": "t"})", "missing required input: user_id"},
      {R"({"operation": "assign", "user_id": "u"})", "missing required input: tenant_id"},
      {R"({"operation": "revoke", "tenant_id": "t"})", "missing required input: user_id"},
      {R"({"operation": "get_tenant", "user_id": "u", "tenant_id": 3})", "missing required input: tenant_id"},
      {R"({"operation": "list_tenants"})", "missing required input: user_id"},
      {R"({"operation": "check_isolation", "tenant_id": "t"})", "missing required input: resource_id"},
      {R"({"operation": "check_isolation", "resource_id": "r"})", "missing required input: tenant_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(kType, c.inputs), c.message) << c.inputs;
}

TEST_F(Tenant, ConcurrentAssignments) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread and loop numbers make each tenant id unique, so no thread revokes another's
        // assignment.
        run("assign", fmt::format(R"("user_id": "@c", "tenant_id": "t{}-{}")", t, i));
        run("list_tenants", R"("user_id": "@c")");
        if (i % 2 == 0) run("revoke", fmt::format(R"("user_id": "@c", "tenant_id": "t{}-{}")", t, i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread makes 50 assignments and revokes the 25 with an even number, which leaves 8 * 25 =
  // 200. A lost update would change the total.
  EXPECT_EQ(run("list_tenants", R"("user_id": "@c")").get("user_tenants")->array_unchecked().size(), 8u * 25u);
}

}  // namespace
}  // namespace rudivir::nodes::testing
