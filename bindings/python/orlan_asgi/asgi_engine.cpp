// OrlanAsgiEngine: an Orlan application driven by a Python ASGI server. HTTP requests go
// through the platform's complete router in process; so does the upgrade request of a
// WebSocket connection, which becomes a session of the route the router upgraded to, its
// server-initiated frames handed to the event loop by an outbound pump (a task of the
// application's runtime, no thread while idle).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "core/async/block_on.h"
#include "core/debug_text.h"
#include "core/uuid.h"
#include "dispatch_pool.h"
#include "orlan/asgi.h"
#include "orlan/orlan_access.h"
#include "orlan/platform/orlan.h"
#include "orlan/ws_broadcaster.h"
#include "orlan_extract/serving_loop.h"
#include "registration.h"
#include "toolkit/binding.h"
#include "utf8/utf8.h"

namespace rudivir::python {
namespace {

constexpr const char* kEngineConsumed =
    "Orlan.start() (or an ASGI-app construction) has already been called; this Orlan instance is consumed.";
constexpr std::string_view kStreamed = "streamed responses are not served through dispatch";

struct EngineObject {
  std::shared_ptr<const orlan::http::Router> router;
  GuardedRuntime runtime;
  std::mutex sessions_mu;
  std::map<std::uint64_t, orlan::WsSession> ws_sessions;
  // Sessions whose inbound half a ws_receive has checked out, and those a ws_disconnect
  // asked to close meanwhile: the receive closes them instead of putting them back.
  std::set<std::uint64_t> receiving;
  std::set<std::uint64_t> closing;
  std::mutex outbounds_mu;
  std::map<std::uint64_t, std::shared_ptr<orlan::WsOutbound>> ws_outbounds;
  std::atomic<std::uint64_t> next_session_id{1};
  BorrowFlag borrow;

