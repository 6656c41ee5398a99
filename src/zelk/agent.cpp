/*
 * Puts one role's tool use behind the governance engine and records each outcome before it is
 * handed back. Registration fills a map of declared costs and resources under a lock; a check
 * copies the entry out, asks the engine about it, or builds a blocked verdict when there is none,
 * and then passes the result to the recording step. That step writes to the audit router first and
 * the evidence sink second, and a failed write turns the verdict into an error. The recorder with
 * both outputs is opened beforehand, on files or in memory, and shares its engine with the agent.
 */
#include "zelk/agent.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "zelk/internal/jsonl_file.h"

namespace rudivir::zelk {

namespace {

// Both overloads keep a missing value apart from a present one in the refusal texts, so a dropped
// cost reads as "to None" and an empty resource still shows as Some(...).
std::string debug_option(const std::optional<double>& v) {
  return v ? fmt::format("Some({})", core::debug_float(*v)) : std::string("None");
}
std::string debug_option(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", core::debug_str(*v)) : std::string("None");
}

}  // namespace

// EvidenceFile leaves the switch for the final return, so every path yields a text. With no
// default label, a compiler that checks enum switches can point out a newly added stage.
std::string RecorderOpenError::message() const {
  switch (stage) {
    case Stage::AuditDirectory: return fmt::format("failed to create audit directory '{}': {}", name, error);
    case Stage::AuditFile: return fmt::format("failed to open audit file '{}': audit I/O error: {}", name, error);
    case Stage::EvidenceFile: break;
  }
  return fmt::format("failed to open evidence sink '{}': observation I/O error: {}", name, error);
}

// Works in the order directory, tier files, evidence file and stops at the first failure, so a
// recorder exists only when every output could be opened.
std::expected<ZelkRecorder, RecorderOpenError> ZelkRecorder::file_backed(std::shared_ptr<ZelkGovernanceEngine> engine,
                                                                         const std::string& audit_dir) {
  using Stage = RecorderOpenError::Stage;
  std::error_code ec;
  // A directory that already exists is not an error, so reopening on the same path works. The
  // error_code overload reports failure through ec instead of throwing.
  std::filesystem::create_directories(audit_dir, ec);
  if (ec) return std::unexpected(RecorderOpenError{Stage::AuditDirectory, audit_dir, ec.message()});
  auto router = std::make_shared<TieredAuditRouter>();
  // The zones listed here are the only ones given a store. Adding one also needs a file name for
  // it, because the error path below dereferences file_name(tier) unchecked.
  for (PostureTier tier : {PostureTier::Zone1Pseudo, PostureTier::Zone2Guardian, PostureTier::Zone3Cognate}) {
    auto store = FileAuditStore::open_for_tier(audit_dir, tier);
    if (!store)
      return std::unexpected(
          RecorderOpenError{Stage::AuditFile, std::string(*FileAuditStore::file_name(tier)), store.error().text});
    router->set_store(tier, std::move(*store));
  }
  constexpr std::string_view kEvidenceFile = "evidence.jsonl";
  const std::string evidence = (std::filesystem::path(audit_dir) / kEvidenceFile).string();
  // Touching the file now makes a bad path show up while opening, not at the first decision. It
  // also has to come before the permission call, which needs a file to work on.
  if (auto ok = internal::touch_jsonl(evidence); !ok)
    return std::unexpected(RecorderOpenError{Stage::EvidenceFile, std::string(kEvidenceFile), std::move(ok.error())});
  tighten_observation_file_permissions(evidence);
  return ZelkRecorder{std::move(engine), std::move(router), std::make_shared<FileObservationSink>(evidence)};
}

ZelkRecorder ZelkRecorder::in_memory(std::shared_ptr<ZelkGovernanceEngine> engine) {
  return ZelkRecorder{std::move(engine), build_default_memory(), std::make_shared<InMemoryObservationSink>()};
}

// Sets the zone, reason, action and role and leaves the other fields at their defaults. For the
// action "wire" the reason reads "action 'wire' is not registered (default-deny)".
ZelkGovernanceVerdict default_deny_verdict(std::string_view action, std::string_view role_address) {
  ZelkGovernanceVerdict v;
  v.zone = GradientZone::Blocked;
  v.reason = fmt::format("action '{}' is not registered (default-deny)", action);
  v.action = std::string(action);
  v.role_address = std::string(role_address);
  return v;
}

// address_text_ is built from the member address_, not from the moved-from parameter, so address_
// must stay declared before address_text_ in the class.
ZelkGovernedAgent::ZelkGovernedAgent(std::shared_ptr<ZelkGovernanceEngine> engine, governance::Address address,
                                     TrustPostureLevel posture, ZelkGovernanceContext context,
                                     std::optional<ZelkRecorder> recorder)
    : engine_(std::move(engine)),
      address_(std::move(address)),
      address_text_(address_.to_string()),
      posture_(posture),
      context_(std::move(context)),
      recorder_(std::move(recorder)) {}

// Written by hand because a shared_mutex cannot be moved: the new agent starts with its own mutex,
// and the tool map is taken over in the body under the source's lock.
ZelkGovernedAgent::ZelkGovernedAgent(ZelkGovernedAgent&& other) noexcept
    : engine_(std::move(other.engine_)),
      address_(std::move(other.address_)),
      address_text_(std::move(other.address_text_)),
      posture_(other.posture_),
      context_(std::move(other.context_)),
      recorder_(std::move(other.recorder_)) {
  std::unique_lock lock(other.tools_mutex_);
  tools_ = std::move(other.tools_);
}

// The address is parsed before the engine is asked, so malformed text fails early. The engine
// pointer is moved only after get_context has used it.
std::expected<ZelkGovernedAgent, ZelkError> ZelkGovernedAgent::create(std::shared_ptr<ZelkGovernanceEngine> engine,
                                                                      std::string_view role_address,
                                                                      TrustPostureLevel posture) {
  auto address = governance::Address::parse(role_address);
  if (!address) return std::unexpected(ZelkError(std::move(address.error())));
  auto context = engine->get_context(role_address, posture);
  if (!context) return std::unexpected(std::move(context.error()));
  return ZelkGovernedAgent(std::move(engine), std::move(*address), posture, std::move(*context), std::nullopt);
}

std::expected<ZelkGovernedAgent, ZelkError> ZelkGovernedAgent::with_recorder(ZelkRecorder recorder,
                                                                             std::string_view role_address,
                                                                             TrustPostureLevel posture) {
  auto address = governance::Address::parse(role_address);
  if (!address) return std::unexpected(ZelkError(std::move(address.error())));
  auto context = recorder.engine->get_context(role_address, posture);
  if (!context) return std::unexpected(std::move(context.error()));
  // Copies the shared pointer before the recorder is moved away, so the agent asks the same engine
  // that its recorder holds.
  auto engine = recorder.engine;
  return ZelkGovernedAgent(std::move(engine), std::move(*address), posture, std::move(*context), std::move(recorder));
}

std::expected<void, ZelkError> ZelkGovernedAgent::register_tool(std::string_view action,
                                                                std::optional<double> estimated_cost,
                                                                std::optional<std::string> resource) {
  return register_tool_entry(ToolRegistration{estimated_cost, std::string(action), std::move(resource), std::nullopt});
}

std::expected<void, ZelkError> ZelkGovernedAgent::register_tool_with_description(std::string_view action,
                                                                                 std::optional<double> estimated_cost,
                                                                                 std::optional<std::string> resource,
                                                                                 std::string description) {
  return register_tool_entry(
      ToolRegistration{estimated_cost, std::string(action), std::move(resource), std::move(description)});
}

// Both public registration calls end here. The lock is held from lookup to write, so two threads
// registering the same action cannot both pass as the first one.
std::expected<void, ZelkError> ZelkGovernedAgent::register_tool_entry(ToolRegistration reg) {
  if (reg.action.empty()) return std::unexpected(ZelkError::governance("tool action name must not be empty"));
  std::unique_lock lock(tools_mutex_);
  auto it = tools_.find(reg.action);
  if (it != tools_.end()) {
    // With a stored cost of 5, a new cost of 5 or 7 passes, while 4 or no cost is refused. With no
    // stored cost, any new declaration gets through this test, since adding one does not loosen
    // anything.
    const ToolRegistration& old = it->second;
    // NaN on either side fails the comparison, so it never passes as "no looser".
    if (old.estimated_cost && !(reg.estimated_cost && *reg.estimated_cost >= *old.estimated_cost))
      return std::unexpected(ZelkError::governance(fmt::format(
          "re-registration of tool '{}' would widen its governance policy by loosening the declared cost (from {} to "
          "{} USD); the declared cost is evaluated as the 'transaction_amount' context key, so lowering or removing it "
          "weakens the financial dimension. Unregister the tool first to loosen its policy.",
          reg.action, debug_option(old.estimated_cost), debug_option(reg.estimated_cost))));
    // Two absent resources compare equal, so a tool without one can be registered again. The
    // description is not compared and may change freely.
    if (old.resource != reg.resource)
      return std::unexpected(ZelkError::governance(fmt::format(
          "re-registration of tool '{}' may widen its governance policy by changing the declared resource (from {} to "
          "{}); the declared resource is evaluated as the data source of the data-access dimension, and this validator "
          "sees no envelope, so it cannot prove ANY change no-looser — declaring a resource, dropping one, and "
          "retargeting are all refused. Unregister the tool first to change it.",
          reg.action, debug_option(old.resource), debug_option(reg.resource))));
    // The whole entry is replaced, so registering again through register_tool also clears an
    // earlier description.
    it->second = std::move(reg);
    return {};
  }
  // The key is copied out first because the registration, including its own action string, is then
  // moved into the map.
  std::string key = reg.action;
  tools_.emplace(std::move(key), std::move(reg));
  return {};
}

// Removing the entry also removes the baseline that later registrations are compared with, so the
// action can then return with a lower cost or another resource. Returns false when nothing was
// registered.
bool ZelkGovernedAgent::unregister_tool(std::string_view action) {
  std::unique_lock lock(tools_mutex_);
  auto it = tools_.find(action);
  if (it == tools_.end()) return false;
  tools_.erase(it);
  return true;
}

bool ZelkGovernedAgent::is_tool_registered(std::string_view action) const {
  std::shared_lock lock(tools_mutex_);
  return tools_.contains(action);
}

// Returns a copy in the map's ascending name order, which later registrations do not change.
std::vector<std::string> ZelkGovernedAgent::registered_tools() const {
  std::shared_lock lock(tools_mutex_);
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, _] : tools_) out.push_back(name);
  return out;
}

