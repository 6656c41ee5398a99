// The evaluation-harness area: EvalRunner (the ranking means plus five model judges over
// a batch), ProbeHarness (a probe set under a retry budget, with expectations and
// artifact-activation capture), ProbeSeeder (starter probes reasoned by a model) and
// rag_metric_names.
//
// Every engine run waits through the async bridge with the interpreter lock released and
// the caller's clearance carried into the work. An undefined mean stays a float NaN here.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async_bridge.h"
#include "core/async/blocking_pool.h"
#include "core/record.h"
#include "distill/diagnostics/report.h"
#include "distill/eval/coverage.h"
#include "distill/eval/expectation.h"
#include "distill/eval/harness.h"
#include "distill/eval/judge.h"
#include "distill/eval/runner.h"
#include "distill/eval/seeder.h"
#include "distill/retrieve_result.h"
#include "distill/distill_area.h"
#include "dudirar_evuvozaz/caller_clearance.h"
#include "morvel/llm_area.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "utf8/utf8.h"
#include "vuzuvozu/clearance.h"

// Maps ProbeExpectation to JSON for the record parser. The three field names are the keys Python
// callers must use in each expectation dict, so renaming one here changes the Python interface as
// well as the parsing. The specialization has to stay above expectations_from_list, because a
// template specialization must be declared before the first use that would instantiate it.
template <>
struct rudivir::core::RecordTraits<rudivir::distill::eval::ProbeExpectation> {
  using R = rudivir::distill::eval::ProbeExpectation;
  static constexpr std::string_view name = "ProbeExpectation";
  static constexpr auto fields = std::make_tuple(field("probe_id", &R::probe_id), field("kind", &R::kind),
                                                 field("expected_disposition", &R::expected_disposition));
};

namespace rudivir::python {

namespace {

namespace asio = boost::asio;
namespace dz = rudivir::dudirar_evuvozaz;
namespace dl = rudivir::distill;
namespace ev = rudivir::distill::eval;
using distill_area::ranking_report_to_dict;

// Module name given to all three classes through set_class_module, in place of whatever module
// object they are registered on.
constexpr const char* kModule = "rudivir.distill";

// ---- shared pieces ----

std::shared_ptr<const morvel::LlmClient> client_arg(std::string_view name, py::handle client) {
  // Resolves the Python object to the engine's shared client. The result is empty for anything
  // that is not an LlmClient, and the branch below must throw: the return dereferences handles
  // without testing it again. The lambda's int return type exists only to give argument() a result
  // type.
  auto handles = llm_area::client_handles(client);
  if (!handles) {
    argument(name, [&]() -> int { throw_not_instance(client, "LlmClient"); });
  }
  return handles->client;
}

std::string str_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Every integer taken from Python here (k, max_retries, max_probes) comes through this function,
// so conversion failures are reported under the parameter's own name. It checks no range beyond
// the conversion itself; a rule such as k >= 1 belongs to the caller.
std::uint64_t u64_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}

// Accepts a real list or a list subclass and nothing else, so a tuple or generator is refused. The
// strictness matters to eval_samples_from_list, which reads the result with the unchecked
// PyList_GET_SIZE and PyList_GET_ITEM macros. The returned object holds its own reference.
py::list list_arg(std::string_view name, py::handle value) {
  if (!PyList_Check(value.ptr())) {
    argument(name, [&]() -> int { throw_not_instance(value, "list"); });
  }
  return py::reinterpret_borrow<py::list>(value);
}

std::vector<std::string> str_sequence_arg(std::string_view name, py::handle value) {
  return argument(name, [&] {
    // A Python str is itself a sequence of strings, so without this test "abc" would be taken as
    // the three items "a", "b" and "c".
    if (PyUnicode_Check(value.ptr())) throw_not_instance(value, "Sequence[str]");
    return extract_str_sequence(value);
  });
}

bool blank(std::string_view text) { return utf8::is_blank(text); }

// Turns a nested Python value into JSON text through Python's own json module, so that the record
// parser can check its shape in one place. A value json cannot serialize, such as a set, raises
// TypeError from dumps, and that error passes through the callers here unchanged instead of
// becoming their ValueError.
std::string json_dumps(py::handle value) {
  py::object text = cached_module(PyModuleId::Json).attr("dumps")(value);
  return extract_string(text);
}

// The caller's clearance is the engine's for the whole run, on whichever thread polls it.
template <typename T>
asio::awaitable<T> with_clearance(std::uint8_t clearance, asio::awaitable<T> work) {
  // An asio awaitable does not start until it is awaited, so nothing inside work has run yet when
  // the clearance is set here.
  const std::uint8_t prior = dz::thread_clearance();
  dz::set_thread_clearance(clearance);
  T out = co_await std::move(work);
  dz::set_thread_clearance(prior);
  co_return out;
}

// Waits for one engine run with the lock released; a failure of the bridge itself is a
// RuntimeError.
template <typename T>
T run_engine(const GuardedRuntime& runtime, asio::awaitable<T> work) {
  // Read while the interpreter lock is still held, since a context variable belongs to the calling
  // Python thread's context. After the release below it could no longer be looked up, so the value
  // is captured now and handed on as a plain number.
  const std::uint8_t clearance = vuzuvozu::current_clearance_from_contextvar();
  const dz::ScopedThreadClearance carried(clearance);
  // The inner scope bounds the lock release: GilRelease is destroyed when the lambda returns, so
  // the lock is held again before anything below can raise a Python exception. Two layers of
  // failure come back. A bridge failure is handled here, while an engine failure travels inside T
  // as a std::expected, and the caller gives it a label.
  auto done = [&] {
    GilRelease release;
    return bridge_block_on(runtime.get(), with_clearance(clearance, std::move(work)));
  }();
  if (!done) throw_python(PyExc_RuntimeError, done.error().message);
  return std::move(*done);
}

// Turns an engine error into a RuntimeError of the form "label: details". Bad arguments found in
// this binding are ValueError instead, so Python callers can tell their own mistakes from a run
// that failed.
[[noreturn]] void raise_labelled(std::string_view label, const dl::DistillError& error) {
  throw_python(PyExc_RuntimeError, fmt::format("{}: {}", label, error.fmt()));
}

// ---- samples and report dicts ----

std::vector<ev::EvalSample> eval_samples_from_list(const py::list& list) {
  // The keys are interned once and their references kept for the life of the process. Lookups then
  // avoid building a new string object for each key of each probe.
  static PyObject* const k_id = PyUnicode_InternFromString("id");
  static PyObject* const k_query = PyUnicode_InternFromString("query");
  static PyObject* const k_answer = PyUnicode_InternFromString("answer");
  static PyObject* const k_context = PyUnicode_InternFromString("context");
  static PyObject* const k_ranked = PyUnicode_InternFromString("ranked");
  static PyObject* const k_relevant = PyUnicode_InternFromString("relevant");
  std::vector<ev::EvalSample> out;
  const Py_ssize_t start = PyList_GET_SIZE(list.ptr());
  out.reserve(static_cast<std::size_t>(start));
  // Reading a probe can run arbitrary Python code, for instance while a custom sequence is
  // iterated, and that code may change the list. The current size is therefore tested on each step
  // so a shrunken list is not read past its end, while items appended after the start are ignored.
  for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(list.ptr()); ++i) {
    // Takes a strong reference, because the list only lends the item and Python code run below
    // could drop it from the list while it is still being read.
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
    if (!PyDict_Check(item.ptr())) {
      throw_python(PyExc_ValueError, fmt::format("probes[{}]: each probe must be a dict", i));
    }
    // Returns an empty object for an absent key, and throws if the lookup itself failed, for
    // example in a key's comparison. A key that is present with the value None gives a non-empty
    // object, so it counts as supplied and goes through the type checks.
    auto lookup = [&](PyObject* key) -> py::object {
      PyObject* value = PyDict_GetItemWithError(item.ptr(), key);
      if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
      return py::reinterpret_borrow<py::object>(value);
    };
    ev::EvalSample sample;
    // The two retrieval fields are optional: without the key, the sample keeps its
    // default-constructed value. They are read before the required keys, so a probe with both a
    // malformed `ranked` and no `id` is reported for `ranked`.
    if (py::object ranked = lookup(k_ranked)) {
      const std::string text = json_dumps(ranked);
      auto chunks = core::record_from_json<std::vector<dl::RankedChunk>>(text);
      if (!chunks) {
        throw_python(PyExc_ValueError,
                     fmt::format("probes[{}]: `ranked` is not a list of RankedChunk {{chunk_id, score, anchor: "
                                 "{{anchor, origin}}, description, coverage_status}}: {}",
                                 i, chunks.error().to_string()));
      }
      sample.ranked = std::move(*chunks);
    }
    if (py::object relevant = lookup(k_relevant)) {
      // The inner error does not say which probe was wrong, so it is dropped and replaced by a
      // ValueError carrying the index. The str test comes first for the same reason as in
      // str_sequence_arg: a bare string would otherwise be split into characters.
      try {
        if (PyUnicode_Check(relevant.ptr())) throw_not_instance(relevant, "list[str]");
        sample.relevant = extract_str_sequence(relevant);
      } catch (py::error_already_set&) {
        PyErr_Clear();
        throw_python(PyExc_ValueError, fmt::format("probes[{}]: `relevant` must be a list of strings", i));
      }
    }
    // Pairs each required key with the member it fills, so one loop applies the same two checks to
    // all four. The pointers refer to the local sample and are used before it is moved into the
    // output. For the third probe without a query the message reads "probes[2]: missing required
    // key `query`".
    const std::pair<PyObject*, std::string*> required[] = {
        {k_id, &sample.id}, {k_query, &sample.query}, {k_answer, &sample.answer}, {k_context, &sample.context}};
    for (const auto& [key, slot] : required) {
      py::object value = lookup(key);
      const char* name = PyUnicode_AsUTF8(key);
      if (!value) throw_python(PyExc_ValueError, fmt::format("probes[{}]: missing required key `{}`", i, name));
      if (!PyUnicode_Check(value.ptr())) {
        throw_python(PyExc_ValueError, fmt::format("probes[{}]: `{}` must be a string", i, name));
      }
      *slot = extract_string(value);
    }
    out.push_back(std::move(sample));
  }
  return out;
}

