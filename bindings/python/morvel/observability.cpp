// The observability classes: trace events and their per-run collector, span contexts, the
// tracing manager, the metrics collector, the log aggregator and the manager owning them.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/debug_text.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "governance_area.h"
#include "toolkit/json_values.h"
#include "morvel/llm_metrics.h"
#include "morvel/trace_event.h"
#include "morvel/tracing.h"

namespace rudivir::python::governance_area {
namespace {

// ---- trace events ----------------------------------------------------------------------

struct TraceEventObject {
  morvel::TraceEvent value;
};
// Both members sit behind shared pointers, so a copied or moved wrapper still refers to the same
// collector and the same lock. A std::mutex can be neither copied nor moved, and the constructor
// lambda returns this struct by value, so the lock could not be a plain member.
struct AgentDiagnosticsObject {
  std::shared_ptr<morvel::AgentDiagnostics> collector;
  std::shared_ptr<std::mutex> snapshot_lock;  // taken by events() only, before the collector's
};

// Each ClassType is handed to area_class at registration, and make_object and instance_argument
// use the same one later. The register function for a class therefore has to run before any method
// that builds or checks its instances.
ClassType trace_event_class{"TraceEvent"};
ClassType diagnostics_class{"AgentDiagnostics"};

std::string quoted_text(std::string_view text) { return core::debug_str(text); }

std::string text_argument(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// None and a missing argument end up the same, because callers pass None for a keyword that was
// not given. An empty string is still a value and gives an engaged optional.
std::optional<std::string> optional_text_argument(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_argument(name, value);
}

std::optional<std::uint64_t> optional_u64_argument(std::string_view name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument(name, [&] { return extract_u64(value); });
}

py::object optional_text(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_py_str(*text);
}

// Tests whether a value is present, not whether it is non-zero: a stored count of 0 comes back as
// the int 0 and only a missing one as None.
py::object optional_u64(const std::optional<std::uint64_t>& value) {
  if (!value) return py::none();
  return py::int_(*value);
}

// The payload is the object's str() read as JSON, or that text itself when it is not JSON.
core::Value payload_of(py::handle payload) {
  // str() is applied whatever the type. The int 5 gives the text 5 and is stored as a JSON number,
  // while the dict {'a': 1} prints with single quotes, which is not JSON, and is stored as that
  // text. To keep structure, callers pass JSON text. The local text must outlive view, which
  // points into it and is read again by the fallback.
  py::str text = py::str(payload);
  std::string_view view = extract_str(text);
  auto parsed = core::read_json_value(view);
  if (parsed) return std::move(*parsed);
  return core::Value(std::string(view));
}

// Works in three stages: reject unknown keywords, convert the arguments, then validate and fill in
// defaults. The event is a local until the return, so an exception at any stage leaves nothing
// half built for Python to see.
morvel::TraceEvent build_trace_event(py::handle event_type, py::handle run_id, py::handle agent_id, py::kwargs kw) {
  // A py::kwargs parameter accepts any name, so this list does the refusing. A new field needs its
  // name here as well as a get() below, otherwise passing it raises TypeError. The signature in
  // kTraceEventDoc repeats the same names by hand.
  static constexpr std::string_view kKeywords[] = {
      "event_id",    "timestamp",  "cost_microdollars", "parent_event_id",   "trace_id",
      "span_id",     "tenant_id",  "envelope_id",       "tool_name",         "llm_model",
      "prompt_tokens", "completion_tokens", "duration_ms", "status", "payload_hash", "payload"};
  // Runs before any conversion, so a misspelt keyword is reported as a TypeError even when other
  // arguments are bad too.
  for (auto item : kw) {
    std::string_view key = extract_str(item.first);
    bool known = false;
    for (std::string_view k : kKeywords) known = known || k == key;
    if (!known) throw_python(PyExc_TypeError, "TraceEvent() got an unexpected keyword argument '" + std::string(key) + "'");
  }
  // Maps a missing keyword to None, so the optional converters need no separate test for presence.
  // The handle owns no reference: the value stays alive because kw is a by-value parameter and
  // holds it until the function returns.
  auto get = [&](const char* key) -> py::handle {
    return kw.contains(key) ? py::handle(kw[key]) : py::handle(Py_None);
  };
  // Every argument converted first, in parameter order; then the checks.
  std::string type_text = text_argument("event_type", event_type);
  std::string run = text_argument("run_id", run_id);
  std::string agent = text_argument("agent_id", agent_id);
  std::optional<std::string> event_id = optional_text_argument("event_id", get("event_id"));
  std::optional<std::string> timestamp = optional_text_argument("timestamp", get("timestamp"));
  std::uint64_t cost = 0;
  // Tested by presence rather than for None, unlike the other optional fields. Leaving the keyword
  // out gives 0, but an explicit None goes to extract_u64 like any other value and is not read as
  // absent.
  if (kw.contains("cost_microdollars")) {
    cost = argument("cost_microdollars", [&] { return extract_u64(get("cost_microdollars")); });
  }
  morvel::TraceEvent e;
  e.parent_event_id = optional_text_argument("parent_event_id", get("parent_event_id"));
  e.trace_id = optional_text_argument("trace_id", get("trace_id"));
  e.span_id = optional_text_argument("span_id", get("span_id"));
  e.tenant_id = optional_text_argument("tenant_id", get("tenant_id"));
  e.envelope_id = optional_text_argument("envelope_id", get("envelope_id"));
  e.tool_name = optional_text_argument("tool_name", get("tool_name"));
  e.llm_model = optional_text_argument("llm_model", get("llm_model"));
  e.prompt_tokens = optional_u64_argument("prompt_tokens", get("prompt_tokens"));
  e.completion_tokens = optional_u64_argument("completion_tokens", get("completion_tokens"));
  if (!get("duration_ms").is_none()) e.duration_ms = argument("duration_ms", [&] { return extract_f64(get("duration_ms")); });
  // Only the text is taken here and it is parsed further down. A payload_hash of the wrong type is
  // therefore reported ahead of an unknown status word.
  std::optional<std::string> status = optional_text_argument("status", get("status"));
  e.payload_hash = optional_text_argument("payload_hash", get("payload_hash"));

  // The value checks run in a fixed order: event type, then timestamp, then status. With several
  // bad values the caller sees the first of these, for example the event type error when both type
  // and status are unknown.
  auto type = morvel::parse_trace_event_type(type_text);
  if (!type) {
    throw_python(PyExc_ValueError,
                 "unknown TraceEvent event_type: " + quoted_text(type_text) + " (see schemas/trace-event.v1.json)");
  }
  e.event_type = *type;
  e.run_id = std::move(run);
  e.agent_id = std::move(agent);
  // A caller's event_id is taken as it stands, with no check of its form or for duplicates. An
  // empty string counts as given, so only None or a missing keyword leads to a generated one.
  if (event_id) {
    e.event_id = std::move(*event_id);
  } else {
    auto id = core::Uuid::new_v4();
    // No entropy means no identifier can be made that is safe to trust.
    if (!id) raise_panic("could not retrieve random bytes for uuid: " + id.error());
    e.event_id = id->hyphenated();
  }
  if (timestamp) {
    auto parsed = core::parse_rfc3339(*timestamp);
    if (!parsed) throw_python(PyExc_ValueError, "invalid RFC 3339 timestamp: " + std::string(core::to_string(parsed.error())));
    e.timestamp = *parsed;
  } else {
    // The clock is read when the object is built, not when the event is recorded, so events
    // recorded in a different order than they were built can have timestamps that run backwards.
    e.timestamp = core::Timestamp::now();
  }
  e.cost_microdollars = cost;
  if (status) {
    auto parsed = morvel::parse_trace_status(*status);
    if (!parsed) {
      throw_python(PyExc_ValueError,
                   "unknown TraceEvent status: " + quoted_text(*status) + " (must be 'ok', 'error', or 'cancelled')");
    }
    e.status = *parsed;
  }
  // The one conversion left until after the checks. str() on the payload can run Python code of
  // the payload's class, and here that happens only for an event whose other arguments have all
  // been accepted. A payload of None leaves the field unset; it is not stored as a JSON null.
  if (!get("payload").is_none()) e.payload = payload_of(get("payload"));
  return e;
}

// The canonical texts are pure ASCII (non-ASCII characters leave as escapes): made into a
// str by one copy, without a UTF-8 decode.
py::object ascii_text(const std::string& text) {
  PyObject* out = new_ascii_str(text);
  // A null result means the Python error indicator is already set, so that error is passed on
  // instead of a new one being made. On success the new reference moves into the py::object
  // without another increment.
  if (out == nullptr) throw_current();
  return py::reinterpret_steal<py::object>(out);
}

// A canonical text written with the interpreter lock released, straight into the buffer of
// the str it becomes: no second copy of a long text. The buffer is sized from the first
// piece; the lock is taken back only to allocate or grow it.
class AsciiStrBuilder {
 public:
  AsciiStrBuilder() = default;
  // The class owns one reference through a raw pointer. A copy would hold the same pointer without
  // a count of its own, and the two destructors would release it twice.
  AsciiStrBuilder(const AsciiStrBuilder&) = delete;
  AsciiStrBuilder& operator=(const AsciiStrBuilder&) = delete;
  // str_ is null after finish() has given the str away or after a failed grow(), hence the variant
  // that accepts null. In the remaining case, an exception thrown midway through writing, this
  // releases the partly filled str.
  ~AsciiStrBuilder() { Py_XDECREF(str_); }  // the lock is held again by then

  // Without the lock. False when the str could not grow.
  bool append(std::string_view piece, std::size_t pieces_after) {
    // Written as a subtraction because size_ never exceeds capacity_, so it cannot wrap, while
    // size_ plus a large piece could. capacity_ starts at 0, so the first non-empty piece always
    // goes through grow().
    if (piece.size() > capacity_ - size_ && !grow(piece.size(), pieces_after)) return false;
    // Writing into a str is allowed here because no Python code has seen it yet, and a plain
    // memory copy needs no interpreter lock. The str has one byte per character, so bytes and
    // characters count alike; a piece with a byte above 127 would break that form.
    std::memcpy(static_cast<char*>(PyUnicode_DATA(str_)) + size_, piece.data(), piece.size());
    size_ += piece.size();
    return true;
  }

  // With the lock: the str of the pieces appended, or MemoryError when growing failed.
  py::object finish() {
    // pybind11 turns std::bad_alloc into MemoryError. str_ is allocated by the first non-empty
    // piece, so a writer must append at least one before calling this.
    if (failed_ || str_ == nullptr) throw std::bad_alloc();
    // Cuts the str to the length really written; without this its Python length would include the
    // unused tail. Resizing needs the only reference to the str, which holds because it has not
    // been handed out yet.
    if (size_ != capacity_ && PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(size_)) != 0) throw_current();
    // Setting str_ to null as the reference is handed over keeps the destructor from releasing a
    // str that now belongs to the caller.
    return py::reinterpret_steal<py::object>(std::exchange(str_, nullptr));
  }

 private:
  // Room for the remaining pieces at this one's size, and an eighth more, since later
  // events tend to be a little longer: pages the text never reaches are given back by the
  // final shrink without having been touched.
  bool grow(std::size_t piece, std::size_t pieces_after) {
    // A first piece of 800 bytes with 9 to follow gives rest = 800 * 10 = 8000 and a capacity of
    // 8000 + 1000 + 16 = 9016. If a last piece of 100 bytes arrives at size 9000, the estimate is
    // 9000 + 100 + 12 + 16 = 9128, but half as much again as the old capacity, 13524, is larger
    // and wins. That floor keeps a run of low estimates from causing a resize for each piece.
    const std::size_t rest = piece * (pieces_after + 1);
    const std::size_t capacity = std::max(size_ + rest + rest / 8 + 16, capacity_ + capacity_ / 2);
    // append() runs without the interpreter lock, but allocating, resizing, releasing a reference
    // and clearing an error all need it. It is held to the end of this function, so the copying
    // itself stays outside.
    GilAcquire lock;
    if (str_ == nullptr) {
      // The second argument is the highest character the str may hold. 127 selects CPython's
      // compact ASCII form, which is what lets append() treat the data as plain bytes.
      str_ = PyUnicode_New(static_cast<Py_ssize_t>(capacity), 127);
    } else if (PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(capacity)) != 0) {
      // The old text is of no use once growing has failed. Dropping it lets the single null test
      // below cover both a failed allocation and a failed resize.
      Py_CLEAR(str_);
    }
    if (str_ == nullptr) {
      PyErr_Clear();  // reported as MemoryError by finish()
      failed_ = true;
      return false;
    }
    // Updated only once the buffer really has this size, so append() never measures free room
    // against memory that was not obtained.
    capacity_ = capacity;
    return true;
  }

