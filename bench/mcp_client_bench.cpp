// Our MCP client against the npm MCP SDK's Client, and our event-stream parser against
// npm eventsource-parser, each pair in the same run.
//
// Client: both talk to our stdio MCP server (ping, and `tools/call` of "echo" with 1 KB
// and 1 MB of text; 1 and 16 calls in flight, ours as threads and as coroutines on one
// loop); counters give calls per second of each and their ratio (target: at least 2). Parser: a 100 MB event stream fed in chunks of
// 1 B (its first 4 MB), 64 B, 4 KiB and 64 KiB; counters give MB/s of each (the fastest
// of three passes on both sides) and the ratio (target: at least 3).
//
//   build/bench/mcp_client_bench   (RUDIVIR_MCP_STDIO_SERVER overrides the server path)
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <sys/resource.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/json.h"
#include "core/json_text.h"
#include "mcp/client/drive_call.h"
#include "mcp/client/session.h"
#include "mcp/transport/sse_frame.h"
#include "mcp/transport/http.h"
#include "mcp/transport/stdio.h"
#include "orlan_bench_servers.h"

namespace {

using namespace rudivir;

std::string server_path() {
  if (const char* p = std::getenv("RUDIVIR_MCP_STDIO_SERVER")) return p;
  return std::string(RUDIVIR_SOURCE_DIR) + "/build/src/mcp/mcp_stdio_test_server";
}

std::string node_env() { return "RUDIVIR_TESTS_DIR=" + std::string(RUDIVIR_SOURCE_DIR) + "/tests "; }

// The number the peer printed under `key`, 0 when it failed. RUDIVIR_MCP_BENCH_NO_PEER=1
// skips the peers (for profiling our side alone).
double run_peer(const std::string& command, const char* key) {
  if (const char* skip = std::getenv("RUDIVIR_MCP_BENCH_NO_PEER"); skip != nullptr && std::string_view(skip) == "1") {
    return 0;
  }
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  auto json = core::read_json_value_map(out);
  if (!json || json->get(key) == nullptr) return 0;
  return json->get(key)->as_float().value_or(0);
}

// CPU time of this process so far, every thread.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Calls per second of our client on one workload over `transport`.
double ours_over(mcp::McpTransport transport, bool ping, std::size_t text_bytes, int calls, int inflight) {
  mcp::McpClientSession session(std::move(transport), mcp::RequestTimeout::from_millis(60'000));
  auto& host = core::async::ThreadPoolHost::shared();
  if (!core::async::block_on(host, session.initialize())) return 0;
  const core::JsonText args =
      core::JsonText::of(core::Value(core::ValueMap{{"text", core::Value(std::string(text_bytes, 'x'))}}));
  std::atomic<int> left{calls};
  std::atomic<int> failed{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> lanes;
  for (int i = 0; i < inflight; ++i) {
    lanes.emplace_back([&] {
      while (left.fetch_sub(1) > 0) {
        auto done = ping ? mcp::drive_call_here(session.ping()) : mcp::drive_call_here(session.call_tool("echo", args));
        if (!done || !*done) failed.fetch_add(1);
      }
    });
  }
  for (auto& lane : lanes) lane.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return failed.load() == 0 ? calls / seconds : 0;
}

// One lane of calls on the loop it runs on, until `left` runs out.
boost::asio::awaitable<void> lane(const mcp::McpClientSession& session, bool ping, const core::JsonText& args,
                                  int& left, int& failed) {
  while (left > 0) {
    --left;
    if (ping) {
      auto calling = session.ping();
      auto done = co_await std::move(calling);
      if (!done) ++failed;
    } else {
      auto calling = session.call_tool("echo", args);
      auto done = co_await std::move(calling);
      if (!done) ++failed;
    }
  }
}

// `inflight` lanes as coroutines on one loop, as the SDK's lanes are promises on one.
boost::asio::awaitable<void> lanes(const mcp::McpClientSession& session, bool ping, const core::JsonText& args,
                                   int& left, int& failed, int inflight) {
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, lane(session, ping, args, left, failed), boost::asio::deferred));
  std::vector<Op> ops;
  for (int i = 0; i < inflight; ++i) {
    ops.push_back(boost::asio::co_spawn(executor, lane(session, ping, args, left, failed), boost::asio::deferred));
  }
  auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
  auto all = group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::deferred);
  (void)co_await std::move(all);
}

// Calls per second of our client with `inflight` coroutine lanes on one caller's loop.
double ours_on_one_loop(mcp::McpTransport transport, bool ping, std::size_t text_bytes, int calls, int inflight) {
  mcp::McpClientSession session(std::move(transport), mcp::RequestTimeout::from_millis(60'000));
  if (!core::async::drive_here(session.initialize())) return 0;
  const core::JsonText args =
      core::JsonText::of(core::Value(core::ValueMap{{"text", core::Value(std::string(text_bytes, 'x'))}}));
  int left = calls;
  int failed = 0;
  const auto started = std::chrono::steady_clock::now();
  if (!core::async::drive_here(lanes(session, ping, args, left, failed, inflight))) return 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return failed == 0 ? calls / seconds : 0;
}

std::expected<std::shared_ptr<mcp::StdioTransport>, mcp::McpError> spawn_server() {
  return mcp::StdioTransport::spawn(mcp::CommandValidator::allow_arbitrary(), server_path(), {},
                                    core::async::ThreadPoolHost::shared().executor());
}

double ours(bool ping, std::size_t text_bytes, int calls, int inflight) {
  auto transport = spawn_server();
  if (!transport) return 0;
  return ours_over(*transport, ping, text_bytes, calls, inflight);
}

// One workload on our client (`ours_run(ping, text_bytes, calls, inflight)` gives its
// calls per second) and on the SDK's, in the same run.
template <typename Ours>
void against_sdk_client(benchmark::State& state, Ours ours_run) {
  const bool ping = state.range(0) == 0;
  const auto text_bytes = static_cast<std::size_t>(state.range(0));
  const int inflight = static_cast<int>(state.range(1));
  const int calls = text_bytes >= 1'000'000 ? 200 : 5000;
  double rudivir = 0;
  double sdk = 0;
  double cpu_us = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    rudivir = ours_run(ping, text_bytes, calls, inflight);
    cpu_us = (process_cpu_seconds() - cpu_before) * 1e6 / calls;
    sdk = run_peer(fmt::format("{}node {}/bench/mcp_client_sdk.cjs {} {} {} {} {}", node_env(), RUDIVIR_SOURCE_DIR,
                               server_path(), ping ? "ping" : "call", text_bytes, calls, inflight),
                   "calls_per_second");
  }
  state.counters["rudivir_calls_per_s"] = rudivir;
  state.counters["sdk_calls_per_s"] = sdk;
  state.counters["ratio"] = sdk > 0 ? rudivir / sdk : 0;
  // Our client's own CPU (all its threads, not the server's), a figure that a loaded
  // machine disturbs less than the rates.
  state.counters["rudivir_cpu_us_per_call"] = cpu_us;
}

void BM_ClientAgainstSdkClient(benchmark::State& state) { against_sdk_client(state, ours); }
// range(0): 0 = ping, else the text bytes of one echo call; range(1): calls in flight,
// each on a thread of its own (driving it there).
BENCHMARK(BM_ClientAgainstSdkClient)
    ->ArgsProduct({{0, 1024, 1'048'576}, {1, 16}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same workloads with the calls in flight as coroutines on one thread's loop, the
// form the SDK's lanes take (promises on its one event loop).
void BM_ClientOnOneLoopAgainstSdkClient(benchmark::State& state) {
  against_sdk_client(state, [](bool ping, std::size_t text_bytes, int calls, int inflight) {
    auto transport = spawn_server();
    return transport ? ours_on_one_loop(*transport, ping, text_bytes, calls, inflight) : 0.0;
  });
}
BENCHMARK(BM_ClientOnOneLoopAgainstSdkClient)
    ->ArgsProduct({{0, 1024, 1'048'576}, {16}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The platform serving its MCP endpoint on 127.0.0.1, with an "echo" tool that returns
// its arguments; both clients post to {url}/mcp/message.
orlan::Orlan mount_app() {
  orlan::Orlan app;
  orlan::OrlanConfig c = app.config();
  c.enable_mcp = true;
  c.mcp_allow_absent_origin = true;  // neither client is a browser
  app.set_config(c);
  app.handler({"echo", orlan::value_handler([](core::ValueMap in) -> boost::asio::awaitable<orlan::ValueResult> {
                 co_return core::Value(std::move(in));
               })});
  return app;
}

// RUDIVIR_MCP_SERVE_MOUNT=1: instead of benchmarking, serve the mount, print its URL and
// stop at the end of standard input (the HTTP peer of mcp_python_client_bench.py).
[[maybe_unused]] const bool kServedOnly = [] {
  const char* flag = std::getenv("RUDIVIR_MCP_SERVE_MOUNT");
  if (flag == nullptr || std::string_view(flag) != "1") return false;
  {
    bench::PlatformServer server(mount_app(), 4);
    std::printf("%s\n", server.url("/mcp/message").c_str());
    std::fflush(stdout);
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
  }
  std::_Exit(0);
}();

void BM_ClientOverHttpMountAgainstSdkClient(benchmark::State& state) {
  const bool ping = state.range(0) == 0;
  const auto text_bytes = static_cast<std::size_t>(state.range(0));
  const int inflight = static_cast<int>(state.range(1));
  const int calls = text_bytes >= 1'000'000 ? 100 : 3000;
  bench::PlatformServer server(mount_app(), 4);
  const std::string url = server.url("/mcp/message");
  double rudivir = 0;
  double sdk = 0;
  for (auto _ : state) {
    auto transport = mcp::HttpTransport::trusted(url);
    rudivir = transport ? ours_over(*transport, ping, text_bytes, calls, inflight) : 0;
    sdk = run_peer(fmt::format("{}node {}/bench/mcp_client_sdk.cjs {} {} {} {} {}", node_env(), RUDIVIR_SOURCE_DIR,
                               url, ping ? "ping" : "call", text_bytes, calls, inflight),
                   "calls_per_second");
  }
  state.counters["rudivir_calls_per_s"] = rudivir;
  state.counters["sdk_calls_per_s"] = sdk;
  state.counters["ratio"] = sdk > 0 ? rudivir / sdk : 0;
}
BENCHMARK(BM_ClientOverHttpMountAgainstSdkClient)
    ->ArgsProduct({{0, 1024, 1'048'576}, {1, 16}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 100 MB of `message` events of about 1 KB, written once.
const std::string& stream_file() {
  static const std::string path = [] {
    std::string p = "/tmp/rudivir-mcp-sse-bench.txt";
    std::ofstream out(p, std::ios::binary);
    const std::string payload(960, 'y');
    std::size_t written = 0;
    for (std::uint64_t i = 0; written < 100'000'000; ++i) {
      std::string event = fmt::format("event: message\nid: {}\ndata: {{\"n\":{},\"t\":\"{}\"}}\n\n", i, i, payload);
      if (i % 16 == 0) event = ": keep-alive\n\n" + event;
      out << event;
      written += event.size();
    }
    return p;
  }();
  return path;
}

constexpr int kParserPasses = 3;

void BM_SseParserAgainstEventsourceParser(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::size_t limit = chunk == 1 ? 4'000'000 : 100'000'000;
  std::string bytes;
  {
    std::ifstream in(stream_file(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    bytes.resize(std::min(bytes.size(), limit));
  }
  double rudivir = 0;
  double peer = 0;
  for (auto _ : state) {
    // The fastest of a few passes on each side: on a machine shared with other work a
    // single pass of either is slowed by chance, by up to half.
    double fastest = 0;
    for (int pass = 0; pass < kParserPasses; ++pass) {
      mcp::SseFrameParser parser;
      std::size_t events = 0;
      const auto started = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        auto got = parser.feed(std::string_view(bytes).substr(at, chunk));
        if (got) events += got->size();
      }
      events += parser.finish().size();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      benchmark::DoNotOptimize(events);
      fastest = std::max(fastest, bytes.size() / 1e6 / seconds);
    }
    rudivir = fastest;
    peer = run_peer(fmt::format("{}node {}/bench/mcp_sse_eventsource_parser.mjs {} {} {} {}", node_env(),
                                RUDIVIR_SOURCE_DIR, stream_file(), chunk, limit, kParserPasses),
                    "mb_per_second");
  }
  state.counters["rudivir_mb_per_s"] = rudivir;
  state.counters["eventsource_parser_mb_per_s"] = peer;
  state.counters["ratio"] = peer > 0 ? rudivir / peer : 0;
}
BENCHMARK(BM_SseParserAgainstEventsourceParser)->Arg(1)->Arg(64)->Arg(4096)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
