// Stream handlers from Python. StreamHandler is a plain base class for Python subclasses:
// written against the C API, so that a subclass needs no call to the base's __init__ and
// carries no hidden C++ holder. TokenCollector and ChannelStreamHandler derive from it,
// cannot be subclassed, and keep their state in the engine handler that a StreamingAgent
// feeds directly. StreamEvent is one recorded event.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_state_area.h"
#include "morvel_agents/python_stream_handler.h"

namespace rudivir::python::agent_state {
namespace {

using morvel_agents::StreamEvent;
namespace stream_event = morvel_agents::stream_event;

// The Python object stores a raw pointer to a heap-allocated shared_ptr, because tp_alloc returns
// zeroed memory and runs no C++ constructor for the fields. collector_new sets the pointer once
// and collector_dealloc deletes it. The engine handler behind it lives on for as long as some
// StreamingAgent still holds a copy of that shared_ptr.
struct CollectorObject {
  PyObject_HEAD
  std::shared_ptr<morvel_agents::TokenCollector>* state;
};

// Laid out and owned like CollectorObject: channel_new fills `state` and channel_dealloc frees it.
// PyObject_HEAD has to stay first, since the functions here cast between PyObject* and this
// struct.
struct ChannelObject {
  PyObject_HEAD
  std::shared_ptr<morvel_agents::ChannelStreamHandler>* state;
};

// Registered with pybind11, unlike the handlers, which go through the C API. Instances are made by
// make_event, so the struct needs no object header of its own.
struct EventObject {
  StreamEvent event;
};

// Members are destroyed in reverse order, so the share in the engine is dropped before the
// runtime. `result_dict` is a plain function pointer copied from the wrapped agent's class record;
// it decides what shape of dict `run` returns.
struct StreamingAgentObject {
  GuardedRuntime runtime;
  std::shared_ptr<morvel_agents::StreamingAgent> engine;
  py::dict (*result_dict)(const morvel::AgentResult& result);
};

// The `*_type` functions fill these slots through get_or_create, while make_event and
// engine_stream_handler read them with get(). The readers therefore depend on the matching
// `*_type` function having run.
ClassType handler_class{"StreamHandler"};
ClassType collector_class{"TokenCollector"};
ClassType channel_class{"ChannelStreamHandler"};
ClassType event_class{"StreamEvent"};
ClassType streaming_agent_class{"StreamingAgent"};

constexpr const char* kStreamingAgentDoc =
    "StreamingAgent(agent, handler=None)\n--\n\n"
    "A streaming wrapper around an Agent.\n"
    "\n"
    "The agent runs to completion; its answer then reaches the handler: ``on_start``,\n"
    "``on_token`` with the whole answer (unless it is empty) and ``on_end``. A failed\n"
    "run calls no handler method.\n"
    "\n"
    "Example:\n"
    "    >>> collector = TokenCollector()\n"
    "    >>> streaming = StreamingAgent(agent, handler=collector)\n"
    "    >>> result = streaming.run(\"Hello\")\n"
    "    >>> collector.full_text\n"
    "\n"
    "Governance:\n"
    "    The run shares the wrapped agent's governance interceptor: when the agent\n"
    "    was built with a governance engine and a role address, every egress passes\n"
    "    its fail-closed gate and a denial fails the run before the model is reached.\n"
    "    An ungoverned agent runs ungoverned; use GovernedAgentRuntime for a governed\n"
    "    path that cannot be switched off.";

constexpr const char* kStreamingRunDoc =
    "Runs the agent on ``input`` and hands the response to the handler.\n"
    "\n"
    "Returns a dict with:\n"
    "    response: the final response text\n"
    "    iterations: number of loop iterations\n"
    "    tool_calls_made: total tool calls across all iterations\n"
    "    total_tokens: prompt plus completion\n"
    "    prompt_tokens, completion_tokens\n"
    "    duration_ms: wall-clock time in milliseconds\n"
    "    session_id: unique session identifier for this run";

// Runs a C API method body; a raised Python error (or C++ exception) becomes the null result.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  // The function is noexcept because its callers are C frames of the interpreter, which no C++
  // exception may cross. The Python error is caught ahead of the catch-all so that it keeps its
  // own path.
  try {
    return std::forward<Body>(body)();
  } catch (py::error_already_set& error) {
    // Hands the original exception back to the interpreter, so its type and traceback reach the
    // Python caller unchanged.
    error.restore();
  } catch (...) {
    set_python_error_from_current_exception();
  }
  // Null with an error set is how the C API signals failure; both handlers above set the error
  // before control gets here.
  return nullptr;
}

// The one str argument of a callback, by position or by its keyword.
std::string_view text_argument(const char* method, const char* name, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  // In the METH_FASTCALL | METH_KEYWORDS convention `kwnames` is null when no keyword was passed,
  // and otherwise a tuple of names whose values follow the positional ones in `args`.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* value = nullptr;
  // Counting both kinds together also catches the same argument given twice: `on_token("a",
  // token="b")` has nargs 1 and nkw 1, so it fails with "2 given". Past this check there is at
  // most one argument.
  if (nargs + nkw > 1) {
    throw_python(PyExc_TypeError, std::string(method) + "() takes exactly one argument (" +
                                      std::to_string(nargs + nkw) + " given)");
  }
  if (nargs == 1) {
    value = args[0];
  } else if (nkw == 1) {
    // The name is compared exactly, so the `Name` given by each method is part of its Python
    // interface.
    std::string_view keyword = extract_str(py::handle(PyTuple_GET_ITEM(kwnames, 0)));
    if (keyword != name) {
      throw_python(PyExc_TypeError, std::string(method) + "() got an unexpected keyword argument '" +
                                        std::string(keyword) + "'");
    }
    // With no positional argument, the single keyword's value sits at index 0, not in `kwnames`,
    // which holds names only.
    value = args[0];
  } else {
    throw_python(PyExc_TypeError,
                 std::string(method) + "() missing required argument '" + name + "' (pos 1)");
  }
  // The result is a view and not a copy, so it must not be kept after the call; the callers that
  // store the text build a std::string from it first.
  return argument(name, [&] { return extract_str(py::handle(value)); });
}

// The interpreter may pass a null `kwds` when there are no keywords, hence the test before
// PyDict_GET_SIZE. An empty dict is accepted just the same.
void no_arguments(const char* type, PyObject* args, PyObject* kwds) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0)) {
    throw_python(PyExc_TypeError, std::string(type) + "() takes no arguments");
  }
}

