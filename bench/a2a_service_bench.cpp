// The A2A JSON-RPC service over HTTP, measured with wrk at 1, 16 and 64 connections against
// the @a2a-js/sdk server (a2a_service_sdk.mjs: DefaultRequestHandler, InMemoryTaskStore,
// express) with the same echo executor, in the same run. Rows: SendMessage answered by a
// message, SendMessage creating a task, GetTask, ListTasks (pageSize 50 of 10,000 tasks),
// and the agent card with and without a matching If-None-Match. Counters: requests per
// second and p99 latency of each side, the ratio of the request rates (ours / peer's), and
// our server's CPU time per request.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "a2a/endpoint.h"
#include "a2a_mount_server.h"
#include "core/async/block_on.h"
#include "core/async/channel.h"
#include "core/async/executor_host.h"
#include "python_peer.h"

namespace {

using namespace rudivir;
using rudivir::bench::OurServer;

// The SDK server as a child process, stopped at exit.
class PeerServer {
 public:
  PeerServer() {
    const std::string dir = RUDIVIR_BENCH_DIR;
    const std::string cmd = "RUDIVIR_TESTS_DIR='" + dir + "/../tests' exec node '" + dir + "/a2a_service_sdk.mjs' 2>/dev/null";
    // The shell prints its own pid and then execs node, which keeps that pid. The first line read
    // is therefore the number of the server itself, and the signal in the destructor reaches node
    // rather than a shell around it.
    pipe_ = ::popen(("echo $$; " + cmd).c_str(), "r");
    char line[256];
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) pid_ = std::atoi(line);
    // This read blocks until the child prints its second line, so the port is known when the
    // constructor returns. If the child ends first, port_ stays 0 and up() is false.
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) {
      const std::string s(line);
      // 7 is the length of "port": with its quotes and colon; atoi stops at the first non-digit,
      // so {"port":4123} gives 4123.
      if (auto at = s.find("\"port\":"); at != std::string::npos) port_ = static_cast<std::uint16_t>(std::atoi(s.c_str() + at + 7));
    }
  }
  ~PeerServer() {
    // The signal must come before pclose, which waits for the child to exit. The test on pid_
    // matters because kill with pid 0 would signal this process's own group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  bool up() const { return port_ != 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  std::uint16_t port_ = 0;
};

// Stores 10,000 tasks through SendMessage; prints the id of the first one.
std::string preload(const std::string& rpc) {
  // The texts start with "task", which makes the echo executor create tasks. The id is read from
  // either result shape, a task wrapped under "task" or a bare one.
  const std::string script = R"PY(
import json, sys, requests
s = requests.Session()
h = {"A2A-Version": "1.0", "Content-Type": "application/json"}
first = None
for i in range(10000):
    body = {"jsonrpc": "2.0", "id": i, "method": "SendMessage",
            "params": {"message": {"messageId": f"pre-{i}", "role": "ROLE_USER", "parts": [{"text": f"task {i}"}]}}}
    r = s.post(sys.argv[1], data=json.dumps(body), headers=h).json()["result"]
    if first is None:
        first = (r.get("task") or r)["id"]
print(first)
)PY";
  char path[] = "/tmp/a2a-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream f(path);
    f << script;
  }
  // The stream above is closed by its scope, so the script is fully on disk before python opens
  // it. The printed id ends in a newline, which is stripped below because the id goes into a JSON
  // body.
  std::string out = bench::run_command("/usr/bin/python3 " + std::string(path) + " " + rpc);
  ::unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string etag_of(const std::string& url) {
  // The headers go to standard output and the body is thrown away, so the text holds header lines
  // only.
  const std::string headers = bench::run_command("curl -s -D - -o /dev/null " + url);
  for (std::size_t at = 0; at < headers.size();) {
    std::size_t end = headers.find("\r\n", at);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(at, end - at);
    // Header names are matched without regard to case, but the value is cut from the original line
    // because entity tags are case-sensitive. ETag: "Ab1" yields "Ab1" with its quotes, as
    // If-None-Match needs it.
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("etag:")) {
      std::string v = line.substr(5);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    at = end + 2;
  }
  return {};
}

struct Side {
  std::string base;
  std::string first_task;
  std::string etag;
};

struct Servers {
  OurServer ours;
  PeerServer peer;
  Side our_side, peer_side;
  Servers() {
    // Braced initialisers are evaluated left to right, so the 10,000 tasks are stored before the
    // tag is fetched. Both servers stay up for the whole run.
    our_side = {ours.base(), preload(ours.base() + "/a2a/rpc"), etag_of(ours.base() + "/.well-known/agent-card.json")};
    if (peer.up()) {
      peer_side = {peer.base(), preload(peer.base() + "/a2a/rpc"), etag_of(peer.base() + "/.well-known/agent-card.json")};
    }
  }
};