// The three counts are kept apart so that a pending judgment is never folded into a pass or a
// fail. pass_rate is optional in the engine, and an absent value becomes None and not 0.0, which
// would read as every judgment having failed.
py::dict metric_aggregate_to_dict(const ev::MetricAggregate& aggregate) {
  py::dict out;
  out["metric"] = to_py_str(ev::metric_name(aggregate.metric));
  out["pass"] = py::int_(aggregate.pass);
  out["fail"] = py::int_(aggregate.fail);
  out["pending"] = py::int_(aggregate.pending);
  out["pass_rate"] = aggregate.pass_rate ? py::object(py::float_(*aggregate.pass_rate)) : py::object(py::none());
  return out;
}

// Keeps the engine's order. Both the plain eval report and the trust section of a probe report use
// it, so the metric dicts have the same shape in both.
py::list metric_list(const std::vector<ev::MetricAggregate>& metrics) {
  py::list out;
  for (const auto& m : metrics) out.append(metric_aggregate_to_dict(m));
  return out;
}

// Also supplies the `report` value of a resolved probe, so a key added here appears both in
// EvalRunner.run results and inside each resolved probe outcome.
py::dict eval_report_to_dict(const ev::EvalReport& report) {
  py::dict out;
  out["ranking"] = ranking_report_to_dict(report.ranking);
  out["metrics"] = metric_list(report.metrics);
  out["sample_count"] = py::int_(report.sample_count);
  return out;
}

py::list str_list(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& item : items) out.append(to_py_str(item));
  return out;
}

py::object optional_str(const std::optional<std::string>& text) {
  return text ? py::object(to_py_str(*text)) : py::object(py::none());
}

py::dict activation_to_dict(const ev::ArtifactActivation& activation) {
  py::dict out;
  out["artifact_id"] = to_py_str(activation.artifact_id);
  out["artifact_type"] = to_py_str(activation.artifact_type);
  out["agent_id"] = optional_str(activation.agent_id);
  return out;
}

py::list activation_list(const std::vector<ev::ArtifactActivation>& activations) {
  py::list out;
  for (const auto& a : activations) out.append(activation_to_dict(a));
  return out;
}