  PyObject* str_ = nullptr;
  // Bytes written so far, at most capacity_. It is also the offset at which the next piece goes.
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // Once set it stays set. A caller that got false from append() must stop appending: str_ is null
  // by then while capacity_ keeps its old value, so a short piece would pass the room test and be
  // copied to a null buffer.
  bool failed_ = false;
};

py::object make_trace_event(morvel::TraceEvent event) {
  return make_object(trace_event_class, TraceEventObject{std::move(event)});
}

// Every property is defined without a setter, so Python code cannot change an event through them
// after construction. The required arguments have names, so they can be passed by keyword as well
// as by position.
void define_trace_event(py::class_<TraceEventObject>& cls) {
  cls.def(py::init([](py::handle event_type, py::handle run_id, py::handle agent_id, py::kwargs kw) {
            return TraceEventObject{build_trace_event(event_type, run_id, agent_id, std::move(kw))};
          }),
          py::arg("event_type"), py::arg("run_id"), py::arg("agent_id"));
  using Self = const TraceEventObject&;
  cls.def("serialize_canonical_json", [](Self self) { return ascii_text(self.value.serialize_canonical_json()); });
  cls.def("to_dict", [](Self self) { return json_value_to_py(self.value.to_json()); });
  cls.def_property_readonly("event_type",
                            [](Self self) { return to_py_str(morvel::trace_event_type_text(self.value.event_type)); });
  cls.def_property_readonly("run_id", [](Self self) { return to_py_str(self.value.run_id); });
  cls.def_property_readonly("agent_id", [](Self self) { return to_py_str(self.value.agent_id); });
  cls.def_property_readonly("event_id", [](Self self) { return to_py_str(self.value.event_id); });
  cls.def_property_readonly("timestamp", [](Self self) {
    // The text is written anew from the parsed time, not echoed from the constructor argument.
    // Inputs spelled in different ways therefore come back in one fixed form.
    return to_py_str(core::format_rfc3339(self.value.timestamp, core::Rfc3339Fraction::Micros,
                                          core::Rfc3339Zone::PlusZero));
  });
  cls.def_property_readonly("cost_microdollars", [](Self self) { return self.value.cost_microdollars; });
  cls.def_property_readonly("parent_event_id", [](Self self) { return optional_text(self.value.parent_event_id); });
  cls.def_property_readonly("trace_id", [](Self self) { return optional_text(self.value.trace_id); });
  cls.def_property_readonly("span_id", [](Self self) { return optional_text(self.value.span_id); });
  cls.def_property_readonly("tenant_id", [](Self self) { return optional_text(self.value.tenant_id); });
  cls.def_property_readonly("envelope_id", [](Self self) { return optional_text(self.value.envelope_id); });
  cls.def_property_readonly("tool_name", [](Self self) { return optional_text(self.value.tool_name); });
  cls.def_property_readonly("llm_model", [](Self self) { return optional_text(self.value.llm_model); });
  cls.def_property_readonly("payload_hash", [](Self self) { return optional_text(self.value.payload_hash); });
  cls.def_property_readonly("prompt_tokens", [](Self self) { return optional_u64(self.value.prompt_tokens); });
  cls.def_property_readonly("completion_tokens", [](Self self) { return optional_u64(self.value.completion_tokens); });
  // The return type is spelled out because the branches return different pybind11 types, none and
  // float, and a lambda cannot deduce one type from both.
  cls.def_property_readonly("duration_ms", [](Self self) -> py::object {
    if (!self.value.duration_ms) return py::none();
    return py::float_(*self.value.duration_ms);
  });
  cls.def_property_readonly("status", [](Self self) -> py::object {
    if (!self.value.status) return py::none();
    return to_py_str(morvel::trace_status_text(*self.value.status));
  });
  // Gives the payload as JSON text, not as a Python object. A payload stored as the plain text hi
  // comes back with its JSON quotes, as "hi", and one that was parsed from JSON is written out
  // again, so its spacing may differ from the input.
  cls.def_property_readonly("payload_json", [](Self self) -> py::object {
    if (!self.value.payload) return py::none();
    return to_py_str(core::to_json(*self.value.payload));
  });
  define_repr(cls, [](Self self) {
    return "TraceEvent(event_type=" + quoted_text(morvel::trace_event_type_text(self.value.event_type)) +
           ", run_id=" + quoted_text(self.value.run_id) + ", agent_id=" + quoted_text(self.value.agent_id) +
           ", event_id=" + quoted_text(self.value.event_id) + ")";
  });
}

void define_diagnostics(py::class_<AgentDiagnosticsObject>& cls) {
  cls.def(py::init([](py::handle agent_id, py::handle run_id) {
            // Converted into named locals first because C++ leaves the order of evaluating
            // function arguments open. Done this way, a bad agent_id is always reported before a
            // bad run_id.
            std::string agent = text_argument("agent_id", agent_id);
            std::string run = text_argument("run_id", run_id);
            return AgentDiagnosticsObject{std::make_shared<morvel::AgentDiagnostics>(std::move(agent), std::move(run)),
                                          std::make_shared<std::mutex>()};
          }),
          py::arg("agent_id"), py::arg("run_id"));
  using Self = const AgentDiagnosticsObject&;
  cls.def(
      "record_event",
      [](Self self, py::handle event) {
        self.collector->record_event(instance_argument<TraceEventObject>(event, trace_event_class, "event").value);
      },
      py::arg("event"));
  cls.def("events", [](Self self) {
    // Declared outside the inner block so that the copy made without the interpreter lock is still
    // there once the lock is back, when the Python objects can be built.
    std::vector<morvel::TraceEvent> events;
    {
      // The order of these two lines matters. The interpreter lock is let go before waiting for
      // the mutex, and on leaving the block the guard is destroyed first, so the mutex is free
      // before the interpreter lock is asked for again. No thread ever waits for one while holding
      // the other, which could deadlock two callers of events().
      GilRelease release;
      std::lock_guard guard(*self.snapshot_lock);
      events = self.collector->events();
    }
    py::list out;
    // Each event is moved out of the local copy into a Python object of its own. The returned list
    // is new on each call, so appending to it or clearing it does not touch the collector.
    for (morvel::TraceEvent& event : events) out.append(make_trace_event(std::move(event)));
    return out;
  });
  cls.def("is_empty", [](Self self) { return self.collector->is_empty(); });
  cls.def("serialize_json", [](Self self) {
    // Must be declared before the block that releases the interpreter lock. Its destructor drops a
    // Python reference, and this order makes it run after the lock is held again, also when
    // write_json throws.
    AsciiStrBuilder text;
    {
      // Writing ten thousand events is long enough to let other threads run.
      GilRelease release;
      // The count of pieces still to come goes to append(), which uses it to size the buffer from
      // the first piece. A failed growth is not raised here, where no Python error may be set
      // without the lock; it is remembered and finish() raises it.
      self.collector->write_json([&](std::string_view piece, std::size_t pieces_after) {
        return text.append(piece, pieces_after);
      });
    }
    return text.finish();
  });
  cls.def("len", [](Self self) { return self.collector->len(); });
  cls.def("__len__", [](Self self) { return self.collector->len(); });
  cls.def_property_readonly("agent_id", [](Self self) { return to_py_str(self.collector->agent_id()); });
  cls.def_property_readonly("run_id", [](Self self) { return to_py_str(self.collector->run_id()); });
  define_repr(cls, [](Self self) {
    return "AgentDiagnostics(agent_id=" + quoted_text(self.collector->agent_id()) +
           ", run_id=" + quoted_text(self.collector->run_id()) + ", events=" + std::to_string(self.collector->len()) +
           ")";
  });
}

// ---- spans, metrics, logs ----------------------------------------------------------------

struct SpanContextObject {
  morvel::SpanContext value;
};
struct TracingManagerObject {
  std::shared_ptr<morvel::TracingManager> tracing;
};
struct MetricsCollectorObject {
  std::shared_ptr<morvel::MetricsCollector> metrics;
};
struct LogAggregatorObject {
  std::shared_ptr<morvel::LogAggregator> logs;
};
// Holds the same kind of shared pointers as the three wrapper structs, so the parts it hands to
// Python are views of its own parts and not copies.
struct ObservabilityManagerObject {
  std::shared_ptr<morvel::MetricsCollector> metrics;
  std::shared_ptr<morvel::TracingManager> tracing;
  std::shared_ptr<morvel::LogAggregator> logs;
};

ClassType span_context_class{"SpanContext"};
ClassType tracing_manager_class{"TracingManager"};
ClassType metrics_collector_class{"MetricsCollector"};
ClassType log_aggregator_class{"LogAggregator"};
ClassType observability_manager_class{"ObservabilityManager"};

// Used only for the aggregator that ObservabilityManager creates. A LogAggregator built directly
// from Python has no default and must be given max_entries.
constexpr std::size_t kDefaultLogEntries = 10000;

py::object make_span(morvel::SpanContext span) { return make_object(span_context_class, SpanContextObject{std::move(span)}); }

// The reference points into the Python object, so it is good only while the caller's handle keeps
// that object alive. Code that needs the span for longer copies it, as start_span and log do.
const morvel::SpanContext& span_argument(py::handle object, std::string_view name) {
  return instance_argument<SpanContextObject>(object, span_context_class, name).value;
}

// Milliseconds are whole numbers here.
std::uint64_t millis_argument(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_u64(value); });
}

