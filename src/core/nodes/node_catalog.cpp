/*
 * Holds the fixed description of the core node types and builds from it the parameter lists that
 * node objects share and the metadata records of their factories. The type is the index
 * throughout: cast to an integer, it selects a row of kTypes and a slot in the parameter lists,
 * which are all built together on first use and then only read. core_node_metadata joins a row
 * with an edited copy of the lists. The configuration keys come from a separate switch, reached by
 * type or, through a scan of kTypes, by type name.
 */
#include "core/nodes/node_catalog.h"

#include <array>
#include <optional>
#include <string>

namespace rudivir::core::nodes {
namespace {

using K = ParamType::Kind;

// Left out, the default stays nullopt, which is distinct from a default of null. The value is only
// recorded here; nothing in the catalog applies it to a node's inputs. Callers pass a bare Kind
// for simple types, relying on its implicit conversion to ParamType.
ParamDef param(std::string_view name, ParamType type, bool required, std::string_view description,
               std::optional<Value> default_value = std::nullopt) {
  ParamDef p;
  p.name = SharedText(name);
  p.param_type = std::move(type);
  p.description = std::string(description);
  p.default_value = std::move(default_value);
  p.required = required;
  return p;
}

ParamType array_of_any() { return ParamType::array_of(K::Any); }

// The views point at string literals, so the table can be constexpr and a name taken from it stays
// valid for the whole run. A row has exactly two extra tags; leaving one out would put an empty
// tag in the metadata record.
struct TypeInfo {
  std::string_view name;
  std::string_view category;
  std::array<std::string_view, 2> extra_tags;  // after the category
  std::string_view description;
};

// Rows must stand in the order of the CoreNodeType values, because lookups cast the type to an
// index. A row in the wrong place gives two types each other's names, and too few rows still
// compile, leaving empty entries at the end. A new type needs its row here and its case in
// build_params.
constexpr std::array<TypeInfo, kCoreNodeTypeCount> kTypes{{
    {"NoOpNode", "system", {"passthrough", "noop"},
     "Pass-through node that forwards input data unchanged"},
    {"LogNode", "system", {"logging", "tracing"},
     "Emits structured log entries via tracing and forwards data unchanged"},
    {"SwitchNode", "control_flow", {"switch", "routing"},
     "Routes execution based on condition value matching"},
    {"MergeNode", "control_flow", {"merge", "combine"},
     "Combines inputs from multiple sources into a single object"},
    {"LoopNode", "control_flow", {"loop", "iteration"}, "Iterates over items in an array"},
    {"ConditionalNode", "control_flow", {"conditional", "if_else"},
     "If/else branching based on truthiness"},
    {"WaitNode", "control_flow", {"wait", "delay"}, "Delays execution for a specified duration"},
    {"ParallelNode", "control_flow", {"parallel", "fork"},
     "Forks input data to multiple named branches"},
    {"ErrorHandlerNode", "control_flow", {"error_handling", "fallback"},
     "Null-coalescing fallback (does not catch errors)"},
    {"RetryNode", "control_flow", {"retry", "backoff"}, "Retry with exponential backoff"},
    {"GateNode", "control_flow", {"gate", "routing"},
     "Gates the path it sits on, based on a predicate over its own inputs"},
    {"JSONTransformNode", "transform", {"json", "path"}, "Dot-notation path access on Value data"},
    {"TextTransformNode", "transform", {"text", "string"}, "String manipulation operations"},
    {"DataMapperNode", "transform", {"mapper", "mapping"},
     "Map fields between objects using a mapping configuration"},
    {"SchemaValidatorNode", "transform", {"validation", "schema"}, "Basic type validation"},
    {"FormatConverterNode", "transform", {"format", "json"}, "Convert Value to/from JSON string"},
    {"ArrayOperationsNode", "transform", {"array", "collection"}, "Array manipulation operations"},
    {"StringOperationsNode", "transform", {"string", "utility"}, "String utility operations"},
    {"MathOperationsNode", "transform", {"math", "arithmetic"},
     "Arithmetic and statistical operations"},
}};

// Parameters are listed in the order they are pushed. Every output is declared as not required. A
// type without a case would get two empty lists and no error, so the switch has to grow with the
// enumeration.
ParamLists build_params(CoreNodeType type) {
  ParamLists l;
  auto& in = l.inputs;
  auto& out = l.outputs;
  switch (type) {
    case CoreNodeType::NoOp:
      in.push_back(param("data", K::Any, false, "Data to pass through unchanged"));
      out.push_back(param("data", K::Any, false, "The forwarded data"));
      break;
    case CoreNodeType::Log:
      in.push_back(param("data", K::Any, false, "Data to forward unchanged"));
      in.push_back(param("message", K::String, false, "Log message text", Value("LogNode")));
      in.push_back(param("level", K::String, false, "Log level: trace, debug, info, warn, error",
                         Value("info")));
      out.push_back(param("data", K::Any, false, "The forwarded data"));
      break;
    case CoreNodeType::Switch:
      // The cases and the default branch are configuration, listed in kSwitchKeys, and so do not
      // appear among the inputs.
      in.push_back(param("condition", K::Any, true, "The value to match against case keys"));
      in.push_back(param("data", K::Any, false, "Data forwarded to the selected branch"));
      out.push_back(param("matched", K::Any, false, "The matched branch name"));
      out.push_back(param("data", K::Any, false, "Forwarded input data"));
      break;
    case CoreNodeType::Merge:
      // Only the output is declared, since the catalog fixes no names for the inputs to be merged.
      out.push_back(param("merged", K::Object, false, "Object containing all non-null inputs"));
      break;
    case CoreNodeType::Loop:
      in.push_back(param("items", array_of_any(), true, "The array to iterate over"));
      in.push_back(param("max_iterations", K::Integer, false, "Maximum number of iterations",
                         Value(100)));
      out.push_back(param("results", array_of_any(), false, "Accumulated items from the loop"));
      out.push_back(param("count", K::Integer, false, "Number of iterations performed"));
      break;
    case CoreNodeType::Conditional:
      // Only the condition is marked required; as far as this list goes, either value may be left
      // out.
      in.push_back(param("condition", K::Any, true, "The condition to evaluate for truthiness"));
      in.push_back(param("if_value", K::Any, false, "Value returned when condition is truthy"));
      in.push_back(param("else_value", K::Any, false, "Value returned when condition is falsy"));
      out.push_back(param("result", K::Any, false, "The selected value based on the condition"));
      break;
    case CoreNodeType::Wait:
      in.push_back(param("data", K::Any, false, "Data forwarded after the delay"));
      // The same name is also a configuration key, in kWaitKeys. No default is listed here, as the
      // fallback is the configured one and differs from node to node.
      in.push_back(param("duration_ms", K::Integer, false,
                         "Delay in milliseconds (overrides configured default)"));
      out.push_back(param("data", K::Any, false, "Forwarded input data"));
      break;
    case CoreNodeType::Parallel:
      // Branch names come from the configuration key "branches", so the list cannot name an output
      // for each branch and declares one object keyed by branch name.
      in.push_back(param("data", K::Any, true, "Data to fork to all branches"));
      out.push_back(
          param("results", K::Object, false, "Keys are branch names, values are copies of data"));
      break;
    case CoreNodeType::ErrorHandler:
      in.push_back(param("data", K::Any, false, "Primary data input"));
      in.push_back(param("fallback_value", K::Any, false, "Fallback value when data is missing"));
      out.push_back(param("result", K::Any, false, "Forwarded data or fallback value"));
      out.push_back(param(
          "error", K::Any, false,
          "Always null: this node cannot observe errors (a failing node ends the run)"));
      break;
    case CoreNodeType::Retry:
      in.push_back(param("data", K::Any, true, "Data to process"));
      // Only the attempt number and the earlier error arrive as inputs; the retry limit and the
      // backoff figures are configuration, listed in kRetryKeys.
      in.push_back(param("attempt", K::Integer, false,
                         "Current attempt number (0-based, default 0)", Value(0)));
      in.push_back(param(
          "error", K::Any, false,
          "Error from a previous attempt; if absent the operation is treated as successful"));
      out.push_back(param("result", K::Any, false, "Forwarded data"));
      out.push_back(param("attempts", K::Integer, false, "Number of attempts made"));
      out.push_back(param("retry", K::Boolean, false, "Whether a retry was performed"));
      out.push_back(param("delay_ms", K::Integer, false, "Backoff delay applied in milliseconds"));
      break;
    case CoreNodeType::Gate:
      // Both lists stay empty on purpose: a gate passes on whatever inputs it is given, and the
      // names it tests come from the predicate under "when", which differs from node to node.
      break;
    case CoreNodeType::JsonTransform:
      in.push_back(param("data", K::Any, true, "The data to traverse"));
      in.push_back(
          param("expression", K::String, true, "Dot-separated path (e.g., \"user.name\")"));
      out.push_back(param("result", K::Any, false, "The value at the given path"));
      break;
    case CoreNodeType::TextTransform:
      in.push_back(param("text", K::String, true, "The text to transform"));
      in.push_back(param("operation", K::String, true, "The operation to perform"));
      in.push_back(param("count", K::Integer, false, "Repeat count (for repeat operation)"));
      in.push_back(param("pattern", K::String, false, "Literal pattern (for replace operation)"));
      in.push_back(
          param("replacement", K::String, false, "Replacement text (for replace operation)"));
      out.push_back(param("result", K::Any, false, "The transformed text"));
      break;
    case CoreNodeType::DataMapper:
      in.push_back(param("data", K::Object, true, "The source data object"));
      in.push_back(param("mapping", K::Object, true, "Maps source_path to target_path"));
      out.push_back(param("result", K::Object, false, "The mapped data"));
      break;
    case CoreNodeType::SchemaValidator:
      in.push_back(param("data", K::Any, true, "The data to validate"));
      in.push_back(param("schema", K::Object, true, "The validation schema"));
      out.push_back(param("valid", K::Boolean, false, "Whether the data matches the schema"));
      out.push_back(param("errors", ParamType::array_of(K::String), false,
                          "Array of error description strings"));
      break;
    case CoreNodeType::FormatConverter:
      in.push_back(param("data", K::Any, true, "The data to convert"));
      in.push_back(param("operation", K::String, true, "\"serialize\" or \"deserialize\""));
      out.push_back(param("result", K::Any, false, "The converted data"));
      break;
    case CoreNodeType::ArrayOperations:
      in.push_back(param("array", array_of_any(), true, "The array to operate on"));
      in.push_back(param("operation", K::String, true, "The operation to perform"));
      // Only slice uses the bounds, so they are optional here.
      in.push_back(param("start", K::Integer, false, "Start index (for slice)"));
      in.push_back(param("end", K::Integer, false, "End index (for slice, exclusive)"));
      out.push_back(
          param("result", K::Any, false, "Array or single value depending on operation"));
      break;
    case CoreNodeType::StringOperations:
      // Optional, unlike the text of TextTransform, because join works on the array input instead.
      // One list serves every operation, so an input that only some of them need cannot be marked
      // required.
      in.push_back(param("text", K::String, false, "The text to operate on"));
      in.push_back(param("operation", K::String, true, "The operation to perform"));
      in.push_back(param("delimiter", K::String, false, "Delimiter for split/join"));
      in.push_back(
          param("pattern", K::String, false, "Pattern for contains/starts_with/ends_with"));
      in.push_back(param("start", K::Integer, false, "Start index for substring"));
      in.push_back(param("end", K::Integer, false, "End index for substring"));
      in.push_back(param("index", K::Integer, false, "Character index for char_at"));
      in.push_back(param("width", K::Integer, false, "Width for pad_left/pad_right"));
      in.push_back(param("pad_char", K::String, false, "Padding character (default space)"));
      in.push_back(param("array", array_of_any(), false, "Array input for join operation"));
      out.push_back(
          param("result", K::Any, false, "String or other value depending on operation"));
      break;
    case CoreNodeType::MathOperations:
      // Only the operation is marked required, since the same list has to serve all the
      // operations.
      in.push_back(param("operation", K::String, true, "The operation to perform"));
      in.push_back(param("a", K::Any, false, "First operand"));
      in.push_back(param("b", K::Any, false, "Second operand"));
      in.push_back(param("array", array_of_any(), false, "Array of numbers"));
      out.push_back(param("result", K::Any, false, "The result"));
      break;
  }
  return l;
}

// The one shared set of lists. A function-local static is built on the first call, under the
// language's guarantee of a single initialisation across threads, so it is also ready for callers
// that run during static initialisation. CoreNode keeps a pointer to an element, so the array must
// stay in place and unchanged while nodes exist.
const std::array<ParamLists, kCoreNodeTypeCount>& all_params() {
  static const std::array<ParamLists, kCoreNodeTypeCount> lists = [] {
    std::array<ParamLists, kCoreNodeTypeCount> a;
    for (std::size_t i = 0; i < kCoreNodeTypeCount; ++i) {
      // The cast needs the CoreNodeType values to run from 0 without gaps up to kCoreNodeTypeCount
      // - 1; each list then lands in the slot that core_node_params reads for its type.
      a[i] = build_params(static_cast<CoreNodeType>(i));
    }
    return a;
  }();
  return lists;
}

// Registry records of the control-flow and transform types show no descriptions, and the
// RetryNode "attempt" default lives on the node object only.
std::vector<ParamDef> record_list(const std::vector<ParamDef>& instance, CoreNodeType type,
                                  bool keep_descriptions) {
  // Edits a copy, because the instance list is the one that live node objects point to.
  std::vector<ParamDef> out = instance;
  for (ParamDef& p : out) {
    if (!keep_descriptions) p.description.reset();
    // Clears every default of the type, which touches "attempt" alone, the one Retry parameter
    // that has any. Other types keep theirs: the LoopNode record loses the description of
    // max_iterations but still shows the default 100.
    if (type == CoreNodeType::Retry) p.default_value.reset();
  }
  return out;
}

// These arrays have static storage, so the spans handed out over them do not expire. The names
// must match what each type's factory reads: a key read there but left out here would not be
// reported by CoreNode::setting_keys.
constexpr std::string_view kSwitchKeys[] = {"cases", "default_branch"};
constexpr std::string_view kGateKeys[] = {"when"};
constexpr std::string_view kWaitKeys[] = {"duration_ms"};
constexpr std::string_view kParallelKeys[] = {"branches"};
constexpr std::string_view kRetryKeys[] = {"max_retries", "initial_delay_ms",
                                           "backoff_multiplier"};

}  // namespace

std::string_view core_node_type_name(CoreNodeType type) noexcept {
  // The index is not checked, so the type must be one of the declared values.
  return kTypes[static_cast<std::size_t>(type)].name;
}

// The reference stays valid for the rest of the run, which CoreNode relies on when it stores the
// address.
const ParamLists& core_node_params(CoreNodeType type) {
  return all_params()[static_cast<std::size_t>(type)];
}

// Builds a fresh record on each call, with its own strings and parameter lists, so a caller may
// change the result without affecting the nodes. The factories call it once, in their constructor,
// and keep the record.
NodeMetadata core_node_metadata(CoreNodeType type) {
  const TypeInfo& info = kTypes[static_cast<std::size_t>(type)];
  const ParamLists& lists = core_node_params(type);
  // The category text also decides whether parameter descriptions survive: NoOpNode and LogNode
  // keep them, the rest lose them. Moving a row into or out of "system" therefore changes its
  // parameter records as well as its category.
  const bool system = info.category == "system";
  NodeMetadata m;
  m.type_name = std::string(info.name);
  m.description = std::string(info.description);
  m.category = std::string(info.category);
  m.inputs = record_list(lists.inputs, type, system);
  m.outputs = record_list(lists.outputs, type, system);
  m.version = type == CoreNodeType::Retry ? "0.2.0" : "0.1.0";
  m.author = "Rudivir Authors";
  // The category comes first, then the two extra tags: GateNode gets control_flow, gate, routing.
  m.tags = {std::string(info.category), std::string(info.extra_tags[0]),
            std::string(info.extra_tags[1])};
  return m;
}

// A type that gains settings needs a case here; without one it falls to the default and reports an
// empty span, as the types with no settings do.
std::span<const std::string_view> core_factory_config_keys(CoreNodeType type) noexcept {
  switch (type) {
    case CoreNodeType::Switch: return kSwitchKeys;
    case CoreNodeType::Gate: return kGateKeys;
    case CoreNodeType::Wait: return kWaitKeys;
    case CoreNodeType::Parallel: return kParallelKeys;
    case CoreNodeType::Retry: return kRetryKeys;
    default: return {};
  }
}

// Matches the whole name exactly. "WaitNode" is found at row 6, which the cast turns back into its
// type, so this too depends on the row order, and the result is the single key duration_ms.
std::span<const std::string_view> core_factory_config_keys(std::string_view type_name) noexcept {
  for (std::size_t i = 0; i < kCoreNodeTypeCount; ++i) {
    if (kTypes[i].name == type_name) {
      return core_factory_config_keys(static_cast<CoreNodeType>(i));
    }
  }
  // An unknown name gives the same empty span as a known type without settings, so a caller cannot
  // tell the two apart from the result.
  return {};
}

}  // namespace rudivir::core::nodes