  explicit EngineObject(GuardedRuntime rt) : runtime(std::move(rt)) {}
  // Sessions and routes hold Python callbacks whose release may need the interpreter lock
  // that a runtime thread is waiting for.
  ~EngineObject() {
    GilRelease release;
    ws_sessions.clear();
    ws_outbounds.clear();
    router.reset();
  }
};

ClassType engine_class{"OrlanAsgiEngine"};

// ---- scope helpers -----------------------------------------------------------------------

py::object scope_item(py::handle scope, const char* key) {
  PyObject* v = PyDict_GetItemString(scope.ptr(), key);
  if (!v || v == Py_None) return py::object();
  return py::reinterpret_borrow<py::object>(v);
}

std::optional<std::string> asgi_scope_str(py::handle scope, const char* key) {
  py::object v = scope_item(scope, key);
  if (!v) return std::nullopt;
  return extract_string(v);
}

// The bytes of a bytes or bytearray object, valid while it lives unchanged.
std::string_view asgi_bytes_view(py::handle object) {
  if (PyBytes_Check(object.ptr()))
    return {PyBytes_AS_STRING(object.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(object.ptr()))};
  if (PyByteArray_Check(object.ptr()))
    return {PyByteArray_AS_STRING(object.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(object.ptr()))};
  throw_python(PyExc_ValueError, "expected ASGI bytes/bytearray, got " + type_name(object));
}

std::string asgi_bytes(py::handle object) { return std::string(asgi_bytes_view(object)); }

std::vector<std::pair<std::string, std::string>> asgi_scope_headers(py::handle scope) {
  std::vector<std::pair<std::string, std::string>> out;
  py::object headers = scope_item(scope, "headers");
  if (!headers) return out;
  for (py::handle item : headers) {
    py::object name = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    out.emplace_back(asgi_bytes(name), asgi_bytes(value));
  }
  return out;
}

std::optional<orlan::http::RemoteAddress> asgi_scope_peer(py::handle scope, const char* key) {
  py::object pair = scope_item(scope, key);
  if (!pair) return std::nullopt;
  std::string host = extract_string(pair[py::int_(0)]);
  py::object port = pair[py::int_(1)];
  if (port.is_none()) return std::nullopt;
  return orlan::http::RemoteAddress{std::move(host), extract_int<std::uint16_t>(port)};
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The request line and headers a scope describes (type and method aside).
orlan::AsgiScope scope_request(py::handle scope) {
  orlan::AsgiScope s;
  s.path = asgi_scope_str(scope, "path").value_or("/");
  s.http_version = asgi_scope_str(scope, "http_version").value_or("1.1");
  (void)asgi_scope_str(scope, "scheme");
  (void)asgi_scope_str(scope, "root_path");
  if (py::object raw = scope_item(scope, "raw_path")) {
    // Some servers hand the raw path of a WebSocket scope over as text.
    s.raw_path = PyUnicode_Check(raw.ptr()) ? extract_string(raw) : asgi_bytes(raw);
    // The path component only: some servers and test transports hand the whole target over,
    // whose query would otherwise be appended twice.
    if (auto q = s.raw_path->find('?'); q != std::string::npos) s.raw_path->resize(q);
  }
  if (py::object q = scope_item(scope, "query_string")) s.query_string = asgi_bytes(q);
  s.headers = asgi_scope_headers(scope);
  return s;
}

// ---- construction ------------------------------------------------------------------------

std::unique_ptr<EngineObject> make_engine(py::handle orlan_object) {
  if (!is_orlan(orlan_object)) argument("orlan", [&] { throw_not_instance(orlan_object, "Orlan"); });
  GuardedRuntime runtime = orlan_runtime(orlan_object);
  orlan::Orlan app = take_orlan_platform(orlan_object, kEngineConsumed);
  auto router = app.router();
  if (!router) throw_python(PyExc_RuntimeError, "failed to build ASGI router from Orlan: " + router.error().message());
  auto engine = std::make_unique<EngineObject>(std::move(runtime));
  engine->router = std::make_shared<const orlan::http::Router>(std::move(*router));
  return engine;
}

// ---- HTTP dispatch -----------------------------------------------------------------------

// The request runs on this thread's own loop, with no hand-off to the runtime and back, and
// the interpreter lock is let go only around that loop's sleeps (waits on other threads): an
// extractor handler reached this way calls Python right here, so a request served by one
// takes the lock once instead of three times. Engine code takes the lock itself wherever it
// calls Python, so the handler that ends a sleep may run without it. On a thread of a pool
// the bridge decides.
template <typename T>
std::expected<T, BridgeError> drive_request(const GuardedRuntime& runtime, boost::asio::awaitable<T> work) {
  if (bridge_internal::decide().path != bridge_internal::Path::Direct) {
    GilRelease release;
    return bridge_drive_here(runtime.get(), std::move(work));
  }
  sync_engine_log_level();
  struct Held {
    PyThreadState* state = nullptr;
  } held;
  const core::async::DriveHooks hooks{
      [](void* arg) { static_cast<Held*>(arg)->state = PyEval_SaveThread(); },
      [](void* arg) { PyEval_RestoreThread(static_cast<Held*>(arg)->state); }, &held};
  auto out = bridge_internal::guarded<T>(
      [&] { return bridge_internal::from_async(core::async::drive_here(std::move(work), &hooks)); });
  drain_deferred_releases();
  forward_engine_logs();
  return out;
}

// A request read from its ASGI scope and messages, ready for the router; what it holds of
// Python (the bodies, the serving loop) is owned through `held` and `serving_loop`.
struct PreparedHttp {
  orlan::AsgiScope scope;
  std::vector<orlan::AsgiMessage> messages;
  std::optional<orlan::http::Extensions> extensions;
  std::shared_ptr<std::vector<PyRef>> held;
  std::shared_ptr<PyRef> serving_loop;
};

PreparedHttp prepare_http(py::handle scope_arg, py::handle messages_arg, py::handle serving_loop) {
  py::dict scope = argument("scope", [&] { return extract_dict(scope_arg); });
  py::list messages = argument("request_messages", [&] { return extract_list(messages_arg); });

  PreparedHttp out;
  std::string type = asgi_scope_str(scope, "type").value_or("http");
  auto method = asgi_scope_str(scope, "method");
  if (!method) throw_python(PyExc_ValueError, "ASGI http scope is missing required key 'method'");
  out.scope = scope_request(scope);
  orlan::AsgiScope& s = out.scope;
  s.type = std::move(type);
  s.method = *method;
  auto client = asgi_scope_peer(scope, "client");
  (void)asgi_scope_peer(scope, "server");
  if (lower_ascii(s.type) != "http") {
    throw_python(PyExc_ValueError, "OrlanAsgiEngine.dispatch handles only 'http' scopes, got " + core::debug_str(s.type) +
                                       " (lifespan / websocket scopes are handled by the Python wrapper)");
  }

  // Every message is checked, in order, before any body is looked at. The bodies then go to
  // the router as they are: a bytes body stays in its Python object (held, never copied;
  // bytes cannot change), a bytearray, which could, is copied.
  struct Checked {
    bool disconnect = false;
    py::object body;  // bytes or bytearray, or none
    bool more = false;
  };
  std::vector<Checked> checked;
  checked.reserve(messages.size());
  for (py::handle m : messages) {
    if (!PyDict_Check(m.ptr())) throw_python(PyExc_ValueError, "each ASGI request message must be a dict");
    std::string type = asgi_scope_str(m, "type").value_or("");
    if (type == "http.disconnect") {
      checked.push_back(Checked{true, {}, false});
      continue;
    }
    if (type != "http.request") {
      throw_python(PyExc_ValueError,
                   "unexpected ASGI request message type " + core::debug_str(type) + " (expected 'http.request')");
    }
    Checked c;
    if (py::object b = scope_item(m, "body")) {
      (void)asgi_bytes_view(b);
      c.body = std::move(b);
    }
    if (py::object mb = scope_item(m, "more_body")) c.more = extract_bool(mb);
    checked.push_back(std::move(c));
  }
  // One owner for every held bytes object of the request.
  out.held = std::make_shared<std::vector<PyRef>>();
  out.held->reserve(checked.size());
  out.messages.reserve(checked.size());
  for (Checked& c : checked) {
    if (c.disconnect) {
      orlan::AsgiMessage d;
      d.kind = orlan::AsgiMessage::Kind::Disconnect;
      out.messages.push_back(std::move(d));
      continue;
    }
    orlan::http::Body body;
    if (c.body && PyBytes_Check(c.body.ptr())) {
      std::string_view bytes = asgi_bytes_view(c.body);
      out.held->emplace_back(c.body);
      body = orlan::http::Body::from_chunks({orlan::http::Body::Chunk{bytes, out.held}});
    } else if (c.body) {
      body = orlan::http::Body(asgi_bytes_view(c.body));
    }
    out.messages.push_back(orlan::AsgiMessage::request(std::move(body), c.more));
  }

  if (!serving_loop.is_none() || client) {
    out.extensions.emplace();
    if (!serving_loop.is_none()) {
      out.serving_loop = std::make_shared<PyRef>(serving_loop);
      out.extensions->insert(ServingLoop{out.serving_loop});
    }
    if (client) out.extensions->insert(std::move(*client));
  }
  return out;
}

using HttpOutcome = std::expected<std::vector<orlan::AsgiMessage>, orlan::AsgiError>;

boost::asio::awaitable<HttpOutcome> http_work(std::shared_ptr<const orlan::http::Router> router,
                                              orlan::AsgiScope scope, std::vector<orlan::AsgiMessage> messages,
                                              std::optional<orlan::http::Extensions> extensions) {
  auto answer = co_await orlan::dispatch_asgi_http(*router, scope, std::move(messages), std::move(extensions));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The whole response is returned at once, so a streamed body (an event stream) would
  // never end: it is refused, and the stream dropped here.
  if (answer->reader) {
    co_return std::unexpected(orlan::AsgiError{orlan::AsgiError::Kind::ResponseBodyStream, std::string(kStreamed), {}});
  }
  co_return std::move(answer->messages);
}

// The text of the RuntimeError a failed dispatch raises.
std::string dispatch_failure(const std::expected<HttpOutcome, BridgeError>& out) {
  if (!out) return out.error().message;
  return "ASGI dispatch failed: " + out->error().message();
}

// The response messages as ASGI dicts; with `denial`, as the messages of the WebSocket denial
// response.
py::list answer_list(const std::vector<orlan::AsgiMessage>& messages, bool denial = false) {
  const char* start = denial ? "websocket.http.response.start" : "http.response.start";
  const char* body = denial ? "websocket.http.response.body" : "http.response.body";
  py::list result;
  for (const auto& m : messages) {
    py::dict d;
    if (m.kind == orlan::AsgiMessage::Kind::ResponseStart) {
      d["type"] = start;
      d["status"] = py::int_(m.status);
      py::list headers;
      for (auto& [name, value] : m.headers) headers.append(py::make_tuple(py::bytes(name), py::bytes(value)));
      d["headers"] = std::move(headers);
    } else if (m.kind == orlan::AsgiMessage::Kind::ResponseBody) {
      d["type"] = body;
      d["body"] = py::bytes(m.body.str());
      d["more_body"] = py::bool_(m.more_body);
    } else {
      throw_python(PyExc_RuntimeError, "unexpected ASGI response message from router: " + std::string(m.type_name()));
    }
    result.append(std::move(d));
  }
  return result;
}

py::list dispatch(EngineObject& self, py::handle scope_arg, py::handle messages_arg, py::handle serving_loop) {
  SharedBorrow borrow(self.borrow);
  PreparedHttp request = prepare_http(scope_arg, messages_arg, serving_loop);
  auto router = self.router;
  GuardedRuntime runtime = self.runtime;
  auto out = drive_request(runtime, http_work(std::move(router), std::move(request.scope), std::move(request.messages),
                                              std::move(request.extensions)));
  if (!out || !*out) throw_python(PyExc_RuntimeError, dispatch_failure(out));
  return answer_list(**out);
}

// ---- HTTP dispatch from an event loop, on the dispatch pool -------------------------------

// The pool of this process. A child made by fork gets one of its own on first use: the
// threads of the parent's are not in it, and its mutex may have been held at the fork. Only
// touched with the interpreter lock held.
struct ProcessPool {
  pid_t pid = 0;
  DispatchPool* pool = nullptr;  // never deleted: stopped at exit, when its threads are joined
};
ProcessPool process_pool_slot;

constexpr std::string_view kPoolStopped = "cannot schedule new futures after interpreter shutdown";

// At exit, before finalisation begins: no pool thread may be left to take the lock after it.
void stop_process_pool() {
  if (process_pool_slot.pool == nullptr || process_pool_slot.pid != ::getpid()) return;
  GilRelease release;
  // Jobs never started are dropped here too: the Python objects they hold are let go once
  // the lock is back.
  (void)process_pool_slot.pool->stop();
}

DispatchPool& process_pool() {
  const pid_t pid = ::getpid();
  if (process_pool_slot.pool != nullptr && process_pool_slot.pid == pid) return *process_pool_slot.pool;
  auto* pool = new DispatchPool(default_dispatch_threads(), "rudivir-asgi");
  process_pool_slot = ProcessPool{pid, pool};
  try {
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_process_pool));
  } catch (py::error_already_set& e) {
    // Without the hook the threads are only idle at exit, as a daemon thread's are.
    e.discard_as_unraisable("registering the ASGI dispatch pool's exit hook");
  }
  return *pool;
}

struct HttpJob;

// How finished requests of one event loop get back to it. The loop watches an eventfd: a
// pool thread queues the finished request here and, when the queue was empty, wakes the
// loop through the eventfd, without the interpreter lock; the loop's reader then answers every
// queued request at once. A loop that cannot watch a descriptor gets each answer through
// call_soon_threadsafe instead, which takes the lock on the pool thread.
struct AnswerRelay {
  pid_t pid = ::getpid();
  int fd = -1;  // the eventfd, or -1 for call_soon_threadsafe
  std::mutex mu;
  std::vector<std::unique_ptr<HttpJob>> done;
  bool armed = false;  // a wake-up is on its way for what `done` holds
  PyRef loop;          // a weak reference to the loop

