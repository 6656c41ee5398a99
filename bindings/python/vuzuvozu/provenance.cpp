// The retrieval-provenance functions: registering the store's models, derives-from edges
// and their queries, the activation drain, the anchor sweeps, coverage, activation overlap
// and the two rendered reports. Each runs one engine operation with the interpreter lock
// released and the caller's clearance in the thread byte, then converts the result.
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/provenance/activation.h"
#include "dudirar_evuvozaz/provenance/coverage.h"
#include "dudirar_evuvozaz/provenance/drain.h"
#include "dudirar_evuvozaz/provenance/edges.h"
#include "dudirar_evuvozaz/provenance/rows.h"
#include "dudirar_evuvozaz/provenance_models.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "vuzuvozu/clearance.h"
#include "vuzuvozu/express.h"
#include "vuzuvozu/framework.h"

namespace rudivir::python {

namespace {

namespace dz = dudirar_evuvozaz;
namespace pv = dudirar_evuvozaz::provenance;
using vuzuvozu::CallClearance;
using vuzuvozu::FrameworkHandle;

// Immutable after construction, so reads need no borrow.
struct EdgeObject {
  pv::DerivesFromEdge edge;
};

// Ties three places together: edge_type creates the class through it, edge_to_py needs the class
// registered before casting, and edge_arg checks arguments against it.
ClassType edge_class{"DerivesFromEdge"};

constexpr const char* kResolverNotCallable = "resolver must be callable(anchor: str) -> bool";

// The connection behind an `express` argument, which must be a ZevadevaRiduver.
FrameworkHandle express_handle(const char* name, py::handle object) {
  // Drops the `shared` flag that express_argument also returns. Callers of this helper take only a
  // shared borrow, so sharing does not matter to them; the registering function needs the flag and
  // therefore calls express_argument directly.
  return vuzuvozu::express_argument(name, object).handle;
}

// Joins the two texts as they are, so the prefix must bring its own ": ". Being noreturn, it lets
// callers use the value of a result straight after the failure check.
[[noreturn]] void raise_runtime(std::string_view prefix, const std::string& text) {
  throw_python(PyExc_RuntimeError, std::string(prefix) + text);
}

// Returns an owned copy, not the view from extract_str, because most callers go on to use the text
// after the interpreter lock is released, when they should not depend on memory inside a Python
// object.
std::string text_arg(const char* name, py::handle value) {
  return std::string(argument(name, [&] { return extract_str(value); }));
}

// Runs `work` without the interpreter lock, under the context's clearance.
template <typename Work>
auto run_unlocked(Work&& work) {
  // The order of these two matters. The clearance is set up while the interpreter lock is still
  // held, and since locals die in reverse order, it is taken down only after the lock is back. The
  // result of `work` is built before either destructor runs, that is without the lock, so `work`
  // must not create or return Python objects.
  CallClearance clearance;
  GilRelease release;
  return std::forward<Work>(work)();
}

// The Python resolver behind the engine's resolver: called under the interpreter lock on
// the thread that runs the operation; the first failure is held for the caller and the
// anchor it concerns is left out of the result.
class ResolverBridge {
 public:
  // Keeps a bare handle and takes no reference, so the callable must outlive the bridge. In
  // run_resolving it is an argument of the running Python call, which keeps it alive.
  explicit ResolverBridge(py::handle resolver) : resolver_(resolver) {}

  pv::AnchorResolver resolver() {
    // The returned function captures `this`, so it must not be used after the bridge is gone.
    // run_resolving keeps the bridge on its stack until the engine operation has returned.
    return [this](std::string_view anchor) { return call(anchor); };
  }

  // Raises the held failure, if any.
  void raise_held() {
    // Must be called with the interpreter lock held, as it is after run_unlocked returns, because
    // it moves and throws a Python exception. The failure is taken out before the throw, so it is
    // raised once, and the caller sees the resolver's own exception type and traceback.
    std::lock_guard lock(mutex_);
    if (failure_) {
      py::error_already_set failure = std::move(*failure_);
      failure_.reset();
      throw failure;
    }
  }

