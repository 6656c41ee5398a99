/*
 * Coordinates two-phase commits purely as bookkeeping: prepare stores a transaction with its
 * participants pending, votes are recorded one at a time, and decide turns them into a commit or
 * an abort. Each execution performs one operation, and the transactions live in a shared registry
 * rather than in the node, so later executions find them by transaction_id. Participants may be
 * added and votes cast only while the status is preparing; the last outstanding vote moves it to
 * prepared. Changes go through with_transaction, while status queries take a shared read.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/sharded_map.h"
#include "nodes/data/params.h"
#include "nodes/transaction/transaction_nodes.h"
#include "nodes/process_registry.h"
#include "nodes/transaction/transaction_support.h"

namespace rudivir::nodes::transaction {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;
using Result = std::expected<ValueMap, NodeError>;

namespace {

// Committing and Aborting are set and replaced within a single decide call, so outputs show only
// preparing, prepared, committed or aborted.
enum class TwoPhaseStatus : std::uint8_t { Preparing, Prepared, Committing, Committed, Aborting, Aborted };
// Timeout is assigned by decide to participants that had not voted by then; it cannot be cast
// through the vote operation.
enum class ParticipantVote : std::uint8_t { Pending, Yes, No, Timeout };

std::string_view status_name(TwoPhaseStatus status) {
  switch (status) {
    case TwoPhaseStatus::Preparing: return "preparing";
    case TwoPhaseStatus::Prepared: return "prepared";
    case TwoPhaseStatus::Committing: return "committing";
    case TwoPhaseStatus::Committed: return "committed";
    case TwoPhaseStatus::Aborting: return "aborting";
    case TwoPhaseStatus::Aborted: return "aborted";
  }
  return "preparing";
}

// A pending vote becomes null, so a participant that has not answered still appears in the votes
// output under its id.
Value vote_value(ParticipantVote vote) {
  switch (vote) {
    case ParticipantVote::Pending: return Value();
    case ParticipantVote::Yes: return Value("yes");
    case ParticipantVote::No: return Value("no");
    case ParticipantVote::Timeout: return Value("timeout");
  }
  return Value();
}

struct TwoPhaseTransaction {
  std::string transaction_id;
  TwoPhaseStatus status = TwoPhaseStatus::Preparing;
  // Participants in registration order; each occurs once.
  std::vector<std::pair<std::string, ParticipantVote>> votes;
  // Empty until decide settles the transaction, then "commit" or "abort".
  std::optional<std::string> commit_outcome;
  std::int64_t timeout_seconds = 0;

  // The pointer leads into the votes vector, so it must not be kept across an emplace_back, which
  // may move the elements. Null means the participant is not registered.
  ParticipantVote* vote_of(std::string_view participant) {
    for (auto& [id, vote] : votes) {
      if (id == participant) return &vote;
    }
    return nullptr;
  }
};

using TwoPhaseCommitRegistry = core::ShardedMap<std::string, TwoPhaseTransaction>;

TwoPhaseCommitRegistry& registry() { return process_registry<TwoPhaseTransaction>(); }

std::vector<core::ParamDef> tpc_inputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("operation", ParamType::Kind::String,
                         "Operation: prepare, vote, decide, register_participant, get_status", true));
  p.push_back(make_param("transaction_id", ParamType::Kind::String, "Transaction ID (auto-generated on prepare)"));
  p.push_back(make_param("participant_id", ParamType::Kind::String, "Participant identifier"));
  p.push_back(make_param("vote", ParamType::Kind::String, "Vote: yes or no"));
  p.push_back(make_param("participants", ParamType::array_of(ParamType::Kind::Object), "List of participant configurations"));
  p.push_back(make_param("timeout_seconds", ParamType::Kind::Integer, "Prepare timeout (default 30)"));
  return p;
}

std::vector<core::ParamDef> tpc_outputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("transaction_id", ParamType::Kind::String, "Transaction identifier"));
  p.push_back(make_param("status", ParamType::Kind::String, "Current 2PC status"));
  p.push_back(make_param("votes", ParamType::Kind::Object, "Map of participant_id -> vote"));
  p.push_back(make_param("commit_outcome", ParamType::Kind::String, "Final decision: commit or abort"));
  return p;
}

// Copies everything out, so the result stays valid once the registry entry is no longer locked.
// The commit_outcome key is present even before a decision, holding null.
ValueMap output_of(const TwoPhaseTransaction& tx) {
  ValueMap votes;
  for (const auto& [id, vote] : tx.votes) votes.insert(id, vote_value(vote));
  ValueMap out;
  out.insert("transaction_id", Value(tx.transaction_id));
  out.insert("status", Value(status_name(tx.status)));
  out.insert("votes", Value(std::move(votes)));
  out.insert("commit_outcome", tx.commit_outcome ? Value(*tx.commit_outcome) : Value());
  return out;
}

constexpr std::string_view kRecord = "2PC transaction";

// Requires a non-null array, which execute checks beforehand. The transaction enters the registry
// only after every participant has been validated, so a failed prepare leaves nothing behind.
Result prepare(const Value* participants, std::int64_t timeout_seconds) {
  const core::ValueArray& items = participants->array_unchecked();
  // With no participants, the all-yes test in decide would hold trivially and commit a transaction
  // nobody voted on.
  if (items.empty()) {
    return std::unexpected(
        NodeError::invalid_input("participants", "non-empty array of participant configurations", "empty array"));
  }
  TwoPhaseTransaction tx;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ValueMap* object = items[i].as_object();
    const Value* id = object != nullptr ? object->get("id") : nullptr;
    if (id == nullptr || !id->is_string()) {
      return std::unexpected(
          NodeError::invalid_input(fmt::format("participants[{}].id", i), "string", "missing or non-string"));
    }
    // Repeated ids collapse into one entry: ids a, b, a give two pending votes. A second entry for
    // a would stay pending for good, because vote_of finds only the first.
    if (tx.vote_of(id->string_unchecked().view()) == nullptr) {
      tx.votes.emplace_back(std::string(id->string_unchecked().view()), ParticipantVote::Pending);
    }
  }
  auto id = new_identifier();
  if (!id) return std::unexpected(std::move(id.error()));
  tx.transaction_id = *id;
  tx.timeout_seconds = timeout_seconds;
  registry().insert_or_assign(*id, std::move(tx));
  std::optional<ValueMap> out;
  // The local tx has been moved from by now, so the output is built from the stored entry.
  registry().find_shared(*id, [&](const std::string&, const TwoPhaseTransaction& stored) { out = output_of(stored); });
  if (!out) return std::unexpected(NodeError::execution_failed("internal error: registry entry missing after insert"));
  return std::move(*out);
}

// Runs `change` on the transaction under its shard's write lock.
template <class Change>
Result with_transaction(const std::string& id, Change change) {
  return change_entry(registry(), kRecord, id, change);
}

// The checks run before the slot is written, so a refused vote leaves the transaction as it was.
// While others are still pending, a participant may vote again and the newer vote replaces the
// older one.
Result vote(const std::string& id, const std::string& participant, const std::string& vote_text) {
  return with_transaction(id, [&](TwoPhaseTransaction& tx) -> Result {
    if (tx.status != TwoPhaseStatus::Preparing) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("cannot vote on 2PC '{}': status is '{}'", id, status_name(tx.status))));
    }
    ParticipantVote* slot = tx.vote_of(participant);
    if (slot == nullptr) {
      return std::unexpected(
          NodeError::execution_failed(fmt::format("participant '{}' not registered for 2PC '{}'", participant, id)));
    }
    if (vote_text != "yes" && vote_text != "no") {
      return std::unexpected(NodeError::invalid_input("vote", "yes or no", vote_text));
    }
    *slot = vote_text == "yes" ? ParticipantVote::Yes : ParticipantVote::No;
    const bool pending = std::any_of(tx.votes.begin(), tx.votes.end(),
                                     [](const auto& v) { return v.second == ParticipantVote::Pending; });
    // Prepared means that everyone has answered, not that everyone agreed: a yes and a no also
    // lead here, and decide then aborts. From this point further votes and registrations are
    // refused.
    if (!pending) tx.status = TwoPhaseStatus::Prepared;
    return output_of(tx);
  });
}

Result register_participant(const std::string& id, const std::string& participant) {
  return with_transaction(id, [&](TwoPhaseTransaction& tx) -> Result {
    if (tx.status != TwoPhaseStatus::Preparing) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("cannot register participant for 2PC '{}': status is '{}'", id, status_name(tx.status))));
    }
    // Registering a known participant again succeeds and keeps the vote it has already cast. A new
    // one starts pending, so the transaction cannot become prepared until it votes too.
    if (tx.vote_of(participant) == nullptr) tx.votes.emplace_back(participant, ParticipantVote::Pending);
    return output_of(tx);
  });
}

// Commits only on a unanimous yes and may be called before all votes are in, in which case it
// aborts.
Result decide(const std::string& id) {
  return with_transaction(id, [&](TwoPhaseTransaction& tx) -> Result {
    // A settled transaction skips this block, so repeating decide returns the first outcome
    // unchanged.
    if (tx.status == TwoPhaseStatus::Preparing || tx.status == TwoPhaseStatus::Prepared) {
      const bool all_yes = std::all_of(tx.votes.begin(), tx.votes.end(),
                                       [](const auto& v) { return v.second == ParticipantVote::Yes; });
      if (all_yes) {
        tx.status = TwoPhaseStatus::Committing;
        tx.commit_outcome = "commit";
        tx.status = TwoPhaseStatus::Committed;
      } else {
        tx.status = TwoPhaseStatus::Aborting;
        tx.commit_outcome = "abort";
        // Only unanswered participants are marked: with a = yes and b pending, the result is an
        // abort with a still "yes" and b "timeout".
        for (auto& entry : tx.votes) {
          if (entry.second == ParticipantVote::Pending) entry.second = ParticipantVote::Timeout;
        }
        tx.status = TwoPhaseStatus::Aborted;
      }
    }
    return output_of(tx);
  });
}

}  // namespace

// Uses the same parameter lists as the constructor, so a change to tpc_inputs or tpc_outputs
// reaches both the metadata and the node.
core::NodeMetadata TwoPhaseCommitCoordinatorNode::metadata() {
  return library_metadata(kTypeName, "Two-phase commit protocol coordinator with prepare/commit/abort phases",
                          "transaction", data::without_descriptions(tpc_inputs()), data::without_descriptions(tpc_outputs()),
                          {"transaction", "2pc", "two-phase-commit", "distributed"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> TwoPhaseCommitCoordinatorNode::create(ValueMap config) {
  return std::make_unique<TwoPhaseCommitCoordinatorNode>(configured_timeout(config, kDefaultTimeoutSeconds, kTypeName));
}

TwoPhaseCommitCoordinatorNode::TwoPhaseCommitCoordinatorNode(std::int64_t timeout_seconds)
    : TimedTransactionNode(tpc_inputs(), tpc_outputs(), timeout_seconds) {}

Result TwoPhaseCommitCoordinatorNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  // The name list and the error text must be kept in step with the branches below; a name accepted
  // here without its own branch would fall through to the vote path.
  const auto operation = operation_input(inputs, {"prepare", "vote", "decide", "register_participant", "get_status"},
                                         "one of: prepare, vote, decide, register_participant, get_status");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string& op = *operation;
  if (op == "prepare") {
    const Value* participants = inputs.get("participants");
    if (participants == nullptr || !participants->is_array()) {
      return std::unexpected(NodeError::missing_input("participants"));
    }
    // Only prepare reads timeout_seconds, so a negative value sent with another operation is
    // ignored rather than refused.
    auto timeout = timeout_input(inputs, timeout_seconds());
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    return prepare(participants, *timeout);
  }
  // Prepare has returned by now without looking at transaction_id, as it generates its own; the
  // remaining operations need an existing one.
  const auto id = string_input(inputs, "transaction_id");
  if (!id) return std::unexpected(NodeError::missing_input("transaction_id"));
  if (op == "decide") return decide(*id);
  if (op == "get_status") {
    std::optional<ValueMap> out;
    registry().find_shared(*id, [&](const std::string&, const TwoPhaseTransaction& tx) { out = output_of(tx); });
    if (!out) return std::unexpected(entry_not_found(kRecord, *id));
    return std::move(*out);
  }
  const auto participant = string_input(inputs, "participant_id");
  if (!participant) return std::unexpected(NodeError::missing_input("participant_id"));
  if (op == "register_participant") return register_participant(*id, *participant);
  const auto vote_text = string_input(inputs, "vote");
  if (!vote_text) return std::unexpected(NodeError::missing_input("vote"));
  return vote(*id, *participant, *vote_text);
}

}  // namespace rudivir::nodes::transaction