  AnswerRelay() = default;
  AnswerRelay(const AnswerRelay&) = delete;
  AnswerRelay& operator=(const AnswerRelay&) = delete;
  ~AnswerRelay();
};

struct HttpJob {
  // Engine parts, dropped on the pool thread once the request has run.
  std::shared_ptr<const orlan::http::Router> router;
  std::optional<GuardedRuntime> runtime;
  PreparedHttp request;
  std::optional<std::expected<HttpOutcome, BridgeError>> outcome;
  // A request its loop started (dispatch_soon): the context its coroutine runs on, kept from
  // running out of work until the request ends, and the stage its handler reads.
  std::shared_ptr<boost::asio::io_context> context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy;
  std::shared_ptr<LoopStage> stage;
  // Touched only with the interpreter lock held.
  PyRef future;
  PyRef loop;  // call_soon_threadsafe delivery only
  std::shared_ptr<AnswerRelay> relay;

  HttpJob() = default;
  HttpJob(const HttpJob&) = delete;
  HttpJob& operator=(const HttpJob&) = delete;
  // A step left unrun holds the request's coroutine, which holds the stage.
  ~HttpJob() {
    if (stage) stage->python_step = nullptr;
  }
};

AnswerRelay::~AnswerRelay() {
  if (fd >= 0) ::close(fd);
}

// The exception the caught error stands for, as an object.
py::object exception_object(py::error_already_set& e) {
  e.restore();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace != nullptr && value != nullptr) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return py::reinterpret_steal<py::object>(value);
}

