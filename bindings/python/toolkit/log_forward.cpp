#include "toolkit/log_forward.h"

#include <pybind11/pybind11.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/log.h"
#include "toolkit/gil.h"
#include "toolkit/modules.h"

namespace rudivir::python {
namespace {

namespace py = pybind11;
using core::LogLevel;

constexpr std::string_view kDropTarget = "rudivir_python.logging";

// True while this thread forwards: a logging handler that calls back into the binding
// must not start a second, nested forward (it would wait for itself).
thread_local bool forwarding_here = false;

LogLevel engine_gate(long python_level) noexcept {
  if (python_level <= 5) return LogLevel::Trace;
  if (python_level <= 10) return LogLevel::Debug;
  if (python_level <= 20) return LogLevel::Info;
  if (python_level <= 30) return LogLevel::Warn;
  return LogLevel::Error;
}

// The logging module's level of an engine level; trace has no name there.
int python_log_level(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error: return 40;
    case LogLevel::Warn: return 30;
    case LogLevel::Info: return 20;
    case LogLevel::Debug: return 10;
    case LogLevel::Trace: return 5;
  }
  return 20;
}
std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(target[i]);
    }
  }
  return name;
}

py::object text(std::string_view value) {
  // Engine text is UTF-8; a stray invalid byte must not cost the event.
  PyObject* object = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// Saves the caller's Python error for the scope and restores it afterwards.
class ErrorStash {
 public:
  ErrorStash() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~ErrorStash() { PyErr_Restore(type_, value_, traceback_); }
  ErrorStash(const ErrorStash&) = delete;
  ErrorStash& operator=(const ErrorStash&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

class Forwarder final : public core::LogSink {
 public:
  void write(const core::LogRecord& record) noexcept override {
    queue_.write(record);
    pending_.store(true, std::memory_order_release);
    if (!signalled_.exchange(true, std::memory_order_acq_rel)) wake();
  }

  // Interpreter lock held.
  void forward_now() noexcept {
    if (forwarding_here || closed_.load(std::memory_order_acquire)) return;
    // A forward in progress elsewhere may hold events already taken from the queue: wait
    // for it, so the caller's events have all reached logging when this returns.
    if (!pending_.load(std::memory_order_acquire) && busy_.load(std::memory_order_acquire) == 0 &&
        queue_.dropped() == reported_drops_.load(std::memory_order_relaxed)) {
      return;
    }
    ErrorStash stash;
    std::unique_lock lock(forward_mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      // The background forwarder holds it and may be waiting for the interpreter lock.
      PyThreadState* state = PyEval_SaveThread();
      lock.lock();
      PyEval_RestoreThread(state);
    }
    forward_locked();
  }

  struct AttrNames {
    py::handle manager{PyUnicode_InternFromString("manager")};
    py::handle logger_dict{PyUnicode_InternFromString("loggerDict")};
    py::handle get_effective_level{PyUnicode_InternFromString("getEffectiveLevel")};
    py::handle cache{PyUnicode_InternFromString("_cache")};
  };

  static long effective_level(py::handle logger, const AttrNames& names) {
    py::object level = py::reinterpret_steal<py::object>(
        PyObject_CallMethodNoArgs(logger.ptr(), names.get_effective_level.ptr()));
    if (!level) throw py::error_already_set();
    return py::cast<long>(level);
  }

  // Interpreter lock held.
  void sync_level() noexcept {
    if (closed_.load(std::memory_order_acquire)) return;  // standard error has the default gate
    if (levels_unchanged()) return;
    ErrorStash stash;
    ++syncs_in_progress_;
    // Python code below may let another thread in, which may change the configuration
    // and sync too: only a reading that began later than the applied one may replace it.
    const std::uint64_t ticket = sync_tickets_.fetch_add(1, std::memory_order_acq_rel) + 1;
    try {
      py::handle logging = cached_module(PyModuleId::Logging);
      if (!root_) root_ = py::object(logging.attr("root")).release().ptr();
      py::handle root(root_);
      // Interned names: this runs before every wait, and a name made anew each time costs
      // as much as the lookups.
      static const AttrNames names;
      py::object logger_dict = root.attr(names.manager).attr(names.logger_dict);
      const Py_ssize_t size = PyDict_Check(logger_dict.ptr()) ? PyDict_Size(logger_dict.ptr()) : 0;
      if (size != seen_dict_size_) {
        seen_dict_size_ = size;
        watch_new_loggers(logging, logger_dict);
      }
      mark_levels_read(root, logger_dict, names);
      long most_verbose = effective_level(root, names);
      for (PyObject* logger : watched_snapshot()) {
        const long level = effective_level(py::handle(logger), names);
        if (level < most_verbose) most_verbose = level;
      }
      std::lock_guard lock(gate_mu_);
      if (ticket > applied_ticket_) {
        applied_ticket_ = ticket;
        core::set_log_max_level(engine_gate(most_verbose));
      }
    } catch (py::error_already_set& e) {
      // A broken logging configuration leaves the gate as it was.
      e.restore();
      PyErr_Clear();
      forget_levels_read();
    } catch (...) {
      forget_levels_read();
    }
    --syncs_in_progress_;
  }

  // The coarse monotonic clock, read before every wait: far cheaper than the precise one, and
  // its ticks (a few milliseconds) are far finer than kFullSyncInterval.
  static std::chrono::nanoseconds coarse_now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  // Interpreter lock held. True when no level can have changed since the last reading, so
  // the calls before every wait cost no Python code: setting a level anywhere
  // (Logger.setLevel, hence basicConfig and dictConfig, and logging.disable) clears every
  // logger's level cache, the root's included, and with it the marker left there. A new
  // logger, or a reading older than kFullSyncInterval (levels assigned directly), reads again.
  bool levels_unchanged() noexcept {
    if (root_cache_ == nullptr || syncs_in_progress_ != 0) return false;
    if (PyDict_Contains(root_cache_, marker_) != 1) {
      PyErr_Clear();
      return false;
    }
    if (PyDict_Size(logger_dict_) != seen_dict_size_) return false;
    return coarse_now() < next_full_sync_;
  }

  // Interpreter lock held; before the levels are read, so that a change made while they
  // are read clears the marker again.
  void mark_levels_read(py::handle root, py::handle logger_dict, const AttrNames& names) {
    forget_levels_read();
    if (!PyDict_Check(logger_dict.ptr())) return;
    py::object cache = py::reinterpret_steal<py::object>(PyObject_GetAttr(root.ptr(), names.cache.ptr()));
    if (!cache || !PyDict_Check(cache.ptr())) {
      PyErr_Clear();  // a logging module without the cache: read before every wait
      return;
    }
    if (marker_ == nullptr) {
      marker_ = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
      if (marker_ == nullptr) throw py::error_already_set();
    }
    if (PyDict_SetItem(cache.ptr(), marker_, Py_None) != 0) throw py::error_already_set();
    root_cache_ = cache.release().ptr();
    logger_dict_ = py::reinterpret_borrow<py::object>(logger_dict).release().ptr();
    next_full_sync_ = coarse_now() + kFullSyncInterval;
  }

  void forget_levels_read() noexcept {
    Py_CLEAR(root_cache_);
    Py_CLEAR(logger_dict_);
  }

  // At interpreter exit (interpreter lock held): last forward, join the thread, standard error again.
  void shut_down() noexcept {
    forward_now();
    std::thread thread;
    {
      std::lock_guard lock(cv_mu_);
      stopping_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable()) {
      PyThreadState* state = PyEval_SaveThread();
      thread.join();
      PyEval_RestoreThread(state);
    }
    core::set_log_sink(nullptr);
    forward_now();  // what arrived while the thread stopped
    closed_.store(true, std::memory_order_release);
    std::lock_guard lock(gate_mu_);
    core::set_log_max_level(LogLevel::Warn);
  }

 private:
  void wake() noexcept {
    std::lock_guard lock(cv_mu_);
    if (stopping_) return;
    if (!thread_started_) {
      thread_started_ = true;
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        // No background forwarder: events still go over when binding calls return.
      }
    }
    cv_.notify_one();
  }

  void run() {
    std::unique_lock lock(cv_mu_);
    while (true) {
      cv_.wait(lock, [this] { return stopping_ || signalled_.load(std::memory_order_acquire); });
      if (stopping_) return;
      signalled_.store(false, std::memory_order_release);
      lock.unlock();
      forward_from_thread();
      lock.lock();
    }
  }

  void forward_from_thread() noexcept {
    // Same order as forward_now: the forward mutex first, then the interpreter lock.
    std::lock_guard lock(forward_mu_);
    auto gil = GilAcquire::try_acquire();
    if (!gil) return;
    ErrorStash stash;
    forward_locked();
    sync_level();
  }

  // Interpreter lock and forward_mu_ held.
  void forward_locked() noexcept {
    forwarding_here = true;
    // Marked busy before the queue looks empty, so that a caller finding it empty waits
    // until these events have been handed over.
    busy_.fetch_add(1, std::memory_order_acq_rel);
    pending_.store(false, std::memory_order_release);
    std::vector<core::OwnedLogEvent> events = queue_.drain();
    try {
      const std::uint64_t dropped = queue_.dropped();
      const std::uint64_t reported = reported_drops_.load(std::memory_order_relaxed);
      if (dropped != reported) {
        core::OwnedLogEvent note;
        note.level = LogLevel::Warn;
        note.target = kDropTarget;
        note.event = "engine log events dropped: the queue to Python's logging was full";
        note.fields.push_back({"dropped", dropped - reported});
        reported_drops_.store(dropped, std::memory_order_relaxed);
        events.push_back(std::move(note));
      }
      for (const core::OwnedLogEvent& event : events) forward_one(event);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("forwarding engine log events to Python's logging");
    } catch (...) {
    }
    busy_.fetch_sub(1, std::memory_order_acq_rel);
    forwarding_here = false;
  }

  void forward_one(const core::OwnedLogEvent& event) {
    py::handle logger = logger_for(event.target);
    const int level = python_log_level(event.level);
    if (!py::cast<bool>(logger.attr("isEnabledFor")(level))) return;
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, text(event.target), 0,
                                                  text(event.event), py::tuple(), py::none());
    if (!event.spans.empty()) {
      // The spans the event was logged in, innermost first, as {"name", "target", "fields"}.
      py::list spans;
      for (const core::OwnedLogSpan& span : event.spans) {
        py::dict entry;
        entry["name"] = text(span.name);
        entry["target"] = text(logger_name(span.target));
        py::dict fields;
        for (const auto& field : span.fields) fields[text(field.key)] = field_value(field.value);
        entry["fields"] = fields;
        spans.append(entry);
      }
      py::setattr(record, "span", text(event.spans.front().name));
      py::setattr(record, "spans", spans);
    }
    for (const auto& field : event.fields) {
      std::string key = field.key;
      if (key == "message" || key == "asctime" || py::hasattr(record, key.c_str())) key = "field_" + key;
      py::setattr(record, key.c_str(), field_value(field.value));
    }
    logger.attr("handle")(record);
  }

  static py::object field_value(const core::OwnedLogValue& value) {
    return std::visit(
        [](const auto& v) -> py::object {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return text(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            return py::bool_(v);
          } else if constexpr (std::is_same_v<T, double>) {
            return py::float_(v);
          } else {
            return py::int_(v);
          }
        },
        value);
  }

  py::handle logger_for(const std::string& target) {
    {
      std::lock_guard lock(loggers_mu_);
      if (auto it = loggers_.find(target); it != loggers_.end()) return it->second;
    }
    // Kept for the life of the process, like the logging module keeps them.
    py::object logger = cached_module(PyModuleId::Logging).attr("getLogger")(text(logger_name(target)));
    std::lock_guard lock(loggers_mu_);
    auto [it, inserted] = loggers_.emplace(target, logger.ptr());
    if (inserted) logger.release();
    return it->second;
  }

  // Adds every Logger whose name begins with "rudivir" or "_rudivir" (the binding's own
  // targets) to the loggers whose level counts.
  void watch_new_loggers(py::handle logging, py::handle logger_dict) {
    py::handle logger_class = logging.attr("Logger");
    // A copy: the checks below may run Python code that creates loggers.
    py::object items = py::reinterpret_steal<py::object>(PyDict_Copy(logger_dict.ptr()));
    if (!items) throw py::error_already_set();
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* object = nullptr;
    while (PyDict_Next(items.ptr(), &position, &name, &object)) {
      if (!PyUnicode_Check(name)) continue;
      const char* text = PyUnicode_AsUTF8(name);
      if (text == nullptr) throw py::error_already_set();
      const std::string_view logger_name(text);
      if (!logger_name.starts_with("rudivir") && !logger_name.starts_with("_rudivir")) continue;
      const int is_logger = PyObject_IsInstance(object, logger_class.ptr());
      if (is_logger < 0) throw py::error_already_set();
      if (is_logger == 0) continue;
      std::lock_guard lock(loggers_mu_);
      bool known = false;
      for (PyObject* w : watched_) known = known || w == object;
      if (!known) {
        Py_INCREF(object);
        watched_.push_back(object);
      }
    }
  }

  std::vector<PyObject*> watched_snapshot() {
    std::lock_guard lock(loggers_mu_);
    return watched_;
  }

  core::QueuedLogSink queue_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> signalled_{false};
  std::atomic<int> busy_{0};  // a forward is handing over events it took from the queue

  // One forwarder at a time; taken before the interpreter lock, never while holding it
  // and waiting.
  std::mutex forward_mu_;
  std::atomic<std::uint64_t> reported_drops_{0};  // written under forward_mu_

  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> sync_tickets_{0};
  std::mutex gate_mu_;
  std::uint64_t applied_ticket_ = 0;  // under gate_mu_

  std::mutex cv_mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool thread_started_ = false;
  std::thread thread_;

  // Strong references kept for the process; the maps change only with the interpreter
  // lock held, the mutex guards them across the lock's release inside Python code.
  std::mutex loggers_mu_;
  std::unordered_map<std::string, PyObject*> loggers_;
  std::vector<PyObject*> watched_;
  PyObject* root_ = nullptr;
  Py_ssize_t seen_dict_size_ = -1;

  // The last reading of the levels (interpreter lock held for all of these).
  static constexpr std::chrono::milliseconds kFullSyncInterval{100};
  PyObject* marker_ = nullptr;      // a private key in the root logger's level cache
  PyObject* root_cache_ = nullptr;  // null: read before every wait
  PyObject* logger_dict_ = nullptr;
  std::chrono::nanoseconds next_full_sync_{0};
  int syncs_in_progress_ = 0;
};

std::atomic<Forwarder*> installed{nullptr};

}  // namespace


void install_log_forwarding() {
  if (installed.load(std::memory_order_acquire) != nullptr) return;
  // Never destroyed: engine threads may still log while the process exits.
  // Imported first so that logging's own exit hook (flushing its handlers) runs after ours.
  (void)cached_module(PyModuleId::Logging);
  auto* forwarder = new Forwarder();
  std::shared_ptr<core::LogSink> sink(forwarder, [](core::LogSink*) {});
  py::cpp_function at_exit([forwarder] { forwarder->shut_down(); });
  py::module_::import("atexit").attr("register")(at_exit);
  installed.store(forwarder, std::memory_order_release);
  core::set_log_sink(std::move(sink));
  forwarder->sync_level();
}

void sync_engine_log_level() noexcept {
  if (Forwarder* forwarder = installed.load(std::memory_order_acquire)) forwarder->sync_level();
}

void forward_engine_logs() noexcept {
  if (Forwarder* forwarder = installed.load(std::memory_order_acquire)) forwarder->forward_now();
}

}  // namespace rudivir::python
