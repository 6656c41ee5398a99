/*
 * Runs the model-backed planning stages: splitting an objective into subtasks, designing agents,
 * composing a plan, diagnosing a failure and choosing recovery actions. A stage builds a user
 * message, pairs it with a fixed system prompt and schema, awaits a structured call and turns the
 * answer into records. Subtask positions link the stages: dependencies, designs and plan edges all
 * refer to the index in the decomposed list. Indexes, ranges and empty lists are checked here in
 * code after the call returns, and errors come back as values. The message builders and parsers
 * are free functions that work without a client.
 */
#include "morvel_agents/planning.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <set>
#include <utility>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "core/json.h"
#include "morvel/llm/client.h"
#include "morvel_executor_core/structured_call.h"
#include "utf8/utf8.h"

namespace rudivir::morvel_agents {

namespace {

namespace asio = boost::asio;
using morvel_executor_core::StructuredCall;

// The ranges asked for here, complexity 0.0-1.0 and 0-based indexes, are the ones
// parse_decomposition enforces; change them together.
constexpr std::string_view kDecomposerPrompt =
    "You are a task decomposition engine. Break down the given objective into concrete, actionable subtasks. Each "
    "subtask should be independently executable by a specialized agent. Assign complexity scores (0.0-1.0) based on "
    "estimated difficulty. List dependencies by subtask index (0-based). Specify which context keys each subtask "
    "needs from the available set.";
constexpr std::string_view kDesignerPrompt =
    "You are an agent design engine. Given a task description, design an agent specification with appropriate "
    "name, description, capabilities, and tool list. Keep the design minimal -- only include what's needed for the "
    "specific task.";
// The two edge words must stay equal to the JSON names of ComposedEdgeType, since
// build_composed_plan looks the answer up by them.
constexpr std::string_view kComposerPrompt =
    "You are a plan composition engine. Given subtasks with their dependencies, create an execution plan by "
    "specifying edges between nodes. Use data_dependency for output-to-input data flow, and completion_dependency "
    "when ordering matters but no data flows. Mark nodes as optional if their failure should not block the plan.";
// The five upper-case categories are the JSON names of DiagnosisCategory; another spelling in the
// answer would not be read.
constexpr std::string_view kDiagnoserPrompt =
    "You are a failure diagnosis engine. Analyze the error and classify it into one of 5 categories: TRANSIENT "
    "(retry may help), PERMANENT (will not succeed), RESOURCE (budget/quota hit), DEPENDENCY (upstream failure), "
    "CONFIGURATION (setup issue). Suggest a recovery strategy: RETRY, REPLACE, SKIP, RESTRUCTURE, or ABORT.";
constexpr std::string_view kRecomposerPrompt =
    "You are a plan recovery engine. Given a failure diagnosis and plan state, produce specific recovery actions. "
    "Choose from: retry_node, replace_node, skip_node, add_node, remove_node, abort_plan. Prefer minimal "
    "modifications that preserve the existing plan structure.";

// The designer's retries are fixed.
constexpr std::uint32_t kDesignRetries = 2;

// `schema` is the pretty text of a stage's fixed schema, written once (see schema_text).
StructuredCall planning_call(const std::shared_ptr<const morvel::LlmClient>& client, std::string_view system,
                             std::string user, std::string_view schema, std::uint32_t max_retries) {
  StructuredCall call;
  call.client = client;
  call.prompt = std::move(user);
  call.system_prompt = std::string(system);
  call.schema_text = schema;
  call.retry_limit = max_retries;
  return call;
}

// The pretty text of a fixed schema, written on first use and kept: the schemas never change.
template <core::Value (*Schema)()>
std::string_view schema_text() {
  // Each schema function instantiates its own copy of this static, so the texts do not mix. The
  // returned view stays valid until the program ends.
  static const std::string text = core::to_json_pretty(Schema());
  return text;
}

// For an answer that arrived but has the wrong shape or values; plan_validation below is for
// requests or edges that cannot form a plan.
ExecutorError stage_error(std::string message) { return ExecutorError::structured_output(0, std::move(message)); }
ExecutorError plan_validation(std::string message) {
  return ExecutorError::make(ExecutorError::Kind::PlanValidation, std::move(message));
}

// The parse result is dereferenced unchecked, so json must be valid: pass fixed literals, not
// model output, which goes through answer_value.
core::Value schema_from(std::string_view json) { return *core::read_json_value(json); }

std::expected<core::Value, ExecutorError> answer_value(const core::JsonText& answer) {
  auto value = core::read_json_value(answer.text());
  if (!value) return std::unexpected(stage_error(value.error().to_string()));
  return std::move(*value);
}

// A non-negative integer of a model answer; nothing for any other value.
std::optional<std::uint64_t> index_of(const core::Value* v) {
  // Accepting null lets callers pass the result of a key lookup straight in, so a missing key and
  // a wrong value end the same way.
  if (v == nullptr) return std::nullopt;
  auto i = v->as_integer();
  // The sign is tested before the cast, as -1 would otherwise become a huge unsigned index.
  if (!i || *i < 0 || !v->is_integer()) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

// Capitalised words for the recovery prompt; diagnosis_category_name gives the upper-case JSON
// names instead.
std::string_view category_word(DiagnosisCategory c) {
  switch (c) {
    case DiagnosisCategory::Transient: return "Transient";
    case DiagnosisCategory::Permanent: return "Permanent";
    case DiagnosisCategory::Resource: return "Resource";
    case DiagnosisCategory::Dependency: return "Dependency";
    case DiagnosisCategory::Configuration: return "Configuration";
  }
  return "";
}
std::string_view strategy_word(RecoveryStrategy s) {
  switch (s) {
    case RecoveryStrategy::Retry: return "Retry";
    case RecoveryStrategy::Replace: return "Replace";
    case RecoveryStrategy::Skip: return "Skip";
    case RecoveryStrategy::Restructure: return "Restructure";
    case RecoveryStrategy::Abort: return "Abort";
  }
  return "";
}

}  // namespace

// ---- decomposition ---------------------------------------------------------------

core::Value decomposition_schema() {
  // The schema can demand dependencies of at least 0 but not an upper limit, since that depends on
  // how many subtasks come back; parse_decomposition checks it.
  return schema_from(R"({"type":"object","required":["subtasks"],"properties":{"subtasks":{"type":"array","items":{
    "type":"object",
    "required":["description","capabilities","complexity","dependencies","required_context_keys"],
    "properties":{
      "description":{"type":"string"},
      "capabilities":{"type":"array","items":{"type":"string"}},
      "complexity":{"type":"number","minimum":0.0,"maximum":1.0},
      "dependencies":{"type":"array","items":{"type":"integer","minimum":0}},
      "required_context_keys":{"type":"array","items":{"type":"string"}}}}}}})");
}