// ---- StreamHandler ----

PyObject* handler_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded([&] {
    // A Python subclass inherits this tp_new, and type.__call__ passes it the constructor
    // arguments before __init__ runs. A subclass whose __init__ takes parameters must therefore
    // define its own __new__ that leaves them out.
    no_arguments("StreamHandler", args, kwds);
    // Allocates through the type that was asked for and not through StreamHandler, so an instance
    // of a Python subclass gets the size and instance dict of that subclass.
    return checked(type->tp_alloc(type, 0));
  });
}

// Serves the method tables of both StreamHandler and TokenCollector. METH_NOARGS makes the
// interpreter itself reject arguments, so there is nothing to check here.
PyObject* handler_on_start(PyObject*, PyObject*) { Py_RETURN_NONE; }

// One body for the callbacks that drop their text. The argument is still parsed, so a missing,
// surplus or misnamed argument raises TypeError as it would in a handler that uses it. `Method`
// goes into the error messages and `Name` is the accepted keyword.
template <const char* Method, const char* Name>
PyObject* handler_ignore_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    (void)text_argument(Method, Name, args, nargs, kwnames);
    Py_RETURN_NONE;
  });
}

// These are named arrays because a string literal cannot be a template argument, whereas an array
// with static storage can.
constexpr char kOnToken[] = "on_token";
constexpr char kOnEnd[] = "on_end";
constexpr char kOnError[] = "on_error";
// The underscored names are the keywords of the base class callbacks: `on_token(_token="x")` is
// accepted there and `on_token(token="x")` is not. TokenCollector's on_token takes `token`
// instead.
constexpr char kUnderToken[] = "_token";
constexpr char kUnderFullText[] = "_full_text";
constexpr char kUnderError[] = "_error";
constexpr char kToken[] = "token";
constexpr char kFullText[] = "full_text";
constexpr char kError[] = "error";