Servers& servers() {
  // The first use pays for starting and filling both servers; later rows reuse the same stores.
  static Servers s;
  return s;
}

enum class Row { SendMessage, SendTask, GetTask, ListTasks, Card, CardNotModified };

// Quotes a string for a Lua script: a"b becomes "a\"b". Only quotes and backslashes are escaped,
// so the input must hold no raw newline.
std::string lua_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The wrk script of a row against one side.
std::string script_for(Row row, const Side& side) {
  std::string s = "wrk.headers[\"A2A-Version\"] = \"1.0\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
  // The body is fixed in the script, so wrk sends identical bytes in each request of these rows.
  auto rpc = [&](const std::string& body) { s += "wrk.method = \"POST\"\nwrk.body = " + lua_string(body) + "\n"; };
  switch (row) {
    case Row::SendMessage:
      // "hello" does not start with "task", so the executor answers with a message and creates no
      // task.
      rpc(R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"m1","role":"ROLE_USER","parts":[{"text":"hello"}]}}})");
      break;
    case Row::SendTask:
      // A fresh message id per request, so each call creates its own task.
      s += "wrk.method = \"POST\"\ncounter = 0\nrequest = function()\n  counter = counter + 1\n"
           "  local body = '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"SendMessage\",\"params\":{\"message\":{\"messageId\":\"b-' "
           ".. tostring(counter) .. '-' .. tostring(math.random(1, 1000000000)) .. '\",\"role\":\"ROLE_USER\",\"parts\":[{\"text\":\"task\"}]}}}'\n"
           "  return wrk.format(nil, nil, nil, body)\nend\n";
      break;
    case Row::GetTask:
      rpc(R"({"jsonrpc":"2.0","id":1,"method":"GetTask","params":{"id":")" + side.first_task + R"("}})");
      break;
    case Row::ListTasks: rpc(R"({"jsonrpc":"2.0","id":1,"method":"ListTasks","params":{"pageSize":50}})"); break;
    case Row::Card: s += "wrk.method = \"GET\"\n"; break;
    // The tag carries its own quotes, so it has to pass through lua_string to stay a valid Lua
    // literal.
    case Row::CardNotModified: s += "wrk.method = \"GET\"\nwrk.headers[\"If-None-Match\"] = " + lua_string(side.etag) + "\n"; break;
  }
  return s;
}

struct Measured {
  double rps = 0;
  double p99_us = 0;
};

double to_us(const std::string& value) {
  const double n = std::atof(value.c_str());
  // "us" and "ms" also end in "s", so they must be tested before the bare "s". "1.50ms" gives 1500
  // and "2.00s" gives 2,000,000.
  if (value.ends_with("us")) return n;
  if (value.ends_with("ms")) return n * 1000;
  if (value.ends_with("s")) return n * 1e6;
  return n;
}

// Used both as wrk's duration and to turn a rate back into a request count, so the two cannot
// drift apart.
constexpr int kWrkSeconds = 3;

// User and system CPU time of this process so far.
double process_cpu_us() {
  // RUSAGE_SELF adds up all threads of this process but leaves out its children, so wrk's own CPU
  // time is not counted.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

Measured run_wrk(Row row, const Side& side, int connections) {
  char path[] = "/tmp/a2a-wrk-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream f(path);
    f << script_for(row, side);
  }
  const bool card = row == Row::Card || row == Row::CardNotModified;
  const std::string url = side.base + (card ? "/.well-known/agent-card.json" : "/a2a/rpc");
  // wrk refuses more threads than connections, so 1 connection gets 1 thread, while 16 and 64 get
  // 4.
  const int threads = std::min(connections, 4);
  const std::string out = bench::run_command("wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                                             " -d" + std::to_string(kWrkSeconds) + "s --latency -s " + path + " " + url + " 2>&1");
  ::unlink(path);
  Measured m;
  // 13 is the length of "Requests/sec:", and atof skips the spaces after it. When wrk fails, the
  // label is missing and the rate stays 0.
  if (auto at = out.find("Requests/sec:"); at != std::string::npos) m.rps = std::atof(out.c_str() + at + 13);
  if (auto at = out.find(" 99%"); at != std::string::npos) {
    // From a line such as "  99%  1.20ms" this takes the text between the spaces and the line end,
    // "1.20ms", which becomes 1200.
    std::size_t from = out.find_first_not_of(' ', at + 4);
    std::size_t to = out.find_first_of(" \n", from);
    m.p99_us = to_us(out.substr(from, to - from));
  }
  return m;
}

void BM_Service(benchmark::State& state, Row row) {
  Servers& s = servers();
  const int connections = static_cast<int>(state.range(0));
  Measured ours, peer;
  double cpu_us_per_request = 0;
  for (auto _ : state) {
    // This process serves our side only, so its CPU time is the server's.
    const double cpu_before = process_cpu_us();
    ours = run_wrk(row, s.our_side, connections);
    const double cpu = process_cpu_us() - cpu_before;
    // The request count is estimated from the rate: 10,000 requests per second for 3 seconds using
    // 1,500,000 us of CPU gives 50 us each. A failed run leaves the figure at 0.
    if (ours.rps > 0) cpu_us_per_request = cpu / (ours.rps * kWrkSeconds);
    // The peer runs after our side has finished, so the two loads do not compete for the
    // processor.
    if (s.peer.up()) peer = run_wrk(row, s.peer_side, connections);
  }
  state.counters["rps"] = ours.rps;
  state.counters["cpu_us_per_req"] = cpu_us_per_request;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["peer_rps"] = peer.rps;
  state.counters["peer_p99_us"] = peer.p99_us;
  state.counters["ratio"] = peer.rps > 0 ? ours.rps / peer.rps : 0;
}

// Defines a named function for a row and registers it at 1, 16 and 64 connections, which
// BM_Service reads from state.range(0). One iteration is enough, since each already lasts
// kWrkSeconds per side.
#define A2A_ROW(NAME, ROW)                                                                                   \
  void NAME(benchmark::State& state) { BM_Service(state, ROW); }                                             \
  BENCHMARK(NAME)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)