std::string decomposition_message(std::string_view objective, const std::vector<std::string>& context_keys) {
  std::string message = fmt::format("Decompose this objective into subtasks:\n\n{}", objective);
  // Without keys the line is left out altogether; keys "a" and "b" give "Available context keys:
  // a, b".
  if (!context_keys.empty()) message += fmt::format("\n\nAvailable context keys: {}", fmt::join(context_keys, ", "));
  return message;
}

// The arguments are taken by value so that the coroutine owns them across the await.
StageResult<std::vector<Subtask>> TaskDecomposer::decompose(std::string objective,
                                                            std::vector<std::string> context_keys) const {
  // An objective of nothing but white space is refused before a model call is spent. Trimming
  // serves the test alone; the message carries the objective as given.
  if (utf8::trim_white_space(objective).empty())
    co_return std::unexpected(ExecutorError::make(ExecutorError::Kind::Config, "objective cannot be empty"));
  auto asking = morvel_executor_core::call_structured_parsed(planning_call(
      client_, kDecomposerPrompt, decomposition_message(objective, context_keys), schema_text<&decomposition_schema>(), max_retries_));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An error found by this parse goes straight to the caller; no further model call is made from
  // here.
  co_return parse_decomposition(*answer);
}

// Parses the text and passes the value to the overload below, which holds the checks.
std::expected<std::vector<Subtask>, ExecutorError> parse_decomposition(const core::JsonText& answer) {
  auto value = answer_value(answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return parse_decomposition(*value);
}

// Takes all subtasks or none: the first bad one ends the parse with its 0-based position in the
// message.
std::expected<std::vector<Subtask>, ExecutorError> parse_decomposition(const core::Value& value) {
  const core::ValueMap* object = value.as_object();
  // An answer that is not an object leaves list null as well, so it falls into the same error as a
  // missing key.
  const core::Value* list = object ? object->get("subtasks") : nullptr;
  if (list == nullptr || !list->is_array()) return std::unexpected(stage_error("missing or invalid 'subtasks' array"));
  const core::ValueArray& items = *list->as_array();
  if (items.empty()) return std::unexpected(stage_error("subtasks array is empty"));
  std::vector<Subtask> subtasks;
  subtasks.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The item is turned back into JSON text because the record reader takes that form.
    auto subtask = subtask_from_json_value(core::JsonText::of(items[i]));
    if (!subtask) return std::unexpected(stage_error(fmt::format("subtask[{}]: {}", i, subtask.error())));
    const double c = subtask->complexity;
    // NaN is false in both comparisons and would slip past them, hence the finite test. The bounds
    // 0.0 and 1.0 themselves are accepted.
    if (!std::isfinite(c) || c < 0.0 || c > 1.0)
      return std::unexpected(
          stage_error(fmt::format("subtask[{}]: complexity {} not in [0.0, 1.0]", i, core::display_float(c))));
    if (utf8::trim_white_space(subtask->description).empty())
      return std::unexpected(stage_error(fmt::format("subtask[{}]: empty description", i)));
    for (std::uint64_t d : subtask->dependencies) {
      // Compared with the size of the whole list, not with i, so a subtask may depend on a later
      // one. With 3 items the valid indexes are 0 to 2, and 3 is refused with "max 2".
      if (d >= items.size())
        return std::unexpected(stage_error(
            fmt::format("subtask[{}]: dependency index {} out of bounds (max {})", i, d, items.size() - 1)));
    }
    subtasks.push_back(std::move(*subtask));
  }
  return subtasks;
}

