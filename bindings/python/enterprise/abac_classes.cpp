// AbacPolicy and AbacEvaluator, and the warning issued when a policy that can never
// apply is loaded into an evaluator.
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access_area.h"
#include "core/debug_text.h"
#include "toolkit/convert.h"
#include "toolkit/fast_method.h"
#include "toolkit/sequence.h"

namespace rudivir::python::access_area {
namespace {

// Builds immutable-style access policies and an evaluator that owns copies of them, and exposes
// both to Python. The with_ methods return a changed copy, so a policy grows through a chain of
// new objects. The evaluator takes those values at construction or through add_policy, and both
// routes warn about policies without constraints before anything is stored. Evaluation has two
// entries, a fast one reading small plain dicts in place and a bound one converting its arguments
// first, and both end in decision_to_py. Borrow flags guard each object while its value is read or
// changed.
ClassType abac_policy_class{"AbacPolicy"};
ClassType abac_evaluator_class{"AbacEvaluator"};

// The base class is given as a function, so PyExc_UserWarning is read when that function is called
// and not while this global is being built.
ExceptionType unconstrained_warning{
    "UnconstrainedPolicyWarning",
    "Warned when an AbacPolicy declaring no action and no subject / resource / environment conditions is loaded "
    "into an evaluator.\n\n"
    "Such a policy can never be applicable to any request, so it is a dead control: it is counted by "
    "``policy_count`` and contributes to no decision. Before 4.44.0 it matched EVERY request instead of none.\n\n"
    "Escalate with ``warnings.simplefilter('error', UnconstrainedPolicyWarning)`` to fail startup on a "
    "misconfigured policy set.",
    [] { return PyExc_UserWarning; }};

// The accepted spellings of each operator, by the engine's own name.
struct OperatorSpelling {
  std::string_view text;
  ent::AbacOperator op;
};
// Several spellings may lead to one operator, as "gte" and ">=" both give GreaterThanOrEqual. The
// texts are distinct, so the order of rows does not affect the result. An operator without a row
// here cannot be reached from the Python condition methods, since they go through parse_operator.
constexpr OperatorSpelling kSpellings[] = {
    {"equals", ent::AbacOperator::Equals},
    {"eq", ent::AbacOperator::Equals},
    {"==", ent::AbacOperator::Equals},
    {"not_equals", ent::AbacOperator::NotEquals},
    {"ne", ent::AbacOperator::NotEquals},
    {"!=", ent::AbacOperator::NotEquals},
    {"contains", ent::AbacOperator::Contains},
    {"not_contains", ent::AbacOperator::NotContains},
    {"starts_with", ent::AbacOperator::StartsWith},
    {"ends_with", ent::AbacOperator::EndsWith},
    {"greater_than", ent::AbacOperator::GreaterThan},
    {"gt", ent::AbacOperator::GreaterThan},
    {">", ent::AbacOperator::GreaterThan},
    {"greater_than_or_equal", ent::AbacOperator::GreaterThanOrEqual},
    {"gte", ent::AbacOperator::GreaterThanOrEqual},
    {">=", ent::AbacOperator::GreaterThanOrEqual},
    {"less_than", ent::AbacOperator::LessThan},
    {"lt", ent::AbacOperator::LessThan},
    {"<", ent::AbacOperator::LessThan},
    {"less_than_or_equal", ent::AbacOperator::LessThanOrEqual},
    {"lte", ent::AbacOperator::LessThanOrEqual},
    {"<=", ent::AbacOperator::LessThanOrEqual},
    {"in", ent::AbacOperator::InList},
    {"in_list", ent::AbacOperator::InList},
    {"not_in", ent::AbacOperator::NotInList},
    {"not_in_list", ent::AbacOperator::NotInList},
    {"regex", ent::AbacOperator::RegexMatch},
    {"regex_match", ent::AbacOperator::RegexMatch},
    {"between", ent::AbacOperator::Between},
    {"is_null", ent::AbacOperator::IsNull},
    {"is_not_null", ent::AbacOperator::IsNotNull},
};

// Compares against the table row by row, byte for byte: "eq" gives Equals, while "EQ" or " eq"
// matches no row and raises ValueError. There is no fallback operator, so a misspelled one stops
// the condition from being built instead of changing its meaning.
ent::AbacOperator parse_operator(std::string_view text) {
  for (const OperatorSpelling& s : kSpellings) {
    if (s.text == text) return s.op;
  }
  throw_python(PyExc_ValueError, "unknown ABAC operator: " + core::debug_str(text));
}

// Starts with a space because it is appended directly after the closing bracket of the id list.
constexpr std::string_view kUnconstrainedTail =
    " declare no action and no subject/resource/environment conditions, so they can never be applicable to ANY "
    "request and contribute nothing to any decision. Before 4.44.0 such a policy matched EVERY request; it now "
    "matches none, which under the 'deny_override' strategy means an 'allow' policy that has silently stopped "
    "applying and a request that falls through to deny. Declare at least one constraint, or spell a deliberate "
    "catch-all as .with_action(\"*\"). Ask evaluator.unconstrained_policy_ids() for the same list at any time.";

// One warning naming every id; a warnings filter set to "error" makes it raise.
void warn_unconstrained_policies(const std::vector<std::string>& ids) {
  // The usual case ends here, before the warnings module is imported or a message is built.
  // Callers can therefore pass the list without testing it first.
  if (ids.empty()) return;
  // The import returns a new reference, which the stealing wrapper releases on every way out,
  // including when warn raises.
  py::object warnings = py::reinterpret_steal<py::object>(checked(PyImport_ImportModule("warnings")));
  std::string message = "AbacPolicy [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The separator goes before each id but the first, so two ids a and b are joined by one ", "
    // and a single id gets none.
    if (i > 0) message += ", ";
    core::append_debug_str(message, ids[i]);
  }
  message += ']';
  message += kUnconstrainedTail;
  // If the filter turns the warning into an error, the call throws and the exception passes
  // through this function. Callers must therefore warn before they commit a change.
  warnings.attr("warn")(to_py_str(message), unconstrained_warning.handle());
}

py::object make_policy(ent::AbacPolicy policy) {
  return make_instance<AbacPolicyObject>(abac_policy_class, std::move(policy));
}

// Used only as a template argument, so the target list is fixed for each bound method at compile
// time and needs no runtime check.
enum class ConditionList { Subject, Resource, Environment };

// Reads and checks the three arguments first, then copies the policy and appends to the copy. The
// original keeps its conditions: calling this on a policy with one subject condition returns a
// policy with two, while the first still has one. A caller that drops the returned object loses
// the new condition.
template <ConditionList List>
py::object with_condition(const AbacPolicyObject& self, py::handle attribute, py::handle op, py::handle value) {
  SharedBorrow borrow(self.borrow);
  std::string name = text_argument("attribute", attribute);
  // Only the string extraction runs inside argument("operator", ...). The lookup happens outside
  // it, so an unknown spelling raises the ValueError of parse_operator directly.
  ent::AbacOperator parsed = parse_operator(argument("operator", [&] { return extract_str(op); }));
  core::Value expected = argument("value", [&] { return py_any_to_json_value(value); });
  ent::AbacPolicy copy = self.value;
  ent::AbacCondition condition{std::move(name), parsed, std::move(expected)};
  // Exactly one of these three branches is compiled for a given List, so the condition is moved
  // from once. A further list needs its own branch, or the condition would be dropped silently.
  if constexpr (List == ConditionList::Subject) copy.subject_conditions.push_back(std::move(condition));
  if constexpr (List == ConditionList::Resource) copy.resource_conditions.push_back(std::move(condition));
  if constexpr (List == ConditionList::Environment) copy.environment_conditions.push_back(std::move(condition));
  return make_policy(std::move(copy));
}

void define_abac_policy(py::class_<AbacPolicyObject>& cls) {
  cls.def(py::init([](py::handle id, py::handle effect) {
            std::string policy_id = text_argument("id", id);
            std::string effect_text = text_argument("effect", effect);
            // The parser gives an empty result for text it does not know, which becomes a
            // ValueError quoting that text. This comes before the policy is filled in, so no
            // object exists with an undecided effect.
            auto parsed = ent::parse_abac_effect(effect_text);
            if (!parsed) {
              throw_python(PyExc_ValueError, "effect must be 'allow' or 'deny', got " + core::debug_str(effect_text));
            }
            ent::AbacPolicy policy;
            policy.id = std::move(policy_id);
            policy.effect = *parsed;
            return std::make_unique<AbacPolicyObject>(std::move(policy));
          }),
          py::arg("id"), py::arg("effect"), signature_doc("__init__", "self, id, effect").c_str());
  cls.def_property_readonly(
      "id",
      [](const AbacPolicyObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.value.id);
      },
      "The policy ID.");
  // Works on a copy, like the condition methods, but replaces any earlier description instead of
  // adding to it.
  cls.def(
      "with_description",
      [](const AbacPolicyObject& self, py::handle description) {
        SharedBorrow borrow(self.borrow);
        ent::AbacPolicy copy = self.value;
        copy.description = text_argument("description", description);
        return make_policy(std::move(copy));
      },
      py::arg("description"),
      signature_doc("with_description", "$self, description", "Set a description for this policy.").c_str());
  cls.def("with_subject_condition", &with_condition<ConditionList::Subject>, py::arg("attribute"),
          py::arg("operator"), py::arg("value"),
          signature_doc("with_subject_condition", "$self, attribute, operator, value",
                        "Add a subject attribute condition.")
              .c_str());
  cls.def("with_resource_condition", &with_condition<ConditionList::Resource>, py::arg("attribute"),
          py::arg("operator"), py::arg("value"),
          signature_doc("with_resource_condition", "$self, attribute, operator, value",
                        "Add a resource attribute condition.")
              .c_str());
  cls.def("with_environment_condition", &with_condition<ConditionList::Environment>, py::arg("attribute"),
          py::arg("operator"), py::arg("value"),
          signature_doc("with_environment_condition", "$self, attribute, operator, value",
                        "Add an environment attribute condition.")
              .c_str());
  // A policy holds one action, so the last call wins: with_action("read") followed by
  // with_action("write") leaves "write". Conditions, by contrast, accumulate.
  cls.def(
      "with_action",
      [](const AbacPolicyObject& self, py::handle action) {
        SharedBorrow borrow(self.borrow);
        ent::AbacPolicy copy = self.value;
        copy.action = text_argument("action", action);
        return make_policy(std::move(copy));
      },
      py::arg("action"), signature_doc("with_action", "$self, action", "Set the action this policy applies to.").c_str());
  cls.def(
      "is_constrained",
      [](const AbacPolicyObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.value.is_constrained();
      },
      signature_doc("is_constrained", "$self",
                    "Whether this policy declares any constraint at all.\n\n"
                    "A policy with no action and no conditions applies to nothing (an unfinished\n"
                    "policy, not a wildcard), and an evaluator holding it will never match it.\n"
                    "Check before handing a policy to AbacEvaluator if it was assembled from\n"
                    "configuration.")
          .c_str());
  // Shows the id and effect alone. Two policies that differ only in action, description or
  // conditions therefore print the same.
  cls.def("__repr__", [](const AbacPolicyObject& self) {
    SharedBorrow borrow(self.borrow);
    std::string out = "AbacPolicy(";
    core::append_debug_str(out, self.value.id);
    out += ", effect=";
    core::append_debug_str(out, self.value.effect == ent::AbacEffect::Allow ? "allow" : "deny");
    out += ')';
    return to_py_str(out);
  });
}