// The answer of a finished request, or the exception its awaiter gets; the lock is held.
std::pair<py::object, py::object> job_answer(HttpJob& job) {
  try {
    const auto& out = *job.outcome;
    if (!out || !*out) throw_python(PyExc_RuntimeError, dispatch_failure(out));
    return {answer_list(**out), py::none()};
  } catch (py::error_already_set& e) {
    return {py::none(), exception_object(e)};
  }
}

// Settles the future unless it is done already (cancelled when the client went away).
void settle_future(py::handle future, py::handle answer, py::handle error) {
  if (extract_bool(future.attr("done")())) return;
  if (!error.is_none()) {
    future.attr("set_exception")(error);
  } else {
    future.attr("set_result")(answer);
  }
}

// settle_future as a Python callable, for call_soon_threadsafe; made once, never dropped.
PyObject* settle_callable() {
  static PyObject* callable = py::cpp_function(&settle_future).release().ptr();
  return callable;
}

// A child made by fork shares the parent's eventfd: it neither reads nor watches it.
void stop_watching(const AnswerRelay& relay, PyObject* loop) {
  if (loop == nullptr || loop == Py_None || relay.fd < 0) return;
  try {
    py::handle(loop).attr("remove_reader")(relay.fd);
  } catch (py::error_already_set&) {
  }
}

// On the loop's thread: answers every request the pool has finished for it.
void drain_relay(AnswerRelay& relay) {
  if (relay.pid != ::getpid()) {
    stop_watching(relay, PyWeakref_GetObject(relay.loop.get()));
    return;
  }
  std::uint64_t count = 0;
  (void)!::read(relay.fd, &count, sizeof count);
  std::vector<std::unique_ptr<HttpJob>> batch;
  {
    std::lock_guard lock(relay.mu);
    batch.swap(relay.done);
    relay.armed = false;
  }
  drain_deferred_releases();
  forward_engine_logs();
  for (auto& job : batch) {
    try {
      auto [answer, error] = job_answer(*job);
      settle_future(job->future.get(), answer, error);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("answering an ASGI request");
    }
  }
}

// Hands a finished request back to its loop; on a pool thread, without the lock.
void deliver(std::unique_ptr<HttpJob> job) {
  std::shared_ptr<AnswerRelay> relay = job->relay;
  if (relay && relay->fd >= 0) {
    bool wake = false;
    {
      std::lock_guard lock(relay->mu);
      relay->done.push_back(std::move(job));
      wake = !relay->armed;
      relay->armed = true;
    }
    if (wake) {
      const std::uint64_t one = 1;
      (void)!::write(relay->fd, &one, sizeof one);
    }
    return;
  }
  // Once finalisation has begun the answer is left: nobody waits for it any more.
  auto gil = GilAcquire::try_acquire();
  if (!gil) {
    (void)job.release();
    return;
  }
  try {
    auto [answer, error] = job_answer(*job);
    py::handle(job->loop.get())
        .attr("call_soon_threadsafe")(py::handle(settle_callable()), py::handle(job->future.get()), answer, error);
  } catch (py::error_already_set& e) {
    // A closed loop refuses the call: its request has nobody to answer.
    if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("answering an ASGI request");
  } catch (const std::exception&) {
    // Nothing of the answer may end the thread.
  }
  job.reset();
}