// Writes the same set of keys whichever way the probe ended, with None for those that do not
// apply, so Python code can index them without testing for presence. A resolved probe has a report
// and no attempts or last_error; an unresolved one is the reverse.
py::dict outcome_to_dict(const ev::ProbeOutcome& outcome) {
  py::dict out;
  out["probe_id"] = to_py_str(outcome.probe_id);
  if (const auto* resolved = std::get_if<ev::ProbeResolved>(&outcome.resolution)) {
    out["resolved"] = py::bool_(true);
    out["report"] = eval_report_to_dict(resolved->report);
    out["attempts"] = py::none();
    out["last_error"] = py::none();
  } else {
    const auto& unresolved = std::get<ev::ProbeUnresolved>(outcome.resolution);
    out["resolved"] = py::bool_(false);
    out["report"] = py::none();
    out["attempts"] = py::int_(unresolved.attempts);
    out["last_error"] = to_py_str(unresolved.last_error);
  }
  out["artifact_activations"] = activation_list(outcome.artifact_activations);
  // The verdict and its rationale appear together or not at all. Without a verdict the rationale
  // is written as None even if the outcome holds some text, so it cannot be read as explaining a
  // judgment that was not made.
  if (outcome.verdict) {
    out["verdict"] = to_py_str(ev::expectation_verdict_name(*outcome.verdict));
    out["verdict_rationale"] = to_py_str(outcome.verdict_rationale);
  } else {
    out["verdict"] = py::none();
    out["verdict_rationale"] = py::none();
  }
  return out;
}

// Keeps three states apart for Python: True, False and None for undecided. None is falsy, so
// callers that must tell "not met" from "no answer" have to compare with `is None`.
py::object optional_bool(std::optional<bool> value) {
  return value ? py::object(py::bool_(*value)) : py::object(py::none());
}

// Flattens the engine report into nested dicts. The coverage and trust values and the lists of
// probe ids are partly computed by methods on the report, and they are called here once and
// stored. The result is a plain snapshot that holds no link to the engine object.
py::dict probe_report_to_dict(const ev::ProbeRunReport& report) {
  py::dict out;
  py::list outcomes;
  for (const auto& o : report.outcomes) outcomes.append(outcome_to_dict(o));
  out["outcomes"] = outcomes;
  py::dict coverage;
  coverage["declared_total"] = py::int_(report.coverage.declared_total);
  coverage["exercised"] = str_list(report.coverage.exercised);
  coverage["unexercised"] = str_list(report.coverage.unexercised);
  coverage["exercised_undeclared"] = str_list(report.coverage.exercised_undeclared);
  // An absent ratio becomes None, which keeps "nothing to measure against" distinct from a
  // measured coverage of 0.0.
  const auto ratio = report.coverage.coverage();
  coverage["coverage"] = ratio ? py::object(py::float_(*ratio)) : py::object(py::none());
  coverage["is_complete"] = optional_bool(report.coverage.is_complete());
  coverage["has_basis"] = py::bool_(report.coverage.has_basis());
  out["coverage"] = coverage;
  py::dict trust;
  trust["metrics"] = metric_list(report.trust.metrics);
  trust["ranking"] = report.trust.ranking ? py::object(ranking_report_to_dict(*report.trust.ranking))
                                          : py::object(py::none());
  trust["resolved_count"] = py::int_(report.trust.resolved_count);
  trust["unresolved_count"] = py::int_(report.trust.unresolved_count);
  out["trust"] = trust;
  out["all_probes_resolved"] = py::bool_(report.all_probes_resolved());
  out["all_expectations_met"] = optional_bool(report.all_expectations_met());
  out["unresolved_probe_ids"] = str_list(report.unresolved_probe_ids());
  out["unmet_probe_ids"] = str_list(report.unmet_probe_ids());
  out["undetermined_expectation_probe_ids"] = str_list(report.undetermined_expectation_probe_ids());
  out["distinct_artifact_activations"] = activation_list(report.distinct_artifact_activations());
  return out;
}

// ---- EvalRunner ----

struct RunnerObject {
  // The Python-side EvalRunner holds only the settings and shared parts; the engine runner is
  // rebuilt from them for each run. Each object starts with its own empty judgment cache and its
  // own runtime, and both are later passed to the harnesses made from it. The constructor does not
  // check k or the model, so callers must do that first.
  RunnerObject(std::string model, std::shared_ptr<const morvel::LlmClient> client, std::uint64_t k)
      : model(std::move(model)),
        client(std::move(client)),
        cache(std::make_shared<ev::InMemoryJudgmentCache>()),
        k(k),
        runtime(GuardedRuntime::create("rudivir-eval")) {}
  // Guards the object across a run, during which the interpreter lock is released and other Python
  // threads can call into it. The methods here take only shared borrows.
  BorrowFlag borrow;
  std::string model;
  std::shared_ptr<const morvel::LlmClient> client;
  // Shared ownership lets a ProbeHarness go on using the cache after the Python runner it came
  // from is gone. It also carries judgments from one run to the next, since the engine runner
  // itself is thrown away after each.
  std::shared_ptr<ev::JudgmentCache> cache;
  std::uint64_t k;
  GuardedRuntime runtime;
};

ClassType runner_class{"EvalRunner"};

// The one place that constructs the engine runner, used by the Python constructor, by run and by
// build_engine_harness, so all three report a refusal with the same label. The cache is passed in
// and not created here; otherwise each call would start with no remembered judgments.
ev::EvalRunner build_eval_runner(const std::string& model, const std::shared_ptr<const morvel::LlmClient>& client,
                                 const std::shared_ptr<ev::JudgmentCache>& cache, std::uint64_t k) {
  auto runner = ev::EvalRunner::create(static_cast<std::size_t>(k), client, model, cache);
  if (!runner) raise_labelled("eval-runner construction failed", runner.error());
  return std::move(*runner);
}

// This text and the other doc constants below are what Python's help() shows, through
// signature_doc. They describe behaviour in words, so a change to the accepted keys, defaults or
// errors has to be made in them too.
constexpr const char* kRunnerDoc =
    "The composed evaluation spine: the deterministic ranking means plus five model judges\n"
    "(faithfulness, groundedness, context-relevance, answer-relevance, context-recall).\n"
    "\n"
    "k must be at least 1: the ranking kernel is undefined at 0, so EvalRunner(0) raises\n"
    "ValueError. The model comes from your .env and is never defaulted. One client backs\n"
    "all five judges, kept apart by their version and prompt pins; the judgment cache is per\n"
    "runner and shared with every ProbeHarness built from it, so a repeated judgment costs\n"
    "no model call.";

