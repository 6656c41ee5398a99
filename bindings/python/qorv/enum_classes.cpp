/*
 * Wraps the engine's small value types in seven final Python classes and converts between the two
 * sides. A static cell per class holds its type object; the registering functions fill it on first
 * use through shared templates that add static methods, equality and text forms, mostly from
 * constexpr tables. In the other direction the `_of` functions check an argument against the same
 * cell and copy out the value it holds. The suggestion function turns four flags into a list of
 * article members, so the article class must be registered before it is called.
 */
#include "enum_classes.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/owasp_agentic.h"
#include "qorv/reasoning_verification_level.h"
#include "class_shape.h"
#include "toolkit/binding.h"
#include "toolkit/fast_method.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// One instance layout per class: pybind11 binds each C++ type to one Python type.
template <typename E>
struct MemberObject {
  // The whole state of an instance, set by aggregate initialisation. No binding below writes to
  // it, which is what makes the Python objects immutable.
  E value;
};

using ActionTypeObject = MemberObject<qorv::TrackedActionType>;
using ConfidentialityObject = MemberObject<qorv::ConfidentialityLevel>;
using OutcomeObject = MemberObject<qorv::ActionOutcome>;
using ArticleObject = MemberObject<qorv::EuAiActArticle>;
using OwaspObject = MemberObject<qorv::OwaspAgenticItem>;
using SubjectObject = MemberObject<qorv::SubjectType>;
using VerificationObject = MemberObject<qorv::ReasoningVerificationLevel>;

// These cells are shared by registration, equality and, for three of the classes, the argument
// readers at the end. The class names appear again as literals in the repr callbacks, so renaming
// a class means changing both places.
ClassType action_type_class{"QorvActionType"};
ClassType confidentiality_class{"QorvConfidentialityLevel"};
ClassType outcome_class{"QorvActionOutcome"};
ClassType article_class{"QorvEuAiActArticle"};
ClassType owasp_class{"QorvOwaspAgenticItem"};
ClassType subject_class{"QorvSubjectType"};
ClassType verification_class{"QorvReasoningVerificationLevel"};

// One table row: the static method's Python name, the value it yields and an optional docstring.
// Holding plain pointers to literals keeps the rows usable in constexpr arrays.
template <typename E>
struct Member {
  const char* method;
  E value;
  const char* doc = "";
};

// A final class without constructor, printed under its bare name; == compares
// members of the same class, != negates the interpreter's full ==, no ordering,
// no hash.
template <typename Object>
py::class_<Object> new_class(py::module_ module, ClassType& cell, const char* doc) {
  // Finality matters to member_of as well: it compares the exact type, so an instance of a
  // subclass would be turned away.
  py::class_<Object> cls(module, cell.name(), doc, py::is_final());
  // For the enum classes this compares enumerators; for the outcome class it is ActionOutcome's
  // own operator==.
  define_value_equality(cls, cell, [](const Object& a, const Object& b) { return a.value == b.value; });
  return cls;
}

// Closing step kept in one place, so the seven classes cannot drift apart in the flag they pass.
template <typename Object>
py::object finish_class(py::class_<Object>& cls) {
  return finish_area_class(cls, false);
}

template <typename Object, typename E, std::size_t N>
void add_members(py::class_<Object>& cls, const std::array<Member<E>, N>& members) {
  for (const Member<E>& m : members) {
    // The closure lives as long as the Python method does, so it captures its own copy and not a
    // reference to a local that ends with the loop pass.
    const E value = m.value;
    // Every call builds a new instance: two results of `llm_call()` held side by side are equal
    // under == but are not the same object under `is`.
    cls.def_static(
        m.method, [value] { return Object{value}; }, signature_doc(m.method, "", m.doc).c_str());
  }
}

// __repr__ and, when `str` is given, a __str__ of its own; otherwise str() falls
// back to the repr.
template <typename Object, typename Repr>
void add_repr(py::class_<Object>& cls, Repr repr) {
  cls.def(
      "__repr__", [repr](const Object& self) { return to_py_str(repr(self.value)); },
      signature_doc("__repr__", "self, /").c_str());
}
// Called for the action type, confidentiality and outcome classes only; the other four print their
// repr from str().
template <typename Object, typename Str>
void add_str(py::class_<Object>& cls, Str str) {
  cls.def(
      "__str__", [str](const Object& self) { return to_py_str(str(self.value)); },
      signature_doc("__str__", "self, /").c_str());
}

