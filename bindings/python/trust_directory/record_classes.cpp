// Read-only Python views of stored trust-directory records: decisions, milestones,
// anchors, the manifest, the three kinds of mirror record, their aggregate and the
// competency map. Each object owns a copy of the record it was made from.
#include "trust_directory/record_classes.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/timestamp.h"
#include "toolkit/binding.h"
#include "trust_directory/binding_common.h"
#include "trust_directory/audit_report.h"
#include "trust_directory/dimension_convert.h"
#include "trust_directory/mirror.h"
#include "trust_directory/record_views.h"
#include "trust_directory/records.h"

namespace rudivir::python {
namespace {

namespace td = rudivir::trust_directory;
using namespace trust_dir_binding;

// Each alias below is a distinct C++ type, and pybind11 binds one Python class to one C++ type, so
// no two records may share an alias. The record sits in the view's value member, which is where
// the getters below read from.
template <class T>
using View = RecordView<T>;

using DecisionView = View<td::DecisionRecord>;
using MilestoneView = View<td::MilestoneRecord>;
using AnchorView = View<td::AnchorRecord>;
using ManifestView = View<td::ProjectManifest>;
using ExecutionView = View<td::ExecutionRecord>;
using EscalationView = View<td::EscalationRecord>;
using InterventionView = View<td::InterventionRecord>;
using MirrorRecordsView = View<td::MirrorRecords>;
using CompetencyMapView = View<td::CompetencyMap>;

// These class objects are shared state for the whole file. Each *_type function fills one through
// get_or_create, and the mirror aggregate also passes the execution, escalation and intervention
// ones to views(). pybind11 refuses to register the same C++ type twice, so a class should be
// built only inside its get_or_create builder.
ClassType decision_class{"DecisionRecord"};
ClassType milestone_class{"MilestoneRecord"};
ClassType anchor_class{"AnchorRecord"};
ClassType manifest_class{"ProjectManifest"};
ClassType execution_class{"TrustExecutionRecord"};
ClassType escalation_class{"EscalationRecord"};
ClassType intervention_class{"InterventionRecord"};
ClassType mirror_records_class{"MirrorRecords"};
ClassType competency_map_class{"CompetencyMap"};

// A stored name as its JSON string without the quotation marks at its ends, so a
// custom decision type a\b reads a\\b.
std::string serialized_name(std::string_view text) {
  // The writer's output has to begin and end with a quotation mark, because the last line drops
  // exactly one character from each end. For a"b the quoted form is "a\"b" and the result is a\"b.
  // An empty name gives just the two marks, so substr(1, 0) returns an empty string.
  std::string quoted;
  core::write_json_string(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

// Both the competency_category getters and the keys of the distribution go through this function,
// so a category is spelled the same way on a single record and in the map.
std::string competency_name(td::CompetencyCategory c) { return std::string(core::enum_name(c)); }

// Starts a Python class with the settings common to all views. py::is_final makes Python reject
// subclasses. The docstring is a temporary that lives until the end of the full expression, which
// is long enough because pybind11 copies the text while it creates the type.
template <class T>
py::class_<T> view_class(py::module_ module, const char* name, const char* doc) {
  return py::class_<T>(module, name, signature_doc(name, "", doc).c_str(), py::is_final());
}

// Turns a vector of records into a new Python list of views. The type is requested first because
// py::cast fails for a C++ type that pybind11 doesn't know yet, and this happens even when the
// vector is empty. Each record is copied into its own V, and the unique_ptr hands that object to
// Python; it matches pybind11's default holder, which view_class leaves in place.
template <class V, class Record>
py::list views(const std::vector<Record>& records, ClassType& type) {
  (void)type.get();
  // A list created with a size starts with unset slots, so the loop has to fill every index before
  // the list is returned. Three records give three slots, filled at 0, 1 and 2.
  py::list out(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) out[i] = py::cast(std::make_unique<V>(V{records[i]}));
  return out;
}

// Builds a fresh dict on each call, so changes made by the Python caller never reach the map. Keys
// are inserted in the iteration order of counts, and a category with no entry there gets no key at
// all, so a lookup by name can miss.
py::dict distribution_dict(const td::CompetencyMap& map) {
  py::dict out;
  for (const auto& [category, count] : map.counts) out[to_py_str(competency_name(category))] = py::int_(count);
  return out;
}

}  // namespace

// The builder lambda captures module by reference, which is sound only while this call is running;
// the getters capture nothing and can therefore outlive it.
py::handle decision_record_type(py::module_ module) {
  return decision_class.get_or_create([&] {
    auto cls = view_class<DecisionView>(module, "DecisionRecord", "A recorded decision with rationale and classification.");
    using V = DecisionView;
    // The lambda's deduced return type is a value, so Python receives its own string and can't
    // modify the record through it. The same holds for the plain getters in the other classes.
    cls.def_property_readonly("id", [](const V& s) { return s.value.id; }, "Auto-generated decision ID.");
    cls.def_property_readonly("decision", [](const V& s) { return s.value.decision; }, "The decision that was made.");
    cls.def_property_readonly("rationale", [](const V& s) { return s.value.rationale; }, "Rationale for the decision.");
    // Uses the JSON-escaped form of the type, unlike the decision and rationale texts, which are
    // returned as stored. A comparison in Python has to use the escaped spelling.
    cls.def_property_readonly(
        "decision_type", [](const V& s) { return serialized_name(s.value.decision_type); },
        "Classification of the decision.");
    // The test is for presence and not for a nonzero number, so a stored 0.0 comes back as 0.0 and
    // only a missing confidence becomes None. The float is wrapped in py::object to give both arms
    // of the conditional a common type.
    cls.def_property_readonly(
        "confidence",
        [](const V& s) -> py::object { return s.value.confidence ? py::object(py::float_(*s.value.confidence)) : py::none(); },
        "Confidence level (0.0 to 1.0).");
    cls.def_property_readonly(
        "alternatives", [](const V& s) { return text_list_to_py(s.value.alternatives); }, "Alternative options considered.");
    cls.def_property_readonly("risks", [](const V& s) { return text_list_to_py(s.value.risks); }, "Known risks.");
    cls.def_property_readonly(
        "related_decisions", [](const V& s) { return text_list_to_py(s.value.related_decisions); },
        "IDs of related decisions.");
    cls.def_property_readonly(
        "evidence", [](const V& s) { return text_list_to_py(s.value.evidence); }, "Supporting evidence references.");
    cls.def_property_readonly(
        "created_at", [](const V& s) { return time_text(s.value.created_at); },
        "When the decision was recorded (ISO 8601).");
    cls.def_property_readonly(
        "review_requirement", [](const V& s) { return std::string(core::enum_name(s.value.review_requirement)); },
        "Level of review required.");
    // A method and not a property, since the hash is requested from the record again on each call.
    // It covers the copy held by this object, so it doesn't follow later changes to the stored
    // record.
    cls.def(
        "content_hash", [](const V& s) { return s.value.content_hash(); },
        signature_doc("content_hash", "self", "SHA-256 of the record's canonical content.").c_str());
    // Meant for display: id and decision are inserted as stored, so a quotation mark inside them
    // appears unescaped, while the type uses the same escaped form as the decision_type property.
    cls.def("__repr__", [](const V& s) {
      return "DecisionRecord(id='" + s.value.id + "', type='" + serialized_name(s.value.decision_type) +
             "', decision='" + s.value.decision + "')";
    });
    // Finishing comes after all the definitions because its result ends the builder and is what
    // get_or_create receives.
    return finish_class(cls, false);
  });
}

py::handle milestone_record_type(py::module_ module) {
  return milestone_class.get_or_create([&] {
    auto cls = view_class<MilestoneView>(module, "MilestoneRecord", "A recorded milestone (version checkpoint).");
    using V = MilestoneView;
    cls.def_property_readonly("id", [](const V& s) { return s.value.id; });
    cls.def_property_readonly("version", [](const V& s) { return s.value.version; });
    cls.def_property_readonly("description", [](const V& s) { return s.value.description; });
    // The path and the hash are separate optional fields, and each is converted without looking at
    // the other, so callers should test them individually.
    cls.def_property_readonly("file_path", [](const V& s) { return optional_py(s.value.file_path); });
    cls.def_property_readonly("file_hash", [](const V& s) { return optional_py(s.value.file_hash); });
    cls.def_property_readonly("created_at", [](const V& s) { return time_text(s.value.created_at); });
    cls.def(
        "content_hash", [](const V& s) { return s.value.content_hash(); },
        signature_doc("content_hash", "self", "SHA-256 of the record's canonical content.").c_str());
    cls.def("__repr__", [](const V& s) {
      return "MilestoneRecord(id='" + s.value.id + "', version='" + s.value.version + "', desc='" +
             s.value.description + "')";
    });
    return finish_class(cls, false);
  });
}

// These views are reached in two ways: through this class and as the elements that the executions
// property of the aggregate creates with views().
py::handle execution_record_type(py::module_ module) {
  return execution_class.get_or_create([&] {
    auto cls = view_class<ExecutionView>(module, "TrustExecutionRecord",
                                         "A mirror record for a human execution event in the trust directory.");
    using V = ExecutionView;
    cls.def_property_readonly("id", [](const V& s) { return s.value.id; });
    cls.def_property_readonly("action", [](const V& s) { return s.value.action; });
    cls.def_property_readonly("outcome", [](const V& s) { return s.value.outcome; });
    cls.def_property_readonly("competency_category",
                              [](const V& s) { return competency_name(s.value.competency_category); });
    cls.def_property_readonly("notes", [](const V& s) { return optional_py(s.value.notes); });
    cls.def_property_readonly("created_at", [](const V& s) { return time_text(s.value.created_at); });
    cls.def(
        "content_hash", [](const V& s) { return s.value.content_hash(); },
        signature_doc("content_hash", "self", "SHA-256 of the record's canonical content.").c_str());
    // The text starts with ExecutionRecord, while the class is registered in Python as
    // TrustExecutionRecord. Code that needs the type should use the class and not this prefix.
    cls.def("__repr__", [](const V& s) {
      return "ExecutionRecord(id='" + s.value.id + "', action='" + s.value.action + "', competency='" +
             competency_name(s.value.competency_category) + "')";
    });
    return finish_class(cls, false);
  });
}

py::handle escalation_record_type(py::module_ module) {
  return escalation_class.get_or_create([&] {
    auto cls = view_class<EscalationView>(module, "EscalationRecord", "A mirror record for an escalation event.");
    using V = EscalationView;
    cls.def_property_readonly("id", [](const V& s) { return s.value.id; });
    cls.def_property_readonly("reason", [](const V& s) { return s.value.reason; });
    // Goes through optional_py because an escalation can be stored without a resolution; reason
    // and escalated_to are plain fields and are always present.
    cls.def_property_readonly("resolution", [](const V& s) { return optional_py(s.value.resolution); });
    cls.def_property_readonly("escalated_to", [](const V& s) { return s.value.escalated_to; });
    cls.def_property_readonly("created_at", [](const V& s) { return time_text(s.value.created_at); });
    cls.def(
        "content_hash", [](const V& s) { return s.value.content_hash(); },
        signature_doc("content_hash", "self", "SHA-256 of the record's canonical content.").c_str());
    cls.def("__repr__", [](const V& s) {
      return "EscalationRecord(id='" + s.value.id + "', reason='" + s.value.reason + "', escalated_to='" +
             s.value.escalated_to + "')";
    });
    return finish_class(cls, false);
  });
}

py::handle intervention_record_type(py::module_ module) {
  return intervention_class.get_or_create([&] {
    auto cls = view_class<InterventionView>(module, "InterventionRecord", "A mirror record for a human intervention.");
    using V = InterventionView;
    cls.def_property_readonly("id", [](const V& s) { return s.value.id; });
    cls.def_property_readonly("action_taken", [](const V& s) { return s.value.action_taken; });
    cls.def_property_readonly("context", [](const V& s) { return s.value.context; });
    cls.def_property_readonly("outcome", [](const V& s) { return optional_py(s.value.outcome); });
    cls.def_property_readonly("competency_category",
                              [](const V& s) { return competency_name(s.value.competency_category); });
    cls.def_property_readonly("created_at", [](const V& s) { return time_text(s.value.created_at); });
    cls.def(
        "content_hash", [](const V& s) { return s.value.content_hash(); },
        signature_doc("content_hash", "self", "SHA-256 of the record's canonical content.").c_str());
    // The label action shows the action_taken field. Context and outcome are left out, so two
    // different interventions can differ in more than this text shows.
    cls.def("__repr__", [](const V& s) {
      return "InterventionRecord(id='" + s.value.id + "', action='" + s.value.action_taken + "', competency='" +
             competency_name(s.value.competency_category) + "')";
    });
    return finish_class(cls, false);
  });
}

// The record_hash and signature getters hand out the stored text; reading them recomputes and
// checks nothing. This class also offers no content_hash of its own, unlike the record classes
// above.
py::handle anchor_record_type(py::module_ module) {
  return anchor_class.get_or_create([&] {
    auto cls = view_class<AnchorView>(module, "AnchorRecord",
                                      "An audit anchor -- a signed checkpoint in the trust chain.");
    using V = AnchorView;
    cls.def_property_readonly("anchor_id", [](const V& s) { return s.value.anchor_id; }, "Unique anchor ID.");
    cls.def_property_readonly(
        "anchor_type", [](const V& s) { return s.value.anchor_type; },
        "Type of operation (\"decision\", \"milestone\", etc.).");
    cls.def_property_readonly(
        "parent_anchor_id", [](const V& s) { return optional_py(s.value.parent_anchor_id); },
        "ID of the parent anchor, if any.");
    cls.def_property_readonly("record_id", [](const V& s) { return s.value.record_id; }, "ID of the associated record.");
    cls.def_property_readonly(
        "record_hash", [](const V& s) { return s.value.record_hash; }, "SHA-256 content hash of the associated record.");
    cls.def_property_readonly(
        "signature", [](const V& s) { return s.value.signature; },
        "Hex-encoded Ed25519 signature over the record hash.");
    cls.def_property_readonly(
        "created_at", [](const V& s) { return time_text(s.value.created_at); },
        "When this anchor was created (ISO 8601).");
    cls.def("__repr__", [](const V& s) {
      return "AnchorRecord(id='" + s.value.anchor_id + "', type='" + s.value.anchor_type + "', record_id='" +
             s.value.record_id + "')";
    });
    return finish_class(cls, false);
  });
}

// A manifest object is a snapshot. Its counts are the numbers stored in the copied manifest, not a
// tally of records made on access, so an object already held keeps its old values after more
// decisions are recorded.
py::handle project_manifest_type(py::module_ module) {
  return manifest_class.get_or_create([&] {
    auto cls = view_class<ManifestView>(module, "ProjectManifest", "Central bookkeeping structure for a trust project.");
    using V = ManifestView;
    cls.def_property_readonly("project_name", [](const V& s) { return s.value.project_name; }, "Project name.");
    cls.def_property_readonly("author", [](const V& s) { return s.value.author; }, "Project author.");
    cls.def_property_readonly(
        "created_at", [](const V& s) { return time_text(s.value.created_at); },
        "When the project was created (ISO 8601).");
    cls.def_property_readonly(
        "updated_at", [](const V& s) { return time_text(s.value.updated_at); },
        "When the manifest was last updated (ISO 8601).");
    cls.def_property_readonly("version", [](const V& s) { return s.value.version; }, "Current project version string.");
    cls.def_property_readonly(
        "decision_count", [](const V& s) { return s.value.decision_count; }, "Number of decisions recorded.");
    cls.def_property_readonly(
        "milestone_count", [](const V& s) { return s.value.milestone_count; }, "Number of milestones recorded.");
    cls.def_property_readonly(
        "anchor_count", [](const V& s) { return s.value.anchor_count; }, "Number of anchors recorded.");
    cls.def_property_readonly(
        "last_anchor_id", [](const V& s) { return optional_py(s.value.last_anchor_id); },
        "ID of the last anchor, if any.");
    cls.def_property_readonly(
        "trust_posture", [](const V& s) { return optional_py(s.value.trust_posture); },
        "Current trust posture name, if set.");
    // A manifest named demo by author ops with 2 decisions, 1 milestone and 3 anchors reads
    // ProjectManifest(name='demo', author='ops', decisions=2, milestones=1, anchors=3).
    cls.def("__repr__", [](const V& s) {
      const auto& m = s.value;
      return "ProjectManifest(name='" + m.project_name + "', author='" + m.author +
             "', decisions=" + std::to_string(m.decision_count) + ", milestones=" + std::to_string(m.milestone_count) +
             ", anchors=" + std::to_string(m.anchor_count) + ")";
    });
    return finish_class(cls, false);
  });
}

py::handle mirror_records_type(py::module_ module) {
  return mirror_records_class.get_or_create([&] {
    auto cls = view_class<MirrorRecordsView>(module, "MirrorRecords",
                                             "Aggregated mirror records from all three categories.");
    using V = MirrorRecordsView;
    // Every access copies all the execution records into a new list, so two reads give different
    // objects and appending to one list leaves the aggregate unchanged. Python code that loops by
    // index should keep the list in a variable. The next two properties work the same way.
    cls.def_property_readonly(
        "executions", [](const V& s) { return views<ExecutionView>(s.value.executions, execution_class); },
        "Execution records.");
    cls.def_property_readonly(
        "escalations", [](const V& s) { return views<EscalationView>(s.value.escalations, escalation_class); },
        "Escalation records.");
    cls.def_property_readonly(
        "interventions",
        [](const V& s) { return views<InterventionView>(s.value.interventions, intervention_class); },
        "Intervention records.");
    // Adds the three vector sizes without building any Python list, so it costs far less than
    // taking len() of the three properties. Two executions, one escalation and no interventions
    // give 3.
    cls.def_property_readonly(
        "total",
        [](const V& s) {
          return s.value.executions.size() + s.value.escalations.size() + s.value.interventions.size();
        },
        "Total number of records.");
    cls.def("__repr__", [](const V& s) {
      return "MirrorRecords(executions=" + std::to_string(s.value.executions.size()) +
             ", escalations=" + std::to_string(s.value.escalations.size()) +
             ", interventions=" + std::to_string(s.value.interventions.size()) + ")";
    });
    return finish_class(cls, false);
  });
}

py::handle competency_map_type(py::module_ module) {
  return competency_map_class.get_or_create([&] {
    auto cls = view_class<CompetencyMapView>(module, "CompetencyMap",
                                             "Distribution of human competency categories across mirror records.");
    using V = CompetencyMapView;
    cls.def_property_readonly("total_records", [](const V& s) { return s.value.total_records; },
                              "Total number of records.");
    // The two returns have different types, None and str, so the lambda must name py::object as
    // its return type; deduction would not compile.
    cls.def_property_readonly(
        "dominant_category",
        [](const V& s) -> py::object {
          if (!s.value.dominant) return py::none();
          return to_py_str(competency_name(*s.value.dominant));
        },
        "The category with the strictly highest count, or None.");
    // Returns the rate unrounded, whereas the repr below shows two decimals.
    cls.def_property_readonly(
        "ai_autonomy_rate", [](const V& s) { return s.value.autonomy_rate; },
        "Ratio of autonomous (execution) records to total records.");
    // Holds categories only. The total is left to total_records here, while competency_map_dict
    // puts it in the same dict.
    cls.def(
        "distribution", [](const V& s) { return distribution_dict(s.value); },
        signature_doc("distribution", "self", "Records per competency category.").c_str());
    cls.def(
        "to_markdown", [](const V& s) { return td::competency_markdown(s.value); },
        signature_doc("to_markdown", "self", "The distribution as a Markdown section.").c_str());
    // A present category is printed as Some("name") and a missing one as None, so the text is not
    // a Python expression.
    cls.def("__repr__", [](const V& s) {
      // snprintf is used because std::to_string would print six decimals. A rate of two thirds
      // becomes 0.67, and the size argument keeps the write inside the buffer, with a terminating
      // zero even if the text were cut.
      char rate[64];
      std::snprintf(rate, sizeof rate, "%.2f", s.value.autonomy_rate);
      std::string dominant = s.value.dominant ? "Some(\"" + competency_name(*s.value.dominant) + "\")" : "None";
      return "CompetencyMap(total=" + std::to_string(s.value.total_records) + ", dominant=" + dominant +
             ", autonomy_rate=" + rate + ")";
    });
    return finish_class(cls, false);
  });
}

// Gives the map as one flat dict. The total is set after the categories, so it comes last, and it
// would replace a category of the same name. Counts of 2 and 1 with a total of 3 produce two
// category keys followed by total_records: 3. Code that sums the values must skip that key.
py::dict competency_map_dict(const td::CompetencyMap& map) {
  py::dict out = distribution_dict(map);
  out["total_records"] = py::int_(map.total_records);
  return out;
}

}  // namespace rudivir::python