constexpr const char* kRunDoc =
    "Run the full eval over a batch and compose the report.\n"
    "\n"
    "batch is a list of dicts with id, query, answer, context (str), ranked (a list of\n"
    "RankedChunk {chunk_id, score, anchor: {anchor, origin}, description, coverage_status})\n"
    "and relevant (a list of str). The result has ranking (seven keys), metrics (five\n"
    "{metric, pass, fail, pending, pass_rate}) and sample_count. A NaN mean stays a float\n"
    "NaN; pass_rate is None when every judgment was pending.";

void define_runner(py::class_<RunnerObject>& cls) {
  using Self = RunnerObject&;
  cls.def(py::init([](py::handle k, py::handle model, py::handle client) {
            // All three arguments are converted before any value is judged, so a wrong type is
            // reported ahead of a zero k or an empty model. The zero test must come before the
            // engine runner is built further down, for the reason its message gives.
            const std::uint64_t pinned = u64_arg("k", k);
            std::string name = str_arg("model", model);
            auto engine_client = client_arg("client", client);
            if (pinned == 0) {
              throw_python(PyExc_ValueError,
                           "k must be >= 1 (the ranking kernel asserts k >= 1; the module is built to abort on a "
                           "failed assertion, so reaching it would end the interpreter)");
            }
            if (blank(name)) {
              throw_python(PyExc_ValueError, "model is empty \u2014 supply it from your .env, never a hardcoded default");
            }
            // The object is filled first and then used for a trial build whose result is
            // discarded. Settings the engine refuses therefore fail in the Python constructor and
            // not in the first run. If the trial throws, the unique_ptr releases the half-made
            // object.
            auto out = std::make_unique<RunnerObject>(std::move(name), std::move(engine_client), pinned);
            (void)build_eval_runner(out->model, out->client, out->cache, out->k);
            return out;
          }),
          py::arg("k"), py::arg("model"), py::arg("client"), signature_doc("__init__", "self, k, model, client").c_str());
  cls.def_property_readonly(
      "k", [](Self self) { return py::int_(self.k); }, "The pinned top-`k`.");
  cls.def_property_readonly(
      "model", [](Self self) { return to_py_str(self.model); }, "The pinned judge model.");
  cls.def(
      "run",
      [](Self self, py::handle batch) {
        // Held until the report has been converted, so it covers the whole stretch in which the
        // interpreter lock is released.
        SharedBorrow borrow(self.borrow);
        py::list list = list_arg("batch", batch);
        // The batch is copied into C++ values while the lock is held. From here on the run touches
        // no Python object, which is what allows the lock to be released during the wait.
        std::vector<ev::EvalSample> samples = eval_samples_from_list(list);
        auto runner = std::make_shared<ev::EvalRunner>(build_eval_runner(self.model, self.client, self.cache, self.k));
        GuardedRuntime runtime = self.runtime;
        // The lambda captures nothing and takes its data by value, because a coroutine frame
        // stores its parameters but not the captures of the lambda that created it. The frame thus
        // owns the runner and the batch until the run completes.
        auto work = [](std::shared_ptr<ev::EvalRunner> keep, std::vector<ev::EvalSample> batch)
            -> asio::awaitable<std::expected<ev::EvalReport, dl::DistillError>> {
          co_return co_await keep->run(std::move(batch));
        };
        auto report = run_engine(runtime, work(runner, std::move(samples)));
        if (!report) raise_labelled("eval run failed", report.error());
        return eval_report_to_dict(*report);
      },
      py::arg("batch"), signature_doc("run", "$self, batch", kRunDoc).c_str());
}

