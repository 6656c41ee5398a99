// SigV4 signing of a Bedrock request over 1 KiB and 64 KiB bodies, against botocore's
// SigV4Auth and @smithy/signature-v4 measured in the same run (ratio: ours over the faster
// peer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "morvel/llm/auth/sigv4.h"
#include "python_peer.h"

namespace {

using namespace rudivir;

// Measures how many requests per second sigv4_headers signs and divides that by the faster of two
// peer libraries. The peers report rates keyed by body size, and each BM_SigV4Sign row looks up
// its own size by name. The peer maps are filled on first use, before the native clock starts, and
// are then shared by both rows.
constexpr const char* kBotocorePeer = R"PY(
import json, time
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
signer = SigV4Auth(Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), "bedrock", "us-east-1")
out = {}
for name, size in (("1KiB", 1024), ("64KiB", 65536)):
    body = b"x" * size
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        request = AWSRequest(method="POST",
                             url="https://bedrock-runtime.us-east-1.amazonaws.com/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/invoke",
                             data=body, headers={"content-type": "application/json"})
        signer.add_auth(request)
        n += 1
    out[name] = n / (time.perf_counter() - start)
print(json.dumps(out))
)PY";

// The static runs the script once, on the first call. Later calls, including the library's
// repeated runs of a row, reuse the stored rates.
const std::map<std::string, double>& botocore_rates() {
  static const std::map<std::string, double> rates = bench::python_peer_rates(kBotocorePeer);
  return rates;
}

const std::map<std::string, double>& smithy_rates() {
  static const std::map<std::string, double> rates = bench::node_peer_rates("morvel_sigv4_smithy.mjs");
  return rates;
}

void BM_SigV4Sign(benchmark::State& state, std::size_t size, const char* name) {
  const double boto = bench::peer_rate(botocore_rates(), name);
  const double smithy = bench::peer_rate(smithy_rates(), name);
  const morvel::auth::AwsCredentials credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  // The request is built once and reused, whereas the botocore loop builds a new one each round
  // because add_auth writes its headers into the request.
  http::Request request{"POST",
                        "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
                        "anthropic.claude-3-5-sonnet-20240620-v1%3A0/invoke",
                        {{"content-type", "application/json"}},
                        std::string(size, 'x'),
                        {}};
  // The clock starts only after both peer lookups, since the first of them runs the peers for
  // seconds.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto headers = morvel::auth::sigv4_headers(request, "us-east-1", "bedrock", credentials,
                                               std::chrono::system_clock::now());
    benchmark::DoNotOptimize(headers);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / secs;
  const double faster = std::max(boto, smithy);
  state.counters["per_s"] = rate;
  state.counters["botocore_per_s"] = boto;
  state.counters["smithy_per_s"] = smithy;
  // With 90,000 per second here and peers at 20,000 and 30,000, the ratio is 3. Without any peer
  // rate it is 0 instead of a division by zero.
  state.counters["ratio"] = faster > 0 ? rate / faster : 0.0;
}
// The last argument must equal a key the peer scripts print, such as "1KiB" in the botocore
// dictionary.
BENCHMARK_CAPTURE(BM_SigV4Sign, 1KiB, 1024, "1KiB");
BENCHMARK_CAPTURE(BM_SigV4Sign, 64KiB, 65536, "64KiB");

}  // namespace
