// Trusted-timestamp, chain and key-file throughput against peers measured in the same run:
//   - time-stamp tokens verified per second (RSA-2048 tokens from `openssl ts -reply`)
//     against python3-rfc3161ng's check_timestamp on the same tokens (it reads only RSA);
//   - verify_chain of a 10,000-block trust chain against a PyNaCl + json verifier that
//     recomputes each block's posture hash and pre-image hash, checks its parent link and
//     signature, then the genesis and the head commitment;
//   - a key-file round trip (store_key then load_key, age v1 with scrypt log N 18) against
//     npm age-encryption encrypting and decrypting at the same work factor.
//
//   ./scripts/build -DRUDIVIR_BUILD_BENCH=ON && (cd tests && npm ci) && build/bench/qorv_timestamp_bench
//
// Each benchmark reports its own rate, the peer's rate and the ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "crypto/sha.h"
#include "python_peer.h"
#include "qorv/canonical.h"
#include "qorv/keys.h"
#include "qorv/timestamp_token.h"
#include "qorv/trust_chain.h"
#include "qorv/trust_store.h"

namespace {

using namespace rudivir;
namespace fs = std::filesystem;

// The source root is set by the build. It locates the token script run by token_dir and replaces
// SOURCE in the Python peer.
const std::string kSource = RUDIVIR_SOURCE_DIR;

// Removes what the fixtures wrote when the program ends.
struct TempPaths {
  std::vector<std::string> paths;
  // Uses the remove_all overload that reports through an error code, so a file that cannot be
  // removed does not throw out of a destructor at program exit.
  ~TempPaths() {
    std::error_code ignored;
    for (const auto& p : paths) fs::remove_all(p, ignored);
  }
};
// Created on first use, when a fixture records its first path, and destroyed at normal program
// exit, which is when the files go.
TempPaths& temp_paths() {
  static TempPaths paths;
  return paths;
}

// Signer material and tokens of the test peer, made once per run.
const std::string& token_dir() {
  // The lambda runs once and its result is kept. mkdtemp writes the final name into the array, so
  // the command must be built after it. The directory is recorded for removal before the command
  // runs, so a failed run is cleaned up too. Either failure yields an empty string.
  static const std::string dir = [] {
    char path[] = "/tmp/rudivir-tsa-bench-XXXXXX";
    if (mkdtemp(path) == nullptr) return std::string();
    const std::string cmd = "/usr/bin/python3 " + kSource + "/src/qorv/tests/peers/tsa_peer.py make " + path;
    temp_paths().paths.push_back(path);
    if (std::system(cmd.c_str()) != 0) return std::string();
    return std::string(path);
  }();
  return dir;
}

// Reads raw bytes through stream buffer iterators, which do not skip whitespace as formatted input
// would; that matters for a binary token. A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The Python peer takes the number of blocks from the lines of the forms file, so both sides
// follow this value, but the result key "chain_10000" is spelled out separately in the script and
// in BM_VerifyChain.
constexpr int kChainBlocks = 10'000;

// Fills all 32 bytes with one value. seed_of(7) equals the peer's bytes([7]) * 32, so both sides
// sign with the same key.
qorv::Hash32 seed_of(std::uint8_t b) {
  qorv::Hash32 seed;
  seed.fill(b);
  return seed;
}

// The chain, and its blocks' JSON forms in a file the Python verifier reads.
struct ChainFixture {
  qorv::TrustChain chain;
  std::string forms_path;
};

const ChainFixture& chain_fixture() {
  static const ChainFixture fixture = [] {
    ChainFixture f;
    // The keys come first because the genesis block carries the public key in hex.
    f.chain.keys = *qorv::keypair_from_seed(seed_of(7));
    qorv::GenesisBlock g;
    g.org_id = "org-bench";
    g.public_key_hex = qorv::to_hex(f.chain.keys.public_key);
    g.created_at = core::Timestamp{1'700'000'000, 0};
    g.capabilities = {qorv::ActionType::LlmCall};
    f.chain.genesis = g;
    // The chain is moved in and the signed chain comes back, and blocks are issued only after
    // that. The genesis was copied into the chain, so g is still whole when its JSON form is
    // written below.
    f.chain = *qorv::sign_genesis(std::move(f.chain));
    // A constant clock, 100 seconds after the genesis time, so the issue times do not depend on
    // when the benchmark runs.
    const qorv::Clock clock = [] { return core::Timestamp{1'700'000'100, 0}; };
    // The process id keeps two runs at the same time from writing to one file.
    f.forms_path = "/tmp/rudivir-chain-bench-" + std::to_string(getpid()) + ".jsonl";
    temp_paths().paths.push_back(f.forms_path);
    std::ofstream out(f.forms_path);
    out << qorv::json_form(g)->text() << "\n";
    for (int i = 0; i < kChainBlocks; ++i) {
      auto posture = qorv::posture_for_level(qorv::TrustPostureLevel::Supervised);
      // Agent names repeat every 50 blocks, so the 10,000 blocks are spread over 50 agents with
      // 200 blocks each.
      auto block = qorv::issue_trust(f.chain, "agent-" + std::to_string(i % 50), posture, posture.constraints,
                                     std::nullopt, clock);
      out << qorv::json_form(*block)->text() << "\n";
    }
    // The output stream is destroyed as the lambda returns, which flushes and closes the file
    // before its path reaches the Python peer.
    return f;
  }();
  return fixture;
}

// Python prints its results in one JSON object at the very end, so a failure in the token or chain
// part leaves no rates at all. Only the key-file part catches its own errors and reports 0.
std::string peer_script() {
  std::string script = R"PY(
import base64, hashlib, json, os, subprocess, sys, time
import nacl.signing

def rate(fn, secs=1.0, least=1):
    n, start = 0, time.perf_counter()
    while n < least or time.perf_counter() - start < secs:
        fn()
        n += 1
    return n / (time.perf_counter() - start)

def canon(v):
    return json.dumps(v, sort_keys=True, ensure_ascii=True, separators=(",", ":")).encode()

out = {}

# Tokens.
import rfc3161ng
payload = hashlib.sha256(b"trust block payload").digest()
token = open(TOKEN_DIR + "/rsa.token", "rb").read()
assert rfc3161ng.check_timestamp(token, certificate=b"", digest=payload, hashname="sha256")
out["token_verify"] = rate(lambda: rfc3161ng.check_timestamp(token, certificate=b"", digest=payload, hashname="sha256"))

# Chain: the same blocks, hashed and signed by the verifier's own rules, then verified.
key = nacl.signing.SigningKey(bytes([7]) * 32)
vk = key.verify_key
lines = open(FORMS).read().splitlines()
genesis = json.loads(lines[0])
blocks = [json.loads(l) for l in lines[1:]]
genesis_hash = hashlib.sha256(canon(genesis)).digest()
genesis_sig = key.sign(genesis_hash).signature
TAG = b"rudivir.trust_block.v2\x00"

def preimage(b, parent_hex, posture_hex):
    return {"agent_id": b["agent_id"], "block_id": b["block_id"], "constraints": b["constraints"],
            "issued_at": b["issued_at"], "issued_by": b["issued_by"], "parent_hash": parent_hex,
            "posture_hash": posture_hex, "preimage_version": "v2", "reasoning_trace_hash": None,
            "trust_level": b["trust_level"], "expires_at": b["expires_at"]}

signed = []
parent = genesis_hash
for b in blocks:
    posture = hashlib.sha256(canon({"expires_at": b["expires_at"], "posture": b["posture"]})).digest()
    payload_hash = hashlib.sha256(canon(preimage(b, parent.hex(), posture.hex()))).digest()
    signed.append((b, parent, posture, payload_hash, key.sign(TAG + payload_hash).signature))
    parent = payload_hash
head_digest = hashlib.sha256(len(signed).to_bytes(8, "big") + parent).digest()
head_sig = key.sign(head_digest).signature

def verify_chain():
    if hashlib.sha256(canon(genesis)).digest() != genesis_hash:
        raise ValueError("genesis")
    vk.verify(genesis_hash, genesis_sig)
    expected = genesis_hash
    for b, parent, posture, payload_hash, sig in signed:
        json.dumps(b)
        if parent != expected:
            raise ValueError("parent")
        if hashlib.sha256(canon({"expires_at": b["expires_at"], "posture": b["posture"]})).digest() != posture:
            raise ValueError("posture")
        if hashlib.sha256(canon(preimage(b, parent.hex(), posture.hex()))).digest() != payload_hash:
            raise ValueError("payload")
        vk.verify(TAG + payload_hash, sig)
        expected = payload_hash
    vk.verify(hashlib.sha256(len(signed).to_bytes(8, "big") + expected).digest(), head_sig)

out["chain_10000"] = rate(verify_chain, 3.0)

# Key files through npm age-encryption at log N 18.
peer = os.path.join(SOURCE, "src/qorv/tests/peers/age_peer.mjs")
env = dict(os.environ, RUDIVIR_TESTS_DIR=os.path.join(SOURCE, "tests"))
key_bytes = base64.b64encode(bytes(range(32))).decode()
SCRIPT = r'''
import { createRequire } from "node:module";
import path from "node:path";
const require = createRequire(path.join(process.env.RUDIVIR_TESTS_DIR, "package.json"));
const { Encrypter, Decrypter } = await import(require.resolve("age-encryption"));
const data = new Uint8Array(32);
const rounds = 3;
const start = performance.now();
for (let i = 0; i < rounds; i++) {
  const e = new Encrypter(); e.setScryptWorkFactor(18); e.setPassphrase("bench passphrase");
  const file = await e.encrypt(data);
  const d = new Decrypter(); d.addPassphrase("bench passphrase");
  await d.decrypt(file, "uint8array");
}
process.stdout.write(String(rounds / ((performance.now() - start) / 1000)));
'''
try:
    path = "/tmp/rudivir-age-bench-%d.mjs" % os.getpid()
    open(path, "w").write(SCRIPT)
    r = subprocess.run(["node", path], env=env, capture_output=True, text=True, timeout=300)
    os.unlink(path)
    out["key_roundtrip"] = float(r.stdout)
except Exception:
    out["key_roundtrip"] = 0.0
print(json.dumps(out))
)PY";
  // Puts the value in as a quoted Python string at each place the name occurs. Nothing is escaped,
  // so a value must hold no double quote or backslash. The search resumes past the inserted text,
  // so a value that contains the name itself does not loop forever.
  auto replace = [&](const std::string& name, const std::string& value) {
    for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at + value.size())) {
      script.replace(at, name.size(), "\"" + value + "\"");
    }
  };
  // Calling token_dir and chain_fixture here also creates their files, so these exist before the
  // script is started.
  replace("TOKEN_DIR", token_dir());
  replace("FORMS", chain_fixture().forms_path);
  replace("SOURCE", kSource);
  return script;
}

// The Python process runs on the first call only and later benchmarks share the same map. The map
// is empty when the peer fails.
const std::map<std::string, double>& peer_rates() {
  static const std::map<std::string, double> rates = bench::python_peer_rates(peer_script());
  return rates;
}

// The elapsed time is taken after peer_rates returns, so the peer must already have run before
// start, or its seconds would count as ours. The name must match a key of the script's output; an
// unknown one gives a peer rate and ratio of 0, not an error.
void report(benchmark::State& state, std::chrono::steady_clock::time_point start, const char* peer_name) {
  bench::report_against_peer(state, start, peer_rates(), peer_name);
}

void BM_TokenVerify(benchmark::State& state) {
  // Runs the peer before the clock starts; report would otherwise start it inside the measured
  // time.
  peer_rates();
  const auto token = read_file(token_dir() + "/rsa.token");
  // The same bytes the Python peer hashes, so both sides check the same token against the same
  // digest.
  const qorv::Hash32 payload = crypto::sha256(std::string_view("trust block payload"));
  // The first check runs against the current time and must succeed, since its result is
  // dereferenced. The loop then passes that result as the time, so each pass gets the same input
  // and reads no clock here.
  const auto gen_time = *qorv::verify_timestamp_token(token, payload, core::Timestamp::now(), std::nullopt,
                                                      std::chrono::seconds(300), std::nullopt);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qorv::verify_timestamp_token(token, payload, gen_time, std::nullopt,
                                                          std::chrono::seconds(300), std::nullopt));
  }
  report(state, start, "token_verify");
}
BENCHMARK(BM_TokenVerify);