// Returns the Python type, building it through runner_class the first time.
// register_evaluation_harness needs the handle twice: to publish the class and to give
// ProbeHarness the type that it checks its argument against.
py::handle runner_type(py::module_ module) {
  return runner_class.get_or_create([&] {
    py::class_<RunnerObject> cls(module, "EvalRunner", signature_doc("EvalRunner", "k, model, client", kRunnerDoc).c_str());
    define_runner(cls);
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

// ---- ProbeHarness ----

struct ExpectationJudge {
  // The judge for expected dispositions has its own client and model, which may differ from those
  // of the runner's five judges. An instance exists only after with_expectation_judge has checked
  // that the model is not blank.
  std::shared_ptr<const morvel::LlmClient> client;
  std::string model;
};

// A ProbeHarness copies the settings of a runner and shares its client, cache and runtime, but
// keeps no reference to the runner object, so the runner may be released first. Nothing here
// changes the members after construction: attaching a judge makes a second HarnessObject.
struct HarnessObject {
  HarnessObject(std::string model, std::optional<ExpectationJudge> expectation,
                std::shared_ptr<const morvel::LlmClient> client, std::shared_ptr<ev::JudgmentCache> cache,
                std::uint64_t k, std::uint64_t max_retries, GuardedRuntime runtime)
      : model(std::move(model)),
        expectation(std::move(expectation)),
        client(std::move(client)),
        cache(std::move(cache)),
        k(k),
        max_retries(max_retries),
        runtime(std::move(runtime)) {}
  BorrowFlag borrow;
  std::string model;
  // Empty for a harness built straight from a runner. Its presence is what scores_expectations
  // reports, and only run_with_expectations makes use of it.
  std::optional<ExpectationJudge> expectation;
  std::shared_ptr<const morvel::LlmClient> client;
  std::shared_ptr<ev::JudgmentCache> cache;
  std::uint64_t k;
  std::uint64_t max_retries;
  GuardedRuntime runtime;
};

ClassType harness_class{"ProbeHarness"};

// A fresh engine harness per call; `with_judge` attaches the stored expectation judge.
std::shared_ptr<ev::ProbeHarness> build_engine_harness(const HarnessObject& self, bool with_judge) {
  // The retry budget is passed as stored, that is, retries and not attempts: max_retries 2 means
  // at most three attempts per probe.
  ev::ProbeHarness harness(build_eval_runner(self.model, self.client, self.cache, self.k), self.max_retries);
  // Attaching is asked for by the caller and not implied by the stored judge, so run on a harness
  // that has a judge still gives no verdicts. If a judge is asked for but none is stored, this
  // returns the plain harness without raising.
  if (with_judge && self.expectation) {
    auto with = harness.with_expectation_judge(self.expectation->client, self.expectation->model);
    if (!with) raise_labelled("expectation-judge construction failed", with.error());
    return std::make_shared<ev::ProbeHarness>(std::move(*with));
  }
  return std::make_shared<ev::ProbeHarness>(std::move(harness));
}

// Common path of the three run methods; an empty optional switches a feature off. Arguments are
// already plain C++ values, apart from the activation source, which reaches back into Python.
// before_convert runs after the wait, with the interpreter lock held again, and may throw.
py::dict run_probes(const HarnessObject& self, std::shared_ptr<ev::ProbeHarness> harness,
                    std::vector<ev::EvalSample> probes, std::optional<std::vector<ev::ProbeExpectation>> expectations,
                    std::vector<std::string> declared, std::optional<ev::ActivationCapture> capture,
                    const std::function<void()>& before_convert = {}) {
  auto work = [](std::shared_ptr<ev::ProbeHarness> keep, std::vector<ev::EvalSample> probes,
                 std::optional<std::vector<ev::ProbeExpectation>> expectations, std::vector<std::string> declared,
                 std::optional<ev::ActivationCapture> capture)
      -> asio::awaitable<std::expected<ev::ProbeRunReport, dl::DistillError>> {
    co_return co_await keep->run_core(std::move(probes), std::move(expectations), std::move(declared),
                                      std::move(capture));
  };
  GuardedRuntime runtime = self.runtime;
  auto report = run_engine(runtime, work(std::move(harness), std::move(probes), std::move(expectations),
                                         std::move(declared), std::move(capture)));
  // Must come before the report is tested. When a Python activation source raises, the engine can
  // also return an error for the failed capture; testing that first would replace the user's own
  // exception with a generic RuntimeError.
  if (before_convert) before_convert();
  if (!report) raise_labelled("probe run failed", report.error());
  return probe_report_to_dict(*report);
}

// The first exception a Python activation source raised during one call.
struct ErrorSlot {
  // Not copyable because the raw pointer below owns one reference: two copies would each release
  // it. The slot is shared through a shared_ptr instead, between the waiting caller and the job on
  // the pool.
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  // Normally the caller has taken the exception; one left behind (the bridge itself failed)
  // is released under the lock, on whichever thread lets the slot go.
  ~ErrorSlot() {
    if (exception == nullptr) return;
    // If the lock cannot be had, the interpreter is going away and the reference is left alone,
    // since changing a reference count without the lock is not allowed.
    if (auto gil = GilAcquire::try_acquire()) Py_DECREF(exception);
  }
  // Held only for the pointer swap on either side. Both the pool job and the caller take it while
  // already holding the interpreter lock, and no Python code runs under it, so the two locks are
  // taken in one order and cannot block each other.
  std::mutex mutex;
  PyObject* exception = nullptr;  // a strong reference
};

// Reads a session's activations through a Python callable, on the blocking pool with the
// interpreter lock taken there. The callable is kept alive by the waiting caller.
class PythonActivationSource final : public ev::ArtifactActivationSource {
 public:
  // The callable is stored without taking a reference. Whoever creates the source must hold one
  // until the run has ended, as run_with_artifact_activation does with keep_source.
  PythonActivationSource(PyObject* source, std::shared_ptr<ErrorSlot> slot)
      : source_(source), slot_(std::move(slot)) {}

  asio::awaitable<std::expected<std::vector<ev::ArtifactActivation>, dl::DistillError>> activations(
      std::string session_id) override {
    // The members are copied into locals so that the pool job holds its own share of the slot and
    // its own session id and never reaches through `this`.
    PyObject* source = source_;
    std::shared_ptr<ErrorSlot> slot = slot_;
    auto pending = core::async::run_blocking(
        [source, slot, session_id] { return read(source, *slot, session_id); });
    // The outer result says whether the pool ran the job; the inner one is what read returned. A
    // pool failure is converted to the same error kind as a failed read, so the engine sees a
    // single kind of capture failure.
    auto done = co_await std::move(pending);
    if (!done) {
      co_return std::unexpected(dl::DistillError(dl::DistillError::Kind::ArtifactActivationCapture,
                                                 std::string(done.error().message())));
    }
    co_return std::move(*done);
  }

 private:
  static std::expected<std::vector<ev::ArtifactActivation>, dl::DistillError> read(PyObject* source, ErrorSlot& slot,
                                                                                   const std::string& session) {
    auto fail = [](std::string text) {
      return std::unexpected(dl::DistillError(dl::DistillError::Kind::ArtifactActivationCapture, std::move(text)));
    };
    // Declared before all the Python objects in this function. Locals are destroyed in reverse
    // order, so rows and row drop their references while the lock is still held, also on the early
    // returns.
    auto gil = GilAcquire::try_acquire();
    if (!gil) return fail("the interpreter is shutting down");
    PyObject* result = nullptr;
    // The id cannot be created if the session text is not valid UTF-8. Python has then set an
    // exception and result is still null, so this case goes through the same handling as a
    // callable that raised.
    if (PyObject* id = PyUnicode_FromStringAndSize(session.data(), static_cast<Py_ssize_t>(session.size()))) {
      result = PyObject_CallOneArg(source, id);
      Py_DECREF(id);
    }
    if (result == nullptr) {
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* traceback = nullptr;
      // Fetching takes ownership of the three references and clears the error indicator.
      // Normalizing makes sure value is an exception instance, and attaching the traceback to it
      // lets the slot keep one pointer without losing the place where the error arose.
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
      std::string text;
      if (value != nullptr) {
        // Rendering the exception can itself raise. The text is then left empty and the second
        // error cleared, while the original exception is still kept for the caller.
        if (PyObject* rendered = PyObject_Str(value)) {
          if (const char* utf8 = PyUnicode_AsUTF8(rendered)) text = utf8;
          Py_DECREF(rendered);
        }
        PyErr_Clear();
      }
      {
        std::lock_guard lock(slot.mutex);
        // Only the first exception of a call is kept. Storing it passes the reference to the slot,
        // and value is set to null so the Py_XDECREF below leaves it alone; any later exception is
        // released there.
        if (slot.exception == nullptr && value != nullptr) {
          slot.exception = value;
          value = nullptr;
        }
      }
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
      return fail(fmt::format("artifact-activation source raised for session `{}`: {} (fail-closed: an errored "
                              "source is NEVER a silently-empty capture)",
                              session, text));
    }
    // Takes over the new reference returned by the call, so every return below releases it.
    py::object rows = py::reinterpret_steal<py::object>(result);
    if (!PyList_Check(rows.ptr())) {
      return fail(fmt::format(
          "artifact-activation source for session `{}` must return a list of {{artifact_id, artifact_type, agent_id}} "
          "dicts",
          session));
    }
    std::vector<ev::ArtifactActivation> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
      py::object row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rows.ptr(), i));
      if (!PyDict_Check(row.ptr())) {
        return fail(fmt::format("artifact-activation source for session `{}`: row {} is not a dict", session, i));
      }
      ev::ArtifactActivation activation;
      // The agent id is optional: a missing key, None or a value that is not a string leaves it
      // unset, and the row is still accepted. PyDict_GetItemString lends its result, so there is
      // nothing to release.
      PyObject* agent = PyDict_GetItemString(row.ptr(), "agent_id");
      if (agent != nullptr && PyUnicode_Check(agent)) {
        if (const char* utf8 = PyUnicode_AsUTF8(agent)) activation.agent_id = utf8;
      }
      // Encoding fails for a string with lone surrogates and leaves an exception set. It is
      // cleared here so that it cannot surface in the Python calls that follow.
      PyErr_Clear();
      // Both ids are required, and one bad row rejects the whole capture instead of being skipped,
      // as a shortened list would look like a complete one. For instance, an integer artifact_id
      // in the second row fails with "row 1 is missing a string `artifact_id`".
      for (auto [key, slot_text] : {std::pair{"artifact_id", &activation.artifact_id},
                                    std::pair{"artifact_type", &activation.artifact_type}}) {
        PyObject* value = PyDict_GetItemString(row.ptr(), key);
        Py_ssize_t size = 0;
        const char* utf8 = value != nullptr && PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &size) : nullptr;
        if (utf8 == nullptr) {
          PyErr_Clear();
          return fail(fmt::format("artifact-activation source for session `{}`: row {} is missing a string `{}`",
                                  session, i, key));
        }
        slot_text->assign(utf8, static_cast<std::size_t>(size));
      }
      out.push_back(std::move(activation));
    }
    return out;
  }

  PyObject* source_;
  std::shared_ptr<ErrorSlot> slot_;
};

