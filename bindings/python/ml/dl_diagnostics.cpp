// The training-diagnostics step: DLDiagnostics, the Python face of one deep-learning
// diagnostic session. A training loop records its batches and epochs and reads back the
// records, the trace events and the report as plain lists and dicts. The methods run on
// the caller's thread with the interpreter lock held; the session's own lock orders them
// against other native users.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_text.h"
#include "ml/diagnostics/dl_diagnostics.h"
#include "qorv/list_elements.h"
#include "registration.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

namespace dl = rudivir::ml::diagnostics;

constexpr const char* kDoc =
    "Python wrapper for the trainer-driven deep-learning diagnostics: the QORV D6 diagnostic\n"
    "surface that Python trainers hook into. Every record_batch, record_epoch and report call\n"
    "also emits a canonical TraceEvent, so the diagnostic session is correlated with the\n"
    "surrounding agent or workflow trace.\n"
    "\n"
    "Example:\n"
    "    from rudivir.ml.dl_diagnostics import DLDiagnostics\n"
    "    diag = DLDiagnostics(agent_id=\"trainer-1\")\n"
    "    for _ in range(32):\n"
    "        diag.record_batch(0.42, lr=0.001)\n"
    "    diag.record_epoch(train_loss=None, val_loss=0.40)\n"
    "    assert diag.report()[\"epochs\"] == 1";

ClassType dl_diagnostics_class{"DLDiagnostics"};

// The Python object is a handle on a shared session. The methods take it as const and can still
// record, because constness stops at the pointer.
struct DlDiagnosticsObject {
  std::shared_ptr<dl::DlDiagnostics> session;
};

// None becomes an empty optional, which keeps "not given" distinct from a real 0.0.
std::optional<double> optional_float(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_f64(value); });
}

// NaN alone is turned into the text "NaN"; infinities stay floats. Code that reads these fields
// has to expect either a float or a str.
py::object float_or_nan_text(double v) {
  if (std::isnan(v)) return to_py_str("NaN");
  return py::float_(v);
}

// A list made from the elements in order; a failure part way releases what was made.
template <typename T, typename F>
py::list vec_to_py_list(const std::vector<T>& items, F&& element) {
  // The list starts with its full length and empty slots, so it must not reach Python code before
  // the loop has filled it.
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The element is made before its slot is written. If making it throws, the slots not yet
    // filled are still null, which the list's destructor accepts.
    py::object item = element(items[i]);
    // PyList_SET_ITEM takes over the reference, hence release(). It does not drop an earlier
    // occupant, so a slot may be written once only.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
  }
  return out;
}

py::dict finding_dict(const dl::DiagnosticFinding& finding) {
  py::dict d;
  d["severity"] = to_py_str(dl::finding_severity_text(finding.severity));
  d["message"] = to_py_str(finding.message);
  return d;
}

// Copies the event into the element type that the shared list code renders, so these events have
// the same Python form as other qorv trace events.
py::dict event_dict(const morvel::TraceEvent& event) {
  qorv_area::TraceEvent element;
  // The agent-trace kinds and the names table share one order.
  element.event_type = static_cast<qorv_area::TraceEventType>(event.event_type);
  element.run_id = event.run_id;
  element.agent_id = event.agent_id;
  // Without a payload the element's field keeps its default; with one, the payload travels as JSON
  // text and not as a tree of Python objects.
  if (event.payload) element.payload = core::JsonText::from_normalised(core::to_json(*event.payload));
  return qorv_area::event_element(element);
}

