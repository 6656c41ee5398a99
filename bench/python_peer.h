// Runs a Python peer script that prints one JSON object of named rates, for the
// benchmarks that report a ratio against a Python library measured in the same run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "core/json.h"
#include "core/value.h"

namespace rudivir::bench {

inline std::map<std::string, double> python_peer_rates(const std::string& script) {
  std::map<std::string, double> out;
  char path[] = "/tmp/rudivir-peer-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return out;
  if (write(fd, script.data(), script.size()) < 0) return out;
  close(fd);
  std::string command = std::string("/usr/bin/python3 ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (pipe != nullptr) pclose(pipe);
  unlink(path);
  auto value = core::read_json_value_map(text);
  if (!value) return out;
  for (const auto& [name, rate] : *value)
    if (auto f = rate.as_float()) out[std::string(name)] = *f;
  return out;
}

}  // namespace rudivir::bench
