// Agent-core rates against Python peers measured in the same run
// (bench/morvel_tools_memory_peers.py): structured-output extraction plus schema validation
// against json + re + python3-jsonschema, 10,000 SQLite memory sets and gets against
// Python's sqlite3 with the same SQL, and a parallel run of 1,000 trivial tool calls against
// asyncio.gather. The load average is reported beside every row, since the machine is shared;
// each row gives the mean rate and the fastest iteration's, the peers their fastest round.
//
//   RUDIVIR_BUILD_TARGET=morvel_tools_memory_bench scripts/build -DRUDIVIR_BUILD_BENCH=ON
//   build/bench/morvel_tools_memory_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/json.h"
#include "morvel/persistent_memory.h"
#include "morvel/structured_output.h"
#include "morvel/tool_executor.h"
#include "python_peer.h"

namespace rudivir::morvel {
namespace {

using core::Value;
using core::ValueMap;

// A model answer: a sentence, a fenced JSON object of a dozen members with nested arrays
// and objects, and a closing sentence.
std::string make_response() {
  std::string items;
  for (int i = 0; i < 8; ++i) {
    if (i) items += ",";
    items += R"({"id":)" + std::to_string(i) + R"(,"label":"item number )" + std::to_string(i) +
             R"(","score":0.)" + std::to_string(i + 1) + R"(,"tags":["a","b"]})";
  }
  return "Sure, here is the record you asked for:\n\n```json\n"
         R"({"name":"Ada Lovelace","age":36,"active":true,"email":"ada@example.org",)"
         R"("address":{"street":"12 St James's Square","city":"London","zip":"SW1Y"},)"
         R"("tags":["math","engines","poetry"],"items":[)" +
         items +
         R"(],"notes":"She wrote the first program, {with braces} and [brackets] in text."})"
         "\n```\n\nLet me know if you need anything else.";
}

constexpr std::string_view kSchema = R"({"type":"object","required":["name","age","address","items"],
"properties":{"name":{"type":"string"},"age":{"type":"integer"},"active":{"type":"boolean"},
"email":{"type":"string"},"address":{"type":"object","required":["city"],"properties":{
"street":{"type":"string"},"city":{"type":"string"},"zip":{"type":"string"}}},
"tags":{"type":"array","items":{"type":"string"}},
"items":{"type":"array","items":{"type":"object","required":["id","label"],"properties":{
"id":{"type":"integer"},"label":{"type":"string"},"score":{"type":"number"},
"tags":{"type":"array","items":{"type":"string"}}}}},"notes":{"type":"string"}}})";

const std::string kResponse = make_response();
const Value kSchemaValue = *core::read_json_value(kSchema);

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tools_memory_bench_XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

std::string make_memory_dir() {
  std::string pattern = "/dev/shm/tools_memory_bench_XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  return make_temp_dir() + "/memory";
}

// On disk: every commit waits for the journal's sync.
const std::string& temp_dir() {
  static const std::string dir = make_temp_dir();
  return dir;
}

// Memory-backed where the machine has one, so the rows measure the statements, not the disk.
const std::string& memory_dir() {
  static const std::string dir = [] {
    std::string made = make_memory_dir();
    std::filesystem::create_directories(made);
    return made;
  }();
  return dir;
}

std::map<std::string, double>& peer() {
  static std::map<std::string, double> rates;
  return rates;
}

void run_peers() {
  const std::string response_file = temp_dir() + "/response.txt";
  const std::string schema_file = temp_dir() + "/schema.json";
  std::ofstream(response_file) << kResponse;
  std::ofstream(schema_file) << kSchema;
  peer() = bench::peer_rates_from(bench::run_command("/usr/bin/python3 '" RUDIVIR_BENCH_DIR
                                                     "/morvel_tools_memory_peers.py' '" +
                                                     response_file + "' '" + schema_file + "' '" + memory_dir() + "' '" +
                                                     temp_dir() + "'"));
}

// Times the measured part of each iteration: the mean rate over all of them and the rate of
// the fastest, as the peers report their fastest round (on a shared machine the mean
// measures the neighbours as much as the code).
class Timed {
 public:
  void start() { begun_ = std::chrono::steady_clock::now(); }
  void stop() {
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
    total_ += took;
    ++count_;
    if (took < best_) best_ = took;
  }
  // Counters per_s and best_per_s (units per second), peer_per_s, ratio and best_ratio.
  void report(benchmark::State& state, double units_per_iteration, double peer_rate) const {
    const double mean = units_per_iteration * static_cast<double>(count_) / total_;
    const double best = units_per_iteration / best_;
    state.counters["per_s"] = mean;
    state.counters["best_per_s"] = best;
    state.counters["peer_per_s"] = peer_rate;
    state.counters["ratio"] = peer_rate > 0 ? mean / peer_rate : 0.0;
    state.counters["best_ratio"] = peer_rate > 0 ? best / peer_rate : 0.0;
  }

