// The deployment layer's two hot readers against peers measured in the same run:
// decode_bedrock_event_stream over a 1 MiB Bedrock streaming body (botocore's
// EventStreamBuffer and @smithy/eventstream-codec, each also reading the payload JSON, the
// base64 "bytes" member and its UTF-8 text), and the endpoint address policy with parsing
// over 100,000 URLs (whatwg-url with ipaddr.js making the same checks). Ratios are ours
// over the faster peer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "morvel/llm/embeddings.h"
#include "morvel/llm/presets.h"
#include "python_peer.h"

namespace {

using namespace rudivir;

// Standard reflected CRC-32. The inversions on entry and exit cancel between calls, so passing an
// earlier result as `crc` continues it over more data; the calls here start from 0. The text
// "123456789" gives 0xCBF43926.
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0) {
  static const auto kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Eight shift steps per byte value, folding in the polynomial when a 1 bit drops out. For i
      // = 128 seven shifts leave 1, and the eighth yields 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  crc = ~crc;
  for (unsigned char byte : data) crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Most significant byte first, as the frame format requires on any host: 258 is written as 00 00
// 01 02.
void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Appends a one-byte name length, the name, a type byte, a two-byte big-endian value length and
// the value. Names must stay within 255 bytes and values within 65,535, or the stored length is
// cut. ":event-type" with "chunk" takes 1 + 11 + 1 + 2 + 5 = 20 bytes.
void put_header(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  out.push_back(7);  // string
  out.push_back(static_cast<char>(value.size() >> 8));
  out.push_back(static_cast<char>(value.size() & 0xFF));
  out.append(value);
}

// One Bedrock "chunk" frame with valid checksums, as the service sends it.
std::string frame(std::string_view event) {
  std::string headers;
  put_header(headers, ":event-type", "chunk");
  put_header(headers, ":content-type", "application/json");
  put_header(headers, ":message-type", "event");
  // Base64 keeps the event's own quotes from breaking the surrounding JSON string.
  std::string payload = R"({"bytes":")" + core::base64_encode(event) + R"(","p":"abcdefghijkl"})";
  std::string out;
  // The total counts itself: 16 is the two lengths and the two checksums, four bytes apiece. The
  // three headers take 75 bytes, so a 200-byte payload makes a frame of 291.
  put32(out, static_cast<std::uint32_t>(16 + headers.size() + payload.size()));
  put32(out, static_cast<std::uint32_t>(headers.size()));
  // At this point `out` holds just the two lengths, which is what the first checksum covers.
  // Appending the headers any earlier would make it wrong.
  put32(out, crc32(out));
  out += headers;
  out += payload;
  // Covers all that precedes it, the first checksum included. The argument is computed before
  // put32 starts appending.
  put32(out, crc32(out));
  return out;
}

const std::string& bedrock_body() {
  static const std::string body = [] {
    std::string out;
    // Stops at the first whole frame that reaches 1 MiB, so the body runs slightly over and never
    // ends in a cut frame. The counter in the text makes the events differ.
    for (int i = 0; out.size() < (1u << 20); ++i) {
      out += frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"token )" +
                   std::to_string(i) + R"( of the streamed answer"}})");
    }
    return out;
  }();
  return body;
}

const std::vector<std::string>& urls() {
  static const std::vector<std::string> list = [] {
    const std::array<std::string, 10> forms = {
        "https://api{}.example.com/v1",          "https://gateway.example.org:8443/openai/v{}/",
        "http://203.0.113.{}/v1",                "https://[2001:db8::{}]/v1",
        "http://10.0.{}.5/v1",                   "http://169.254.169.{}/latest",
        "https://metadata.google.internal/{}",   "ftp://files.example.com/{}",
        "https://API.EXAMPLE.COM/Path{}?q=1#f",  "not a url {}",
    };
    std::vector<std::string> out;
    out.reserve(100000);
    for (int i = 0; i < 100000; ++i) {
      std::string form = forms[static_cast<std::size_t>(i) % forms.size()];
      // A new form needs its own "{}": without one, find returns npos and replace throws.
      form.replace(form.find("{}"), 2, std::to_string(i % 250));
      out.push_back(std::move(form));
    }
    return out;
  }();
  return list;
}

// Writes `text` to a temporary file for the peers; removed when the process ends.
std::string peer_input(const std::string& text) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char path[] = "/tmp/rudivir-bench-input-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  static std::vector<std::string> created;
  // Registered once, and after `created` is constructed: exit handlers run in reverse order, so
  // the files are unlinked before the vector is destroyed.
  if (created.empty()) {
    std::atexit([] {
      for (const auto& p : created) unlink(p.c_str());
    });
  }
  // Recorded even after a short write, so a partial file is removed too, while the caller gets an
  // empty string.
  created.emplace_back(path);
  return written ? std::string(path) : std::string();
}

