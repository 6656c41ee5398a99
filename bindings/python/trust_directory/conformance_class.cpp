// run_conformance loads the project, binds the operational key from the environment
// inside the trust root, and runs the suite; the report comes back as a
// ConformanceReport whatever the tests found.
#include "trust_directory/conformance_class.h"

#include <memory>
#include <string>

#include "toolkit/binding.h"
#include "trust_directory/conformance.h"
#include "trust_directory/project.h"

namespace rudivir::python {
namespace {

namespace td = rudivir::trust_directory;

// Holds a finished result by value. The class offers Python no way to change it, so its methods
// read it without a lock.
struct ConformanceReportObject {
  td::ConformanceReport value;
};

ClassType conformance_report_class{"ConformanceReport"};
PyObject* g_run_conformance_fn = nullptr;

[[noreturn]] void raise(const td::TrustDirError& error) { throw_python(PyExc_RuntimeError, error.to_string()); }

// An empty level means that none was earned. It gets a text of its own so that it cannot be
// mistaken for the lowest level.
std::string level_text(const td::ConformanceReport& r) {
  return r.level ? std::string(td::conformance_level_name(*r.level)) : std::string("NotAchieved");
}

// The text read as the content of one JSON string naming a level, so escapes are
// decoded and the reader's message is the ValueError.
td::ConformanceLevel parse_level(const std::string& text) {
  // The quotes turn the bare word into a JSON document: the 10 characters of compatible become a
  // 12-character JSON string. Going through the record reader means the accepted names are those
  // the engine itself reads, with no second list to keep in step.
  auto parsed = core::record_from_json<td::ConformanceLevel>("\"" + text + "\"");
  if (!parsed) throw_python(PyExc_ValueError, parsed.error().to_string());
  return *parsed;
}

}  // namespace

py::handle conformance_report_type(py::module_ module) {
  return conformance_report_class.get_or_create([&] {
    py::class_<ConformanceReportObject> cls(
        module, "ConformanceReport",
        signature_doc("ConformanceReport", "", "Result from running conformance tests.").c_str(), py::is_final());
    using R = ConformanceReportObject;
    cls.def_property_readonly(
        "level", [](const R& s) { return level_text(s.value); },
        "The conformance level achieved, or ``\"NotAchieved\"`` when the project earned no level at all.\n\n"
        "NotAchieved is distinct from Compatible: the attribute formerly reported Compatible both when every MUST "
        "test passed and when they failed.");
    // This count and the three after it are the numbers stored in the report; they are not
    // recounted from the results list.
    cls.def_property_readonly("total", [](const R& s) { return s.value.total; }, "Total tests run.");
    cls.def_property_readonly("passed", [](const R& s) { return s.value.passed; },
                              "Tests that were checked and passed.");
    cls.def_property_readonly("failed", [](const R& s) { return s.value.failed; },
                              "Tests that were checked and failed.");
    cls.def_property_readonly(
        "undetermined", [](const R& s) { return s.value.undetermined; },
        "Tests that found NO subject to check.\n\nSuch tests are neither passes nor failures: nothing was determined. "
        "A caller gating on the report must require ``passed == total``, not ``failed == 0``.");
    cls.def(
        "results",
        [](const R& s) {
          // The list and its dicts are built anew on each call, so a caller may change them
          // without affecting the report or a later call.
          py::list out;
          for (const td::ConformanceTestResult& result : s.value.results) {
            py::dict entry;
            entry["name"] = to_py_str(result.name);
            // A failed test and one with no subject both give False here; only the verdict entry
            // tells them apart.
            entry["passed"] = py::bool_(result.outcome == td::TestOutcome::Passed);
            entry["verdict"] = to_py_str(td::test_outcome_name(result.outcome));
            entry["message"] = to_py_str(result.message);
            out.append(std::move(entry));
          }
          return out;
        },
        signature_doc("results", "self",
                      "One dict per test, in run order: \"name\", \"passed\" (True only for a pass), \"verdict\" "
                      "(\"passed\", \"failed\" or \"no_basis\") and \"message\".")
            .c_str());
    // A run of 26 tests with 24 passes, one failure, one undetermined test and no level reads
    // ConformanceReport(level=NotAchieved, passed=24/26, failed=1, undetermined=1).
    cls.def("__repr__", [](const R& s) {
      const auto& r = s.value;
      return "ConformanceReport(level=" + level_text(r) + ", passed=" + std::to_string(r.passed) + "/" +
             std::to_string(r.total) + ", failed=" + std::to_string(r.failed) +
             ", undetermined=" + std::to_string(r.undetermined) + ")";
    });
    // These steps stand in for finish_class and leave out the weak reference rule, which is
    // applied when the area's registration adds the class to the module.
    forbid_python_construction(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

void add_conformance_function(py::module_ module) {
  DocOptions options;
  add_cached_function(
      g_run_conformance_fn, module, "run_conformance",
      [](py::handle trust_dir, py::handle level) {
        // Both arguments are converted and the level is parsed before the project is opened. The
        // suite writes into the project, so a mistyped level has to raise before anything on disk
        // is touched.
        std::string dir = argument("trust_dir", [&] { return extract_string(trust_dir); });
        std::string level_name = argument("level", [&] { return extract_string(level); });
        const td::ConformanceLevel target = parse_level(level_name);
        std::filesystem::path path = dir;
        // When the process has a trust root, the directory must pass its subtree check, and the
        // path the check returns replaces the caller's for the load below. With no trust root the
        // path is used as given.
        if (const td::TrustRoot* root = td::process_trust_root()) {
          auto checked = root->check(path, td::RootMode::Subtree);
          if (!checked) raise(checked.error());
          path = *checked;
        }
        auto project = td::TrustProject::load(path, td::AuthorityKeySource::from_env(td::kAuthorityPubkeyEnv));
        if (!project) raise(project.error());
        // The key has to be bound before the suite runs, because the records the suite writes
        // carry signed anchors. An error from this step raises, but having no key configured is
        // not such an error: the run goes on and the writing tests fail in the report.
        if (auto armed = project->resolve_operational_key_from_env(td::process_trust_root()); !armed) {
          raise(armed.error());
        }
        (void)conformance_report_class.get();
        auto object = std::make_unique<ConformanceReportObject>();
        // From here on a failing test is data in the report. What raises is what came earlier: bad
        // arguments, a refused path, a project that does not load or a key that cannot be
        // resolved.
        object->value = td::run_conformance_suite(*project, target);
        return py::cast(std::move(object));
      },
      py::arg("trust_dir"), py::arg("level") = "compatible",
      signature_doc(
          "run_conformance", "trust_dir, level=\"compatible\"",
          "Run QORV conformance tests against a trust project.\n\n"
          "level is one of \"compatible\" (MUST tests), \"conformant\" (MUST and SHOULD) or \"complete\" (all 26). "
          "The operational key is bound from TRUSTDIR_OPERATIONAL_KEY or TRUSTDIR_OPERATIONAL_KEY_FILE inside the "
          "trust root; without one the suite still runs and its writing tests fail.\n\n"
          "The suite writes into the project: delegates, a hold, three decisions, a milestone and mirror records, "
          "each with its signed anchor. POST-MUST-001 moves a project that has no posture to Autonomous, and "
          "POST-SHOULD-001 then asks for Untrusted, which must be refused. VER-SHOULD-001 briefly rewrites one "
          "decision file and restores its bytes; a process killed in that window leaves the tampered file.\n\n"
          "A report with failures is returned, not raised; gate on passed == total.")
          .c_str());
}

}  // namespace rudivir::python
