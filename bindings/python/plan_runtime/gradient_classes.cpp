// PlanGradient (how a plan grades retries, held decisions, optional-node failures and
// budget usage), DimensionGradient and GradientClassification.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/float_format.h"
#include "morvel/envelope_tracker.h"
#include "plan_runtime/plan_area.h"

namespace rudivir::python::plan_area {

// Exposes to Python the rules by which a plan grades trouble, a validated pair of thresholds, and
// the record of one grading. A PlanGradient can come from its constructor or from JSON and can be
// altered through set_dimension_threshold; all three routes pass through check_gradient before the
// result reaches Python or replaces the old value. It is the one mutable class of the three, so
// its methods take borrows and the other two do without. This class variable sits outside the
// unnamed namespace and so has external linkage, unlike the two below.
ClassType plan_gradient_class{"PlanGradient"};

namespace {

// Fixed once the constructor has checked it, so the getters read it without a borrow.
struct DimensionGradientObject {
  zelk::DimensionGradient value;
};

// action_name maps these to the names Python sees, and the action getter decides which of them
// show a reason. A new enumerator needs a look at both.
enum class ActionType : std::uint8_t { Proceed, Retry, Hold, Block, Skip };

// No operation produces one yet; the class gives the record its Python face.
struct GradientClassificationObject {
  zelk::GradientZone zone = zelk::GradientZone::AutoApproved;
  ActionType action = ActionType::Proceed;
  std::string reason;  // Hold, Block and Skip
};

ClassType dimension_gradient_class{"DimensionGradient"};
ClassType gradient_classification_class{"GradientClassification"};

std::string_view action_name(ActionType action) {
  switch (action) {
    case ActionType::Proceed: return "Proceed";
    case ActionType::Retry: return "Retry";
    case ActionType::Hold: return "Hold";
    case ActionType::Block: return "Block";
    case ActionType::Skip: return "Skip";
  }
  // Reached only when the value matches no enumerator. The switch has no default label, so a
  // compiler can warn when a new action is left out.
  return "Proceed";
}

// Checks the gradient as a whole and raises ValueError with the validator's own message. It
// changes nothing, so callers must run it before they store or return a gradient.
void check_gradient(const zelk::PlanGradient& gradient) {
  if (auto ok = zelk::validate_plan_gradient(gradient); !ok) throw_python(PyExc_ValueError, ok.error().to_string());
}

double real(const char* name, py::handle value) {
  return argument(name, [&] { return extract_f64(value); });
}

// Returns a view of the Python string's text. A caller that needs it beyond the call must copy it,
// as set_dimension_threshold does for its map key.
std::string_view text(const char* name, py::handle value) {
  return argument(name, [&] { return extract_str(value); });
}

void define_plan_gradient(py::class_<PlanGradientObject>& cls) {
  cls.def(py::init([](py::handle retry_budget, py::handle after_retry_exhaustion, py::handle resolution_timeout_secs,
                      py::handle optional_node_failure, py::handle budget_flag_threshold,
                      py::handle budget_hold_threshold) {
            // Every argument's type first, in signature order; then their values.
            std::uint64_t retries = argument("retry_budget", [&] { return extract_u64(retry_budget); });
            // Kept as plain text for now; the zone name is not looked up until all types have
            // passed. With after_retry_exhaustion="bogus" and a list as resolution_timeout_secs,
            // the error is about the timeout.
            std::string_view after = text("after_retry_exhaustion", after_retry_exhaustion);
            double timeout = real("resolution_timeout_secs", resolution_timeout_secs);
            std::string_view optional = text("optional_node_failure", optional_node_failure);
            double flag = real("budget_flag_threshold", budget_flag_threshold);
            double hold = real("budget_hold_threshold", budget_hold_threshold);
            auto self = std::make_unique<PlanGradientObject>();
            zelk::PlanGradient& g = self->value;
            g.retry_budget = retries;
            // Both zone names are parsed before the timeout is converted, so a wrong zone is
            // reported ahead of a timeout that secs_to_duration refuses, although
            // optional_node_failure comes later in the signature.
            g.after_retry_exhaustion = parse_gradient_zone(after);
            g.optional_node_failure = parse_gradient_zone(optional);
            g.resolution_timeout = secs_to_duration("resolution_timeout_secs", timeout);
            g.budget_flag_threshold = flag;
            g.budget_hold_threshold = hold;
            // Runs after every field is set, because the validator takes the complete gradient. If
            // it raises, the unique_ptr frees the object and Python gets none.
            check_gradient(g);
            return self;
          }),
          py::arg("retry_budget") = 2, py::arg("after_retry_exhaustion") = "Held",
          py::arg("resolution_timeout_secs") = 300.0, py::arg("optional_node_failure") = "Flagged",
          py::arg("budget_flag_threshold") = 0.80, py::arg("budget_hold_threshold") = 0.95,
          signature_doc("__init__",
                        "self, retry_budget=2, after_retry_exhaustion=\"Held\", resolution_timeout_secs=300.0, "
                        "optional_node_failure=\"Flagged\", budget_flag_threshold=0.80, budget_hold_threshold=0.95")
              .c_str());
  cls.def_property_readonly(
      "retry_budget",
      [](PlanGradientObject& self) {
        // Needed even for a plain number, since set_dimension_threshold replaces the whole value
        // and not just its threshold map.
        SharedBorrow borrow(self.borrow);
        return self.value.retry_budget;
      },
      "Retries a retryable failure gets before the after-exhaustion zone applies.");
  cls.def_property_readonly(
      "budget_flag_threshold",
      [](PlanGradientObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.value.budget_flag_threshold;
      },
      "Usage fraction at which Flagged begins.");
  cls.def_property_readonly(
      "budget_hold_threshold",
      [](PlanGradientObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.value.budget_hold_threshold;
      },
      "Usage fraction at which Held begins.");
  cls.def_property_readonly(
      "resolution_timeout_secs",
      [](PlanGradientObject& self) {
        SharedBorrow borrow(self.borrow);
        // Turns the stored duration back into a float: the default of 300 s with no nanoseconds
        // reads as 300.0.
        return duration_secs(self.value.resolution_timeout);
      },
      "How long a held decision waits for resolution, in seconds.");
  cls.def(
      "set_dimension_threshold",
      [](PlanGradientObject& self, py::handle dimension, py::handle flag_threshold, py::handle hold_threshold) {
        ExclusiveBorrow borrow(self.borrow);
        // An owned copy, because the name becomes a key in the map and must outlive the Python
        // string.
        std::string name(text("dimension", dimension));
        double flag = real("flag_threshold", flag_threshold);
        double hold = real("hold_threshold", hold_threshold);
        // Checked on a copy: a refused override leaves the gradient as it was.
        zelk::PlanGradient candidate = self.value;
        // A second call for the same dimension replaces both thresholds. The pair is built
        // directly, without the range and order checks of the Python DimensionGradient
        // constructor, so check_gradient on the next line is the only check made here.
        candidate.dimension_thresholds.insert_or_assign(std::move(name), zelk::DimensionGradient{flag, hold});
        check_gradient(candidate);
        self.value = std::move(candidate);
      },
      py::arg("dimension"), py::arg("flag_threshold"), py::arg("hold_threshold"),
      signature_doc("set_dimension_threshold", "$self, dimension, flag_threshold, hold_threshold",
                    "Sets or replaces the flag and hold thresholds of one dimension; the gradient must stay "
                    "valid.")
          .c_str());
  cls.def(
      "to_json",
      [](PlanGradientObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(zelk::plan_gradient_to_json(self.value));
      },
      signature_doc("to_json", "$self", "The gradient as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle s) {
        // Parsing and validation are separate steps: text that reads as a gradient can still be
        // refused by check_gradient, and then no object is made.
        zelk::PlanGradient gradient = from_json_argument(s, zelk::plan_gradient_from_json);
        check_gradient(gradient);
        return make_value<PlanGradientObject>(plan_gradient_class, std::move(gradient));
      },
      py::arg("s"), signature_doc("from_json", "s", "Reads and validates a gradient from JSON text.").c_str());
  // Shows the global thresholds and the retry count only. Two gradients that differ in zones,
  // timeout or per-dimension thresholds print the same, so do not compare gradients by this text.
  define_repr(cls, [](PlanGradientObject& self) {
    SharedBorrow borrow(self.borrow);
    return "PlanGradient(flag=" + core::display_float(self.value.budget_flag_threshold) +
           ", hold=" + core::display_float(self.value.budget_hold_threshold) +
           ", retries=" + std::to_string(self.value.retry_budget) + ")";
  });
}

void define_dimension_gradient(py::class_<DimensionGradientObject>& cls) {
  cls.def(py::init([](py::handle flag_threshold, py::handle hold_threshold) {
            double flag = real("flag_threshold", flag_threshold);
            double hold = real("hold_threshold", hold_threshold);
            // Both ends are allowed, so 0.0 and 1.0 pass; NaN and the infinities fail at isfinite.
            auto in_range = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; };
            if (!in_range(flag) || !in_range(hold)) {
              throw_python(PyExc_ValueError, "thresholds must be finite values in [0.0, 1.0]");
            }
            // Equal thresholds are refused too, since they would leave no room for Flagged: 0.8
            // with 0.95 passes, 0.8 with 0.8 raises. Range errors are reported before this one.
            if (!(flag < hold)) throw_python(PyExc_ValueError, "flag_threshold must be < hold_threshold");
            auto self = std::make_unique<DimensionGradientObject>();
            // Filled by position, so the order has to match the fields of the struct: flag first,
            // then hold.
            self->value = {flag, hold};
            return self;
          }),
          py::arg("flag_threshold"), py::arg("hold_threshold"),
          signature_doc("__init__", "self, flag_threshold, hold_threshold").c_str());
  cls.def_property_readonly(
      "flag_threshold", [](DimensionGradientObject& self) { return self.value.flag_threshold; },
      "Usage fraction at which Flagged begins.");
  cls.def_property_readonly(
      "hold_threshold", [](DimensionGradientObject& self) { return self.value.hold_threshold; },
      "Usage fraction at which Held begins.");
  define_repr(cls, [](DimensionGradientObject& self) {
    return "DimensionGradient(flag=" + core::display_float(self.value.flag_threshold) +
           ", hold=" + core::display_float(self.value.hold_threshold) + ")";
  });
}

// Defines getters and a repr but no constructor, so Python code can read such a record but not
// create one.
void define_gradient_classification(py::class_<GradientClassificationObject>& cls) {
  cls.def_property_readonly(
      "zone", [](GradientClassificationObject& self) { return to_py_str(morvel::gradient_zone_name(self.zone)); },
      "The zone name.");
  cls.def_property_readonly(
      "action",
      [](GradientClassificationObject& self) {
        std::string out(action_name(self.action));
        // Hold with the reason "over budget" reads "Hold: over budget", while Proceed and Retry
        // give the bare name even if a reason is stored. An empty reason still leaves the colon
        // and space, so code that compares actions should use action_type.
        if (self.action != ActionType::Proceed && self.action != ActionType::Retry) out += ": " + self.reason;
        return to_py_str(out);
      },
      "The recommended action, with its reason for Hold, Block and Skip.");
  cls.def_property_readonly(
      "action_type", [](GradientClassificationObject& self) { return to_py_str(action_name(self.action)); },
      "\"Proceed\", \"Retry\", \"Hold\", \"Block\" or \"Skip\".");
  define_repr(cls, [](GradientClassificationObject& self) {
    // The names are turned into std::string so that + can join them. The reason is left out here;
    // the action getter shows it.
    return "GradientClassification(zone=" + std::string(morvel::gradient_zone_name(self.zone)) +
           ", action=" + std::string(action_name(self.action)) + ")";
  });
}

}  // namespace