// The result refers into the slot of the object, so the caller must hold a borrow for as long as
// it uses the reference. An empty slot raises RuntimeError here instead of being dereferenced.
const ent::AbacEvaluator& held(const AbacEvaluatorObject& self) {
  if (!self.slot) throw_python(PyExc_RuntimeError, "AbacEvaluator is in an invalid state");
  return *self.slot;
}

// Converts the whole dict up front, unlike DictAttributes, which waits until a condition asks. The
// extraction is tied to the argument name, while the conversion of keys and values runs outside
// that wrapper.
core::ValueMap dict_argument(const char* name, py::handle value) {
  py::dict dict = argument(name, [&] { return extract_dict(value); });
  return py_dict_to_json_object(dict);
}

// The Python strings are made on first use, not when these globals are constructed, so loading the
// library makes no Python call for them. Later decisions reuse the same interned keys.
KeyStr k_allowed{"allowed"}, k_matched_policy_id{"matched_policy_id"}, k_reason{"reason"};

// The dict has the same three keys for every decision. When no policy matched, matched_policy_id
// is present with the value None, so Python code can index it without testing for the key.
py::dict decision_to_py(const ent::AbacDecision& decision) {
  py::dict out;
  set_item(out, k_allowed, py::bool_(decision.is_allowed()));
  set_item(out, k_matched_policy_id,
           decision.matched_policy ? py::object(to_py_str(*decision.matched_policy)) : py::none());
  set_item(out, k_reason, to_py_str(decision.reason));
  return out;
}