// The relay of each event loop that has dispatched through the pool; only touched with the
// lock held, and never destroyed (requests may finish during exit).
std::vector<std::shared_ptr<AnswerRelay>>& loop_relays() {
  static auto* relays = new std::vector<std::shared_ptr<AnswerRelay>>();
  return *relays;
}

// Whether the relay's loop is gone or closed; a relay seen before a fork counts as gone.
bool relay_done(AnswerRelay& relay, PyObject* target) {
  if (target == Py_None || target == nullptr || relay.pid != ::getpid()) return true;
  try {
    return extract_bool(py::handle(target).attr("is_closed")());
  } catch (py::error_already_set&) {
    return false;
  }
}

// Forgets a relay: the requests it holds for a loop that will never answer them go now,
// since their futures hold the loop, whose reader holds the relay.
void forget_relay(AnswerRelay& relay, PyObject* target) {
  if (relay.pid != ::getpid()) {
    stop_watching(relay, target);
    return;
  }
  std::vector<std::unique_ptr<HttpJob>> left;
  {
    std::lock_guard lock(relay.mu);
    left.swap(relay.done);
  }
}

// The relay of `loop`, made on the loop's first request: one eventfd per loop.
std::shared_ptr<AnswerRelay> relay_for(py::handle loop) {
  auto& relays = loop_relays();
  for (auto it = relays.begin(); it != relays.end();) {
    PyObject* target = PyWeakref_GetObject((*it)->loop.get());
    if (target == loop.ptr() && (*it)->pid == ::getpid()) return *it;
    if (relay_done(**it, target)) {
      forget_relay(**it, target);
      it = relays.erase(it);
      continue;
    }
    ++it;
  }
  PyObject* weak = PyWeakref_NewRef(loop.ptr(), nullptr);
  if (weak == nullptr) {
    // A loop without weak references is not remembered: its answers go through
    // call_soon_threadsafe.
    PyErr_Clear();
    return nullptr;
  }
  auto relay = std::make_shared<AnswerRelay>();
  relay->loop = PyRef::steal(weak);
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    relay->fd = fd;
    try {
      loop.attr("add_reader")(fd, py::cpp_function([relay] { drain_relay(*relay); }));
    } catch (py::error_already_set&) {
      // A loop that watches no descriptors (or a closed one) answers through
      // call_soon_threadsafe.
      ::close(fd);
      relay->fd = -1;
    }
  }
  relays.push_back(relay);
  return relay;
}

// The outcome of a request's coroutine, as a drive of it would report it.
std::expected<HttpOutcome, BridgeError> coroutine_outcome(std::exception_ptr error, HttpOutcome out) {
  if (!error) return out;
  return bridge_internal::guarded<HttpOutcome>([&]() -> std::expected<HttpOutcome, BridgeError> {
    std::rethrow_exception(error);
  });
}

// Runs some of the request's event queue; an exception from it becomes the request's outcome,
// as a drive of the request would report it.
void run_guarded(HttpJob& job, auto&& body) {
  auto ran = bridge_internal::guarded<bool>([&] {
    body();
    return true;
  });
  if (!ran && !job.outcome) job.outcome = std::unexpected(std::move(ran.error()));
}

// What a finished request holds of the engine; dropped without the lock.
void drop_engine_parts(HttpJob& job) {
  job.stage.reset();
  job.router.reset();
  job.runtime.reset();
}

// On a pool thread: the handler's Python call, if the loop left one, then the rest of the
// request; the answer goes back to the loop.
void finish_on_pool(std::unique_ptr<HttpJob>& job, std::move_only_function<void()>& step) {
  {
    // As on a thread driving its own loop: a handler reached here calls Python right away.
    core::async::DrivenHereScope here;
    if (step) step();
    step = nullptr;
    run_guarded(*job, [&] {
      while (!job->outcome) job->context->run_one();
    });
  }
  job->busy.reset();
  std::shared_ptr<boost::asio::io_context> context = std::move(job->context);
  drop_engine_parts(*job);
  deliver(std::move(job));
  // Work the request left behind when it ended (a task it abandoned) finishes here, after
  // the answer.
  try {
    context->run();
  } catch (const std::exception&) {
  }
}

// Lets go of what a request its loop finished itself holds of the engine; without the lock.
void end_on_loop(HttpJob& job, DispatchPool& pool) {
  job.busy.reset();
  try {
    job.context->poll();
  } catch (const std::exception&) {
  }
  if (!job.context->stopped()) {
    // Left-behind work finishes on a pool thread; the loop is not kept for it.
    DispatchPool::Job rest = [context = job.context]() mutable { context->run(); };
    if (!pool.submit(rest)) rest = nullptr;
  }
  job.context.reset();
  drop_engine_parts(job);
}

// Answers a request its loop finished itself; the lock is held.
void answer_on_loop(HttpJob& job) {
  auto [answer, error] = job_answer(job);
  try {
    settle_future(job.future.get(), answer, error);
  } catch (py::error_already_set& e) {
    // A closed loop refuses the answer: nobody waits for it.
    if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("answering an ASGI request");
  }
}

