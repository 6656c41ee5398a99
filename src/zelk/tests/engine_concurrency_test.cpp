// Eight threads on the engine's self-synchronising stores: vacancy designations (changed
// under the engine's read lock only), the held-action list and its settlements, the
// dispatcher's envelope chains and one recorder shared by agents. Run under ThreadSanitizer in
// the TSan build; in the plain build they check that every reader sees whole records.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zelk/agent.h"
#include "zelk/audit.h"
#include "zelk/engine.h"
#include "zelk/held_action.h"

namespace rudivir::zelk {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 300;

RoleConfig role(std::string id, bool vacant = false) {
  RoleConfig r;
  r.id = id;
  r.name = id;
  r.is_vacant = vacant;
  return r;
}

// D1-R1 head, D1-R1-R2 to D1-R1-R9: eight vacant roles, one per thread.
OrgDefinition eight_vacancies() {
  DepartmentConfig d{"d", "D", "head", {}, {role("head")}, {}};
  for (int i = 2; i <= 9; ++i) d.roles.push_back(role("v" + std::to_string(i), true));
  return OrgDefinition{"o", "O", {d}};
}

// The head's envelope: the operations it allows and those it holds for approval.
RoleEnvelope head_envelope(std::vector<std::string> allowed, std::vector<std::string> held) {
  RoleEnvelope r;
  r.role_address = *governance::Address::parse("D1-R1");
  r.version = 1;
  r.envelope.dimensions.operational = qorv::OperationalConstraints{};
  r.envelope.dimensions.operational->allowed_operations = std::move(allowed);
  r.envelope.dimensions.operational->require_approval_for = std::move(held);
  return r;
}

void run_threads(const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(EngineConcurrency, DesignationsFromEightThreads) {
  auto engine = *ZelkGovernanceEngine::create(eight_vacancies());
  const core::Timestamp now = core::Timestamp::now();
  std::atomic<int> torn{0};
  run_threads([&](int t) {
    const std::string own = "D1-R1-R" + std::to_string(t + 2);
    const std::string shared = "D1-R1-R9";
    for (int i = 0; i < kRounds; ++i) {
      ZelkVacancyDesignation d{*governance::Address::parse(i % 2 ? own : shared), "head", "head", now,
                               core::Timestamp{now.secs + 3600 + t, 0}};
      if (!engine->set_vacancy_designation(d)) ++torn;
      auto got = engine->get_vacancy_designation(shared);
      // A designation read back is one that some thread stored whole.
      if (!got || (*got && ((*got)->acting_occupant != "head" || (*got)->expires_at.secs < now.secs + 3600)))
        ++torn;
      (void)engine->is_role_vacant(own);
      if (i % 3 == 0 && !engine->remove_vacancy_designation(own)) ++torn;
    }
  });
  EXPECT_EQ(torn.load(), 0);
  ASSERT_TRUE(*engine->get_vacancy_designation("D1-R1-R9"));
  EXPECT_EQ(engine->is_role_vacant("D1-R1-R9"), false);
}

TEST(EngineConcurrency, HeldActionListFromEightThreads) {
  auto store = make_memory_held_action_store();
  std::atomic<int> bad{0};
  run_threads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      ZelkHeldAction a;
      a.role_address = "D1-R1";
      a.action = "pay-" + std::to_string(t);
      auto id = store->create(a);
      if (!id) {
        ++bad;
        continue;
      }
      if (i % 2 && !store->update_state(*id, ApprovalApproved{"boss", core::Timestamp{}})) ++bad;
      auto pending = store->list(true);
      auto all = store->list(false);
      if (!pending || !all) {
        ++bad;
        continue;
      }
      std::uint64_t last = 0;
      for (const auto& h : *all) {
        if (h.action_id <= last || h.action.rfind("pay-", 0) != 0) ++bad;
        last = h.action_id;
      }
      for (const auto& h : *pending)
        if (!std::holds_alternative<ApprovalPending>(h.state)) ++bad;
    }
  });
  EXPECT_EQ(bad.load(), 0);
  auto all = *store->list(false);
  auto pending = *store->list(true);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(pending.size(), all.size() / 2);
  std::set<std::uint64_t> ids;
  for (const auto& h : all) ids.insert(h.action_id);
  EXPECT_EQ(ids.size(), all.size());
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), all.size());
}

TEST(EngineConcurrency, EngineListsHeldActionsWhileVerdictsHoldThem) {
  auto engine = *ZelkGovernanceEngine::create(eight_vacancies());
  RoleEnvelope r;
  r.role_address = *governance::Address::parse("D1-R1");
  r.version = 1;
  r.envelope.dimensions.operational = qorv::OperationalConstraints{};
  r.envelope.dimensions.operational->require_approval_for = {"pay"};
  ASSERT_TRUE(engine->set_role_envelope(r));
  std::atomic<int> bad{0};
  run_threads([&](int t) {
    for (int i = 0; i < 50; ++i) {
      auto v = engine->verify_action("D1-R1", "pay", {});
      if (!v || v->zone != GradientZone::Held) ++bad;
      auto listed = engine->list_held_actions(t % 2 == 0);
      if (!listed) ++bad;
    }
  });
  EXPECT_EQ(bad.load(), 0);
  auto pending = *engine->list_held_actions(true);
  ASSERT_EQ(pending.size(), static_cast<std::size_t>(kThreads * 50));
  ASSERT_TRUE(engine->approve_held_action(pending.front().action_id, "boss"));
  EXPECT_EQ(engine->list_held_actions(true)->size(), pending.size() - 1);
  EXPECT_EQ(engine->list_held_actions(false)->size(), pending.size());
}

