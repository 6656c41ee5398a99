// Runs a Python peer script with Debian's interpreter and returns what it prints, so a
// benchmark can report a peer library's rate measured in the same run; or reads what it
// prints as one JSON object of named rates.
#pragma once

#include <unistd.h>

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

// The named rates of a peer script that prints one JSON object; empty when it fails.
inline std::map<std::string, double> python_peer_rates(const std::string& script) {
  std::map<std::string, double> out;
  auto value = core::read_json_value_map(run_python_peer(script.c_str()));
  if (!value) return out;
  for (const auto& [name, rate] : *value)
    if (auto f = rate.as_float()) out[std::string(name)] = *f;
  return out;
}

}  // namespace rudivir::bench