// An engine error is returned as it is and nothing is recorded for it; a default-deny verdict is
// recorded like one from the engine.
std::expected<ZelkGovernanceVerdict, ZelkError> ZelkGovernedAgent::check_tool(std::string_view action) const {
  std::optional<ToolRegistration> reg;
  {
    // The entry is copied so that the lock is released before the engine call and the writes. A
    // check already past this point finishes with the old declaration even if the tool is
    // unregistered meanwhile.
    std::shared_lock lock(tools_mutex_);
    if (auto it = tools_.find(action); it != tools_.end()) reg = it->second;
  }
  ZelkGovernanceVerdict verdict;
  if (!reg) {
    verdict = default_deny_verdict(action, address_text_);
  } else {
    VerdictContext context;
    // An undeclared cost leaves the key out instead of sending 0, so the engine can tell the two
    // apart.
    if (reg->estimated_cost) context.emplace("transaction_amount", *reg->estimated_cost);
    std::optional<std::string_view> source;
    // The view points into the local copy reg, which outlives the engine call, and not into the
    // map.
    if (reg->resource) source = *reg->resource;
    auto v = engine_->verify_action(address_text_, action, context, nullptr, source);
    if (!v) return std::unexpected(std::move(v.error()));
    verdict = std::move(*v);
  }
  // Must stay ahead of the return: a verdict that could not be written never reaches the caller,
  // even if it was already a refusal.
  if (auto ok = record_governance_decision(verdict); !ok) return std::unexpected(std::move(ok.error()));
  return verdict;
}

