// Delivery to Python subscribers. Engine buses call a subscriber's handler on a
// runtime worker; the handler only queues the event. One detached thread per process
// ("rudivir-eventbus-dispatch") takes the queue in order and calls each Python callback
// under the interpreter lock, so callbacks never run on a runtime worker and a slow
// callback never stalls the engine. A full queue drops the newest event (counted, and
// reported on the log at the first drop and every 1000th).
#include <pthread.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "events/event_objects.h"
#include "toolkit/binding.h"
#include "toolkit/log_forward.h"

namespace rudivir::python::event_area {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kThreadStack = 2 * 1024 * 1024;
// Linux keeps 15 bytes of a thread name: "rudivir-eventbus-dispatch" shows as this.
constexpr const char* kThreadName = "rudivir-eventbu";
constexpr std::uint64_t kShedReportEvery = 1000;

struct DispatchItem {
  std::shared_ptr<PyRef> callback;
  events::DomainEvent event;
};

// A bounded first-in first-out queue whose slots are all allocated up front, so
// memory stays within the capacity whatever the subscribers do.
class DispatchQueue {
 public:
  explicit DispatchQueue(std::size_t capacity) : slots_(capacity), capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }

  // False when the queue is full; the item then stays with the caller.
  bool try_push(std::unique_ptr<DispatchItem>& item) {
    {
      std::lock_guard lock(mutex_);
      if (count_ == capacity_) return false;
      slots_[(head_ + count_) % capacity_] = std::move(item);
      ++count_;
    }
    ready_.notify_one();
    return true;
  }

  std::unique_ptr<DispatchItem> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return count_ != 0; });
    std::unique_ptr<DispatchItem> item = std::move(slots_[head_]);
    head_ = (head_ + 1) % capacity_;
    --count_;
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<DispatchItem>> slots_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct Dispatch {
  DispatchQueue* queue = nullptr;  // null: the thread could not start; events are dropped
};

std::atomic<std::uint64_t> shed_total{0};

void call_subscriber(DispatchItem& item) {
  py::dict event = event_to_subscriber_dict(item.event);
  PyObject* result = PyObject_CallOneArg(item.callback->get(), event.ptr());
  if (result != nullptr) {
    Py_DECREF(result);
    return;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string message = "Python event handler error: ";
  message += value != nullptr ? render_python_error(value) : std::string("<unknown>");
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
  RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget, message);
}

void dispatch_loop(DispatchQueue* queue) {
  for (;;) {
    std::unique_ptr<DispatchItem> item = queue->pop();
    auto gil = GilAcquire::try_acquire();
    if (!gil) continue;  // the interpreter is going away: nothing can be called any more
    try {
      call_subscriber(*item);
    } catch (...) {
      // A failure building the call (out of memory) costs this delivery only.
      PyErr_Clear();
    }
    // Released with the lock held, so the callback's reference goes at once.
    item.reset();
    // The warnings of this delivery reach `logging` now rather than later.
    forward_engine_logs();
  }
}

void* dispatch_thread_main(void* arg) {
  pthread_setname_np(pthread_self(), kThreadName);
  dispatch_loop(static_cast<DispatchQueue*>(arg));
  return nullptr;
}

Dispatch start_dispatch() {
  ChannelCapacity capacity = channel_capacity_from(std::getenv("RUDIVIR_EVENTBUS_CHANNEL_CAPACITY"));
  if (capacity.clamped_from) {
    RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget,
                "RUDIVIR_EVENTBUS_CHANNEL_CAPACITY exceeds the maximum; clamping to preserve the "
                "bounded-memory guarantee",
                {"requested", *capacity.clamped_from}, {"clamped_to", kMaxChannelCapacity});
  }
  // Lives for the process: the thread is never joined.
  auto* queue = new DispatchQueue(capacity.capacity);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &dispatch_thread_main, queue);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::string message = "rudivir-eventbus-dispatch thread failed to spawn (";
    message += std::strerror(rc);
    message += "); event-bus Python callbacks are disabled for this process";
    RUDIVIR_LOG(core::LogLevel::Error, kLogTarget, message);
    delete queue;
    return Dispatch{};
  }
  return Dispatch{queue};
}

const Dispatch& dispatch() {
  static const Dispatch instance = start_dispatch();  // once; concurrent first callers wait
  return instance;
}

void enqueue(const std::shared_ptr<PyRef>& callback, events::DomainEvent&& event) {
  const Dispatch& d = dispatch();
  if (d.queue == nullptr) return;
  auto item = std::make_unique<DispatchItem>(DispatchItem{callback, std::move(event)});
  if (d.queue->try_push(item)) return;
  const std::uint64_t total = shed_total.fetch_add(1, std::memory_order_relaxed) + 1;
  if (total == 1 || total % kShedReportEvery == 0) {
    RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget,
                "rudivir-eventbus dispatch queue full; shedding event (slow or stuck subscriber)",
                {"dropped_total", total}, {"channel_capacity", d.queue->capacity()},
                {"shed_policy", "drop-newest"});
  }
}

asio::awaitable<void> finished() { co_return; }

}  // namespace

ChannelCapacity channel_capacity_from(const char* text) noexcept {
  ChannelCapacity out;
  if (text == nullptr) return out;
  std::string_view digits(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return out;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return out;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return out;  // does not fit 64 bits
    value = value * 10 + digit;
  }
  if (value == 0) return out;
  if (value > kMaxChannelCapacity) {
    out.capacity = kMaxChannelCapacity;
    out.clamped_from = value;
    return out;
  }
  out.capacity = static_cast<std::size_t>(value);
  return out;
}

events::EventHandler make_python_subscriber_handler(py::handle callback) {
  // One Python reference, shared by every queued delivery without touching the
  // interpreter's reference count off the lock.
  auto ref = std::make_shared<PyRef>(callback);
  return events::make_event_handler([ref](events::DomainEvent event) {
    enqueue(ref, std::move(event));
    return finished();
  });
}

}  // namespace rudivir::python::event_area
