// What an orchestrator keeps and hands to its children: the bounded conversation
// history, context injection and summary records, envelope allocation, the reasoning
// store with its trace emitter and rejection records, and the loop's wire records.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/timestamp.h"
#include "morvel_agents/budget_warnings.h"
#include "morvel_agents/governance/bypass.h"
#include "morvel_agents/history.h"
#include "morvel_executor_core/caller_event.h"
#include "orchestration/orch_area.h"
#include "orchestration/orch_classes.h"

namespace rudivir::python::orch_area {

// Defined outside the unnamed namespace, so it has external linkage and other translation units
// can name it, unlike the class handles further down. define_emitter uses it to check its store
// argument.
ClassType reasoning_store_class{"OrchReasoningStore"};

namespace {

namespace ma = morvel_agents;
namespace mec = morvel_executor_core;

// Holds the limits by value. A history built from this object copies them again, so neither
// depends on the lifetime of the other.
struct HistoryConfigObject {
  ma::HistoryConfig value;
};
// The default only fills the field until the constructor in define_turn_role has parsed a name; a
// bad name throws before Python receives the object.
struct TurnRoleObject {
  ma::HistoryRole value = ma::HistoryRole::User;
};
// The flag guards value: methods that change the history take an ExclusiveBorrow on it, and
// methods that read take a SharedBorrow. A new method that touches value has to take one of the
// two as well.
struct HistoryObject {
  ma::ConversationHistory value;
  BorrowFlag borrow;
};
struct TurnObject {
  ma::HistoryTurn value;
};
struct InjectionMethodObject {
  ma::InjectionMethod value = ma::InjectionMethod::Fallback;
};
struct InjectionResultObject {
  ma::InjectionResult value;
};
// Carries no state, since the injection functions are static methods. An instance exists only
// because the Python class can be constructed.
struct InjectorObject {};
// These defaults are repeated in the py::arg values and signature text of define_summarizer_config
// and in the class text of summarizer_config_type. A change to one has to be made in each place.
struct SummarizerConfigObject {
  std::uint64_t max_total_chars = 10000;
  std::uint64_t max_value_chars = 2000;
};
// Filled by make_summarized_context and read-only from Python. The map is ordered by key, which is
// what gives context_json its stable order.
struct SummarizedContextObject {
  std::vector<std::string> preserved_keys;
  std::vector<std::string> summarized_keys;
  std::vector<std::string> dropped_keys;
  std::map<std::string, core::JsonText> context;
};
struct AllocatorObject {};
struct ChildAllocationObject {
  ma::ChildAllocation value;
};
struct ReasoningRecordObject {
  ma::ReasoningRecord value;
};
struct RejectionRecordObject {
  ma::RejectionRecord value;
};
// The emitter works on a store it shares with a Python ReasoningStoreObject, so the records it
// adds show up in that object too.
struct EmitterObject {
  ma::TraceEmitter emitter;
};
struct TaodWireObject {
  mec::TaodResultWire value;
};
// The value is a variant that holds one kind of event at a time. The Python getters test which
// alternative is present and answer None when theirs is not.
struct CallerEventObject {
  mec::CallerEventWire value;
};

// Each handle stands for one Python class. The matching _type function passes it to orch_class
// along with a define function, and make_value or make_object uses it again to create instances
// from C++.
ClassType history_config_class{"OrchHistoryConfig"};
ClassType turn_role_class{"OrchTurnRole"};
ClassType history_class{"OrchConversationHistory"};
ClassType turn_class{"OrchConversationTurn"};
ClassType injection_method_class{"OrchInjectionMethod"};
ClassType injection_result_class{"OrchInjectionResult"};
ClassType injector_class{"OrchContextInjector"};
ClassType summarizer_config_class{"OrchSummarizerConfig"};
ClassType summarized_context_class{"OrchSummarizedContext"};
ClassType allocator_class{"OrchEnvelopeAllocator"};
ClassType child_allocation_class{"OrchChildAllocation"};
ClassType reasoning_record_class{"OrchReasoningRecord"};
ClassType rejection_record_class{"OrchRejectionRecord"};
ClassType emitter_class{"OrchTraceEmitter"};
ClassType taod_wire_class{"OrchTaodResultWire"};
ClassType caller_event_class{"OrchCallerEventWire"};

// ---- conversation history ------------------------------------------------------------

constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool"};

// Arguments are taken as py::handle so that pybind11 converts nothing itself and the _arg helpers
// decide what is accepted and how errors read. The c_str() of the temporary signature text stays
// valid for the whole def call, during which pybind11 copies it.
void define_history_config(py::class_<HistoryConfigObject>& cls) {
  cls.def(py::init([](py::handle max_verbatim_turns, py::handle max_context_tokens, py::handle max_tool_result_chars,
                      py::handle summary_target_tokens) {
            auto self = std::make_unique<HistoryConfigObject>();
            // The limits are converted in parameter order, so when several are bad the first one
            // decides the error. The object is still local at this point and is simply freed on a
            // throw.
            self->value.max_verbatim_turns = u64_arg("max_verbatim_turns", max_verbatim_turns);
            self->value.max_context_tokens = u64_arg("max_context_tokens", max_context_tokens);
            self->value.max_tool_result_chars = u64_arg("max_tool_result_chars", max_tool_result_chars);
            self->value.summary_target_tokens = u64_arg("summary_target_tokens", summary_target_tokens);
            return self;
          }),
          py::arg("max_verbatim_turns") = 50, py::arg("max_context_tokens") = 100000,
          py::arg("max_tool_result_chars") = 10000, py::arg("summary_target_tokens") = 2000,
          signature_doc("__init__", "self, max_verbatim_turns=50, max_context_tokens=100000, max_tool_result_chars=10000, summary_target_tokens=2000").c_str());
  cls.def_property_readonly("max_verbatim_turns",
                            [](HistoryConfigObject& self) { return self.value.max_verbatim_turns; });
  cls.def_property_readonly("max_context_tokens",
                            [](HistoryConfigObject& self) { return self.value.max_context_tokens; });
  // Shows the two limits that also have properties. The other two are kept in value and reach the
  // history through its config argument.
  define_repr(cls, [](HistoryConfigObject& self) {
    return "OrchHistoryConfig(max_verbatim_turns=" + std::to_string(self.value.max_verbatim_turns) +
           ", max_context_tokens=" + std::to_string(self.value.max_context_tokens) + ")";
  });
}

void define_turn_role(py::class_<TurnRoleObject>& cls) {
  cls.def(py::init([](py::handle variant) {
            auto self = std::make_unique<TurnRoleObject>();
            // The position in kRoleNames becomes the enum value, so the table must keep the order
            // of ma::HistoryRole. "Tool" is lowered, found at index 3 and cast to the enumerator
            // with value 3. An unknown name raises ValueError.
            self->value = static_cast<ma::HistoryRole>(parse_name("turn role", text_arg("variant", variant), kRoleNames));
            return self;
          }),
          py::arg("variant"),
          signature_doc("__init__", "self, variant").c_str());
  cls.def_property_readonly("name", [](TurnRoleObject& self) { return to_py_str(ma::history_role_text(self.value)); });
  cls.def("__str__", [](TurnRoleObject& self) { return to_py_str(ma::history_role_text(self.value)); });
  define_repr(cls, [](TurnRoleObject& self) {
    return "OrchTurnRole('" + std::string(ma::history_role_text(self.value)) + "')";
  });
}

void define_history(py::class_<HistoryObject>& cls) {
  cls.def(py::init([](py::handle config) {
            // With None the history uses the defaults of ma::HistoryConfig itself, not the numbers
            // in define_history_config. The two sets have to agree if a history built without a
            // config is to match one built with OrchHistoryConfig().
            ma::HistoryConfig c;
            // instance_argument checks against the class handle and yields the C++ object, whose
            // value is then copied. The Python config object can go away afterwards.
            if (!config.is_none()) c = instance_argument<HistoryConfigObject>(history_config_class, "config", config).value;
            auto self = std::make_unique<HistoryObject>();
            self->value = ma::ConversationHistory(c);
            return self;
          }),
          py::arg("config") = py::none(),
          signature_doc("__init__", "self, config=None").c_str());
  cls.def(
      "add_turn",
      [](HistoryObject& self, py::handle role, py::handle content) {
        // Both arguments are converted to text before the role name is looked up, so content of a
        // wrong type is reported ahead of an unknown role.
        std::string role_text = text_arg("role", role);
        std::string text = text_arg("content", content);
        const auto r = static_cast<ma::HistoryRole>(parse_name("role", role_text, kRoleNames));
        // Taken only after the arguments are converted and the role is known. A bad argument
        // therefore throws without touching the flag or the history, and the exclusive hold covers
        // just the change itself.
        ExclusiveBorrow borrow(self.borrow);
        // The text is a local copy by now, so it can be moved into the history without affecting
        // the Python string.
        self.value.add_turn(r, std::move(text));
      },
      py::arg("role"), py::arg("content"),
      signature_doc("add_turn", "$self, role, content", "Appends a turn; a long tool result is cut.").c_str());
  cls.def(
      "len",
      [](HistoryObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.value.len();
      },
      signature_doc("len", "$self", "The turns kept word for word.").c_str());
  cls.def(
      "total_token_estimate",
      [](HistoryObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.value.total_token_estimate();
      },
      signature_doc("total_token_estimate", "$self", "The summary's and the turns' token estimates.").c_str());
  cls.def(
      "needs_compaction",
      [](HistoryObject& self) {
        // A shared borrow is enough because the question only reads the history. The folding is
        // done by compact, which needs the exclusive one.
        SharedBorrow borrow(self.borrow);
        return self.value.needs_compaction();
      },
      signature_doc("needs_compaction", "$self", "Too many turns, or too many tokens.").c_str());
  cls.def(
      "compact",
      [](HistoryObject& self) {
        // Compaction changes the turns and the summary together, so no reader may hold the history
        // while it runs.
        ExclusiveBorrow borrow(self.borrow);
        self.value.compact();
      },
      signature_doc("compact", "$self", "Folds the oldest turns into the summary.").c_str());
  define_repr(cls, [](HistoryObject& self) {
    // One borrow spans both calls below, so the turn count and the token estimate describe the
    // same state of the history.
    SharedBorrow borrow(self.borrow);
    return "OrchConversationHistory(turns=" + std::to_string(self.value.len()) +
           ", tokens=" + std::to_string(self.value.total_token_estimate()) + ")";
  });
}

// There is no py::init here: a turn is created from C++ by make_conversation_turn, and Python can
// only read it.
void define_turn(py::class_<TurnObject>& cls) {
  cls.def_property_readonly("role", [](TurnObject& self) { return to_py_str(ma::history_role_text(self.value.role)); });
  cls.def_property_readonly("content", [](TurnObject& self) { return to_py_str(self.value.content); });
  cls.def_property_readonly("token_estimate", [](TurnObject& self) { return self.value.token_estimate; });
  cls.def_property_readonly("truncated", [](TurnObject& self) { return self.value.truncated; });
  cls.def_property_readonly("timestamp", [](TurnObject& self) { return time_text(self.value.timestamp); });
  // Leaves the content out and gives its token estimate, so the text stays short however long the
  // turn is.
  define_repr(cls, [](TurnObject& self) {
    return "OrchConversationTurn(role='" + std::string(ma::history_role_text(self.value.role)) +
           "', tokens=" + std::to_string(self.value.token_estimate) + ")";
  });
}

// ---- context injection ---------------------------------------------------------------

constexpr std::string_view kMethodNames[] = {"deterministic", "semantic", "fallback"};

// Takes the result by value and moves it into the new Python object, so the key lists of a
// temporary result are not copied here. The three injection methods all return through it.
py::object injection_object(ma::InjectionResult result) {
  return make_value<InjectionResultObject>(injection_result_class, std::move(result));
}

void define_injection_method(py::class_<InjectionMethodObject>& cls) {
  cls.def(py::init([](py::handle name) {
            auto self = std::make_unique<InjectionMethodObject>();
            self->value =
                static_cast<ma::InjectionMethod>(parse_name("injection method", text_arg("name", name), kMethodNames));
            return self;
          }),
          py::arg("name"),
          signature_doc("__init__", "self, name").c_str());
  cls.def_property_readonly("name",
                            [](InjectionMethodObject& self) { return to_py_str(ma::injection_method_name(self.value)); });
  define_repr(cls, [](InjectionMethodObject& self) {
    return "OrchInjectionMethod('" + std::string(ma::injection_method_name(self.value)) + "')";
  });
}

void define_injection_result(py::class_<InjectionResultObject>& cls) {
  cls.def_property_readonly("selected_keys",
                            [](InjectionResultObject& self) { return str_list(self.value.selected_keys); });
  cls.def_property_readonly("excluded_keys",
                            [](InjectionResultObject& self) { return str_list(self.value.excluded_keys); });
  // Each read wraps the enum in a new OrchInjectionMethod, so two reads give distinct Python
  // objects. Compare their name and not their identity.
  cls.def_property_readonly("method", [](InjectionResultObject& self) {
    return make_value<InjectionMethodObject>(injection_method_class, self.value.method);
  });
  // Gives the sizes of the two key lists; the keys themselves are available through the
  // properties.
  define_repr(cls, [](InjectionResultObject& self) {
    return "OrchInjectionResult(selected=" + std::to_string(self.value.selected_keys.size()) +
           ", excluded=" + std::to_string(self.value.excluded_keys.size()) + ", method='" +
           std::string(ma::injection_method_name(self.value.method)) + "')";
  });
}

// The methods are static and keep nothing between calls: each converts its arguments, calls one
// core function and wraps the result with injection_object.
void define_injector(py::class_<InjectorObject>& cls) {
  cls.def(py::init([] { return std::make_unique<InjectorObject>(); }),
          signature_doc("__init__", "self").c_str());
  cls.def_static(
      "inject_deterministic",
      [](py::handle parent_visible_keys, py::handle required_keys) {
        auto parent = strs_arg("parent_visible_keys", parent_visible_keys);
        auto required = strs_arg("required_keys", required_keys);
        // This choice can fail, so its result is unwrapped by executor_or_raise, with RuntimeError
        // as the exception type. The semantic and fallback choices return a plain result and need
        // no unwrapping.
        return injection_object(executor_or_raise(ma::inject_deterministic(parent, required), PyExc_RuntimeError));
      },
      py::arg("parent_visible_keys"), py::arg("required_keys"),
      signature_doc("inject_deterministic", "parent_visible_keys, required_keys",
                    "Exactly the keys the child declares it needs.")
          .c_str());
  cls.def_static(
      "inject_semantic",
      [](py::handle parent_visible_keys, py::handle relevance_scores, py::handle threshold) {
        auto parent = strs_arg("parent_visible_keys", parent_visible_keys);
        // The whole dictionary is converted inside one argument() call, so a bad key or a bad
        // score is reported under the name relevance_scores and not under a name of its own.
        std::map<std::string, double> scores = argument("relevance_scores", [&] {
          std::map<std::string, double> out;
          // In an assignment C++ evaluates the right side first, so the score is converted before
          // its key. If both are bad, the error is about the score.
          for (auto [key, value] : extract_dict(relevance_scores)) out[extract_string(key)] = extract_f64(value);
          return out;
        });
        // Converted last, so a bad key list or score table is reported before a bad threshold.
        const double t = f64_arg("threshold", threshold);
        return injection_object(ma::inject_semantic(parent, scores, t));
      },
      py::arg("parent_visible_keys"), py::arg("relevance_scores"), py::arg("threshold"),
      signature_doc("inject_semantic", "parent_visible_keys, relevance_scores, threshold",
                    "The keys whose relevance reaches the threshold.")
          .c_str());
  cls.def_static(
      "inject_fallback",
      [](py::handle parent_visible_keys) {
        return injection_object(ma::inject_fallback(strs_arg("parent_visible_keys", parent_visible_keys)));
      },
      py::arg("parent_visible_keys"),
      signature_doc("inject_fallback", "parent_visible_keys", "Every key the parent sees.").c_str());
}

void define_summarizer_config(py::class_<SummarizerConfigObject>& cls) {
  // Stores the limits as given and does not compare them, so a value limit above the total limit
  // is accepted here.
  cls.def(py::init([](py::handle max_total_chars, py::handle max_value_chars) {
            auto self = std::make_unique<SummarizerConfigObject>();
            self->max_total_chars = u64_arg("max_total_chars", max_total_chars);
            self->max_value_chars = u64_arg("max_value_chars", max_value_chars);
            return self;
          }),
          py::arg("max_total_chars") = 10000, py::arg("max_value_chars") = 2000,
          signature_doc("__init__", "self, max_total_chars=10000, max_value_chars=2000").c_str());
  cls.def_property_readonly("max_total_chars", [](SummarizerConfigObject& self) { return self.max_total_chars; });
  cls.def_property_readonly("max_value_chars", [](SummarizerConfigObject& self) { return self.max_value_chars; });
  define_repr(cls, [](SummarizerConfigObject& self) {
    return "OrchSummarizerConfig(total=" + std::to_string(self.max_total_chars) +
           ", value=" + std::to_string(self.max_value_chars) + ")";
  });
}

// Has no constructor for Python. The three lists and the context come from make_summarized_context
// and are exposed as they were handed over.
void define_summarized_context(py::class_<SummarizedContextObject>& cls) {
  cls.def_property_readonly("preserved_keys",
                            [](SummarizedContextObject& self) { return str_list(self.preserved_keys); });
  cls.def_property_readonly("summarized_keys",
                            [](SummarizedContextObject& self) { return str_list(self.summarized_keys); });
  cls.def_property_readonly("dropped_keys", [](SummarizedContextObject& self) { return str_list(self.dropped_keys); });
  // Keys sorted, so the text is the same for the same context.
  cls.def_property_readonly("context_json",
                            [](SummarizedContextObject& self) { return to_py_str(core::record_to_json(self.context)); });
  // Counts the keys in the three lists. The size of the context map is not shown and need not
  // equal any of these counts.
  define_repr(cls, [](SummarizedContextObject& self) {
    return "OrchSummarizedContext(preserved=" + std::to_string(self.preserved_keys.size()) +
           ", summarized=" + std::to_string(self.summarized_keys.size()) +
           ", dropped=" + std::to_string(self.dropped_keys.size()) + ")";
  });
}

// ---- envelope allocation -------------------------------------------------------------

py::list allocation_list(std::vector<ma::ChildAllocation> allocations) {
  py::list out;
  // The loop variable is a non-const reference so that std::move can empty each element of the
  // by-value vector. The Python list keeps the order of the allocations, and an empty vector gives
  // an empty list.
  for (ma::ChildAllocation& a : allocations) out.append(make_value<ChildAllocationObject>(child_allocation_class, std::move(a)));
  return out;
}

// Returns pairs in a vector and not a map, so the order of the children and any repeated ids reach
// allocate_weighted unchanged.
std::vector<std::pair<std::string, double>> children_arg(py::handle children) {
  return argument("children", [&] {
    std::vector<std::pair<std::string, double>> out;
    for (const py::object& item : sequence_items(children)) {
      // Accepts tuples and their subclasses, such as a named tuple. A list of two items is refused
      // even though it holds the same data.
      if (!PyTuple_Check(item.ptr())) throw_not_instance(item, "PyTuple");
      const Py_ssize_t n = PyTuple_GET_SIZE(item.ptr());
      // The length must be known to be 2 before the unchecked PyTuple_GET_ITEM calls below. A
      // triple raises "expected tuple of length 2, but got tuple of length 3".
      if (n != 2) {
        throw_python(PyExc_ValueError,
                     "expected tuple of length 2, but got tuple of length " + std::to_string(n));
      }
      // PyTuple_GET_ITEM gives borrowed references. They stay valid because item holds the tuple
      // for the whole loop body.
      py::handle id = PyTuple_GET_ITEM(item.ptr(), 0);
      py::handle score = PyTuple_GET_ITEM(item.ptr(), 1);
      // Converted in its own statement before the score. Inside one emplace_back call the order of
      // the two conversions would be unspecified, and so would the error when both are bad.
      std::string text = extract_string(id);
      out.emplace_back(std::move(text), extract_f64(score));
    }
    return out;
  });
}

// Like the injector, this class only offers static functions. They differ in how the children are
// given: plain ids for equal shares, (id, score) tuples for weighted ones.
void define_allocator(py::class_<AllocatorObject>& cls) {
  cls.def(py::init([] { return std::make_unique<AllocatorObject>(); }),
          signature_doc("__init__", "self").c_str());
  cls.def_static(
      "allocate_equal",
      [](py::handle child_ids, py::handle reserve_pct) {
        auto ids = strs_arg("child_ids", child_ids);
        const double reserve = f64_arg("reserve_pct", reserve_pct);
        // A refused allocation is raised with ValueError as its type, whereas the injector and the
        // trace emitter pass RuntimeError.
        return allocation_list(executor_or_raise(ma::allocate_equal(ids, reserve), PyExc_ValueError));
      },
      py::arg("child_ids"), py::arg("reserve_pct"),
      signature_doc("allocate_equal", "child_ids, reserve_pct", "Equal shares after the reserve.").c_str());
  cls.def_static(
      "allocate_weighted",
      [](py::handle children, py::handle reserve_pct) {
        // The children are converted in full before the reserve, so a malformed tuple is reported
        // ahead of a bad reserve_pct.
        auto pairs = children_arg(children);
        const double reserve = f64_arg("reserve_pct", reserve_pct);
        return allocation_list(executor_or_raise(ma::allocate_weighted(pairs, reserve), PyExc_ValueError));
      },
      py::arg("children"), py::arg("reserve_pct"),
      signature_doc("allocate_weighted", "children, reserve_pct", "Shares weighted by complexity after the reserve.")
          .c_str());
}

void define_child_allocation(py::class_<ChildAllocationObject>& cls) {
  // Lets Python build an allocation directly, besides those the allocator returns. The ratios are
  // stored as given, without comparing them with each other or with those of other children.
  cls.def(py::init([](py::handle child_id, py::handle financial_ratio, py::handle temporal_ratio) {
            auto self = std::make_unique<ChildAllocationObject>();
            self->value.child_id = text_arg("child_id", child_id);
            self->value.financial_ratio = f64_arg("financial_ratio", financial_ratio);
            self->value.temporal_ratio = f64_arg("temporal_ratio", temporal_ratio);
            return self;
          }),
          py::arg("child_id"), py::arg("financial_ratio"), py::arg("temporal_ratio"),
          signature_doc("__init__", "self, child_id, financial_ratio, temporal_ratio").c_str());
  cls.def_property_readonly("child_id", [](ChildAllocationObject& self) { return to_py_str(self.value.child_id); });
  cls.def_property_readonly("financial_ratio", [](ChildAllocationObject& self) { return self.value.financial_ratio; });
  cls.def_property_readonly("temporal_ratio", [](ChildAllocationObject& self) { return self.value.temporal_ratio; });
  define_repr(cls, [](ChildAllocationObject& self) {
    // Both ratios are cut to four decimals for display only: 0.25 reads "fin=0.2500". The
    // properties return the full double.
    return "OrchChildAllocation('" + self.value.child_id + "', fin=" + fixed_float(self.value.financial_ratio, 4) +
           ", temp=" + fixed_float(self.value.temporal_ratio, 4) + ")";
  });
}

// ---- reasoning -----------------------------------------------------------------------

py::list record_list(std::vector<ma::ReasoningRecord> records) {
  py::list out;
  // Moves each record out of the by-value vector into its own Python object. The caller has
  // already received copies from the store, so this empties nothing the store still holds.
  for (ma::ReasoningRecord& r : records) out.append(make_value<ReasoningRecordObject>(reasoning_record_class, std::move(r)));
  return out;
}

void define_reasoning_store(py::class_<ReasoningStoreObject>& cls) {
  cls.def(py::init([] {
    auto self = std::make_unique<ReasoningStoreObject>();
    // The store lives behind a shared_ptr because trace emitters are built on the same store. This
    // object and its emitters see the same records, whichever of them was created first or used
    // last.
    self->store = std::make_shared<ma::ReasoningStore>();
    return self;
  }),
          signature_doc("__init__", "self").c_str());
  cls.def(
      "records", [](ReasoningStoreObject& self) { return record_list(self.store->records()); },
      signature_doc("records", "$self", "Copies of every record, in emission order.").c_str());
  cls.def(
      "records_for_node",
      [](ReasoningStoreObject& self, py::handle node_id) {
        // The node id is required here, so None is refused by text_arg. Records without a node are
        // found through records.
        return record_list(self.store->records_for_node(text_arg("node_id", node_id)));
      },
      py::arg("node_id"),
      signature_doc("records_for_node", "$self, node_id", "Copies of the records of exactly this node.").c_str());
  cls.def(
      "len", [](ReasoningStoreObject& self) { return self.store->len(); },
      signature_doc("len", "$self", "The number of records.").c_str());
  cls.def(
      "is_empty", [](ReasoningStoreObject& self) { return self.store->is_empty(); },
      signature_doc("is_empty", "$self", "Whether there are no records.").c_str());
  // Returns only the decision texts, which spares callers who need no more from having a Python
  // object made for each record.
  cls.def(
      "summary", [](ReasoningStoreObject& self) { return str_list(self.store->summary()); },
      signature_doc("summary", "$self", "The decision text of every record, in emission order.").c_str());
  define_repr(cls, [](ReasoningStoreObject& self) {
    return "OrchReasoningStore(records=" + std::to_string(self.store->len()) + ")";
  });
}

void define_reasoning_record(py::class_<ReasoningRecordObject>& cls) {
  cls.def_property_readonly("id", [](ReasoningRecordObject& self) { return uuid_text(self.value.id); });
  cls.def_property_readonly("timestamp", [](ReasoningRecordObject& self) { return time_text(self.value.timestamp); });
  cls.def_property_readonly("decision", [](ReasoningRecordObject& self) { return to_py_str(self.value.decision); });
  cls.def_property_readonly("rationale", [](ReasoningRecordObject& self) { return to_py_str(self.value.rationale); });
  cls.def_property_readonly("confidence_bps", [](ReasoningRecordObject& self) { return self.value.confidence_bps; });
  cls.def_property_readonly("confidence", [](ReasoningRecordObject& self) { return self.value.confidence(); });
  cls.def_property_readonly("alternatives",
                            [](ReasoningRecordObject& self) { return str_list(self.value.alternatives); });
  cls.def_property_readonly("node_id", [](ReasoningRecordObject& self) -> py::object {
    // A record emitted without a node has no id and reads as None. An id that is an empty string
    // is a value and stays one.
    if (!self.value.node_id) return py::none();
    return to_py_str(*self.value.node_id);
  });
  define_repr(cls, [](ReasoningRecordObject& self) {
    // Confidence is kept in hundredths of a percent. Dividing by 100.0 and not by the integer 100
    // keeps the fraction: 8750 becomes 87.5 and is shown as "87.5%".
    return "OrchReasoningRecord(decision='" + self.value.decision +
           "', confidence=" + fixed_float(self.value.confidence_bps / 100.0, 1) + "%)";
  });
}

// Read-only from Python and without a constructor; make_rejection_record creates the instances.
void define_rejection_record(py::class_<RejectionRecordObject>& cls) {
  cls.def_property_readonly("held_action_id",
                            [](RejectionRecordObject& self) { return uuid_text(self.value.held_action_id); });
  cls.def_property_readonly("rejected_by", [](RejectionRecordObject& self) { return to_py_str(self.value.rejected_by); });
  cls.def_property_readonly("reason", [](RejectionRecordObject& self) { return to_py_str(self.value.reason); });
  cls.def_property_readonly("rejected_at",
                            [](RejectionRecordObject& self) { return time_text(self.value.rejected_at); });
  // Names the held action and who rejected it. The reason can be read from its property and is not
  // repeated here.
  define_repr(cls, [](RejectionRecordObject& self) {
    return "OrchRejectionRecord(held=" + self.value.held_action_id.hyphenated() + ", by='" + self.value.rejected_by +
           "')";
  });
}

void define_emitter(py::class_<EmitterObject>& cls) {
  cls.def(py::init([](py::handle store) {
            auto& s = instance_argument<ReasoningStoreObject>(reasoning_store_class, "store", store);
            // Passes on the shared_ptr and not a copy of the store, so a record emitted here is
            // visible through the Python store object, and two emitters given the same store write
            // to the same list.
            return std::make_unique<EmitterObject>(EmitterObject{ma::TraceEmitter(s.store)});
          }),
          py::arg("store"),
          signature_doc("__init__", "self, store").c_str());
  cls.def(
      "emit",
      [](EmitterObject& self, py::handle decision, py::handle rationale, py::handle alternatives,
         py::handle confidence_bps, py::handle node_id) {
        // Copies the value out of the Python decision object. The copy is moved into emit below,
        // so the caller's object stays intact and can be emitted again.
        ma::OrchestrationDecision d =
            instance_argument<DecisionObject>(orchestration_decision_class, "decision", decision).value;
        std::string why = text_arg("rationale", rationale);
        auto others = strs_arg("alternatives", alternatives);
        // Read as a 16-bit unsigned integer, the width the record uses, so a number above 65535
        // does not fit. Any narrower limit is up to emit.
        const auto confidence = argument("confidence_bps", [&] { return extract_int<std::uint16_t>(confidence_bps); });
        std::optional<std::string> node = optional_text_arg("node_id", node_id);
        // Every argument has been converted by now, so a bad one throws before the store is
        // touched. An error from emit itself is raised with RuntimeError as its type.
        auto record = executor_or_raise(
            self.emitter.emit(std::move(d), std::move(why), std::move(others), confidence, std::move(node)),
            PyExc_RuntimeError);
        // The returned object owns its own record, separate from the objects that the store's
        // records method makes later.
        return make_value<ReasoningRecordObject>(reasoning_record_class, std::move(record));
      },
      py::arg("decision"), py::arg("rationale"), py::arg("alternatives"), py::arg("confidence_bps"),
      py::arg("node_id") = py::none(),
      signature_doc("emit", "$self, decision, rationale, alternatives, confidence_bps, node_id=None",
                    "Records a decision in the shared store and returns the record.")
          .c_str());
  define_repr(cls, [](EmitterObject& self) {
    // Counts the records of the shared store, not those of this emitter. Two emitters on one store
    // show the same number even if only one of them has emitted.
    return "OrchTraceEmitter(store_len=" + std::to_string(self.emitter.store()->len()) + ")";
  });
}

// ---- loop wires ----------------------------------------------------------------------

py::object taod_wire_object(mec::TaodResultWire wire) {
  return make_value<TaodWireObject>(taod_wire_class, std::move(wire));
}

void define_taod_wire(py::class_<TaodWireObject>& cls) {
  cls.def(py::init([](py::handle final_response, py::handle iterations, py::handle tool_calls, py::handle elapsed_ms) {
            auto self = std::make_unique<TaodWireObject>();
            self->value.final_response = text_arg("final_response", final_response);
            // The iteration count is 32 bits wide and the elapsed time below is 64, so the two
            // fields accept different ranges.
            self->value.iterations = u32_arg("iterations", iterations);
            self->value.tool_calls = strs_arg("tool_calls", tool_calls);
            self->value.elapsed_ms = u64_arg("elapsed_ms", elapsed_ms);
            return self;
          }),
          py::arg("final_response"), py::arg("iterations"), py::arg("tool_calls"), py::arg("elapsed_ms"),
          signature_doc("__init__", "self, final_response, iterations, tool_calls, elapsed_ms").c_str());
  cls.def_property_readonly("final_response", [](TaodWireObject& self) { return to_py_str(self.value.final_response); });
  cls.def_property_readonly("iterations", [](TaodWireObject& self) { return self.value.iterations; });
  cls.def_property_readonly("tool_calls", [](TaodWireObject& self) { return str_list(self.value.tool_calls); });
  cls.def_property_readonly("elapsed_ms", [](TaodWireObject& self) { return self.value.elapsed_ms; });
  cls.def(
      "to_json", [](TaodWireObject& self) { return to_py_str(mec::to_json(self.value)); },
      signature_doc("to_json", "$self", "The result as JSON text.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle json) { return taod_wire_object(json_or_raise(mec::taod_result_wire_from_json(json_text_arg(json)))); },
      py::arg("json"), signature_doc("from_json", "json", "A result read from JSON text.").c_str());
  // Gives the number of tool calls and leaves out both their names and the final response, which
  // may be long.
  define_repr(cls, [](TaodWireObject& self) {
    return "OrchTaodResultWire(iterations=" + std::to_string(self.value.iterations) +
           ", tools=" + std::to_string(self.value.tool_calls.size()) +
           ", elapsed_ms=" + std::to_string(self.value.elapsed_ms) + ")";
  });
}

// The parameter is the variant type, so a caller can pass a single alternative such as TextDelta
// and have it converted on the way in. The factories below rely on this.
py::object event_object(mec::CallerEventWire event) {
  return make_value<CallerEventObject>(caller_event_class, std::move(event));
}

// Used for JSON that is nested in another argument, such as a tool's arguments or result. Bad text
// raises ValueError starting with "invalid JSON: ", which differs from the "JSON error: " of
// raise_json_error.
core::Value json_value_arg(std::string_view text) {
  auto value = core::read_json_value(text);
  if (!value) throw_python(PyExc_ValueError, "invalid JSON: " + value.error().to_string());
  return std::move(*value);
}

// Characters of valid UTF-8 text: every byte that does not continue a sequence.
std::string chars(std::string_view text) {
  std::size_t n = 0;
  // In UTF-8 a continuation byte has the top bits 10. "né" is the bytes 6E C3 A9: the first two
  // are counted, A9 masked with C0 gives 80 and is skipped, so the result is "2".
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return std::to_string(n);
}

// Picks the wording at compile time for the type the variant holds. Long or free-form payloads
// such as text deltas and tool arguments are given as a character count, so they do not appear in
// the repr; an error message does appear in full.
std::string event_repr(const mec::CallerEventWire& event) {
  namespace w = mec::caller_event_wire;
  std::string body = std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The branches are tested in turn and the last else takes whatever remains, which is the
        // error event. An alternative added to the variant needs its own branch before it, or it
        // lands in the else and must have a code and a message to compile.
        if constexpr (std::is_same_v<E, w::TextDelta>) {
          return "text_delta, " + chars(e.text) + " chars";
        } else if constexpr (std::is_same_v<E, w::ToolCallStart>) {
          return "tool_call_start, " + e.name + ", " + e.id;
        } else if constexpr (std::is_same_v<E, w::ToolCallDelta>) {
          // The arguments arrive in pieces, so this shows which call the piece belongs to and how
          // many characters it has, not the partial JSON.
          return "tool_call_delta, index=" + std::to_string(e.index) + ", " + e.name + ", " + chars(e.arguments_delta) +
                 " chars";
        } else if constexpr (std::is_same_v<E, w::ToolCallDone>) {
          return "tool_call_done, " + e.name + ", " + e.id + ", error=" + std::string(bool_text(e.is_error));
        } else if constexpr (std::is_same_v<E, w::IterationStart>) {
          return "iteration_start, " + std::to_string(e.iteration);
        } else if constexpr (std::is_same_v<E, mec::TaodResultWire>) {
          return "done, " + std::to_string(e.iterations) + " iterations, " + std::to_string(e.elapsed_ms) + "ms";
        } else if constexpr (std::is_same_v<E, w::BudgetExhausted>) {
          // Amounts are shown with two decimals: 1.5 used of 2 reads "$1.50 of $2.00".
          return "budget_exhausted, $" + fixed_float(e.consumed_usd, 2) + " of $" + fixed_float(e.budget_usd, 2);
        } else {
          // An error without a code shows "none", which looks the same as one whose code is the
          // text "none". The error_code property tells them apart.
          return "error, code=" + e.code.value_or("none") + ", msg=" + e.message;
        }
      },
      event);
  return "OrchCallerEventWire(" + body + ")";
}

// There is no constructor: events are made by the static functions, one for each kind they cover,
// or read by from_json. Tool call deltas and exhausted budgets have no factory here, yet the repr
// handles both kinds, and is_terminal counts the budget one.
void define_caller_event(py::class_<CallerEventObject>& cls) {
  namespace w = mec::caller_event_wire;
  cls.def_static(
      "text_delta", [](py::handle text) { return event_object(w::TextDelta{text_arg("text", text)}); },
      py::arg("text"), signature_doc("text_delta", "text", "A fragment of answer text.").c_str());
  cls.def_static(
      "tool_call_start",
      [](py::handle name, py::handle id, py::handle arguments_json) {
        w::ToolCallStart e;
        e.name = text_arg("name", name);
        e.id = text_arg("id", id);
        // The arguments are taken as JSON text, not as Python objects. All three strings are
        // converted before the parse, so a wrong type is reported ahead of malformed JSON.
        std::string args = text_arg("arguments_json", arguments_json);
        e.arguments = json_value_arg(args);
        return event_object(std::move(e));
      },
      py::arg("name"), py::arg("id"), py::arg("arguments_json"),
      signature_doc("tool_call_start", "name, id, arguments_json", "The start of a tool call.").c_str());
  cls.def_static(
      "tool_call_done",
      [](py::handle name, py::handle id, py::handle result_json, py::handle is_error) {
        w::ToolCallDone e;
        e.name = text_arg("name", name);
        e.id = text_arg("id", id);
        std::string result = text_arg("result_json", result_json);
        // Converted before the result text is parsed, so a bad is_error is reported even when
        // result_json is malformed as well.
        e.is_error = bool_arg("is_error", is_error);
        e.result = json_value_arg(result);
        return event_object(std::move(e));
      },
      py::arg("name"), py::arg("id"), py::arg("result_json"), py::arg("is_error"),
      signature_doc("tool_call_done", "name, id, result_json, is_error", "The end of a tool call.").c_str());
  cls.def_static(
      "iteration_start",
      [](py::handle iteration) { return event_object(w::IterationStart{u32_arg("iteration", iteration)}); },
      py::arg("iteration"), signature_doc("iteration_start", "iteration", "The start of a loop iteration.").c_str());
  cls.def_static(
      "done",
      [](py::handle result) { return event_object(instance_argument<TaodWireObject>(taod_wire_class, "result", result).value); },
      py::arg("result"), signature_doc("done", "result", "The final result of the run.").c_str());
  cls.def_static(
      "error",
      [](py::handle message, py::handle code) {
        w::Error e;
        e.message = text_arg("message", message);
        // None leaves the code unset, and error_code then reads None again. An empty string counts
        // as a code that is present.
        e.code = optional_text_arg("code", code);
        return event_object(std::move(e));
      },
      py::arg("message"), py::arg("code") = py::none(),
      signature_doc("error", "message, code=None", "An error that ends the run.").c_str());
  cls.def_static(
      "from_json",
      [](py::handle json) { return event_object(json_or_raise(mec::caller_event_wire_from_json(json_text_arg(json)))); },
      py::arg("json"), signature_doc("from_json", "json", "An event read from JSON text.").c_str());
  cls.def_property_readonly("event_type", [](CallerEventObject& self) {
    // The tag is looked up by the variant's index, so the tags table must list the names in the
    // order of the alternatives. This is the reliable way for Python to tell events apart before
    // reading the other properties.
    return to_py_str(core::TaggedTraits<mec::CallerEventWire>::tags[self.value.index()]);
  });
  // Like the getters that follow, it answers None for other kinds of event and does not raise. An
  // empty delta gives an empty string, so test for None and not for falsehood.
  cls.def_property_readonly("text", [](CallerEventObject& self) -> py::object {
    if (const auto* e = std::get_if<w::TextDelta>(&self.value)) return to_py_str(e->text);
    return py::none();
  });
  // Answers for the start and the end of a call. A tool call delta also carries a name but reads
  // None here; it is visible in the repr.
  cls.def_property_readonly("tool_name", [](CallerEventObject& self) -> py::object {
    if (const auto* e = std::get_if<w::ToolCallStart>(&self.value)) return to_py_str(e->name);
    if (const auto* e = std::get_if<w::ToolCallDone>(&self.value)) return to_py_str(e->name);
    return py::none();
  });
  cls.def_property_readonly("tool_call_id", [](CallerEventObject& self) -> py::object {
    if (const auto* e = std::get_if<w::ToolCallStart>(&self.value)) return to_py_str(e->id);
    if (const auto* e = std::get_if<w::ToolCallDone>(&self.value)) return to_py_str(e->id);
    return py::none();
  });
  // Only an iteration_start event has this number. The total of a finished run is in the
  // iterations field of result.
  cls.def_property_readonly("iteration", [](CallerEventObject& self) -> py::object {
    if (const auto* e = std::get_if<w::IterationStart>(&self.value)) return py::int_(e->iteration);
    return py::none();
  });
  cls.def_property_readonly("result", [](CallerEventObject& self) -> py::object {
    // Copies the result into a new Python object on each read, so the object can outlive the event
    // and two reads are not the same object.
    if (const auto* e = std::get_if<mec::TaodResultWire>(&self.value)) return taod_wire_object(*e);
    return py::none();
  });
  cls.def_property_readonly("error_message", [](CallerEventObject& self) -> py::object {
    if (const auto* e = std::get_if<w::Error>(&self.value)) return to_py_str(e->message);
    return py::none();
  });
  cls.def_property_readonly("error_code", [](CallerEventObject& self) -> py::object {
    // The pointer is tested before the code is read, since get_if gives null for other kinds. None
    // can thus mean either a different event or an error without a code; event_type settles which.
    if (const auto* e = std::get_if<w::Error>(&self.value); e && e->code) return to_py_str(*e->code);
    return py::none();
  });
  cls.def(
      "is_terminal",
      [](CallerEventObject& self) {
        // Three kinds end a stream: the final result, an exhausted budget and an error. A new kind
        // that ends a run has to be added here, or a consumer that waits for a terminal event will
        // keep waiting.
        return std::holds_alternative<mec::TaodResultWire>(self.value) ||
               std::holds_alternative<w::BudgetExhausted>(self.value) || std::holds_alternative<w::Error>(self.value);
      },
      signature_doc("is_terminal", "$self", "Whether the event ends a stream.").c_str());
  cls.def(
      "to_json", [](CallerEventObject& self) { return to_py_str(mec::to_json(self.value)); },
      signature_doc("to_json", "$self", "The event as JSON text.").c_str());
  // Delegates to event_repr, which visits the variant, so the wording for the different kinds is
  // kept in one place.
  define_repr(cls, [](CallerEventObject& self) { return event_repr(self.value); });
}

}  // namespace

