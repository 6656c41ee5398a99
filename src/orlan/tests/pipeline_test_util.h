// In-process calls through a router for the pipeline's tests.
#pragma once

#include "core/async/block_on.h"
#include "orlan/router.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace rudivir::orlan::pipeline::testing {

inline core::async::ThreadPoolHost& host() {
  static core::async::ThreadPoolHost h("orlan-pipeline", 1);
  return h;
}

template <typename T>
T wait(boost::asio::awaitable<T> work) {
  auto out = core::async::block_on(host(), std::move(work));
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : T{};
}

inline http::Response call(const http::Router& r, http::Request req) { return wait(r.call(std::move(req))); }

inline http::Request make(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  for (auto& [k, v] : headers) req.headers.add(k, v);
  req.body = std::move(body);
  return req;
}

}  // namespace rudivir::orlan::pipeline::testing