// A small dict of str keys and plain values (str, int, float, bool, None) as attributes,
// each value converted when a condition first reads it. Anything else (other keys or
// values, a larger dict) is left to the full conversion of the bound method.
class DictAttributes final : public ent::AbacAttributes {
 public:
  // Bounds the arrays and storage below, and also the bits used in converted_. Its 32 bits cover
  // 16 entries; a limit above 32 would need a wider mask.
  static constexpr std::size_t kMaxEntries = 16;

  DictAttributes() noexcept = default;
  // A bytewise copy would share values built in storage_ and destroy them twice, so copying is
  // ruled out.
  DictAttributes(const DictAttributes&) = delete;
  DictAttributes& operator=(const DictAttributes&) = delete;
  // Only values that were really built may be destroyed, since the other slots are raw bytes. With
  // converted_ equal to 5, binary 101, entries 0 and 2 are destroyed and entry 1 is skipped.
  ~DictAttributes() {
    for (std::size_t i = 0; i < count_; ++i) {
      if (converted_ & (1U << i)) slot(i)->~Value();
    }
  }

  // False, with no error set, when the dict is not of that kind.
  bool read(PyObject* dict) noexcept {
    // The size test must come before the loop, because the loop writes to the fixed arrays without
    // a bound check. Dict subclasses are refused as well, since they may override how items are
    // looked up. Call this once per object: count_ is not reset, so a second call would append to
    // the first.
    if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) > static_cast<Py_ssize_t>(kMaxEntries)) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next hands out borrowed references and nothing here takes its own. The dict and its
    // contents must outlive this object, which holds in fast_evaluate because the caller keeps the
    // arguments alive during the call. A refusal partway leaves some entries recorded, but none
    // converted, so the destructor has nothing to undo.
    while (PyDict_Next(dict, &pos, &key, &value)) {
      std::string_view text;
      if (!fast_text(key, text) || !plain(value)) return false;
      keys_[count_] = Key{text.data(), text.size()};
      values_[count_++] = value;
    }
    return true;
  }

  // Scans the entries in order, comparing lengths before bytes, which is cheap for at most 16
  // keys. An absent name gives a null pointer, whereas a key whose Python value is None gives a
  // pointer to its converted value. The pointer stays valid until this object is destroyed.
  const core::Value* find(std::string_view name) const override {
    for (std::size_t i = 0; i < count_; ++i) {
      if (keys_[i].size != name.size() || std::string_view(keys_[i].data, keys_[i].size) != name) continue;
      if (!(converted_ & (1U << i))) {
        new (slot(i)) core::Value(py_any_to_json_value(values_[i]));
        // Set only after the value has been built. If the conversion threw, the bit would stay
        // clear and the destructor would leave that slot alone. Later reads of the same attribute
        // find the bit and reuse the value.
        converted_ |= 1U << i;
      }
      return slot(i);
    }
    return nullptr;
  }

 private:
  // True for a value whose conversion cannot fail.
  static bool plain(PyObject* value) noexcept {
    // Exact type comparisons keep out subclasses, including str or int subclasses with behaviour
    // of their own. They also keep bool apart from int, of which it is a subclass, so bool is
    // listed separately below.
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
      std::string_view text;
      return fast_text(value, text);
    }
    if (type == &PyLong_Type) {
      int overflow = 0;
      (void)PyLong_AsLongAndOverflow(value, &overflow);
      // The call reports a value outside the range of a C long through the flag, without setting a
      // Python error. For 2**70 the flag is 1, the dict is refused, and the bound method handles
      // the call.
      return overflow == 0;
    }
    return type == &PyFloat_Type || type == &PyBool_Type || value == Py_None;
  }

  core::Value* slot(std::size_t i) const noexcept {
    return std::launder(reinterpret_cast<core::Value*>(storage_ + i * sizeof(core::Value)));
  }

  struct Key {
    const char* data;
    std::size_t size;
  };

  // Filled up to count_ (left unset beyond); values are made in storage_ on first read
  // (bit i of converted_).
  Key keys_[kMaxEntries];
  // Borrowed references, valid only while the dict that was read stays alive and unchanged.
  PyObject* values_[kMaxEntries];
  std::size_t count_ = 0;
  // Mutable, like the storage, because find is const in the interface yet fills the slots as they
  // are first read.
  mutable std::uint32_t converted_ = 0;
  alignas(core::Value) mutable unsigned char storage_[kMaxEntries * sizeof(core::Value)];
};