// ---- objects the test hooks make -----------------------------------------------------

py::object make_conversation_turn(ma::HistoryTurn turn) {
  // Lies outside the unnamed namespace so that other translation units can create turns, which
  // Python code cannot construct itself.
  return make_value<TurnObject>(turn_class, std::move(turn));
}
py::object make_rejection_record(ma::RejectionRecord record) {
  return make_value<RejectionRecordObject>(rejection_record_class, std::move(record));
}
py::object make_summarized_context(std::vector<std::string> preserved, std::vector<std::string> summarized,
                                   std::vector<std::string> dropped, std::map<std::string, core::JsonText> context) {
  // Built on the heap field by field, then handed over as a unique_ptr, so the Python object takes
  // ownership. The lists and the context are stored as given, without checking that the listed
  // keys match those in the map.
  auto object = std::make_unique<SummarizedContextObject>();
  object->preserved_keys = std::move(preserved);
  object->summarized_keys = std::move(summarized);
  object->dropped_keys = std::move(dropped);
  object->context = std::move(context);
  return make_object(summarized_context_class, std::move(object));
}

// ---- class types -----------------------------------------------------------------------

py::handle history_config_type(py::module_ m) {
  // The signature in the class text repeats the parameters and defaults of the constructor in
  // define_history_config, so the two have to be changed together. The same goes for the other
  // classes below that take arguments.
  return orch_class<HistoryConfigObject>(
      history_config_class, m,
      signature_doc("OrchHistoryConfig",
                    "max_verbatim_turns=50, max_context_tokens=100000, max_tool_result_chars=10000, "
                    "summary_target_tokens=2000",
                    "The limits of a bounded conversation history."),
      define_history_config);
}
py::handle turn_role_type(py::module_ m) {
  return orch_class<TurnRoleObject>(
      turn_role_class, m,
      signature_doc("OrchTurnRole", "variant", "The role of a conversation turn: system, user, assistant, tool."),
      define_turn_role);
}
py::handle conversation_history_type(py::module_ m) {
  return orch_class<HistoryObject>(
      history_class, m,
      signature_doc("OrchConversationHistory", "config=None",
                    "A conversation history kept bounded by sliding-window compaction."),
      define_history);
}
py::handle conversation_turn_type(py::module_ m) {
  // The trailing false is passed for the classes whose define function has no py::init; those with
  // a constructor leave the argument out. Adding a constructor to one of them means looking at
  // this argument as well.
  return orch_class<TurnObject>(turn_class, m, "One turn of a conversation history.", define_turn, false);
}
py::handle injection_method_type(py::module_ m) {
  return orch_class<InjectionMethodObject>(
      injection_method_class, m,
      signature_doc("OrchInjectionMethod", "name",
                    "How the context keys of a child were chosen: deterministic, semantic, fallback."),
      define_injection_method);
}
py::handle injection_result_type(py::module_ m) {
  // Results come from the static methods of the injector, so the class text describes the object
  // and shows no signature.
  return orch_class<InjectionResultObject>(injection_result_class, m,
                                           "The context keys a child receives and those it does not.",
                                           define_injection_result, false);
}
py::handle context_injector_type(py::module_ m) {
  return orch_class<InjectorObject>(
      injector_class, m,
      signature_doc("OrchContextInjector", "", "Chooses which of the parent's context keys a child receives."),
      define_injector);
}
py::handle summarizer_config_type(py::module_ m) {
  return orch_class<SummarizerConfigObject>(
      summarizer_config_class, m,
      signature_doc("OrchSummarizerConfig", "max_total_chars=10000, max_value_chars=2000",
                    "The length limits of context summarisation."),
      define_summarizer_config);
}
py::handle summarized_context_type(py::module_ m) {
  return orch_class<SummarizedContextObject>(summarized_context_class, m,
                                             "A summarised context: preserved, summarised and dropped keys.",
                                             define_summarized_context, false);
}
py::handle envelope_allocator_type(py::module_ m) {
  return orch_class<AllocatorObject>(
      allocator_class, m,
      signature_doc("OrchEnvelopeAllocator", "", "Divides a parent's budget envelope among its children."),
      define_allocator);
}
py::handle child_allocation_type(py::module_ m) {
  return orch_class<ChildAllocationObject>(
      child_allocation_class, m,
      signature_doc("OrchChildAllocation", "child_id, financial_ratio, temporal_ratio",
                    "One child's share of the parent's envelope."),
      define_child_allocation);
}
// Registers the class under the externally visible handle, the same one define_emitter compares
// its store argument with.
py::handle reasoning_store_type(py::module_ m) {
  return orch_class<ReasoningStoreObject>(
      reasoning_store_class, m,
      signature_doc("OrchReasoningStore", "", "An append-only store of orchestration reasoning records."),
      define_reasoning_store);
}
py::handle reasoning_record_type(py::module_ m) {
  return orch_class<ReasoningRecordObject>(reasoning_record_class, m, "Why the orchestrator took one decision.",
                                           define_reasoning_record, false);
}
py::handle rejection_record_type(py::module_ m) {
  return orch_class<RejectionRecordObject>(rejection_record_class, m, "The rejection of a held action.",
                                           define_rejection_record, false);
}
py::handle trace_emitter_type(py::module_ m) {
  return orch_class<EmitterObject>(
      emitter_class, m,
      signature_doc("OrchTraceEmitter", "store", "Records orchestration decisions in a shared reasoning store."),
      define_emitter);
}
py::handle taod_result_wire_type(py::module_ m) {
  return orch_class<TaodWireObject>(
      taod_wire_class, m,
      signature_doc("OrchTaodResultWire", "final_response, iterations, tool_calls, elapsed_ms",
                    "Serializable result from a TAOD loop run: the final response, the iterations, the tools "
                    "called and the elapsed milliseconds."),
      define_taod_wire);
}
// The class text lists the six kinds that have a factory. The class is registered with false
// because those factories are static methods and not a constructor.
py::handle caller_event_wire_type(py::module_ m) {
  return orch_class<CallerEventObject>(
      caller_event_class, m,
      "Serializable streaming event for wire transport (SSE, WebSocket, gRPC).\n\nEvent types: text_delta, "
      "tool_call_start, tool_call_done, iteration_start, done, error.",
      define_caller_event, false);
}

}  // namespace rudivir::python::orch_area