// ---- agent design ----------------------------------------------------------------

std::optional<CapabilityMatch> CapabilityMatcher::find_exact_match(std::string_view capability) const {
  // Agents are tried in list order, so the earliest one wins when several offer the capability.
  // The comparison is exact, including case, and the match carries the agent's full capability
  // list.
  for (const RegisteredAgent& agent : agents_) {
    for (const std::string& c : agent.capabilities) {
      if (c == capability) return CapabilityMatch{agent.name, agent.capabilities};
    }
  }
  return std::nullopt;
}

std::string_view spawn_decision_name(SpawnDecision decision) {
  return decision == SpawnDecision::Spawn ? "spawn" : "inline";
}

// The order of the tests is the policy: unusable numbers and a short budget give Inline before a
// capability match is considered, and a match gives Spawn whatever the complexity. With a minimum
// budget of 0.2, a remaining 0.1 stays inline even when an agent matches.
SpawnDecision decide_spawn(const Subtask& subtask, double budget_remaining_pct, bool has_capability_match,
                           const SpawnPolicyConfig& policy) {
  auto in_unit = [](double v) { return v >= 0.0 && v <= 1.0; };  // false for NaN
  // A NaN budget would compare false with the minimum below and pass as sufficient, so it is
  // stopped here.
  if (!std::isfinite(budget_remaining_pct)) return SpawnDecision::Inline;
  if (!in_unit(policy.complexity_threshold)) return SpawnDecision::Inline;
  // A minimum outside [0, 1] counts as a short budget. A remaining budget equal to the minimum is
  // enough.
  const bool budget_short = !in_unit(policy.min_budget_pct) || budget_remaining_pct < policy.min_budget_pct;
  if (budget_short) return SpawnDecision::Inline;
  if (has_capability_match) return SpawnDecision::Spawn;
  // Both limits are strict: at a complexity threshold of 0.5, 0.5 stays inline and 0.6 spawns. The
  // tool limit is measured against the number of capabilities the subtask lists, so a limit of 3
  // is passed by a fourth.
  if (subtask.complexity > policy.complexity_threshold || subtask.capabilities.size() > policy.tool_count_threshold)
    return SpawnDecision::Spawn;
  return SpawnDecision::Inline;
}

core::Value design_schema() {
  // system_prompt is described but not required, so an answer may omit it.
  return schema_from(R"({"type":"object","required":["name","description","capabilities","tool_ids"],"properties":{
    "name":{"type":"string"},"description":{"type":"string"},
    "capabilities":{"type":"array","items":{"type":"string"}},
    "tool_ids":{"type":"array","items":{"type":"string"}},
    "system_prompt":{"type":"string"}}})");
}

