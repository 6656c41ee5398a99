// Reading and writing 10,000 A2A tasks as JSON text, against @a2a-js/sdk (JSON.parse with
// Task.fromJSON, Task.toJSON with JSON.stringify) measured in the same run; rates in tasks
// per second, ratio ours over the peer's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "a2a/card.h"
#include "a2a/records_json.h"
#include "crypto/sha.h"
#include "python_peer.h"

namespace {

using namespace rudivir;

// Measures parsing, writing and digesting A2A records on generated input. tasks_text builds one
// JSON array of 10,000 tasks, once, and the read benchmark parses it; the write benchmark parses
// it before its clock starts and then serialises the result. The card benchmark turns a parsed
// agent card into canonical text and hashes that. Each benchmark asks for the SDK's rates,
// measured once by a node script, before starting its clock, so the child's run is not counted.
constexpr std::size_t kTasks = 10000;

// The same template as the peer's a2a_records_sdk.mjs: a 10-message history whose
// messages cycle through the four part kinds.
// Joins texts without the temporaries GCC 12's -Wrestrict misreads.
std::string cat(std::initializer_list<std::string_view> pieces) {
  // The pieces are views and are copied here, so temporaries such as the cat results in the
  // callers need to live only for the call.
  std::string out;
  for (std::string_view p : pieces) out += p;
  return out;
}

std::string history_message(std::size_t i, std::size_t k) {
  const std::string n = std::to_string(i);
  const std::string kk = std::to_string(k);
  std::string part;
  // In a 10-message history, text (k = 0, 4, 8) and raw (k = 1, 5, 9) parts occur three times, url
  // and data parts twice.
  switch (k % 4) {
    case 0: part = cat({R"({"text":"question )", n, "-", kk, R"("})"}); break;
    case 1: part = R"({"raw":"aGVsbG8gd29ybGQ=","mediaType":"application/octet-stream","filename":"b.bin"})"; break;
    case 2: part = cat({R"({"url":"https://files.example/)", n, "/", kk, R"(","mediaType":"text/plain"})"}); break;
    default: part = cat({R"({"data":{"k":)", kk, R"(,"i":)", n, R"(,"ok":true}})"}); break;
  }
  // Even k is the user and odd k the agent, so text and url parts come from the user, raw and data
  // parts from the agent. The context must use the same i % 97 as task(), or a history would name
  // another context than its task.
  return cat({R"({"messageId":"h-)", n, "-", kk, R"(","role":")", (k % 2 ? "ROLE_AGENT" : "ROLE_USER"), R"(","parts":[)", part,
              R"(],"contextId":"ctx-)", std::to_string(i % 97), R"("})"});
}

std::string task(std::size_t i) {
  const std::string n = std::to_string(i);
  // The tasks share 97 contexts: task 100 lands in ctx-3, together with task 3.
  const std::string ctx = std::to_string(i % 97);
  std::string t = R"({"id":"task-)" + n + R"(","contextId":"ctx-)" + ctx + R"(","kind":"task",)";
  // The timestamp has a fraction and an offset, so reading it exercises both; in UTC it is
  // 10:00:00.5.
  t += R"("status":{"state":"TASK_STATE_COMPLETED","timestamp":"2024-05-01T12:00:00.5+02:00",)";
  t += R"("message":{"messageId":"s-)" + n + R"(","role":"ROLE_AGENT","parts":[{"text":"done )" + n + R"("}]}},)";
  t += R"("artifacts":[{"artifactId":"a-)" + n + R"(","name":"result","parts":[{"text":"answer )" + n + R"("},)";
  t += R"({"data":{"score":)" + n + R"(,"labels":["x","y"]},"mediaType":"application/json"}]}],)";
  t += R"("history":[)";
  for (std::size_t k = 0; k < 10; ++k) {
    // JSON allows no trailing comma, so the separator goes before each message but the first.
    if (k) t += ',';
    t += history_message(i, k);
  }
  t += R"(],)";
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
  // The text and the peer rates are both built on first use, so they are fetched before the clock
  // starts.
  const std::string& text = tasks_text();
  const auto& peer = sdk_rates();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto tasks = a2a::from_json<std::vector<a2a::Task>>(text);
    if (!tasks) state.SkipWithError(tasks.error().to_string().c_str());
    benchmark::DoNotOptimize(tasks);
  }
  // One iteration handles the whole array, so 5 iterations count as 50,000 tasks.
  bench::report_rates(state, start, static_cast<double>(state.iterations() * kTasks), peer, "read", "sdk_read");
}
BENCHMARK(BM_ReadTasks)->Unit(benchmark::kMillisecond);

void BM_WriteTasks(benchmark::State& state) {
  // Parsed once, outside the timing, so the loop measures writing alone. The generated text has to
  // parse, since the result is dereferenced directly.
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

// The card of a2a_records_sdk.mjs: every security scheme and OAuth flow.
constexpr std::string_view kCard = R"({"name":"agent","description":"d","version":"1.2.0",
  "supportedInterfaces":[{"url":"https://h/rpc","protocolBinding":"JSONRPC","protocolVersion":"1.0"}],
  "capabilities":{"streaming":true,"pushNotifications":false,"extendedAgentCard":true},
  "defaultInputModes":["text/plain"],"defaultOutputModes":["text/plain","application/json"],
  "skills":[{"id":"s","name":"S","description":"d","tags":["t","u"],"examples":["e"]},
            {"id":"s2","name":"S2","description":"d2","tags":["v"],"inputModes":["text/plain"]}],
  "provider":{"organization":"o","url":"https://o.test"},"documentationUrl":"https://docs",
  "securitySchemes":{
    "key":{"apiKeySecurityScheme":{"location":"header","name":"X-Key","description":"k"}},
    "http":{"httpAuthSecurityScheme":{"scheme":"bearer","bearerFormat":"JWT"}},
    "oidc":{"openIdConnectSecurityScheme":{"openIdConnectUrl":"https://i/.well-known"}},
    "mtls":{"mtlsSecurityScheme":{"description":"m"}},
    "ac":{"oauth2SecurityScheme":{"flows":{"authorizationCode":{"authorizationUrl":"https://a","tokenUrl":"https://t","pkceRequired":true,"scopes":{"read":"r"}}}}},
    "cc":{"oauth2SecurityScheme":{"flows":{"clientCredentials":{"tokenUrl":"https://t","scopes":{"a":"b"}}}}},
    "dc":{"oauth2SecurityScheme":{"flows":{"deviceCode":{"deviceAuthorizationUrl":"https://d","tokenUrl":"https://t","scopes":{"a":"b"}}}}},
    "im":{"oauth2SecurityScheme":{"flows":{"implicit":{"authorizationUrl":"https://a","scopes":{"a":"b"}}}}},
    "pw":{"oauth2SecurityScheme":{"flows":{"password":{"tokenUrl":"https://t","scopes":{"a":"b"}}}}}}})";

// A card to its canonical text and that text's SHA-256 (the served card's entity tag).
void BM_CardDigest(benchmark::State& state) {
  const auto card = a2a::from_json<a2a::AgentCard>(kCard);
  if (!card) {
    state.SkipWithError(card.error().to_string().c_str());
    return;
  }
  const auto& peer = sdk_rates();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The canonical text is rebuilt on each pass, so the figure covers writing and hashing
    // together. One iteration is one card, hence no multiplier in the report.
    const std::string canonical = a2a::canonical_text(*card);
    std::string digest = crypto::sha256_hex(canonical);
    benchmark::DoNotOptimize(digest);
  }
  bench::report_rates(state, start, static_cast<double>(state.iterations()), peer, "card", "sdk_card");
}
BENCHMARK(BM_CardDigest);

}  // namespace
