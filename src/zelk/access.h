// Knowledge access: whether a role may read a knowledge item, decided in five
// steps (0 preconditions, 1 public shortcut, 2 clearance gate, 3 containment:
// same unit, downward visibility, team inherits department, share policies,
// bridges; 4 default deny), and the plain-text trace that explains the same walk.
// Also the store of bridges and share policies the engine consults.
//
// Everything fails closed: the evaluation returns a denial, never an error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "zelk/bridge.h"
#include "zelk/clearance.h"
#include "zelk/compiled_org.h"
#include "zelk/knowledge.h"
#include "zelk/posture.h"
#include "zelk/zelk_error.h"

namespace rudivir::zelk {

// Bridges and share policies, each listed by ascending id (byte order), behind one
// reader-writer lock.
class AccessPolicyStore {
 public:
  virtual ~AccessPolicyStore() = default;
  virtual std::expected<std::vector<ZelkBridge>, StoreError> list_bridges() const = 0;
  // Replaces a bridge of the same id, which then counts as the newest stored.
  virtual std::expected<void, StoreError> save_bridge(ZelkBridge bridge) = 0;
  virtual std::expected<std::optional<ZelkBridge>, StoreError> get_bridge(std::string_view id) const = 0;
  // NotFound ("bridge '<id>' not found") when no bridge has the id.
  virtual std::expected<void, StoreError> update_bridge(std::string_view id, ZelkBridge bridge) = 0;
  // update_bridge only while the stored bridge still equals `expected` (what the caller
  // read and judged): none when replaced, else the bridge found instead.
  virtual std::expected<std::optional<ZelkBridge>, StoreError> update_bridge_if(std::string_view id,
                                                                                const ZelkBridge& expected,
                                                                                ZelkBridge bridge) = 0;
  virtual std::expected<void, StoreError> remove_bridge(std::string_view id) = 0;
  virtual std::expected<std::vector<KnowledgeSharePolicy>, StoreError> list_ksps() const = 0;
  virtual std::expected<void, StoreError> save_ksp(KnowledgeSharePolicy policy) = 0;
};

// At capacity the record of that kind stored longest ago is dropped with a warning
// (losing a grant only narrows access).
std::unique_ptr<AccessPolicyStore> make_memory_access_policy_store(std::size_t capacity = 10000);

struct ZelkAccessDecision {
  bool allowed = false;
  std::uint8_t step_reached = 0;
  std::string reason;
  std::optional<std::string> access_path;
  std::optional<std::string> denial_detail;
  std::map<std::string, std::string, std::less<>> audit_details;

  friend bool operator==(const ZelkAccessDecision&, const ZelkAccessDecision&) = default;
};

// A denial at `step` with its reason and audit entries.
ZelkAccessDecision access_denial(std::uint8_t step, std::string reason,
                                 std::initializer_list<std::pair<const std::string, std::string>> audit);

// Role clearance by configured role id; none when absent or unreadable.
using ClearanceLookup = std::function<std::optional<RoleClearance>(std::string_view role_id)>;

// The classification a posture can see: pseudo_agent public ... delegated top_secret.
ClassificationLevel posture_ceiling(TrustPostureLevel posture) noexcept;

// The five-step evaluation over plain inputs. `request_time` judges the share
// policies' expiry and time windows, `now` the bridges' usability.
ZelkAccessDecision evaluate_knowledge_access(std::string_view role_id, const KnowledgeItem& item,
                                             TrustPostureLevel posture, const CompiledOrg& org,
                                             const ClearanceLookup& clearances,
                                             const std::vector<KnowledgeSharePolicy>& ksps,
                                             const std::vector<ZelkBridge>& bridges, core::Timestamp request_time,
                                             core::Timestamp now);

// Whether the policy's source reaches the owner and its target the role
// (equal, ancestor, or prefix-related to the containment unit).
bool ksp_pair_matches(const KnowledgeSharePolicy& ksp, const governance::Address& role,
                      const governance::Address& owner);
// The first scope the policy narrows the item out of ("ksp_path_scope",
// "ksp_type_scope", "ksp_classification_scope", "ksp_min_clearance",
// "ksp_min_authority"), or none.
std::optional<std::string_view> ksp_scope_denial(const KnowledgeSharePolicy& ksp, const KnowledgeItem& item,
                                                 ClassificationLevel role_max_clearance, TrustPostureLevel posture);
// Team member reading knowledge its department's head owns.
bool team_inherits_department(const governance::Address& role, const governance::Address& owner);

enum class ExplainResult : std::uint8_t { Pass = 0, Allow = 1, Deny = 2, Skip = 3 };
// "pass", "allow", "deny", "skip".
std::string_view explain_result_text(ExplainResult result) noexcept;

struct ZelkExplainStep {
  std::string name;
  std::string reason;
  ExplainResult result = ExplainResult::Pass;
  std::uint8_t step = 0;

  friend bool operator==(const ZelkExplainStep&, const ZelkExplainStep&) = default;
};

struct ZelkExplainedAccessDecision {
  ZelkAccessDecision decision;
  std::vector<ZelkExplainStep> steps;
};

// The human-readable walk of the evaluation, lines joined by line feeds.
std::string write_access_trace(std::string_view role_id, const KnowledgeItem& item, TrustPostureLevel posture,
                               const CompiledOrg& org, const ClearanceLookup& clearances,
                               const std::vector<KnowledgeSharePolicy>& ksps, const std::vector<ZelkBridge>& bridges,
                               core::Timestamp now);
// Cuts a trace into its steps ("--- Step N: Name ---" opens one, "DECISION:" closes it).
std::vector<ZelkExplainStep> parse_trace_steps(std::string_view trace);

}  // namespace rudivir::zelk