// Succeeds without writing when the agent has no recorder. Otherwise the audit entry comes first,
// and it is not taken back if the evidence write then fails.
std::expected<void, ZelkError> ZelkGovernedAgent::record_governance_decision(const ZelkGovernanceVerdict& verdict) const {
  if (!recorder_) return {};
  // The message carries the engine's zone, so the caller can see that recording failed and what
  // the verdict would have been.
  auto refuse = [&](std::string_view stage, const std::string& error) {
    return std::unexpected(ZelkError::governance(fmt::format(
        "governance decision for action '{}' could not be recorded at the {} stage: {}; refusing the action because "
        "it cannot be audited (engine verdict was {})",
        verdict.action, stage, error, zone_text(verdict.zone))));
  };
  auto log_failure = [&](std::string_view event, const std::string& error) {
    core::log_event(core::LogLevel::Error, "zelk.agent", event,
                    {{"action", verdict.action}, {"role", address_text_}, {"zone", zone_text(verdict.zone)}, {"error", error}});
  };
  // A verdict that cannot be turned into an audit event is treated like a failed append: same log
  // event, same "audit" stage, and no evidence is written.
  auto event = TieredAuditEvent::from_verdict(verdict, posture_);
  if (!event) {
    log_failure("zelk.agent.audit.append.error", event.error());
    return refuse("audit", event.error());
  }
  if (auto ok = recorder_->router->append(std::move(*event)); !ok) {
    const std::string error = ok.error().message();
    log_failure("zelk.agent.audit.append.error", error);
    return refuse("audit", error);
  }
  core::ValueMap details;
  for (const auto& [k, v] : verdict.details) details.insert(std::string_view(k), core::Value(v));
  core::ValueMap payload;
  payload.insert(std::string_view("details"), core::Value(std::move(details)));
  payload.insert(std::string_view("reason"), core::Value(verdict.reason));
  payload.insert(std::string_view("role_address"), core::Value(verdict.role_address));
  // The timestamp is taken after the audit append, so it marks when the evidence was built, not
  // when the engine decided.
  Evidence evidence{std::string(kVerdictEvidenceSchema),
                    address_text_,
                    core::format_rfc3339(core::Timestamp::now(), core::Rfc3339Fraction::Micros, core::Rfc3339Zone::PlusZero),
                    verdict.zone,
                    verdict.action,
                    core::Value(std::move(payload))};
  if (auto ok = recorder_->sink->emit(evidence); !ok) {
    const std::string error = ok.error().message();
    log_failure("zelk.agent.observation.emit.error", error);
    return refuse("observation", error);
  }
  return {};
}

// On failure the previous context stays in place. check_tool does not read context_, so a refresh
// changes what context() returns and not how actions are judged.
std::expected<void, ZelkError> ZelkGovernedAgent::refresh_context() {
  auto context = engine_->get_context(address_text_, posture_);
  if (!context) return std::unexpected(std::move(context.error()));
  context_ = std::move(*context);
  return {};
}

}  // namespace rudivir::zelk
