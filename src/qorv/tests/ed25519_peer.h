// Runs the Python signature peer (PyNaCl, python3-cryptography, CPython's hash) as a
// child process with hash randomisation off: one JSON request in, one JSON answer out.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/json.h"
#include "core/value.h"

namespace rudivir::qorv::testing {

inline core::Value run_ed25519_peer(const std::string& request) {
  char in_path[] = "/tmp/rudivir-qorv-in-XXXXXX";
  char out_path[] = "/tmp/rudivir-qorv-out-XXXXXX";
  const int in_fd = mkstemp(in_path);
  const int out_fd = mkstemp(out_path);
  if (in_fd < 0 || out_fd < 0) return {};
  close(out_fd);
  const bool written = write(in_fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  close(in_fd);
  const std::string line = std::string("PYTHONHASHSEED=0 /usr/bin/python3 ") + RUDIVIR_SOURCE_DIR +
                           "/src/qorv/tests/peers/ed25519_peer.py < " + in_path + " > " + out_path;
  const int rc = written ? std::system(line.c_str()) : -1;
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

}  // namespace rudivir::qorv::testing
