// Runs a Python peer script with Debian's interpreter and returns what it prints, so a
// benchmark can report a peer library's rate measured in the same run; or reads what it
// prints as one JSON object of named rates.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/json.h"
#include "core/value.h"

namespace rudivir::bench {

inline std::string run_python_peer(const char* script_text) {
  char path[] = "/tmp/rudivir-bench-peer-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string script = script_text;
  const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  std::string text;
  if (written) {
    std::string command = std::string("/usr/bin/python3 ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    if (pipe != nullptr) pclose(pipe);
  }
  unlink(path);
  return text;
}

// The named rates of a peer script that prints one JSON object; empty when it fails.
inline std::map<std::string, double> python_peer_rates(const std::string& script) {
  std::map<std::string, double> out;
  auto value = core::read_json_value_map(run_python_peer(script.c_str()));
  if (!value) return out;
  for (const auto& [name, rate] : *value)
    if (auto f = rate.as_float()) out[std::string(name)] = *f;
  return out;
}

// Sets the per_s, peer_per_s and ratio counters of a benchmark timed from `start`.
inline void report_against_peer(benchmark::State& state, std::chrono::steady_clock::time_point start,
                                const std::map<std::string, double>& peer_rates, const char* peer_name) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / secs;
  const auto it = peer_rates.find(peer_name);
  const double peer = it != peer_rates.end() ? it->second : 0.0;
  state.counters["per_s"] = rate;
  state.counters["peer_per_s"] = peer;
  state.counters["ratio"] = peer > 0 ? rate / peer : 0.0;
}

}  // namespace rudivir::bench
