// Policy artifacts: the reference that names a persisted bandit policy and
// fingerprints everything that describes it (SHA-256 over a byte-stable canonical JSON
// text), and the policy file itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/timestamp.h"
#include "rl/rl_error.h"

namespace rudivir::rl {

inline constexpr std::string_view kBanditAlgorithm = "epsilon-greedy-bandit";
inline constexpr std::string_view kNativeFramework = "rudivir-rl-native";
inline constexpr std::string_view kBanditPolicyClass = "rudivir_rl::EpsilonGreedyBandit";
inline constexpr std::string_view kArtifactVersion = "1";

// The policy's settings as the reference records them: {"epsilon", "n_arms", "seed"},
// the seed only when there is one.
struct PolicyArtifactMetadata {
  std::uint64_t n_arms = 0;
  double epsilon = 0.0;  // null in the text when not finite
  std::optional<std::uint64_t> seed;
  friend bool operator==(const PolicyArtifactMetadata&, const PolicyArtifactMetadata&) = default;
};

struct PolicyArtifactRef {
  std::string algorithm;
  core::Timestamp created_at;
  std::string framework;
  PolicyArtifactMetadata metadata;
  std::filesystem::path path;
  std::string policy_class;
  std::string sha;
  std::optional<std::string> tenant_id;
  std::string version;

  // A native bandit reference created now, with its fingerprint.
  static PolicyArtifactRef build(std::filesystem::path path, std::uint64_t n_arms, double epsilon,
                                 std::optional<std::uint64_t> seed, std::optional<std::string> tenant_id);

  // Compact JSON, keys in byte order at every level, the stored sha included.
  std::string to_canonical_json() const;
  // SHA-256 (lowercase hex) of the canonical text with the sha replaced by 64 zeros.
  std::string fingerprint() const;
  // Algorithm "PolicyArtifactRef SHA mismatch: stored=S recomputed=R".
  std::expected<void, RlError> verify() const;
  // The path as text, bytes that are not UTF-8 replaced by U+FFFD.
  std::string path_text() const;
};

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; a time before 1970 is written as 1970's start.
std::string canonical_created_at(core::Timestamp t);

struct NativeBanditPolicyState {
  std::string algorithm;
  std::uint64_t n_arms = 0;
  std::vector<double> values;
  std::vector<std::uint64_t> counts;
  double epsilon = 0.0;
  std::optional<std::uint64_t> seed;
  friend bool operator==(const NativeBanditPolicyState&, const NativeBanditPolicyState&) = default;
};

// One JSON object without whitespace, the six keys in field order, non-finite numbers
// as null and the seed as null when absent.
std::string policy_state_json(const NativeBanditPolicyState& state);
// The object form (other keys ignored, seed null or absent for none) or the array of
// the six values; the error is the JSON reader's text.
std::expected<NativeBanditPolicyState, std::string> parse_policy_state(std::string_view text);

// Creates the parent directories, then writes the file through a temporary in the same
// directory, flushed to disk and renamed over `path`, so a reader never sees half a
// policy. Algorithm "failed to create artifact dir D: E" / "failed to write artifact P: E".
std::expected<void, RlError> write_policy_artifact(const std::filesystem::path& path,
                                                   const NativeBanditPolicyState& state);
// Algorithm "failed to create artifact dir D: E".
std::expected<void, RlError> create_artifact_dir(const std::filesystem::path& dir);
// The path as text for messages (lossy UTF-8).
std::string path_display(const std::filesystem::path& path);

}  // namespace rudivir::rl
