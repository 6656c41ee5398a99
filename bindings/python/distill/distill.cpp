// The governed-distillation area's registration step and its two classes:
// GovernedDistiller, which owns one composed distillation engine over a tenant's
// provenance store with a runtime of its own, and RankingEval, the deterministic ranking
// metrics of a batch, computed on the calling thread with the interpreter lock held.
//
// Every engine call of the distiller waits through the async bridge with the interpreter
// lock released; the caller's clearance goes along.
#include <boost/asio/awaitable.hpp>

#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async_bridge.h"
#include "core/governance_posture.h"
#include "core/unicode_case.h"
#include "crypto/wipe.h"
#include "distill/diagnostics/report.h"
#include "distill/distiller.h"
#include "distill/eval/ranking_eval.h"
#include "distill/read_back.h"
#include "distill_area.h"
#include "dudirar_evuvozaz/caller_clearance.h"
#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/provenance_models.h"
#include "governance/address.h"
#include "morvel/llm/client.h"
#include "morvel/llm/distill.h"
#include "morvel/llm/mock.h"
#include "morvel/llm_area.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "toolkit/log_forward.h"
#include "toolkit/sequence.h"
#include "utf8/utf8.h"
#include "vuzuvozu/clearance.h"
#include "zelk/engine.h"
#include "zelk/org_definition.h"