// The flags tell the interpreter which signature to call through, so each must match the real
// function behind the cast. The cast passes through `void (*)()` because the fastcall signature
// differs from PyCFunction. The table must outlive the type that refers to it, and the all-null
// row ends it.
PyMethodDef handler_methods[] = {
    {"on_start", handler_on_start, METH_NOARGS, "on_start($self)\n--\n\nCalled when streaming begins."},
    {"on_token", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&handler_ignore_text<kOnToken, kUnderToken>)),
     METH_FASTCALL | METH_KEYWORDS,
     "on_token($self, _token)\n--\n\nCalled for each token.\n\nArgs:\n    token: The token text fragment."},
    {"on_end", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&handler_ignore_text<kOnEnd, kUnderFullText>)),
     METH_FASTCALL | METH_KEYWORDS,
     "on_end($self, _full_text)\n--\n\nCalled when streaming completes.\n\nArgs:\n"
     "    full_text: The complete accumulated response text."},
    {"on_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&handler_ignore_text<kOnError, kUnderError>)),
     METH_FASTCALL | METH_KEYWORDS,
     "on_error($self, _error)\n--\n\nCalled when an error occurs.\n\nArgs:\n    error: The error message."},
    {nullptr, nullptr, 0, nullptr}};

// The interpreter takes the part before `--` as the text signature and leaves it out of `__doc__`.
// This works only while the text begins with the type's own name and an opening parenthesis, so a
// renamed type needs this line changed too.
constexpr const char* kHandlerDoc =
    "StreamHandler()\n--\n\n"
    "Base class for stream handlers.\n"
    "\n"
    "Override any of the callback methods to handle streaming events.\n"
    "All methods have default no-op implementations.\n"
    "\n"
    "Example:\n"
    "    >>> class Printer(StreamHandler):\n"
    "    ...     def __init__(self):\n"
    "    ...         super().__init__()\n"
    "    ...     def on_token(self, token):\n"
    "    ...         print(token, end=\"\")";

// The `{0, nullptr}` entry ends the list; without it PyType_FromSpec would read past the array.
PyType_Slot handler_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&handler_new)},
                               {Py_tp_methods, handler_methods},
                               {Py_tp_doc, const_cast<char*>(kHandlerDoc)},
                               {0, nullptr}};
// The basic size is that of a bare PyObject because the base has no state, which lets the derived
// structs add their pointer right after the header. Py_TPFLAGS_BASETYPE is what permits Python
// subclasses.
PyType_Spec handler_spec = {"builtins.StreamHandler", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                            handler_slots};

// ---- TokenCollector ----

morvel_agents::TokenCollector& collector(PyObject* self) { return **reinterpret_cast<CollectorObject*>(self)->state; }

PyObject* collector_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded([&] {
    no_arguments("TokenCollector", args, kwds);
    // The engine state is built before the Python object. If this throws, no object exists yet,
    // and if tp_alloc fails below, the unique_ptr frees the state while unwinding.
    auto state = std::make_unique<std::shared_ptr<morvel_agents::TokenCollector>>(
        std::make_shared<morvel_agents::TokenCollector>());
    PyObject* self = checked(type->tp_alloc(type, 0));
    // Ownership moves to the object only here, after the last step that can fail, so a finished
    // object has its state set.
    reinterpret_cast<CollectorObject*>(self)->state = state.release();
    return self;
  });
}

void collector_dealloc(PyObject* self) {
  // The type is read first because `self` is gone after tp_free.
  PyTypeObject* type = Py_TYPE(self);
  // Gives up only the Python object's share. A StreamingAgent that was built with this collector
  // has its own copy of the shared_ptr and can go on feeding the engine handler.
  delete reinterpret_cast<CollectorObject*>(self)->state;
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type, taken by tp_alloc. It has to be
  // returned here, after the last use of `type`, or the type's count would grow with each
  // instance.
  Py_DECREF(type);
}

PyObject* collector_on_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    std::string_view token = text_argument("on_token", "token", args, nargs, kwnames);
    // The view is copied into an owned string, so what the engine handler receives does not depend
    // on the Python str.
    collector(self).on_token(std::string(token));
    Py_RETURN_NONE;
  });
}

// Acts on the engine handler itself, so an agent connected to this collector shares the effect.
PyObject* collector_reset(PyObject* self, PyObject*) {
  collector(self).reset();
  Py_RETURN_NONE;
}

// A getter must return a new reference. release() gives up the py object's ownership of the str;
// without it the temporary would drop the reference and the caller would get a dangling pointer.
PyObject* collector_full_text(PyObject* self, void*) {
  return guarded([&] { return to_py_str(collector(self).full_text()).release().ptr(); });
}

