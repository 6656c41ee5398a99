// What the platform benchmarks share: wrk runs against one URL (req/s and p99), the platform
// served in process on 127.0.0.1, and a Python ASGI peer served by uvicorn in a process group
// of its own.
#pragma once

#include "core/async/channel.h"
#include "core/async/executor_host.h"
#include "orlan/platform/orlan.h"

#include <benchmark/benchmark.h>

#include "python_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rudivir::bench {

inline constexpr int kWrkSeconds = 10;

// What one wrk run measured; `error` holds wrk's output when the run failed (no requests,
// or a status other than 2xx unless that was allowed).
struct WrkFigures {
  double req_per_s = 0;
  double p99_ms = 0;
  std::string error;
};

// wrk -t4 -c64 for `seconds` with the request script `lua` (empty: a plain GET).
inline WrkFigures run_wrk(const std::string& url, const std::string& lua, bool not_2xx_ok = false,
                          int seconds = kWrkSeconds) {
  std::string script = "/tmp/orlan-bench-" + std::to_string(::getpid()) + ".lua";
  {
    std::ofstream f(script);
    f << lua;
  }
  std::string out =
      run_command("wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency -s " + script + " " + url + " 2>&1");
  ::unlink(script.c_str());
  WrkFigures figures;
  if (auto at = out.find("Requests/sec:"); at != std::string::npos) figures.req_per_s = std::atof(out.c_str() + at + 13);
  if (auto at = out.find(" 99%"); at != std::string::npos) {
    char unit[8] = {0};
    double v = 0;
    if (std::sscanf(out.c_str() + at + 4, "%lf%7s", &v, unit) == 2) {
      std::string u(unit);
      figures.p99_ms = u == "us" ? v / 1000 : u == "s" ? v * 1000 : v;
    }
  }
  if (figures.req_per_s == 0 || (!not_2xx_ok && out.find("Non-2xx") != std::string::npos)) figures.error = out;
  return figures;
}

// wrk -t4 -c64 -d10s with the request script `lua` (empty: a plain GET); req/s and the 99th
// percentile in ms as counters. Any status other than 2xx fails the row unless `not_2xx_ok`
// (a 304 row).
inline void wrk(benchmark::State& state, const std::string& url, const std::string& lua, bool not_2xx_ok = false) {
  const WrkFigures figures = run_wrk(url, lua, not_2xx_ok);
  if (!figures.error.empty()) state.SkipWithError(("wrk saw errors: " + figures.error).c_str());
  state.SetIterationTime(kWrkSeconds);
  state.counters["req_per_s"] = figures.req_per_s;
  state.counters["p99_ms"] = figures.p99_ms;
}

// A platform application served on 127.0.0.1 (port 0) by a pool of `threads`, until destroyed.
class PlatformServer {
 public:
  explicit PlatformServer(orlan::Orlan app, unsigned threads = std::thread::hardware_concurrency())
      : host_("bench-platform", threads) {
    namespace net = boost::asio;
    orlan::OrlanConfig c = app.config();
    c.host = "127.0.0.1";
    c.port = 0;
    c.graceful_shutdown_timeout_secs = 1;
    app.set_config(c);
    auto ready = [this](orlan::Orlan::BoundAddress a) {
      std::lock_guard lock(mu_);
      port_ = a.port;
      cv_.notify_all();
    };
    net::co_spawn(host_.executor(),
                  [](orlan::Orlan app, std::shared_ptr<core::async::Channel<int>> signal,
                     std::function<void(orlan::Orlan::BoundAddress)> ready) -> net::awaitable<void> {
                    (void)co_await orlan::Orlan::start_with_shutdown(
                        std::move(app),
                        [](std::shared_ptr<core::async::Channel<int>> s) -> net::awaitable<void> {
                          (void)co_await s->receive();
                        }(signal),
                        std::move(ready));
                  }(std::move(app), signal_, ready),
                  net::detached);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return port_ != 0; });
  }
  ~PlatformServer() {
    (void)signal_->try_send(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  PlatformServer(const PlatformServer&) = delete;
  PlatformServer& operator=(const PlatformServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  core::async::ThreadPoolHost host_;
  std::shared_ptr<core::async::Channel<int>> signal_ = std::make_shared<core::async::Channel<int>>(1);
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint16_t port_ = 0;
};

// `module`:app of bench/ served by uvicorn (uvloop, httptools) with `workers` processes and
// the given environment, until destroyed; ready once `probe_path` answers.
class UvicornServer {
 public:
  UvicornServer(const std::string& module, int workers, std::vector<std::pair<std::string, std::string>> env,
                const std::string& probe_path, int port_offset = 0) {
    port_ = 18000 + static_cast<int>(::getpid() % 1000) * 4 + port_offset;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::string dir = std::string(RUDIVIR_BENCH_DIR);
      // uvicorn's worker processes must run the system interpreter, not another one on PATH.
      ::setenv("PATH", "/usr/bin:/bin", 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::string w = std::to_string(workers);
      std::string p = std::to_string(port_);
      std::string target = module + ":app";
      ::execl("/usr/bin/python3", "python3", "-m", "uvicorn", target.c_str(), "--app-dir", dir.c_str(), "--host",
              "127.0.0.1", "--port", p.c_str(), "--workers", w.c_str(), "--loop", "uvloop", "--http", "httptools",
              "--no-access-log", "--log-level", "warning", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (run_command("curl -s -o /dev/null -w '%{http_code}' " + url(probe_path)) != "000") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The first worker answering does not mean the others are up.
    if (workers > 1) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~UvicornServer() {
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  UvicornServer(const UvicornServer&) = delete;
  UvicornServer& operator=(const UvicornServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace rudivir::bench
