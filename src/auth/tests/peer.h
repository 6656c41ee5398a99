// Runs a peer script (Python or Node) as a child process: a JSON request on its standard
// input, its JSON answer read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/json.h"
#include "core/value.h"

namespace rudivir::auth::testing {

inline std::string peer_dir() { return std::string(RUDIVIR_SOURCE_DIR) + "/src/auth/tests/peers"; }

// The answer as a Value; an empty Value (null) when the peer failed.
inline core::Value run_peer(const std::string& command, const std::string& request) {
  char in_path[] = "/tmp/rudivir-peer-in-XXXXXX";
  char out_path[] = "/tmp/rudivir-peer-out-XXXXXX";
  int in_fd = mkstemp(in_path);
  int out_fd = mkstemp(out_path);
  if (in_fd < 0 || out_fd < 0) return {};
  close(out_fd);
  if (write(in_fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  close(in_fd);
  std::string line = command + " < " + in_path + " > " + out_path;
  int rc = std::system(line.c_str());
  std::ifstream f(out_path);
  std::stringstream text;
  text << f.rdbuf();
  unlink(in_path);
  unlink(out_path);
  if (rc != 0) {
    ADD_FAILURE() << "peer failed: " << line;
    return {};
  }
  auto value = core::read_json_value(text.str());
  if (!value) {
    ADD_FAILURE() << "peer answer unreadable: " << text.str();
    return {};
  }
  return std::move(*value);
}

inline core::Value run_python_peer(const std::string& request) {
  return run_peer("/usr/bin/python3 " + peer_dir() + "/jwt_peer.py", request);
}

// Whether node runs and the npm test peer `package` is installed under tests/node_modules.
inline bool node_peer_available(std::string_view package = "jose") {
  std::string module = std::string(RUDIVIR_SOURCE_DIR) + "/tests/node_modules/";
  module.append(package);
  module.append("/package.json");
  return access(module.c_str(), R_OK) == 0 && std::system("node --version > /dev/null 2>&1") == 0;
}

// Runs the Node script at `script`, which finds the npm test peers through RUDIVIR_TESTS_DIR.
inline core::Value run_node_script(const std::string& script, const std::string& request) {
  return run_peer(std::string("RUDIVIR_TESTS_DIR=") + RUDIVIR_SOURCE_DIR + "/tests node " + script, request);
}

inline core::Value run_node_peer(const std::string& request) {
  return run_node_script(peer_dir() + "/jose_peer.cjs", request);
}

inline std::string str(const core::Value& map, std::string_view key) {
  const core::ValueMap* m = map.as_object();
  if (m == nullptr) return {};
  const core::Value* v = m->get(key);
  return v != nullptr && v->is_string() ? std::string(*v->as_str()) : std::string();
}

inline const core::Value* member(const core::Value& map, std::string_view key) {
  const core::ValueMap* m = map.as_object();
  return m == nullptr ? nullptr : m->get(key);
}

}  // namespace rudivir::auth::testing