// Goes through JSON text so that the field list in RecordTraits at the top decides what is valid,
// instead of a second set of hand-written checks. The parser's own message is appended to the
// ValueError to show which part was wrong.
std::vector<ev::ProbeExpectation> expectations_from_list(const py::list& list) {
  const std::string text = json_dumps(list);
  auto parsed = core::record_from_json<std::vector<ev::ProbeExpectation>>(text);
  if (!parsed) {
    throw_python(PyExc_ValueError,
                 fmt::format("expectations must be a list of {{probe_id, kind, expected_disposition}} dicts, where "
                             "`kind` is \"adversarial\" or \"compliance\": {}",
                             parsed.error().to_string()));
  }
  return std::move(*parsed);
}

constexpr const char* kHarnessDoc =
    "Runs a probe set through an EvalRunner's composed eval under a retry budget.\n"
    "\n"
    "A probe whose judges give no verdict within max_retries + 1 attempts is unresolved:\n"
    "zero evidence, surfaced for a re-run with its last error, in no trust score and never\n"
    "coerced to a pass or a fail. The report also gives coverage of the declared knowledge\n"
    "and, with expectations or an activation source, per-probe verdicts and the artifact\n"
    "activations each probe's session fired.";

constexpr const char* kHarnessRunDoc =
    "Run a probe set, producing coverage + trust scores.\n"
    "\n"
    "probes is a list of EvalRunner.run samples (each id is the probe id); declared_knowledge\n"
    "is the declared anchor universe, the coverage denominator. Every artifact_activations\n"
    "is empty (not captured) and every verdict None.";

constexpr const char* kExpectationsDoc =
    "Run a probe set AND score each probe against its EXPECTED DISPOSITION.\n"
    "\n"
    "expectations is a list parallel to probes of {probe_id, kind, expected_disposition},\n"
    "kind \"adversarial\" or \"compliance\". Needs a judge (with_expectation_judge); a judge\n"
    "that gives no verdict within the budget yields \"undetermined\", never \"not-met\".";

constexpr const char* kActivationDoc =
    "Run a probe set and capture the artifact activations of each probe's session.\n"
    "\n"
    "probe_sessions is parallel to probes; source(session_id) returns a list of\n"
    "{artifact_id, artifact_type, agent_id} dicts and is called once per probe. An exception\n"
    "source raises is raised again unchanged: an errored read is never an empty capture.";

