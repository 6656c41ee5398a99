// Orchestration probes: liveness, readiness and startup routes answering from three shared
// flags that the application sets. They run no checks of their own.
//
//   K8sProbeState state = K8sProbeState::starting();
//   auto router = probe_router(K8sProbeConfig{}, state);   // GET /healthz, /readyz, /startupz
//   state.set_ready(true);                                  // seen by the next probe
#pragma once

#include "orlan/orlan_error.h"
#include "orlan/router.h"

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace rudivir::orlan {

struct K8sProbeConfig {
  std::string liveness_path = "/healthz";
  std::string readiness_path = "/readyz";
  std::string startup_path = "/startupz";
};

// Copies share the same three flags.
class K8sProbeState {
 public:
  // Every probe passes.
  K8sProbeState();
  // Alive, neither ready nor started.
  static K8sProbeState starting();

  void set_alive(bool v) noexcept { flags_->alive.store(v); }
  void set_ready(bool v) noexcept { flags_->ready.store(v); }
  void set_started(bool v) noexcept { flags_->started.store(v); }
  bool is_alive() const noexcept { return flags_->alive.load(); }
  bool is_ready() const noexcept { return flags_->ready.load(); }
  bool is_started() const noexcept { return flags_->started.load(); }

 private:
  struct Flags {
    std::atomic<bool> alive{true};
    std::atomic<bool> ready{true};
    std::atomic<bool> started{true};
  };
  std::shared_ptr<Flags> flags_;
};

// GET at each of the three paths: 200 {"status":"alive"|"ready"|"started"} or 503
// {"status":"not alive"|"not ready"|"starting"}. Errors (CONFIG_ERROR): a path the router
// cannot take, or two probes on one path.
std::expected<http::Router, OrlanError> probe_router(const K8sProbeConfig& config, K8sProbeState state);

}  // namespace rudivir::orlan