// evaluate(subject, resource, action, environment) by position with small plain dicts and
// an exact str, without pybind11's dispatch or copying the dicts; anything else takes the
// bound method.
SlowMethod slow_evaluate;

// Tries to run the evaluation without copying the dicts and hands the untouched arguments to the
// bound method when a test fails. Falling back is not an error: the bound method then converts the
// arguments or raises.
PyObject* fast_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* object = cpp_self<AbacEvaluatorObject>(self);
  DictAttributes subject, resource, environment;
  std::string_view action;
  // The order of these tests matters. The argument count is checked before args is indexed, and
  // the borrow is tried last, so a failure in an earlier test never leaves a borrow to be
  // released. If the borrow itself is refused, the bound method deals with the conflict.
  if (object == nullptr || !object->slot || nargs != 4 || kwnames != nullptr || !subject.read(args[0]) ||
      !resource.read(args[1]) || !fast_text(args[2], action) || !environment.read(args[3]) ||
      !object->borrow.try_shared()) {
    return call_slow(slow_evaluate, self, args, nargs, kwnames);
  }
  PyObject* result = nullptr;
  // The guard turns a failure into a return code, so control comes back here and the borrow is
  // released on both outcomes. Releasing the dict from its wrapper passes the new reference to the
  // caller; on failure the function returns null, as the C calling convention requires.
  const int failed = run_guarded(
      [&] { result = decision_to_py(object->slot->evaluate(subject, resource, action, environment)).release().ptr(); });
  object->borrow.release_shared();
  return failed != 0 ? nullptr : result;
}

