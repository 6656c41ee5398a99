// The adapter-serving area's registration step, with AlignmentDiagnostics, which follows
// one preference-tuning run, and the functions returning the canonical payload texts of
// its events. That class computes on the calling thread with the interpreter lock held;
// it owns no runtime. The serving classes live beside this file.
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "morvel/alignment_diagnostics.h"
#include "registration.h"
#include "serving_objects.h"
#include "toolkit/binding.h"
#include "toolkit/log_forward.h"

namespace rudivir::python {
namespace {

namespace align = rudivir::morvel;
using ErrorKind = align::AlignmentDiagnosticsErrorKind;

// Wraps the engine's diagnostics of one tuning run for Python and fills the module with the area's
// classes and functions. A method call converts its arguments first, then runs the engine under a
// shared borrow, and unwrap turns an engine error into a Python exception. Calls that log also
// hold a LoggedCall, opened before the borrow so that log lines are forwarded after the borrow
// ends. The payload functions need no run object and compute their text from the arguments alone.
// Registration adds the serving classes in table order, then the diagnostics class, the payload
// functions and the capsule.
constexpr const char* kAlignmentDiagnosticsDoc =
    "Follows one preference-tuning (alignment) run of one adapter.\n"
    "\n"
    "Report the run's start, its training steps (step, reward, KL divergence, loss), its\n"
    "preference-pair evaluations and its end or failure; every report becomes a trace event\n"
    "with a canonical JSON payload. detect_reward_hacking() scans the recent steps for a\n"
    "reward jump together with a KL blow-up, and report_json() gives three verdict sections.\n"
    "\n"
    "Example:\n"
    "    diag = AlignmentDiagnostics(\"dpo_run42\", method=\"dpo\", window=1000)\n"
    "    diag.record_start()\n"
    "    diag.record_training_step(0, 0.1, 0.02, 0.69)\n"
    "    diag.record_complete(0.41)\n"
    "    print(diag.report_json())";

// The constructor creates this object only after the engine has accepted the arguments, so the
// methods can dereference the pointer without a null test.
struct AlignmentDiagnosticsObject {
  std::shared_ptr<align::AlignmentDiagnostics> diagnostics;
  BorrowFlag borrow;
};

ClassType alignment_diagnostics_class{"AlignmentDiagnostics"};

// One slot for each module function, null until add_payload_functions hands it to
// add_cached_function by reference. Two functions must not share a slot.
PyObject* g_run_start_payload_fn = nullptr;
PyObject* g_training_step_payload_fn = nullptr;
PyObject* g_backend_available_fn = nullptr;

// The view does not own its text, so it is good only while the Python string lives. That holds for
// the length of a call; whatever must last longer is copied into a std::string, as the constructor
// does.
std::string_view str_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_str(value); });
}
double float_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_f64(value); });
}
std::uint64_t u64_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}

// Construction and threshold errors are bad values; the rest are the run's state. A
// failure to draw an event id is the binding's internal failure.
[[noreturn]] void raise_alignment_error(const align::AlignmentDiagnosticsError& error) {
  // The throwing calls must not return, or a bad value would fall through into the entropy case.
  // The state errors break out to the RuntimeError below the switch. There is no default label, so
  // a compiler can warn about an unlisted kind, which would otherwise end as a RuntimeError too.
  switch (error.kind) {
    case ErrorKind::EmptyAdapterName:
    case ErrorKind::ZeroWindow:
    case ErrorKind::EmptyRunId:
    case ErrorKind::ThresholdNotPositive:
      throw_python(PyExc_ValueError, error.message());
    case ErrorKind::Entropy:
      raise_panic(error.message());
    case ErrorKind::PolicyLengthMismatch:
    case ErrorKind::RunComplete:
      break;
  }
  throw_python(PyExc_RuntimeError, error.message());
}