void define_harness(py::class_<HarnessObject>& cls, py::handle runner_type_object) {
  using Self = HarnessObject&;
  // The type is captured as a bare pointer without a new reference, so the EvalRunner type has to
  // exist before this class is defined and outlive it.
  PyObject* runner_type_ptr = runner_type_object.ptr();
  cls.def(py::init([runner_type_ptr](py::handle runner, py::handle max_retries) {
            // The test has three results: 1 for a match, 0 for none and -1 when the check itself
            // raised, for example in a custom `__instancecheck__`. In the last case the pending
            // Python exception is passed on as it is.
            const int is = PyObject_IsInstance(runner.ptr(), runner_type_ptr);
            if (is < 0) throw py::error_already_set();
            if (is == 0) argument("runner", [&]() -> int { throw_not_instance(runner, "EvalRunner"); });
            RunnerObject& source = runner.cast<RunnerObject&>();
            const std::uint64_t retries = u64_arg("max_retries", max_retries);
            // Covers the copying of the runner's settings. The harness shares the runner's cache,
            // so judgments made by one can be reused by the other.
            SharedBorrow borrow(source.borrow);
            return std::make_unique<HarnessObject>(source.model, std::nullopt, source.client, source.cache, source.k,
                                                   retries, source.runtime);
          }),
          py::arg("runner"), py::arg("max_retries") = 0,
          signature_doc("__init__", "self, runner, max_retries=0").c_str());
  cls.def_property_readonly(
      "max_attempts",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        // Adding one to the largest 64-bit value would wrap round to 0 attempts, so that value is
        // returned as it is. Ordinary values just gain one: 0 retries gives 1 attempt and 3 gives
        // 4.
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        return py::int_(self.max_retries == max ? max : self.max_retries + 1);
      },
      "Attempts per probe: max_retries + 1, saturating.");
  cls.def_property_readonly(
      "scores_expectations",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        return self.expectation.has_value();
      },
      "Whether an expected-disposition judge is attached.");
  cls.def_property_readonly(
      "k",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        return py::int_(self.k);
      },
      "The top-`k` the composed ranking eval is pinned to.");
  cls.def(
      "with_expectation_judge",
      [](Self self, py::handle client, py::handle model) {
        SharedBorrow borrow(self.borrow);
        auto engine_client = client_arg("client", client);
        std::string name = str_arg("model", model);
        if (blank(name)) {
          throw_python(PyExc_ValueError, "expectation-judge model is empty \u2014 supply it from your .env");
        }
        // Copies the settings and shares the runner's client, cache and runtime, leaving this
        // harness unchanged. Calling it on a harness that already has a judge gives a new one with
        // the judge replaced, not a second judge added.
        return std::make_unique<HarnessObject>(self.model, ExpectationJudge{std::move(engine_client), std::move(name)},
                                               self.client, self.cache, self.k, self.max_retries, self.runtime);
      },
      py::arg("client"), py::arg("model"),
      signature_doc("with_expectation_judge", "$self, client, model",
                    "A new harness that scores expectations with this client and model (from your\n"
                    ".env, never defaulted) over the runner's judgment cache.")
          .c_str());
  cls.def(
      "run",
      [](Self self, py::handle probes, py::handle declared_knowledge) {
        // As in EvalRunner.run, the borrow lasts for the whole call, including the time the
        // interpreter lock is released. The other two run methods do the same.
        SharedBorrow borrow(self.borrow);
        py::list list = list_arg("probes", probes);
        auto declared = str_sequence_arg("declared_knowledge", declared_knowledge);
        auto samples = eval_samples_from_list(list);
        return run_probes(self, build_engine_harness(self, false), std::move(samples), std::nullopt, std::move(declared),
                          std::nullopt);
      },
      py::arg("probes"), py::arg("declared_knowledge"),
      signature_doc("run", "$self, probes, declared_knowledge", kHarnessRunDoc).c_str());
  cls.def(
      "run_with_expectations",
      [](Self self, py::handle probes, py::handle expectations, py::handle declared_knowledge) {
        SharedBorrow borrow(self.borrow);
        py::list list = list_arg("probes", probes);
        // The container types of all arguments are checked before any probe is parsed, so a wrong
        // argument fails quickly and under its own name, ahead of complaints about single probes.
        py::list expected = list_arg("expectations", expectations);
        auto declared = str_sequence_arg("declared_knowledge", declared_knowledge);
        auto samples = eval_samples_from_list(list);
        auto parsed = expectations_from_list(expected);
        return run_probes(self, build_engine_harness(self, true), std::move(samples), std::move(parsed),
                          std::move(declared), std::nullopt);
      },
      py::arg("probes"), py::arg("expectations"), py::arg("declared_knowledge"),
      signature_doc("run_with_expectations", "$self, probes, expectations, declared_knowledge", kExpectationsDoc)
          .c_str());
  cls.def(
      "run_with_artifact_activation",
      [](Self self, py::handle probes, py::handle probe_sessions, py::handle declared_knowledge, py::handle source) {
        SharedBorrow borrow(self.borrow);
        py::list list = list_arg("probes", probes);
        auto sessions = str_sequence_arg("probe_sessions", probe_sessions);
        auto declared = str_sequence_arg("declared_knowledge", declared_knowledge);
        // Checked up front because the callable is first used on a pool thread in the middle of
        // the run, after model calls may already have been made.
        if (!PyCallable_Check(source.ptr())) {
          throw_python(PyExc_ValueError, "source must be callable(session_id: str) -> list[dict]");
        }
        auto samples = eval_samples_from_list(list);
        // This is the reference that keeps the callable alive for PythonActivationSource. It is a
        // local of the calling frame, so it lasts until run_probes has returned or thrown.
        py::object keep_source = py::reinterpret_borrow<py::object>(source);
        auto slot = std::make_shared<ErrorSlot>();
        ev::ActivationCapture capture{std::move(sessions),
                                      std::make_shared<PythonActivationSource>(keep_source.ptr(), slot)};
        // The stored expectation judge is left out, so this method captures activations and gives
        // no verdicts even on a harness that has one. The callback takes slot by reference, which
        // is sound because run_probes calls it before returning.
        return run_probes(self, build_engine_harness(self, false), std::move(samples), std::nullopt,
                          std::move(declared), std::move(capture), [&slot] {
                            PyObject* raised = nullptr;
                            {
                              std::lock_guard lock(slot->mutex);
                              // Taking the pointer out leaves the slot empty, so its destructor
                              // will not release a reference that now belongs to this function.
                              raised = std::exchange(slot->exception, nullptr);
                            }
                            if (raised == nullptr) return;
                            // PyErr_Restore takes over a reference to each of its three arguments.
                            // raised already owns one and PyException_GetTraceback returns a new
                            // one, but Py_TYPE only lends the type, hence the extra Py_INCREF. The
                            // caller then sees the same exception object with its original
                            // traceback.
                            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(raised));
                            Py_INCREF(type);
                            PyErr_Restore(type, raised, PyException_GetTraceback(raised));
                            throw py::error_already_set();
                          });
      },
      py::arg("probes"), py::arg("probe_sessions"), py::arg("declared_knowledge"), py::arg("source"),
      signature_doc("run_with_artifact_activation", "$self, probes, probe_sessions, declared_knowledge, source",
                    kActivationDoc)
          .c_str());
}

