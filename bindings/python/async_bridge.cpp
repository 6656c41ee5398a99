#include "async_bridge.h"

#include <pthread.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"

namespace rudivir::python {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kThreadStack = 2 * 1024 * 1024;
// The longest prefix of "rudivir-orlan-runtime-drop" that Linux keeps.
constexpr const char* kDropThreadName = "rudivir-orlan-r";

// Pools created through GuardedRuntime: a worker of one of them may block in place.
struct KnownHosts {
  std::mutex mutex;
  std::vector<core::async::ThreadPoolHost*> hosts;
};
KnownHosts& known_hosts() {
  static auto* hosts = new KnownHosts();  // never destroyed: drops may run during exit
  return *hosts;
}

// Set on a stand-in thread: the executor whose queue it runs.
thread_local const asio::any_io_executor* t_stand_in_for = nullptr;

bool on_runtime_thread() noexcept {
  return t_stand_in_for != nullptr || core::async::on_executor_pool_thread();
}

struct ThreadBody {
  std::function<void()> body;
  const char* name = nullptr;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  if (body->name != nullptr) pthread_setname_np(pthread_self(), body->name);
  body->body();
  return nullptr;
}

// Starts a thread with a 2 MiB stack; the error number on failure.
int start_thread(pthread_t& thread, std::function<void()> body, const char* name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  auto* arg = new ThreadBody{std::move(body), name};
  int rc = pthread_create(&thread, &attr, &thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete arg;
  return rc;
}

}  // namespace

GuardedRuntime GuardedRuntime::create(std::string name_prefix, std::size_t threads) {
  auto* host = new core::async::ThreadPoolHost(std::move(name_prefix), threads);
  {
    KnownHosts& known = known_hosts();
    std::lock_guard lock(known.mutex);
    known.hosts.push_back(host);
  }
  return GuardedRuntime(std::shared_ptr<core::async::ThreadPoolHost>(host, [](core::async::ThreadPoolHost* h) {
    {
      KnownHosts& known = known_hosts();
      std::lock_guard lock(known.mutex);
      std::erase(known.hosts, h);
    }
    drop_runtime_on_thread(std::unique_ptr<core::async::ThreadPoolHost>(h));
  }));
}

void drop_runtime_on_thread(std::unique_ptr<core::async::ThreadPoolHost> host) noexcept {
  if (!host) return;
  if (on_runtime_thread()) {
    // Shutting down joins the pool's threads, which must not happen on a runtime thread.
    core::async::ThreadPoolHost* raw = host.release();
    pthread_t thread;
    int rc = start_thread(thread, [raw] { delete raw; }, kDropThreadName);
    if (rc == 0) {
      pthread_detach(thread);
      return;
    }
    core::log_event(core::LogLevel::Error, "rudivir_python::runtime_drop", "runtime_drop.spawn_failed",
                    {{"message",
                      "failed to spawn the deferred runtime-drop thread; leaking the runtime rather than "
                      "dropping it inside a runtime context"},
                     {"error", std::strerror(rc)}});
    return;  // leaked: its threads keep running until the process ends
  }
  if (python_alive() && PyGILState_Check() != 0 && host->started()) {
    // Pool threads finishing Python callbacks need the lock while we join them. A pool whose
    // threads never started has nothing to join, and keeps the lock (no hand-off per call).
    GilRelease release;
    host.reset();
    return;
  }
  host.reset();
}

namespace bridge_internal {

Decision decide() {
  if (t_stand_in_for != nullptr) return {Path::InPlace, *t_stand_in_for};
  if (!core::async::on_executor_pool_thread()) return {Path::Direct, {}};
  {
    KnownHosts& known = known_hosts();
    std::lock_guard lock(known.mutex);
    for (core::async::ThreadPoolHost* host : known.hosts) {
      if (host->is_pool_thread()) return {Path::InPlace, host->executor()};
    }
  }
  core::async::ThreadPoolHost& shared = core::async::ThreadPoolHost::shared();
  if (shared.is_pool_thread()) return {Path::InPlace, shared.executor()};
  core::log_event(core::LogLevel::Debug, "dudirar_evuvozaz::sync_runtime", "offloading to owning runtime",
                  {{"ambient", "MultiThread"}});
  return {Path::Offload, {}};
}

struct StandIn::State {
  asio::any_io_executor executor;
  std::atomic<bool> stop{false};
  pthread_t thread{};
};

std::expected<std::unique_ptr<StandIn>, BridgeError> StandIn::start(const asio::any_io_executor& ambient) {
  const auto* io = ambient.target<asio::io_context::executor_type>();
  if (io == nullptr) {
    return std::unexpected(BridgeError{"can call blocking only when running on the multi-threaded runtime"});
  }
  auto state = std::make_shared<State>();
  state->executor = ambient;
  asio::io_context* context = &io->context();
  int rc = start_thread(
      state->thread,
      [state, context] {
        t_stand_in_for = &state->executor;
        while (!state->stop.load(std::memory_order_acquire)) {
          if (context->stopped()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          try {
            context->run_one_for(std::chrono::milliseconds(20));
          } catch (...) {
            // A handler's exception belongs to its task; the stand-in keeps serving.
          }
        }
        t_stand_in_for = nullptr;
      },
      nullptr);
  if (rc != 0) {
    return std::unexpected(BridgeError{"OS can't spawn worker thread: " + std::string(std::strerror(rc))});
  }
  return std::unique_ptr<StandIn>(new StandIn(std::move(state)));
}

StandIn::~StandIn() {
  state_->stop.store(true, std::memory_order_release);
  pthread_join(state_->thread, nullptr);
}

std::expected<void, BridgeError> run_on_scoped_thread(std::function<void()> body) {
  pthread_t thread;
  int rc = start_thread(thread, std::move(body), nullptr);
  if (rc != 0) return std::unexpected(BridgeError{"failed to spawn thread: " + std::string(std::strerror(rc))});
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace bridge_internal
}  // namespace rudivir::python
