// Helpers for tests that talk to a real listener on 127.0.0.1 with outside clients.
#pragma once

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "orlan/server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace rudivir::orlan::testing {

struct Shell {
  int status = -1;
  std::string out;
};

// Runs a shell command, returning its exit status and standard output.
inline Shell run_shell(const std::string& command) {
  Shell s;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.out.append(buf, n);
  int rc = ::pclose(p);
  s.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return s;
}

// Runs a python3 script (given as text) with the port as its first argument.
inline Shell run_python(const std::string& script, std::uint16_t port) {
  char path[] = "/tmp/orlan-test-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream f(path);
    f << script;
  }
  Shell s = run_shell("/usr/bin/python3 " + std::string(path) + " " + std::to_string(port) + " 2>&1");
  ::unlink(path);
  return s;
}

class ServerFixture {
 public:
  explicit ServerFixture(http::Router router, http::ServerConfig config = {}) {
    auto bound = http::HttpServer::bind(host_.executor(), std::move(config), std::move(router));
    if (!bound) throw std::runtime_error(bound.error());
    server_ = std::move(*bound);
    server_->start();
  }
  ~ServerFixture() {
    if (server_) server_->shutdown(std::chrono::milliseconds(200));
  }
  http::HttpServer& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  core::async::ThreadPoolHost& host() { return host_; }

 private:
  core::async::ThreadPoolHost host_{"orlan-test", 2};
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace rudivir::orlan::testing
