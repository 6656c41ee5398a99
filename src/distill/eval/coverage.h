// The model-free parts of a probe run: coverage of a caller-declared knowledge universe
// by the anchors the probes' retrieval surfaced (no declared universe means unmeasured,
// never complete), and the artifact activations a probe's session fired.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "distill/error.h"
#include "distill/eval/runner.h"

namespace rudivir::distill::eval {

struct CoverageReport {
  std::uint64_t declared_total = 0;
  std::vector<std::string> exercised;             // ascending
  std::vector<std::string> unexercised;           // ascending
  std::vector<std::string> exercised_undeclared;  // ascending

  bool has_basis() const noexcept { return declared_total > 0; }
  std::optional<double> coverage() const noexcept;
  std::optional<bool> is_complete() const noexcept;
};

// Over every probe, resolved or not; emits at most one warning. Never fails.
CoverageReport compute_coverage(std::span<const EvalSample> probes, std::span<const std::string> declared_knowledge);

struct ArtifactActivation {
  std::string artifact_id;
  std::string artifact_type;
  std::optional<std::string> agent_id;  // absent: main-agent or session grain

  // By id, type, then agent (absent first), byte-wise.
  friend auto operator<=>(const ArtifactActivation&, const ArtifactActivation&) = default;
  friend bool operator==(const ArtifactActivation&, const ArtifactActivation&) = default;
};

// Where a probe's session activations come from (a governance trace, a Python callable).
class ArtifactActivationSource {
 public:
  virtual ~ArtifactActivationSource() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<ArtifactActivation>, DistillError>> activations(
      std::string session_id) = 0;
};
using ActivationSource = ArtifactActivationSource;

// Sorted, each distinct activation once.
void sort_unique_activations(std::vector<ArtifactActivation>& activations);

}  // namespace rudivir::distill::eval