// PyLong_FromSize_t reports its own failure as null with an error set, which is already the form
// the interpreter expects.
PyObject* collector_token_count(PyObject* self, void*) {
  return PyLong_FromSize_t(collector(self).token_count());
}

PyObject* collector_repr(PyObject* self) {
  return guarded([&] {
    // This is the size of the stored string in bytes, not Python's character count. With the
    // single token "é", two bytes in UTF-8, the repr shows token_count=1 and text_len=2, though
    // `len(full_text)` is 1.
    const std::size_t bytes = collector(self).full_text().size();
    std::string text = "TokenCollector(token_count=" + std::to_string(collector(self).token_count()) +
                       ", text_len=" + std::to_string(bytes) + ")";
    return to_py_str(text).release().ptr();
  });
}

// Only on_token and reset touch the state; the other callbacks accept their argument and drop it.
// The keywords differ from the base here: on_token takes `token` and on_end takes `full_text`,
// while on_error keeps `_error`.
PyMethodDef collector_methods[] = {
    {"on_start", handler_on_start, METH_NOARGS, "on_start($self)\n--\n\nDoes nothing."},
    {"on_token", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&collector_on_token)),
     METH_FASTCALL | METH_KEYWORDS, "on_token($self, token)\n--\n\nAppends the token and counts it."},
    {"on_end", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&handler_ignore_text<kOnEnd, kFullText>)),
     METH_FASTCALL | METH_KEYWORDS, "on_end($self, full_text)\n--\n\nDoes nothing."},
    {"on_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&handler_ignore_text<kOnError, kUnderError>)),
     METH_FASTCALL | METH_KEYWORDS, "on_error($self, _error)\n--\n\nDoes nothing."},
    {"reset", collector_reset, METH_NOARGS, "reset($self)\n--\n\nEmpties the collected text and sets the count to 0."},
    {nullptr, nullptr, 0, nullptr}};

// The null setters make both attributes read-only, so assigning to them from Python raises
// AttributeError.
PyGetSetDef collector_getset[] = {
    {"full_text", collector_full_text, nullptr, "The collected text.", nullptr},
    {"token_count", collector_token_count, nullptr, "The number of tokens received.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

constexpr const char* kCollectorDoc =
    "TokenCollector()\n--\n\n"
    "A stream handler that collects every token into one string.\n"
    "\n"
    "Example:\n"
    "    >>> collector = TokenCollector()\n"
    "    >>> agent = StreamingAgent(my_agent, handler=collector)\n"
    "    >>> agent.run(\"Hello\")\n"
    "    >>> collector.full_text";

PyType_Slot collector_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&collector_new)},
                                 {Py_tp_dealloc, reinterpret_cast<void*>(&collector_dealloc)},
                                 {Py_tp_methods, collector_methods},
                                 {Py_tp_getset, collector_getset},
                                 {Py_tp_repr, reinterpret_cast<void*>(&collector_repr)},
                                 {Py_tp_doc, const_cast<char*>(kCollectorDoc)},
                                 {0, nullptr}};
// Leaving out Py_TPFLAGS_BASETYPE forbids subclassing, and the flag is not inherited from
// StreamHandler. engine_stream_handler relies on this: it bypasses the Python methods of a
// collector, which would skip a subclass's overrides.
PyType_Spec collector_spec = {"builtins.TokenCollector", sizeof(CollectorObject), 0, Py_TPFLAGS_DEFAULT, collector_slots};

// ---- ChannelStreamHandler ----

morvel_agents::ChannelStreamHandler& channel(PyObject* self) { return **reinterpret_cast<ChannelObject*>(self)->state; }

PyObject* channel_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded([&] {
    no_arguments("ChannelStreamHandler", args, kwds);
    // Follows the same order as collector_new: state first, then the Python object, then the
    // transfer of ownership, so a failure at either of the first two steps leaks nothing.
    auto state = std::make_unique<std::shared_ptr<morvel_agents::ChannelStreamHandler>>(
        std::make_shared<morvel_agents::ChannelStreamHandler>());
    PyObject* self = checked(type->tp_alloc(type, 0));
    reinterpret_cast<ChannelObject*>(self)->state = state.release();
    return self;
  });
}