void define_abac_evaluator(py::class_<AbacEvaluatorObject>& cls) {
  cls.def(py::init([](py::handle policies, py::handle strategy) {
            // Each item is checked, then copied under its own borrow, so the evaluator does not
            // depend on the Python policy objects afterwards. The copies keep the order of the
            // sequence, which matters to a strategy that takes the first applicable policy.
            std::vector<ent::AbacPolicy> read = argument("policies", [&] {
              std::vector<ent::AbacPolicy> out;
              for (const py::object& item : sequence_items(policies)) {
                check_instance(item, abac_policy_class.get(), "AbacPolicy");
                const auto& object = item.cast<const AbacPolicyObject&>();
                SharedBorrow borrow(object.borrow);
                out.push_back(object.value);
              }
              return out;
            });
            std::string strategy_text = text_argument("strategy", strategy);
            auto parsed = ent::parse_combining_strategy(strategy_text);
            if (!parsed) {
              throw_python(PyExc_ValueError, "strategy must be 'first_applicable' or 'deny_override', got " +
                                                 core::debug_str(strategy_text));
            }
            ent::AbacEvaluator evaluator(std::move(read), *parsed);
            // Runs before the Python-facing object is made. With the warning escalated to an
            // error, construction fails and the caller gets no evaluator.
            warn_unconstrained_policies(evaluator.unconstrained_policy_ids());
            auto object = std::make_unique<AbacEvaluatorObject>();
            object->slot = std::move(evaluator);
            return object;
          }),
          py::arg("policies"), py::arg("strategy") = py::str("first_applicable"),
          signature_doc("__init__", "self, policies, strategy=\"first_applicable\"").c_str());
  // Kept in a named string because the bound method and the fast method installed below share this
  // text.
  const std::string evaluate_doc = signature_doc("evaluate", "$self, subject, resource, action, environment",
                                                 "Evaluate policies against the given attributes.\n\n"
                                                 "Returns a dict with \"allowed\", \"matched_policy_id\" and \"reason\".");
  cls.def(
      "evaluate",
      [](const AbacEvaluatorObject& self, py::handle subject, py::handle resource, py::handle action,
         py::handle environment) {
        SharedBorrow borrow(self.borrow);
        // Arguments are converted in the order they are declared, so with several bad ones the
        // first is reported. The slot is checked only after that, inside held.
        core::ValueMap s = dict_argument("subject", subject);
        core::ValueMap r = dict_argument("resource", resource);
        std::string a = text_argument("action", action);
        core::ValueMap e = dict_argument("environment", environment);
        return decision_to_py(held(self).evaluate(s, r, a, e));
      },
      py::arg("subject"), py::arg("resource"), py::arg("action"), py::arg("environment"), evaluate_doc.c_str());
  // Placed after the bound evaluate is defined, since that method is what the fast one falls back
  // to.
  install_fast_method(cls, "evaluate", fast_evaluate, slow_evaluate, evaluate_doc);
  cls.def(
      "add_policy",
      [](AbacEvaluatorObject& self, py::handle policy) {
        // The borrow is exclusive because the policy list changes. It is held across the warning
        // too, which may run Python code such as a replaced showwarning; a call on the same
        // evaluator from there meets this borrow.
        ExclusiveBorrow borrow(self.borrow);
        // The policy is copied out under a short borrow of its own, which ends before the warning
        // and the insertion.
        ent::AbacPolicy copy = argument("policy", [&] {
          check_instance(policy, abac_policy_class.get(), "AbacPolicy");
          const auto& object = policy.cast<const AbacPolicyObject&>();
          SharedBorrow policy_borrow(object.borrow);
          return object.value;
        });
        if (!self.slot) throw_python(PyExc_RuntimeError, "AbacEvaluator is in an invalid state");
        // A raising warning leaves the evaluator as it was.
        if (!copy.is_constrained()) warn_unconstrained_policies({copy.id});
        self.slot->add_policy(std::move(copy));
      },
      py::arg("policy"),
      signature_doc("add_policy", "$self, policy",
                    "Add a policy to the evaluator (mutates in place).\n\n"
                    "Runs the same check as the constructor: an unconstrained policy is warned\n"
                    "about with UnconstrainedPolicyWarning.")
          .c_str());
  cls.def(
      "unconstrained_policy_ids",
      [](const AbacEvaluatorObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        for (const std::string& id : held(self).unconstrained_policy_ids()) out.append(to_py_str(id));
        return out;
      },
      signature_doc("unconstrained_policy_ids", "$self",
                    "IDs of policies that declare no constraints and therefore never fire.\n\n"
                    "A non-empty result is a misconfiguration: those policies are counted by\n"
                    "policy_count but contribute nothing to any decision.")
          .c_str());
  cls.def(
      "policy_count",
      [](const AbacEvaluatorObject& self) {
        SharedBorrow borrow(self.borrow);
        return held(self).policy_count();
      },
      signature_doc("policy_count", "$self", "The number of policies.").c_str());
  cls.def("__repr__", [](const AbacEvaluatorObject& self) {
    SharedBorrow borrow(self.borrow);
    // Tests the slot directly instead of calling held, so printing an object with an empty slot
    // gives a text and does not raise. With three policies the result is
    // AbacEvaluator(policies=3).
    if (!self.slot) return to_py_str("AbacEvaluator(invalid)");
    return to_py_str("AbacEvaluator(policies=" + std::to_string(self.slot->policy_count()) + ")");
  });
}

}  // namespace

