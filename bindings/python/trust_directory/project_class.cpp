// TrustProject: creation and loading release the interpreter lock; writes keep it
// (the project lock waits at most 10 seconds) and run under the object's mutex.
#include "trust_directory/project_class.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/record.h"
#include "core/unicode_case.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "trust_directory/binding_common.h"
#include "trust_directory/envelope_class.h"
#include "trust_directory/audit_report.h"
#include "trust_directory/bundle.h"
#include "trust_directory/delegates.h"
#include "trust_directory/maintenance.h"
#include "trust_directory/mirror.h"
#include "trust_directory/shadow_classes.h"
#include "trust_directory/project.h"

namespace rudivir::python {
namespace {

namespace td = rudivir::trust_directory;
using trust_dir_binding::lossy_text;

// Exposes a trust project, its reports and bundles, and its maintenance functions to Python.
// Static factories build an engine project and wrap() puts it in a holder with its mutex; methods
// convert their arguments, call hold(), use the project, and let take() turn an engine error into
// a RuntimeError. hold() gives up the interpreter lock while it waits and returns with both locks
// held. Some calls then release the interpreter lock again but keep the mutex, which cannot
// deadlock as long as waiters go through hold(). Reports and bundles are wrapped as values of
// their own.
struct ProjectHolder {
  std::mutex mutex;
  td::TrustProject project;
  explicit ProjectHolder(td::TrustProject p) : project(std::move(p)) {}
};

// The mutex makes a holder immovable, so the Python object keeps a pointer to it. Threads that
// share the Python object meet the same mutex through this pointer.
struct TrustProjectObject {
  std::shared_ptr<ProjectHolder> holder;
};

// Owns a copy of one issue, so it outlives the report it was read from.
struct VerificationIssueObject {
  td::VerificationIssue value;
};

// Owns the finished result of one verify() call; later changes to the project do not show in it.
struct VerificationReportObject {
  td::VerificationReport value;
};

// Owns the result of one repair() call, whether or not that was a dry run.
struct RepairReportObject {
  td::RepairReport value;
};

// Slots for the Python classes, used by the get_or_create calls further down. Functions that wrap
// a result call get() on the matching slot first, because pybind11 can cast only a type that is
// already registered.
ClassType trust_project_class{"TrustProject"};
ClassType verification_report_class{"VerificationReport"};
ClassType verification_issue_class{"VerificationIssue"};
ClassType repair_report_class{"RepairReport"};
ClassType verification_bundle_class{"VerificationBundle"};

// Owns the exported bundle. It keeps no link to the project, so its methods need no project mutex.
struct VerificationBundleObject {
  td::VerificationBundle value;
};

// The cached function object for generate_audit_report, in the same role as g_migrate_project_fn
// below.
PyObject* g_audit_report_fn = nullptr;

// The project behind an argument named `name`, or TypeError with the argument note.
ProjectHolder& project_argument(const char* name, py::handle object) {
  // The type check comes first because the cast relies on it. The returned reference borrows from
  // the Python object, which must stay alive while the reference is used; the argument of the
  // running call sees to that.
  argument(name, [&] { check_instance(object, trust_project_class.get(), "TrustProject"); });
  return *object.cast<TrustProjectObject&>().holder;
}

// Only the exact level names select a level; anything else, including the
// lower-case default "public", means Public.
td::ConfidentialityLevel bundle_level(const std::string& text) {
  // The text is put between quotes to form a JSON string and read with the engine's own enum
  // reader, so Secret is read as "Secret". A failed read is not an error here but selects the
  // fallback.
  auto parsed = core::record_from_json<td::ConfidentialityLevel>("\"" + text + "\"");
  return parsed ? *parsed : td::ConfidentialityLevel::Public;
}

// Shared by create and from_json, so both hand out the same kind of object.
py::object make_bundle(td::VerificationBundle bundle) {
  (void)verification_bundle_class.get();
  return py::cast(std::make_unique<VerificationBundleObject>(VerificationBundleObject{std::move(bundle)}));
}

// Needs the interpreter lock, so engine calls that run without it store their error and it is
// raised after the lock is back.
[[noreturn]] void raise(const td::TrustDirError& error) { throw_python(PyExc_RuntimeError, error.to_string()); }

// Unwraps an engine result: the value is moved out, or the error is raised. Callers that hold the
// project mutex can use it directly, because the exception unwinds through their lock and frees
// it.
template <class T>
T take(std::expected<T, td::TrustDirError>&& result) {
  if (!result) raise(result.error());
  // With T as void there is nothing to move, so the return is compiled out and the call serves as
  // a plain success check.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The project's mutex is waited for without the interpreter lock: the thread that
// holds it may need the interpreter lock before it lets go.
std::unique_lock<std::mutex> hold(ProjectHolder& holder) {
  // Created unlocked on purpose: locking in the constructor would wait for the mutex with the
  // interpreter lock still held.
  std::unique_lock<std::mutex> lock(holder.mutex, std::defer_lock);
  // Destroyed on return, which takes the interpreter lock back while the mutex is already held.
  // That wait ends because a thread that wants this mutex lets go of the interpreter lock before
  // it blocks.
  py::gil_scoped_release unlocked;
  lock.lock();
  return lock;
}

// Common end of create and load: gives an engine project its mutex and hands it to Python. Needs
// the interpreter lock.
py::object wrap(td::TrustProject project) {
  (void)trust_project_class.get();
  auto object = std::make_unique<TrustProjectObject>();
  // The holder is built in place on the heap, since its mutex could not be moved there later.
  object->holder = std::make_shared<ProjectHolder>(std::move(project));
  return py::cast(std::move(object));
}

// The text as the content of a JSON string (escapes decoded), or unchanged when it
// does not read as one.
std::string json_string_content(const std::string& text) {
  // A text holding a backslash followed by t comes back with a real tab in that place, and plain
  // text such as standard comes back the same. Text that cannot stand between quotes as JSON takes
  // the fallback below, so the caller sees no error.
  auto value = core::read_json_value("\"" + text + "\"");
  if (value && value->is_string()) return std::string(*value->as_str());
  return text;
}

td::ReviewRequirement review_requirement(const std::string& text) {
  // Escapes are decoded first and the result is encoded again, so the enum reader is given one
  // well-formed JSON string whatever characters the text contains.
  auto parsed = core::record_from_json<td::ReviewRequirement>(core::to_json(core::Value(std::string_view(
      json_string_content(text)))));
  // Unlike bundle_level, an unknown name is refused here, with the reader's own message.
  if (!parsed) throw_python(PyExc_ValueError, parsed.error().to_string());
  return *parsed;
}

td::ConfidentialityLevel confidentiality(const std::string& text) {
  // Letter case is ignored by lowering both sides, so the default "public" matches the level named
  // Public. The names come from the enum's own table, so a level added there is accepted here
  // without a change.
  for (const auto& [level, name] : core::EnumTraits<td::ConfidentialityLevel>::variants) {
    if (core::ascii_to_lower(name) == core::ascii_to_lower(text) && text.size() == name.size()) return level;
  }
  // Reached when no name matched. The parse is made for its error message alone; this function
  // throws from here on even if the parse succeeds.
  auto parsed = core::record_from_json<td::ConfidentialityLevel>(core::to_json(core::Value(std::string_view(text))));
  throw_python(PyExc_ValueError, parsed ? std::string("unknown confidentiality level") : parsed.error().to_string());
}

// None and an empty sequence both give an empty list, so the record does not tell the two apart.
std::vector<std::string> optional_list(const char* name, py::handle value) {
  if (value.is_none()) return {};
  return argument(name, [&] { return extract_str_sequence(value); });
}

// Accepts the names in any letter case. The error message quotes the text as the caller wrote it,
// not the lowered form.
td::TrustLevel trust_level(const std::string& text) {
  const std::string lower = core::ascii_to_lower(text);
  static constexpr std::string_view names[] = {"untrusted", "restricted", "supervised", "autonomous", "full"};
  // The position in names is the numeric value of the level: "Supervised" is lowered, found at
  // index 2 and cast to the level with value 2. The array must therefore stay in the enum's order,
  // and the bound of 5 must match its length.
  for (std::size_t i = 0; i < 5; ++i) {
    if (lower == names[i]) return static_cast<td::TrustLevel>(i);
  }
  throw_python(PyExc_ValueError, "invalid trust level: '" + text +
                                     "'; expected one of: untrusted, restricted, supervised, autonomous, full");
}

// Both branches are py::object because the conditional operator needs one common type.
py::object optional_text(const std::optional<std::string>& v) { return v ? py::object(py::str(*v)) : py::none(); }

void define_project(py::class_<TrustProjectObject>& cls) {
  cls.def_static(
      "create",
      [](py::handle trust_dir, py::handle name, py::handle author, py::handle envelope) {
        std::string dir = argument("trust_dir", [&] { return extract_string(trust_dir); });
        std::string project_name = argument("name", [&] { return extract_string(name); });
        std::string project_author = argument("author", [&] { return extract_string(author); });
        std::optional<td::ConstraintEnvelope> env;
        if (!envelope.is_none()) {
          auto& object = envelope_argument("envelope", envelope);
          // The shared borrow lasts just for the copy. After this block the engine works on env,
          // so the Python envelope is free again while the project is being created.
          SharedBorrow borrow(object.borrow);
          env = object.value;
        }
        // Holds a placeholder error until the unlocked block assigns the outcome, which is
        // examined after the interpreter lock is back.
        std::expected<td::TrustProject, td::TrustDirError> result = std::unexpected(td::TrustDirError{});
        {
          // The arguments are plain C++ values by now, so nothing in this block touches a Python
          // object. No mutex is needed, as the project is not yet shared.
          py::gil_scoped_release unlocked;
          result = td::TrustProject::create(dir, project_name, project_author, env);
        }
        return wrap(take(std::move(result)));
      },
      py::arg("trust_dir"), py::arg("name"), py::arg("author"), py::arg("envelope") = py::none(),
      signature_doc("create", "trust_dir, name, author, envelope=None",
                    "Create a trust project directory with fresh operational and authority keys.")
          .c_str());
  cls.def_static(
      "load",
      [](py::handle trust_dir) {
        std::string dir = argument("trust_dir", [&] { return extract_string(trust_dir); });
        std::expected<td::TrustProject, td::TrustDirError> result = std::unexpected(td::TrustDirError{});
        {
          py::gil_scoped_release unlocked;
          std::filesystem::path path = dir;
          bool inside = true;
          // A process-wide trust root is optional. Without one the path is used as given; with one
          // the path must pass the root's check first.
          if (const td::TrustRoot* root = td::process_trust_root()) {
            auto checked = root->check(path, td::RootMode::Subtree);
            inside = checked.has_value();
            if (inside) {
              // From here the path the check returned is used in place of the caller's text, so
              // the directory that is opened is the one that was checked.
              path = *checked;
            } else {
              // The error is stored, not raised, because the interpreter lock is released here.
              // With inside now false, the load below is skipped and take() raises this error.
              result = std::unexpected(std::move(checked.error()));
            }
          }
          // The key source for the authority key is built from the environment at the time of this
          // call.
          if (inside) result = td::TrustProject::load(path, td::AuthorityKeySource::from_env(td::kAuthorityPubkeyEnv));
        }
        return wrap(take(std::move(result)));
      },
      py::arg("trust_dir"),
      signature_doc("load", "trust_dir", "Open an existing trust project; writes need an operational key bound.")
          .c_str());
  cls.def(
      "set_operational_key_hex",
      [](TrustProjectObject& self, py::handle hex_key) {
        std::string text = argument("hex_key", [&] { return extract_string(hex_key); });
        auto lock = hold(*self.holder);
        // The trust root is passed along as a pointer that may be null when the process has none.
        // The result carries no value, so take() only raises on failure.
        take(self.holder->project.set_operational_key_hex(text, td::process_trust_root()));
      },
      py::arg("hex_key"), signature_doc("set_operational_key_hex", "self, hex_key", "Bind the operational key.").c_str());
  cls.def(
      "resolve_operational_key_from_env",
      [](TrustProjectObject& self) {
        auto lock = hold(*self.holder);
        return take(self.holder->project.resolve_operational_key_from_env(td::process_trust_root()));
      },
      signature_doc("resolve_operational_key_from_env", "self",
                    "Bind the operational key from TRUSTDIR_OPERATIONAL_KEY or TRUSTDIR_OPERATIONAL_KEY_FILE.")
          .c_str());
  cls.def(
      "export_operational_key_hex",
      [](TrustProjectObject& self) {
        auto lock = hold(*self.holder);
        return optional_text(self.holder->project.export_operational_key_hex());
      },
      signature_doc("export_operational_key_hex", "self", "The operational key minted by create(), else None.").c_str());
  cls.def(
      "legacy_operational_key_path",
      [](TrustProjectObject& self) -> py::object {
        auto lock = hold(*self.holder);
        auto path = self.holder->project.legacy_operational_key_path();
        // The conditional separates a missing path from an existing one; a missing path is None
        // and not an empty string.
        return path ? py::object(py::str(path->string())) : py::none();
      },
      signature_doc("legacy_operational_key_path", "self", "The path of a legacy keys/private.key, else None.").c_str());
  cls.def(
      "record_decision",
      [](TrustProjectObject& self, py::handle decision, py::handle rationale, py::handle decision_type,
         py::handle confidence, py::handle alternatives, py::handle risks, py::handle related_decisions,
         py::handle evidence, py::handle review, py::handle conf) {
        // The whole record is built before hold() is called. Reading the sequences can run Python
        // code, and that code could itself use this project, which would block forever if this
        // thread already held the mutex.
        td::DecisionRecord d;
        d.decision = argument("decision", [&] { return extract_string(decision); });
        d.rationale = argument("rationale", [&] { return extract_string(rationale); });
        d.decision_type = json_string_content(argument("decision_type", [&] { return extract_string(decision_type); }));
        // None leaves the record's default confidence in place; it is not turned into 0.
        if (!confidence.is_none()) d.confidence = argument("confidence", [&] { return extract_f64(confidence); });
        d.alternatives = optional_list("alternatives", alternatives);
        d.risks = optional_list("risks", risks);
        d.related_decisions = optional_list("related_decisions", related_decisions);
        d.evidence = optional_list("evidence", evidence);
        d.review_requirement = review_requirement(argument("review_requirement", [&] { return extract_string(review); }));
        d.confidentiality = confidentiality(argument("confidentiality", [&] { return extract_string(conf); }));
        // The time is taken after the arguments are converted and before the wait for the mutex,
        // so it marks when the call was made and not when the record was written.
        d.created_at = core::Timestamp::now();
        // Called last, once the fields and the creation time are set, so that create() receives
        // the complete record.
        d = td::DecisionRecord::create(std::move(d));
        // The lock lasts until the lambda returns, so it covers the whole write. hold() has taken
        // the interpreter lock back by then, and the write keeps it.
        auto lock = hold(*self.holder);
        return take(self.holder->project.record_decision(d));
      },
      py::arg("decision"), py::arg("rationale"), py::arg("decision_type"), py::arg("confidence") = py::none(),
      py::arg("alternatives") = py::none(), py::arg("risks") = py::none(), py::arg("related_decisions") = py::none(),
      py::arg("evidence") = py::none(), py::arg("review_requirement") = "standard",
      py::arg("confidentiality") = "public",
      signature_doc("record_decision",
                    "self, decision, rationale, decision_type, confidence=None, alternatives=None, risks=None, "
                    "related_decisions=None, evidence=None, review_requirement='standard', confidentiality='public'",
                    "Record a decision with a signed anchor; returns the anchor id.")
          .c_str());
  cls.def(
      "record_milestone",
      [](TrustProjectObject& self, py::handle version, py::handle description, py::handle file_path) {
        std::string v = argument("version", [&] { return extract_string(version); });
        std::string desc = argument("description", [&] { return extract_string(description); });
        std::optional<std::string> path;
        // None leaves the path unset, so the engine can tell a milestone without a file from one
        // with an empty path.
        if (!file_path.is_none()) path = argument("file_path", [&] { return extract_string(file_path); });
        auto lock = hold(*self.holder);
        return take(self.holder->project.record_milestone(v, desc, path));
      },
      py::arg("version"), py::arg("description"), py::arg("file_path") = py::none(),
      signature_doc("record_milestone", "self, version, description, file_path=None",
                    "Record a milestone with a signed anchor; returns the anchor id.")
          .c_str());
  cls.def(
      "transition_posture",
      [](TrustProjectObject& self, py::handle target, py::handle reason) {
        // The name is resolved before locking, so an unknown level raises ValueError without
        // touching the project. Whether the move itself is allowed is decided by the engine and
        // fails as RuntimeError.
        td::TrustLevel level = trust_level(argument("target", [&] { return extract_string(target); }));
        std::string why = argument("reason", [&] { return extract_string(reason); });
        auto lock = hold(*self.holder);
        take(self.holder->project.transition_posture(level, why));
      },
      py::arg("target"), py::arg("reason"),
      signature_doc("transition_posture", "self, target, reason", "Move the posture one step.").c_str());
  cls.def(
      "posture",
      [](TrustProjectObject& self) -> py::object {
        auto lock = hold(*self.holder);
        auto level = self.holder->project.current_posture();
        // The engine's name is copied into a string of its own before the Python string is made
        // from it; no level at all becomes None.
        return level ? py::object(py::str(std::string(td::trust_level_name(*level)))) : py::none();
      },
      signature_doc("posture", "self", "The manifest's posture level name, or None.").c_str());
  cls.def(
      "verify",
      [](TrustProjectObject& self) {
        auto lock = hold(*self.holder);
        // A project with problems still returns normally, with the findings in the report. An
        // exception means that the engine could not deliver a report.
        auto report = take(self.holder->project.verify());
        (void)verification_report_class.get();
        auto object = std::make_unique<VerificationReportObject>();
        object->value = std::move(report);
        return py::cast(std::move(object));
      },
      signature_doc("verify", "self", "Check every record, anchor and signature; returns a VerificationReport.")
          .c_str());
  cls.def(
      "enable_shadow",
      [](TrustProjectObject& self, py::handle candidate_envelope) {
        // The candidate is copied under a borrow that ends with the block. The borrow must not
        // last into hold(), since other Python threads run during that wait and may need the
        // envelope.
        td::ConstraintEnvelope candidate;
        {
          auto& object = envelope_argument("candidate_envelope", candidate_envelope);
          SharedBorrow borrow(object.borrow);
          candidate = object.value;
        }
        auto lock = hold(*self.holder);
        take(self.holder->project.enable_shadow(candidate));
      },
      py::arg("candidate_envelope"),
      signature_doc("enable_shadow", "self, candidate_envelope",
                    "Run a candidate envelope beside the production envelope; it must be tighter or equal.")
          .c_str());
  cls.def(
      "disable_shadow",
      [](TrustProjectObject& self) -> py::object {
        auto lock = hold(*self.holder);
        // Two outcomes are kept apart here: an engine failure raises through take(), while success
        // without a report gives None.
        auto report = take(self.holder->project.disable_shadow());
        return report ? make_shadow_report(*report) : py::none();
      },
      signature_doc("disable_shadow", "self", "End shadow mode; returns the final ShadowReport, or None.").c_str());
  cls.def(
      "shadow_promote",
      [](TrustProjectObject& self) {
        auto lock = hold(*self.holder);
        take(self.holder->project.shadow_promote());
      },
      signature_doc("shadow_promote", "self", "Make the shadow candidate the production envelope.").c_str());
  cls.def(
      "shadow_check",
      [](TrustProjectObject& self, py::handle action, py::handle resource_path, py::handle channel,
         py::handle estimated_cost) {
        std::string text = argument("action", [&] { return extract_string(action); });
        td::EnforcementContext context = enforcement_context(resource_path, channel, estimated_cost);
        // Declared outside the block so that the mutex is freed before the Python text is made.
        td::Verdict verdict;
        {
          auto lock = hold(*self.holder);
          verdict = self.holder->project.shadow_check(text, context);
        }
        return verdict_text(verdict);
      },
      py::arg("action"), py::arg("resource_path") = py::none(), py::arg("channel") = py::none(),
      py::arg("estimated_cost") = py::none(),
      signature_doc("shadow_check", "self, action, resource_path=None, channel=None, estimated_cost=None",
                    "Evaluate an action using the shadow enforcer (or regular enforcer).\n\nReturns the verdict "
                    "string (\"auto_approved\", \"flagged\", \"held\", \"blocked\").")
          .c_str());
  cls.def(
      "check",
      [](TrustProjectObject& self, py::handle action, py::handle resource_path, py::handle channel,
         py::handle estimated_cost) {
        std::string text = argument("action", [&] { return extract_string(action); });
        td::EnforcementContext context = enforcement_context(resource_path, channel, estimated_cost);
        // Copies the envelope out so that the mutex is held just for the copy. The evaluation then
        // runs on a private envelope, and a later change to the project does not affect a check
        // already under way.
        std::optional<td::ConstraintEnvelope> envelope;
        {
          auto lock = hold(*self.holder);
          envelope = self.holder->project.envelope();
        }
        // A project without an envelope has no limits to test against, so the answer is
        // auto_approved and no enforcer is built.
        if (!envelope) return verdict_text(td::Verdict::AutoApproved);
        // A fresh enforcer per call: session totals and cool-downs never carry over.
        std::shared_ptr<td::StrictEnforcer> enforcer = take(td::StrictEnforcer::build(std::move(*envelope)));
        td::Verdict verdict;
        {
          // The enforcer is local to this call, so neither the project mutex nor the interpreter
          // lock is needed while it evaluates. Verdict and context are plain C++ values.
          py::gil_scoped_release unlocked;
          verdict = enforcer->check(text, context).verdict;
        }
        return verdict_text(verdict);
      },
      py::arg("action"), py::arg("resource_path") = py::none(), py::arg("channel") = py::none(),
      py::arg("estimated_cost") = py::none(),
      signature_doc("check", "self, action, resource_path=None, channel=None, estimated_cost=None",
                    "Dry-run an action against the production envelope.\n\nEach call builds a fresh enforcer, so "
                    "session totals and cool-downs do not carry over between calls; nothing is written.")
          .c_str());
  cls.def(
      "trust_dir",
      [](TrustProjectObject& self) {
        // The path is copied under the lock and converted afterwards, so a conversion problem
        // cannot arise while the mutex is held.
        std::string dir;
        {
          auto lock = hold(*self.holder);
          dir = self.holder->project.trust_dir().string();
        }
        return lossy_text(dir);
      },
      signature_doc("trust_dir", "self", "The trust directory path.").c_str());
  cls.def(
      "project_name",
      [](TrustProjectObject& self) {
        std::string name;
        {
          auto lock = hold(*self.holder);
          name = self.holder->project.manifest().project_name;
        }
        return name;
      },
      signature_doc("project_name", "self", "The project name from the manifest.").c_str());
  cls.def(
      "author",
      [](TrustProjectObject& self) {
        std::string author;
        {
          auto lock = hold(*self.holder);
          author = self.holder->project.manifest().author;
        }
        return author;
      },
      signature_doc("author", "self", "The project author from the manifest.").c_str());
  cls.def(
      "is_shadow_active",
      [](TrustProjectObject& self) {
        auto lock = hold(*self.holder);
        // Looks only at whether an enforcer exists; the answer can be out of date as soon as the
        // lock is dropped.
        return self.holder->project.shadow_enforcer() != nullptr;
      },
      signature_doc("is_shadow_active", "self", "Whether shadow mode is active.").c_str());
  cls.def(
      "shadow_report",
      [](TrustProjectObject& self) -> py::object {
        std::optional<td::ShadowReport> report;
        {
          auto lock = hold(*self.holder);
          // The shared pointer keeps the enforcer alive on its own for as long as this block uses
          // it. It is null when shadow mode is off, and then report stays empty and None is
          // returned.
          std::shared_ptr<td::ShadowEnforcer> shadow = self.holder->project.shadow_enforcer();
          if (shadow) {
            // Gives up the interpreter lock but not the mutex. At the end of the block it is taken
            // back with the mutex still held, which works because hold() makes other threads wait
            // without the interpreter lock.
            py::gil_scoped_release unlocked;
            report = shadow->report();
          }
        }
        return report ? make_shadow_report(*report) : py::none();
      },
      signature_doc("shadow_report", "self", "The shadow divergence report, or None when shadow mode is inactive.")
          .c_str());
  cls.def(
      "shadow_records",
      [](TrustProjectObject& self) {
        // Stays empty when shadow mode is off, so Python gets an empty list here where
        // shadow_report gives None.
        std::vector<td::ShadowRecord> records;
        {
          auto lock = hold(*self.holder);
          std::shared_ptr<td::ShadowEnforcer> shadow = self.holder->project.shadow_enforcer();
          if (shadow) {
            // Declared after the lock, so it is destroyed first: the interpreter lock is back
            // before the mutex is freed and before the Python list is built.
            py::gil_scoped_release unlocked;
            records = shadow->records();
          }
        }
        return shadow_records_to_list(records);
      },
      signature_doc("shadow_records", "self", "The buffered shadow records, oldest first; [] when inactive.")
          .c_str());
  cls.def("__repr__", [](TrustProjectObject& self) {
    // The three values are read under one lock so that they describe the same state of the
    // project.
    std::string dir, name, author;
    {
      auto lock = hold(*self.holder);
      dir = self.holder->project.trust_dir().string();
      name = self.holder->project.manifest().project_name;
      author = self.holder->project.manifest().author;
    }
    // The path is shown lossily: a directory name need not be UTF-8.
    return lossy_text("TrustProject(dir='" + dir + "', name='" + name + "', author='" + author + "')");
  });
  cls.def(
      "repair",
      [](TrustProjectObject& self, py::handle dry_run) {
        // Converted before hold(), so an unsuitable value raises without waiting for the mutex.
        const bool dry = argument("dry_run", [&] { return extract_bool(dry_run); });
        auto lock = hold(*self.holder);
        // The mutex is held for a dry run as well, since the engine inspects the same project
        // either way.
        auto report = take(self.holder->project.repair(dry));
        (void)repair_report_class.get();
        auto object = std::make_unique<RepairReportObject>();
        object->value = std::move(report);
        return py::cast(std::move(object));
      },
      py::arg("dry_run") = false,
      signature_doc("repair", "self, dry_run=False",
                    "Recreate missing directories and correct the manifest counters; returns a RepairReport.")
          .c_str());
}

}  // namespace

py::handle trust_project_type(py::module_ module) {
  return trust_project_class.get_or_create([&] {
    py::class_<TrustProjectObject> cls(module, "TrustProject",
                                       signature_doc("TrustProject", "", "A trust project backed by a directory on disk.").c_str(),
                                       py::is_final());
    // The methods are defined in a function of their own to keep this factory short. None of them
    // is a pybind11 init, so Python obtains a project through create or load.
    define_project(cls);
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle verification_issue_type(py::module_ module) {
  return verification_issue_class.get_or_create([&] {
    py::class_<VerificationIssueObject> cls(module, "VerificationIssue",
                                            signature_doc("VerificationIssue", "", "One verification issue.").c_str(),
                                            py::is_final());
    // The engine's severity name is copied into a std::string, which pybind11 turns into a Python
    // string.
    cls.def_property_readonly("severity", [](const VerificationIssueObject& self) {
      return std::string(td::severity_name(self.value.severity));
    });
    cls.def_property_readonly("issue_type", [](const VerificationIssueObject& self) { return self.value.issue_type; });
    cls.def_property_readonly("description",
                              [](const VerificationIssueObject& self) { return self.value.description; });
    // An issue that is not tied to a file reads as None.
    cls.def_property_readonly("file", [](const VerificationIssueObject& self) { return optional_text(self.value.file); });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle repair_report_type(py::module_ module) {
  return repair_report_class.get_or_create([&] {
    py::class_<RepairReportObject> cls(module, "RepairReport",
                                       signature_doc("RepairReport", "", "Report from project repair.").c_str(),
                                       py::is_final());
    cls.def_property_readonly("issues_found", [](const RepairReportObject& self) { return self.value.issues_found; },
                              "Total number of issues found.");
    cls.def_property_readonly("issues_fixed", [](const RepairReportObject& self) { return self.value.issues_fixed; },
                              "Number of issues fixed (0 if dry_run).");
    cls.def_property_readonly(
        "details",
        [](const RepairReportObject& self) {
          // Builds a fresh list on each access, so Python code may edit it without altering the
          // report.
          py::list out;
          for (const auto& line : self.value.details) out.append(py::str(line));
          return out;
        },
        "Details for each issue.");
    cls.def("__repr__", [](const RepairReportObject& self) {
      return "RepairReport(found=" + std::to_string(self.value.issues_found) +
             ", fixed=" + std::to_string(self.value.issues_fixed) + ")";
    });
    forbid_python_construction(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

namespace {
// Made once per process, so a second import sees the same function object.
PyObject* g_migrate_project_fn = nullptr;
}  // namespace

void add_audit_report_function(py::module_ module) {
  DocOptions options;
  // The cache slot is passed along with the definition, so that the function is made once and a
  // further import can reuse it.
  add_cached_function(
      g_audit_report_fn, module, "generate_audit_report",
      [](py::handle project) {
        // Runs with the interpreter lock held, as the type check and a possible TypeError need it.
        ProjectHolder& holder = project_argument("project", project);
        std::expected<std::string, td::TrustDirError> report = std::unexpected(td::TrustDirError{});
        {
          auto lock = hold(holder);
          // The mutex stays held for the whole report so that no other thread can write through
          // this project object meanwhile. The interpreter lock is free during that time, and it
          // returns before the mutex is dropped because this object is destroyed first.
          py::gil_scoped_release unlocked;
          // The delegates are read from disk for this report, so a DelegationManager already
          // loaded in Python is not consulted.
          auto delegates = td::DelegationManager::load(holder.project.trust_dir());
          if (delegates) {
            td::MirrorManager mirror(holder.project.trust_dir());
            report = td::generate_audit_report(holder.project, mirror, *delegates);
          } else {
            // Stored for take() below, since a Python exception cannot be raised while the
            // interpreter lock is released.
            report = std::unexpected(std::move(delegates.error()));
          }
        }
        return take(std::move(report));
      },
      py::arg("project"),
      signature_doc("generate_audit_report", "project",
                    "Generate a comprehensive Markdown audit report for a trust project.")
          .c_str());
}

py::handle verification_bundle_type(py::module_ module) {
  return verification_bundle_class.get_or_create([&] {
    py::class_<VerificationBundleObject> cls(
        module, "VerificationBundle",
        signature_doc("VerificationBundle", "",
                      "A verification bundle for export.\n\nconfidentiality selects a level only by its exact name "
                      "(\"Public\", \"Restricted\", \"Confidential\", \"Secret\", \"TopSecret\"); any other text, "
                      "including the default \"public\", means Public.")
            .c_str(),
        py::is_final());
    using B = VerificationBundleObject;
    cls.def_static(
        "create",
        [](py::handle project, py::handle confidentiality) {
          ProjectHolder& holder = project_argument("project", project);
          std::string level = argument("confidentiality", [&] { return extract_string(confidentiality); });
          std::expected<td::VerificationBundle, td::TrustDirError> bundle = std::unexpected(td::TrustDirError{});
          {
            auto lock = hold(holder);
            // Same nesting as in the audit report: the mutex is kept, the interpreter lock is not.
            // bundle_level works on C++ text alone, so it may run in here.
            py::gil_scoped_release unlocked;
            bundle = td::VerificationBundle::create(holder.project, bundle_level(level));
          }
          return make_bundle(take(std::move(bundle)));
        },
        py::arg("project"), py::arg("confidentiality") = "public",
        signature_doc("create", "project, confidentiality=\"public\"", "Export the project's records as a bundle.")
            .c_str());
    cls.def_static(
        "from_json",
        [](py::handle s) {
          std::string text = argument("s", [&] { return extract_string(s); });
          // Works from the text alone, without a project or its mutex. A text that cannot be read
          // or whose hash differs raises through take() before any Python object is made.
          return make_bundle(take(td::VerificationBundle::from_json(text)));
        },
        py::arg("s"), signature_doc("from_json", "s", "Read a bundle; its hash must still match.").c_str());
    // The failure case arrives as an exception through take(), so callers have to catch a
    // RuntimeError instead of testing the result for false.
    cls.def(
        "verify", [](const B& self) { return take(self.value.verify()); },
        signature_doc("verify", "self", "Recompute the bundle hash; True, or raises on a mismatch.").c_str());
    cls.def(
        "to_json", [](const B& self) { return self.value.to_json(); },
        signature_doc("to_json", "self", "The bundle as indented JSON text.").c_str());
    cls.def(
        "create_html", [](const B& self) { return take(self.value.create_html()); },
        signature_doc("create_html", "self", "A standalone HTML page that re-checks the bundle hash.").c_str());
    forbid_python_construction(cls);
    forbid_weak_references(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

void add_project_functions(py::module_ module) {
  DocOptions options;
  // Stands apart from the project class because it takes a directory path and not an opened
  // project; no holder and no mutex are involved.
  add_cached_function(
      g_migrate_project_fn, module, "migrate_project",
      [](py::handle trust_dir) {
        std::string dir = argument("trust_dir", [&] { return extract_string(trust_dir); });
        // A failed migration raises RuntimeError before there is anything to convert, so a
        // returned text is always the JSON form of a finished report.
        return td::migration_report_to_json(take(td::migrate_project(dir)));
      },
      py::arg("trust_dir"),
      signature_doc("migrate_project", "trust_dir", "Migrate an older project directory layout.").c_str());
}

py::handle verification_report_type(py::module_ module) {
  return verification_report_class.get_or_create([&] {
    py::class_<VerificationReportObject> cls(
        module, "VerificationReport", signature_doc("VerificationReport", "", "The result of verify().").c_str(),
        py::is_final());
    cls.def_property_readonly("is_valid", [](const VerificationReportObject& self) { return self.value.is_valid; });
    cls.def_property_readonly("decisions_checked",
                              [](const VerificationReportObject& self) { return self.value.decisions_checked; });
    cls.def_property_readonly("milestones_checked",
                              [](const VerificationReportObject& self) { return self.value.milestones_checked; });
    cls.def_property_readonly("anchors_checked",
                              [](const VerificationReportObject& self) { return self.value.anchors_checked; });
    // Each access wraps every issue again, so two reads give different Python objects with equal
    // contents, and a report without issues gives an empty list.
    cls.def_property_readonly("issues", [](const VerificationReportObject& self) {
      (void)verification_issue_class.get();
      py::list out;
      for (const auto& issue : self.value.issues) {
        auto object = std::make_unique<VerificationIssueObject>();
        // Copied and not moved, because the report keeps its issues for the next access.
        object->value = issue;
        out.append(py::cast(std::move(object)));
      }
      return out;
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python
