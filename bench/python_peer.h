// Runs a Python peer script with Debian's interpreter (or a Node script next to the
// benchmarks, with the npm test peers of tests/) and returns what it prints, so a
// benchmark can report a peer library's rate measured in the same run; or reads what it
// prints as one JSON object of named rates.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/json.h"
#include "core/value.h"

namespace rudivir::bench {

// What a shell command prints on its standard output.
inline std::string run_command(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

inline std::string run_python_peer(const char* script_text) {
  char path[] = "/tmp/rudivir-bench-peer-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string script = script_text;
  const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  std::string text = written ? run_command(std::string("/usr/bin/python3 ") + path) : std::string();
  unlink(path);
  return text;
}

// The named rates in what a peer printed as one JSON object; empty when it failed.
inline std::map<std::string, double> peer_rates_from(const std::string& printed) {
  std::map<std::string, double> out;
  auto value = core::read_json_value_map(printed);
  if (!value) return out;
  for (const auto& [name, rate] : *value)
    if (auto f = rate.as_float()) out[std::string(name)] = *f;
  return out;
}

inline std::map<std::string, double> python_peer_rates(const std::string& script) {
  return peer_rates_from(run_python_peer(script.c_str()));
}

// The rates of bench/<script> run by node; empty when node or the peer package is missing.
inline std::map<std::string, double> node_peer_rates(const std::string& script) {
  const std::string dir = RUDIVIR_BENCH_DIR;
  return peer_rates_from(
      run_command("RUDIVIR_TESTS_DIR='" + dir + "/../tests' node '" + dir + "/" + script + "' 2>/dev/null"));
}

// Our rate (`units` per second since `start`) and the peer's rate (0 when the peer did not
// run) as counters, with their ratio (0 without a peer).
inline void set_rate_counters(benchmark::State& state, std::chrono::steady_clock::time_point start, double units,
                              double peer_rate, const char* rate_counter, const char* peer_counter) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = units / secs;
  state.counters[rate_counter] = rate;
  state.counters[peer_counter] = peer_rate;
  state.counters["ratio"] = peer_rate > 0 ? rate / peer_rate : 0.0;
}

inline double peer_rate(const std::map<std::string, double>& peer, const char* key) {
  const auto found = peer.find(key);
  return found == peer.end() ? 0.0 : found->second;
}

// Counters named after `key`: our rate under `key`, the peer's under `peer_counter`.
inline void report_rates(benchmark::State& state, std::chrono::steady_clock::time_point start, double units,
                         const std::map<std::string, double>& peer, const char* key, const char* peer_counter) {
  set_rate_counters(state, start, units, peer_rate(peer, key), key, peer_counter);
}

// The per_s, peer_per_s and ratio counters of a benchmark timed from `start`, one unit per
// iteration.
inline void report_against_peer(benchmark::State& state, std::chrono::steady_clock::time_point start,
                                const std::map<std::string, double>& peer_rates, const char* peer_name) {
  set_rate_counters(state, start, static_cast<double>(state.iterations()), peer_rate(peer_rates, peer_name), "per_s",
                    "peer_per_s");
}

}  // namespace rudivir::bench
