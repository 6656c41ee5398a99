// Governance engine throughput on a generated organisation:
//   - verify_action decisions per second on a 1,000-role organisation whose
//     department heads carry envelopes;
//   - export_rbac_matrix cells per second on the same organisation;
//   - compile_org of 100,000 roles in one reporting chain.
// In the same run, npm casbin (a test peer) enforces an RBAC model of the same
// roles and actions, as a loose yardstick: it only matches role links and
// permissions, while each of our decisions folds envelopes and grades the action.
// Counters: our rate, casbin's, and their ratio (0 when node or casbin is missing).
//
//   RUDIVIR_BUILD_TARGET=zelk_governance_bench ./scripts/build -DRUDIVIR_BUILD_BENCH=ON
//   build/bench/zelk_governance_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "python_peer.h"
#include "zelk/compiled_org.h"
#include "zelk/engine.h"

namespace {

using namespace rudivir::zelk;

std::string id_of(int n) {
  std::string s = "r";
  s += std::to_string(n);
  return s;
}

// `departments` departments of one head and `per_team` teams of one lead and
// `members` members; every role reports to the one created before it.
OrgDefinition organisation(int departments, int teams, int members) {
  OrgDefinition def{"bench", "Bench", {}};
  int n = 0;
  auto role = [&n]() {
    RoleConfig r;
    r.id = id_of(n);
    r.name = r.id;
    if (n > 0) r.reports_to_role_id = id_of(n - 1);
    ++n;
    return r;
  };
  for (int d = 0; d < departments; ++d) {
    DepartmentConfig dep;
    dep.id = id_of(n);
    dep.roles.push_back(role());
    dep.head_role_id = dep.roles[0].id;
    for (int t = 0; t < teams; ++t) {
      TeamConfig team;
      team.id = id_of(n);
      team.roles.push_back(role());
      team.lead_role_id = team.roles[0].id;
      for (int m = 0; m < members; ++m) team.roles.push_back(role());
      dep.teams.push_back(std::move(team));
    }
    def.departments.push_back(std::move(dep));
  }
  return def;
}

std::shared_ptr<ZelkGovernanceEngine> thousand_role_engine() {
  auto engine = *ZelkGovernanceEngine::create(organisation(10, 9, 10));  // 10 * (1 + 9 * 11) = 1,000 roles
  for (int d = 1; d <= 10; ++d) {
    RoleEnvelope e;
    std::string address = "D";
    address += std::to_string(d);
    address += "-R1";
    e.role_address = *rudivir::governance::Address::parse(address);
    e.version = 1;
    e.envelope.dimensions.operational = rudivir::qorv::OperationalConstraints{};
    e.envelope.dimensions.operational->allowed_operations = {"read", "write", "send"};
    e.envelope.dimensions.operational->denied_operations = {"delete"};
    e.envelope.dimensions.financial = rudivir::qorv::FinancialConstraints{10000, 100000, "daily", 0, {}, true, {}};
    (void)engine->set_role_envelope(std::move(e));
  }
  return engine;
}

const std::map<std::string, double>& casbin() {
  static const auto rates = rudivir::bench::node_peer_rates("zelk_governance_casbin.cjs");
  return rates;
}

void BM_VerifyAction(benchmark::State& state) {
  const auto& peer = casbin();
  auto engine = thousand_role_engine();
  const VerdictContext context{{"cost", 12.5}};
  // Role r238, as the peer asks about.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(engine->verify_action("D3-R1-T4-R1-R5", "read", context));
  state.SetItemsProcessed(state.iterations());
  rudivir::bench::report_rates(state, start, static_cast<double>(state.iterations()), peer, "decisions_per_s",
                               "casbin_decisions_per_s");
}
BENCHMARK(BM_VerifyAction);

void BM_ExportRbacMatrix(benchmark::State& state) {
  const auto& peer = casbin();
  auto engine = thousand_role_engine();
  std::size_t cells = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto m = engine->export_rbac_matrix();
    cells = m.roles.size() * m.actions.size();
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells));
  rudivir::bench::report_rates(state, start, static_cast<double>(state.iterations() * cells), peer, "cells_per_s",
                               "casbin_cells_per_s");
}
BENCHMARK(BM_ExportRbacMatrix)->Unit(benchmark::kMillisecond);

// casbin's side: loading the same 100,000 role links into an enforcer.
void BM_CompileOrg100k(benchmark::State& state) {
  const auto& peer = casbin();
  const auto def = organisation(200, 499, 0);  // 200 * 500 = 100,000 roles
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(compile_org(def));
  state.SetItemsProcessed(state.iterations() * 100000);
  rudivir::bench::report_rates(state, start, static_cast<double>(state.iterations()) * 100000, peer, "roles_per_s",
                               "casbin_roles_per_s");
}
BENCHMARK(BM_CompileOrg100k)->Unit(benchmark::kMillisecond);

}  // namespace