std::string design_message(const Subtask& subtask) {
  // Built by hand so that each name is quoted and escaped, giving ["search", "parse"], or [] when
  // there are none.
  std::string names = "[";
  for (std::size_t i = 0; i < subtask.capabilities.size(); ++i) {
    if (i > 0) names += ", ";
    core::append_debug_str(names, subtask.capabilities[i]);
  }
  names += "]";
  return fmt::format("Design an agent for this task:\n\nDescription: {}\nRequired capabilities: {}\nComplexity: {}",
                     subtask.description, names, core::display_float(subtask.complexity));
}

// Tries the registered agents first and asks the model only when the policy says Spawn and none of
// them matched.
StageResult<AgentDesign> AgentDesigner::design(Subtask subtask, double budget_remaining_pct) const {
  std::optional<CapabilityMatch> first_match;
  // Capabilities are tried in the subtask's own order, so its first one with a registered agent
  // picks the agent; the others need not be covered by it.
  for (const std::string& capability : subtask.capabilities) {
    if (auto match = matcher_.find_exact_match(capability)) {
      first_match = std::move(*match);
      break;  // only the first match is used
    }
  }
  const SpawnDecision decision = decide_spawn(subtask, budget_remaining_pct, first_match.has_value(), policy_);
  // Leaves without a spec and before any model call, even if a match was found.
  if (decision == SpawnDecision::Inline) co_return AgentDesign{SpawnDecision::Inline, std::nullopt};
  if (first_match) {
    // Reuses the registered agent's name and capabilities but describes it by the present subtask.
    co_return AgentDesign{SpawnDecision::Spawn,
                          DesignedAgentSpec{first_match->agent_name, subtask.description, first_match->capabilities,
                                            {}, std::nullopt, false}};
  }
  auto asking = morvel_executor_core::call_structured_design(
      planning_call(client_, kDesignerPrompt, design_message(subtask), schema_text<&design_schema>(), kDesignRetries));
  auto spec = co_await std::move(asking);
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  // Set after the answer is read, so the flag does not depend on what the model wrote.
  spec->is_novel = true;
  co_return AgentDesign{SpawnDecision::Spawn, std::move(*spec)};
}

// ---- composition -----------------------------------------------------------------

core::Value composition_schema() {
  // Edges name subtasks by index, not by node id, because the ids are made later by
  // build_composed_plan. optional_nodes may be missing.
  return schema_from(R"({"type":"object","required":["name","edges"],"properties":{
    "name":{"type":"string"},
    "edges":{"type":"array","items":{"type":"object","required":["from_index","to_index","edge_type"],"properties":{
      "from_index":{"type":"integer","minimum":0},
      "to_index":{"type":"integer","minimum":0},
      "edge_type":{"type":"string","enum":["data_dependency","completion_dependency"]}}}},
    "optional_nodes":{"type":"array","items":{"type":"integer","minimum":0}}}})");
}

std::string composition_message(const std::vector<Subtask>& subtasks) {
  std::string listing;
  for (std::size_t i = 0; i < subtasks.size(); ++i) {
    if (i > 0) listing += "\n";
    // Complexity is rounded to one decimal for the prompt: 0.66 gives "  0: Fetch data
    // (complexity: 0.7, deps: [])".
    listing += fmt::format("  {}: {} (complexity: {:.1f}, deps: [{}])", i, subtasks[i].description,
                           subtasks[i].complexity, fmt::join(subtasks[i].dependencies, ", "));
  }
  return fmt::format(
      "Compose an execution plan from these subtasks:\n\n{}\n\nCreate edges and identify optional nodes. Use subtask "
      "indices (0-based).",
      listing);
}

// designs runs parallel to subtasks: entry i belongs to subtask i, and an empty entry means no
// designed agent for it.
StageResult<ComposedPlan> PlanComposer::compose(std::vector<Subtask> subtasks,
                                                std::vector<std::optional<DesignedAgentSpec>> designs) const {
  if (subtasks.empty()) co_return std::unexpected(plan_validation("cannot compose plan from zero subtasks"));
  auto asking = morvel_executor_core::call_structured_parsed(planning_call(
      client_, kComposerPrompt, composition_message(subtasks), schema_text<&composition_schema>(), max_retries_));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return build_composed_plan(*answer, subtasks, designs);
}

