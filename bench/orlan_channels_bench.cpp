// The service channels against Python peers, measured in the same run on loopback.
//
// Request rows (wrk -t4 -c64 -d10s): a JSON-RPC tools/call of a native echo on the MCP
// endpoint with the Origin gate on (an allowed Origin sent), and the agent card, with and
// without a matching If-None-Match (304), against FastAPI on uvicorn with 8 worker processes
// (bench/orlan_channels_fastapi.py, the same gate and card bytes). Each row runs both sides
// in turn three times and reports the medians: req_per_s and p99_ms for the platform,
// peer_req_per_s and peer_p99_ms for FastAPI, and their ratio. The platform serves the card
// rows on as many event loops as wrk runs threads (ORLAN_BENCH_LOOPS in the environment sets
// another count, 0 the listener's default of one per processor up to 8): wrk and the server
// share the machine, and with a loop per processor the two sides' threads crowd each other,
// which cost both req/s and the tail on a busy machine. The peer keeps its 8 workers.
//
// Fan-out rows: N clients (1, 16, 256) hold GET /events/stream open; 20,000 events are
// published and each client counts its frames until it has them all. events_per_s is
// N x 20,000 over the time from the first publish to the last frame delivered. The peer is a
// Starlette StreamingResponse fed by one asyncio queue per client, on one uvicorn worker
// (bench/orlan_channels_starlette.py); the platform's bus gets room for every event, so no
// client lags.
//
// Needs wrk, curl, python3-fastapi, python3-starlette, python3-uvicorn, python3-httptools
// and python3-uvloop.
#include "a2a/card.h"
#include "a2a/card_serving.h"
#include "a2a/executor.h"
#include "orlan/events.h"
#include "orlan/platform/orlan.h"

#include <benchmark/benchmark.h>

#include "orlan_bench_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
using namespace rudivir;
using namespace rudivir::orlan;

constexpr const char* kOrigin = "https://app.example";
constexpr std::size_t kEvents = 20'000;

class Silent final : public a2a::A2aExecutor {
 public:
  net::awaitable<a2a::ExecutorResult> execute(a2a::RequestContext, a2a::Message message,
                                              a2a::ExecutorEventSink&) override {
    co_return a2a::ExecutorOutcome(std::move(message));
  }
  std::vector<std::string> output_modes() const override { return {"text/plain"}; }
};

std::shared_ptr<a2a::A2aServiceCore> card_service() {
  static auto service = std::make_shared<a2a::A2aServiceCore>(
      a2a::base_agent_card("echo", "says it back", {}), "http://127.0.0.1:9/a2a/rpc", std::make_shared<Silent>());
  return service;
}

// wrk's threads (bench::run_wrk runs -t4).
constexpr std::size_t kWrkThreads = 4;

std::size_t card_row_loops() {
  const char* set = std::getenv("ORLAN_BENCH_LOOPS");
  return set != nullptr ? static_cast<std::size_t>(std::strtoul(set, nullptr, 10)) : kWrkThreads;
}

Orlan channels_app(std::size_t bus_capacity = 256, std::size_t loops = 0) {
  Orlan app;
  OrlanConfig c = app.config();
  c.enable_mcp = true;
  c.mcp_allowed_origins = {kOrigin};
  c.a2a_allow_absent_origin = true;
  c.event_bus_capacity = bus_capacity;
  c.http_loops = loops;
  app.set_config(c);
  app.handler({"echo", value_handler([](core::ValueMap in) -> net::awaitable<ValueResult> {
                 co_return core::Value(std::move(in));
               })});
  app.set_a2a_service(card_service());
  return app;
}

const std::string kToolCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"x":"abc"}}})";

std::string tool_call_script() {
  return "wrk.method = \"POST\"\nwrk.body = '" + kToolCall + "'\n" +
         "wrk.headers[\"Content-Type\"] = \"application/json\"\nwrk.headers[\"Origin\"] = \"" + kOrigin + "\"\n";
}