void channel_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Deletes the heap-allocated shared_ptr, not necessarily the recording, which stays alive while
  // an agent shares it. The type reference is released last, as in collector_dealloc.
  delete reinterpret_cast<ChannelObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

// Unlike the other two classes, which use handler_on_start, this one forwards the call to the
// engine handler. A call made by hand from Python thus lands in the same record as those of an
// agent's run.
PyObject* channel_on_start(PyObject* self, PyObject*) {
  channel(self).on_start();
  Py_RETURN_NONE;
}

PyObject* channel_on_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // Parsing comes before the engine call, so a bad argument raises without recording an event.
    channel(self).on_token(std::string(text_argument("on_token", "token", args, nargs, kwnames)));
    Py_RETURN_NONE;
  });
}

PyObject* channel_on_end(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    channel(self).on_end(std::string(text_argument("on_end", "full_text", args, nargs, kwnames)));
    Py_RETURN_NONE;
  });
}

PyObject* channel_on_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    channel(self).on_error_message(std::string(text_argument("on_error", "error", args, nargs, kwnames)));
    Py_RETURN_NONE;
  });
}

// py::cast finds the Python class through the C++ type, so EventObject must be registered by
// stream_event_type beforehand; that is why event_class is consulted first. Casting a unique_ptr
// passes ownership of the new object to Python.
py::object make_event(StreamEvent event) {
  (void)event_class.get();
  return py::cast(std::make_unique<EventObject>(EventObject{std::move(event)}));
}

PyObject* channel_events(PyObject* self, void*) {
  return guarded([&] {
    py::list out;
    // Each read of `events` builds a new list with new StreamEvent objects, so changing the list
    // in Python leaves the record alone. If a conversion throws midway, `out` releases what was
    // appended so far.
    for (auto& event : channel(self).events()) out.append(make_event(std::move(event)));
    return out.release().ptr();
  });
}

PyObject* channel_event_count(PyObject* self, void*) { return PyLong_FromSize_t(channel(self).event_count()); }

PyObject* channel_repr(PyObject* self) {
  return guarded([&] {
    return to_py_str("ChannelStreamHandler(event_count=" + std::to_string(channel(self).event_count()) + ")")
        .release()
        .ptr();
  });
}

// All four callbacks are forwarded to the engine handler, so none of the ignoring functions
// appears here. The keywords carry no underscore: `token`, `full_text` and `error`.
PyMethodDef channel_methods[] = {
    {"on_start", channel_on_start, METH_NOARGS, "on_start($self)\n--\n\nRecords a Start event."},
    {"on_token", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&channel_on_token)),
     METH_FASTCALL | METH_KEYWORDS, "on_token($self, token)\n--\n\nRecords a Token event."},
    {"on_end", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&channel_on_end)),
     METH_FASTCALL | METH_KEYWORDS, "on_end($self, full_text)\n--\n\nRecords an End event."},
    {"on_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&channel_on_error)),
     METH_FASTCALL | METH_KEYWORDS,
     "on_error($self, error)\n--\n\nRecords an Error event.\n\n"
     "Stores the error message directly without wrapping in AgentError."},
    {nullptr, nullptr, 0, nullptr}};

// `event_count` asks the engine handler directly, so it is the cheaper choice when only the number
// matters: no event objects are built for it.
PyGetSetDef channel_getset[] = {
    {"events", channel_events, nullptr, "A copy of the recorded events, oldest first.", nullptr},
    {"event_count", channel_event_count, nullptr, "The number of recorded events.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

constexpr const char* kChannelDoc =
    "ChannelStreamHandler()\n--\n\n"
    "A stream handler that records every callback as a StreamEvent.\n"
    "\n"
    "Example:\n"
    "    >>> handler = ChannelStreamHandler()\n"
    "    >>> StreamingAgent(my_agent, handler=handler).run(\"Hello\")\n"
    "    >>> [e.is_token for e in handler.events]";

PyType_Slot channel_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&channel_new)},
                               {Py_tp_dealloc, reinterpret_cast<void*>(&channel_dealloc)},
                               {Py_tp_methods, channel_methods},
                               {Py_tp_getset, channel_getset},
                               {Py_tp_repr, reinterpret_cast<void*>(&channel_repr)},
                               {Py_tp_doc, const_cast<char*>(kChannelDoc)},
                               {0, nullptr}};