// The signature text repeats the defaults that define_plan_gradient gives to its arguments and to
// the __init__ docstring. Changing a default means changing all three places.
py::handle plan_gradient_type(py::module_ module) {
  return final_class<PlanGradientObject>(
      plan_gradient_class, module,
      signature_doc("PlanGradient",
                    "retry_budget=2, after_retry_exhaustion=\"Held\", resolution_timeout_secs=300.0, "
                    "optional_node_failure=\"Flagged\", budget_flag_threshold=0.80, budget_hold_threshold=0.95",
                    "How plan execution grades trouble: retries and the zone after them, the timeout of a held\n"
                    "decision, the zone of an optional node's failure, and the budget fractions at which the\n"
                    "Flagged and Held zones begin (globally or per dimension)."),
      define_plan_gradient, true);
}

py::handle dimension_gradient_type(py::module_ module) {
  return final_class<DimensionGradientObject>(
      dimension_gradient_class, module,
      signature_doc("DimensionGradient", "flag_threshold, hold_threshold",
                    "A validated pair of per-dimension budget thresholds."),
      define_dimension_gradient, true);
}

// Passes false because define_gradient_classification adds no __init__, while the two classes
// above have one and pass true.
py::handle gradient_classification_type(py::module_ module) {
  return final_class<GradientClassificationObject>(
      gradient_classification_class, module,
      "The grading of a node event: its zone and the recommended action.", define_gradient_classification, false);
}

}  // namespace rudivir::python::plan_area
