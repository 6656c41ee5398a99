#include "qorv/parallel_checks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "core/async/blocking_pool.h"

namespace rudivir::qorv {
namespace {

// Items are claimed in chunks of at most this many; a short list is cut finer so that
// every thread gets a share.
constexpr std::size_t kMaxChunk = 64;
// A check takes at most this many threads, its own included: enough to hide the signature
// checks of a long chain, few enough to leave the rest of the process its cores.
constexpr unsigned kMaxThreads = 8;

// Work shared by the caller and the pool helpers. Helpers that start after the caller has
// closed it leave without touching the items, which may be gone by then.
struct SharedChecks {
  std::size_t count = 0;
  std::size_t chunk = kMaxChunk;
  const std::function<std::expected<void, QorvError>(std::size_t)>* check = nullptr;
  std::string out_of_memory;
  std::vector<std::expected<void, QorvError>>* results = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable idle;
  unsigned active = 0;
  bool closed = false;

  void run() noexcept {
    for (std::size_t start = next.fetch_add(chunk); start < count; start = next.fetch_add(chunk)) {
      const std::size_t end = std::min(count, start + chunk);
      for (std::size_t i = start; i < end; ++i) {
        try {
          (*results)[i] = (*check)(i);
        } catch (const std::bad_alloc&) {
          (*results)[i] = std::unexpected(QorvError::internal(out_of_memory));
        }
      }
    }
  }
};

}  // namespace

std::vector<std::expected<void, QorvError>> check_in_parallel(
    std::size_t count, const std::function<std::expected<void, QorvError>(std::size_t)>& check,
    std::string_view doing) {
  std::vector<std::expected<void, QorvError>> results(count);
  auto work = std::make_shared<SharedChecks>();
  work->count = count;
  work->check = &check;
  work->out_of_memory = "out of memory " + std::string(doing);
  work->results = &results;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  work->chunk = std::clamp<std::size_t>(count / (std::size_t{threads} * 4), 1, kMaxChunk);
  for (unsigned t = 1; t < threads; ++t) {
    core::async::BlockingPool::shared().submit([work] {
      {
        std::lock_guard lock(work->mu);
        if (work->closed) return;
        ++work->active;
      }
      work->run();
      std::lock_guard lock(work->mu);
      if (--work->active == 0) work->idle.notify_all();
    });
  }
  work->run();
  std::unique_lock lock(work->mu);
  work->closed = true;
  work->idle.wait(lock, [&] { return work->active == 0; });
  return results;
}

}  // namespace rudivir::qorv