std::expected<ComposedPlan, ExecutorError> build_composed_plan(
    const core::JsonText& answer, const std::vector<Subtask>& subtasks,
    const std::vector<std::optional<DesignedAgentSpec>>& designs) {
  auto value = answer_value(answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return build_composed_plan(*value, subtasks, designs);
}

// Builds the nodes from the subtasks, not from the answer; the model supplies the plan name, the
// optional marks and edges. Dependencies declared by the subtasks are added last, so the model
// cannot drop one by leaving it out.
std::expected<ComposedPlan, ExecutorError> build_composed_plan(
    const core::Value& answer, const std::vector<Subtask>& subtasks,
    const std::vector<std::optional<DesignedAgentSpec>>& designs) {
  const core::ValueMap* object = answer.as_object();
  const core::Value* name = object ? object->get("name") : nullptr;
  // Also catches an answer that is not an object, so object is known to be non-null from here on.
  if (name == nullptr || !name->is_string())
    return std::unexpected(stage_error("missing 'name' string in composition output"));

  // Read leniently, since a wrong mark is no reason to lose the plan: a missing list means no
  // optional nodes, entries that are not non-negative integers are skipped, and an index past the
  // last subtask matches no node.
  std::set<std::uint64_t> optional;
  if (const core::Value* list = object->get("optional_nodes"); list && list->is_array()) {
    for (const core::Value& v : *list->as_array())
      if (auto i = index_of(&v)) optional.insert(*i);
  }

  ComposedPlan plan;
  plan.name = std::string(*name->as_str());
  const std::size_t n = subtasks.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Node i sits at position i and is called "node-i"; add_edge relies on this when it turns
    // indexes into ids.
    ComposedNode node{fmt::format("node-{}", i), i, subtasks[i].description, optional.contains(i), std::nullopt};
    // A shorter designs list leaves the remaining nodes without a spec; surplus entries are
    // ignored.
    if (i < designs.size()) node.agent_spec = designs[i];
    plan.nodes.push_back(std::move(node));
  }

  std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
  auto add_edge = [&](std::uint64_t from, std::uint64_t to, ComposedEdgeType type) {
    // The first edge for a pair wins, whatever its type. If the model gave 0 -> 1 as
    // completion_dependency and subtask 1 also lists 0 as a dependency, the model's type stays.
    // Direction counts: 0 -> 1 and 1 -> 0 are different pairs.
    if (!pairs.insert({from, to}).second) return;
    plan.edges.push_back({plan.nodes[from].node_id, plan.nodes[to].node_id, type});
  };

  const core::Value* edges = object->get("edges");
  // The array must be present but may be empty; the declared dependencies can still supply edges.
  if (edges == nullptr || !edges->is_array())
    return std::unexpected(stage_error("missing 'edges' array in composition output"));
  for (const core::Value& edge : *edges->as_array()) {
    const core::ValueMap* e = edge.as_object();
    // An edge that is not an object gives a null e and fails as a missing from_index, so the
    // lookups after it can use e directly.
    auto from = index_of(e ? e->get("from_index") : nullptr);
    if (!from) return std::unexpected(stage_error("edge missing 'from_index'"));
    auto to = index_of(e->get("to_index"));
    if (!to) return std::unexpected(stage_error("edge missing 'to_index'"));
    // Must come before add_edge, which indexes plan.nodes unchecked. Unlike a bad optional mark, a
    // bad edge fails the whole plan.
    if (*from >= n || *to >= n)
      return std::unexpected(plan_validation(fmt::format("edge index out of bounds: {} -> {}, max {}", *from, *to, n - 1)));
    if (*from == *to) return std::unexpected(plan_validation(fmt::format("self-edge not allowed: {} -> {}", *from, *to)));
    const core::Value* type = e->get("edge_type");
    auto type_text = type ? type->as_str() : std::nullopt;
    if (!type_text) return std::unexpected(stage_error("edge missing 'edge_type'"));
    auto kind = core::enum_from_name<ComposedEdgeType>(*type_text);
    if (!kind) return std::unexpected(stage_error(fmt::format("unknown edge_type: '{}'", *type_text)));
    add_edge(*from, *to, *kind);
  }
  // A dependency d of subtask i becomes an edge d -> i, so the prerequisite comes first. If
  // subtask 2 depends on 0 and 1 and the model gave just 0 -> 2, this adds 1 -> 2. Out-of-range
  // values are skipped, as this function can be handed subtasks that did not pass through
  // parse_decomposition.
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint64_t d : subtasks[i].dependencies)
      if (d < n) add_edge(d, i, ComposedEdgeType::DataDependency);
  return plan;
}

// ---- diagnosis and recomposition ---------------------------------------------------

