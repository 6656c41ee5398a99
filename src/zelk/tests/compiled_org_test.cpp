/*
 * Builds small org definitions by hand, passes them to compile_org and checks the compiled tree or
 * the exact error text. Departments and teams become address segments: a head or lead takes R1 of
 * its unit, and whatever sits under it extends that address. The helper builders fill in the ids,
 * names and role lists, and the tests then set the remaining flags, teams or nested departments.
 * Successful results are read by address, by role id and through the vacancy summary. Refusals
 * cover reporting cycles, dangling or duplicate ids, missing heads and leads, and the size limits.
 */
#include "zelk/compiled_org.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::zelk {
namespace {

// Appends rather than using "literal" + string, which GCC 12 misreads at -O3.
std::string cat(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}
std::string cat(std::string_view a, long n) { return cat(a, std::to_string(n)); }

RoleConfig role(std::string id, std::optional<std::string> reports_to = std::nullopt) {
  RoleConfig r;
  // The name must be built before the id is moved on the next line, because cat reads the
  // parameter.
  r.name = cat("Role ", id);
  r.id = std::move(id);
  r.reports_to_role_id = std::move(reports_to);
  return r;
}

DepartmentConfig dept(std::string id, std::string head, std::vector<RoleConfig> roles) {
  DepartmentConfig d;
  d.id = std::move(id);
  // Here the id has already been moved, so the name has to read d.id and not the parameter.
  d.name = cat("Dept ", d.id);
  d.head_role_id = std::move(head);
  d.roles = std::move(roles);
  return d;
}

TeamConfig team(std::string id, std::string lead, std::vector<RoleConfig> roles) {
  TeamConfig t;
  t.id = std::move(id);
  t.name = cat("Team ", t.id);
  t.lead_role_id = std::move(lead);
  t.roles = std::move(roles);
  return t;
}

OrgDefinition org(std::vector<DepartmentConfig> departments) {
  return OrgDefinition{"o-1", "Org", std::move(departments)};
}

std::vector<std::string> keys(const CompiledOrg& c) {
  std::vector<std::string> out;
  // Follows the iteration order of nodes. The first test compares this with a fixed list in text
  // order, where 'D' sorts before 'R' and 'R' before 'T'.
  for (const auto& [k, n] : c.nodes) out.push_back(k);
  return out;
}

TEST(CompileOrg, PlacesHeadsLeadsTeamsAndNestedDepartments) {
  // The head is listed second on purpose. It still takes R1, and the others are numbered from R2
  // in listing order, so dev1 becomes R2 and dev2 becomes R3.
  auto eng = dept("eng", "cto", {role("dev1"), role("cto"), role("dev2")});
  eng.teams.push_back(team("t", "lead", {role("member"), role("lead")}));
  eng.departments.push_back(dept("qa", "qa-head", {role("qa-head")}));
  auto c = compile_org(org({eng, dept("ops", "coo", {role("coo")})}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(keys(*c), (std::vector<std::string>{"D1-R1", "D1-R1-D1-R1", "D1-R1-R2", "D1-R1-R3", "D1-R1-T1-R1",
                                                "D1-R1-T1-R1-R2", "D2-R1"}));
  EXPECT_EQ(c->node("D1-R1")->node_id, "cto");
  EXPECT_EQ(c->node("D1-R1-R2")->node_id, "dev1");
  EXPECT_EQ(c->node("D1-R1-R3")->node_id, "dev2");
  EXPECT_EQ(c->node("D1-R1-T1-R1-R2")->node_id, "member");
  const OrgNode* head = c->node("D1-R1");
  std::vector<std::string> children;
  for (const auto& a : head->children) children.push_back(a.to_string());
  // Children are ordered by kind, not by address text: plain roles, then team leads, then heads of
  // nested departments. The nested head D1-R1-D1-R1 is therefore last here but second in the key
  // list.
  EXPECT_EQ(children, (std::vector<std::string>{"D1-R1-R2", "D1-R1-R3", "D1-R1-T1-R1", "D1-R1-D1-R1"}));
  EXPECT_FALSE(head->parent_address);
  EXPECT_EQ(c->node("D1-R1-T1-R1-R2")->parent_address->to_string(), "D1-R1-T1-R1");
  EXPECT_EQ(c->node_by_role_id("member")->address.to_string(), "D1-R1-T1-R1-R2");
  EXPECT_EQ(c->node("d1-r1"), nullptr);  // exact text only
  // Three roles in eng, two in its team, one in qa and one in ops.
  EXPECT_EQ(c->role_count(), 7u);

  // An address resolves to the id of the role placed there, a known role id resolves to itself,
  // and anything else gives nullopt.
  EXPECT_EQ(c->resolve_role_id("D2-R1"), "coo");
  EXPECT_EQ(c->resolve_role_id("dev1"), "dev1");
  EXPECT_EQ(c->resolve_role_id("nobody"), std::nullopt);

  // A definition without departments is valid: it compiles to no nodes, and its vacancy summary
  // equals a default one.
  auto empty = compile_org(org({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->node_count(), 0u);
  EXPECT_EQ(empty->vacancy_status(), VacancyStatus{});
}

TEST(CompileOrg, AnAddressKeyThatIsAlsoARoleIdResolvesAsTheAddress) {
  auto c = compile_org(org({dept("d", "D1-R1", {role("D1-R1"), role("x")}), dept("d2", "y", {role("y")})}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->resolve_role_id("D1-R1"), "D1-R1");
  EXPECT_EQ(c->resolve_role_id("D1-R1-R2"), "x");
}

TEST(CompileOrg, RefusesBrokenDefinitionsWithTheirMessages) {
  auto self = dept("d", "a", {role("a", "a")});
  // Role a leads into the loop but is not part of it, so the reported chain starts at b and
  // repeats b to close the cycle.
  auto loop = dept("d", "a", {role("a", "b"), role("b", "c"), role("c", "b")});
  auto dangling = dept("d", "a", {role("a", "ghost")});
  auto dup = org({dept("d", "a", {role("a")}), dept("e", "a", {role("a")})});
  auto headless = dept("d", "missing", {role("a")});
  auto leadless = dept("d", "a", {role("a")});
  // The department head exists, so the error has to come from the team's missing lead.
  leadless.teams.push_back(team("t", "nobody", {role("b")}));
  struct Case {
    OrgDefinition def;
    std::string message;
  } cases[] = {
      {org({self}), R"(cycle detected in reporting chain: ["a", "a"])"},
      {org({loop}), R"(cycle detected in reporting chain: ["b", "c", "b"])"},
      {org({dangling}), "dangling reference: role 'a' references non-existent role 'ghost'"},
      {dup, "duplicate role ID: 'a'"},
      {org({headless}), "inconsistent compiled org: department 'd' has no role 'missing' for its head"},
      {org({leadless}), "inconsistent compiled org: team 't' has no role 'nobody' for its lead"},
  };
  for (const auto& c : cases) {
    auto r = compile_org(c.def);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(ZelkError(r.error()).message(), c.message);
  }
}

TEST(CompileOrg, EnforcesChildrenDepthAndNodeLimits) {
  // The head h is the parent and is not counted among its own children, so wide(500) holds 501
  // roles and sits exactly on the limit.
  auto wide = [](std::size_t children) {
    std::vector<RoleConfig> roles{role("h")};
    for (std::size_t i = 0; i < children; ++i) roles.push_back(role(cat("r", i)));
    return org({dept("d", "h", std::move(roles))});
  };
  EXPECT_TRUE(compile_org(wide(500)));
  auto over = compile_org(wide(501));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "children limit exceeded: parent 'D1-R1' has 501 children (max 500)");

  // Wraps from the inside out: the department built so far is moved into a new outer one. Each
  // level adds a D and an R segment, so 25 levels reach depth 50 and 26 reach 52.
  auto nest = [](int levels) {
    DepartmentConfig d = dept("d0", "h0", {role("h0")});
    for (int i = 1; i < levels; ++i) {
      DepartmentConfig outer = dept(cat("d", i), cat("h", i), {role(cat("h", i))});
      outer.departments.push_back(std::move(d));
      d = std::move(outer);
    }
    return org({std::move(d)});
  };
  EXPECT_TRUE(compile_org(nest(25)));  // 50 segments deep
  auto deep = compile_org(nest(26));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "depth limit exceeded: depth 52 exceeds maximum 50");

  // 201 departments of 500 children each pass the node limit.
  OrgDefinition big;
  for (int d = 0; d < 201; ++d) {
    std::vector<RoleConfig> roles;
    for (int i = 0; i < 500; ++i) roles.push_back(role(cat(cat("", d), cat("-", i))));
    // Copied out before roles is moved into dept.
    std::string head = roles[0].id;
    big.departments.push_back(dept("d", std::move(head), std::move(roles)));
  }
  auto many = compile_org(big);
  // The definition holds 201 * 500 = 100500 roles, yet the error reports 100001, the first count
  // past the maximum.
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "node limit exceeded: 100001 nodes (max 100000)");
}

TEST(CompileOrg, LongReportingChainCompilesAndFindsItsCycle) {
  // One role per team keeps every unit small while the reporting chain runs
  // through all of them.
  constexpr int kRoles = 100000 - 200;
  OrgDefinition def;
  int n = 0;
  for (int d = 0; n < kRoles; ++d) {
    // r0 reports to nobody, and each later role reports to the one numbered just before it. All
    // departments share the id "d" and all teams the id "t", which compile_org accepts; it is role
    // ids that must be unique.
    auto dep = dept("d", cat("r", n), {role(cat("r", n), n ? std::optional<std::string>(cat("r", n - 1)) : std::nullopt)});
    ++n;
    // One head plus 499 single-role teams makes 500 roles per department, which keeps the head
    // below the limit of 500 children.
    for (int t = 0; t < 499 && n < kRoles; ++t, ++n)
      dep.teams.push_back(team("t", cat("r", n), {role(cat("r", n), cat("r", n - 1))}));
    def.departments.push_back(std::move(dep));
  }
  auto ok = compile_org(def);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->node_count(), static_cast<std::size_t>(kRoles));

  // Closes the chain into a ring: r0 now reports to the last role, r99799.
  def.departments[0].roles[0].reports_to_role_id = cat("r", kRoles - 1);
  auto cyc = compile_org(def);
  ASSERT_FALSE(cyc);
  // The chain names all 99800 roles and then r0 again, hence the extra entry.
  ASSERT_EQ(cyc.error().chain.size(), static_cast<std::size_t>(kRoles + 1));
  EXPECT_EQ(cyc.error().chain.front(), "r0");
  EXPECT_EQ(cyc.error().chain.back(), "r0");
}

TEST(CompileOrg, VacantHeadSuspendsEverythingBelowButNotItself) {
  auto head = role("h");
  head.is_vacant = true;
  head.auto_suspend_on_vacancy = true;
  auto d = dept("d", "h", {head, role("x")});
  d.teams.push_back(team("t", "lead", {role("lead"), role("m")}));
  auto vacant_only = role("v");
  vacant_only.is_vacant = true;  // vacant without auto-suspension
  auto other = dept("e", "v", {vacant_only, role("y")});
  auto c = compile_org(org({d, other}));
  ASSERT_TRUE(c);
  // Suspension starts below the vacant head and reaches through the team lead down to its member.
  EXPECT_FALSE(c->node("D1-R1")->is_suspended);
  for (auto addr : {"D1-R1-R2", "D1-R1-T1-R1", "D1-R1-T1-R1-R2"}) EXPECT_TRUE(c->node(addr)->is_suspended) << addr;
  EXPECT_FALSE(c->node("D2-R1-R2")->is_suspended);

  auto status = c->vacancy_status();
  // Counts h, x, lead, m, v and y. Suspended roles are not counted as vacant, so the rate is 2 /
  // 6.
  EXPECT_EQ(status.total_roles, 6u);
  EXPECT_EQ(status.vacant_roles, 2u);
  EXPECT_DOUBLE_EQ(status.vacancy_rate, 2.0 / 6.0);
  EXPECT_EQ(status.vacant_role_ids, (std::vector<std::string>{"h", "v"}));
}

}  // namespace
}  // namespace rudivir::zelk