namespace rudivir::python {

namespace distill_area {

// Builds the Python error without throwing it, so a caller can choose the moment. The kind decides
// the exception type and the message is the label, a colon and the error's text. An UnknownIngest
// under the label "confirm failed" becomes a ValueError starting with "confirm failed: ".
PythonError distill_error_to_pyerr(std::string_view label, const distill::DistillError& error) {
  using K = distill::DistillError::Kind;
  // RuntimeError is the starting choice, and the cases below change it only for bad input and for
  // refused access.
  PyObject* type = PyExc_RuntimeError;
  switch (error.kind()) {
    case K::FallbackChunkerConfig:
    case K::IllegibleDescription:
    case K::UnknownIngest:
    case K::InvalidEmbedding:
      type = PyExc_ValueError;
      break;
    case K::ReservoirAccessDenied:
    case K::ClearanceNotSatisfied:
    case K::GovernanceVerification:
      type = PyExc_PermissionError;
      break;
    // These kinds keep RuntimeError. They are listed by name and there is no default, so a
    // compiler that checks switches over enumerations can point out a newly added kind.
    case K::Pass:
    case K::Retrieval:
    case K::TenantScopeRequired:
    case K::AnchorUnresolved:
    case K::PrincipalRefused:
    case K::EngineRetrieverMismatch:
    case K::GroundednessJudge:
    case K::RankingEvalFailed:
    case K::LlmJudgeFailed:
    case K::ArtifactActivationCapture:
    case K::ProbeSeeding:
    case K::ProbeExpectation:
      break;
  }
  return {type, fmt::format("{}: {}", label, error.fmt())};
}

// Turns the report into the dict that evaluate returns. Undefined means stay float NaN, unlike
// retrieval scores, where a non-finite value becomes None.
py::dict ranking_report_to_dict(const distill::diagnostics::RAGReport& report) {
  py::dict out;
  out["recall_at_k_mean"] = py::float_(report.recall_at_k_mean);
  out["precision_at_k_mean"] = py::float_(report.precision_at_k_mean);
  out["mrr"] = py::float_(report.mrr);
  out["ndcg_at_k_mean"] = py::float_(report.ndcg_at_k_mean);
  out["utilization_mean"] = py::float_(report.utilization_mean);
  out["k"] = py::int_(report.k);
  out["query_count"] = py::int_(report.query_count);
  return out;
}

}  // namespace distill_area

namespace {

namespace asio = boost::asio;
namespace dz = rudivir::dudirar_evuvozaz;
namespace dl = rudivir::distill;
using distill_area::distill_error_to_pyerr;
using morvel::LlmProvider;

// Used as the module name of GovernedDistiller only; RankingEval is labelled with builtins.
constexpr const char* kDistillModule = "rudivir.distill";

// Shown in both the class doc and the __init__ doc. It is written by hand, so it must follow the
// argument list in define_distiller. The string defaults of space, distill_model, owning_level and
// embed_provider appear there as "...".
constexpr const char* kDistillerSignature =
    "database_url, tenant, distill_session, role_address, space=..., distill_model=..., distill_responses=None, "
    "owning_level=..., who_clearance=None, framework_tag=None, subtree_label=None, cascade_scope=None, "
    "chunk_sensitivity_label=None, embed_provider=..., embed_model=None, api_key=None, base_url=None, provider=None, "
    "auto_migrate=True, ungoverned=None";

constexpr const char* kDistillerDoc =
    "Governed knowledge distillation over one tenant's retrieval provenance store.\n"
    "\n"
    "One pass over raw documents yields the governance artifacts and the retrieval chunks with\n"
    "plain-language cluster descriptions; the pass only stages its writes on the confirm-ledger,\n"
    "and a per-change confirm by a named principal is the one road to durable rows. Retrieval is\n"
    "description-first and every result carries an accountability anchor; chunk content only\n"
    "leaves through hydrate_content, gated by the caller's clearance.\n"
    "\n"
    "With distill_responses=[...] the engine is deterministic: its model client replays those\n"
    "replies and nothing leaves the process (confirm and retrieve, which embed through the live\n"
    "client, then fail naming the missing credential). Without it the engine is live; under the\n"
    "RUDIVIR_GOVERNANCE_REQUIRED posture a live distiller needs ungoverned=True.\n"
    "\n"
    "Example:\n"
    "    d = GovernedDistiller(\"sqlite:rag.db\", \"acme\", \"s1\", \"D1-R1\",\n"
    "                          distill_responses=[reply], who_clearance=[\"top_secret\"])\n"
    "    d.distill([{\"source_id\": \"guide.md\", \"locator\": \"docs/guide.md\", \"content\": text}])\n"
    "    d.confirm_with_embeddings(d.staged_ingest_ids()[0], \"alice\", writes)";

constexpr const char* kRankingEvalDoc =
    "Deterministic ranking metrics of retrieval output against ground truth.\n"
    "\n"
    "Scores recall@k, precision@k, mean reciprocal rank, nDCG@k and context utilisation over a\n"
    "batch of queries. It needs no language model, database or runtime.\n"
    "\n"
    "k must be at least 1: RankingEval(0) raises ValueError and a negative k raises\n"
    "OverflowError.\n"
    "\n"
    "A mean that no query defines is a float NaN (never 0.0 and never the string \"NaN\"): a\n"
    "batch whose queries carry no relevance_scores gives ndcg_at_k_mean == nan, for example\n"
    "RankingEval(5).evaluate([{\"query_id\": \"q\", \"retrieved\": [\"c1\", \"c2\"],\n"
    "\"relevant\": [\"c2\"]}]) gives recall 1.0, precision 0.2, mrr 0.5 and NaN for nDCG and\n"
    "utilisation.";

constexpr const char* kEvaluateDoc =
    "Score a batch of query evaluations.\n"
    "\n"
    "batch is a sequence of dicts with the keys query_id (str), retrieved (list of str, rank\n"
    "order), relevant (list of str) and optionally relevance_scores (list of float aligned with\n"
    "retrieved), context_tokens_used and context_tokens_retrieved (int). Returns a dict with\n"
    "recall_at_k_mean, precision_at_k_mean, mrr, ndcg_at_k_mean, utilization_mean, k and\n"
    "query_count.";

// The models `read` serves, matched ASCII case-insensitively after trimming.
constexpr std::string_view kReadableModels[] = {"AccountabilityAnchor", "RagIndexActivationEvent",
                                                "ArtifactActivationEvent"};

// The native state of one GovernedDistiller. The tenant and space are copies kept for the
// properties, the repr and the query embedding, and they are not changed after construction.
// Members are destroyed in reverse order of declaration, so moving one changes the teardown
// sequence.
struct DistillerObject {
  // Shared so that a running call can hold its own reference to the engine, which with_clearance
  // does.
  std::shared_ptr<dl::GovernedDistiller> engine;
  std::string tenant;
  std::string space;
  GuardedRuntime runtime;
  BorrowFlag borrow;
};

// Has no borrow flag and no runtime: evaluate works on the calling thread and keeps the
// interpreter lock.
struct RankingEvalObject {
  dl::eval::RankingEval eval;
};

ClassType distiller_class{"GovernedDistiller"};
ClassType ranking_eval_class{"RankingEval"};

// ---- argument helpers ----

std::string_view str_arg(std::string_view name, py::handle value) {
  // The returned view does not own its text, so callers that keep it or release the lock copy it
  // into a std::string first.
  return argument(name, [&] { return extract_str(value); });
}
// None means not given. An empty string is a given value and stays distinct from it.
std::optional<std::string> optional_str_arg(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return std::string(str_arg(name, value));
}
bool bool_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}
std::uint64_t u64_arg(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}
// Takes the items out of the sequence first and converts afterwards. A bad element raises a plain
// Python error, and callers add the name of the argument or field.
std::vector<double> floats_of(py::handle sequence) {
  std::vector<py::object> items = sequence_items(sequence);
  std::vector<double> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(extract_f64(item));
  return out;
}

// Marked noreturn so that callers can dereference an expected value right after the check.
[[noreturn]] void raise_distill(std::string_view label, const dl::DistillError& error) {
  throw_python(distill_error_to_pyerr(label, error));
}

// ---- the engine call frame ----

// The engine reads the caller's clearance when its call starts, which happens here on
// whichever thread picks the work up.
template <typename T>
asio::awaitable<T> with_clearance(std::shared_ptr<dl::GovernedDistiller> keep, std::uint8_t clearance,
                                  asio::awaitable<T> work) {
  // An asio awaitable does not run its body until it is awaited, so this reads the level of the
  // thread that starts the work, not of the thread that built the coroutine. The old level is kept
  // to be set again once the work has given its result.
  const std::uint8_t prior = dz::thread_clearance();
  // Must come before the co_await, since the engine reads the level from the thread when its call
  // starts.
  dz::set_thread_clearance(clearance);
  T out = co_await std::move(work);
  dz::set_thread_clearance(prior);
  (void)keep;
  co_return out;
}

// Waits for one engine call with the lock released, carrying the caller's clearance;
// returns its value or raises its error under `label`. The engine reads the clearance on
// the thread that polls the call, also after it waited (a retrieval embeds first), so a
// plain calling thread drives the call itself under its own clearance; a worker of a pool
// hands it to the object's runtime. The call's awaitable has not started yet.
template <typename T>
T run_engine(DistillerObject& self, std::string_view label, asio::awaitable<std::expected<T, dl::DistillError>> work) {
  // Read from the Python context variable while the lock is still held, which has to happen before
  // the release below.
  const std::uint8_t clearance = vuzuvozu::current_clearance_from_contextvar();
  // Sets the level on this thread for the whole function, for the case where the calling thread
  // drives the engine call itself.
  const dz::ScopedThreadClearance carried(clearance);
  auto done = [&] {
    // The release is confined to this lambda, so the lock is held again before the code below
    // builds Python exceptions.
    GilRelease release;
    return bridge_drive_here(self.runtime.get(), with_clearance(self.engine, clearance, std::move(work)));
  }();
  // Two layers can fail. A bridge failure means the call gave no outcome and becomes a
  // RuntimeError with the bridge's message. The inner result is the engine's own error, which gets
  // the label and a type chosen by its kind.
  if (!done) throw_python(PyExc_RuntimeError, done.error().message);
  if (!*done) raise_distill(label, done->error());
  // The first dereference opens the bridge's result and the second the engine's.
  return std::move(**done);
}

// ---- results ----

py::object json_loads(const std::string& text) { return cached_module(PyModuleId::Json).attr("loads")(to_py_str(text)); }

// Keys interned once: the retrieval results are built per chunk.
struct ResultKeys {
  // Each key holds one reference that is never released, so the strings live as long as the
  // process and set_item can use them without counting.
  PyObject* ranked;
  PyObject* chunk_id;
  PyObject* score;
  PyObject* anchor;
  PyObject* origin;
  PyObject* description;
  PyObject* coverage_status;
  PyObject* content;
};
// The strings are created on the first call, which needs the interpreter lock, and later calls
// return the same struct.
const ResultKeys& result_keys() {
  static const ResultKeys keys{
      PyUnicode_InternFromString("ranked"),      PyUnicode_InternFromString("chunk_id"),
      PyUnicode_InternFromString("score"),       PyUnicode_InternFromString("anchor"),
      PyUnicode_InternFromString("origin"),      PyUnicode_InternFromString("description"),
      PyUnicode_InternFromString("coverage_status"), PyUnicode_InternFromString("content")};
  return keys;
}

// Takes over the reference to value, on success and on failure alike. PyDict_SetItem adds a
// reference of its own, so the one passed in must be dropped or it leaks. A null value means that
// creating it failed with a Python error pending, so callers can pass a creation call directly.
void set_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) throw_current();
  const int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  if (rc < 0) throw_current();
}

// The label texts repeat across chunks: one str each per call.
class LabelStrs {
 public:
  // Returns a new reference, because set_item consumes one. The linear search suits a small set of
  // repeated labels: 50 chunks with the same origin create one str and find it again 49 times.
  PyObject* get(std::string_view text) {
    for (auto& [t, s] : cache_) {
      if (t == text) return Py_NewRef(s.ptr());
    }
    py::str s = to_py_str(text);
    cache_.emplace_back(std::string(text), s);
    return Py_NewRef(s.ptr());
  }