// Not subclassable, for the same reason as TokenCollector: engine_stream_handler goes straight to
// `state` and would pass over Python overrides.
PyType_Spec channel_spec = {"builtins.ChannelStreamHandler", sizeof(ChannelObject), 0, Py_TPFLAGS_DEFAULT, channel_slots};

py::object derived_type(PyType_Spec& spec, py::module_ module) {
  // Asking for the base through stream_handler_type, and not through handler_class.get(), makes
  // sure that StreamHandler exists, whichever of the types is requested first.
  py::handle base = stream_handler_type(module);
  py::tuple bases = py::make_tuple(base);
  // PyType_FromSpecWithBases returns a new reference, which reinterpret_steal takes over without
  // adding another. With StreamHandler as base, `isinstance(collector, StreamHandler)` holds in
  // Python.
  auto type = py::reinterpret_steal<py::object>(checked(PyType_FromSpecWithBases(&spec, bases.ptr())));
  set_class_module(type, "builtins");
  return type;
}

// ---- StreamEvent ----

std::string_view event_text(const StreamEvent& event) {
  // The returned view points into `event`, so it is valid only while that event lives and is not
  // changed. Start has no `text` member; `if constexpr` keeps that access from being compiled for
  // it, and its text is empty.
  return std::visit(
      [](const auto& e) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, stream_event::Start>) {
          return {};
        } else {
          return e.text;
        }
      },
      event);
}

std::string event_repr(const StreamEvent& event) {
  // Indexed by the position of the alternative in the StreamEvent variant. The is_* properties
  // below use the same positions 0 to 3, so a change in the variant's order must be carried over
  // to both places.
  static constexpr const char* kNames[] = {"Start", "Token", "End", "Error"};
  std::string out = std::string("StreamEvent.") + kNames[event.index()];
  // Start carries no text and prints as plain `StreamEvent.Start`; the others go on with their
  // text in parentheses.
  if (event.index() == 0) return out;
  out += '(';
  core::append_debug_str(out, event_text(event));
  out += ')';
  return out;
}

// Returns an owned string, since the event that receives it outlives the call. `name` is the
// Python parameter the value came from.
std::string text_of(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

}  // namespace

py::handle stream_handler_type(py::module_) {
  // The module parameter is unnamed because the type is built from its spec alone; it is there to
  // match the other `*_type` functions.
  return handler_class.get_or_create([] {
    auto type = py::reinterpret_steal<py::object>(checked(PyType_FromSpec(&handler_spec)));
    set_class_module(type, "builtins");
    return type;
  });
}

py::handle token_collector_type(py::module_ module) {
  return collector_class.get_or_create([&] { return derived_type(collector_spec, module); });
}

py::handle channel_stream_handler_type(py::module_ module) {
  return channel_class.get_or_create([&] { return derived_type(channel_spec, module); });
}

