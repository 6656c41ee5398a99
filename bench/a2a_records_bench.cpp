// Reading and writing 10,000 A2A tasks as JSON text, against @a2a-js/sdk (JSON.parse with
// Task.fromJSON, Task.toJSON with JSON.stringify) measured in the same run; rates in tasks
// per second, ratio ours over the peer's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "a2a/records_json.h"
#include "python_peer.h"

namespace {

using namespace rudivir;

constexpr std::size_t kTasks = 10000;

// The same template as the peer's a2a_records_sdk.mjs.
std::string task(std::size_t i) {
  const std::string n = std::to_string(i);
  const std::string ctx = std::to_string(i % 97);
  std::string t = R"({"id":"task-)" + n + R"(","contextId":"ctx-)" + ctx + R"(","kind":"task",)";
  t += R"("status":{"state":"TASK_STATE_COMPLETED","timestamp":"2024-05-01T12:00:00.5+02:00",)";
  t += R"("message":{"messageId":"s-)" + n + R"(","role":"ROLE_AGENT","parts":[{"text":"done )" + n + R"("}]}},)";
  t += R"("artifacts":[{"artifactId":"a-)" + n + R"(","name":"result","parts":[{"text":"answer )" + n + R"("},)";
  t += R"({"data":{"score":)" + n + R"(,"labels":["x","y"]},"mediaType":"application/json"}]}],)";
  t += R"("history":[{"messageId":"u-)" + n + R"(","role":"ROLE_USER","parts":[{"text":"question )" + n +
       R"("}],"contextId":"ctx-)" + ctx + R"("},)";
  t += R"({"messageId":"s-)" + n + R"(","role":"ROLE_AGENT","parts":[{"text":"done )" + n + R"("}]}],)";
  t += R"("metadata":{"attempt":1,"tenant":"t-)" + std::to_string(i % 7) + R"("}})";
  return t;
}

const std::string& tasks_text() {
  static const std::string text = [] {
    std::string out = "[";
    for (std::size_t i = 0; i < kTasks; ++i) {
      if (i) out += ',';
      out += task(i);
    }
    out += ']';
    return out;
  }();
  return text;
}

const std::map<std::string, double>& sdk_rates() {
  static const std::map<std::string, double> rates = bench::node_peer_rates("a2a_records_sdk.mjs");
  return rates;
}

void BM_ReadTasks(benchmark::State& state) {
  const std::string& text = tasks_text();
  const auto& peer = sdk_rates();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto tasks = a2a::from_json<std::vector<a2a::Task>>(text);
    if (!tasks) state.SkipWithError(tasks.error().to_string().c_str());
    benchmark::DoNotOptimize(tasks);
  }
  bench::report_rates(state, start, static_cast<double>(state.iterations() * kTasks), peer, "read", "sdk_read");
}
BENCHMARK(BM_ReadTasks)->Unit(benchmark::kMillisecond);

void BM_WriteTasks(benchmark::State& state) {
  const auto tasks = *a2a::from_json<std::vector<a2a::Task>>(tasks_text());
  const auto& peer = sdk_rates();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string out = a2a::to_json(tasks);
    benchmark::DoNotOptimize(out);
  }
  bench::report_rates(state, start, static_cast<double>(state.iterations() * kTasks), peer, "write", "sdk_write");
}
BENCHMARK(BM_WriteTasks)->Unit(benchmark::kMillisecond);

}  // namespace
