// Test hooks of the trust-directory record classes that no Python call returns: they
// read a project's record files (or its mirror records) with the engine's own readers
// and hand back the class objects, so tests compare getters and reprs with the files.
#include <pybind11/pybind11.h>

#include <filesystem>
#include <string>

#include "toolkit/binding.h"
#include "trust_directory/mirror.h"
#include "trust_directory/record_views.h"
#include "trust_directory/records.h"

namespace rudivir::python {
namespace {

namespace td = rudivir::trust_directory;
using trust_dir_binding::RecordView;

template <class T>
py::object read_view(const std::string& path) {
  auto record = td::read_json_file<T>(std::filesystem::path(path));
  if (!record) throw_python(PyExc_ValueError, record.error().to_string());
  return py::cast(RecordView<T>{std::move(*record)});
}

// The record file at `path` as a DecisionRecord, MilestoneRecord, AnchorRecord or
// ProjectManifest (`kind` "decision", "milestone", "anchor" or "manifest").
py::object trust_record(const std::string& kind, const std::string& path) {
  if (kind == "decision") return read_view<td::DecisionRecord>(path);
  if (kind == "milestone") return read_view<td::MilestoneRecord>(path);
  if (kind == "anchor") return read_view<td::AnchorRecord>(path);
  if (kind == "manifest") return read_view<td::ProjectManifest>(path);
  throw_python(PyExc_ValueError, "unknown record kind: " + kind);
}

}  // namespace

void add_trust_directory_hooks(py::module_& m) {
  m.def("trust_record", &trust_record, py::arg("kind"), py::arg("path"));
  m.def(
      "trust_mirror_records",
      [](const std::string& trust_dir) {
        return py::cast(RecordView<td::MirrorRecords>{td::MirrorManager::load_all(trust_dir)});
      },
      py::arg("trust_dir"));
  m.def(
      "trust_competency_map",
      [](const std::string& trust_dir) {
        return py::cast(
            RecordView<td::CompetencyMap>{td::build_competency_map(td::MirrorManager::load_all(trust_dir))});
      },
      py::arg("trust_dir"));
}

}  // namespace rudivir::python
