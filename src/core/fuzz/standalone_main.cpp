// A driver for the fuzz target where libFuzzer is not available (GCC builds):
// replays the given files and directories, then mutates them at random for
// -max_total_time=N seconds (default 60) or -runs=N inputs. Not coverage
// guided; run it under the sanitizers. -dict=FILE (libFuzzer's dictionary format)
// replaces the built-in JSON tokens that mutations insert; -seed=N changes the sequence.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Supplied by the fuzz target linked with this driver. It signals a failure by ending the process,
// so run ignores the result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

const char* const kTokens[] = {"[", "]", "{", "}", "\"", ",", ":", "\\u", "\\ud800", "\\udc00", "null", "true",
                               "-", "0", "1e400", "9223372036854775808", "-0", ".5", "e+", "\\", "\x01", "\xff"};

// What mutate inserts. It must never be empty, because mutate takes a random number modulo its
// size; main puts the built-in list back when a dictionary yields nothing.
std::vector<std::string> tokens(std::begin(kTokens), std::end(kTokens));

// One "token" per line, with \\, \" and \xNN escapes; other lines are skipped.
std::vector<std::string> read_dictionary(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The token lies between the first and last quote, so a name before it is ignored and escaped
    // quotes inside it do not end it. The line kw="a\x41" gives aA.
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        ++i;
        // Both hex digits must lie before the closing quote; otherwise the x is taken as a plain
        // character.
        if (line[i] == 'x' && i + 2 < close) {
          token += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          token += line[i];
        }
      } else {
        token += line[i];
      }
    }
    out.push_back(std::move(token));
  }
  return out;
}

// Applies one to eight random edits to its own copy of s. seeds must not be empty, since the
// splice case picks one of them.
std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    // pos may equal the size, which is valid for an insert but not for the cases that change,
    // erase or copy existing bytes, hence their extra check.
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 2: s.insert(pos, tokens[rng() % tokens.size()]); break;
      case 3: {
        const std::string& other = seeds[rng() % seeds.size()];
        if (!other.empty()) {
          std::size_t from = rng() % other.size();
          s.insert(pos, other.substr(from, 1 + rng() % 32));
        }
        break;
      }
      case 4: {
        // Up to 139 opening brackets in a row, to reach deep nesting that single-token inserts
        // would seldom build.
        int depth = static_cast<int>(rng() % 140);
        s.insert(pos, std::string(static_cast<std::size_t>(depth), rng() % 2 ? '[' : '{'));
        break;
      }
      default:
        if (!s.empty() && pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16));
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  long long runs = -1;
  std::uint64_t seed = 12345;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-max_total_time=", 0) == 0) {
      seconds = std::stod(arg.substr(16));
    } else if (arg.rfind("-runs=", 0) == 0) {
      runs = std::stoll(arg.substr(6));
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::stoull(arg.substr(6));
    } else if (arg.rfind("-dict=", 0) == 0) {
      tokens = read_dictionary(arg.substr(6));
      if (tokens.empty()) tokens.assign(std::begin(kTokens), std::end(kTokens));
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) seeds.push_back(read_file(e.path()));
    } else {
      seeds.push_back(read_file(arg));
    }
  }
  // mutate and the loop below index seeds modulo its size, so at least one is needed.
  if (seeds.empty()) seeds.emplace_back("{}");
  // Seeds run unchanged first and are not part of the count n.
  for (const auto& s : seeds) run(s);
  // A fixed default seed makes the sequence repeatable for the same seeds in the same order.
  std::mt19937_64 rng(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long long n = 0;
  // A run count of zero or more replaces the time limit; -runs=0 only replays the seeds.
  while (runs < 0 ? std::chrono::steady_clock::now() < deadline : n < runs) {
    std::string input = mutate(seeds[rng() % seeds.size()], seeds, rng);
    run(input);
    // About one input in 64 becomes a seed itself, so edits can pile up over many rounds.
    if (rng() % 64 == 0) seeds.push_back(std::move(input));
    // Bounds memory: at 4097 seeds, 2032 are dropped and 2065 stay, among them the first 16 and
    // the newest.
    if (seeds.size() > 4096) seeds.erase(seeds.begin() + 16, seeds.begin() + 2048);
    ++n;
  }
  // Reached only if no input ended the process.
  std::printf("fuzz: %lld inputs, no failure\n", n);
  return 0;
}
