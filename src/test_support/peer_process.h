// Peer processes of the interoperability suites: a program started through the shell
// that prints one JSON line, {"port": P, "pid": N}, once it listens. A peer that ends or
// prints something else first fails the test with its own stderr, so a peer that cannot
// run on this machine says why. Needs RUDIVIR_SOURCE_DIR (the test target defines it).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/value.h"

namespace rudivir::test_support {

// The directory of the npm test peers (package.json, node_modules).
inline std::string npm_peers_dir() { return std::string(RUDIVIR_SOURCE_DIR) + "/tests"; }

// Whether node and the npm package are installed; under CI=true a missing one fails.
inline bool node_package_ready(std::string_view package) {
  const std::string module = npm_peers_dir() + "/node_modules/" + std::string(package) + "/package.json";
  if (::access(module.c_str(), R_OK) == 0 && std::system("node --version > /dev/null 2>&1") == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") ADD_FAILURE() << "the npm test peer " << package << " is missing";
  return false;
}

// Ended (SIGTERM by pid) when this goes away.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& command) {
    char path[] = "/tmp/rudivir-peer-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) {
      ::close(fd);
      stderr_path_ = path;
    }
    pipe_ = ::popen((command + " 2>" + (stderr_path_.empty() ? "/dev/null" : stderr_path_)).c_str(), "r");
    if (pipe_ == nullptr) {
      ADD_FAILURE() << "peer not started: " << command;
      return;
    }
    char line[256];
    if (std::fgets(line, sizeof line, pipe_) == nullptr) {
      // Its output ended: the peer has exited or is exiting, so waiting for it is short.
      const int status = ::pclose(pipe_);
      pipe_ = nullptr;
      ADD_FAILURE() << "peer ended before it was ready (wait status " << status << "): " << command
                    << "\nits stderr:\n" << stderr_text();
      return;
    }
    auto json = core::read_json_value_map(line);
    if (json && json->get("port") != nullptr && json->get("pid") != nullptr) {
      port_ = static_cast<int>(json->get("port")->as_integer().value_or(0));
      pid_ = static_cast<int>(json->get("pid")->as_integer().value_or(0));
    }
    if (port_ <= 0 || pid_ <= 0)
      ADD_FAILURE() << "peer printed '" << line << "' in place of its port and pid: " << command << "\nits stderr:\n"
                    << stderr_text();
  }
  ~PeerProcess() {
    stop();
    if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    pid_ = 0;
    if (pipe_ != nullptr) ::pclose(pipe_);
    pipe_ = nullptr;
  }
  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string stderr_text() const {
    std::ifstream file(stderr_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str().empty() ? "(nothing)" : text.str();
  }

  std::string stderr_path_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace rudivir::test_support