 private:
  // The text is copied into the key, so an entry does not depend on the view passed to get.
  std::vector<std::pair<std::string, py::object>> cache_;
};

// Produces {"ranked": [...]} in the engine's order. Each entry has chunk_id, score, a nested
// anchor dict with anchor and origin, description and coverage_status. Chunk content is left out
// and is available through hydrate_content.
py::dict retrieve_result_to_dict(const dl::RetrieveResult& result) {
  const ResultKeys& k = result_keys();
  LabelStrs labels;
  // A list created with a size starts with null slots, so the loop must fill each of them before
  // Python code can see the list.
  py::list ranked(result.ranked.size());
  for (std::size_t i = 0; i < result.ranked.size(); ++i) {
    const dl::RankedChunk& c = result.ranked[i];
    py::dict anchor;
    set_item(anchor.ptr(), k.anchor, new_utf8_str(c.anchor.anchor));
    set_item(anchor.ptr(), k.origin, labels.get(dl::origin_label(c.anchor.origin)));
    py::dict chunk;
    set_item(chunk.ptr(), k.chunk_id, new_utf8_str(c.chunk_id));
    // A NaN or infinite score becomes None and 0.5 stays 0.5. Both branches yield a new reference,
    // as set_item expects.
    set_item(chunk.ptr(), k.score, std::isfinite(c.score) ? PyFloat_FromDouble(c.score) : Py_NewRef(Py_None));
    // release gives up the wrapper's reference, which set_item then consumes. Passing ptr() alone
    // would drop the dict twice.
    set_item(chunk.ptr(), k.anchor, anchor.release().ptr());
    set_item(chunk.ptr(), k.description, new_utf8_str(c.description));
    set_item(chunk.ptr(), k.coverage_status, labels.get(dl::coverage_label(c.coverage_status)));
    // PyList_SET_ITEM takes over the reference without touching the old slot, which is right only
    // because the slot is still null.
    PyList_SET_ITEM(ranked.ptr(), static_cast<Py_ssize_t>(i), chunk.release().ptr());
  }
  py::dict out;
  set_item(out.ptr(), k.ranked, ranked.release().ptr());
  return out;
}

// Returns one dict with chunk_id and content per chunk, in the order of the vector. An empty
// vector gives an empty list.
py::list hydrated_to_list(const std::vector<dl::HydratedChunk>& chunks) {
  const ResultKeys& k = result_keys();
  py::list out(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    py::dict entry;
    set_item(entry.ptr(), k.chunk_id, new_utf8_str(chunks[i].chunk_id));
    set_item(entry.ptr(), k.content, new_utf8_str(chunks[i].content));
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), entry.release().ptr());
  }
  return out;
}

// ---- construction ----

std::optional<LlmProvider> provider_named(std::string_view lowered) {
  // Matching is exact against lower-case names, so the caller lowers the text first. Two providers
  // have a second name: "gemini" selects Google and "hf" selects HuggingFace.
  static constexpr std::pair<std::string_view, LlmProvider> kNames[] = {
      {"openai", LlmProvider::OpenAi},         {"anthropic", LlmProvider::Anthropic},
      {"google", LlmProvider::Google},         {"gemini", LlmProvider::Google},
      {"mistral", LlmProvider::Mistral},       {"cohere", LlmProvider::Cohere},
      {"ollama", LlmProvider::Ollama},         {"huggingface", LlmProvider::HuggingFace},
      {"hf", LlmProvider::HuggingFace},        {"perplexity", LlmProvider::Perplexity},
      {"docker", LlmProvider::Docker},         {"deepseek", LlmProvider::DeepSeek},
  };
  for (const auto& [name, provider] : kNames) {
    if (name == lowered) return provider;
  }
  // An unknown name is not an error here, since build_distiller writes the message with the
  // supported names.
  return std::nullopt;
}

// The governance engine the confirm-ledger asks about its action: its verdict needs no
// organisation beyond the role's own address.
std::shared_ptr<const dl::LedgerGovernance> ledger_governance() {
  // Builds the smallest organisation the engine is given here: one department with one role, which
  // is also its head.
  zelk::RoleConfig head;
  head.id = "head";
  head.name = "Head";
  zelk::DepartmentConfig department;
  department.id = "d";
  department.name = "Distillation";
  // Must equal the id of the role pushed below, because the head is referred to by id.
  department.head_role_id = "head";
  department.roles.push_back(std::move(head));
  auto engine = zelk::ZelkGovernanceEngine::create(zelk::OrgDefinition{"distill", "Distillation", {department}});
  // A failed creation stops the construction of the distiller, so a ledger is not built without
  // its governance engine.
  if (!engine) throw_python(PyExc_RuntimeError, "confirm-ledger governance failed: " + engine.error().message());
  return dl::zelk_ledger_governance(std::move(*engine));
}

// The constructor's arguments as plain C++ values. Converting them up front lets the store be
// opened with the interpreter lock released, since no Python object is read there.
struct DistillerArgs {
  std::string database_url;
  std::string tenant;
  std::string distill_session;
  std::string role_address;
  std::string space;
  std::string distill_model;
  // Being present is what selects the deterministic mode, so an empty list selects it too.
  std::optional<std::vector<std::string>> distill_responses;
  std::string owning_level;
  // There are two levels of absence: no list at all leaves the clearance empty, while a None
  // inside the list stands for the lowest level.
  std::optional<std::vector<std::optional<std::string>>> who_clearance;
  std::optional<std::string> framework_tag;
  std::optional<std::string> subtree_label;
  std::optional<std::string> cascade_scope;
  std::optional<std::string> chunk_sensitivity_label;
  std::string embed_provider;
  std::optional<std::string> embed_model;
  std::optional<llm_area::SecretText> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> provider;
  bool auto_migrate = true;
  bool ungoverned = false;
};