// Lets a binding use an engine call as if it threw: the value is moved out on success, and a
// failure leaves as the Python exception chosen above. It takes the result by value, so pass it a
// temporary.
template <typename T>
T unwrap(std::expected<T, align::AlignmentDiagnosticsError> result) {
  if (!result) raise_alignment_error(result.error());
  // An expected of void has no value to move, so this return is compiled only for other types.
  // unwrap(d.record_start()) just checks for failure, while unwrap(D::create(...)) yields the new
  // diagnostics.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Around the calls that write log lines: they hold the interpreter lock throughout, so
// they read Python's level before and hand the lines to `logging` before returning.
class LoggedCall {
 public:
  LoggedCall() noexcept { sync_engine_log_level(); }
  // Forwarding from the destructor covers the failing calls too: when unwrap throws, lines logged
  // before the error still reach Python. Destructors are noexcept by default, so an exception
  // leaving forward_engine_logs would end the process.
  ~LoggedCall() { forward_engine_logs(); }
  LoggedCall(const LoggedCall&) = delete;
  LoggedCall& operator=(const LoggedCall&) = delete;
};

// Every method takes a shared borrow of the object for its call.
template <typename F>
auto with_diagnostics(AlignmentDiagnosticsObject& self, F&& f) {
  SharedBorrow borrow(self.borrow);
  return f(*self.diagnostics);
}

void define_members(py::class_<AlignmentDiagnosticsObject>& cls) {
  using Self = AlignmentDiagnosticsObject&;
  using D = align::AlignmentDiagnostics;
  // The texts are copied because the engine object outlives the call. The signature text below
  // spells the window default as 10000 by hand, as does the class docstring's signature, while the
  // value in force is D::kDefaultWindow; change them together.
  cls.def(py::init([](py::handle adapter_name, py::handle method, py::handle base_model, py::handle window,
                      py::handle run_id) {
            std::string adapter(str_arg("adapter_name", adapter_name));
            std::string method_text(str_arg("method", method));
            std::string base(str_arg("base_model", base_model));
            // Conversion only ensures an unsigned 64-bit number. A window of 0 passes here and is
            // left to the engine, whose ZeroWindow error becomes a ValueError.
            const std::uint64_t capacity = u64_arg("window", window);
            std::optional<std::string> run;
            // Only None leaves the optional empty and so leaves the run id to the engine. Any
            // string, even an empty one, is passed on as the caller's choice.
            if (!run_id.is_none()) run = std::string(str_arg("run_id", run_id));
            // Opened after the arguments are converted and before the engine is called, so it
            // encloses just the part that can log.
            LoggedCall logged;
            auto made = unwrap(D::create(std::move(adapter), std::move(method_text), std::move(base), capacity,
                                         std::move(run)));
            auto self = std::make_unique<AlignmentDiagnosticsObject>();
            self->diagnostics = std::move(made);
            return self;
          }),
          py::arg("adapter_name"), py::arg("method") = "", py::arg("base_model") = "",
          py::arg("window") = D::kDefaultWindow, py::arg("run_id") = py::none(),
          signature_doc("__init__", "self, adapter_name, method=..., base_model=..., window=10000, run_id=None")
              .c_str());
  cls.def(
      "run_id", [](Self self) { return with_diagnostics(self, [](D& d) { return to_py_str(d.run_id()); }); },
      signature_doc("run_id", "$self", "The run id.").c_str());
  cls.def(
      "record_start",
      [](Self self) {
        // The order of these two lines matters: locals are destroyed in reverse, and
        // with_diagnostics has already returned by then, so Python's logging handlers run with no
        // borrow held. A handler may therefore call back into this object.
        LoggedCall logged;
        with_diagnostics(self, [](D& d) { unwrap(d.record_start()); });
      },
      signature_doc("record_start", "$self", "Mark the run started and record its start event (once).").c_str());
  cls.def(
      "record_training_step",
      [](Self self, py::handle step, py::handle reward, py::handle kl, py::handle loss) {
        // All four values are converted before the engine sees one, so a bad loss leaves the run
        // as it was. There is no LoggedCall on this frequently called method; if the engine call
        // starts to write log lines, it needs one.
        const std::uint64_t s = u64_arg("step", step);
        const double r = float_arg("reward", reward), k = float_arg("kl", kl), l = float_arg("loss", loss);
        with_diagnostics(self, [&](D& d) { unwrap(d.record_training_step(s, r, k, l)); });
      },
      py::arg("step"), py::arg("reward"), py::arg("kl"), py::arg("loss"),
      signature_doc("record_training_step", "$self, step, reward, kl, loss",
                    "Record one training step; the oldest buffered step is dropped when the window is full.")
          .c_str());
  cls.def(
      "record_pair_evaluation",
      [](Self self, py::handle kl_divergence, py::handle reward_margin, py::handle win_rate, py::handle n) {
        const double kl = float_arg("kl_divergence", kl_divergence);
        const double margin = float_arg("reward_margin", reward_margin);
        const double rate = float_arg("win_rate", win_rate);
        // The limit handed to the extraction is 4294967295, which is what makes the narrowing cast
        // lossless. Without it, 4294967296 would silently become 0 pairs.
        const auto pairs = static_cast<std::uint32_t>(argument(
            "n", [&] { return extract_narrow_unsigned(n, std::numeric_limits<std::uint32_t>::max()); }));
        with_diagnostics(self, [&](D& d) { unwrap(d.record_pair_evaluation(kl, margin, rate, pairs)); });
      },
      py::arg("kl_divergence"), py::arg("reward_margin"), py::arg("win_rate"), py::arg("n"),
      signature_doc("record_pair_evaluation", "$self, kl_divergence, reward_margin, win_rate, n",
                    "Record one preference-pair evaluation reading.")
          .c_str());
  cls.def(
      "record_complete",
      [](Self self, py::handle final_loss) {
        const double loss = float_arg("final_loss", final_loss);
        LoggedCall logged;
        with_diagnostics(self, [&](D& d) { unwrap(d.record_complete(loss)); });
      },
      py::arg("final_loss"),
      signature_doc("record_complete", "$self, final_loss",
                    "Complete the run and record its end event; nothing when the run is already complete.")
          .c_str());
  cls.def(
      "record_error",
      [](Self self, py::handle error) {
        // The message is passed as a view without a copy; the caller's string stays alive until
        // the engine call returns.
        const std::string_view message = str_arg("error", error);
        with_diagnostics(self, [&](D& d) { unwrap(d.record_error(message)); });
      },
      py::arg("error"),
      signature_doc("record_error", "$self, error",
                    "End the run with an error event (its first 256 characters); nothing when the run is already "
                    "complete.")
          .c_str());
  cls.def(
      "detect_reward_hacking",
      [](Self self, py::handle threshold) {
        const double z = float_arg("threshold", threshold);
        LoggedCall logged;
        // Python gets just the number of findings this scan added; the findings themselves are
        // read through reward_hacking_findings_json. A threshold that the engine finds not
        // positive surfaces as ValueError through unwrap.
        return with_diagnostics(self, [&](D& d) { return unwrap(d.detect_reward_hacking(z)).size(); });
      },
      py::arg("threshold"),
      signature_doc("detect_reward_hacking", "$self, threshold",
                    "Scan the steps recorded since the last scan for reward hacking; returns the number of new "
                    "findings.")
          .c_str());

  // One row describes one argument-free counter: its Python name, the engine method to call and
  // its docstring. A new counter of the same signature needs only a new row.
  struct Count {
    const char* name;
    std::size_t (D::*read)() const;
    const char* doc;
  };
  static constexpr Count kCounts[] = {
      {"training_step_count", &D::training_step_count, "Training steps now in the ring buffer."},
      {"pair_reading_count", &D::pair_reading_count, "Pair readings recorded."},
      {"reward_hacking_finding_count", &D::reward_hacking_finding_count, "Reward-hacking findings recorded."},
  };
  for (const Count& c : kCounts) {
    // The member pointer is captured by value because the loop variable is gone when Python later
    // calls the method.
    cls.def(
        c.name, [read = c.read](Self self) { return with_diagnostics(self, [&](D& d) { return (d.*read)(); }); },
        signature_doc(c.name, "$self", c.doc).c_str());
  }
  // Kept out of the table because the number comes from the event log object, not from a counter
  // method of the diagnostics that a row could point to.
  cls.def(
      "event_count", [](Self self) { return with_diagnostics(self, [](D& d) { return d.events().len(); }); },
      signature_doc("event_count", "$self", "Events in the event log.").c_str());

  // The same scheme for the methods that return JSON text. Here the result is also turned into a
  // Python string, inside the borrow.
  struct Text {
    const char* name;
    std::string (D::*write)() const;
    const char* doc;
  };
  static constexpr Text kTexts[] = {
      {"report_json", &D::report_json, "The report with its pair, training and reward-hacking sections, as JSON."},
      {"events_json", &D::events_json, "The event log as a JSON array of canonical event texts."},
      {"training_steps_json", &D::training_steps_json, "The buffered training steps, oldest first, as JSON."},
      {"pair_readings_json", &D::pair_readings_json, "The pair readings in recording order, as JSON."},
      {"reward_hacking_findings_json", &D::reward_hacking_findings_json,
       "The reward-hacking findings in recording order, as JSON."},
  };
  for (const Text& t : kTexts) {
    cls.def(
        t.name,
        [write = t.write](Self self) { return with_diagnostics(self, [&](D& d) { return to_py_str((d.*write)()); }); },
        signature_doc(t.name, "$self", t.doc).c_str());
  }
  cls.def(
      "__repr__",
      [](Self self) {
        // The three readings share one borrow. The step figure is the buffer's fill, not the run's
        // total: with a window of 1000 it stays at 1000 after 1500 recorded steps, as older steps
        // are dropped.
        return with_diagnostics(self, [](D& d) {
          return "AlignmentDiagnostics(run_id=" + d.run_id() + ", training_steps=" +
                 std::to_string(d.training_step_count()) + ", events=" + std::to_string(d.events().len()) + ")";
        });
      },
      signature_doc("__repr__", "$self").c_str());
}

py::handle alignment_diagnostics_type(py::module_ module) {
  return alignment_diagnostics_class.get_or_create([&] {
    py::class_<AlignmentDiagnosticsObject> cls(
        module, "AlignmentDiagnostics",
        signature_doc("AlignmentDiagnostics", "adapter_name, method=..., base_model=..., window=10000, run_id=None",
                      kAlignmentDiagnosticsDoc)
            .c_str());
    define_members(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

void add_payload_functions(py::module_ module) {
  add_cached_function(
      g_run_start_payload_fn, module, "canonical_run_start_payload",
      [](py::handle adapter_name, py::handle base_model, py::handle method) {
        // The argument order here is adapter, base model, method, whereas the AlignmentDiagnostics
        // constructor takes the method before the base model. Positional callers must not carry
        // one order over to the other.
        const std::string_view adapter = str_arg("adapter_name", adapter_name);
        const std::string_view base = str_arg("base_model", base_model);
        const std::string_view method_text = str_arg("method", method);
        return to_py_str(align::canonical_run_start_payload(adapter, base, method_text));
      },
      py::arg("adapter_name"), py::arg("base_model"), py::arg("method"),
      signature_doc("canonical_run_start_payload", "adapter_name, base_model, method",
                    "The canonical JSON payload of an alignment run-start event.")
          .c_str());
  add_cached_function(
      g_training_step_payload_fn, module, "canonical_training_step_payload",
      [](py::handle step, py::handle reward, py::handle kl, py::handle loss) {
        // The conversions match those of record_training_step, so both accept the same inputs, but
        // no run is touched and nothing is recorded.
        const std::uint64_t s = u64_arg("step", step);
        const double r = float_arg("reward", reward), k = float_arg("kl", kl), l = float_arg("loss", loss);
        return to_py_str(align::canonical_training_step_payload(s, r, k, l));
      },
      py::arg("step"), py::arg("reward"), py::arg("kl"), py::arg("loss"),
      signature_doc("canonical_training_step_payload", "step, reward, kl, loss",
                    "The canonical JSON payload of an alignment training-step event.")
          .c_str());
  // No model backend is compiled into this build.
  add_cached_function(
      g_backend_available_fn, module, "align_backend_available", [] { return false; },
      signature_doc("align_backend_available", "", "Whether a model inference backend is compiled in.").c_str());
}

}  // namespace

void register_adapter_serving(py::module_& module) {
  // A named local, so it lives until the function returns and covers every class and function
  // defined below. An unnamed temporary would be gone before the first class is built.
  DocOptions options;
  namespace area = align_serving_area;
  struct Entry {
    const char* name;
    py::handle (*type)(py::module_);
  };
  // Row order is the order in which the classes are created and added. AdapterMetadata has to be
  // registered along with DefaultAdapterManager, whose argument check compares against the class
  // slot that this pass fills.
  static constexpr Entry kClasses[] = {
      {"InferenceEngine", &area::inference_engine_type},
      {"SamplingParams", &area::sampling_params_type},
      {"InferenceResponse", &area::inference_response_type},
      {"ModelInfo", &area::model_info_type},
      {"AdapterMetadata", &area::adapter_metadata_type},
      {"InferenceRequest", &area::inference_request_type},
      {"EngineConfig", &area::engine_config_type},
      {"ModelParams", &area::model_params_type},
      {"AdapterId", &area::adapter_id_type},
      {"AdapterInfo", &area::adapter_info_type},
      {"InferenceTiming", &area::inference_timing_type},
      {"InferenceFinishReason", &area::inference_finish_reason_type},
      {"StreamToken", &area::stream_token_type},
      {"TrainingMethod", &area::training_method_type},
      {"DefaultAdapterManager", &area::default_adapter_manager_type},
      {"InFlightCounter", &area::in_flight_counter_type},
  };
  // Calling the row's function builds the class, or fetches it if it already exists, before it is
  // bound to the row's name in the module.
  for (const Entry& entry : kClasses) add_to_module(module, entry.name, entry.type(module));
  add_to_module(module, "AlignmentDiagnostics", alignment_diagnostics_type(module));
  add_payload_functions(module);
  area::add_align_serving_capsule(module);
}

}  // namespace rudivir::python
