#include "zelk/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace rudivir::zelk {
namespace {

RoleConfig role(std::string id, bool vacant = false, bool auto_suspend = false) {
  RoleConfig r;
  r.id = id;
  r.name = id;
  r.is_vacant = vacant;
  r.auto_suspend_on_vacancy = auto_suspend;
  return r;
}

// D1-R1 head (vacant, no suspension), D1-R1-R2 worker, D1-R1-T1-R1 lead
// (vacant, suspends) and D1-R1-T1-R1-R2 member; D2-R1 ops head.
OrgDefinition sample() {
  DepartmentConfig eng{"eng", "Engineering", "head", {}, {role("head", true), role("worker")}, {}};
  eng.teams.push_back(TeamConfig{"t", "Team", "lead", {role("lead", true, true), role("member")}});
  DepartmentConfig ops{"ops", "Operations", "ops-head", {}, {role("ops-head")}, {}};
  return OrgDefinition{"o", "Org", {eng, ops}};
}

struct GovernanceEngine : ::testing::Test {
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<ZelkGovernanceEngine> engine = *ZelkGovernanceEngine::create(sample(), [s = secs] {
    return core::Timestamp{s->load(), 0};
  });

  ZelkVacancyDesignation designation(std::string_view address, std::string occupant, std::int64_t expires) {
    return ZelkVacancyDesignation{*governance::Address::parse(address), std::move(occupant), "ops-head",
                                  core::Timestamp{secs->load(), 0}, core::Timestamp{expires, 0}};
  }
};

TEST_F(GovernanceEngine, ListsRolesWithTheirDepartmentsInAddressOrder) {
  auto roles = engine->list_roles();
  std::vector<RoleSummary> expected{{"D1-R1", "head", "head", "Engineering"},
                                    {"D1-R1-R2", "worker", "worker", "Engineering"},
                                    {"D1-R1-T1-R1", "lead", "lead", "Engineering"},
                                    {"D1-R1-T1-R1-R2", "member", "member", "Engineering"},
                                    {"D2-R1", "ops-head", "ops-head", "Operations"}};
  EXPECT_EQ(roles, expected);
  EXPECT_EQ(engine->get_node_by_role_id("member")->address.to_string(), "D1-R1-T1-R1-R2");
  EXPECT_FALSE(engine->get_node("D3-R1"));

  std::vector<std::string> under;
  for (const OrgNode* n : nodes_under_unit(engine->compiled(), "D1-R1-T1")) under.push_back(n->node_id);
  EXPECT_EQ(under, (std::vector<std::string>{"lead", "member"}));
  EXPECT_EQ(nodes_under_unit(engine->compiled(), "D1").size(), 4u);  // not D10 nor D2
  EXPECT_EQ(nodes_under_unit(engine->compiled(), "D1-R1-R2").size(), 1u);

  auto bad = ZelkGovernanceEngine::create(OrgDefinition{"o", "O", {{"d", "D", "x", {}, {role("y")}, {}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ZelkError::Kind::Compilation);
}

TEST_F(GovernanceEngine, VacancyStatesAndDesignationsRespectExpiry) {
  EXPECT_EQ(engine->role_vacancy_state("D1-R1"), RoleVacancyState::Vacant);
  EXPECT_EQ(engine->role_vacancy_state("D1-R1-T1-R1-R2"), RoleVacancyState::Suspended);
  EXPECT_EQ(engine->role_vacancy_state("D1-R1-R2"), RoleVacancyState::Fine);
  EXPECT_EQ(engine->role_vacancy_state("d1-r1"), RoleVacancyState::NotFound);
  EXPECT_EQ(engine->is_role_vacant("nope"), std::nullopt);
  EXPECT_EQ(engine->is_role_vacant("D1-R1-R2"), false);
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), true);

  ASSERT_TRUE(engine->set_vacancy_designation(designation("D1-R1", "worker", 2000)));
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), false);
  secs->store(2000);  // the expiry instant still counts
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), false);
  secs->store(2001);
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), true);

  // A newer designation replaces the older one; removal restores the vacancy.
  ASSERT_TRUE(engine->set_vacancy_designation(designation("D1-R1", "ops-head", 5000)));
  EXPECT_EQ((*engine->get_vacancy_designation("D1-R1"))->acting_occupant, "ops-head");
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), false);
  ASSERT_TRUE(engine->remove_vacancy_designation("D1-R1"));
  EXPECT_EQ(engine->is_role_vacant("D1-R1"), true);

  // Suspension is structural: a designation is stored but does not lift it.
  ASSERT_TRUE(engine->set_vacancy_designation(designation("D1-R1-T1-R1-R2", "worker", 9000)));
  EXPECT_EQ(engine->is_role_suspended("D1-R1-T1-R1-R2"), true);
  EXPECT_EQ(engine->get_vacancy_status().vacant_roles, 2u);
}

TEST_F(GovernanceEngine, RefusesDesignationsForFilledRolesUnknownRolesAndUnknownOccupants) {
  struct Case {
    std::string_view address;
    std::string occupant, message;
  } cases[] = {
      {"D1-R1-R2", "worker", "governance: cannot set vacancy designation: role at 'D1-R1-R2' is neither vacant nor suspended"},
      {"D9-R1", "worker", "governance: cannot set vacancy designation: no role found at address 'D9-R1'"},
      {"D1-R1", "D1-R1-R2", "governance: cannot set vacancy designation: acting occupant 'D1-R1-R2' is not a known role"},
  };
  for (const auto& c : cases) {
    auto r = engine->set_vacancy_designation(designation(c.address, c.occupant, 5000));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_FALSE(*engine->get_vacancy_designation("D1-R1"));
}

}  // namespace
}  // namespace rudivir::zelk