 private:
  std::chrono::steady_clock::time_point begun_;
  double total_ = 0;
  std::size_t count_ = 0;
  double best_ = 1e300;
};

void report_load(benchmark::State& state) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) state.counters["load1"] = load[0];
}

void extract_validate(benchmark::State& state) {
  Timed timed;
  for (auto _ : state) {
    timed.start();
    auto value = parse_structured_output(kResponse, kSchemaValue);
    timed.stop();
    if (!value) state.SkipWithError("the response did not validate");
    benchmark::DoNotOptimize(value);
  }
  timed.report(state, 1, bench::peer_rate(peer(), "extract_validate"));
  report_load(state);
}

void sqlite_set_get(benchmark::State& state) {
  const bool on_disk = state.range(0) != 0;
  auto backend = SqliteBackend::open((on_disk ? temp_dir() : memory_dir()) + "/ours.db");
  if (!backend) {
    state.SkipWithError(backend.error().message().c_str());
    return;
  }
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) keys.push_back("key-" + std::to_string(i));
  Timed timed;
  for (auto _ : state) {
    timed.start();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      Value value(ValueMap{{"n", static_cast<std::int64_t>(i)}, {"text", "value of the memory entry"}, {"ok", true}});
      if (!(*backend)->set(keys[i], std::move(value))) state.SkipWithError("set failed");
    }
    for (const auto& key : keys) {
      auto got = (*backend)->get(key);
      if (!got || !*got) state.SkipWithError("get failed");
      benchmark::DoNotOptimize(got);
    }
    timed.stop();
  }
  timed.report(state, 20000, bench::peer_rate(peer(), on_disk ? "sqlite_set_get_disk" : "sqlite_set_get"));
  report_load(state);
}

ToolExecutor make_executor() {
  auto registry = std::make_shared<ToolRegistry>();
  registry->insert(std::make_shared<ToolDef>(ToolDef{
      "echo", "answers its arguments", {}, [](ValueMap arguments) -> boost::asio::awaitable<std::expected<Value, MorvelError>> {
        co_return Value(std::move(arguments));
      }}));
  return ToolExecutor(std::move(registry));
}

std::vector<ToolCallRequest> make_calls() {
  std::vector<ToolCallRequest> calls;
  for (int i = 0; i < 1000; ++i) {
    calls.push_back({"call-" + std::to_string(i), "echo", Value(ValueMap{{"n", i}})});
  }
  return calls;
}

// On the calling thread, as asyncio runs its loop; and on a pool of four threads.
void parallel_tools(benchmark::State& state) {
  const ToolExecutor executor = make_executor();
  const std::vector<ToolCallRequest> calls = make_calls();
  core::async::ThreadPoolHost host("bench-tools", 4);
  const bool on_pool = state.range(0) != 0;
  Timed timed;
  for (auto _ : state) {
    // The executor takes the calls over; the copy it is handed is made outside the timing,
    // as the peer hands its coroutines references.
    state.PauseTiming();
    std::vector<ToolCallRequest> batch = calls;
    state.ResumeTiming();
    timed.start();
    auto results = on_pool ? core::async::block_on(host, executor.execute_parallel(std::move(batch)))
                           : core::async::drive_here(executor.execute_parallel(std::move(batch)));
    timed.stop();
    if (!results || results->size() != 1000) state.SkipWithError("results missing");
    benchmark::DoNotOptimize(results);
  }
  timed.report(state, 1000, bench::peer_rate(peer(), "parallel_tools"));
  report_load(state);
}

}  // namespace
}  // namespace rudivir::morvel

int main(int argc, char** argv) {
  using namespace rudivir::morvel;
  // RUDIVIR_BENCH_NO_PEERS=1 leaves the peers out, for profiling our side alone.
  if (std::getenv("RUDIVIR_BENCH_NO_PEERS") == nullptr) run_peers();
  if (peer().empty()) std::fprintf(stderr, "the Python peers did not run; peer columns read 0\n");
  benchmark::RegisterBenchmark("extract_validate/fenced_object", extract_validate);
  benchmark::RegisterBenchmark("sqlite_memory/set_get_10000_memory_fs", sqlite_set_get)
      ->Arg(0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sqlite_memory/set_get_10000_disk", sqlite_set_get)->Arg(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("execute_parallel/1000_tools_this_thread", parallel_tools)->Arg(0);
  benchmark::RegisterBenchmark("execute_parallel/1000_tools_pool4", parallel_tools)->Arg(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(temp_dir());
  std::filesystem::remove_all(memory_dir());
  return 0;
}
