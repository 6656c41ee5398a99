// Per-call overhead of LlmClient::chat against a keep-alive loopback provider double,
// and reading a 10,000-event SSE body and a 1,000 x 1,536 embedding answer, each next
// to the same work in Python (httpx for the POST, json for the parsing) run in the same
// process run. Build with -DRUDIVIR_BUILD_BENCH=ON; run build/bench/morvel_llm_bench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "http/tests/keep_alive_server.h"
#include "morvel/llm/client.h"

namespace {

using namespace rudivir;

// Sets native client and parser timings beside Python runs of matching work. The native rows are
// timed by the benchmark library itself. The Python rows build a script, run it through
// python_seconds and pass the number it prints to SetIterationTime, so they are registered with
// manual time and one iteration. Both chat rows post to the one server() instance, and each
// parsing pair reads text from the same builder function, which keeps the inputs equal.
constexpr std::string_view kAnswer =
    R"({"choices":[{"finish_reason":"stop","message":{"content":"Hello there"}}],"usage":{"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})";

// The static is built on the first call and lives until the process exits, so both chat rows reach
// the same address.
http::testing::KeepAliveServer& server() {
  static http::testing::KeepAliveServer s{std::string(kAnswer)};
  return s;
}

// Runs a Python snippet that prints one number (seconds per operation).
double python_seconds(const std::string& code) {
  // The process id keeps two bench processes apart. Within one process the name is reused, which
  // works because each call removes its script before the next one starts.
  std::string path = "/tmp/rudivir_llm_bench_" + std::to_string(::getpid()) + ".py";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before Python opens it.
  std::ofstream(path) << code;
  std::string command = "/usr/bin/python3 " + path;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A negative value means failure, either no pipe or output that does not start with a number.
  // Callers test for it with `< 0`.
  double value = -1;
  if (pipe != nullptr) {
    if (std::fscanf(pipe, "%lf", &value) != 1) value = -1;
    ::pclose(pipe);
  }
  std::remove(path.c_str());
  return value;
}

std::string sse_body() {
  std::string body;
  // Each event is a data line plus an empty line, so with the closing [DONE] line the body holds
  // 20,001 lines.
  for (int i = 0; i < 10000; ++i) body += R"(data: {"choices":[{"delta":{"content":"tok )" + std::to_string(i) + "\"}}]}\n\n";
  body += "data: [DONE]\n";
  return body;
}

std::string embedding_body() {
  std::string body = R"({"data":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i) body += ',';
    body += R"({"index":)" + std::to_string(i) + R"(,"embedding":[)";
    for (int j = 0; j < 1536; ++j) {
      if (j) body += ',';
      // The remainder is taken on integers before the division, so values run from -0.5 to just
      // under 0.5. For i = 1, j = 0, 1536 % 997 is 539 and the text is 0.040622.
      body += std::to_string(-0.5 + (i * 1536 + j) % 997 / 997.0);
    }
    body += "]}";
  }
  body += "]}";
  return body;
}

// Times `run()` of `run_def` over `data` (bound to `body` as bytes) in Python, n times after one warm-up.
void python_parse_bench(benchmark::State& state, const std::string& data, std::string_view run_def, int n) {
  std::string path = "/tmp/rudivir_llm_bench_" + std::to_string(::getpid()) + ".data";
  std::ofstream(path) << data;
  // `run_def` must end with a newline, because the warm-up `run()` is appended directly and has to
  // start at column zero.
  std::string code = "import json, time\nbody = open(\"" + path + "\", \"rb\").read()\n" + std::string(run_def) +
                     "run()\nt = time.perf_counter()\nfor _ in range(" + std::to_string(n) +
                     "): run()\nprint((time.perf_counter() - t) / " + std::to_string(n) + ")\n";
  for (auto _ : state) {
    double seconds = python_seconds(code);
    if (seconds < 0) state.SkipWithError("python3 run failed");
    state.SetIterationTime(seconds);
  }
  std::remove(path.c_str());
}

