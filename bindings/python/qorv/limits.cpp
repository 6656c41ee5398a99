/*
 * Gives Python read-only records of what an agent may do, how much it may use and what one action
 * used. Permissions and limits can be looked up by trust level through posture_row, which takes
 * both from the same row; limits can also, and consumption can only, be built from individual
 * numbers. Getters read fields straight from the wrapped native record. The two functions at the
 * end go the other way and return the native record inside a Python argument.
 */
#include "limits.h"

#include <string>

#include "class_shape.h"
#include "qorv/trust_chain.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

struct DimensionsObject {
  qorv::ConstraintDimensions value;
};
struct LimitsObject {
  qorv::ResourceLimits value;
};
struct ConsumptionObject {
  qorv::ResourceConsumption value;
};

ClassType dimensions_class{"QorvConstraintDimensions"};
ClassType limits_class{"QorvResourceLimits"};
ClassType consumption_class{"QorvResourceConsumption"};

// The row of `level` (0 to 4) in the per-level table of the trust chain.
qorv::TrustPosture posture_row(py::handle level) {
  // Reading as uint8_t bounds the value to 0 to 255 first, so the next check has only 5 to 255
  // left to refuse.
  const auto value = argument("level", [&] { return extract_int<std::uint8_t>(level); });
  // std::to_string promotes the byte to int, so level 7 is reported as "got 7" and not as a
  // character.
  if (value > 4) throw_python(PyExc_ValueError, "trust level must be 0-4, got " + std::to_string(value));
  // The cast relies on the range check above; an unchecked number could name no level.
  return qorv::posture_for_level(static_cast<qorv::TrustPostureLevel>(value));
}

std::uint64_t u64_argument(const char* name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Field is a template parameter because integer members can differ in width: api_calls_made is
// read as 32 bits, tokens_used as 64. The getter captures the member pointer by value, so it stays
// usable after this call.
template <class Object, class Field>
void int_property(py::class_<Object>& cls, const char* name, Field field) {
  cls.def_property_readonly(name, [field](const Object& self) { return py::int_(self.value.*field); });
}

}  // namespace

py::handle qorv_constraint_dimensions_type(py::module_ module) {
  return dimensions_class.get_or_create([&] {
    DocOptions options;
    py::class_<DimensionsObject> cls(module, "QorvConstraintDimensions",
                                     "Constraint dimensions scoping an agent's operational boundaries.",
                                     py::is_final());
    // The class has no py::init, so this is how Python obtains dimensions: the flags come as a set
    // from one level's row and cannot be chosen one by one.
    cls.def_static(
        "for_level", [](py::handle level) { return DimensionsObject{posture_row(level).constraints}; },
        py::arg("level"),
        signature_doc("for_level", "level", "Creates constraint dimensions appropriate for a given trust level (0-4).")
            .c_str());
    using D = qorv::ConstraintDimensions;
    // One loop covers the five permission flags. The braced list needs every pair to have the same
    // type, so only bool members fit; adding an integer field here would not compile.
    for (auto [name, field] : {std::pair{"allow_network", &D::allow_network},
                               std::pair{"allow_filesystem", &D::allow_filesystem},
                               std::pair{"allow_code_execution", &D::allow_code_execution},
                               std::pair{"allow_state_mutation", &D::allow_state_mutation},
                               std::pair{"allow_delegation", &D::allow_delegation}}) {
      cls.def_property_readonly(name, [field](const DimensionsObject& self) { return py::bool_(self.value.*field); });
    }
    int_property(cls, "max_context_tokens", &D::max_context_tokens);
    cls.def_property_readonly("reasoning_required",
                              [](const DimensionsObject& self) { return py::bool_(self.value.reasoning_required); });
    // reasoning_required is left out of this text, so two records that differ only there print
    // alike.
    define_repr_str(cls, [](const DimensionsObject& self) {
      const D& d = self.value;
      return std::string("QorvConstraintDimensions(network=") + flag(d.allow_network) + ", fs=" +
             flag(d.allow_filesystem) + ", code=" + flag(d.allow_code_execution) + ", state=" +
             flag(d.allow_state_mutation) + ", delegation=" + flag(d.allow_delegation) +
             ", tokens=" + std::to_string(d.max_context_tokens) + ")";
    });
    return finish_area_class(cls, false);
  });
}