py::object span_context_dict(const morvel::SpanContext& span) {
  py::dict out;
  out["trace_id"] = to_py_str(span.trace_id);
  out["span_id"] = to_py_str(span.span_id);
  out["parent_span_id"] = optional_text(span.parent_span_id);
  out["name"] = to_py_str(span.name);
  return out;
}

// trace_json writes the same fields in the same order as text. A field added to one has to be
// added to the other, or get_trace and export_trace_json will disagree.
py::object trace_dict(const morvel::Trace& trace) {
  py::dict out;
  out["trace_id"] = to_py_str(trace.trace_id);
  py::list spans;
  for (const morvel::SpanRecord& record : trace.spans) {
    py::dict span;
    span["span_id"] = to_py_str(record.context.span_id);
    span["parent_span_id"] = optional_text(record.context.parent_span_id);
    span["name"] = to_py_str(record.context.name);
    span["start_time"] = py::int_(record.start_time);
    // None when the record has no end time. The key is present either way, so readers can index it
    // without a test.
    span["end_time"] = optional_u64(record.end_time);
    py::dict attributes;
    for (const auto& [key, value] : record.attributes) attributes[to_py_str(key)] = to_py_str(value);
    span["attributes"] = attributes;
    spans.append(span);
  }
  out["spans"] = spans;
  return out;
}