// Benchmarks run in registration order, so the row that adds tasks comes last and the GetTask and
// ListTasks rows see just the preloaded ones.
A2A_ROW(BM_CardGet, Row::Card);
A2A_ROW(BM_CardNotModified, Row::CardNotModified);
A2A_ROW(BM_GetTask, Row::GetTask);
A2A_ROW(BM_ListTasks50Of10000, Row::ListTasks);
A2A_ROW(BM_SendMessageAnsweredByMessage, Row::SendMessage);
A2A_ROW(BM_SendMessageCreatingTask, Row::SendTask);

// The service's own cost per call, without HTTP: handle_jsonrpc_request driven on this
// thread, over a store of 10,000 tasks.
struct InProcess {
  std::shared_ptr<a2a::A2aServiceCore> service = std::make_shared<a2a::A2aServiceCore>(
      a2a::base_agent_card("echo", "says it back", {}), "http://127.0.0.1:1/a2a/rpc", std::make_shared<bench::EchoExecutor>());
  a2a::HeaderList headers{{"A2A-Version", "1.0"}, {"Content-Type", "application/json"}};
  std::string first_task = "task-pre-0";  // the echo executor's id for message "pre-0"
  InProcess() {
    // Filled through the same call path that is measured later; the text "task" makes each message
    // store one task.
    for (int i = 0; i < 10000; ++i) {
      call(R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"pre-)" +
           std::to_string(i) + R"(","role":"ROLE_USER","parts":[{"text":"task"}]}}})");
    }
  }
  std::string call(const std::string& body) {
    // The coroutine is driven to its end on the calling thread, so no thread hand-over enters the
    // figures. A missing answer or body becomes an empty string.
    auto answer = core::async::drive_here(a2a::handle_jsonrpc_request(service, headers, body));
    return answer && answer->body ? *answer->body : std::string();
  }
};

InProcess& in_process() {
  static InProcess p;
  return p;
}

void BM_InProcessGetTask(benchmark::State& state) {
  InProcess& p = in_process();
  // Built outside the loop so that only the call is timed.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"GetTask","params":{"id":")" + p.first_task + R"("}})";
  for (auto _ : state) benchmark::DoNotOptimize(p.call(body));
}
BENCHMARK(BM_InProcessGetTask);

void BM_InProcessListTasks50Of10000(benchmark::State& state) {
  InProcess& p = in_process();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ListTasks","params":{"pageSize":50}})";
  for (auto _ : state) benchmark::DoNotOptimize(p.call(body));
}
BENCHMARK(BM_InProcessListTasks50Of10000);

void BM_InProcessSendMessageCreatingTask(benchmark::State& state) {
  InProcess& p = in_process();
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Ids start with "b-", so they cannot clash with the preloaded "pre-" ones. The body is built
    // inside the loop and counts in the time, and the store grows as the loop runs.
    benchmark::DoNotOptimize(p.call(R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"b-)" +
                                    std::to_string(n++) + R"(","role":"ROLE_USER","parts":[{"text":"task"}]}}})"));
  }
}
BENCHMARK(BM_InProcessSendMessageCreatingTask);

void BM_InProcessSendMessageAnsweredByMessage(benchmark::State& state) {
  InProcess& p = in_process();
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"m1","role":"ROLE_USER","parts":[{"text":"hello"}]}}})";
  for (auto _ : state) benchmark::DoNotOptimize(p.call(body));
}
BENCHMARK(BM_InProcessSendMessageAnsweredByMessage);

}  // namespace