core::Value diagnosis_schema() {
  // The category words must match the EnumTraits names of DiagnosisCategory, because the record
  // reader maps the answer by them.
  return schema_from(R"({"type":"object",
    "required":["category","root_cause","suggested_strategy","retryable","context"],"properties":{
      "category":{"type":"string","enum":["TRANSIENT","PERMANENT","RESOURCE","DEPENDENCY","CONFIGURATION"]},
      "root_cause":{"type":"string"},
      "suggested_strategy":{"type":"string","enum":["RETRY","REPLACE","SKIP","RESTRUCTURE","ABORT"]},
      "retryable":{"type":"boolean"},
      "context":{"type":"object"}}})");
}

std::string diagnosis_message(std::string_view error, const std::optional<std::string>& node_id,
                              const std::optional<std::string>& plan_context) {
  std::string message = fmt::format("Diagnose this failure:\n\nError: {}", error);
  // An absent node id or plan context adds no line, so the model is not shown an empty label.
  if (node_id) message += "\nFailed node: " + *node_id;
  if (plan_context) message += "\nPlan context: " + *plan_context;
  return message;
}

StageResult<Diagnosis> FailureDiagnoser::diagnose(std::string error, std::optional<std::string> node_id,
                                                  std::optional<std::string> plan_context) const {
  auto asking = morvel_executor_core::call_structured_value(planning_call(
      client_, kDiagnoserPrompt, diagnosis_message(error, node_id, plan_context), schema_text<&diagnosis_schema>(), max_retries_));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_diagnosis(*answer);
}

std::expected<Diagnosis, ExecutorError> parse_diagnosis(const core::JsonText& answer) {
  auto diagnosis = diagnosis_from_json_value(answer);
  // The prefix tells this stage's errors from others with the same kind. No check compares
  // retryable with suggested_strategy, so the two may disagree.
  if (!diagnosis) return std::unexpected(stage_error("diagnosis: " + diagnosis.error()));
  return std::move(*diagnosis);
}

core::Value recomposition_schema() {
  // Only "type" is required of an action because the action types use different fields; the schema
  // itself does not tie fields to a type.
  return schema_from(R"({"type":"object","required":["strategy","description","actions"],"properties":{
    "strategy":{"type":"string","enum":["RETRY","REPLACE","SKIP","RESTRUCTURE","ABORT"]},
    "description":{"type":"string"},
    "actions":{"type":"array","items":{"type":"object","required":["type"],"properties":{
      "type":{"type":"string","enum":["retry_node","replace_node","skip_node","add_node","remove_node","abort_plan"]},
      "node_id":{"type":"string"},
      "old_node_id":{"type":"string"},
      "new_description":{"type":"string"},
      "new_capabilities":{"type":"array","items":{"type":"string"}},
      "depends_on":{"type":"array","items":{"type":"string"}},
      "reason":{"type":"string"},
      "description":{"type":"string"},
      "capabilities":{"type":"array","items":{"type":"string"}}}}}}})");
}

// The diagnosis context is not put in the message; a caller who wants the model to see more must
// pass it in topology.
std::string recomposition_message(std::string_view node_id, const Diagnosis& diagnosis,
                                  const std::optional<std::string>& topology) {
  std::string message = fmt::format(
      "Recover from this failure:\n\nFailed node: {}\nCategory: {}\nRoot cause: {}\nSuggested strategy: {}\nRetryable: "
      "{}",
      node_id, category_word(diagnosis.category), diagnosis.root_cause, strategy_word(diagnosis.suggested_strategy),
      diagnosis.retryable ? "true" : "false");
  if (topology) message += "\n\nCurrent plan topology:\n" + *topology;
  return message;
}

StageResult<RecompositionResult> PlanRecomposer::recompose(std::string node_id, Diagnosis diagnosis,
                                                           std::optional<std::string> topology) const {
  auto asking = morvel_executor_core::call_structured_recomposition(planning_call(
      client_, kRecomposerPrompt, recomposition_message(node_id, diagnosis, topology), schema_text<&recomposition_schema>(),
      max_retries_));
  auto result = co_await std::move(asking);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The schema allows an empty actions array, but a recovery without actions would change nothing,
  // so it is reported as an error.
  if (result->actions.empty()) co_return std::unexpected(stage_error("recomposition produced zero actions"));
  co_return std::move(*result);
}

}  // namespace rudivir::morvel_agents