void BM_VerifyChain(benchmark::State& state) {
  peer_rates();
  const auto& chain = chain_fixture().chain;
  // Makes sure the figure is for a chain that verifies. An error set before the loop makes the
  // loop run no passes.
  if (!qorv::verify_chain(chain)) state.SkipWithError("chain does not verify");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(qorv::verify_chain(chain));
  report(state, start, "chain_10000");
}
BENCHMARK(BM_VerifyChain)->Unit(benchmark::kMillisecond);

void BM_KeyFileRoundTrip(benchmark::State& state) {
  peer_rates();
  const fs::path dir = fs::temp_directory_path() / ("rudivir-keys-bench-" + std::to_string(getpid()));
  auto store = qorv::FilesystemStore::create(dir, "bench passphrase");
  if (!store) {
    state.SkipWithError("store");
    return;
  }
  // 32 bytes, the same amount of data the Node script encrypts.
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto start = std::chrono::steady_clock::now();
  // One unit is a store followed by a load under the same name, matching the peer's encrypt and
  // decrypt pair.
  for (auto _ : state) {
    if (!(*store)->store_key("bench-key", key)) state.SkipWithError("store_key");
    benchmark::DoNotOptimize((*store)->load_key("bench-key"));
  }
  report(state, start, "key_roundtrip");
  // The store is released before its directory is deleted.
  store->reset();
  fs::remove_all(dir);
}
// A fixed count, equal to the three rounds of the Node script, keeps the library from repeating
// this slow scrypt work until its usual minimum time is reached.
BENCHMARK(BM_KeyFileRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