std::string card_script(bool conditional) {
  if (!conditional) return {};
  return "wrk.headers[\"If-None-Match\"] = '" + a2a::build_served_card(*card_service()).etag + "'\n";
}

enum class Row { ToolCall, Card, Card304 };

std::string row_path(Row row) { return row == Row::ToolCall ? "/mcp/message" : "/.well-known/agent-card.json"; }
std::string row_script(Row row) { return row == Row::ToolCall ? tool_call_script() : card_script(row == Row::Card304); }

// The card bytes and tag the platform serves, for the peer.
std::vector<std::pair<std::string, std::string>> card_env() {
  const auto served = a2a::build_served_card(*card_service());
  const std::string path = "/tmp/orlan-channels-card-" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << served.body;
  return {{"BENCH_CARD", path}, {"BENCH_ETAG", served.etag}};
}

constexpr int kRounds = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both servers up at once; after a short warm-up of each, wrk runs against one and then the
// other, kRounds times, so a change in the machine's load meets both sides alike. The
// counters are the medians of the rounds.
template <Row R>
void BM_PlatformVsFastApi(benchmark::State& state) {
  bench::PlatformServer platform(channels_app(256, R == Row::ToolCall ? 0 : card_row_loops()));
  bench::UvicornServer fastapi("orlan_channels_fastapi", 8, card_env(), "/.well-known/agent-card.json");
  const std::string ours = platform.url(row_path(R)), theirs = fastapi.url(row_path(R));
  for (auto _ : state) {
    (void)bench::run_wrk(ours, row_script(R), true, 2);
    (void)bench::run_wrk(theirs, row_script(R), true, 2);
    std::vector<double> rps, p99, peer_rps, peer_p99;
    for (int i = 0; i < kRounds; ++i) {
      for (bool peer : {false, true}) {
        const bench::WrkFigures f = bench::run_wrk(peer ? theirs : ours, row_script(R), R == Row::Card304);
        if (!f.error.empty()) {
          state.SkipWithError(("wrk saw errors: " + f.error).c_str());
          return;
        }
        (peer ? peer_rps : rps).push_back(f.req_per_s);
        (peer ? peer_p99 : p99).push_back(f.p99_ms);
      }
    }
    state.SetIterationTime(2.0 * kRounds * bench::kWrkSeconds);
    state.counters["req_per_s"] = median(rps);
    state.counters["p99_ms"] = median(p99);
    state.counters["peer_req_per_s"] = median(peer_rps);
    state.counters["peer_p99_ms"] = median(peer_p99);
    state.counters["ratio"] = median(rps) / median(peer_rps);
  }
}

BENCHMARK(BM_PlatformVsFastApi<Row::ToolCall>)->Name("PlatformVsFastApiUvicorn8/mcp_tools_call")->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_PlatformVsFastApi<Row::Card>)->Name("PlatformVsFastApiUvicorn8/agent_card")->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_PlatformVsFastApi<Row::Card304>)->Name("PlatformVsFastApiUvicorn8/agent_card_if_none_match")
    ->UseManualTime()->Iterations(1);

// --- fan-out -------------------------------------------------------------------------------