// Checks the arguments first, then creates the runtime, opens the store, builds the clients and
// composes the engine. A bad argument therefore fails before a connection is opened. Failures
// after the store is open close it again through the guard below.
std::unique_ptr<DistillerObject> build_distiller(DistillerArgs& a) {
  // Steps before any runtime, connection or client exists.
  if (utf8::is_blank(a.tenant)) throw_python(PyExc_ValueError, "tenant must be non-empty (tenant isolation is fail-closed)");
  dl::OwningLevel owning_level;
  // The comparison is exact and case-sensitive, so "Build" is refused while "build" is accepted.
  if (a.owning_level == "platform") {
    owning_level = dl::OwningLevel::Platform;
  } else if (a.owning_level == "build") {
    owning_level = dl::OwningLevel::Build;
  } else if (a.owning_level == "use") {
    owning_level = dl::OwningLevel::Use;
  } else {
    throw_python(PyExc_ValueError,
                 fmt::format("unknown owning_level: '{}' (expected platform/build/use)", a.owning_level));
  }
  // Parsed early so that a bad address is reported before resources exist; the parsed value is
  // moved into the ledger near the end.
  auto role = governance::Address::parse(a.role_address);
  if (!role) {
    throw_python(PyExc_ValueError, fmt::format("invalid role_address '{}': {}", a.role_address, role.error().message()));
  }
  // An explicit provider wins over embed_provider: provider="cohere" with embed_provider="openai"
  // selects Cohere for the pass client and the embedding client alike.
  const std::string& provider_text = a.provider ? *a.provider : a.embed_provider;
  const auto lowered = core::unicode_to_lower(provider_text);
  // Text that could not be lowered is treated like an unknown name and ends in the same
  // ValueError.
  const auto provider = lowered ? provider_named(*lowered) : std::nullopt;
  if (!provider) {
    throw_python(PyExc_ValueError,
                 fmt::format("unknown embed provider: '{}' (supported: openai, anthropic, google, mistral, cohere, "
                             "ollama, huggingface, perplexity, docker, deepseek)",
                             provider_text));
  }
  std::vector<dl::ClassificationLevel> clearance;
  if (a.who_clearance) {
    clearance.reserve(a.who_clearance->size());
    for (const auto& item : *a.who_clearance) {
      // No clearance stands for the lowest level.
      if (!item) {
        clearance.push_back(dl::ClassificationLevel::Public);
        continue;
      }
      // Parses one name at a time, so the result has a single level to take from the front. Order
      // and repeats of the input list are kept.
      auto level = dl::parse_clearance_levels({*item});
      if (!level) throw_python(PyExc_ValueError, level.error());
      clearance.push_back(level->front());
    }
  }
  const bool mock = a.distill_responses.has_value();
  // Applies to live distillers only, and it runs before the runtime and the store are created, so
  // a refusal leaves nothing to undo.
  if (!mock && !a.ungoverned && core::is_governance_required()) {
    // The live client's own refusal, which it gives before looking at anything else.
    auto refused = morvel::live_distill_client(false, std::nullopt, *provider, std::nullopt);
    throw_python(PyExc_ValueError, refused ? std::string("governance posture refused") : refused.error());
  }
  if (!mock) core::warn_governance_opt_out(a.ungoverned, "GovernedDistiller(...)");

  // Held in a local until the object is built, so an exception on the way destroys it.
  GuardedRuntime runtime = GuardedRuntime::create("rudivir-distill");

  // Opening the store can block, so it runs with the lock released. Errors come back as text
  // because Python exceptions may be raised only once the lock is held again, after the lambda
  // returns.
  auto store = [&]() -> std::expected<dz::Express, std::string> {
    GilRelease release;
    auto opened = dz::Express::connect(a.database_url, a.auto_migrate);
    if (!opened) return std::unexpected(morvel::distill_store_error(morvel::DistillStoreStep::Open, opened.error().display()));
    for (auto& model : dz::provenance_model_definitions()) {
      // All provenance models are registered before the tables are created. A failure in either
      // step closes the store before returning, because the guard does not exist yet.
      if (auto ok = opened->engine().register_model(std::move(model)); !ok) {
        opened->close();
        return std::unexpected(
            morvel::distill_store_error(morvel::DistillStoreStep::RegisterModels, ok.error().display()));
      }
    }
    // With auto_migrate off the tables are not created here. The flag is also passed to connect
    // above.
    if (a.auto_migrate) {
      if (auto ok = opened->create_tables(); !ok) {
        opened->close();
        return std::unexpected(morvel::distill_store_error(morvel::DistillStoreStep::CreateTables, ok.error().display()));
      }
    }
    return std::move(*opened);
  }();
  if (!store) throw_python(PyExc_RuntimeError, store.error());
  // Closes the store if a later step throws. It is declared after the store, so during unwinding
  // it runs while the store still exists. The lock is released around the close.
  struct CloseOnFailure {
    dz::Express* store;
    ~CloseOnFailure() {
      if (store) {
        GilRelease release;
        store->close();
      }
    }
  } close_on_failure{&*store};

  // A working copy of the key, needed by both clients and by the embedding request.
  std::optional<std::string> key;
  if (a.api_key) key = a.api_key->text;
  // Builds one of two clients. In deterministic mode the pass client replays the given replies and
  // the embedding client gets a separate mock without them. In live mode the argument makes no
  // difference and both are created from the same provider, key and base URL.
  auto client = [&](bool for_pass) -> std::shared_ptr<const morvel::LlmClient> {
    if (mock) {
      if (for_pass) return std::make_shared<morvel::LlmClient>(morvel::LlmClient::mock_with_responses(*a.distill_responses));
      return std::make_shared<morvel::LlmClient>(morvel::LlmClient::with_mock(std::make_shared<morvel::MockLlmProvider>()));
    }
    auto live = morvel::live_distill_client(a.ungoverned, key, *provider, a.base_url);
    // Raised as a ValueError with the client's own message; the guard above then closes the store.
    if (!live) throw_python(PyExc_ValueError, live.error());
    if (a.ungoverned) live->ungoverned = true;
    return std::make_shared<morvel::LlmClient>(std::move(*live));
  };
  auto pass_client = client(true);
  auto embed_client = client(false);
  // Without an embed_model the space name serves as the model name, so the default space gives
  // "distill-v1".
  morvel::EmbedRequest embed =
      morvel::distill_embed_request(a.embed_model ? *a.embed_model : a.space, mock, key, a.base_url, *provider);
  // Must follow both client calls and the embedding request, which still read the key.
  if (key) crypto::secure_wipe(*key);

  // The write side gets the pass client and the store, and the read side below gets the embedding
  // client. Neither client is used for the other's work.
  auto write = dl::make_write_side(*store, dl::PassContext{std::move(pass_client), a.distill_model}, a.tenant, a.space);
  if (!write) raise_distill("build retriever failed", write.error());
  dl::ReadSide read{std::move(embed_client), a.space, std::move(embed)};
  // The ledger takes over the parsed role address and asks its own governance engine about
  // confirmations.
  auto ledger = std::make_shared<dl::ConfirmLedger>(std::move(*role), ledger_governance());
  dl::DistillerOptions options;
  options.distill_session = a.distill_session;
  options.clearance = std::move(clearance);
  options.framework_tag = a.framework_tag;
  options.subtree_label = a.subtree_label;
  options.cascade_scope = a.cascade_scope;
  options.chunk_sensitivity_label = a.chunk_sensitivity_label;
  options.owning_level = owning_level;
  // Composition takes over the write side, the read side, the ledger and the options, so these
  // locals must not be used afterwards.
  auto engine = dl::GovernedDistiller::compose(std::move(*write), std::move(read), std::move(ledger), a.tenant,
                                               std::move(options));
  if (!engine) raise_distill("compose engine failed", engine.error());
  // Disarms the guard. From here the engine works on the store, and returning must not close it.
  close_on_failure.store = nullptr;
  return std::unique_ptr<DistillerObject>(
      new DistillerObject{std::move(*engine), a.tenant, a.space, std::move(runtime), {}});
}

