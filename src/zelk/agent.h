// A governed agent: one role of the organisation behind the governance engine
// for tool use. Unregistered actions are refused without asking the engine
// (default-deny); registrations may only keep or tighten; with a recorder every
// decision is written to the audit router and the evidence sink before the
// caller sees it, and a decision that cannot be written is refused.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/audit.h"
#include "zelk/engine.h"
#include "zelk/observation.h"

namespace rudivir::zelk {

// Why a file-backed recorder could not be opened: the stage that failed, what it
// worked on and the operating system's error text.
struct RecorderOpenError {
  enum class Stage : std::uint8_t { AuditDirectory, AuditFile, EvidenceFile };
  Stage stage = Stage::AuditDirectory;
  std::string name;   // the directory as given, or the file's name
  std::string error;  // "No such file or directory", ...

  // "failed to create audit directory '<dir>': <error>", "failed to open audit file
  // '<name>': audit I/O error: <error>", "failed to open evidence sink 'evidence.jsonl':
  // observation I/O error: <error>".
  std::string message() const;
};

// The audit and evidence pipeline of one deployment.
struct ZelkRecorder {
  std::shared_ptr<ZelkGovernanceEngine> engine;
  std::shared_ptr<TieredAuditRouter> router;
  std::shared_ptr<ObservationSink> sink;

  // Creates the directory, the three file-backed tier stores (zone 4 has no
  // store: delegated decisions are refused) and evidence.jsonl, all 0600.
  // Files made before a failing stage stay.
  static std::expected<ZelkRecorder, RecorderOpenError> file_backed(std::shared_ptr<ZelkGovernanceEngine> engine,
                                                                    const std::string& audit_dir);
  static ZelkRecorder in_memory(std::shared_ptr<ZelkGovernanceEngine> engine);
};

struct ToolRegistration {
  std::optional<double> estimated_cost;  // US dollars, judged as "transaction_amount"
  std::string action;
  std::optional<std::string> resource;  // the declared data source
  std::optional<std::string> description;
};

class ZelkGovernedAgent {
 public:
  static std::expected<ZelkGovernedAgent, ZelkError> create(std::shared_ptr<ZelkGovernanceEngine> engine,
                                                            std::string_view role_address, TrustPostureLevel posture);
  static std::expected<ZelkGovernedAgent, ZelkError> with_recorder(ZelkRecorder recorder, std::string_view role_address,
                                                                   TrustPostureLevel posture);

  std::expected<void, ZelkError> register_tool(std::string_view action, std::optional<double> estimated_cost,
                                               std::optional<std::string> resource);
  std::expected<void, ZelkError> register_tool_with_description(std::string_view action,
                                                                std::optional<double> estimated_cost,
                                                                std::optional<std::string> resource,
                                                                std::string description);
  bool unregister_tool(std::string_view action);
  bool is_tool_registered(std::string_view action) const;
  std::vector<std::string> registered_tools() const;

  std::expected<ZelkGovernanceVerdict, ZelkError> check_tool(std::string_view action) const;
  std::expected<void, ZelkError> refresh_context();

  const ZelkGovernanceContext& context() const noexcept { return context_; }
  const governance::Address& role_address() const noexcept { return address_; }
  TrustPostureLevel posture() const noexcept { return posture_; }
  bool is_recording() const noexcept { return recorder_.has_value(); }

  ZelkGovernedAgent(ZelkGovernedAgent&& other) noexcept;

 private:
  ZelkGovernedAgent(std::shared_ptr<ZelkGovernanceEngine> engine, governance::Address address,
                    TrustPostureLevel posture, ZelkGovernanceContext context, std::optional<ZelkRecorder> recorder);
  std::expected<void, ZelkError> register_tool_entry(ToolRegistration registration);
  std::expected<void, ZelkError> record_governance_decision(const ZelkGovernanceVerdict& verdict) const;

  std::shared_ptr<ZelkGovernanceEngine> engine_;
  governance::Address address_;
  std::string address_text_;
  TrustPostureLevel posture_;
  ZelkGovernanceContext context_;
  std::optional<ZelkRecorder> recorder_;
  mutable std::shared_mutex tools_mutex_;
  std::map<std::string, ToolRegistration, std::less<>> tools_;
};

// The blocked verdict of an action nobody registered.
ZelkGovernanceVerdict default_deny_verdict(std::string_view action, std::string_view role_address);

}  // namespace rudivir::zelk