// The member text comes from the engine's text functions and not from the tables below, so a
// static method and the name in its repr agree only while both are spelled alike.
std::string dotted(std::string_view class_name, std::string_view member) {
  return enum_repr(class_name, member, EnumReprStyle::Dotted);
}

// ---- the classes -------------------------------------------------------------------

constexpr std::array<Member<qorv::TrackedActionType>, 6> kActionTypes{{
    {"llm_call", qorv::TrackedActionType::LlmCall},
    {"tool_call", qorv::TrackedActionType::ToolCall},
    {"data_access", qorv::TrackedActionType::DataAccess},
    {"sub_agent_spawn", qorv::TrackedActionType::SubAgentSpawn},
    {"user_interaction", qorv::TrackedActionType::UserInteraction},
    {"policy_decision", qorv::TrackedActionType::PolicyDecision},
}};

// Row order carries no value, since add_members reads only the name, enumerator and doc of a row.
// It follows the numbering in the class docstring, public(0) to top_secret(4), to keep the two
// easy to compare.
constexpr std::array<Member<qorv::ConfidentialityLevel>, 5> kConfidentialityLevels{{
    {"public", qorv::ConfidentialityLevel::Public},
    {"restricted", qorv::ConfidentialityLevel::Restricted},
    {"confidential", qorv::ConfidentialityLevel::Confidential},
    {"secret", qorv::ConfidentialityLevel::Secret},
    {"top_secret", qorv::ConfidentialityLevel::TopSecret},
}};

// Listed in the class in article-number order; the ordinals follow the engine's order.
constexpr std::array<Member<qorv::EuAiActArticle>, 8> kArticles{{
    {"article6", qorv::EuAiActArticle::Article6},
    {"article9", qorv::EuAiActArticle::Article9},
    {"article11", qorv::EuAiActArticle::Article11},
    {"article13", qorv::EuAiActArticle::Article13},
    {"article14", qorv::EuAiActArticle::Article14},
    {"article15", qorv::EuAiActArticle::Article15},
    {"article52", qorv::EuAiActArticle::Article52},
    {"article69", qorv::EuAiActArticle::Article69},
}};

// The size in the type must equal the number of rows. Too many rows fail to compile, but a size of
// 11 with these ten would compile and add a value-initialised row whose null method name reaches
// def_static.
constexpr std::array<Member<qorv::OwaspAgenticItem>, 10> kOwaspItems{{
    {"excessive_agency", qorv::OwaspAgenticItem::ExcessiveAgency},
    {"prompt_injection", qorv::OwaspAgenticItem::PromptInjection},
    {"insecure_output_handling", qorv::OwaspAgenticItem::InsecureOutputHandling},
    {"tool_misuse", qorv::OwaspAgenticItem::ToolMisuse},
    {"insufficient_access_control", qorv::OwaspAgenticItem::InsufficientAccessControl},
    {"inadequate_logging", qorv::OwaspAgenticItem::InadequateLogging},
    {"data_exfiltration", qorv::OwaspAgenticItem::DataExfiltration},
    {"supply_chain_vulnerability", qorv::OwaspAgenticItem::SupplyChainVulnerability},
    {"model_denial_of_service", qorv::OwaspAgenticItem::ModelDenialOfService},
    {"over_reliance_on_agent", qorv::OwaspAgenticItem::OverRelianceOnAgent},
}};

constexpr std::array<Member<qorv::SubjectType>, 4> kSubjectTypes{{
    {"agent", qorv::SubjectType::Agent},
    {"delegation", qorv::SubjectType::Delegation},
    {"operation", qorv::SubjectType::Operation},
    {"workflow", qorv::SubjectType::Workflow},
}};

// The only table that fills in docstrings; rows of the others fall back to the empty default in
// Member.
constexpr std::array<Member<qorv::ReasoningVerificationLevel>, 3> kVerificationLevels{{
    {"quick", qorv::ReasoningVerificationLevel::Quick, "No reasoning checks."},
    {"standard", qorv::ReasoningVerificationLevel::Standard, "Presence check only."},
    {"full", qorv::ReasoningVerificationLevel::Full, "Full hash and signature verification."},
}};

}  // namespace

