// The A2A client calling GetTask on our service mounted on 127.0.0.1, one call at a
// time and 16 in flight, against the @a2a-js/sdk client (a2a_client_sdk.mjs) making the
// same calls on the same server in the same run. Counters: calls per second of each
// side and the ratio (ours / the SDK's).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "a2a/client.h"
#include "a2a/records_json.h"
#include "a2a_mount_server.h"
#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "python_peer.h"

namespace {

using namespace rudivir;

// Times GetTask calls made by the C++ client against a server running in the same process. A Setup
// built on first use starts the server, creates the client and stores one task, which both
// benchmarks then fetch by id. The SDK's rates come from a node child process that is given the
// same server address, task id and call count, and they are kept for the life of the process.
// report puts both rates and their ratio in the counters.
constexpr int kCalls = 2000;

// Members initialise in declaration order, and both make_client and rpc read server.base(), so
// server must stay first.
struct Setup {
  bench::OurServer server;
  a2a::A2aClient client = make_client();
  std::string rpc = server.base() + "/a2a/rpc";
  std::string task_id;

  Setup() {
    a2a::Message m;
    m.message_id = "bench-task";
    m.role = a2a::Role::User;
    m.parts.push_back(a2a::Part{a2a::TextContent{"task one"}, {}, {}, {}});
    // The text starts with "task", so the echo executor answers with a completed task rather than
    // a message. If the call or the parse fails, task_id stays empty.
    auto sent = core::async::block_on(core::async::ThreadPoolHost::shared(), client.send_message(rpc, m));
    if (sent && *sent) {
      auto task = a2a::from_value<a2a::Task>(**sent);
      if (task) task_id = task->id;
    }
  }
  a2a::A2aClient make_client() const {
    a2a::ClientOptions o;
    o.allow_private_card_endpoints = true;
    o.transport.allow_private_network = true;
    return a2a::A2aClient::create(server.base(), o).value();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The SDK client's rates, measured once.
const std::map<std::string, double>& sdk_rates() {
  static const std::map<std::string, double> rates = [] {
    const std::string dir = RUDIVIR_BENCH_DIR;
    char path[] = "/tmp/a2a-client-bench-XXXXXX";
    // mkstemp rewrites the X's in path, hence the writable array. On failure the map is empty and
    // report leaves out the SDK counters.
    const int fd = ::mkstemp(path);
    std::map<std::string, double> out;
    if (fd < 0) return out;
    ::close(fd);
    {
      std::ofstream f(path);
      f << R"({"base":")" << setup().server.base() << R"(","id":")" << setup().task_id << R"(","calls":)" << kCalls
        << "}";
    }
    const std::string cmd = "RUDIVIR_TESTS_DIR='" + dir + "/../tests' node '" + dir + "/a2a_client_sdk.mjs' < " + path;
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) text += buf;
      ::pclose(p);
    }
    ::unlink(path);
    return bench::peer_rates_from(text);
  }();
  return rates;
}

void report(benchmark::State& state, double ours, const char* key) {
  state.counters["ours_calls_per_s"] = ours;
  auto it = sdk_rates().find(key);
  if (it != sdk_rates().end() && it->second > 0) {
    state.counters["sdk_calls_per_s"] = it->second;
    state.counters["ratio"] = ours / it->second;
  }
}

void BM_GetTaskSequential(benchmark::State& state) {
  // Fetching the SDK rates before the loop keeps the node run out of the timed calls.
  Setup& s = setup();
  (void)sdk_rates();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto got = core::async::drive_here(s.client.get_task(s.rpc, s.task_id));
      if (!got || !*got) state.SkipWithError("GetTask failed");
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, kCalls / secs, "sequential");
  }
}

void BM_GetTask16InFlight(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Each batch of 16 finishes before the next starts. 2000 / 16 is exactly 125 batches; a kCalls
    // of 2001 would make 2016 calls while the rate counted 2001.
    for (int done = 0; done < kCalls; done += 16) {
      std::vector<std::future<std::expected<a2a::Task, a2a::A2aError>>> flights;
      for (int i = 0; i < 16; ++i) {
        auto call = s.client.get_task(s.rpc, s.task_id);
        // The call runs on the shared pool, and the future carries its result or exception back to
        // get().
        flights.push_back(boost::asio::co_spawn(core::async::ThreadPoolHost::shared().executor(), std::move(call),
                                                boost::asio::use_future));
      }
      for (auto& f : flights)
        if (!f.get()) state.SkipWithError("GetTask failed");
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, kCalls / secs, "inflight16");
  }
}

BENCHMARK(BM_GetTaskSequential)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_GetTask16InFlight)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