void BM_ChatOverhead(benchmark::State& state) {
  ::setenv(morvel::kBaseUrlOverridesEnv.data(), ("openai=" + server().base() + "/v1").c_str(), 1);
  morvel::LlmClient client;
  client.ungoverned = true;
  client.api_keys[morvel::LlmProvider::OpenAi] = "sk-bench";
  morvel::ChatRequest request;
  request.model = "gpt-4o";
  request.messages.push_back(morvel::ConversationTurn::text(morvel::MessageRole::User, "Hi"));
  // As the Python binding calls it: the whole call on the calling thread.
  for (auto _ : state) {
    auto result = client.chat_sync(request);
    if (!result) state.SkipWithError("chat failed");
  }
}
// Wall time is needed here because a call spends part of its time waiting for the server's answer,
// which the calling thread's CPU time would leave out.
BENCHMARK(BM_ChatOverhead)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HttpxChatOverhead(benchmark::State& state) {
  // Fifty untimed posts open the connection and warm the client up, then the mean of 2,000 is
  // printed.
  std::string code = R"(import httpx, json, time
c = httpx.Client()
url = ")" + server().base() + R"(/v1/chat/completions"
body = {"model": "gpt-4o", "messages": [{"role": "user", "content": "Hi"}]}
for _ in range(50): c.post(url, json=body, headers={"Authorization": "Bearer sk-bench"}).json()
n = 2000
t = time.perf_counter()
for _ in range(n): json.loads(c.post(url, json=body, headers={"Authorization": "Bearer sk-bench"}).content)
print((time.perf_counter() - t) / n)
)";
  for (auto _ : state) {
    double seconds = python_seconds(code);
    if (seconds < 0) state.SkipWithError("python3-httpx run failed");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_HttpxChatOverhead)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_ParseSse10k(benchmark::State& state) {
  std::string body = sse_body();
  for (auto _ : state) {
    std::size_t pieces = 0;
    std::size_t pos = 0;
    while (pos < body.size()) {
      std::size_t nl = body.find('\n', pos);
      // The view leaves out the newline. If no newline remains it reaches the end of the body, and
      // `pos` is then set to the size, which ends the loop.
      std::string_view line(body.data() + pos, (nl == std::string::npos ? body.size() : nl) - pos);
      if (!line.empty() && morvel::OpenAiWire::parse_stream_line(line)) ++pieces;
      pos = nl == std::string::npos ? body.size() : nl + 1;
    }
    benchmark::DoNotOptimize(pieces);
  }
}
BENCHMARK(BM_ParseSse10k)->Unit(benchmark::kMillisecond);

void BM_PythonSse10k(benchmark::State& state) {
  python_parse_bench(state, sse_body(), R"(def run():
    out = []
    for line in body.decode().split("\n"):
        if line.startswith("data: ") and line[6:].strip() != "[DONE]":
            d = json.loads(line[6:])
            c = d["choices"][0]["delta"].get("content")
            if isinstance(c, str): out.append(c)
    return out
)", 20);
}
BENCHMARK(BM_PythonSse10k)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ParseEmbeddings(benchmark::State& state) {
  std::string body = embedding_body();
  for (auto _ : state) {
    auto rows = morvel::parse_openai_embeddings(body);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ParseEmbeddings)->Unit(benchmark::kMillisecond);

void BM_PythonEmbeddings(benchmark::State& state) {
  // The entries already arrive in index order, so the sort has little to move, and the row mostly
  // measures JSON decoding and float conversion.
  python_parse_bench(state, embedding_body(), R"(def run():
    data = json.loads(body)["data"]
    data.sort(key=lambda d: d["index"])
    return [[float(x) for x in d["embedding"]] for d in data]
)", 5);
}
BENCHMARK(BM_PythonEmbeddings)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