// ---- GovernedDistiller methods ----

// A document or write field: present and a str.
std::string required_text(py::handle dict, const char* key) {
  py::str name(key);
  // Returns a borrowed reference and sets no error for a missing key. A null result therefore
  // needs the PyErr_Occurred check to tell an absent key from a failed lookup.
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw_current();
    throw_python(PyExc_ValueError, fmt::format("missing required field '{}'", key));
  }
  // Holds the value with a reference of its own, so it stays alive during the conversion even if
  // the dict drops it.
  py::object held = py::reinterpret_borrow<py::object>(value);
  // A wrong type is reported as a ValueError that names the field. A None value fails here too,
  // since it is present but not a str.
  if (!PyUnicode_Check(value)) throw_python(PyExc_ValueError, fmt::format("field '{}' must be a string", key));
  return extract_string(held);
}

// The entry under `key`, or nothing when absent.
py::object dict_entry(py::handle dict, const char* key) {
  py::str name(key);
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw_current();
    // An empty object converts to false, which is what callers test. A key that is present with
    // None gives a non-empty object, so None is passed on to the conversion and not taken as
    // absent.
    return {};
  }
  return py::reinterpret_borrow<py::object>(value);
}

// Starts from the defaults of DistillConfig and replaces only the settings present in the dict.
// None gives the defaults, and other keys are ignored without an error.
dl::DistillConfig distill_config(py::handle config) {
  dl::DistillConfig out;
  if (config.is_none()) return out;
  if (py::object v = dict_entry(config, "enable_fallback_chunker")) out.enable_fallback_chunker = extract_bool(v);
  if (py::object v = dict_entry(config, "fallback_chunk_tokens")) out.fallback_chunk_tokens = extract_u64(v);
  if (py::object v = dict_entry(config, "require_legible_descriptions")) {
    out.require_legible_descriptions = extract_bool(v);
  }
  return out;
}

// Checks both arguments, copies the documents into native values under the lock and then runs the
// pass. The outcome crosses back as JSON text that json.loads turns into Python objects.
py::object distill(DistillerObject& self, py::handle docs, py::handle config) {
  py::list list = argument("docs", [&] { return extract_list(docs); });
  if (!config.is_none() && !PyDict_Check(config.ptr())) {
    // Thrown inside argument so that the error is tied to the config parameter, as for docs.
    argument("config", [&] { throw_not_instance(config, "dict"); });
  }
  SharedBorrow borrow(self.borrow);
  std::vector<dl::SourceDoc> documents;
  // The length is read again on every step: reading a field may run code that shrinks it.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    // The list lends its items, so an owned reference keeps this one alive if reading a field
    // changes the list.
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
    if (!PyDict_Check(item.ptr())) throw_python(PyExc_ValueError, "each doc must be a dict");
    dl::SourceDoc doc;
    doc.source_id = required_text(item, "source_id");
    doc.locator = required_text(item, "locator");
    doc.content = required_text(item, "content");
    documents.push_back(std::move(doc));
  }
  // Read after the documents, so when both are malformed the document error is the one reported.
  const dl::DistillConfig settings = distill_config(config);
  // The call is created here but started inside run_engine, which blocks until it is done. The
  // locals of this function therefore outlive it.
  auto outcome = run_engine(self, "distill failed", self.engine->distill(std::move(documents), settings));
  return json_loads(dl::outcome_json(outcome));
}

// Converts the caller's vectors before the engine is called, so one malformed write raises and
// none is passed on. An accepted entry looks like {"target_kind": "chunk", "target_id": "c1",
// "vector": [0.1, 0.2]}.
std::vector<dz::EmbeddingWrite> embedding_writes(py::handle writes) {
  std::vector<dz::EmbeddingWrite> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(writes.ptr()); ++i) {
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(writes.ptr(), i));
    if (!PyDict_Check(item.ptr())) throw_python(PyExc_ValueError, "each write must be a dict");
    dz::EmbeddingWrite write;
    const std::string kind = required_text(item, "target_kind");
    // Both names are matched exactly. Once other values are refused here, a single comparison
    // below is enough to fill is_chunk.
    if (kind != "description" && kind != "chunk") {
      throw_python(PyExc_ValueError, fmt::format("target_kind must be 'description' or 'chunk', got '{}'", kind));
    }
    write.is_chunk = kind == "chunk";
    py::object vector = dict_entry(item, "vector");
    if (!vector) throw_python(PyExc_ValueError, "missing required field 'vector'");
    // Replaces the Python conversion error with one that names the field. C++ exceptions of other
    // types pass through unchanged.
    try {
      write.vector = floats_of(vector);
    } catch (py::error_already_set&) {
      throw_python(PyExc_ValueError, "field 'vector' must be a list of floats");
    }
    write.target_id = required_text(item, "target_id");
    out.push_back(std::move(write));
  }
  return out;
}

std::optional<std::string_view> readable_model(std::string_view name) {
  // Finds the table entry for a model name and returns the table's own spelling. For example, "
  // accountabilityanchor " yields "AccountabilityAnchor".
  const std::string_view trimmed = utf8::trim_white_space(name);
  for (std::string_view model : kReadableModels) {
    // Equal lengths keep the index into the trimmed text in range in the loop below, and a mere
    // prefix does not match.
    if (model.size() != trimmed.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < model.size() && same; ++i) {
      // Folds ASCII letters only and ignores the process locale; other bytes must match exactly.
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(model[i]) == lower(trimmed[i]);
    }
    // The view points into the static table, so it stays valid after the caller's text is gone.
    if (same) return model;
  }
  return std::nullopt;
}