// Arguments arrive as raw handles and are converted in the bodies, so that a conversion error can
// carry the parameter's name.
void define_members(py::class_<DlDiagnosticsObject>& cls) {
  using Self = const DlDiagnosticsObject&;
  cls.def(py::init([](py::handle agent_id, py::handle run_id, py::handle dead_neuron_threshold, py::handle window) {
            // Arguments are converted in signature order, so with several bad ones the first is
            // reported.
            std::string agent(argument("agent_id", [&] { return extract_str(agent_id); }));
            std::optional<std::string> run;
            if (!run_id.is_none()) run = std::string(argument("run_id", [&] { return extract_str(run_id); }));
            const double threshold = argument("dead_neuron_threshold", [&] { return extract_f64(dead_neuron_threshold); });
            const std::uint64_t capacity = argument("window", [&] { return extract_u64(window); });
            // Range checks belong to create(); its message is raised unchanged as a ValueError,
            // and no Python object comes into being for refused settings.
            auto session = dl::DlDiagnostics::create(std::move(agent), std::move(run), threshold, capacity);
            if (!session) throw_python(PyExc_ValueError, session.error().message);
            return DlDiagnosticsObject{std::move(*session)};
          }),
          py::arg("agent_id"), py::arg("run_id") = py::none(), py::arg("dead_neuron_threshold") = 0.5,
          py::arg("window") = 64,
          signature_doc("__init__", "self, agent_id, run_id=None, dead_neuron_threshold=0.5, window=64").c_str());
  cls.def_property_readonly(
      "run_id", [](Self self) { return to_py_str(self.session->run_id()); },
      "Diagnostic-session correlation identifier.");
  cls.def_property_readonly(
      "agent_id", [](Self self) { return to_py_str(self.session->agent_id()); },
      "Diagnostic owner (trainer agent identifier).");
  cls.def_property_readonly(
      "dead_neuron_threshold", [](Self self) { return self.session->dead_neuron_threshold(); },
      "Configured dead-neuron threshold (mirrors Python sibling).");
  cls.def(
      "record_batch",
      [](Self self, py::handle loss, py::handle lr) {
        // Both values are converted before the session is called, so a bad `lr` leaves no
        // half-made batch record behind.
        const double value = argument("loss", [&] { return extract_f64(loss); });
        const std::optional<double> rate = optional_float("lr", lr);
        self.session->record_batch(value, rate);
      },
      py::arg("loss"), py::arg("lr") = py::none(),
      signature_doc("record_batch", "$self, loss, lr=None", "Record a per-batch scalar training signal.").c_str());
  cls.def(
      "record_epoch",
      [](Self self, py::handle train_loss, py::handle val_loss) {
        // Either loss may be None, and the session then receives an empty optional. Both are
        // converted first, so a failure records nothing.
        const std::optional<double> train = optional_float("train_loss", train_loss);
        const std::optional<double> val = optional_float("val_loss", val_loss);
        self.session->record_epoch(train, val);
      },
      py::arg("train_loss") = py::none(), py::arg("val_loss") = py::none(),
      signature_doc("record_epoch", "$self, train_loss=None, val_loss=None", "Record a per-epoch summary.").c_str());
  cls.def(
      "batches",
      [](Self self) {
        // The records are turned into new Python objects on each call; changing the returned list
        // does not change the session.
        return vec_to_py_list(self.session->batches(), [](const dl::DlBatchRecord& r) -> py::object {
          return qorv_area::batch_element(qorv_area::BatchRecord{r.batch, r.epoch, r.loss, r.lr});
        });
      },
      signature_doc("batches", "$self", "Captured per-batch records, in insertion order.").c_str());
  cls.def(
      "epochs",
      [](Self self) {
        return vec_to_py_list(self.session->epochs(), [](const dl::DlEpochRecord& r) -> py::object {
          py::dict d;
          d["epoch"] = py::int_(r.epoch);
          // A loss that the session holds as NaN shows up as the text "NaN" here, which keeps the
          // field present in the dict.
          d["train_loss"] = float_or_nan_text(r.train_loss);
          d["val_loss"] = float_or_nan_text(r.val_loss);
          return py::object(std::move(d));
        });
      },
      signature_doc("epochs", "$self", "Captured per-epoch records, in insertion order.").c_str());
  cls.def(
      "events",
      [](Self self) {
        return vec_to_py_list(self.session->events(),
                              [](const morvel::TraceEvent& e) -> py::object { return event_dict(e); });
      },
      signature_doc("events", "$self", "QORV D6 trace events emitted by this diagnostic session.").c_str());
  cls.def(
      "report",
      [](Self self) {
        // The session is asked once and the dict is filled from that one result, so its counts and
        // findings belong together. By the class text a report also emits a trace event, so asking
        // again for a single field would add another.
        const dl::DlReport report = self.session->report();
        py::dict d;
        d["run_id"] = to_py_str(report.run_id);
        d["batches"] = py::int_(report.batches);
        d["epochs"] = py::int_(report.epochs);
        d["gradient_flow"] = finding_dict(report.gradient_flow);
        d["dead_neurons"] = finding_dict(report.dead_neurons);
        d["loss_trend"] = finding_dict(report.loss_trend);
        return d;
      },
      signature_doc("report", "$self", "Return a structured summary of the captured diagnostic session.").c_str());
}

// The type is built through the class cell, and its members are defined before the finished class
// is handed back.
py::handle dl_diagnostics_type(py::module_ module) {
  return dl_diagnostics_class.get_or_create([&] {
    py::class_<DlDiagnosticsObject> cls(
        module, "DLDiagnostics",
        signature_doc("DLDiagnostics", "agent_id, run_id=None, dead_neuron_threshold=0.5, window=64", kDoc).c_str());
    define_members(cls);
    // The class is created in the extension module but shows the public module path as its
    // `__module__`.
    set_class_module(cls, "rudivir.ml.dl_diagnostics");
    return py::object(cls);
  });
}

}  // namespace

void register_training_diagnostics(py::module_& module) {
  DocOptions options;
  add_to_module(module, "DLDiagnostics", dl_diagnostics_type(module));
}

}  // namespace rudivir::python