// The request's native part (checks, routing, the multipart parse and spill) runs here, on
// the loop that just received its body, without the lock; a pool thread takes over at the
// handler's Python call, or wherever the request waits on other threads, and the handler,
// which may block, never runs on the loop. A request answered natively is answered here.
void dispatch_soon(EngineObject& self, py::handle scope_arg, py::handle messages_arg, py::handle loop,
                   py::handle future) {
  SharedBorrow borrow(self.borrow);
  DispatchPool& pool = process_pool();
  if (pool.stopped()) throw_python(PyExc_RuntimeError, std::string(kPoolStopped));
  PreparedHttp request = prepare_http(scope_arg, messages_arg, loop);
  auto job = std::make_unique<HttpJob>();
  job->router = self.router;
  job->runtime.emplace(self.runtime);
  job->future = PyRef(future);
  job->relay = relay_for(loop);
  if (!job->relay || job->relay->fd < 0) job->loop = PyRef(loop);
  job->stage = std::make_shared<LoopStage>();
  job->context = std::make_shared<boost::asio::io_context>(1);
  job->busy.emplace(job->context->get_executor());
  if (!request.extensions) request.extensions.emplace();
  request.extensions->insert_shared(job->stage);
  HttpJob* started = job.get();
  boost::asio::co_spawn(*job->context,
                        http_work(job->router, std::move(request.scope), std::move(request.messages),
                                  std::move(request.extensions)),
                        [started](std::exception_ptr error, HttpOutcome out) {
                          started->outcome = coroutine_outcome(error, std::move(out));
                        });
  job->request = std::move(request);
  sync_engine_log_level();
  {
    // The lock-free part is bounded: linear in a body the wrapper already capped.
    GilRelease release;
    job->stage->loop_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    run_guarded(*job, [&] { job->context->poll(); });
    job->stage->loop_thread.store(std::thread::id(), std::memory_order_relaxed);
    if (job->outcome) end_on_loop(*job, pool);
  }
  if (job->outcome) return answer_on_loop(*job);
  std::move_only_function<void()> step = std::move(job->stage->python_step);
  job->stage->python_step = nullptr;
  DispatchPool::Job run = [job = std::move(job), step = std::move(step)]() mutable { finish_on_pool(job, step); };
  if (!pool.submit(run)) {
    {
      // What the job holds of the engine goes without the lock, as a pool thread would drop it.
      GilRelease release;
      run = nullptr;
    }
    throw_python(PyExc_RuntimeError, std::string(kPoolStopped));
  }
}

// ---- WebSocket sessions ------------------------------------------------------------------

std::uint64_t session_arg(py::handle id) { return argument("session_id", [&] { return extract_u64(id); }); }

py::list text_list(const std::vector<std::string>& frames) {
  py::list out;
  for (const auto& f : frames) out.append(to_py_str(utf8::is_valid(f) ? f : utf8::replace_ill_formed(f)));
  return out;
}

template <typename T>
T run_on(EngineObject& self, boost::asio::awaitable<T> work) {
  GuardedRuntime runtime = self.runtime;
  auto out = python::block_on(runtime.get(), std::move(work));
  if (!out) throw_python(PyExc_RuntimeError, out.error().message);
  return std::move(*out);
}

// What a connect made of the scope: an open session, or the router's refusal.
struct WsConnected {
  std::unique_ptr<orlan::WsSession::Opened> opened;
  std::vector<orlan::AsgiMessage> refusal;
};

boost::asio::awaitable<WsConnected> ws_connect_work(std::shared_ptr<const orlan::http::Router> router,
                                                    orlan::AsgiScope scope,
                                                    std::optional<orlan::http::Extensions> extensions,
                                                    std::string connection_id) {
  WsConnected out;
  auto judged = co_await orlan::judge_asgi_websocket(*router, std::move(scope), std::move(extensions));
  if (!judged) {
    orlan::http::Response bad = orlan::http::Response::text(400, judged.error().message());
    out.refusal.push_back(orlan::response_start_message(bad));
    out.refusal.push_back(
        orlan::AsgiMessage{orlan::AsgiMessage::Kind::ResponseBody, std::move(bad.body), false, 0, {}});
    co_return out;
  }
  if (!judged->opening) {
    out.refusal = std::move(judged->refusal);
    co_return out;
  }
  orlan::WsRouteOpening& route = *judged->opening;
  auto opened = co_await orlan::WsSession::connect(std::move(connection_id), std::move(route.handlers),
                                                   std::move(route.broadcaster), std::move(route.info));
  out.opened = std::make_unique<orlan::WsSession::Opened>(std::move(opened));
  co_return out;
}