// Reads one row directly from the store, without the retrieval path. The model must be on the
// short list of readable ones, and this is checked before the store is touched.
py::object read_row(DistillerObject& self, py::handle model_arg, py::handle id_arg) {
  const std::string model(str_arg("model", model_arg));
  const std::string id(str_arg("id", id_arg));
  SharedBorrow borrow(self.borrow);
  const auto canonical = readable_model(model);
  if (!canonical) {
    std::string quoted;
    // The message shows the name twice: quoted here as the argument of read, and once more as
    // plain text.
    core::append_debug_str(quoted, model);
    throw_python(PyExc_ValueError,
                 fmt::format("read({}) is refused: '{}' is not a non-governed metadata model — it carries a governed "
                             "description / classification / content / sensitivity / embedding vector, or is "
                             "unrecognized. The raw tenant-only read applies NO mesh clearance gate. Use "
                             "retrieve()/retrieve_ranked() for governed cluster descriptions and "
                             "hydrate_content(chunk_ids) for chunk content; readable metadata models: "
                             "AccountabilityAnchor, RagIndexActivationEvent, ArtifactActivationEvent.",
                             quoted, model));
  }
  // Supplies both the store and the tenant, so the caller of read has no say in which tenant is
  // queried.
  dl::ReadScope scope = self.engine->read_scope();
  auto row = [&] {
    // Declared before the lock release, so it is set up with the lock held and destroyed after the
    // lock is taken back. The read is a plain call and not an awaitable, so it does not go through
    // run_engine.
    const vuzuvozu::CallClearance clearance;
    GilRelease release;
    return scope.store.read_with_tenant(*canonical, core::Value(id), scope.tenant);
  }();
  // The row result has two layers: a failed read raises here, while a successful read that found
  // nothing returns None below.
  if (!row) throw_python(PyExc_RuntimeError, fmt::format("read {} failed: {}", *canonical, row.error().display()));
  if (!*row) return py::none();
  py::dict out;
  for (const auto& [column, value] : **row) out[to_py_str(column)] = json_value_to_py(value);
  return out;
}

