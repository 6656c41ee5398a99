// Trust-core throughput against Python peers measured in the same run:
//   - canonical JSON + SHA-256 of a 1 MB record and of a 100,000-value record, against
//     json.dumps(sort_keys=True, ensure_ascii=True, separators=(",", ":")) + hashlib;
//   - strict Ed25519 verification against PyNaCl;
//   - DelegationChain::verify of 1,000 linked delegations against a PyNaCl + json
//     verifier that rebuilds each pre-image, checks its signature and its parent link.
//
//   ./scripts/build -DRUDIVIR_BUILD_BENCH=ON && build/bench/qorv_trust_bench
//
// Each benchmark reports its own rate, the peer's rate and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "core/json.h"
#include "python_peer.h"
#include "core/json_text.h"
#include "crypto/sha.h"
#include "qorv/canonical.h"
#include "qorv/delegation.h"
#include "qorv/keys.h"

namespace {

using namespace rudivir;

constexpr const char* kPeer = R"PY(
import hashlib, json, time
import nacl.signing

def rate(fn, secs=1.0):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < secs:
        fn()
        n += 1
    return n / (time.perf_counter() - start)

def canon(v):
    return json.dumps(v, sort_keys=True, ensure_ascii=True, separators=(",", ":")).encode()

big = {"blob_%04d" % i: "x" * 1000 + "\u00e9" for i in range(1000)}
many = {"items": [{"k": i, "v": "v%d" % i} for i in range(33333)]}
key = nacl.signing.SigningKey(bytes([7]) * 32)
vk = key.verify_key
msg = b"m" * 200
sig = key.sign(msg).signature

records = []
parent = None
for i in range(1000):
    pre = {"delegation_id": "%08d-0000-4000-8000-000000000000" % i, "delegator": "agent-%d" % i,
           "delegate": "agent-%d" % (i + 1), "capabilities": ["LlmCall"], "created_at": "2030-01-01T00:00:00+00:00",
           "expires_at": None, "parent_delegation_id": parent, "signing_payload_version": "v2-complete",
           "constraints": {"allow_network": True, "max_context_tokens": 100, "allowed_tools": None},
           "resource_limits": {"max_llm_calls": 10}, "scope": {"domain": "d", "operations": ["read"],
           "max_financial_cents": None}, "reasoning_trace_hash": None}
    records.append((pre, key.sign(canon(pre)).signature))
    parent = pre["delegation_id"]
by_id = {r[0]["delegation_id"]: r[0] for r in records}

def verify_chain():
    for pre, s in records:
        vk.verify(canon(pre), s)
        p = pre["parent_delegation_id"]
        if p is not None and by_id[p]["delegate"] != pre["delegator"]:
            raise ValueError("link")

out = {
    "canon_1mb": rate(lambda: hashlib.sha256(canon(big)).digest()),
    "canon_100k": rate(lambda: hashlib.sha256(canon(many)).digest()),
    "verify": rate(lambda: vk.verify(msg, sig)),
    "chain_1000": rate(verify_chain, 2.0),
}
print(json.dumps(out))
)PY";

// The first call runs the script and waits for it; later calls return the stored map, so all
// benchmarks compare against one peer run.
const std::map<std::string, double>& peer_rates() {
  static const std::map<std::string, double> rates = bench::python_peer_rates(kPeer);
  return rates;
}

void report(benchmark::State& state, std::chrono::steady_clock::time_point start, const char* peer_name) {
  bench::report_against_peer(state, start, peer_rates(), peer_name);
}

// Builds the peer's big dictionary: 1,000 names from blob_0000 to blob_0999, each with 1,000 x
// characters and one accented letter, about 1 MB in all. The zero padding means the names are
// already in sorted order.
core::JsonText big_record() {
  std::string text = "{";
  char name[32];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "blob_%04d", i);
    // Every member but the first is preceded by a comma.
    text += i ? ",\"" : "\"";
    text += name;
    text += "\":\"";
    text.append(1000, 'x');
    // This is an ordinary literal, so the text holds the letter itself and not an escape sequence.
    // The peer's output has to escape it, because it uses ensure_ascii.
    text += "\u00e9\"";
  }
  return *core::JsonText::parse(text + "}");
}