std::string trace_json(const morvel::Trace& trace) {
  std::string out;
  // The writer fills out through a reference, so out must be declared first and outlive it. Output
  // follows the order of the calls, and each key() has to be followed by exactly one value, object
  // or array.
  core::JsonWriter w(out, true);
  w.begin_object();
  w.key("trace_id");
  w.string(trace.trace_id);
  w.key("spans");
  w.begin_array();
  for (const morvel::SpanRecord& record : trace.spans) {
    w.begin_object();
    w.key("span_id");
    w.string(record.context.span_id);
    w.key("parent_span_id");
    // A missing parent is written as an explicit null, not left out, so each span in the output
    // has the same set of keys. end_time is treated the same way.
    if (record.context.parent_span_id) {
      w.string(*record.context.parent_span_id);
    } else {
      w.null();
    }
    w.key("name");
    w.string(record.context.name);
    w.key("start_time");
    w.u64(record.start_time);
    w.key("end_time");
    if (record.end_time) {
      w.u64(*record.end_time);
    } else {
      w.null();
    }
    w.key("attributes");
    w.begin_object();
    for (const auto& [key, value] : record.attributes) {
      w.key(key);
      w.string(value);
    }
    // Two objects close in a row: this one ends the attributes, the next ends the span. An empty
    // attribute map still produces an empty object.
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Writes the same seven fields per agent as metrics_dict does, and the two have to be kept in
// step. A collector with no agents gives an empty object.
std::string metrics_json(const morvel::MetricsCollector& metrics) {
  std::string out;
  core::JsonWriter w(out, true);
  w.begin_object();
  for (const auto& [agent, m] : metrics.snapshot()) {
    w.key(agent);
    w.begin_object();
    w.key("total_calls");
    w.u64(m.total_calls);
    w.key("total_latency_ms");
    w.u64(m.total_latency_ms);
    w.key("avg_latency_ms");
    w.f64(m.avg_latency_ms);
    w.key("total_input_tokens");
    w.u64(m.total_input_tokens);
    w.key("total_output_tokens");
    w.u64(m.total_output_tokens);
    w.key("error_count");
    w.u64(m.error_count);
    w.key("tool_calls");
    w.u64(m.tool_calls);
    w.end_object();
  }
  w.end_object();
  return out;
}

morvel::AgentLogLevel log_level(std::string_view text) {
  auto level = morvel::parse_agent_log_level(text);
  if (!level) throw_python(PyExc_ValueError, level.error());
  return *level;
}

// Indexed by the numeric value of AgentLogLevel, so the order must follow the enum's declaration.
// log_record_dict does no range check, which means a level added to the enum needs an entry here
// too.
constexpr std::string_view kLogLevelNames[] = {"debug", "info", "warn", "error"};

py::object log_record_dict(const morvel::AgentLogRecord& record) {
  py::dict out;
  out["timestamp"] = py::int_(record.timestamp);
  out["level"] = to_py_str(kLogLevelNames[static_cast<std::size_t>(record.level)]);
  out["agent_name"] = to_py_str(record.agent_name);
  out["message"] = to_py_str(record.message);
  if (record.metadata) {
    py::dict metadata;
    for (const auto& [key, value] : *record.metadata) metadata[to_py_str(key)] = to_py_str(value);
    out["metadata"] = metadata;
  } else {
    out["metadata"] = py::none();
  }
  // The two branches of a conditional expression need a common type, so none is wrapped as a
  // py::object to match what span_context_dict returns.
  out["span_context"] = record.span_context ? span_context_dict(*record.span_context) : py::object(py::none());
  return out;
}

std::optional<std::map<std::string, std::string>> metadata_argument(py::handle metadata) {
  // None and an empty dict stay different: None gives no map at all, while {} gives an empty one,
  // which log_record_dict shows as an empty dict.
  if (metadata.is_none()) return std::nullopt;
  return argument("metadata", [&] {
    // Subclasses of dict pass this test, but other mapping types are refused, because PyDict_Next
    // below works on real dicts only.
    if (!PyDict_Check(metadata.ptr())) throw_not_instance(metadata, "PyDict");
    // A std::map orders its entries by key, so the order in the Python dict is lost: {'b': '1',
    // 'a': '2'} is stored as a, then b.
    std::map<std::string, std::string> out;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // Key and value are borrowed references, so nothing is released here. The dict must not change
    // during the walk, and the interpreter lock is held throughout. One key or value that cannot
    // be converted abandons the whole map.
    while (PyDict_Next(metadata.ptr(), &position, &key, &value)) {
      out[extract_string(key)] = extract_string(value);
    }
    return out;
  });
}

// There is no constructor: Python gets a SpanContext from root(), from child() or from
// TracingManager.start_span(). The first two involve no manager, whereas start_span goes through
// one.
void define_span_context(py::class_<SpanContextObject>& cls) {
  cls.def_static(
      "root", [](py::handle name) { return make_span(morvel::SpanContext::root(text_argument("name", name))); },
      py::arg("name"));
  using Self = const SpanContextObject&;
  cls.def(
      "child", [](Self self, py::handle name) { return make_span(morvel::SpanContext::child(self.value, text_argument("name", name))); },
      py::arg("name"));
  cls.def_property_readonly("trace_id", [](Self self) { return to_py_str(self.value.trace_id); });
  cls.def_property_readonly("span_id", [](Self self) { return to_py_str(self.value.span_id); });
  cls.def_property_readonly("name", [](Self self) { return to_py_str(self.value.name); });
  cls.def_property_readonly("parent_span_id", [](Self self) { return optional_text(self.value.parent_span_id); });
  define_repr(cls, [](Self self) {
    std::string out = "SpanContext(trace_id=" + self.value.trace_id + ", span_id=" + self.value.span_id;
    // A span without a parent is marked as root. The ids are printed without the quoting that the
    // event classes use in their repr.
    return out + (self.value.parent_span_id ? ", parent=" + *self.value.parent_span_id + ")" : std::string(", root)"));
  });
}

void define_tracing_manager(py::class_<TracingManagerObject>& cls) {
  cls.def(py::init([] { return TracingManagerObject{std::make_shared<morvel::TracingManager>()}; }));
  using Self = const TracingManagerObject&;
  cls.def(
      "start_span",
      [](Self self, py::handle name, py::handle parent) {
        std::string text = text_argument("name", name);
        // Holds a copy of the parent's context, so the call below does not depend on the Python
        // parent object. It stays empty when parent is None.
        std::optional<morvel::SpanContext> from;
        if (!parent.is_none()) from = span_argument(parent, "parent");
        return make_span(self.tracing->start_span(std::move(text), from));
      },
      py::arg("name"), py::arg("parent") = py::none());
  cls.def(
      "end_span", [](Self self, py::handle ctx) { self.tracing->end_span(span_argument(ctx, "ctx")); }, py::arg("ctx"));
  cls.def(
      "add_span_attribute",
      [](Self self, py::handle ctx, py::handle key, py::handle value) {
        const morvel::SpanContext& span = span_argument(ctx, "ctx");
        self.tracing->add_span_attribute(span, text_argument("key", key), text_argument("value", value));
      },
      py::arg("ctx"), py::arg("key"), py::arg("value"));
  cls.def(
      "get_trace",
      [](Self self, py::handle trace_id) -> py::object {
        std::string id = text_argument("trace_id", trace_id);
        std::optional<morvel::Trace> trace = self.tracing->get_trace(id);
        // An unknown id is an ordinary answer here and gives None.
        // ObservabilityManager.export_trace_json makes the same lookup but raises ValueError.
        if (!trace) return py::none();
        return trace_dict(*trace);
      },
      py::arg("trace_id"));
  define_repr(cls, [](Self) { return std::string("TracingManager()"); });
}

// Builds fresh dicts on each call, so changing the result has no effect on the collector and later
// recordings do not show up in a dict already returned.
py::dict metrics_dict(const morvel::MetricsCollector& metrics) {
  py::dict out;
  for (const auto& [agent, m] : metrics.snapshot()) {
    py::dict entry;
    entry["total_calls"] = m.total_calls;
    entry["total_latency_ms"] = m.total_latency_ms;
    entry["avg_latency_ms"] = m.avg_latency_ms;
    entry["total_input_tokens"] = m.total_input_tokens;
    entry["total_output_tokens"] = m.total_output_tokens;
    entry["error_count"] = m.error_count;
    entry["tool_calls"] = m.tool_calls;
    out[to_py_str(agent)] = entry;
  }
  return out;
}

void define_metrics_collector(py::class_<MetricsCollectorObject>& cls) {
  cls.def(py::init([] { return MetricsCollectorObject{std::make_shared<morvel::MetricsCollector>()}; }));
  using Self = const MetricsCollectorObject&;
  cls.def(
      "record_latency",
      [](Self self, py::handle agent_name, py::handle duration_ms) {
        std::string agent = text_argument("agent_name", agent_name);
        self.metrics->record_latency_ms(agent, millis_argument("duration_ms", duration_ms));
      },
      py::arg("agent_name"), py::arg("duration_ms"));
  cls.def(
      "record_tokens",
      [](Self self, py::handle agent_name, py::handle input_tokens, py::handle output_tokens) {
        std::string agent = text_argument("agent_name", agent_name);
        // Both counts are converted before anything is recorded, so a bad output_tokens does not
        // leave the input count added on its own. The named locals also fix which error comes
        // first.
        const auto in = argument("input_tokens", [&] { return extract_u64(input_tokens); });
        const auto out = argument("output_tokens", [&] { return extract_u64(output_tokens); });
        self.metrics->record_tokens(agent, in, out);
      },
      py::arg("agent_name"), py::arg("input_tokens"), py::arg("output_tokens"));
  cls.def(
      "record_error",
      [](Self self, py::handle agent_name, py::handle error_type) {
        std::string agent = text_argument("agent_name", agent_name);
        self.metrics->record_error(agent, text_argument("error_type", error_type));
      },
      py::arg("agent_name"), py::arg("error_type"));
  cls.def(
      "record_tool_call",
      [](Self self, py::handle agent_name, py::handle tool_name, py::handle duration_ms) {
        std::string agent = text_argument("agent_name", agent_name);
        std::string tool = text_argument("tool_name", tool_name);
        (void)millis_argument("duration_ms", duration_ms);
        self.metrics->record_tool_call(agent, tool, std::chrono::nanoseconds(0));
      },
      py::arg("agent_name"), py::arg("tool_name"), py::arg("duration_ms"));
  cls.def("get_metrics", [](Self self) { return metrics_dict(*self.metrics); });
  cls.def("reset", [](Self self) { self.metrics->reset(); });
  // Counts the agents in a snapshot taken for this call, so the number can go down to 0 again
  // after reset().
  define_repr(cls, [](Self self) { return "MetricsCollector(agents=" + std::to_string(self.metrics->snapshot().size()) + ")"; });
}

void define_log_aggregator(py::class_<LogAggregatorObject>& cls) {
  cls.def(py::init([](py::handle max_entries) {
            const auto n = argument("max_entries", [&] { return extract_u64(max_entries); });
            return LogAggregatorObject{std::make_shared<morvel::LogAggregator>(static_cast<std::size_t>(n))};
          }),
          py::arg("max_entries"));
  using Self = const LogAggregatorObject&;
  cls.def(
      "log",
      [](Self self, py::handle level, py::handle agent_name, py::handle message, py::handle metadata,
         py::handle span_context) {
        std::string level_text = text_argument("level", level);
        morvel::AgentLogRecord record;
        record.agent_name = text_argument("agent_name", agent_name);
        record.message = text_argument("message", message);
        record.metadata = metadata_argument(metadata);
        if (!span_context.is_none()) record.span_context = span_argument(span_context, "span_context");
        // The level word is looked up last, after every other argument has been converted. A
        // message of the wrong type is therefore reported before an unknown level, and since
        // append() comes after both, a rejected call adds no entry.
        record.level = log_level(level_text);
        self.logs->append(std::move(record));
      },
      py::arg("level"), py::arg("agent_name"), py::arg("message"), py::arg("metadata") = py::none(),
      py::arg("span_context") = py::none());
  cls.def(
      "get_logs",
      [](Self self, py::handle level, py::handle agent_name) {
        std::optional<std::string> level_text = optional_text_argument("level", level);
        morvel::LogFilter filter;
        filter.agent_name = optional_text_argument("agent_name", agent_name);
        // The level is left unset in the filter when None was passed. A misspelt level raises
        // ValueError here, so it cannot be mistaken for a search that found nothing.
        if (level_text) filter.level = log_level(*level_text);
        std::vector<morvel::AgentLogRecord> records = self.logs->select(filter);
        py::list out;
        for (const morvel::AgentLogRecord& record : records) out.append(log_record_dict(record));
        return out;
      },
      py::arg("level") = py::none(), py::arg("agent_name") = py::none());
  define_repr(cls, [](const LogAggregatorObject& self) {
    return "LogAggregator(entries=" + std::to_string(self.logs->size()) + ")";
  });
}

void define_observability_manager(py::class_<ObservabilityManagerObject>& cls) {
  cls.def(py::init([] {
    return ObservabilityManagerObject{std::make_shared<morvel::MetricsCollector>(),
                                      std::make_shared<morvel::TracingManager>(),
                                      std::make_shared<morvel::LogAggregator>(kDefaultLogEntries)};
  }));
  using Self = const ObservabilityManagerObject&;
  // Each access builds a wrapper around the manager's own collector. What is recorded through one
  // wrapper shows in the others and in export_metrics_json, and a wrapper kept by Python keeps the
  // collector alive after the manager is gone. The tracing and logging properties work the same
  // way.
  cls.def_property_readonly(
      "metrics", [](Self self) { return make_object(metrics_collector_class, MetricsCollectorObject{self.metrics}); });
  cls.def_property_readonly(
      "tracing", [](Self self) { return make_object(tracing_manager_class, TracingManagerObject{self.tracing}); });
  cls.def_property_readonly(
      "logging", [](Self self) { return make_object(log_aggregator_class, LogAggregatorObject{self.logs}); });
  cls.def("export_metrics_json", [](Self self) { return to_py_str(metrics_json(*self.metrics)); });
  cls.def(
      "export_trace_json",
      [](Self self, py::handle trace_id) {
        std::string id = text_argument("trace_id", trace_id);
        std::optional<morvel::Trace> trace = self.tracing->get_trace(id);
        // The lookup result is tested before it is used, so the dereference below never meets an
        // empty optional. The requested id is put in the message.
        if (!trace) throw_python(PyExc_ValueError, "trace not found: " + id);
        return to_py_str(trace_json(*trace));
      },
      py::arg("trace_id"));
  define_repr(cls, [](Self) { return std::string("ObservabilityManager()"); });
}

// The text before the line holding only -- is in the form CPython reads as a signature for
// introspection. It is written by hand because the constructor takes py::kwargs, so it must be
// changed together with kKeywords and the defaults in build_trace_event.
const std::string kTraceEventDoc =
    "TraceEvent(event_type, run_id, agent_id, *, event_id=None, timestamp=None, cost_microdollars=0, "
    "parent_event_id=None, trace_id=None, span_id=None, tenant_id=None, envelope_id=None, tool_name=None, "
    "llm_model=None, prompt_tokens=None, completion_tokens=None, duration_ms=None, status=None, payload_hash=None, "
    "payload=None)\n--\n\nCanonical, serializable event in an agent execution trace.\n\n"
    "Field order, null handling and the timestamp form are fixed for byte-level parity with the\n"
    "canonical JSON schema of trace events. The three required fields are positional; all others\n"
    "are keyword arguments.\n\n"
    "Raises:\n    ValueError: for an unknown event type or status, or a timestamp that is not RFC 3339.";
const std::string kDiagnosticsDoc =
    "AgentDiagnostics(agent_id, run_id)\n--\n\nPer-agent-run [`TraceEvent`] collector.\n\n"
    "Records events in insertion order and exposes them as a snapshot for forensic analysis,\n"
    "alerting and byte-level comparison.";
// Has no signature line, unlike the other class texts, since SpanContext cannot be constructed
// directly.
const std::string kSpanContextDoc =
    "Trace span context that propagates through agent calls.\n\n"
    "Carries trace_id, span_id, and parent_span_id for distributed tracing.\n\n"
    ">>> root = SpanContext.root(\"run\")\n>>> child = root.child(\"step\")\n"
    ">>> child.trace_id == root.trace_id and child.parent_span_id == root.span_id\nTrue";
const std::string kTracingManagerDoc =
    "TracingManager()\n--\n\nDistributed tracing manager for agent execution.\n\n"
    "Creates hierarchical spans with parent-child relationships, supports attributes and retrieves\ncomplete traces.";
const std::string kMetricsCollectorDoc =
    "MetricsCollector()\n--\n\nThread-safe metrics collector for agent execution.\n\n"
    "Records latency, token counts, errors and tool calls per agent. All operations are atomic and\n"
    "safe for concurrent use.";
const std::string kLogAggregatorDoc =
    "LogAggregator(max_entries)\n--\n\nStructured log aggregator with ring buffer storage.\n\n"
    "Entries carry a severity level, an agent name, a message, optional metadata and an optional\n"
    "span context.\n\nArgs:\n    max_entries: Maximum number of log entries retained.";
const std::string kObservabilityManagerDoc =
    "ObservabilityManager()\n--\n\nCentral observability manager coordinating metrics, tracing, and logging.\n\n"
    "Owns a metrics collector, a tracing manager and a log aggregator, and offers JSON exports.";

}  // namespace

void register_observability(py::module_& module) {
  // SpanContext is the one class here defined without py::init, and the one registered with false
  // as the last argument.
  add_to_module(module, "SpanContext", area_class<SpanContextObject>(span_context_class, module, kSpanContextDoc,
                                                                     define_span_context, false));
  add_to_module(module, "MetricsCollector",
                area_class<MetricsCollectorObject>(metrics_collector_class, module, kMetricsCollectorDoc,
                                                   define_metrics_collector, true));
  add_to_module(module, "TracingManager", area_class<TracingManagerObject>(tracing_manager_class, module,
                                                                           kTracingManagerDoc, define_tracing_manager, true));
  add_to_module(module, "LogAggregator", area_class<LogAggregatorObject>(log_aggregator_class, module,
                                                                         kLogAggregatorDoc, define_log_aggregator, true));
  // The manager's properties look up the other class objects only when they are called, so the
  // order of registration inside this function does not affect them, but all of them must be
  // registered before a property is used.
  add_to_module(module, "ObservabilityManager",
                area_class<ObservabilityManagerObject>(observability_manager_class, module, kObservabilityManagerDoc,
                                                       define_observability_manager, true));
}

// The two classes are registered together because record_event() checks its argument against
// TraceEvent and events() creates TraceEvent objects.
void register_diagnostics(py::module_& module) {
  add_to_module(module, "TraceEvent",
                area_class<TraceEventObject>(trace_event_class, module, kTraceEventDoc, define_trace_event, true));
  add_to_module(module, "AgentDiagnostics", area_class<AgentDiagnosticsObject>(diagnostics_class, module,
                                                                               kDiagnosticsDoc, define_diagnostics, true));
}

}  // namespace rudivir::python::governance_area
