/*
 * Exposes a mutex-guarded list of interval tasks and a read-only view of request counters to
 * Python. Scheduler calls take the object's own mutex around each use of the platform scheduler,
 * and arguments are converted before that. A metrics object shares ownership of a const platform
 * store, so its numbers are read at the time of each call. Other native code gets the same metrics
 * wrapper through a capsule of C function pointers, whose entries turn C++ exceptions into Python
 * errors. The metrics class must be registered through metrics_store_type before
 * metrics_store_object can wrap a store.
 */
#include "scheduler_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics_store_capi.h"
#include "orlan/pipeline/metrics.h"
#include "orlan/platform/orlan.h"
#include "orlan_access.h"
#include "orlan/platform/background.h"
#include "toolkit/binding.h"
#include "py_values.h"

namespace rudivir::python {
namespace {

// ---- OrlanScheduler --------------------------------------------------------------------

struct SchedulerObject {
  // Mutable because the inspecting methods take a const object and still have to lock.
  mutable std::mutex mu;
  orlan::OrlanScheduler scheduler;
};
ClassType scheduler_class{"OrlanScheduler"};

// Python registers the interval only; the work of such a task is the platform's.
boost::asio::awaitable<std::expected<void, orlan::OrlanError>> interval_task_noop() { co_return std::expected<void, orlan::OrlanError>{}; }

// Seconds are clamped because nanoseconds are counted in 64 signed bits. The limit is
// 9223372036854775807 / 1000000000 = 9223372036: that many seconds still converts, while
// 9223372037 would overflow and gives the largest duration instead.
std::chrono::nanoseconds interval_of(std::uint64_t secs) {
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

void define_scheduler(py::class_<SchedulerObject>& cls) {
  // Built on the heap because the mutex makes the object neither copyable nor movable.
  cls.def(py::init([] { return std::make_unique<SchedulerObject>(); }));
  using S = SchedulerObject;
  cls.def(
      "add_interval_task",
      [](S& s, py::handle name, py::handle interval, py::handle max_concurrent) {
        // The arguments are converted in signature order, so the first bad one decides the error,
        // and the scheduler is still unchanged when that happens.
        std::string task = argument("name", [&] { return extract_string(name); });
        auto secs = argument("interval_secs", [&] { return extract_u64(interval); });
        auto limit = argument("max_concurrent", [&] { return extract_u64(max_concurrent); });
        // Runs of one task never overlap, so a larger limit means the same as the largest kept.
        auto kept = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max()));
        // Taken only after the conversions, so the mutex is not held while Python values are read.
        std::lock_guard lock(s.mu);
        s.scheduler.add_interval_task(std::move(task), interval_of(secs), interval_task_noop, kept);
      },
      py::arg("name"), py::arg("interval_secs"), py::arg("max_concurrent") = 1,
      signature_doc("add_interval_task", "self, name, interval_secs, max_concurrent=1",
                    "Adds a task that fires every interval_secs seconds once the scheduler runs.")
          .c_str());
  cls.def(
      "task_count",
      [](const S& s) {
        std::lock_guard lock(s.mu);
        return s.scheduler.task_count();
      },
      signature_doc("task_count", "self, /").c_str());
  cls.def(
      "task_names",
      [](const S& s) {
        std::vector<std::string> names;
        {
          // The names are copied under the lock and the Python list is built after it is released,
          // which keeps that allocation out of the locked section.
          std::lock_guard lock(s.mu);
          names = s.scheduler.task_names();
        }
        return py_str_list(names);
      },
      signature_doc("task_names", "self, /", "The task names in the order they were added.").c_str());
  cls.def(
      "is_running",
      [](const S& s) {
        std::lock_guard lock(s.mu);
        return s.scheduler.is_running();
      },
      signature_doc("is_running", "self, /").c_str());
  cls.def("__repr__", [](const S& s) {
    std::lock_guard lock(s.mu);
    return to_py_str(fmt::format("OrlanScheduler(tasks={})", s.scheduler.task_count()));
  });
}

// ---- MetricsStore ----------------------------------------------------------------------

struct MetricsStoreObject {
  // Shared ownership keeps the counters alive for as long as Python holds the object. The methods
  // dereference it without a check, so it must not be null.
  std::shared_ptr<const orlan::pipeline::MetricsStore> store;
};
ClassType metrics_store_class{"MetricsStore"};

void define_metrics_store(py::class_<MetricsStoreObject>& cls) {
  using M = MetricsStoreObject;
  cls.def(
      "prometheus_text", [](const M& s) { return to_py_str(s.store->prometheus_text()); },
      signature_doc("prometheus_text", "self, /", "The counters in the Prometheus text exposition format.").c_str());
  cls.def(
      "total_requests", [](const M& s) { return s.store->total_requests(); },
      signature_doc("total_requests", "self, /").c_str());
  cls.def(
      "snapshot",
      [](const M& s) {
        py::list out;
        // The tuple's order is what Python callers unpack. The status columns cover 2xx, 4xx and
        // 5xx, so a 3xx answer has no column of its own.
        for (const auto& e : s.store->snapshot()) {
          out.append(py::make_tuple(to_py_str(e.endpoint), e.request_count, e.status_2xx, e.status_4xx, e.status_5xx,
                                    e.total_duration_us));
        }
        return out;
      },
      signature_doc("snapshot", "self, /",
                    "(path, requests, success, client_errors, server_errors, latency_us) per endpoint.")
          .c_str());
  cls.def("__repr__", [](const M& s) {
    return to_py_str(fmt::format("MetricsStore(endpoints={}, total_requests={})", s.store->snapshot().size(),
                                 s.store->total_requests()));
  });
}

}  // namespace

