/*
 * Builds a router whose three GET routes answer from the flags held by a K8sProbeState. Each
 * handler keeps its own copy of the state, and copies share one set of flags, so a set_ready on
 * the caller's copy changes the next answer without rebuilding the router.
 */
#include "orlan/platform/probes.h"

#include <stdexcept>

namespace rudivir::orlan {

K8sProbeState::K8sProbeState() : flags_(std::make_shared<Flags>()) {}

K8sProbeState K8sProbeState::starting() {
  K8sProbeState s;
  s.set_ready(false);
  s.set_started(false);
  return s;
}

namespace {

// The flag is passed as a pointer to a getter, so one handler body serves all three probes. It is
// read per request, while both JSON bodies are built once here.
http::Handler probe_handler(K8sProbeState state, bool (K8sProbeState::*flag)() const noexcept,
                            std::string_view up, std::string_view down) {
  std::string ok = std::string(R"({"status":")") + std::string(up) + "\"}";
  std::string bad = std::string(R"({"status":")") + std::string(down) + "\"}";
  return [state, flag, ok = std::move(ok), bad = std::move(bad)](http::Request) -> boost::asio::awaitable<http::Response> {
    if ((state.*flag)()) co_return http::Response::json(200, ok);
    co_return http::Response::json(503, bad);
  };
}

}  // namespace

std::expected<http::Router, OrlanError> probe_router(const K8sProbeConfig& config, K8sProbeState state) {
  const std::string* paths[] = {&config.liveness_path, &config.readiness_path, &config.startup_path};
  for (int i = 0; i < 3; ++i) {
    // Comparing only with earlier paths checks each pair once: (1,0), (2,0), (2,1).
    for (int j = 0; j < i; ++j) {
      if (*paths[i] == *paths[j]) {
        return std::unexpected(OrlanError::config("K8s probe path '" + *paths[i] + "' is used by two probes"));
      }
    }
  }
  http::Router router;
  try {
    router.get(config.liveness_path, probe_handler(state, &K8sProbeState::is_alive, "alive", "not alive"));
    router.get(config.readiness_path, probe_handler(state, &K8sProbeState::is_ready, "ready", "not ready"));
    router.get(config.startup_path, probe_handler(state, &K8sProbeState::is_started, "started", "starting"));
  } catch (const std::invalid_argument& e) {
    return std::unexpected(OrlanError::config(std::string("K8s probe route refused: ") + e.what()));
  }
  return router;
}

}  // namespace rudivir::orlan