py::handle qorv_resource_limits_type(py::module_ module) {
  return limits_class.get_or_create([&] {
    DocOptions options;
    // This text feeds both docstrings, but the real defaults are the py::arg values below; a
    // change to one has to be made in the other.
    constexpr const char* kSignature =
        "max_llm_calls=50, max_tool_calls=20, max_total_tokens=100000, max_execution_secs=300";
    py::class_<LimitsObject> cls(
        module, "QorvResourceLimits",
        signature_doc("QorvResourceLimits", kSignature, "Resource limits for an agent.").c_str(), py::is_final());
    cls.def(py::init([](py::handle llm, py::handle tools, py::handle tokens, py::handle secs) {
              qorv::ResourceLimits limits;
              // Each value is converted on its own, with no comparison between limits. Fields are
              // converted in signature order, so the first bad argument is the one reported.
              limits.max_llm_calls = u64_argument("max_llm_calls", llm);
              limits.max_tool_calls = u64_argument("max_tool_calls", tools);
              limits.max_total_tokens = u64_argument("max_total_tokens", tokens);
              limits.max_execution_secs = u64_argument("max_execution_secs", secs);
              return LimitsObject{limits};
            }),
            py::arg("max_llm_calls") = 50, py::arg("max_tool_calls") = 20, py::arg("max_total_tokens") = 100000,
            py::arg("max_execution_secs") = 300,
            signature_doc("__init__", std::string("self, ") + kSignature).c_str());
    cls.def_static(
        "for_level", [](py::handle level) { return LimitsObject{posture_row(level).resource_limits}; },
        py::arg("level"),
        signature_doc("for_level", "level", "Creates resource limits appropriate for a given trust level (0-4).")
            .c_str());
    using L = qorv::ResourceLimits;
    int_property(cls, "max_llm_calls", &L::max_llm_calls);
    int_property(cls, "max_tool_calls", &L::max_tool_calls);
    int_property(cls, "max_total_tokens", &L::max_total_tokens);
    int_property(cls, "max_execution_secs", &L::max_execution_secs);
    define_repr_str(cls, [](const LimitsObject& self) {
      const L& l = self.value;
      return "QorvResourceLimits(llm=" + std::to_string(l.max_llm_calls) + ", tool=" +
             std::to_string(l.max_tool_calls) + ", tokens=" + std::to_string(l.max_total_tokens) +
             ", secs=" + std::to_string(l.max_execution_secs) + ")";
    });
    return finish_area_class(cls, true);
  });
}

py::handle qorv_resource_consumption_type(py::module_ module) {
  return consumption_class.get_or_create([&] {
    DocOptions options;
    constexpr const char* kSignature = "tokens_used=0, api_calls_made=0, duration_ms=0, estimated_cost_microdollars=None";
    py::class_<ConsumptionObject> cls(
        module, "QorvResourceConsumption",
        signature_doc("QorvResourceConsumption", kSignature, "Resources consumed during an agent action.").c_str(),
        py::is_final());
    cls.def(py::init([](py::handle tokens, py::handle calls, py::handle ms, py::handle cost) {
              qorv::ResourceConsumption c;
              c.tokens_used = u64_argument("tokens_used", tokens);
              // This count is 32-bit, unlike its neighbours: 4294967295 is the largest value the
              // conversion can yield.
              c.api_calls_made = argument("api_calls_made", [&] { return extract_int<std::uint32_t>(calls); });
              c.duration_ms = u64_argument("duration_ms", ms);
              // None leaves the cost unset, which is kept apart from a known cost of 0; the getter
              // returns None for the first and 0 for the second.
              c.estimated_cost_microdollars = argument("estimated_cost_microdollars", [&] {
                return extract_optional(cost, [](py::handle v) { return extract_u64(v); });
              });
              return ConsumptionObject{c};
            }),
            py::arg("tokens_used") = 0, py::arg("api_calls_made") = 0, py::arg("duration_ms") = 0,
            py::arg("estimated_cost_microdollars") = py::none(),
            signature_doc("__init__", std::string("self, ") + kSignature).c_str());
    using C = qorv::ResourceConsumption;
    int_property(cls, "tokens_used", &C::tokens_used);
    int_property(cls, "api_calls_made", &C::api_calls_made);
    int_property(cls, "duration_ms", &C::duration_ms);
    cls.def_property_readonly("estimated_cost_microdollars", [](const ConsumptionObject& self) -> py::object {
      if (!self.value.estimated_cost_microdollars) return py::none();
      return py::int_(*self.value.estimated_cost_microdollars);
    });
    // The cost does not appear here; read the property to see it.
    define_repr_str(cls, [](const ConsumptionObject& self) {
      const C& c = self.value;
      return "QorvResourceConsumption(tokens=" + std::to_string(c.tokens_used) +
             ", api_calls=" + std::to_string(c.api_calls_made) + ", ms=" + std::to_string(c.duration_ms) + ")";
    });
    return finish_area_class(cls, true);
  });
}

// Returned by value, so the caller's record does not depend on the Python object's lifetime. The
// same holds for the consumption version below.
qorv::ResourceLimits qorv_resource_limits_argument(py::handle object, std::string_view name) {
  return instance_argument<LimitsObject>(object, limits_class, name).value;
}

qorv::ResourceConsumption qorv_resource_consumption_argument(py::handle object, std::string_view name) {
  return instance_argument<ConsumptionObject>(object, consumption_class, name).value;
}

}  // namespace rudivir::python