// (true, session id, welcome frames), or (false, 0, the denial response's messages).
py::tuple ws_connect(EngineObject& self, py::handle scope_arg) {
  py::dict scope = argument("scope", [&] { return extract_dict(scope_arg); });
  SharedBorrow borrow(self.borrow);
  std::string type = asgi_scope_str(scope, "type").value_or("");
  if (lower_ascii(type) != "websocket") {
    throw_python(PyExc_ValueError,
                 "OrlanAsgiEngine.ws_connect handles only 'websocket' scopes, got " + core::debug_str(type));
  }
  orlan::AsgiScope request = scope_request(scope);
  std::optional<orlan::http::Extensions> extensions;
  if (auto client = asgi_scope_peer(scope, "client")) {
    extensions.emplace();
    extensions->insert(std::move(*client));
  }
  auto uuid = core::Uuid::new_v4();
  if (!uuid) throw_python(PyExc_RuntimeError, "websocket connection id could not be made: " + uuid.error());
  WsConnected connected =
      run_on(self, ws_connect_work(self.router, std::move(request), std::move(extensions), uuid->hyphenated()));
  if (!connected.opened) return py::make_tuple(false, 0, answer_list(connected.refusal, true));
  orlan::WsSession::Opened& opened = *connected.opened;
  const std::uint64_t id = self.next_session_id.fetch_add(1);
  std::vector<std::string> welcome = std::move(opened.welcome);
  {
    std::lock_guard lock(self.sessions_mu);
    self.ws_sessions.insert_or_assign(id, std::move(opened.session));
  }
  {
    std::lock_guard lock(self.outbounds_mu);
    self.ws_outbounds.insert_or_assign(id, std::make_shared<orlan::WsOutbound>(std::move(opened.outbound)));
  }
  return py::make_tuple(true, id, text_list(welcome));
}

py::list ws_receive(EngineObject& self, py::handle session_id, py::handle text_arg) {
  const std::uint64_t id = session_arg(session_id);
  std::string text = argument("text", [&] { return extract_string(text_arg); });
  SharedBorrow borrow(self.borrow);
  std::optional<orlan::WsSession> session;
  {
    std::lock_guard lock(self.sessions_mu);
    auto it = self.ws_sessions.find(id);
    if (it != self.ws_sessions.end()) {
      session.emplace(std::move(it->second));
      self.ws_sessions.erase(it);
      self.receiving.insert(id);
    }
  }
  if (!session) throw_python(PyExc_RuntimeError, "unknown websocket session id " + std::to_string(id));
  auto receive = [](orlan::WsSession s, std::string t) -> boost::asio::awaitable<std::vector<std::string>> {
    co_return co_await s.receive(std::move(t));
  };
  std::vector<std::string> replies;
  try {
    replies = run_on(self, receive(*session, std::move(text)));
  } catch (...) {
    std::lock_guard lock(self.sessions_mu);
    self.receiving.erase(id);
    self.ws_sessions.insert_or_assign(id, std::move(*session));
    throw;
  }
  bool close = false;
  {
    std::lock_guard lock(self.sessions_mu);
    self.receiving.erase(id);
    close = self.closing.erase(id) > 0;
    if (!close) self.ws_sessions.insert_or_assign(id, *session);
  }
  if (close) {
    // A disconnect came while the message was handled: finish it now.
    auto leave = [](orlan::WsSession s) -> boost::asio::awaitable<bool> {
      co_await s.disconnect();
      co_return true;
    };
    (void)run_on(self, leave(std::move(*session)));
  }
  return text_list(replies);
}

py::list ws_poll(EngineObject& self, py::handle session_id) {
  const std::uint64_t id = session_arg(session_id);
  SharedBorrow borrow(self.borrow);
  std::vector<std::string> frames;
  {
    std::lock_guard lock(self.outbounds_mu);
    auto it = self.ws_outbounds.find(id);
    if (it != self.ws_outbounds.end()) {
      if (auto ready = it->second->drain()) frames = std::move(*ready);
    }
  }
  return text_list(frames);
}

std::shared_ptr<orlan::WsOutbound> check_out_outbound(EngineObject& self, std::uint64_t id) {
  std::lock_guard lock(self.outbounds_mu);
  auto it = self.ws_outbounds.find(id);
  if (it == self.ws_outbounds.end()) return nullptr;
  auto out = std::move(it->second);
  self.ws_outbounds.erase(it);
  return out;
}

py::object ws_wait_outbound(EngineObject& self, py::handle session_id) {
  const std::uint64_t id = session_arg(session_id);
  SharedBorrow borrow(self.borrow);
  auto outbound = check_out_outbound(self, id);
  if (!outbound) return py::none();
  // A flag beside the frames rather than an optional: GCC 12 misreads an optional carried
  // through the bridge as maybe uninitialised.
  auto wait = [](std::shared_ptr<orlan::WsOutbound> o)
      -> boost::asio::awaitable<std::pair<bool, std::vector<std::string>>> {
    auto got = co_await o->wait_next();
    if (!got) co_return std::pair<bool, std::vector<std::string>>{false, {}};
    co_return std::pair<bool, std::vector<std::string>>{true, std::move(*got)};
  };
  auto [open, frames] = run_on(self, wait(outbound));
  if (!open) {
    GilRelease release;
    outbound.reset();
    return py::none();
  }
  {
    std::lock_guard lock(self.outbounds_mu);
    self.ws_outbounds.insert_or_assign(id, std::move(outbound));
  }
  return text_list(frames);
}

// Calls loop.call_soon_threadsafe(callback, argument); the lock must be held.
void schedule_on_loop(py::handle loop, py::handle callback, py::handle argument) {
  loop.attr("call_soon_threadsafe")(callback, argument);
}

struct PumpState {
  std::shared_ptr<orlan::WsOutbound> outbound;
  PyRef loop;
  PyRef callback;
};