py::handle stream_event_type(py::module_ module) {
  return event_class.get_or_create([&] {
    DocOptions options;
    py::class_<EventObject> cls(module, "StreamEvent",
                                "One event of a token stream: Start, Token, End or Error.", py::is_final());
    // The factories go through make_event, as the `events` getter does, so both kinds of event are
    // the same Python class. The temporary docstring lives until the end of the statement, and
    // pybind11 copies it during the definition.
    cls.def_static(
        "start", [] { return make_event(stream_event::Start{}); },
        signature_doc("start", "", "A Start event.").c_str());
    cls.def_static(
        "token", [](py::handle text) { return make_event(stream_event::Token{text_of("text", text)}); },
        py::arg("text"), signature_doc("token", "text", "A Token event holding the token text.").c_str());
    cls.def_static(
        "end", [](py::handle full_text) { return make_event(stream_event::End{text_of("full_text", full_text)}); },
        py::arg("full_text"), signature_doc("end", "full_text", "An End event holding the full text.").c_str());
    cls.def_static(
        "error", [](py::handle message) { return make_event(stream_event::Error{text_of("message", message)}); },
        py::arg("message"), signature_doc("error", "message", "An Error event holding the message.").c_str());
    // The view is turned into a Python str at once, while `self` still holds the event it points
    // into.
    cls.def_property_readonly(
        "text", [](EventObject& self) { return to_py_str(event_text(self.event)); },
        "The text the event holds (empty for Start).");
    cls.def_property_readonly(
        "is_start", [](EventObject& self) { return self.event.index() == 0; }, "Whether this is a Start event.");
    cls.def_property_readonly(
        "is_token", [](EventObject& self) { return self.event.index() == 1; }, "Whether this is a Token event.");
    cls.def_property_readonly(
        "is_end", [](EventObject& self) { return self.event.index() == 2; }, "Whether this is an End event.");
    cls.def_property_readonly(
        "is_error", [](EventObject& self) { return self.event.index() == 3; }, "Whether this is an Error event.");
    cls.def("__repr__", [](EventObject& self) { return event_repr(self.event); });
    set_class_module(cls, "builtins");
    // No constructor is defined: events come from the four static factories or from
    // ChannelStreamHandler's `events`.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle streaming_agent_type(py::module_ module) {
  return streaming_agent_class.get_or_create([&] {
    DocOptions options;
    py::class_<StreamingAgentObject> cls(module, "StreamingAgent", kStreamingAgentDoc, py::is_final());
    cls.def(py::init([](py::handle agent, py::handle handler) {
              const AgentClassRecord* record = nullptr;
              // Also fills `record`, which is read further down for `result_dict`. This call must
              // therefore stay ahead of the construction of the object.
              auto engine = engine_agent_of("agent", agent, &record);
              GuardedRuntime runtime = GuardedRuntime::create("rudivir-streaming");
              std::shared_ptr<morvel_agents::StreamHandler> connected;
              // With None `connected` stays null and the engine agent is created without a
              // handler.
              if (!handler.is_none()) connected = engine_stream_handler(handler);
              // With `false` here the handler gets the answer as one piece, as the class docstring
              // describes; a TokenCollector then counts one token for a non-empty answer.
              auto streaming = std::make_shared<morvel_agents::StreamingAgent>(std::move(engine), std::move(connected),
                                                                               /*stream_model_answer=*/false);
              return std::make_unique<StreamingAgentObject>(
                  StreamingAgentObject{std::move(runtime), std::move(streaming), record->result_dict});
            }),
            py::arg("agent"), py::arg_v("handler", py::none(), "None"));
    cls.def(
        "run",
        [](StreamingAgentObject& self, py::handle input) {
          // The input is extracted before the engine is called, so a value of the wrong type
          // raises without starting a run.
          std::string prompt = argument("input", [&] { return extract_string(input); });
          // A local share keeps the engine agent alive until the result has been converted,
          // whatever happens to the member meanwhile.
          auto engine = self.engine;
          auto result = run_engine<morvel::AgentResult>(self.runtime, engine->run(std::move(prompt)),
                                                        "streaming agent run failed: ");
          // Calls through the pointer saved at construction, so the dict has the form chosen by
          // the wrapped agent's class.
          return self.result_dict(result);
        },
        py::arg("input"), signature_doc("run", "$self, input", kStreamingRunDoc).c_str());
    cls.def_property_readonly(
        "model", [](StreamingAgentObject& self) { return self.engine->model(); }, "The wrapped agent's model name.");
    cls.def("__repr__", [](StreamingAgentObject& self) {
      return ReprBuilder("StreamingAgent").str("model", self.engine->model()).finish();
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

std::shared_ptr<morvel_agents::StreamHandler> engine_stream_handler(py::handle handler) {
  PyObject* object = handler.ptr();
  // Both class objects are read before the checks, so the TokenCollector and ChannelStreamHandler
  // types must have been created by then, even for a handler that is neither.
  auto* collector_type = reinterpret_cast<PyTypeObject*>(collector_class.get().ptr());
  auto* channel_type = reinterpret_cast<PyTypeObject*>(channel_class.get().ptr());
  // Returns a copy of the shared_ptr, not of the collector: the agent writes to the same engine
  // object that `full_text` and `token_count` read, with no Python method call in between.
  if (PyObject_TypeCheck(object, collector_type)) return *reinterpret_cast<CollectorObject*>(object)->state;
  if (PyObject_TypeCheck(object, channel_type)) return *reinterpret_cast<ChannelObject*>(object)->state;
  // Other handlers, such as instances of a Python subclass of StreamHandler, get an adapter that
  // stands for them in the engine.
  return std::make_shared<PythonStreamHandler>(handler);
}

}  // namespace rudivir::python::agent_state
