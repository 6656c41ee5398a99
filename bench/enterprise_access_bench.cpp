// Token manager HS256 create+validate per second against PyJWT encode+decode measured in the
// same run; opaque-token validation latency against the number of active tokens; RBAC checks
// over a 1,000-role hierarchy and ABAC evaluations (absolute figures).
//
//   ./scripts/build -DRUDIVIR_BUILD_BENCH=ON && build/bench/enterprise_access_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/json.h"
#include "enterprise/abac/abac.h"
#include "enterprise/rbac/rbac.h"
#include "enterprise/tokens/token_manager.h"

namespace {

using namespace rudivir;
using namespace rudivir::enterprise;

// Measures token issue and validation, role checks and attribute policies, each on input built
// before its loop. The text below is the Python side of the HS256 benchmark: it encodes and
// decodes tokens for about a second and prints its rate as JSON, which pyjwt_rate reads back. The
// other benchmarks have no peer and report only their own time.
constexpr const char* kPeer = R"PY(
import json, time, jwt
secret = "s" * 32
n, start = 0, time.perf_counter()
while time.perf_counter() - start < 1.0:
    now = int(time.time())
    token = jwt.encode({"sub": "alice", "scopes": ["read"], "iat": now, "exp": now + 3600}, secret, algorithm="HS256")
    jwt.decode(token, secret, algorithms=["HS256"])
    n += 1
print(json.dumps({"rate": n / (time.perf_counter() - start)}))
)PY";

// Runs the script at most once per process and keeps the result. A failure on the way, such as no
// interpreter or a missing Python module, leaves no readable JSON and gives 0.0, which the caller
// treats as no peer figure.
double pyjwt_rate() {
  static const double rate = [] {
    // mkstemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/rudivir-pyjwt-ent-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0.0;
    std::string script = kPeer;
    if (write(fd, script.data(), script.size()) < 0) return 0.0;
    close(fd);
    FILE* pipe = popen((std::string("/usr/bin/python3 ") + path).c_str(), "r");
    std::string text;
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    if (pipe != nullptr) pclose(pipe);
    // Removed only after pclose has waited for the interpreter, which reads the script from this
    // path.
    unlink(path);
    auto value = core::read_json_value_map(text);
    if (!value || !value->get("rate")) return 0.0;
    return value->get("rate")->as_float().value_or(0.0);
  }();
  return rate;
}

void BM_Hs256CreateValidate(benchmark::State& state) {
  TokenManager manager(TokenConfig::hs256(std::string(32, 's')));
  TokenClaims claims{"alice", {"read"}, std::nullopt, std::nullopt, {}};
  // Fetched before the clock starts, because the first call spends about a second in Python.
  double peer = pyjwt_rate();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto record = manager.create_jwt(claims, {});
    benchmark::DoNotOptimize(manager.validate(record->value));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(state.iterations()) / secs;
  state.counters["per_s"] = rate;
  state.counters["pyjwt_per_s"] = peer;
  // 60,000 per second against 20,000 gives 3.0. A peer rate of 0 gives a ratio of 0 instead of a
  // division by zero.
  state.counters["ratio"] = peer > 0 ? rate / peer : 0.0;
}
// Every issue stores a record; the store grows with the iterations, as it does in use.
BENCHMARK(BM_Hs256CreateValidate)->Iterations(20000);

void BM_OpaqueValidate(benchmark::State& state) {
  TokenManager manager(TokenConfig::hs256(std::string(32, 's')));
  TokenClaims claims{"svc", {}, std::nullopt, std::nullopt, {}};
  std::string last;
  // Only the token issued last is validated; the others are there to fill the manager to the size
  // under test.
  for (int64_t i = 0; i < state.range(0); ++i) last = manager.create_opaque(claims, {})->value;
  for (auto _ : state) benchmark::DoNotOptimize(manager.validate(last));
  state.SetItemsProcessed(state.iterations());
}
// Runs with 10, 100, 1,000 and 10,000 tokens.
BENCHMARK(BM_OpaqueValidate)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMicrosecond);

void BM_RbacDeepHierarchy(benchmark::State& state) {
  std::vector<Role> roles;
  for (int i = 0; i < 1000; ++i) {
    Role r = Role::create(fmt::format("role{}", i)).with_permission(Permission::create(fmt::format("res{}", i), "read"));
    // Links role0 to role1 and so on up to role999, which inherits nothing. The user holds only
    // role0 and the check asks for res999, so the grant lies 999 links away, at the far end of the
    // chain.
    if (i + 1 < 1000) r = std::move(r).inherit(fmt::format("role{}", i + 1));
    roles.push_back(std::move(r));
  }
  RbacEvaluator evaluator(std::move(roles));
  User user = User::create("u").with_role("role0");
  for (auto _ : state) benchmark::DoNotOptimize(evaluator.check_permission(user, "res999", "read"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RbacDeepHierarchy)->Unit(benchmark::kMicrosecond);

void BM_AbacEvaluate(benchmark::State& state) {
  std::vector<AbacPolicy> policies;
  for (int i = 0; i < 50; ++i) {
    AbacPolicy p;
    p.id = fmt::format("p{}", i);
    p.effect = AbacEffect::Allow;
    p.action = "read";
    p.subject_conditions.push_back(AbacCondition{"dept", AbacOperator::Equals, core::Value(fmt::format("dept{}", i))});
    p.environment_conditions.push_back(AbacCondition{"ip", AbacOperator::RegexMatch, core::Value("^10\\.")});
    policies.push_back(std::move(p));
  }
  AbacEvaluator evaluator(std::move(policies), CombiningStrategy::DenyOverride);
  core::ValueMap subject{{"dept", core::Value("dept49")}, {"level", core::Value(5)}};
  core::ValueMap resource{{"kind", core::Value("doc")}};
  core::ValueMap env{{"ip", core::Value("10.1.2.3")}};
  for (auto _ : state) benchmark::DoNotOptimize(evaluator.evaluate(subject, resource, "read", env));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AbacEvaluate);

}  // namespace