// `mode` selects the peer's workload and the input path travels in the environment. Both paths sit
// inside single quotes in the shell command, so neither may contain one.
std::map<std::string, double> node_rates(const std::string& mode, const std::string& input) {
  const std::string dir = RUDIVIR_BENCH_DIR;
  return bench::peer_rates_from(bench::run_command("RUDIVIR_BENCH_INPUT='" + input + "' RUDIVIR_TESTS_DIR='" + dir +
                                                   "/../tests' node '" + dir + "/morvel_deploy_peers.mjs' " + mode +
                                                   " 2>/dev/null"));
}

double botocore_eventstream_rate(const std::string& input) {
  // The peer repeats whole bodies until at least two seconds have passed, then divides by the time
  // really taken, so the last pass may overrun without skewing the rate.
  const std::string script = R"PY(
import base64, json, time
from botocore.eventstream import EventStreamBuffer
body = open(")PY" + input + R"PY(", "rb").read()
n, start = 0, time.perf_counter()
while time.perf_counter() - start < 2.0:
    buffer = EventStreamBuffer()
    buffer.add_data(body)
    texts = [base64.b64decode(json.loads(m.payload)["bytes"], validate=True).decode("utf-8") for m in buffer]
    assert texts
    n += 1
print(json.dumps({"eventstream": n / (time.perf_counter() - start)}))
)PY";
  return bench::peer_rate(bench::python_peer_rates(script), "eventstream");
}

void BM_BedrockEventStream1MiB(benchmark::State& state) {
  const std::string& body = bedrock_body();
  // The library may call this function several times while it settles on an iteration count.
  // Statics make the input file and run both peers once, in this order since the peers need the
  // file, and before our clock starts.
  static const std::string input = peer_input(body);
  static const double boto = botocore_eventstream_rate(input);
  static const double smithy = bench::peer_rate(node_rates("eventstream", input), "eventstream");
  std::size_t frames = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto texts = morvel::decode_bedrock_event_stream(body);
    if (!texts) {
      state.SkipWithError(texts.error().c_str());
      return;
    }
    frames = texts->size();
    benchmark::DoNotOptimize(texts);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / secs;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["bodies_per_s"] = rate;
  state.counters["botocore_per_s"] = boto;
  state.counters["smithy_per_s"] = smithy;
  // A peer without a positive rate gives a ratio of 0 instead of a division by zero.
  state.counters["ratio_botocore"] = boto > 0 ? rate / boto : 0.0;
  // Measured against the faster peer: 300 bodies per second against 50 and 200 reports 1.5 here
  // and 6 for the slower one.
  state.counters["ratio"] = std::max(boto, smithy) > 0 ? rate / std::max(boto, smithy) : 0.0;
}
BENCHMARK(BM_BedrockEventStream1MiB)->Unit(benchmark::kMillisecond);

void BM_EndpointPolicy100kUrls(benchmark::State& state) {
  const auto& list = urls();
  static const std::string input = [&] {
    std::string text;
    // One URL per line, which works because no form contains a newline.
    for (const auto& url : list) text += url + "\n";
    return peer_input(text);
  }();
  static const auto peer = node_rates("urls", input);
  std::size_t accepted = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Reset on every pass, so the counter reports one pass over the list, not the sum over
    // iterations.
    accepted = 0;
    for (const auto& url : list) {
      auto checked = morvel::parse_checked_endpoint(url);
      if (checked) ++accepted;
      benchmark::DoNotOptimize(checked);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) * static_cast<double>(list.size()) / secs;
  const double peer_rate = bench::peer_rate(peer, "urls");
  state.counters["accepted"] = static_cast<double>(accepted);
  // The peer reports a fraction, scaled here to a count that can be read beside ours: 0.5 would
  // show as 50,000. Differing counts mean the two sides don't apply the same checks, and the speed
  // ratio then says little.
  state.counters["peer_accepted"] = bench::peer_rate(peer, "accepted_fraction") * static_cast<double>(list.size());
  state.counters["urls_per_s"] = rate;
  state.counters["whatwg_url_per_s"] = peer_rate;
  state.counters["ratio"] = peer_rate > 0 ? rate / peer_rate : 0.0;
}
BENCHMARK(BM_EndpointPolicy100kUrls)->Unit(benchmark::kMillisecond);

}  // namespace