// The module is needed only while the cell is empty. Once the type exists, a later call gets that
// same type back, so calling this again defines nothing twice.
py::handle qorv_action_type_type(py::module_ module) {
  return action_type_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_class<ActionTypeObject>(module, action_type_class, "Types of actions tracked by QORV.");
    add_members(cls, kActionTypes);
    add_repr(cls, [](qorv::TrackedActionType t) { return dotted("QorvActionType", qorv::tracked_action_type_text(t)); });
    add_str(cls, [](qorv::TrackedActionType t) { return std::string(qorv::tracked_action_type_text(t)); });
    return finish_class(cls);
  });
}

py::handle qorv_confidentiality_level_type(py::module_ module) {
  return confidentiality_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_class<ConfidentialityObject>(
        module, confidentiality_class,
        "Confidentiality level for reasoning traces.\n"
        "\n"
        "Levels: public(0), restricted(1), confidential(2), secret(3), top_secret(4).");
    add_members(cls, kConfidentialityLevels);
    add_repr(cls, [](qorv::ConfidentialityLevel l) {
      return dotted("QorvConfidentialityLevel", qorv::confidentiality_level_text(l));
    });
    // str() gives the engine's bare text, while the repr above puts the class name with it.
    add_str(cls, [](qorv::ConfidentialityLevel l) { return std::string(qorv::confidentiality_level_text(l)); });
    return finish_class(cls);
  });
}

py::handle qorv_action_outcome_type(py::module_ module) {
  return outcome_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_class<OutcomeObject>(module, outcome_class, "Outcome of an agent action.");
    // Written out by hand because ActionOutcome can carry text along with its kind: failure and
    // partial need an argument, which a table of fixed values cannot express.
    cls.def_static(
        "success", [] { return OutcomeObject{qorv::ActionOutcome::success()}; },
        signature_doc("success", "").c_str());
    cls.def_static(
        "failure",
        [](py::handle reason) {
          // The parameter is a bare handle, so a value that is not a string fails inside
          // argument() and is reported as `reason`. The conversion finishes before an outcome is
          // built.
          return OutcomeObject{qorv::ActionOutcome::failure(argument("reason", [&] { return extract_string(reason); }))};
        },
        py::arg("reason"), signature_doc("failure", "reason").c_str());
    cls.def_static(
        "partial",
        [](py::handle detail) {
          return OutcomeObject{qorv::ActionOutcome::partial(argument("detail", [&] { return extract_string(detail); }))};
        },
        py::arg("detail"), signature_doc("partial", "detail").c_str());
    // Both text forms rest on to_string(), so the repr is the str() text between the class name's
    // parentheses. The value is taken by reference here because, unlike the enums, it may hold a
    // string.
    add_repr(cls, [](const qorv::ActionOutcome& o) { return "QorvActionOutcome(" + o.to_string() + ")"; });
    add_str(cls, [](const qorv::ActionOutcome& o) { return o.to_string(); });
    return finish_class(cls);
  });
}

// The suggestion function depends on this having run: make_qorv_eu_ai_act_article has no module to
// hand over and so cannot create the class itself.
py::handle qorv_eu_ai_act_article_type(py::module_ module) {
  return article_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_class<ArticleObject>(module, article_class, "EU AI Act articles relevant to agentic AI systems.");
    add_members(cls, kArticles);
    add_repr(cls, [](qorv::EuAiActArticle a) { return dotted("QorvEuAiActArticle", qorv::eu_ai_act_article_text(a)); });
    return finish_class(cls);
  });
}

py::handle qorv_owasp_agentic_item_type(py::module_ module) {
  return owasp_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_class<OwaspObject>(module, owasp_class, "OWASP Top 10 risks for agentic AI systems.");
    add_members(cls, kOwaspItems);
    add_repr(cls,
             [](qorv::OwaspAgenticItem i) { return dotted("QorvOwaspAgenticItem", qorv::owasp_agentic_item_text(i)); });
    return finish_class(cls);
  });
}

py::handle qorv_subject_type_type(py::module_ module) {
  return subject_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_class<SubjectObject>(module, subject_class, "Subject type for constraint envelopes.");
    add_members(cls, kSubjectTypes);
    // Subject types take their text from the general enum_name, where the other enum classes use a
    // text function of their own.
    add_repr(cls, [](qorv::SubjectType s) { return dotted("QorvSubjectType", qorv::enum_name(s)); });
    return finish_class(cls);
  });
}

