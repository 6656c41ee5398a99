// Peers for the MCP client tests: processes that print {"port": P, "pid": N} once they
// listen (the npm SDK server, the scripted HTTP stub, the OAuth provider; see PeerProcess),
// and helpers to script the stub's answers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "http/client.h"
#include "test_support/peer_process.h"

namespace rudivir::mcp::testing {

inline std::string peers_dir() { return std::string(RUDIVIR_SOURCE_DIR) + "/src/mcp/tests/peers"; }
inline std::string tests_dir() { return test_support::npm_peers_dir(); }

using test_support::node_package_ready;
using test_support::PeerProcess;

// The SDK's streamable HTTP server; `json` selects plain JSON replies over event streams.
inline std::string sdk_http_server_command(bool json, int port = 0) {
  return "RUDIVIR_TESTS_DIR=" + tests_dir() + " exec node " + peers_dir() + "/sdk_server.mjs http " +
         (json ? "json " : "sse ") + std::to_string(port);
}

// One scripted answer of the HTTP stub.
struct StubAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  int delay_ms = 0;
};

inline StubAnswer json_answer(std::string body) { return StubAnswer{200, std::move(body)}; }
inline StubAnswer accepted() { return StubAnswer{202, "", {}}; }

// The scripted HTTP stub: the n-th request gets the n-th answer.
class HttpStub {
 public:
  explicit HttpStub(const std::vector<StubAnswer>& answers) : script_(write_script(answers)), peer_(command()) {}
  ~HttpStub() { ::unlink(script_.c_str()); }

  bool ready() const { return peer_.ready(); }
  std::string url(std::string_view path) const { return peer_.url(path); }
  // The requests received: objects with method, path, headers and body.
  core::Value log() const {
    auto client = http::ClientBuilder().build();
    if (!client) return {};
    auto response = client->send(http::Request::get(url("/_log")));
    if (!response) return {};
    auto value = core::read_json_value(response->body);
    return value ? std::move(*value) : core::Value();
  }

 private:
  static std::string write_script(const std::vector<StubAnswer>& answers) {
    core::ValueArray list;
    for (const StubAnswer& answer : answers) {
      core::ValueMap headers;
      for (const auto& [name, value] : answer.headers) headers.insert(name, core::Value(value));
      list.push_back(core::Value(core::ValueMap{{"status", core::Value(answer.status)},
                                                {"body", core::Value(answer.body)},
                                                {"headers", core::Value(std::move(headers))},
                                                {"delay_ms", core::Value(answer.delay_ms)}}));
    }
    char path[] = "/tmp/rudivir-mcp-stub-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    std::ofstream(path) << core::to_json(core::Value(std::move(list)));
    return path;
  }
  std::string command() const { return "exec /usr/bin/python3 " + peers_dir() + "/http_stub.py " + script_; }

  std::string script_;
  PeerProcess peer_;
};

}  // namespace rudivir::mcp::testing
