/*
 * Keeps a conversation small and checks which context keys an orchestrator may use. Turns enter
 * through add_turn, which cuts oversized tool output and stores a token estimate with the turn;
 * needs_compaction only reports that a limit is passed, and the caller decides when to run
 * compact, which moves the oldest turns into the summary. authorize_context_keys is independent of
 * that state: it walks the subtasks in order, stops at the first key above the clearance held, and
 * otherwise hands the subtasks back unchanged.
 */
#include "morvel_agents/history.h"

#include <fmt/format.h>

#include "zelk/clearance.h"

namespace rudivir::morvel_agents {

namespace {

// Added on top of the limit, not within it: a cut result can be up to 15 bytes longer than
// max_tool_result_chars.
constexpr std::string_view kTruncatedMarker = "... [truncated]";

// Rounds down, so a text of fewer than four bytes counts as zero tokens.
std::uint64_t estimate(std::string_view text) { return text.size() / 4; }

// The length of the longest prefix of at most `limit` bytes ending on a character boundary.
std::size_t boundary_prefix(std::string_view text, std::size_t limit) {
  // text[cut] is the first byte dropped, so limit must be less than text.size(). UTF-8
  // continuation bytes have the form 10xxxxxx; stepping back past them keeps a character whole.
  // For "aé" (61 C3 A9) and limit 2, text[2] is A9, so cut falls to 1 and only "a" stays.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string_view history_role_text(HistoryRole role) noexcept {
  switch (role) {
    case HistoryRole::System: return "system";
    case HistoryRole::User: return "user";
    case HistoryRole::Assistant: return "assistant";
    case HistoryRole::Tool: return "tool";
  }
  return "";
}

std::expected<HistoryRole, std::string> parse_history_role(std::string_view text) {
  // Role words are ASCII; other characters keep their case in the message.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (HistoryRole r : {HistoryRole::System, HistoryRole::User, HistoryRole::Assistant, HistoryRole::Tool})
    if (history_role_text(r) == lower) return r;
  return std::unexpected(fmt::format("unknown role: '{}'", lower));
}

void ConversationHistory::add_turn(HistoryRole role, std::string content) {
  bool truncated = false;
  if (role == HistoryRole::Tool && content.size() > config_.max_tool_result_chars) {
    content.resize(boundary_prefix(content, static_cast<std::size_t>(config_.max_tool_result_chars)));
    content += kTruncatedMarker;
    truncated = true;
  }
  // Taken after any cut, so it covers the stored text with its marker, and before content is moved
  // away.
  const std::uint64_t tokens = estimate(content);
  turns_.push_back(HistoryTurn{role, std::move(content), tokens, core::Timestamp::now(), truncated});
}

std::uint64_t ConversationHistory::total_token_estimate() const noexcept {
  std::uint64_t total = summary_tokens_;
  for (const HistoryTurn& t : turns_) total += t.token_estimate;
  return total;
}

bool ConversationHistory::needs_compaction() const noexcept {
  // Both comparisons are strict: with the defaults, 50 turns and exactly 100000 tokens still need
  // no compaction.
  return turns_.size() > config_.max_verbatim_turns || total_token_estimate() > config_.max_context_tokens;
}

void ConversationHistory::compact() {
  if (turns_.size() <= config_.max_verbatim_turns) return;
  const std::size_t n = turns_.size() - static_cast<std::size_t>(config_.max_verbatim_turns);
  // Appended in place: the summary only grows, and copying it whole on every compaction
  // would make a long conversation quadratic.
  std::size_t added = 0;
  // 12 bytes cover the longest line overhead: a newline, "assistant" (9) and ": " (2).
  for (std::size_t i = 0; i < n; ++i) added += turns_[i].content.size() + 12;
  bool first = !summary_.has_value();
  // A first compaction creates the summary and writes its first line without a leading newline;
  // later ones continue the existing text.
  std::string& summary = first ? summary_.emplace() : *summary_;
  summary.reserve(summary.size() + added);
  for (std::size_t i = 0; i < n; ++i) {
    const HistoryTurn& t = turns_.front();
    if (!first) summary += '\n';
    first = false;
    summary += history_role_text(t.role);
    summary += ": ";
    summary += t.content;
    // Comes last in the loop body, because it destroys the turn that t refers to.
    turns_.pop_front();
  }
  // Estimated from the whole text, since adding up rounded-down pieces would drift low: two 3-byte
  // pieces give 0, their 6 bytes give 1.
  summary_tokens_ = estimate(summary);
}

std::expected<std::vector<Subtask>, morvel_executor_core::ExecutorError> authorize_context_keys(
    const GovernanceHooks* hooks, std::vector<Subtask> subtasks) {
  if (hooks == nullptr) return subtasks;
  const core::Uuid& orchestrator = hooks->supervisor_agent_id;
  const std::string orchestrator_text = orchestrator.hyphenated();
  const ContextClassifier fallback;
  const ContextClassifier& classifier = hooks->context_classifier ? *hooks->context_classifier : fallback;
  std::uint64_t keys_checked = 0;
  std::uint64_t without_keys = 0;
  for (const Subtask& subtask : subtasks) {
    if (subtask.required_context_keys.empty()) ++without_keys;
    for (const std::string& key : subtask.required_context_keys) {
      ++keys_checked;
      const ClearanceLevel required = classifier.classify(key);
      const std::optional<ClearanceLevel> held =
          hooks->clearance_enforcer ? hooks->clearance_enforcer->get_clearance(orchestrator) : std::nullopt;
      // Without an enforcer held is empty too, so the key is denied just as it is without a
      // clearance record.
      if (held && *held >= required) continue;
      const std::string_view required_text = zelk::classification_text(required);
      const std::string detail =
          held ? fmt::format("orchestrator {} holds {}; context key '{}' is classified {}", orchestrator_text,
                             zelk::classification_text(*held), key, required_text)
               : fmt::format("orchestrator {} has NO clearance record, so it is denied at every level; context key "
                             "'{}' is classified {}",
                             orchestrator_text, key, required_text);
      if (hooks->audit) {
        core::ValueMap context;
        context.insert("key", core::Value(key));
        context.insert("required", core::Value(required_text));
        context.insert("subtask", core::Value(subtask.description));
        context.insert("detail", core::Value(detail));
        context.insert("halted", core::Value(true));
        (void)hooks->audit->record(AuditEventType::ClearanceViolation,
                                   fmt::format("clearance denied for context key: {}", key), orchestrator,
                                   std::nullopt, core::Value(std::move(context)));
      }
      return std::unexpected(morvel_executor_core::ExecutorError::make(
          morvel_executor_core::ExecutorError::Kind::GovernanceViolation,
          fmt::format("clearance denied for context key '{}': {}", key, detail)));
    }
  }
  // Reached only when no key was denied. The counts let a reader of the audit tell a real pass
  // from one where no subtask declared a key; a key declared by two subtasks counts twice.
  if (hooks->audit) {
    core::ValueMap context;
    context.insert("subtasks", core::Value(static_cast<std::uint64_t>(subtasks.size())));
    context.insert("keys_checked", core::Value(keys_checked));
    context.insert("subtasks_without_keys", core::Value(without_keys));
    context.insert("orchestrator_id", core::Value(orchestrator_text));
    (void)hooks->audit->record(AuditEventType::GovernanceDecision,
                               keys_checked > 0
                                   ? "context authorization: every declared context key was authorized"
                                   : "context authorization: NO key-level clearance check ran — zero declared keys",
                               orchestrator, std::nullopt, core::Value(std::move(context)));
  }
  return subtasks;
}

}  // namespace rudivir::morvel_agents
