// An advisory trust dial for developers: a posture for the whole manager and granted
// capability names per agent, from which a score is computed. Nothing consults it to
// allow or refuse anything.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rudivir::morvel_agents {

enum class DxPosture : std::uint8_t { Cautious, Balanced, Trusting };
// "cautious", "balanced", "trusting".
std::string_view posture_name(DxPosture posture) noexcept;
// Lower-cased, then one of the three names; else "unknown trust posture: \"x\"; expected ...".
std::expected<DxPosture, std::string> parse_dx_posture(std::string_view name);

// A plain value: the owner serialises changes.
class DxTrustManager {
 public:
  // Case-insensitive; an unknown name leaves the posture as it was.
  std::expected<void, std::string> set_posture(std::string_view name);
  std::string_view posture() const noexcept { return posture_name(posture_); }
  void grant_capability(const std::string& agent, const std::string& capability);
  void revoke_capability(const std::string& agent, const std::string& capability);
  bool check_capability(const std::string& agent, const std::string& capability) const;
  // Sorted by bytes.
  std::vector<std::string> agent_capabilities(const std::string& agent) const;
  // The posture's base score plus 0.05 per capability (at most 0.1), at most 1.0.
  std::pair<std::string_view, double> evaluate_trust(const std::string& agent) const;

 private:
  DxPosture posture_ = DxPosture::Cautious;
  std::unordered_map<std::string, std::unordered_set<std::string>> grants_;
};

}  // namespace rudivir::morvel_agents