// 33,333 objects with two scalars each make 99,999 values, and the array around them brings the
// count to 100,000, leaving out the outermost object. The peer's many has the same content.
core::JsonText many_values() {
  std::string text = R"({"items":[)";
  for (int i = 0; i < 33333; ++i) {
    if (i) text += ',';
    text += R"({"k":)";
    text += std::to_string(i);
    text += R"(,"v":"v)";
    text += std::to_string(i);
    text += "\"}";
  }
  return *core::JsonText::parse(text + "]}");
}

// The record arrives as a function so that building and parsing it happen here, before the clock
// starts. The peer also starts from a value in memory, so neither side's rate includes parsing.
void BM_CanonicalDigest(benchmark::State& state, core::JsonText (*make)(), const char* peer) {
  const core::JsonText value = make();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(qorv::canonical_digest(value));
  report(state, start, peer);
}
BENCHMARK_CAPTURE(BM_CanonicalDigest, record_1mb, big_record, "canon_1mb");
BENCHMARK_CAPTURE(BM_CanonicalDigest, values_100k, many_values, "canon_100k");

// Must give the same 32 bytes as the peer's key, which is built from bytes([7]) * 32.
qorv::Hash32 seed_of(std::uint8_t b) {
  qorv::Hash32 seed;
  seed.fill(b);
  return seed;
}

void BM_StrictVerify(benchmark::State& state) {
  auto keys = *qorv::keypair_from_seed(seed_of(7));
  // 200 bytes, the same message as the peer's b"m" * 200. Signing happens once, outside the
  // timing.
  const std::string message(200, 'm');
  auto signature = *qorv::sign(keys, message);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(qorv::verify_signature(signature, keys.public_key, message));
  report(state, start, "verify");
}
BENCHMARK(BM_StrictVerify);

void BM_DelegationChainVerify(benchmark::State& state) {
  // One key pair is given to the whole chain, as the peer signs all its records with one key.
  qorv::DelegationChain chain(*qorv::keypair_from_seed(seed_of(7)));
  // Empty for the first delegation, which makes it the root; the peer's first record has None
  // there.
  std::optional<core::Uuid> parent;
  for (int i = 0; i < 1000; ++i) {
    qorv::DelegationRequest q;
    // Each delegate is the next delegator: request 0 goes from agent-0 to agent-1 and request 1
    // from agent-1 to agent-2. The peer's verifier checks this same link between a record and its
    // parent.
    q.delegator = "agent-";
    q.delegator += std::to_string(i);
    q.delegate = "agent-";
    q.delegate += std::to_string(i + 1);
    q.capabilities = {qorv::ActionType::LlmCall};
    q.constraints.allow_network = true;
    q.constraints.max_context_tokens = 100;
    q.resource_limits.max_llm_calls = 10;
    q.scope = {"d", {"read"}, std::nullopt};
    q.parent_delegation_id = parent;
    // The new identifier becomes the parent of the next request, so the delegations have to be
    // made in order. The result is dereferenced, so each one must succeed.
    parent = chain.delegate_capabilities(q)->delegation_id;
  }
  auto start = std::chrono::steady_clock::now();
  // One iteration verifies all 1,000 delegations, so the rate counts whole chains, as the peer's
  // verify_chain does.
  for (auto _ : state) benchmark::DoNotOptimize(chain.verify());
  report(state, start, "chain_1000");
}
BENCHMARK(BM_DelegationChainVerify)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The parts of a strict verification, for locating its cost.
void BM_PointDecompress(benchmark::State& state) {
  // Uses the same key as BM_StrictVerify, so this time can be set against the full verification.
  // There is no peer figure for it.
  auto keys = *qorv::keypair_from_seed(seed_of(7));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_point_decompresses(keys.public_key));
}
BENCHMARK(BM_PointDecompress);

void BM_BackendVerify(benchmark::State& state) {
  auto keys = *qorv::keypair_from_seed(seed_of(7));
  // The key, message and signature are made as in BM_StrictVerify, so the gap between the two
  // timings comes from what verify_signature does differently from this direct call.
  const std::string message(200, 'm');
  auto signature = *qorv::sign(keys, message);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ed25519_verify(keys.public_key, message, signature));
}
BENCHMARK(BM_BackendVerify);

}  // namespace