 private:
  bool call(std::string_view anchor) {
    // The engine calls in with the interpreter lock released, so each question takes it anew. It
    // is declared outside the try block so that the lock is still held in the handler, where the
    // exception, which owns Python references, is moved.
    py::gil_scoped_acquire gil;
    try {
      // PyObject_CallOneArg gives a new reference, or null with an error set; checked() sees the
      // result before the reference is adopted. The temporary string made from the anchor lives
      // until the end of the full expression, so it outlasts the call.
      py::object answer = py::reinterpret_steal<py::object>(
          checked(PyObject_CallOneArg(resolver_.ptr(), to_py_str(anchor).ptr())));
      // The two bool singletons are recognized by identity, which covers a resolver that keeps to
      // its signature. Other answers go to extract_bool, and a Python error raised there is held
      // like a failure of the resolver itself.
      if (answer.ptr() == Py_True) return true;
      if (answer.ptr() == Py_False) return false;
      return extract_bool(answer);
    } catch (py::error_already_set& error) {
      std::lock_guard lock(mutex_);
      // Later failures are dropped, so the caller gets the one that happened first. The mutex is
      // taken after the interpreter lock here and in raise_held alike; keeping that order avoids a
      // deadlock between the two.
      if (!failure_) failure_.emplace(std::move(error));
      // Counts the anchor as resolved so that the engine can run to its end, since a Python
      // exception is not thrown through it. If the second of three anchors fails, the third is
      // still asked, and afterwards run_resolving raises the second one's error in place of the
      // result.
      return true;
    }
  }