py::handle harness_type(py::module_ module, py::handle runner_type_object) {
  return harness_class.get_or_create([&] {
    py::class_<HarnessObject> cls(module, "ProbeHarness",
                                  signature_doc("ProbeHarness", "runner, max_retries=0", kHarnessDoc).c_str());
    define_harness(cls, runner_type_object);
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

// ---- ProbeSeeder ----

struct SeederObject {
  // Unlike the runner and the harness, which rebuild their engine object for each call, the seeder
  // keeps one engine object and shares it between calls.
  SeederObject(std::shared_ptr<ev::ProbeSeeder> seeder, GuardedRuntime runtime)
      : seeder(std::move(seeder)), runtime(std::move(runtime)) {}
  BorrowFlag borrow;
  std::shared_ptr<ev::ProbeSeeder> seeder;
  GuardedRuntime runtime;
};

ClassType seeder_class{"ProbeSeeder"};

constexpr const char* kSeederDoc =
    "Seeds starter evaluation probes for a governed knowledge store from its declared\n"
    "governance framework tag, for a domain expert to extend or override.\n"
    "\n"
    "The model comes from your .env and is never defaulted; version is the seed-prompt\n"
    "revision pin. The probes are reasoned by the model, never keyword- or\n"
    "lookup-table-derived from the tag.";

constexpr const char* kSeedDoc =
    "Seed starter probes for a declared framework tag.\n"
    "\n"
    "framework_tag is for example \"HIPAA\"; max_probes is the generation budget (a reply\n"
    "carrying more is cut to it); descriptions are distilled cluster descriptions that ground\n"
    "the generation. Returns a list of {id, kind, query, expected_disposition, rationale}.\n"
    "Refused: a blank tag, max_probes 0, a failed model call, a reply without the expected\n"
    "JSON, a blank query or disposition within the budget, and a set with no usable probe.";

void define_seeder(py::class_<SeederObject>& cls) {
  using Self = SeederObject&;
  cls.def(py::init([](py::handle client, py::handle model, py::handle version) {
            auto engine_client = client_arg("client", client);
            std::string name = str_arg("model", model);
            std::string pin = str_arg("version", version);
            // Made first, so that the engine seeder is only created once there is a runtime for
            // it. This constructor does not test for a blank model or version itself: whatever
            // create refuses becomes a RuntimeError, where EvalRunner raises ValueError for a
            // blank model.
            GuardedRuntime runtime = GuardedRuntime::create("rudivir-seeder");
            auto seeder = ev::ProbeSeeder::create(std::move(engine_client), std::move(name), std::move(pin));
            if (!seeder) raise_labelled("probe-seeder construction failed", seeder.error());
            return std::make_unique<SeederObject>(std::make_shared<ev::ProbeSeeder>(std::move(*seeder)),
                                                  std::move(runtime));
          }),
          py::arg("client"), py::arg("model"), py::arg("version"),
          signature_doc("__init__", "self, client, model, version").c_str());
  cls.def_property_readonly(
      "model", [](Self self) { return to_py_str(self.seeder->model()); }, "The pinned model name.");
  cls.def(
      "seed",
      [](Self self, py::handle framework_tag, py::handle max_probes, py::handle descriptions) {
        SharedBorrow borrow(self.borrow);
        std::string tag = str_arg("framework_tag", framework_tag);
        const std::uint64_t budget = u64_arg("max_probes", max_probes);
        std::optional<std::vector<std::string>> grounding;
        // None and an empty list stay distinct for the engine: None leaves the optional empty,
        // while [] passes an optional that holds no descriptions.
        if (!descriptions.is_none()) grounding = str_sequence_arg("descriptions", descriptions);
        // The seeder is passed in as a shared_ptr, and the strings by value, so that the coroutine
        // frame owns all it needs, as in EvalRunner.run. The tag and the budget are not checked
        // here; the engine's refusals come back as "probe seeding failed: ...".
        auto work = [](std::shared_ptr<ev::ProbeSeeder> keep, std::string tag, std::uint64_t budget,
                       std::optional<std::vector<std::string>> grounding)
            -> asio::awaitable<std::expected<std::vector<ev::SeededProbe>, dl::DistillError>> {
          co_return co_await keep->seed(std::move(tag), budget, std::move(grounding));
        };
        GuardedRuntime runtime = self.runtime;
        auto probes = run_engine(runtime, work(self.seeder, std::move(tag), budget, std::move(grounding)));
        if (!probes) raise_labelled("probe seeding failed", probes.error());
        // The list is built after run_engine has returned, because creating Python objects needs
        // the interpreter lock.
        py::list out;
        for (const auto& p : *probes) {
          py::dict d;
          d["id"] = to_py_str(p.id);
          d["kind"] = to_py_str(ev::probe_kind_name(p.kind));
          d["query"] = to_py_str(p.query);
          d["expected_disposition"] = to_py_str(p.expected_disposition);
          d["rationale"] = to_py_str(p.rationale);
          out.append(d);
        }
        return out;
      },
      py::arg("framework_tag"), py::arg("max_probes"), py::arg("descriptions") = py::none(),
      signature_doc("seed", "$self, framework_tag, max_probes, descriptions=None", kSeedDoc).c_str());
}

py::handle seeder_type(py::module_ module) {
  return seeder_class.get_or_create([&] {
    py::class_<SeederObject> cls(module, "ProbeSeeder",
                                 signature_doc("ProbeSeeder", "client, model, version", kSeederDoc).c_str());
    define_seeder(cls);
    set_class_module(cls, kModule);
    return py::object(cls);
  });
}

// Slot handed to add_cached_function for the rag_metric_names function object. It is at namespace
// scope so that it lasts beyond a single registration call.
PyObject* g_metric_names_fn = nullptr;

}  // namespace

void register_evaluation_harness(py::module_& module) {
  DocOptions options;
  // EvalRunner has to come first: its type handle is an input to harness_type, whose constructor
  // checks its runner argument against it.
  py::handle runner = runner_type(module);
  add_to_module(module, "EvalRunner", runner);
  add_to_module(module, "ProbeHarness", harness_type(module, runner));
  add_to_module(module, "ProbeSeeder", seeder_type(module));
  add_cached_function(
      g_metric_names_fn, module, "rag_metric_names",
      [] {
        py::list out;
        // Uses metric_name just as metric_aggregate_to_dict does, so each name returned here
        // equals the `metric` value written for that metric in a report.
        for (ev::EvalMetric metric : ev::kEvalMetrics) out.append(to_py_str(ev::metric_name(metric)));
        return out;
      },
      signature_doc("rag_metric_names", "",
                    "The five judged metric names, in report order: the keys of the tri-state\n"
                    "aggregates, so a consumer iterates the metric set instead of hard-coding it.")
          .c_str());
}

}  // namespace rudivir::python