// One SSE client on its own thread: opens the stream, then counts frames (blank-line ends)
// in the de-chunked body until it has `want` of them or the stream ends.
class SseClient {
 public:
  SseClient(int port, std::size_t want) : want_(want) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET /events/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: text/event-stream\r\n\r\n";
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return;
    thread_ = std::thread([this] { read_loop(); });
  }
  ~SseClient() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::size_t frames() const { return frames_.load(); }
  bool done() const { return finished_.load(); }

 private:
  void read_loop() {
    std::string head;
    bool in_body = false, chunked = false;
    std::size_t chunk_left = 0;
    std::string size_line;
    char buf[65536];
    char last = 0;
    auto body = [&](std::string_view bytes) {
      for (char c : bytes) {
        if (c == '\n' && last == '\n') frames_.fetch_add(1, std::memory_order_relaxed);
        last = c;
      }
    };
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::string_view data(buf, static_cast<std::size_t>(n));
      if (!in_body) {
        head.append(data);
        auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        chunked = head.find("chunked") != std::string::npos;
        in_body = true;
        std::string rest = head.substr(end + 4);
        head.clear();
        std::memcpy(buf, rest.data(), rest.size());
        data = std::string_view(buf, rest.size());
      }
      if (!chunked) {
        body(data);
      } else {
        std::size_t i = 0;
        while (i < data.size()) {
          if (chunk_left > 0) {
            std::size_t take = std::min(chunk_left, data.size() - i);
            body(data.substr(i, take));
            i += take;
            chunk_left -= take;
            continue;
          }
          // Between chunks: the CRLF that ends the last one, then the size line.
          char c = data[i++];
          if (c == '\n') {
            if (!size_line.empty()) {
              chunk_left = std::strtoul(size_line.c_str(), nullptr, 16);
              size_line.clear();
            }
          } else if (c != '\r') {
            size_line.push_back(c);
          }
        }
      }
      if (frames_.load(std::memory_order_relaxed) >= want_) break;
    }
    finished_.store(true);
  }

  int fd_ = -1;
  std::size_t want_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Opens `clients` streams, waits until `attached()` counts them, runs `publish`, and reports
// the frames delivered per second until every client has its events (or 60 s pass).
template <typename Attached, typename Publish>
void fan_out(benchmark::State& state, int port, std::size_t clients, Attached attached, Publish publish) {
  std::vector<std::unique_ptr<SseClient>> open;
  for (std::size_t i = 0; i < clients; ++i) open.push_back(std::make_unique<SseClient>(port, kEvents));
  for (int i = 0; i < 1000 && attached() < clients; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (attached() < clients) {
    state.SkipWithError("the clients did not attach");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  publish();
  const auto limit = start + std::chrono::seconds(60);
  for (;;) {
    bool all = true;
    for (const auto& c : open) all = all && (c->frames() >= kEvents || c->done());
    if (all || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t delivered = 0;
  for (const auto& c : open) delivered += std::min(c->frames(), kEvents);
  if (delivered < clients * kEvents) state.SkipWithError("some clients did not get every event");
  state.SetIterationTime(secs);
  state.counters["events_per_s"] = static_cast<double>(delivered) / secs;
}

void BM_PlatformFanOut(benchmark::State& state) {
  Orlan app = channels_app(32'768);
  auto bus = app.event_bus();
  bench::PlatformServer server(std::move(app));
  for (auto _ : state) {
    fan_out(
        state, server.port(), static_cast<std::size_t>(state.range(0)), [&] { return bus->receiver_count(); },
        [&] {
          for (std::size_t i = 0; i < kEvents; ++i) {
            bus->publish(OrlanEvent::custom("tick", core::Value(static_cast<std::int64_t>(i))));
          }
        });
  }
}

void BM_StarletteFanOut(benchmark::State& state) {
  bench::UvicornServer server("orlan_channels_starlette", 1, {}, "/subscribers", 1);
  for (auto _ : state) {
    fan_out(
        state, server.port(), static_cast<std::size_t>(state.range(0)),
        [&] { return std::strtoul(bench::run_command("curl -s " + server.url("/subscribers")).c_str(), nullptr, 10); },
        [&] {
          (void)bench::run_command("curl -s -X POST '" + server.url("/publish?count=" + std::to_string(kEvents)) +
                                   "'");
        });
  }
}

BENCHMARK(BM_PlatformFanOut)->Name("Platform/events_stream")->ArgName("clients")->Arg(1)->Arg(16)->Arg(256)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StarletteFanOut)->Name("StarletteUvicorn1/events_stream")->ArgName("clients")->Arg(1)->Arg(16)->Arg(256)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