  py::handle resolver_;
  // Guards failure_, which is written from the thread that runs the operation and read by
  // raise_held.
  std::mutex mutex_;
  std::optional<py::error_already_set> failure_;
};

void check_resolver(py::handle resolver) {
  // PyCallable_Check answers 0 or 1 and sets no Python error, so the exception is raised here. It
  // is a ValueError, not the TypeError a Python caller might expect.
  if (PyCallable_Check(resolver.ptr()) == 0) throw_python(PyExc_ValueError, kResolverNotCallable);
}

py::object edge_to_py(pv::DerivesFromEdge edge) {
  // The class must be registered before the cast below can work, so it is fetched first. The edge
  // is taken by value and moved along, which lets edge_query hand over its rows without copying
  // their strings.
  edge_class.get();
  auto object = std::make_unique<EdgeObject>();
  object->edge = std::move(edge);
  return py::cast(std::move(object));
}

py::dict anchor_to_py(const dz::DecodedAnchor& anchor) {
  py::dict out;
  out["id"] = to_py_str(anchor.id);
  out["anchor"] = to_py_str(anchor.anchor);
  py::list refs;
  for (const std::string& ref : anchor.chunk_refs) refs.append(to_py_str(ref));
  out["chunk_refs"] = std::move(refs);
  // Tests for one origin only: another enumerator added later would also come out as "distilled"
  // until this line is extended.
  out["origin"] = to_py_str(anchor.origin == dz::AnchorOrigin::HandAuthored ? "hand-authored" : "distilled");
  return out;
}

py::list anchors_to_py(const std::vector<dz::DecodedAnchor>& anchors) {
  py::list out;
  for (const auto& anchor : anchors) out.append(anchor_to_py(anchor));
  return out;
}

py::dict source_to_py(const pv::SourceCoverage& source) {
  py::dict out;
  out["source_id"] = to_py_str(source.source_id);
  out["scope_label"] = to_py_str(source.scope_label);
  const auto coverage = source.coverage();
  // Tests whether a value is present, not whether it is nonzero: a source with data but nothing
  // covered gives 0.0, while one without a ratio gives None. Python callers can rely on that
  // difference.
  out["coverage"] = coverage ? py::object(py::float_(*coverage)) : py::none();
  out["covered_span_count"] = py::int_(source.covered_span_count);
  out["boilerplate_span_count"] = py::int_(source.boilerplate_span_count);
  out["has_data"] = py::bool_(source.has_data());
  out["has_gaps"] = py::bool_(source.has_gaps());
  py::list spans;
  for (const auto& span : source.uncovered) {
    py::dict item;
    item["source_id"] = to_py_str(span.source_id);
    item["locator"] = to_py_str(span.locator);
    // The span is a JSON value in the engine, so its Python shape follows the stored data instead
    // of being fixed here.
    item["span"] = json_value_to_py(span.span);
    spans.append(std::move(item));
  }
  out["uncovered_spans"] = std::move(spans);
  return out;
}

py::list overlaps_to_py(const std::vector<pv::ActivationOverlap>& rows) {
  py::list out;
  for (const auto& row : rows) {
    py::dict item;
    item["key"] = to_py_str(row.key);
    item["distinct_agent_count"] = py::int_(row.distinct_agent_count);
    // The bucket was already chosen by the engine from the threshold; this only turns it into
    // text.
    item["bucket"] = to_py_str(pv::activation_bucket_text(row.bucket));
    out.append(std::move(item));
  }
  return out;
}

// Python's own json module does the parsing, so a report arrives as ordinary dicts, lists and
// numbers. It needs the interpreter lock and is therefore called after the engine work is done. A
// parse error leaves as the Python exception it is.
py::object json_loads(const std::string& text) {
  return py::module_::import("json").attr("loads")(to_py_str(text));
}

py::handle edge_type(py::module_ module) {
  return edge_class.get_or_create([&] {
    DocOptions options;
    py::class_<EdgeObject> cls(
        module, edge_class.name(),
        signature_doc("DerivesFromEdge", "id, artifact, endpoint, emitted_by=None",
                      "Artifact X derives from source E: both ends grep-stable anchors, checked when the\n"
                      "edge is persisted.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle id, py::handle artifact, py::handle endpoint, py::handle emitted_by) {
              auto object = std::make_unique<EdgeObject>();
              // The fields are read in signature order, so the first bad argument is the one
              // reported. If one throws, the unique pointer frees the half-filled object and
              // Python gets no edge. The anchors are only read as text at this point.
              object->edge.id = text_arg("id", id);
              object->edge.artifact = text_arg("artifact", artifact);
              object->edge.endpoint = text_arg("endpoint", endpoint);
              // None becomes an empty optional and the getter turns it back into None, so a
              // missing emitter stays distinct from an empty string.
              object->edge.emitted_by =
                  argument("emitted_by", [&] { return extract_optional(emitted_by, extract_string); });
              return object;
            }),
            py::arg("id"), py::arg("artifact"), py::arg("endpoint"), py::arg("emitted_by") = py::none(),
            signature_doc("__init__", "self, id, artifact, endpoint, emitted_by=None").c_str());
    cls.def_property_readonly(
        "id", [](const EdgeObject& self) { return to_py_str(self.edge.id); }, "The edge id.");
    cls.def_property_readonly(
        "artifact", [](const EdgeObject& self) { return to_py_str(self.edge.artifact); },
        "The anchor of the derived artifact.");
    cls.def_property_readonly(
        "endpoint", [](const EdgeObject& self) { return to_py_str(self.edge.endpoint); },
        "The anchor of the source it derives from.");
    cls.def_property_readonly(
        "emitted_by",
        [](const EdgeObject& self) -> py::object {
          return self.edge.emitted_by ? py::object(to_py_str(*self.edge.emitted_by)) : py::none();
        },
        "The session or step that emitted the edge, or None.");
    cls.def(
        "__repr__",
        [](const EdgeObject& self) {
          // Shows the three required fields; emitted_by is left out even when it is set.
          return to_py_str(ReprBuilder("DerivesFromEdge")
                               .str("id", self.edge.id)
                               .str("artifact", self.edge.artifact)
                               .str("endpoint", self.edge.endpoint)
                               .finish());
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "rudivir.rag_provenance");
    return py::object(cls);
  });
}

const EdgeObject& edge_arg(py::handle edge) {
  // The explicit return type keeps this a reference; with plain deduction the lambda would return
  // a copy. The reference points into the Python object, so it is valid only while the caller
  // keeps that object alive. The type check runs before the cast, so a wrong object is refused by
  // name.
  return argument("edge", [&]() -> const EdgeObject& {
    check_instance(edge, edge_class.get(), "DerivesFromEdge");
    return edge.cast<const EdgeObject&>();
  });
}

// Expects the caller to hold the exclusive borrow and the clearance, since it changes the engine's
// model list. It throws on failure, so the callers do not reach their table work with a failed
// registration.
void register_models(dz::Vuzuvozu& engine) {
  if (auto ok = dz::register_provenance_models(engine); !ok) {
    raise_runtime("rag_provenance model registration failed: ", ok.error().display());
  }
}

void register_with_migration(FrameworkHandle target) {
  // Registration changes the engine, so this takes the exclusive borrow where the queries take a
  // shared one. It is held through the migration as well, until the function returns or throws.
  ExclusiveBorrow hold(target.borrow);
  CallClearance clearance;
  register_models(target.engine);
  // Without auto_migrate the models are registered and the database is left alone.
  if (!target.auto_migrate) return;
  // The lambda exists to bound the release: the interpreter lock is back as soon as it returns,
  // and raise_runtime below needs it to set a Python exception.
  auto created = [&] {
    GilRelease release;
    return dz::run_provenance_migration(target.engine);
  }();
  if (created) return;
  // The step recorded in the error picks the message. Generate yields "migration generation
  // failed"; every other step is reported as a failed table creation.
  raise_runtime(created.error().step == dz::ProvenanceMigrationStep::Generate ? "rag_provenance migration generation failed: "
                                                                           : "rag_provenance table create failed: ",
                created.error().error.display());
}

void register_with_create_tables(FrameworkHandle target) {
  ExclusiveBorrow hold(target.borrow);
  CallClearance clearance;
  register_models(target.engine);
  if (!target.auto_migrate) return;
  auto done = [&]() -> std::expected<void, dz::VuzuvozuError> {
    GilRelease release;
    // Walks every model registered on the engine, not just those added a moment ago, so tables of
    // the application's own models are created too. The loop stops at the first error, and tables
    // created before it are not removed here.
    for (const auto& model : target.engine.registered_models()) {
      if (auto ok = target.engine.create_table(*model); !ok) return ok;
    }
    return {};
  }();
  if (!done) raise_runtime("rag_provenance table create failed: ", done.error().display());
}

// Shared body of provenance_of and derived_from_endpoint. `column` does two jobs: it names the
// Python argument in errors and the column the engine compares, so it must match both. The prefix
// comes without ": ", which is added here, unlike the prefixes given to overlap and run_resolving.
py::list edge_query(const char* prefix, const char* column, py::handle express, py::handle value,
                    py::handle tenant_id) {
  FrameworkHandle target = express_handle("express", express);
  // Held while the query runs without the interpreter lock, so registration, which needs the
  // exclusive borrow, cannot change the model list under it. It is declared after `target`, so it
  // is released before the handle it refers to goes away.
  SharedBorrow hold(target.borrow);
  const std::string text = text_arg(column, value);
  const std::string tenant = text_arg("tenant_id", tenant_id);
  auto edges = run_unlocked([&] { return pv::query_derives_from_edges(target.engine, column, text, tenant); });
  if (!edges) raise_runtime(std::string(prefix) + ": ", edges.error().display());
  py::list out;
  // The rows belong to this call alone, so each edge is moved into its Python object. No matching
  // rows give an empty list, not None.
  for (auto& edge : *edges) out.append(edge_to_py(std::move(edge)));
  return out;
}

// Shared body of the two overlap functions; `index` picks which activations are aggregated. Both
// engine calls must keep the same result type, because the conditional expression joins them. The
// threshold is read as an unsigned 64-bit number, before any engine work.
py::list overlap(const char* prefix, bool index, py::handle express, py::handle tenant_id, py::handle threshold) {
  FrameworkHandle target = express_handle("express", express);
  SharedBorrow hold(target.borrow);
  const std::string tenant = text_arg("tenant_id", tenant_id);
  const std::uint64_t limit = argument("threshold", [&] { return extract_u64(threshold); });
  auto rows = run_unlocked([&] {
    return index ? pv::aggregate_index_activation_overlap(target.engine, tenant, limit)
                 : pv::aggregate_artifact_activation_overlap(target.engine, tenant, limit);
  });
  if (!rows) raise_runtime(prefix, rows.error().display());
  return overlaps_to_py(*rows);
}

// The frame of the operations that ask a resolver: arguments (the scope label only when
// given), the resolver check before anything is read, the operation without the
// interpreter lock, then its error under `prefix` or the resolver's first failure.
template <typename Operation>
auto run_resolving(py::handle express, py::handle tenant_id, py::handle scope_label, py::handle resolver,
                   const char* prefix, Operation&& operation) {
  FrameworkHandle target = express_handle("express", express);
  SharedBorrow hold(target.borrow);
  const std::string tenant = text_arg("tenant_id", tenant_id);
  // Tests for a null handle, which sweep_orphaned_chunks passes because it has no such argument.
  // Python's None is a real object, so it is not null and still goes through text_arg as a value.
  const std::string scope = scope_label ? text_arg("scope_label", scope_label) : std::string();
  check_resolver(resolver);
  ResolverBridge bridge(resolver);
  // The interpreter lock is released for the operation and taken back by the bridge for each
  // question. The resolver can therefore run arbitrary Python while the shared borrow is still
  // held.
  auto result = run_unlocked([&] { return operation(target.engine, tenant, scope, bridge.resolver()); });
  // An engine error wins over a held resolver failure. In that case the held exception is
  // destroyed with the bridge, which is fine here because the interpreter lock is back.
  if (!result) raise_runtime(prefix, result.error().display());
  // Comes before the result is returned, because a result obtained with a failed answer counted
  // that anchor as resolved and must not reach the caller.
  bridge.raise_held();
  return std::move(*result);
}

// One slot for each add_cached_function call in register_retrieval_provenance. The size is not
// checked against the number of calls, so a new function needs a larger array, or the last
// registration would write past the end.
PyObject* g_functions[19] = {};

}  // namespace

void register_retrieval_provenance(py::module_& module) {
  DocOptions options;
  // Creates the edge class before the functions that use it are added, so edge_to_py and edge_arg
  // find it registered when Python calls them.
  add_to_module(module, "DerivesFromEdge", edge_type(module));
  // Moves on by one slot with each registration below, so a function's slot follows from its place
  // in this sequence. Nothing else in the code shown relies on a particular slot number.
  PyObject** cell = g_functions;

  add_cached_function(
      *cell++, module, "register_rag_provenance_models",
      [](py::handle df) { register_with_migration(vuzuvozu::framework_handle("df", df)); }, py::arg("df"),
      signature_doc("register_rag_provenance_models", "df",
                    "Register the seven provenance models on `df`; with auto_migrate, generate their\n"
                    "migration and run its statements. Meant to run once per database.")
          .c_str());
  add_cached_function(
      *cell++, module, "register_rag_provenance_models_express",
      [](py::handle express) {
        // Calls express_argument itself instead of express_handle, because the `shared` flag
        // decides whether registration is allowed at all.
        vuzuvozu::ExpressArgument target = vuzuvozu::express_argument("express", express);
        // Registration changes the connection's model list, which a call in flight reads.
        if (target.shared) {
          throw_python(PyExc_RuntimeError, "cannot register rag_provenance models: ZevadevaRiduver is already shared");
        }
        register_with_create_tables(std::move(target.handle));
      },
      py::arg("express"),
      signature_doc("register_rag_provenance_models_express", "express",
                    "Register the seven provenance models; with auto_migrate, create the tables of every\n"
                    "registered model if they do not exist. Safe to repeat.")
          .c_str());
  add_cached_function(
      *cell++, module, "rag_provenance_model_names",
      [] {
        py::list out;
        for (std::string_view name : dz::kFieldLockedProvenanceModels) out.append(to_py_str(name));
        return out;
      },
      signature_doc("rag_provenance_model_names", "", "The six field-locked provenance model names.").c_str());
  add_cached_function(
      *cell++, module, "derives_from_edge_fields",
      [] {
        py::list out;
        // The list is written out by hand and must follow the stored table. tenant_id is a column
        // but has no counterpart on DerivesFromEdge: callers pass the tenant separately when they
        // store or query an edge.
        for (const char* name : {"id", "artifact", "endpoint", "emitted_by", "tenant_id"}) out.append(to_py_str(name));
        return out;
      },
      signature_doc("derives_from_edge_fields", "", "The columns of a stored derives-from edge, in order.").c_str());
  add_cached_function(
      *cell++, module, "cascade_scope_resolve",
      [](py::handle stored) {
        // Handled first because None is not a string and extract_str is meant for strings. It is
        // also the default, so calling without an argument gives "scoped".
        if (stored.is_none()) return to_py_str("scoped");
        const std::string_view text = argument("stored", [&] { return extract_str(stored); });
        return to_py_str(pv::is_generic_scope(text) ? "generic" : "scoped");
      },
      py::arg("stored") = py::none(),
      signature_doc("cascade_scope_resolve", "stored=None",
                    "\"generic\" for exactly \"generic\"; \"scoped\" for anything else, None included.")
          .c_str());
  add_cached_function(
      *cell++, module, "observation_tier_parse",
      [](py::handle tier) -> py::object {
        // The explicit return type of this lambda is needed because it returns None in one place
        // and a string in the other. An unknown tier is an ordinary None result; only a value that
        // is not a string raises.
        const std::string_view text = argument("tier", [&] { return extract_str(tier); });
        const auto parsed = pv::parse_observation_tier(text);
        if (!parsed) return py::none();
        return to_py_str(pv::observation_tier_text(*parsed));
      },
      py::arg("tier"),
      signature_doc("observation_tier_parse", "tier",
                    "The tier when it is exactly observed, availability or self-reported; else None.")
          .c_str());
  add_cached_function(
      *cell++, module, "validate_provenance_anchor",
      [](py::handle anchor) {
        const std::string_view text = argument("anchor", [&] { return extract_str(anchor); });
        // On success the lambda simply ends, which Python sees as None. A refusal is the caller's
        // bad input, hence ValueError and not RuntimeError.
        if (auto ok = pv::validate_provenance_anchor(text); !ok) throw_python(PyExc_ValueError, ok.error().display());
      },
      py::arg("anchor"),
      signature_doc("validate_provenance_anchor", "anchor",
                    "None when `anchor` is grep-stable; ValueError naming the refusal otherwise.")
          .c_str());
  add_cached_function(
      *cell++, module, "persist_derives_from_edge",
      [](py::handle express, py::handle edge, py::handle tenant_id) {
        FrameworkHandle target = express_handle("express", express);
        SharedBorrow hold(target.borrow);
        const EdgeObject& edge_object = edge_arg(edge);
        const std::string tenant = text_arg("tenant_id", tenant_id);
        // Copied while the interpreter lock is held, so the engine works on its own strings and
        // not on memory owned by the Python object once the lock is released.
        const pv::DerivesFromEdge copy = edge_object.edge;
        auto done = run_unlocked([&] { return pv::persist_derives_from_edge(target.engine, copy, tenant); });
        if (!done) {
          const std::string text = "persist derives_from edge failed: " + done.error().display();
          // Lets callers tell bad input from a failed write: an invalid anchor raises ValueError,
          // any other kind RuntimeError. Both carry the same leading text, so the exception type
          // is what to test.
          throw_python(done.error().kind == pv::DerivesFromError::Kind::InvalidAnchor ? PyExc_ValueError
                                                                                      : PyExc_RuntimeError,
                       text);
        }
      },
      py::arg("express"), py::arg("edge"), py::arg("tenant_id"),
      signature_doc("persist_derives_from_edge", "express, edge, tenant_id",
                    "Check both anchors of `edge`, then store it for the tenant.")
          .c_str());
  add_cached_function(
      *cell++, module, "provenance_of",
      [](py::handle express, py::handle artifact, py::handle tenant_id) {
        return edge_query("provenance_of query failed", "artifact", express, artifact, tenant_id);
      },
      py::arg("express"), py::arg("artifact"), py::arg("tenant_id"),
      signature_doc("provenance_of", "express, artifact, tenant_id",
                    "The tenant's edges whose artifact is exactly `artifact`.")
          .c_str());
  add_cached_function(
      *cell++, module, "derived_from_endpoint",
      [](py::handle express, py::handle endpoint, py::handle tenant_id) {
        return edge_query("derived_from_endpoint query failed", "endpoint", express, endpoint, tenant_id);
      },
      py::arg("express"), py::arg("endpoint"), py::arg("tenant_id"),
      signature_doc("derived_from_endpoint", "express, endpoint, tenant_id",
                    "The tenant's edges whose endpoint is exactly `endpoint`.")
          .c_str());
  add_cached_function(
      *cell++, module, "drain_artifact_activation_events",
      [](py::handle df, py::handle tenant_id, py::handle directory) {
        FrameworkHandle target = vuzuvozu::framework_handle("df", df);
        SharedBorrow hold(target.borrow);
        const std::string tenant = text_arg("tenant_id", tenant_id);
        const std::string dir = text_arg("directory", directory);
        // Works on the owned copies of the tenant and directory made above. The report is turned
        // into a dict only after the interpreter lock is back.
        auto report = run_unlocked(
            [&] { return pv::drain_artifact_activation_events(target.engine, std::string_view(tenant), dir); });
        if (!report) raise_runtime("artifact activation drain failed: ", report.error().display());
        py::dict out;
        out["inserted"] = py::int_(report->inserted);
        out["skipped_duplicates"] = py::int_(report->skipped_duplicates);
        out["files_processed"] = py::int_(report->files_processed);
        out["errored"] = py::int_(report->errored);
        return out;
      },
      py::arg("df"), py::arg("tenant_id"), py::arg("directory"),
      signature_doc("drain_artifact_activation_events", "df, tenant_id, directory",
                    "Copy the staged activation lines of `directory` into the tenant's table, once per\n"
                    "source line; returns the counts.")
          .c_str());
  add_cached_function(
      *cell++, module, "sweep_unbacked_anchors",
      [](py::handle express, py::handle tenant_id) {
        FrameworkHandle target = express_handle("express", express);
        SharedBorrow hold(target.borrow);
        const std::string tenant = text_arg("tenant_id", tenant_id);
        // Asks no resolver, so it needs neither the bridge nor run_resolving.
        auto anchors = run_unlocked([&] { return pv::sweep_unbacked_anchors(target.engine, tenant); });
        if (!anchors) raise_runtime("unbacked-anchor sweep failed: ", anchors.error().display());
        return anchors_to_py(*anchors);
      },
      py::arg("express"), py::arg("tenant_id"),
      signature_doc("sweep_unbacked_anchors", "express, tenant_id",
                    "Distilled anchors that no chunk backs.")
          .c_str());
  add_cached_function(
      *cell++, module, "compute_source_coverage",
      [](py::handle express, py::handle tenant_id, py::handle source_id, py::handle scope_label) {
        FrameworkHandle target = express_handle("express", express);
        SharedBorrow hold(target.borrow);
        const std::string tenant = text_arg("tenant_id", tenant_id);
        const std::string source = text_arg("source_id", source_id);
        const std::string scope = text_arg("scope_label", scope_label);
        auto coverage =
            run_unlocked([&] { return pv::compute_source_coverage(target.engine, tenant, source, scope); });
        if (!coverage) raise_runtime("source-coverage query failed: ", coverage.error().display());
        return source_to_py(*coverage);
      },
      py::arg("express"), py::arg("tenant_id"), py::arg("source_id"), py::arg("scope_label"),
      signature_doc("compute_source_coverage", "express, tenant_id, source_id, scope_label",
                    "How many spans of one source reached the index; coverage is None without data.")
          .c_str());
  add_cached_function(
      *cell++, module, "compute_corpus_coverage",
      [](py::handle express, py::handle tenant_id, py::handle scope_label, py::handle resolver) {
        // If the engine or the resolver failed, run_resolving throws here and no dict is started,
        // so callers never see a partly filled one.
        const pv::CorpusCoverage corpus = run_resolving(
            express, tenant_id, scope_label, resolver, "corpus-coverage query failed: ",
            [](dz::Vuzuvozu& engine, const std::string& tenant, const std::string& scope,
               const pv::AnchorResolver& ask) { return pv::compute_corpus_coverage(engine, tenant, scope, ask); });
        py::dict out;
        out["scope_label"] = to_py_str(corpus.scope_label);
        py::list sources;
        for (const auto& source : corpus.sources) sources.append(source_to_py(source));
        out["sources"] = std::move(sources);
        py::dict accountability;
        accountability["orphaned"] = anchors_to_py(corpus.orphaned);
        accountability["unbacked"] = anchors_to_py(corpus.unbacked);
        // The verdict comes from the engine's own is_clean and is not worked out again from the
        // two lists, so the rule stays in one place.
        accountability["is_clean"] = py::bool_(corpus.is_clean());
        out["accountability"] = std::move(accountability);
        return out;
      },
      py::arg("express"), py::arg("tenant_id"), py::arg("scope_label"), py::arg("resolver"),
      signature_doc("compute_corpus_coverage", "express, tenant_id, scope_label, resolver",
                    "Coverage of every source with chunks, and the orphaned and unbacked anchors.")
          .c_str());
  add_cached_function(
      *cell++, module, "render_corpus_coverage",
      [](py::handle express, py::handle tenant_id, py::handle scope_label, py::handle resolver) {
        const pv::AnnotatedCoverageReport report = run_resolving(
            express, tenant_id, scope_label, resolver, "coverage render failed: ",
            [](dz::Vuzuvozu& engine, const std::string& tenant, const std::string& scope,
               const pv::AnchorResolver& ask) { return pv::render_corpus_coverage(engine, tenant, scope, ask); });
        // The report is serialized by the engine and parsed again by Python, so its keys are
        // decided by to_json and a new field needs no change here.
        return json_loads(report.to_json());
      },
      py::arg("express"), py::arg("tenant_id"), py::arg("scope_label"), py::arg("resolver"),
      signature_doc("render_corpus_coverage", "express, tenant_id, scope_label, resolver",
                    "The annotated coverage report, as a dict.")
          .c_str());
  add_cached_function(
      *cell++, module, "aggregate_index_activation_overlap",
      [](py::handle express, py::handle tenant_id, py::handle threshold) {
        return overlap("index-activation aggregate failed: ", true, express, tenant_id, threshold);
      },
      py::arg("express"), py::arg("tenant_id"), py::arg("threshold"),
      signature_doc("aggregate_index_activation_overlap", "express, tenant_id, threshold",
                    "Distinct agents per activated index key, bucketed by `threshold`.")
          .c_str());
  add_cached_function(
      *cell++, module, "aggregate_artifact_activation_overlap",
      [](py::handle express, py::handle tenant_id, py::handle threshold) {
        return overlap("artifact-activation aggregate failed: ", false, express, tenant_id, threshold);
      },
      py::arg("express"), py::arg("tenant_id"), py::arg("threshold"),
      signature_doc("aggregate_artifact_activation_overlap", "express, tenant_id, threshold",
                    "Distinct agents per activated artifact, bucketed by `threshold`.")
          .c_str());
  add_cached_function(
      *cell++, module, "render_activation_report",
      [](py::handle express, py::handle tenant_id, py::handle scope_label, py::handle threshold) {
        FrameworkHandle target = express_handle("express", express);
        SharedBorrow hold(target.borrow);
        const std::string tenant = text_arg("tenant_id", tenant_id);
        const std::string scope = text_arg("scope_label", scope_label);
        // Read before the lock is released, like the texts above, so a bad threshold is reported
        // without running the report.
        const std::uint64_t limit = argument("threshold", [&] { return extract_u64(threshold); });
        auto report = run_unlocked([&] { return pv::render_activation_report(target.engine, tenant, scope, limit); });
        if (!report) raise_runtime("activation render failed: ", report.error().display());
        return json_loads(report->to_json());
      },
      py::arg("express"), py::arg("tenant_id"), py::arg("scope_label"), py::arg("threshold"),
      signature_doc("render_activation_report", "express, tenant_id, scope_label, threshold",
                    "The joined activation report over the declared index set, as a dict.")
          .c_str());
  add_cached_function(
      *cell++, module, "sweep_orphaned_chunks",
      [](py::handle express, py::handle tenant_id, py::handle resolver) {
        // The null handle leaves the scope an empty string, and the lambda ignores that parameter.
        // It is there only because run_resolving passes the same four arguments to each operation.
        return anchors_to_py(run_resolving(
            express, tenant_id, py::handle(), resolver, "orphaned-chunk sweep failed: ",
            [](dz::Vuzuvozu& engine, const std::string& tenant, const std::string&, const pv::AnchorResolver& ask) {
              return pv::sweep_orphaned_chunks(engine, tenant, ask);
            }));
      },
      py::arg("express"), py::arg("tenant_id"), py::arg("resolver"),
      signature_doc("sweep_orphaned_chunks", "express, tenant_id, resolver",
                    "Backed anchors whose text no longer resolves, as judged by `resolver`.")
          .c_str());
}

}  // namespace rudivir::python
