// What the orchestration-planning binding files share: the Python objects that other
// classes take as arguments (and that governed orchestration shares engine state
// through), the class cells, the class maker, and the argument and text conversions
// every class of the area uses.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "morvel_agents/governance/bypass.h"
#include "morvel_agents/governance/lifecycle.h"
#include "morvel_agents/governance/reasoning.h"
#include "morvel_agents/history.h"
#include "morvel_agents/plan_records.h"
#include "morvel_agents/transport.h"
#include "plan_runtime/plan_area.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "zelk/clearance.h"

namespace rudivir::morvel_agents {
class PlanMonitor;
}  // namespace rudivir::morvel_agents

namespace rudivir::python::orch_area {

using plan_area::instance_argument;
using plan_area::make_object;
using plan_area::make_value;
using plan_area::new_id;
using plan_area::parse_uuid;
using plan_area::str_list;
using plan_area::time_text;
using plan_area::uuid_argument;
using plan_area::uuid_text;

// ---- objects other classes take or share -------------------------------------------

struct SubtaskObject {
  morvel_agents::Subtask value;
};
struct DecisionObject {
  morvel_agents::OrchestrationDecision value;
};
struct AgentContextObject {
  zelk::ClassificationLevel clearance = zelk::ClassificationLevel::Public;
  double daily_spending_usd = 0.0;
};
// Shared engine state: every holder of the handle sees the same manager, store, outbox.
struct LifecycleManagerObject {
  std::shared_ptr<morvel_agents::AgentLifecycleManager> manager;
};
struct ReasoningStoreObject {
  std::shared_ptr<morvel_agents::ReasoningStore> store;
};
struct MessageTransportObject {
  std::shared_ptr<morvel_agents::MessageTransport> transport;
};
// Runs share the monitor under a shared borrow; attaching governance takes the exclusive
// borrow and replaces the handle with a monitor that carries it.
struct PlanMonitorObject {
  std::shared_ptr<const morvel_agents::PlanMonitor> monitor;
  BorrowFlag borrow;
};

extern ClassType subtask_class;
extern ClassType orchestration_decision_class;
extern ClassType agent_context_class;
extern ClassType lifecycle_manager_class;
extern ClassType reasoning_store_class;
extern ClassType message_transport_class;
extern ClassType plan_monitor_class;

// New objects of classes that the test hooks make (their engine values have no producer
// in the module).
py::object make_transport_envelope(morvel_agents::TransportEnvelope envelope);
py::object make_conversation_turn(morvel_agents::HistoryTurn turn);
py::object make_rejection_record(morvel_agents::RejectionRecord record);
py::object make_summarized_context(std::vector<std::string> preserved, std::vector<std::string> summarized,
                                   std::vector<std::string> dropped, std::map<std::string, core::JsonText> context);
// The payload an OrchTransportPayload object holds; nothing for another object.
std::optional<morvel_agents::TransportPayload> transport_payload_of(py::handle object);
// The capsule of testing_capi.h.
py::object orchestration_testing_capsule();

// ---- classes -------------------------------------------------------------------------

// A class shown under "builtins" (its bare name in reprs and messages), made once into
// `cell`; subclassable, without a Python constructor unless `constructible`.
template <typename Object, typename Define>
py::handle orch_class(ClassType& cell, py::module_ module, const std::string& doc, Define define,
                      bool constructible = true) {
  return cell.get_or_create([&] {
    DocOptions options;
    py::class_<Object> cls(module, cell.name(), doc.c_str());
    define(cls);
    set_class_module(cls, "builtins");
    if (!constructible) forbid_python_construction(cls);
    return py::object(cls);
  });
}

// __repr__ only (str() falls back to it).
template <typename Object, typename Repr>
void define_repr(py::class_<Object>& cls, Repr repr) {
  cls.def(
      "__repr__", [repr](Object& self) { return to_py_str(repr(self)); }, signature_doc("__repr__", "$self").c_str());
}

// ---- arguments -----------------------------------------------------------------------

std::string text_arg(const char* name, py::handle value);
std::optional<std::string> optional_text_arg(const char* name, py::handle value);
bool bool_arg(const char* name, py::handle value);
double f64_arg(const char* name, py::handle value);
std::uint64_t u64_arg(const char* name, py::handle value);
std::uint32_t u32_arg(const char* name, py::handle value);
std::vector<std::string> strs_arg(const char* name, py::handle value);
std::optional<std::vector<std::string>> optional_strs_arg(const char* name, py::handle value);
// The items of a sequence argument, each an instance of `cell`'s class.
template <typename Object>
std::vector<Object*> instances_arg(ClassType& cell, const char* name, py::handle value) {
  return argument(name, [&] {
    std::vector<Object*> out;
    for (const py::object& item : sequence_items(value)) {
      if (!py::isinstance(item, cell.get())) throw_not_instance(item, cell.name());
      out.push_back(&item.cast<Object&>());
    }
    return out;
  });
}

// The index of the name equal to the text's Unicode lower-case form, or nothing.
std::optional<std::size_t> match_lower(std::string_view text, std::span<const std::string_view> names);
// match_lower, or ValueError "unknown <what>: '<text as passed>'".
std::size_t parse_name(std::string_view what, std::string_view text, std::span<const std::string_view> names);
// "public", "restricted", "confidential", "secret", "top_secret"/"topsecret" in any case;
// ValueError "unknown classification level: '<text>'".
zelk::ClassificationLevel parse_classification_level(std::string_view text);

// One JSON value with only white space after it; ValueError "<prefix><reader's message>".
core::JsonText json_arg(std::string_view prefix, std::string_view text);
// The reader's message behind "JSON error: " as ValueError.
[[noreturn]] void raise_json_error(const core::JsonError& error);
[[noreturn]] void raise_json_error(const std::string& message);
template <typename T>
T json_or_raise(std::expected<T, core::JsonError>&& read) {
  if (!read) raise_json_error(read.error());
  return std::move(*read);
}
template <typename T>
T json_or_raise(std::expected<T, std::string>&& read) {
  if (!read) raise_json_error(read.error());
  return std::move(*read);
}
// The text of a JSON argument named "json" of a from_json.
std::string_view json_text_arg(py::handle json);

// An engine failure as `type` with the engine's text; the system's random source failing
// while an id is drawn is the internal-failure exception instead.
[[noreturn]] void raise_executor_error(const morvel_executor_core::ExecutorError& error, PyObject* type);
template <typename T>
T executor_or_raise(std::expected<T, morvel_executor_core::ExecutorError>&& result, PyObject* type) {
  if (!result) raise_executor_error(result.error(), type);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Shortest round-trip decimal, no exponent, no ".0" for whole values; NaN, inf, -inf.
std::string plain_float(double value);
// A fixed number of decimals ("0.50").
std::string fixed_float(double value, int decimals);
inline std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace rudivir::python::orch_area