py::handle qorv_reasoning_verification_level_type(py::module_ module) {
  return verification_class.get_or_create([&] {
    DocOptions options;
    auto cls = new_class<VerificationObject>(module, verification_class, "Reasoning trace verification depth.");
    add_members(cls, kVerificationLevels);
    add_repr(cls, [](qorv::ReasoningVerificationLevel l) {
      return dotted("QorvReasoningVerificationLevel", qorv::reasoning_verification_level_text(l));
    });
    return finish_class(cls);
  });
}

namespace {

// Flags are converted one by one in parameter order, so the first bad one is reported and the
// engine is not asked at all. The result keeps the engine's order, and an empty suggestion gives
// an empty list, not None.
py::list suggest_articles(py::handle has_financial, py::handle has_human_oversight, py::handle has_data_access,
                          py::handle has_transparency_log) {
  qorv::ConstraintCoverage coverage;
  coverage.has_financial = argument("has_financial", [&] { return extract_bool(has_financial); });
  coverage.has_human_oversight = argument("has_human_oversight", [&] { return extract_bool(has_human_oversight); });
  coverage.has_data_access = argument("has_data_access", [&] { return extract_bool(has_data_access); });
  coverage.has_transparency_log = argument("has_transparency_log", [&] { return extract_bool(has_transparency_log); });
  const std::vector<qorv::EuAiActArticle> articles = qorv::suggest_eu_ai_act_articles(coverage);
  py::list out(articles.size());
  // Assigning through pybind11's list accessor takes a reference of its own, so the temporary can
  // drop its one normally. This differs from PyList_SET_ITEM, which takes over the caller's
  // reference.
  for (std::size_t i = 0; i < articles.size(); ++i) out[i] = make_qorv_eu_ai_act_article(articles[i]);
  return out;
}

// Cache slot handed to add_cached_function. A raw pointer has no destructor, so nothing tries to
// release a Python object at static teardown, when the interpreter may already be gone.
PyObject* suggest_function = nullptr;

}  // namespace

void add_qorv_suggest_eu_ai_act_articles(py::module_ module) {
  constexpr const char* kName = "qorv_suggest_eu_ai_act_articles";
  DocOptions options;
  // The py::arg entries must follow the parameter order of suggest_articles. All four parameters
  // are plain handles, so a swap would compile and quietly set the wrong flag. The names and
  // defaults are repeated in the signature text and have to change together with it.
  add_cached_function(suggest_function, module, kName, &suggest_articles, py::arg("has_financial") = false,
                      py::arg("has_human_oversight") = false, py::arg("has_data_access") = false,
                      py::arg("has_transparency_log") = false,
                      signature_doc(kName,
                                    "has_financial=False, has_human_oversight=False, has_data_access=False, "
                                    "has_transparency_log=False",
                                    "Suggests EU AI Act articles based on constraint coverage.")
                          .c_str());
}

namespace {

// Returns a reference into the Python object, good only while that object lives; the three callers
// below copy the value out at once. throw_not_instance must not return, since the read after it
// assumes the layout of `Object`.
template <typename Object>
const Object& member_of(py::handle object, ClassType& cell) {
  if (!is_exact(object, cell)) throw_not_instance(object, cell.name());
  // The type is checked: its value is read without pybind11's lookup of the type's record
  // (hot recording paths pass these members on every call). One never initialised takes
  // the cast, which refuses it.
  if (const Object* value = cpp_self<Object>(object.ptr())) return *value;
  return object.cast<const Object&>();
}

}  // namespace

qorv::TrackedActionType qorv_action_type_of(py::handle object) {
  return member_of<ActionTypeObject>(object, action_type_class).value;
}

// Returned by value, so the outcome and any text in it outlive the Python argument it came from.
qorv::ActionOutcome qorv_action_outcome_of(py::handle object) {
  return member_of<OutcomeObject>(object, outcome_class).value;
}

qorv::ConfidentialityLevel qorv_confidentiality_level_of(py::handle object) {
  return member_of<ConfidentialityObject>(object, confidentiality_class).value;
}

py::object make_qorv_eu_ai_act_article(qorv::EuAiActArticle article) {
  (void)article_class.get();  // the type must exist before its first instance
  // pybind11 finds the Python class through the C++ type ArticleObject and moves the temporary
  // into a new instance that Python owns. With no class registered for that type, the cast would
  // raise.
  return py::cast(ArticleObject{article});
}

}  // namespace rudivir::python