void define_distiller(py::class_<DistillerObject>& cls) {
  using Self = DistillerObject&;
  // Takes every argument as a raw handle, so conversion is done by the helpers above and failures
  // name the argument. Arguments are converted in signature order, which decides the error
  // reported when several are wrong.
  cls.def(py::init([](py::handle database_url, py::handle tenant, py::handle distill_session, py::handle role_address,
                      py::handle space, py::handle distill_model, py::handle distill_responses,
                      py::handle owning_level, py::handle who_clearance, py::handle framework_tag,
                      py::handle subtree_label, py::handle cascade_scope, py::handle chunk_sensitivity_label,
                      py::handle embed_provider, py::handle embed_model, py::handle api_key, py::handle base_url,
                      py::handle provider, py::handle auto_migrate, py::handle ungoverned) {
            DistillerArgs a;
            a.database_url = str_arg("database_url", database_url);
            a.tenant = str_arg("tenant", tenant);
            a.distill_session = str_arg("distill_session", distill_session);
            a.role_address = str_arg("role_address", role_address);
            a.space = str_arg("space", space);
            a.distill_model = str_arg("distill_model", distill_model);
            if (!distill_responses.is_none()) {
              a.distill_responses = argument("distill_responses", [&] { return extract_str_sequence(distill_responses); });
            }
            a.owning_level = str_arg("owning_level", owning_level);
            if (!who_clearance.is_none()) {
              a.who_clearance = argument("who_clearance", [&] {
                std::vector<std::optional<std::string>> items;
                for (const auto& item : sequence_items(who_clearance)) {
                  // None is allowed as an element and is kept as an empty optional, which
                  // build_distiller maps to the lowest level.
                  items.push_back(item.is_none() ? std::nullopt : std::optional(extract_string(item)));
                }
                return items;
              });
            }
            a.framework_tag = optional_str_arg("framework_tag", framework_tag);
            a.subtree_label = optional_str_arg("subtree_label", subtree_label);
            a.cascade_scope = optional_str_arg("cascade_scope", cascade_scope);
            a.chunk_sensitivity_label = optional_str_arg("chunk_sensitivity_label", chunk_sensitivity_label);
            a.embed_provider = str_arg("embed_provider", embed_provider);
            a.embed_model = optional_str_arg("embed_model", embed_model);
            if (!api_key.is_none()) a.api_key.emplace(str_arg("api_key", api_key));
            a.base_url = optional_str_arg("base_url", base_url);
            a.provider = optional_str_arg("provider", provider);
            a.auto_migrate = bool_arg("auto_migrate", auto_migrate);
            // None counts as false and is tested first, so bool_arg sees only a value the caller
            // gave.
            a.ungoverned = !ungoverned.is_none() && bool_arg("ungoverned", ungoverned);
            return build_distiller(a);
          }),
          py::arg("database_url"), py::arg("tenant"), py::arg("distill_session"), py::arg("role_address"),
          py::arg("space") = "distill-v1", py::arg("distill_model") = "mock-distill",
          py::arg("distill_responses") = py::none(), py::arg("owning_level") = "build",
          py::arg("who_clearance") = py::none(), py::arg("framework_tag") = py::none(),
          py::arg("subtree_label") = py::none(), py::arg("cascade_scope") = py::none(),
          py::arg("chunk_sensitivity_label") = py::none(), py::arg("embed_provider") = "openai",
          py::arg("embed_model") = py::none(), py::arg("api_key") = py::none(), py::arg("base_url") = py::none(),
          py::arg("provider") = py::none(), py::arg("auto_migrate") = true, py::arg("ungoverned") = py::none(),
          signature_doc("__init__", std::string("self, ") + kDistillerSignature).c_str());
  // The tenant and space are fixed at construction, so these two properties read them without a
  // borrow.
  cls.def_property_readonly(
      "tenant", [](Self self) { return to_py_str(self.tenant); }, "The tenant every read and write is scoped to.");
  cls.def_property_readonly(
      "space", [](Self self) { return to_py_str(self.space); }, "The embedding-space name.");
  cls.def(
      "__repr__",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        // The count comes from the engine and is taken at the time of the call, which is why the
        // repr needs the borrow.
        const std::size_t staged = self.engine->staged_ingest_ids().size();
        return ReprBuilder("GovernedDistiller")
            .str("tenant", self.tenant)
            .str("space", self.space)
            .unsigned_integer("staged", staged)
            .finish();
      },
      signature_doc("__repr__", "$self").c_str());
  cls.def("distill", &distill, py::arg("docs"), py::arg("config") = py::none(),
          signature_doc("distill", "$self, docs, config=None",
                        "Run one distillation pass over the documents and stage its writes as one ingest.")
              .c_str());
  cls.def(
      "staged_ingest_ids",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        // Copies the ids into a new list, so changing that list in Python does not affect the
        // engine.
        for (const auto& id : self.engine->staged_ingest_ids()) out.append(to_py_str(id));
        return out;
      },
      signature_doc("staged_ingest_ids", "$self", "The ids of the ingests this distiller staged, in staging order.")
          .c_str());
  cls.def(
      "confirm_with_embeddings",
      [](Self self, py::handle ingest_id, py::handle confirmed_by, py::handle writes) {
        // Both texts are copied before the writes are converted, since that conversion can run
        // Python code and the call later runs with the lock released.
        std::string id(str_arg("ingest_id", ingest_id));
        std::string by(str_arg("confirmed_by", confirmed_by));
        py::list list = argument("writes", [&] { return extract_list(writes); });
        SharedBorrow borrow(self.borrow);
        // Converted completely before the engine call is built, so a malformed write raises
        // without anything being confirmed.
        auto converted = embedding_writes(list);
        auto report = run_engine(self, "confirm_with_embeddings failed",
                                 self.engine->confirm_with_embeddings(std::move(id), std::move(by), std::move(converted)));
        return json_loads(dl::landing_report_json(report));
      },
      py::arg("ingest_id"), py::arg("confirmed_by"), py::arg("writes"),
      signature_doc("confirm_with_embeddings", "$self, ingest_id, confirmed_by, writes",
                    "Confirm one staged ingest with caller-supplied embedding vectors and land its rows.")
          .c_str());
  cls.def(
      "confirm",
      [](Self self, py::handle ingest_id, py::handle confirmed_by) {
        std::string id(str_arg("ingest_id", ingest_id));
        std::string by(str_arg("confirmed_by", confirmed_by));
        SharedBorrow borrow(self.borrow);
        // Differs from confirm_with_embeddings in that no vectors are passed, so the engine has to
        // embed. The report has the same form.
        auto report = run_engine(self, "confirm failed", self.engine->confirm(std::move(id), std::move(by)));
        return json_loads(dl::landing_report_json(report));
      },
      py::arg("ingest_id"), py::arg("confirmed_by"),
      signature_doc("confirm", "$self, ingest_id, confirmed_by",
                    "Confirm one staged ingest, embedding its descriptions and chunks with the live client.")
          .c_str());
  cls.def(
      "ledger_entry",
      [](Self self, py::handle ingest_id) -> py::object {
        const std::string_view id = str_arg("ingest_id", ingest_id);
        SharedBorrow borrow(self.borrow);
        // A lookup that does not wait, so it calls the engine directly with the lock held. An
        // unknown id is an ordinary result and gives None.
        auto entry = self.engine->ledger_entry(id);
        if (!entry) return py::none();
        return json_loads(dl::ledger_entry_json(*entry));
      },
      py::arg("ingest_id"),
      signature_doc("ledger_entry", "$self, ingest_id", "The confirm-ledger entry of one ingest, or None.").c_str());
  cls.def(
      "ledger_entry_count",
      [](Self self) {
        SharedBorrow borrow(self.borrow);
        return self.engine->ledger_entry_count();
      },
      signature_doc("ledger_entry_count", "$self", "The number of entries in the append-only confirm-ledger.").c_str());
  cls.def(
      "retrieve_ranked",
      [](Self self, py::handle query_vector, py::handle top_k, py::handle rerank) {
        std::vector<double> vector = argument("query_vector", [&] { return floats_of(query_vector); });
        // The conversion is to an unsigned 64-bit value, so a negative top_k raises before the
        // engine is called.
        const std::uint64_t k = u64_arg("top_k", top_k);
        const bool again = bool_arg("rerank", rerank);
        SharedBorrow borrow(self.borrow);
        // The vector is always labelled with this distiller's space, and the caller cannot name
        // another one.
        morvel::QueryEmbedding query{std::move(vector), self.space};
        auto result = run_engine(self, "retrieve_ranked failed",
                                 self.engine->retrieve_ranked(std::move(query), static_cast<std::size_t>(k), again));
        return retrieve_result_to_dict(result);
      },
      py::arg("query_vector"), py::arg("top_k"), py::arg("rerank") = false,
      signature_doc("retrieve_ranked", "$self, query_vector, top_k, rerank=False",
                    "Description-first retrieval over a query embedding in this distiller's space.")
          .c_str());
  cls.def(
      "retrieve",
      [](Self self, py::handle text, py::handle top_k, py::handle rerank) {
        std::string query(str_arg("text", text));
        const std::uint64_t k = u64_arg("top_k", top_k);
        const bool again = bool_arg("rerank", rerank);
        SharedBorrow borrow(self.borrow);
        // The text is embedded within the same engine call, so the caller's clearance has to last
        // beyond that wait, which run_engine takes care of.
        auto result = run_engine(self, "retrieve failed",
                                 self.engine->retrieve(std::move(query), static_cast<std::size_t>(k), again));
        return retrieve_result_to_dict(result);
      },
      py::arg("text"), py::arg("top_k"), py::arg("rerank") = false,
      signature_doc("retrieve", "$self, text, top_k, rerank=False",
                    "Embed the text with the live client, then retrieve as retrieve_ranked does.")
          .c_str());
  cls.def(
      "hydrate_content",
      [](Self self, py::handle chunk_ids) {
        std::vector<std::string> ids = argument("chunk_ids", [&] { return extract_str_sequence(chunk_ids); });
        SharedBorrow borrow(self.borrow);
        // The caller's clearance reaches the engine through run_engine. Chunks it does not admit
        // are missing from the result, so the list can be shorter than chunk_ids and should be
        // matched by chunk_id, not by position.
        auto chunks = run_engine(self, "hydrate_content failed", self.engine->hydrate_content(std::move(ids)));
        return hydrated_to_list(chunks);
      },
      py::arg("chunk_ids"),
      signature_doc("hydrate_content", "$self, chunk_ids",
                    "The content of the requested chunks the caller's clearance admits, in request order.")
          .c_str());
  cls.def("read", &read_row, py::arg("model"), py::arg("id"),
          signature_doc("read", "$self, model, id",
                        "The raw row of a non-governed provenance model with that id for this tenant, or None.")
              .c_str());
}

py::handle distiller_type(py::module_ module) {
  // The class is built in the callback, methods and module name included, before it is returned to
  // the holder. It has a Python constructor, so scripts create it directly.
  return distiller_class.get_or_create([&] {
    py::class_<DistillerObject> cls(module, "GovernedDistiller",
                                    signature_doc("GovernedDistiller", kDistillerSignature, kDistillerDoc).c_str());
    define_distiller(cls);
    set_class_module(cls, kDistillModule);
    return py::object(cls);
  });
}

// ---- RankingEval ----

struct QueryKeys {
  // The keys of one batch entry, interned once and never released, in the same way as ResultKeys.
  PyObject* query_id;
  PyObject* retrieved;
  PyObject* relevant;
  PyObject* relevance_scores;
  PyObject* context_tokens_used;
  PyObject* context_tokens_retrieved;
};
// The first call creates the strings and must hold the interpreter lock. The initialisers follow
// the member order of the struct, so reorder both together.
const QueryKeys& query_keys() {
  static const QueryKeys keys{PyUnicode_InternFromString("query_id"),
                              PyUnicode_InternFromString("retrieved"),
                              PyUnicode_InternFromString("relevant"),
                              PyUnicode_InternFromString("relevance_scores"),
                              PyUnicode_InternFromString("context_tokens_used"),
                              PyUnicode_InternFromString("context_tokens_retrieved")};
  return keys;
}