// The type check precedes the cast, so a wrong object is reported by check_instance and not as a
// pybind11 cast failure. No borrow is taken here, and the reference is valid only while the Python
// object lives.
const AbacEvaluatorObject& abac_evaluator_instance(py::handle object) {
  check_instance(object, abac_evaluator_class.get(), "AbacEvaluator");
  return object.cast<const AbacEvaluatorObject&>();
}

py::handle unconstrained_policy_warning() { return unconstrained_warning.handle(); }

// The class is created on the first call and kept in its cell, so later calls return the same type
// and do not run define_abac_policy again. It is final, so Python code cannot subclass it.
py::handle abac_policy_type(py::module_ module) {
  return area_class_type<AbacPolicyObject>(
      abac_policy_class, module,
      signature_doc("AbacPolicy", "id, effect",
                    "An Attribute-Based Access Control (ABAC) policy.\n\n"
                    "ABAC policies evaluate access based on subject, resource, and environment\n"
                    "attributes using 16 comparison operators.\n\n"
                    "Example:\n"
                    "    policy = AbacPolicy(\"dept-match\", \"allow\")\n"
                    "    policy = policy.with_description(\"Allow same-department access\")\n"
                    "    policy = policy.with_subject_condition(\"department\", \"equals\", \"engineering\")\n"
                    "    policy = policy.with_action(\"read\")"),
      define_abac_policy);
}

// Uses the same create-once cell scheme as the policy type. The constructor checks its items
// through the cell of AbacPolicy, so the two classes are tied together at run time.
py::handle abac_evaluator_type(py::module_ module) {
  return area_class_type<AbacEvaluatorObject>(
      abac_evaluator_class, module,
      signature_doc("AbacEvaluator", "policies, strategy=\"first_applicable\"",
                    "ABAC policy evaluator.\n\n"
                    "Evaluates attribute-based policies against subject, resource, action,\n"
                    "and environment attributes.\n\n"
                    "Args:\n"
                    "    policies: List of AbacPolicy objects.\n"
                    "    strategy: \"first_applicable\" or \"deny_override\" (default: \"first_applicable\")."),
      define_abac_evaluator);
}

}  // namespace rudivir::python::access_area
