/*
 * Lets threads take turns running one Asio context, and records per thread which runtimes it is
 * driving. Each drive pushes a stack-allocated frame onto a thread-local chain, which the re-entry
 * check walks and which scoped threads inherit from the caller that waits for them. Shutdown
 * raises a flag that the driving loop polls, so a blocked driver gives up with an exception.
 */
#include "dudirar_evuvozaz/sync_runtime.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"

namespace rudivir::dudirar_evuvozaz {

namespace sync_detail {

namespace {
thread_local const DriveFrame* t_chain = nullptr;
// Frames this thread pushed itself (an inherited chain does not put a thread in a runtime).
thread_local unsigned t_own_drives = 0;
}  // namespace

const DriveFrame* drive_chain() noexcept { return t_chain; }

bool drives(const OwningRuntime& runtime) noexcept {
  for (const DriveFrame* f = t_chain; f; f = f->parent) {
    if (f->runtime == &runtime) return true;
  }
  return false;
}

// The inherited frames live on the waiting caller's stack, so that caller must outlive this scope.
ScopedChain::ScopedChain(const DriveFrame* inherited) noexcept : previous_(t_chain) { t_chain = inherited; }
ScopedChain::~ScopedChain() { t_chain = previous_; }

namespace {

class OwnDrive {
 public:
  // The frame saves the old head before becoming the new one; drives must therefore end in reverse
  // order.
  explicit OwnDrive(const OwningRuntime* runtime) noexcept : frame_{runtime, t_chain} {
    t_chain = &frame_;
    ++t_own_drives;
  }
  ~OwnDrive() {
    t_chain = frame_.parent;
    --t_own_drives;
  }
  OwnDrive(const OwnDrive&) = delete;
  OwnDrive& operator=(const OwnDrive&) = delete;

 private:
  DriveFrame frame_;
};

}  // namespace

bool drives_own_runtime() noexcept { return t_own_drives > 0; }

}  // namespace sync_detail

std::string_view ambient_runtime_name(AmbientRuntime flavour) noexcept {
  switch (flavour) {
    case AmbientRuntime::CurrentThread: return "CurrentThread";
    case AmbientRuntime::MultiThread: return "MultiThread";
    case AmbientRuntime::None: break;
  }
  return "None";
}

AmbientRuntime ambient_runtime() noexcept {
  // Tested first, so a pool thread that is driving an owning runtime reports CurrentThread.
  if (sync_detail::drives_own_runtime()) return AmbientRuntime::CurrentThread;
  if (core::async::on_executor_pool_thread()) return AmbientRuntime::MultiThread;
  if (core::async::drives_caller_loop()) return AmbientRuntime::CurrentThread;
  return AmbientRuntime::None;
}

std::expected<std::unique_ptr<OwningRuntime>, VuzuvozuError> OwningRuntime::build() {
  try {
    return std::unique_ptr<OwningRuntime>(new OwningRuntime());
  } catch (const std::exception& e) {
    return std::unexpected(VuzuvozuError::config(fmt::format("failed to create runtime: {}", e.what())));
  }
}

// One thread drives it at a time; others post completions into it.
OwningRuntime::OwningRuntime() : context_(1) {}

OwningRuntime::~OwningRuntime() { shutdown(false); }

void OwningRuntime::drive_until(const std::atomic<bool>& done) {
  if (done.load(std::memory_order_acquire)) return;
  std::lock_guard turn(turn_);
  sync_detail::OwnDrive mark(this);
  // Checked again under the turn, because the previous driver may have finished this operation
  // while the caller waited.
  while (!done.load(std::memory_order_acquire)) {
    if (shut_down_.load(std::memory_order_acquire)) {
      throw std::runtime_error("the owning runtime was shut down before the operation finished");
    }
    // An io_context that runs out of work stops itself and runs nothing more until restarted.
    if (context_.stopped()) context_.restart();
    // The time limit makes the loop look at both flags again even when no handler arrives.
    context_.run_one_for(std::chrono::milliseconds(50));
  }
}

void OwningRuntime::shutdown(bool wait) noexcept {
  // The first call alone takes effect, so the destructor does nothing after an explicit shutdown.
  // Raising the flag before locking makes a current driver leave its loop and release the turn.
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
  if (wait) {
    try {
      std::lock_guard turn(turn_);
      context_.restart();
      // Runs handlers that are ready now, without waiting for pending timers or I/O.
      context_.poll();
    } catch (const std::exception& e) {
      RUDIVIR_LOG(core::LogLevel::Error, kSyncRuntimeTarget, "runtime.shutdown_failed",
                  {"error", std::string(e.what())});
    }
  }
  context_.stop();
}

RuntimeSlot::~RuntimeSlot() {
  if (!runtime_) return;
  // A thread inside a runtime must not wait on another runtime's work.
  runtime_->shutdown(ambient_runtime() == AmbientRuntime::None);
  runtime_.reset();
}

VuzuvozuError sync_reentry_error() {
  return VuzuvozuError::config(
      "synchronous call made from inside its own runtime: it would wait for the runtime its caller is driving");
}

VuzuvozuError sync_spawn_error(const std::system_error& error) {
  return VuzuvozuError::config(fmt::format("failed to spawn thread: {}", error.what()));
}

}  // namespace rudivir::dudirar_evuvozaz