// One entry's key; nothing for an absent optional key or one holding None.
PyObject* entry_value(PyObject* entry, PyObject* key, std::size_t position, bool required) {
  // The result is a borrowed reference, so the caller must take its own before running code that
  // could change the dict.
  PyObject* value = PyDict_GetItemWithError(entry, key);
  if (value == nullptr) {
    if (PyErr_Occurred()) throw_current();
    // An entry at index 2 without its relevant key gives "batch[2]: missing required key
    // relevant".
    if (required) {
      throw_python(PyExc_ValueError,
                   fmt::format("batch[{}]: missing required key {}", position, PyUnicode_AsUTF8(key)));
    }
    return nullptr;
  }
  // Only optional keys treat None as absent. A required key holding None is returned and then
  // fails in its conversion.
  if (!required && value == Py_None) return nullptr;
  return value;
}

template <typename F>
auto converted(std::size_t position, const char* key, F&& convert) {
  // Wraps the conversion of one field so that its failure names the place. A TypeError for the id
  // of the first entry comes out as a ValueError starting with "batch[0].query_id: ".
  try {
    return std::forward<F>(convert)();
  } catch (py::error_already_set& error) {
    const std::string text = render_python_error(error.value());
    throw_python(PyExc_ValueError, fmt::format("batch[{}].{}: {}", position, key, text));
  }
}

// Copies the batch into native values in order, one per entry. The first bad field raises, so
// evaluation never sees part of a batch.
std::vector<dl::diagnostics::QueryEval> query_evals(const std::vector<py::object>& entries) {
  const QueryKeys& k = query_keys();
  std::vector<dl::diagnostics::QueryEval> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Borrowed, but the entries vector holds the dict for the whole loop.
    PyObject* entry = entries[i].ptr();
    // Reading a value may run code that drops the entry: each is held while converted.
    auto held = [](PyObject* value) { return py::reinterpret_borrow<py::object>(value); };
    dl::diagnostics::QueryEval q;
    py::object id = held(entry_value(entry, k.query_id, i, true));
    q.query_id = converted(i, "query_id", [&] { return extract_string(id); });
    py::object retrieved = held(entry_value(entry, k.retrieved, i, true));
    q.retrieved = converted(i, "retrieved", [&] { return extract_str_sequence(retrieved); });
    py::object relevant = held(entry_value(entry, k.relevant, i, true));
    q.relevant = converted(i, "relevant", [&] { return extract_str_sequence(relevant); });
    if (PyObject* raw = entry_value(entry, k.relevance_scores, i, false)) {
      py::object scores = held(raw);
      q.relevance_scores = converted(i, "relevance_scores", [&] { return floats_of(scores); });
      // Scores belong to retrieved chunks by position, so three chunks with two scores are
      // refused. The check applies only when scores are given; without them the field stays empty.
      if (q.relevance_scores->size() != q.retrieved.size()) {
        throw_python(PyExc_ValueError,
                     fmt::format("batch[{}]: relevance_scores has {} entries but retrieved has {} — they must align "
                                 "positionally",
                                 i, q.relevance_scores->size(), q.retrieved.size()));
      }
    }
    // The two token counts are read independently, so an entry with only one of them is accepted
    // here and the other stays empty.
    if (PyObject* raw = entry_value(entry, k.context_tokens_used, i, false)) {
      py::object used = held(raw);
      q.context_tokens_used = converted(i, "context_tokens_used", [&] { return extract_u64(used); });
    }
    if (PyObject* raw = entry_value(entry, k.context_tokens_retrieved, i, false)) {
      py::object tokens = held(raw);
      q.context_tokens_retrieved = converted(i, "context_tokens_retrieved", [&] { return extract_u64(tokens); });
    }
    out.push_back(std::move(q));
  }
  return out;
}

void define_ranking_eval(py::class_<RankingEvalObject>& cls) {
  using Self = RankingEvalObject&;
  cls.def(py::init([](py::handle k) {
            // A value that does not fit an unsigned 64-bit integer fails here, before create gets
            // to judge the range.
            const std::uint64_t pinned = u64_arg("k", k);
            auto eval = dl::eval::RankingEval::create(static_cast<std::size_t>(pinned));
            // Zero converts without trouble and is refused by create, which is why it gives a
            // ValueError and a negative k an OverflowError.
            if (!eval) throw_python(PyExc_ValueError, eval.error().fmt());
            return std::unique_ptr<RankingEvalObject>(new RankingEvalObject{*eval});
          }),
          py::arg("k"), signature_doc("__init__", "self, k").c_str());
  cls.def_property_readonly(
      "k", [](Self self) { return self.eval.k(); }, "The pinned ``k`` used for all top-k metrics.");
  cls.def(
      "evaluate",
      [](Self self, py::handle batch) {
        // Copies the items into a vector and checks their type first, so later changes to the
        // batch sequence have no effect. An item that is not a dict is reported against the batch
        // argument, while bad fields are reported by position in query_evals.
        std::vector<py::object> entries = argument("batch", [&] {
          std::vector<py::object> items = sequence_items(batch);
          for (const auto& item : items) {
            if (!PyDict_Check(item.ptr())) throw_not_instance(item, "dict");
          }
          return items;
        });
        const auto queries = query_evals(entries);
        // Runs on native copies with the lock held; no runtime or bridge is involved.
        auto report = self.eval.evaluate(queries);
        if (!report) throw_python(distill_error_to_pyerr("ranking_eval.evaluate", report.error()));
        return distill_area::ranking_report_to_dict(*report);
      },
      py::arg("batch"), signature_doc("evaluate", "$self, batch", kEvaluateDoc).c_str());
}

py::handle ranking_eval_type(py::module_ module) {
  // Follows the same pattern as distiller_type, with the methods defined before the class object
  // is returned.
  return ranking_eval_class.get_or_create([&] {
    py::class_<RankingEvalObject> cls(module, "RankingEval",
                                      signature_doc("RankingEval", "k", kRankingEvalDoc).c_str());
    define_ranking_eval(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace

// The area's entry point: it creates both classes and binds them in the module under their own
// names.
void register_governed_distillation(py::module_& module) {
  // Stays in scope while both classes are defined, as the two type functions do not create such an
  // object themselves.
  DocOptions options;
  add_to_module(module, "GovernedDistiller", distiller_type(module));
  add_to_module(module, "RankingEval", ranking_eval_type(module));
}

}  // namespace rudivir::python
