// Peer processes of the interoperability suites, started through the shell: a script run
// to its end, or a server that prints one JSON line, {"port": P, "pid": N}, once it
// listens. A peer that fails, or ends or prints something else before it is ready, fails
// the test with its own stderr, so a peer that cannot run on this machine says why.
// Needs RUDIVIR_SOURCE_DIR (the test target defines it).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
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

// A file a peer's stderr goes to; removed with this.
class StderrFile {
 public:
  StderrFile() {
    char path[] = "/tmp/rudivir-peer-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return;
    ::close(fd);
    path_ = path;
  }
  ~StderrFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  // What sends a shell command's stderr here.
  std::string redirect() const { return " 2>" + (path_.empty() ? std::string("/dev/null") : path_); }
  std::string text() const {
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str().empty() ? "(nothing)" : text.str();
  }

 private:
  std::string path_;
};

// How a child process ended, from its wait status.
inline std::string peer_ending(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Runs a peer command to its end; false, after failing the test with the peer's stderr,
// when it does not exit with 0.
inline bool run_peer_command(const std::string& command) {
  StderrFile err;
  const int status = std::system((command + err.redirect()).c_str());
  if (status == 0) return true;
  ADD_FAILURE() << "peer failed (" << peer_ending(status) << "): " << command << "\nits stderr:\n" << err.text();
  return false;
}

// Ended (SIGTERM by pid) when this goes away.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& command) {
    pipe_ = ::popen((command + stderr_.redirect()).c_str(), "r");
    if (pipe_ == nullptr) {
      ADD_FAILURE() << "peer not started: " << command;
      return;
    }
    char line[256];
    if (std::fgets(line, sizeof line, pipe_) == nullptr) {
      // Its output ended: the peer has exited or is exiting, so waiting for it is short.
      const int status = ::pclose(pipe_);
      pipe_ = nullptr;
      ADD_FAILURE() << "peer ended before it was ready (" << peer_ending(status) << "): " << command
                    << "\nits stderr:\n" << stderr_.text();
      return;
    }
    auto json = core::read_json_value_map(line);
    if (json && json->get("port") != nullptr && json->get("pid") != nullptr) {
      port_ = static_cast<int>(json->get("port")->as_integer().value_or(0));
      pid_ = static_cast<int>(json->get("pid")->as_integer().value_or(0));
    }
    if (port_ <= 0 || pid_ <= 0)
      ADD_FAILURE() << "peer printed '" << line << "' in place of its port and pid: " << command << "\nits stderr:\n"
                    << stderr_.text();
  }
  ~PeerProcess() { stop(); }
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
  StderrFile stderr_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace rudivir::test_support