// Every thread tries to settle every held action (approve or reject): the engine reads
// and replaces in two store calls, so each action must still end with exactly one winner.
TEST(EngineConcurrency, EachHeldActionIsSettledOnce) {
  auto engine = *ZelkGovernanceEngine::create(eight_vacancies());
  ASSERT_TRUE(engine->set_role_envelope(head_envelope({}, {"pay"})));
  constexpr int kActions = 40;
  for (int i = 0; i < kActions; ++i) ASSERT_EQ(engine->verify_action("D1-R1", "pay", {})->zone, GradientZone::Held);
  std::vector<std::atomic<int>> wins(kActions + 1);
  std::atomic<int> bad{0};
  run_threads([&](int t) {
    for (std::uint64_t id = 1; id <= kActions; ++id) {
      auto settled = t % 2 ? engine->approve_held_action(id, "boss-" + std::to_string(t))
                           : engine->reject_held_action(id, "boss-" + std::to_string(t), "no");
      if (settled) {
        ++wins[id];
      } else if (settled.error().message().find("expected Pending") == std::string::npos) {
        ++bad;
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
  for (int id = 1; id <= kActions; ++id) EXPECT_EQ(wins[id].load(), 1) << id;
  EXPECT_TRUE(engine->list_held_actions(true)->empty());
}

// Eight threads dispatching into four envelopes (two threads each, one of them repeating
// its event ids): every envelope's chain verifies to the number of distinct ids.
TEST(EngineConcurrency, DispatchedEnvelopeChainsStayLinked) {
  ZelkTieredAuditDispatcher dispatcher(build_default_memory());
  std::atomic<int> bad{0};
  run_threads([&](int t) {
    for (int i = 0; i < 100; ++i) {
      TieredAuditEvent e;
      // Odd threads send each id twice (a redelivery: the same event again).
      const int k = t % 2 ? i / 2 : i;
      e.event_id = "t" + std::to_string(t) + "-" + std::to_string(k);
      e.timestamp = "2026-01-01T00:00:00.000000+00:00";
      e.role_address = "D1-R1";
      e.action = "act";
      e.zone = k % 3 ? GradientZone::Flagged : GradientZone::Held;
      e.posture = kTrustPostureLevels[static_cast<std::size_t>(k % 4)];
      e.tier = tier_for_posture(e.posture);
      e.envelope_id = "env-" + std::to_string(t % 4);
      if (!dispatcher.dispatch(e, e.zone)) ++bad;
      if (i % 10 == 0) (void)dispatcher.flush_session();
    }
  });
  EXPECT_EQ(bad.load(), 0);
  for (int env = 0; env < 4; ++env) {
    auto verified = dispatcher.verify_envelope_chain("env-" + std::to_string(env));
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->kind, ChainVerification::Kind::Verified);
    // Threads env and env + 4: 100 ids each from even threads, 50 from odd ones.
    EXPECT_EQ(verified->count, env % 2 ? 100U : 200U) << env;
  }
}

// Eight agents (two postures) on one in-memory recorder: every decision leaves one audit
// row and one evidence record.
TEST(EngineConcurrency, AgentsShareOneRecorder) {
  auto engine = *ZelkGovernanceEngine::create(eight_vacancies());
  ASSERT_TRUE(engine->set_role_envelope(head_envelope({"read"}, {})));
  auto recorder = ZelkRecorder::in_memory(engine);
  std::atomic<int> decisions{0};
  std::atomic<int> bad{0};
  run_threads([&](int t) {
    auto agent = ZelkGovernedAgent::with_recorder(
        recorder, "D1-R1", t % 2 ? TrustPostureLevel::Supervised : TrustPostureLevel::SharedPlanning);
    if (!agent || !agent->register_tool("read", std::nullopt, std::nullopt)) {
      ++bad;
      return;
    }
    for (int i = 0; i < 100; ++i) {
      auto v = agent->check_tool(i % 5 ? "read" : "unregistered");
      if (!v) ++bad;
      ++decisions;
    }
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(*recorder.sink->count(), static_cast<std::size_t>(decisions.load()));
  EXPECT_EQ(*recorder.router->store(PostureTier::Zone2Guardian)->count() +
                *recorder.router->store(PostureTier::Zone3Cognate)->count(),
            static_cast<std::size_t>(decisions.load()));
  EXPECT_EQ(recorder.router->dropped_count(), 0U);
}

}  // namespace
}  // namespace rudivir::zelk