boost::asio::awaitable<void> ws_outbound_pump_task(std::shared_ptr<PumpState> state) {
  for (;;) {
    auto frames = co_await state->outbound->wait_next();
    auto gil = GilAcquire::try_acquire();
    if (!gil) break;
    try {
      if (!frames) {
        schedule_on_loop(state->loop.get(), state->callback.get(), py::none());
      } else {
        schedule_on_loop(state->loop.get(), state->callback.get(), text_list(*frames));
      }
    } catch (py::error_already_set&) {
      // A closed loop: the pump ends without the None sentinel.
      break;
    }
    if (!frames) break;
  }
  state->outbound.reset();
  state->loop.reset();
  state->callback.reset();
}

void ws_start_outbound_pump(EngineObject& self, py::handle session_id, py::handle loop, py::handle callback) {
  const std::uint64_t id = session_arg(session_id);
  SharedBorrow borrow(self.borrow);
  auto outbound = check_out_outbound(self, id);
  if (!outbound) {
    schedule_on_loop(loop, callback, py::none());
    return;
  }
  auto state = std::make_shared<PumpState>(PumpState{std::move(outbound), PyRef(loop), PyRef(callback)});
  self.runtime.get().spawn(ws_outbound_pump_task(std::move(state)));
}

void ws_disconnect(EngineObject& self, py::handle session_id) {
  const std::uint64_t id = session_arg(session_id);
  SharedBorrow borrow(self.borrow);
  std::shared_ptr<orlan::WsOutbound> outbound = check_out_outbound(self, id);
  std::optional<orlan::WsSession> session;
  {
    std::lock_guard lock(self.sessions_mu);
    auto it = self.ws_sessions.find(id);
    if (it != self.ws_sessions.end()) {
      session.emplace(std::move(it->second));
      self.ws_sessions.erase(it);
    } else if (self.receiving.contains(id)) {
      self.closing.insert(id);
    }
  }
  {
    GilRelease release;
    outbound.reset();
  }
  if (!session) return;
  auto leave = [](orlan::WsSession s) -> boost::asio::awaitable<bool> {
      co_await s.disconnect();
      co_return true;
    };
  (void)run_on(self, leave(std::move(*session)));
}

}  // namespace

py::handle asgi_engine_type(py::module_ module) {
  return engine_class.get_or_create([&] {
    py::class_<EngineObject> cls(
        module, "OrlanAsgiEngine",
        "OrlanAsgiEngine(orlan)\n--\n\nThe engine behind an ASGI application: consumes the Orlan object exactly as "
        "Orlan.start consumes it and keeps its router, with the full middleware, authentication and governance "
        "stack, together with the application's persistent runtime.",
        py::is_final());
    cls.def(py::init([](py::handle orlan) { return make_engine(orlan); }), py::arg("orlan"));
    cls.def("dispatch", &dispatch, py::arg("scope"), py::arg("request_messages"), py::arg("serving_loop") = py::none(),
            signature_doc("dispatch", "self, scope, request_messages, serving_loop=None",
                          "Runs one ASGI http request through the router; returns the response messages.")
                .c_str());
    cls.def("dispatch_soon", &dispatch_soon, py::arg("scope"), py::arg("request_messages"), py::arg("event_loop"),
            py::arg("future"),
            signature_doc("dispatch_soon", "self, scope, request_messages, event_loop, future",
                          "Queues one ASGI http request for the dispatch pool; future, an asyncio future of "
                          "event_loop, gets the response messages (or the error dispatch would raise).")
                .c_str());
    cls.def("ws_connect", &ws_connect, py::arg("scope"),
            signature_doc("ws_connect", "self, scope", "Opens a session: (accepted, session_id, welcome_frames).")
                .c_str());
    cls.def("ws_receive", &ws_receive, py::arg("session_id"), py::arg("text"),
            signature_doc("ws_receive", "self, session_id, text", "Hands one inbound frame to on_message; the replies.")
                .c_str());
    cls.def("ws_poll", &ws_poll, py::arg("session_id"),
            signature_doc("ws_poll", "self, session_id", "Server-initiated frames pending now, without waiting.").c_str());
    cls.def("ws_wait_outbound", &ws_wait_outbound, py::arg("session_id"),
            signature_doc("ws_wait_outbound", "self, session_id",
                          "Waits for server-initiated frames; None once the session is closed.")
                .c_str());
    cls.def("ws_start_outbound_pump", &ws_start_outbound_pump, py::arg("session_id"), py::arg("event_loop"),
            py::arg("callback"),
            signature_doc("ws_start_outbound_pump", "self, session_id, event_loop, callback",
                          "Delivers every batch of server-initiated frames as "
                          "event_loop.call_soon_threadsafe(callback, frames), then callback(None) once.")
                .c_str());
    cls.def("ws_disconnect", &ws_disconnect, py::arg("session_id"),
            signature_doc("ws_disconnect", "self, session_id", "Closes the session (on_disconnect, unregister).")
                .c_str());
    return py::object(cls);
  });
}

void register_asgi_engine(py::module_& module) { add_to_module(module, "OrlanAsgiEngine", asgi_engine_type(module)); }

}  // namespace rudivir::python