py::handle orlan_scheduler_type(py::module_ module) {
  return scheduler_class.get_or_create([&] {
    DocOptions options;
    std::string doc = signature_doc("OrlanScheduler", "",
                                    "Scheduler for periodic and cron-based tasks. Tasks are added before the "
                                    "scheduler is started.");
    py::class_<SchedulerObject> cls(module, "OrlanScheduler", doc.c_str(), py::is_final());
    define_scheduler(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle metrics_store_type(py::module_ module) {
  return metrics_store_class.get_or_create([&] {
    DocOptions options;
    py::class_<MetricsStoreObject> cls(module, "MetricsStore",
                                       "Thread-safe store for per-endpoint HTTP request metrics. It comes from the "
                                       "metrics middleware layer and is not normally created directly.",
                                       py::is_final());
    define_metrics_store(cls);
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

// Wraps the store without copying its counters; py::cast can only wrap a C++ type that is already
// registered, hence the class lookup first.
py::object metrics_store_object(std::shared_ptr<const orlan::pipeline::MetricsStore> store) {
  (void)metrics_store_class.get();
  return py::cast(MetricsStoreObject{std::move(store)});
}

namespace {

// Runs body at the C boundary: success hands the caller a new reference, failure returns null with
// a Python error set. The error_already_set handler has to come first, since that type is itself a
// std::exception and would otherwise lose its Python type to RuntimeError.
template <typename F>
PyObject* capsule_call(F&& body) noexcept {
  try {
    return std::forward<F>(body)().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

PyObject* store_of_orlan(PyObject* orlan) {
  return capsule_call([&] {
    std::shared_ptr<orlan::pipeline::MetricsStore> store;
    // The app reference is used only inside the callback; the shared pointer copied out of it is
    // what the wrapper keeps.
    with_orlan_platform(orlan, [&](orlan::Orlan& app) { store = app.metrics_store(); });
    return metrics_store_object(std::move(store));
  });
}

PyObject* store_recorded(PyObject* records) {
  return capsule_call([&] {
    auto store = std::make_shared<orlan::pipeline::MetricsStore>();
    // records must really be a list, because reinterpret_borrow does no type check. Each item
    // supplies a text, a 16-bit and a 64-bit unsigned number, in that order.
    for (py::handle item : py::reinterpret_borrow<py::list>(records)) {
      auto t = item.cast<py::tuple>();
      store->record(extract_str(t[0]), extract_int<std::uint16_t>(t[1]), extract_u64(t[2]));
    }
    return metrics_store_object(std::move(store));
  });
}

}  // namespace

void register_metrics_store_capsule(py::module_& module) {
  // Static because the capsule stores only this address and has no destructor; the table must stay
  // valid for as long as anyone can hold the capsule.
  static const MetricsStoreApi api{&store_of_orlan, &store_recorded};
  module.attr("_orlan_metrics_capi") = py::reinterpret_steal<py::object>(
      checked(PyCapsule_New(const_cast<MetricsStoreApi*>(&api), kMetricsStoreCapsule, nullptr)));
}

}  // namespace rudivir::python
