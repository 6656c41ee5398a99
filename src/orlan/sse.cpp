#include "orlan/sse.h"

#include "core/async/internal/thread_name.h"
#include "core/async/race.h"
#include "core/log.h"
#include "core/spin_lock.h"
#include "core/spin_pause.h"
#include "core/uuid.h"
#include "url/url.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <variant>
#include <vector>

namespace rudivir::orlan {

namespace {

void append_clean(std::string& out, std::string_view text) {
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
}

// The first CR or LF of `text` from `from` on, or its size; searched with memchr, as most
// texts hold none.
std::size_t next_break(std::string_view text, std::size_t from) {
  const char* at = text.data() + from;
  const void* lf = std::memchr(at, '\n', text.size() - from);
  const std::size_t lf_at = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
  const void* cr = std::memchr(at, '\r', lf_at - from);
  return cr != nullptr ? static_cast<std::size_t>(static_cast<const char*>(cr) - text.data()) : lf_at;
}

// Asks for the cache line at `p` to be owned by this core ahead of a write. A hint only:
// nothing is read or written, whatever `p` points to.
inline void prefetch_for_write(const char* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*p));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// One "<prefix><line>\n" per line; lines end at CRLF, CR or LF.
void append_lines(std::string& out, std::string_view prefix, std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = next_break(text, start);
    out += prefix;
    out.append(text.substr(start, end - start));
    out.push_back('\n');
    if (end == text.size()) return;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

}  // namespace

std::string SseFrame::encode() const {
  std::string out;
  encode_to(out);
  return out;
}

void SseFrame::encode_data(std::string& out, std::string_view data) {
  if (data.empty() || next_break(data, 0) == data.size()) {
    // One line, the common item: written in one piece.
    const std::size_t at = out.size();
    out.resize(at + data.size() + 8);
    char* to = out.data() + at;
    std::memcpy(to, "data: ", 6);
    if (!data.empty()) std::memcpy(to + 6, data.data(), data.size());
    std::memcpy(to + 6 + data.size(), "\n\n", 2);
    return;
  }
  append_lines(out, "data: ", data);
  out.push_back('\n');
}

void SseFrame::encode_to(std::string& out) const {
  if (id) {
    out += "id: ";
    append_clean(out, *id);
    out.push_back('\n');
  }
  if (event) {
    out += "event: ";
    append_clean(out, *event);
    out.push_back('\n');
  }
  if (retry) {
    out += "retry: ";
    out += std::to_string(*retry);
    out.push_back('\n');
  }
  if (comment) append_lines(out, ": ", *comment);
  if (!data.empty() || (!id && !event && !retry && !comment)) append_lines(out, "data: ", data);
  out.push_back('\n');
}

namespace {

// Why a parked side was resumed.
enum class Wake { Ready, TimedOut, Cancelled };

// A parked coroutine: resumed on its own executor, never inline, so no caller's stack runs
// it. A waiter is woken under its queue's lock, or taken off the queue under it and counted
// in the queue's `waking` until posted, so the loop it posts to cannot finish shutting down
// in between (see ParkedOn).
struct Waiter {
  boost::asio::any_io_executor executor;
  std::move_only_function<void(Wake)> resume;

  void wake(Wake why) && {
    boost::asio::post(executor, [resume = std::move(resume), why]() mutable { resume(why); });
  }
  boost::asio::execution_context* context() const {
    return &boost::asio::query(executor, boost::asio::execution::context);
  }
};

template <typename Handler>
Waiter make_waiter(Handler&& handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  return Waiter{std::move(executor), [h = std::forward<Handler>(handler)](Wake why) mutable { std::move(h)(why); }};
}

// The lock of one queue, and of a loop's list of writers to resume. The producer and the
// writer each hold it for a few instructions (a frame appended, a batch swapped out), but on
// two threads at once for every frame of a busy stream.
using QueueLock = core::SpinLock;

// The queues on which a coroutine of one execution context has parked. A parked waiter owns
// its coroutine, and the coroutine owns the queue, so nothing else would ever free it: when
// the context shuts down, the waiters parked for it are destroyed, which unwinds their
// coroutines the way the context's own pending operations are.
class ParkedOn final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  // What queues share with the service; outlives it, as a queue may.
  struct Shared : std::enable_shared_from_this<Shared> {
    std::mutex mu;
    bool shut = false;
    std::vector<std::weak_ptr<SseSink::Queue>> queues;

    // Resumes a writer parked on this context because a frame landed. The writers woken
    // before the context gets round to them share one post: a producer filling many streams
    // of one loop wakes that loop once, not once per stream. With a `relay`, that post is
    // the relay's to make.
    void resume(Waiter&& waiter, SseWakeRelay::State* relay);

   private:
    void run_resumes(const boost::asio::any_io_executor& executor);
    // Posts a run of `resumes` to the loop of `executor`.
    void post_run(const boost::asio::any_io_executor& executor);
    QueueLock resume_mu;  // taken by the producer for each wake and by the loop for each run
    std::vector<Waiter> resumes;  // in the order they were woken
    // Whether `resumes` holds any, readable without the lock by a lingering run, on a line
    // of its own: the run's looks leave the producer's lock alone. Written under `resume_mu`.
    alignas(64) std::atomic<bool> resumes_waiting{false};
    alignas(64) bool resume_posted = false;   // a run of `resumes` is posted or running
    bool resume_shut = false;     // the context shut down: wakes are posted one by one
    // Until when an empty run stays posted, looking again after the loop's other work: set
    // from the latest run that resumed a writer (read and written on the loop only).
    std::chrono::steady_clock::time_point linger_until{};
    // Posts of a run handed to a relay and not yet made: the context's shutdown waits for
    // them, as the relay holds its executor. Raised under `resume_mu`.
    std::atomic<std::size_t> relayed{0};
    friend class ParkedOn;
    friend struct rudivir::orlan::SseWakeRelay::State;
  };

  explicit ParkedOn(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), shared_(std::make_shared<Shared>()) {}

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void shutdown() override;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

struct SseWakeRelay::State {
  // A run of a loop's resumes to post there (`home`), a call to post to `executor`, or a
  // function to call here (`run`).
  struct Item {
    std::shared_ptr<ParkedOn::Shared> home;
    boost::asio::any_io_executor executor;
    std::move_only_function<void()> call;
    void (*run)(void*) = nullptr;
    void* arg = nullptr;
  };

  // Whatever was handed over and not yet run when the thread stops runs here, and anything
  // handed over from now on runs on the caller's thread: no call is left behind unrun.
  ~State() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    {
      std::lock_guard lock(start_mu);
      if (word.fetch_or(kStop, std::memory_order_acq_rel) & kAsleep) word.notify_one();
      if (thread.joinable()) thread.join();
    }
    std::vector<Item> left;
    {
      std::lock_guard lock(mu);
      left.swap(items);
    }
    for (Item& item : left) run_item(item);
  }

  // Called with no lock held; `home` has counted the post in its `relayed`.
  void hand(std::shared_ptr<ParkedOn::Shared> home, boost::asio::any_io_executor executor) {
    hand(Item{std::move(home), std::move(executor), nullptr});
  }

  void hand(Item item) {
    if (!started.load(std::memory_order_acquire)) start();
    {
      std::unique_lock lock(mu);
      if (stopping) {
        // The relay is going: its thread may have looked for the last time.
        lock.unlock();
        run_item(item);
        return;
      }
      items.push_back(std::move(item));
    }
    if (word.fetch_or(kPending, std::memory_order_acq_rel) & kAsleep) word.notify_one();
  }

 private:
  void start() {
    std::lock_guard lock(start_mu);
    // Once stopping, the destructor runs what is left; no thread starts that nobody joins.
    if (started.load(std::memory_order_relaxed) || (word.load(std::memory_order_acquire) & kStop)) return;
    thread = std::thread([this] { run(); });
    started.store(true, std::memory_order_release);
  }

  static void run_item(Item& item) {
    if (item.run != nullptr) {
      item.run(item.arg);
      return;
    }
    if (!item.home) {
      boost::asio::post(item.executor, std::move(item.call));
      return;
    }
    item.home->post_run(item.executor);
    item.executor = boost::asio::any_io_executor();
    item.home->relayed.fetch_sub(1, std::memory_order_release);
  }

  void run() {
    core::async::internal::set_current_thread_name("rudivir-ssewake");  // names hold 15 bytes
    // Its short sleeps end on time rather than up to the default slack (50 us) late.
    (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    std::vector<Item> batch;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      const unsigned w = word.load(std::memory_order_acquire);
      if (w & kPending) {
        word.fetch_and(~kPending, std::memory_order_acq_rel);
        {
          std::lock_guard lock(mu);
          batch.swap(items);
        }
        for (Item& item : batch) run_item(item);
        batch.clear();
        last = std::chrono::steady_clock::now();
        continue;
      }
      if (w & kStop) return;
      if (std::chrono::steady_clock::now() - last < kLinger) {
        // A moment's sleep between looks rather than a spin: a wake handed over meanwhile
        // waits that long at most, and the thread takes a small part of a core.
        std::this_thread::sleep_for(kPollGap);
        continue;
      }
      // Quiet for a while: sleeps until the next wake is handed over.
      unsigned idle = 0;
      if (word.compare_exchange_strong(idle, kAsleep, std::memory_order_acq_rel)) {
        word.wait(kAsleep, std::memory_order_acquire);
        word.fetch_and(~kAsleep, std::memory_order_acq_rel);
      }
      last = std::chrono::steady_clock::now();
    }
  }

  // How long the thread keeps looking for the next wake after the latest one, and how long
  // it sleeps between two looks. A steady stream hands one over every few tens of
  // microseconds.
  static constexpr auto kLinger = std::chrono::milliseconds(2);
  static constexpr auto kPollGap = std::chrono::microseconds(20);
  static constexpr unsigned kPending = 1, kAsleep = 2, kStop = 4;
  QueueLock mu;             // taken by a producer per wake and by the thread per batch
  std::vector<Item> items;  // handed over, not yet posted
  bool stopping = false;    // set under `mu` by the destructor: hand() runs items itself
  // What is pending, and whether the thread sleeps or must stop; polled by the spinning
  // thread, so on a line of its own.
  alignas(64) std::atomic<unsigned> word{0};
  alignas(64) std::atomic<bool> started{false};
  std::mutex start_mu;
  std::thread thread;
};

SseWakeRelay::SseWakeRelay() : state_(std::make_unique<State>()) {}
SseWakeRelay::~SseWakeRelay() = default;

void SseWakeRelay::post(boost::asio::any_io_executor executor, std::move_only_function<void()> call) {
  state_->hand(State::Item{nullptr, std::move(executor), std::move(call)});
}

void SseWakeRelay::run_soon(void (*run)(void*), void* arg) {
  state_->hand(State::Item{nullptr, boost::asio::any_io_executor(), nullptr, run, arg});
}

// The frames the producer sent and the writer has not taken, at most `capacity`, held already
// encoded end to end in one buffer: a frame costs no allocation of its own, and the writer
// takes everything queued at once. The writer parks only when nothing is queued and is woken
// once by whatever lands first; a producer parks only while the queue is full and is woken
// once by the frames being taken.
struct SseSink::Queue : std::enable_shared_from_this<SseSink::Queue> {
  explicit Queue(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  mutable QueueLock mu;
  std::string bytes;      // the queued frames, encoded
  // A buffer the writer has sent and given back, for the next batch. Handed over without the
  // lock, so the writer's give-back does not take the lock's line from the producer once more
  // per batch: the writer (the queue has one) touches it only while `spare_ready` is false,
  // the producer (under `mu`) only while it is true.
  std::string spare;
  std::size_t count = 0;  // how many frames `bytes` holds
  // Whether `count` is above 0, and `closed`, readable without the lock: the writer looking
  // for more frames, or for the end, finds none without taking the lock's line from the
  // producer. On a line of their own, which the producer writes only when the queue turns
  // non-empty or closes. Written under `mu`.
  alignas(64) std::atomic<bool> has_frames{false};
  std::atomic<bool> closed_seen{false};
  std::atomic<bool> spare_ready{false};
  // What the next batch is reserved at once: the largest of the latest batches, halved with
  // each smaller one, so a stream whose batches vary in size does not grow its buffer frame
  // by frame.
  alignas(64) std::size_t taken_size = 0;
  bool closed = false;
  // Waiters taken off the queue under `mu` whose wake is still being posted with `mu` let
  // go; a context shutting down waits for these before it goes on (see leave()).
  std::atomic<std::size_t> waking{0};
  std::optional<Waiter> reader;
  std::uint64_t reader_generation = 0;  // which parked wait of the writer is the current one
  std::vector<Waiter> room_waiters;
  // A producer outside coroutines waiting for room (room_or_wait).
  SseSink::RoomWaiter* room_waiter = nullptr;
  // Who posts the writer's wakes, when not the producer's thread (set under `mu`).
  std::shared_ptr<SseWakeRelay> relay;
  // For a route that waits for its producer to say how the stream opens (set before the
  // producer starts); the rest under `mu`. The first decision stands: the producer's (open,
  // refuse, or its end), or the route's own once it stops waiting.
  bool opens_by_producer = false;
  bool opening_decided = false;
  // Decided: the answer sent in the stream's place, or the error that gives it.
  std::optional<std::variant<http::Response, OrlanError>> opening_answer;
  // The route, parked until the decision; woken like the writer, through its loop's resumes.
  std::optional<Waiter> opener;
  ParkedOn::Shared* opener_home = nullptr;
  std::uint64_t opener_generation = 0;
  // The contexts this queue has parked a waiter for (the writer's and the producer's), and
  // whether each has shut down since: nothing parks for one that has.
  struct Home {
    boost::asio::execution_context* context = nullptr;
    bool shut = false;
    std::shared_ptr<ParkedOn::Shared> shared;
  };
  std::vector<Home> homes;
  // The context of the parked writer, where its wake joins the others of that loop; set
  // with `reader`. Homes are never dropped, so it lives as long as the queue.
  ParkedOn::Shared* reader_home = nullptr;

  // Under `mu`: wakes everything parked.
  void wake_all_locked() {
    for (auto& w : room_waiters) std::move(w).wake(Wake::Ready);
    room_waiters.clear();
    if (reader) std::move(*std::exchange(reader, std::nullopt)).wake(Wake::Ready);
  }

  // The producer is done: what is queued is still sent. The wakes are posted with the lock
  // let go, as a producer on another thread closes the queue.
  void close() {
    SseSink::RoomWaiter* waiter = nullptr;
    {
      WakeLater later;
      std::lock_guard lock(mu);
      closed = true;
      closed_seen.store(true, std::memory_order_release);
      if (reader || !room_waiters.empty()) {
        later.home = reader_home;
        later.relay = relay_locked();
        later.reader = std::exchange(reader, std::nullopt);
        later.producers.swap(room_waiters);
        later.q = this;
        waking_started_locked();
      }
      waiter = std::exchange(room_waiter, nullptr);
    }
    if (waiter != nullptr) waiter->on_room(waiter);
    // A producer that ends without saying has opened its stream: the route answers.
    decide_opening(std::nullopt);
  }

  // Decides how the stream opens, unless that is decided already: nothing for opened, else
  // the answer to send in the stream's place. True when this call decided. A parked route is
  // woken as the writer is, through its loop's resumes and the relay when there is one: a
  // post to a loop asleep costs the producer's thread a system call, and the frames queued
  // meanwhile leave with the head.
  bool decide_opening(std::optional<std::variant<http::Response, OrlanError>> answer) {
    WakeLater later;
    std::lock_guard lock(mu);
    if (!opens_by_producer || opening_decided) return false;
    opening_decided = true;
    opening_answer = std::move(answer);
    if (opener) {
      later.opener = std::exchange(opener, std::nullopt);
      later.opener_home = opener_home;
      later.relay = relay_locked();
      later.q = this;
      waking_started_locked();
    }
    return true;
  }

  bool opening_settled() const {
    std::lock_guard lock(mu);
    return opening_decided;
  }

  // Parks the route until the opening is decided; resumes at once when it is. The route's
  // cancellation (a hard cancel of its connection) resumes it too.
  template <typename Handler>
  void park_opener(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    Waiter waiter = make_waiter(std::forward<Handler>(handler));
    if (slot.is_connected()) {
      waiter.resume = [inner = std::move(waiter.resume), slot](Wake why) mutable {
        slot.clear();
        inner(why);
      };
    }
    std::unique_lock lock(mu);
    if (opening_decided) {
      std::move(waiter).wake(Wake::Ready);
      return;
    }
    if (!may_park_locked(lock, waiter.context())) {
      std::move(waiter).wake(Wake::Cancelled);
      return;
    }
    if (opening_decided) {  // the lock was let go on a first park
      std::move(waiter).wake(Wake::Ready);
      return;
    }
    const std::uint64_t generation = ++opener_generation;
    if (slot.is_connected()) {
      slot.assign([self = shared_from_this(), generation](boost::asio::cancellation_type) {
        std::lock_guard lock(self->mu);
        if (self->opener && self->opener_generation == generation) {
          std::move(*std::exchange(self->opener, std::nullopt)).wake(Wake::Cancelled);
        }
      });
    }
    opener_home = home_of_locked(waiter.context());
    opener = std::move(waiter);
  }

  // The client is gone: refuse further frames and drop those still queued, so a producer
  // waiting for room wakes and learns it.
  void abandon() {
    std::string dropped;
    SseSink::RoomWaiter* waiter = nullptr;
    {
      std::lock_guard lock(mu);
      closed = true;
      closed_seen.store(true, std::memory_order_release);
      dropped.swap(bytes);
      count = 0;
      has_frames.store(false, std::memory_order_relaxed);
      wake_all_locked();
      waiter = std::exchange(room_waiter, nullptr);
    }
    if (waiter != nullptr) waiter->on_room(waiter);
  }

  SseWakeRelay::State* relay_locked() const { return relay ? &relay->state() : nullptr; }

  // Under `mu`: counts a wake that is posted once `mu` is let go (by a WakeLater).
  void waking_started_locked() { waking.fetch_add(1, std::memory_order_relaxed); }

  // Posts the wakes taken off the queue when it goes, with the queue's lock let go: the
  // other side, resuming, takes that lock at once and would otherwise wait for the post.
  struct WakeLater {
    Queue* q = nullptr;
    std::optional<Waiter> reader;
    ParkedOn::Shared* home = nullptr;  // the reader's context
    SseWakeRelay::State* relay = nullptr;
    std::vector<Waiter> producers;
    std::optional<Waiter> opener;
    ParkedOn::Shared* opener_home = nullptr;
    WakeLater() = default;
    WakeLater(const WakeLater&) = delete;
    WakeLater& operator=(const WakeLater&) = delete;
    ~WakeLater() {
      if (q == nullptr) return;
      if (reader) {
        if (home != nullptr) {
          home->resume(std::move(*reader), relay);
        } else {
          std::move(*reader).wake(Wake::Ready);
        }
      }
      for (auto& w : producers) std::move(w).wake(Wake::Ready);
      if (opener) {
        if (opener_home != nullptr) {
          opener_home->resume(std::move(*opener), relay);
        } else {
          std::move(*opener).wake(Wake::Ready);
        }
      }
      q->waking.fetch_sub(1, std::memory_order_release);
    }
  };

  // Appends one frame, written by `encode`, when there is room and the queue is open, waking
  // the writer if it is parked; the room left after it, or nothing (nothing written).
  template <typename Encode>
  std::optional<std::size_t> push(Encode&& encode) {
    std::unique_lock lock(mu);
    if (closed || count >= capacity) return std::nullopt;
    if (bytes.empty() && bytes.capacity() < taken_size) {
      if (spare_ready.load(std::memory_order_acquire)) {
        if (spare.capacity() > bytes.capacity()) bytes.swap(spare);
        spare_ready.store(false, std::memory_order_release);  // the writer's again
      }
      if (bytes.capacity() < taken_size) bytes.reserve(taken_size);
    }
    const std::size_t before = bytes.size();
    try {
      encode(bytes);
    } catch (...) {
      bytes.resize(before);  // no half frame is left for the writer
      throw;
    }
    if (count++ == 0) has_frames.store(true, std::memory_order_relaxed);
    // The next frame most likely goes right behind this one, into lines the writer last read
    // when it sent an earlier batch from this buffer: they are asked for now, while the
    // producer makes that frame, rather than waited for when it writes them.
    const std::size_t ahead = std::min(bytes.size() - before, bytes.capacity() - bytes.size());
    for (std::size_t at = 0; at < ahead; at += 64) prefetch_for_write(bytes.data() + bytes.size() + at);
    const std::size_t room = capacity - count;
    // Most frames find the writer busy: only a parked one costs a wake, built here alone.
    if (reader) wake_reader(lock);
    return room;
  }

  // Under `lock` of `mu`, with the writer parked: lets the lock go and wakes the writer.
  void wake_reader(std::unique_lock<QueueLock>& lock) {
    WakeLater later;
    later.reader = std::exchange(reader, std::nullopt);
    later.home = reader_home;
    later.relay = relay_locked();
    later.q = this;
    waking_started_locked();
    lock.unlock();
  }

  // Every queued frame, encoded, waking a producer that waits for room. The next frames go
  // into the buffer the writer gave back (give_back), so batches cost no allocation once warm.
  std::optional<std::string> take() {
    // Seen empty without the lock: a frame pushed meanwhile is found by the writer's next
    // look, which parks under the lock.
    if (!has_frames.load(std::memory_order_relaxed)) return std::nullopt;
    SseSink::RoomWaiter* waiter = nullptr;
    std::optional<std::string> out;
    {
      WakeLater later;
      std::lock_guard lock(mu);
      if (count == 0) return std::nullopt;
      out.emplace(std::move(bytes));
      bytes = std::string();
      count = 0;
      has_frames.store(false, std::memory_order_relaxed);
      taken_size = std::max(out->size(), taken_size / 2);
      if (!room_waiters.empty()) {
        later.producers.swap(room_waiters);
        later.q = this;
        waking_started_locked();
      }
      waiter = std::exchange(room_waiter, nullptr);
    }
    if (waiter != nullptr) waiter->on_room(waiter);
    return out;
  }

  std::optional<std::size_t> room_or_wait(SseSink::RoomWaiter& waiter) {
    std::lock_guard lock(mu);
    if (closed) return std::nullopt;
    if (count < capacity) return capacity - count;
    room_waiter = &waiter;
    return 0;
  }

  // A batch the writer has sent: its buffer is kept for a later batch when none is. Called by
  // the writer only; what is not kept is left in `sent` for the caller to free.
  void give_back(std::string&& sent) {
    if (closed_seen.load(std::memory_order_acquire) || spare_ready.load(std::memory_order_acquire)) return;
    if (sent.capacity() <= spare.capacity()) return;
    sent.clear();
    spare.swap(sent);
    spare_ready.store(true, std::memory_order_release);
  }

  // Under `mu`: whether a waiter of `context` may park here; registers the queue with the
  // context on its first park. False once the context has shut down.
  bool may_park_locked(std::unique_lock<QueueLock>& lock, boost::asio::execution_context* context) {
    for (const Home& h : homes)
      if (h.context == context) return !h.shut;
    // The service is looked up without the queue's lock: its shutdown takes that lock.
    lock.unlock();
    std::shared_ptr<ParkedOn::Shared> shared = boost::asio::use_service<ParkedOn>(*context).shared();
    bool shut;
    {
      std::lock_guard registry(shared->mu);
      shut = shared->shut;
      if (!shut) {
        // Queues that have gone are swept now and then, so the list stays as long as the
        // number of open streams.
        if (shared->queues.size() >= 64 && shared->queues.size() == shared->queues.capacity()) {
          std::erase_if(shared->queues, [](const std::weak_ptr<SseSink::Queue>& q) { return q.expired(); });
        }
        shared->queues.push_back(weak_from_this());
      }
    }
    lock.lock();
    for (const Home& h : homes)
      if (h.context == context) return !h.shut;
    homes.push_back(Home{context, shut, std::move(shared)});
    return !shut;
  }

  // Under `mu`: the shared state of a context a waiter has parked for.
  ParkedOn::Shared* home_of_locked(boost::asio::execution_context* context) const {
    for (const Home& h : homes)
      if (h.context == context) return h.shared.get();
    return nullptr;
  }

  // The context is shutting down: its waiters leave the queue (the caller destroys them
  // once no lock is held), and none parks for it again.
  void leave(boost::asio::execution_context* context, std::vector<Waiter>& out) {
    {
      std::lock_guard lock(mu);
      for (Home& h : homes)
        if (h.context == context) h.shut = true;
      if (reader && reader->context() == context) out.push_back(std::move(*std::exchange(reader, std::nullopt)));
      if (opener && opener->context() == context) out.push_back(std::move(*std::exchange(opener, std::nullopt)));
      std::vector<Waiter> kept;
      for (Waiter& w : room_waiters) (w.context() == context ? out : kept).push_back(std::move(w));
      room_waiters = std::move(kept);
    }
    // A wake taken off the queue before is still being posted, perhaps to this context:
    // the post lands before the context goes on shutting down (a few instructions away).
    while (waking.load(std::memory_order_acquire) != 0) core::spin_pause();
  }

  // Parks the writer until a frame lands or the queue closes; resumes at once when either
  // holds already. The writer's cancellation (a hard cancel of its connection) resumes it too.
  template <typename Handler>
  void park_reader(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    Waiter waiter = make_waiter(std::forward<Handler>(handler));
    if (slot.is_connected()) {
      // The slot is cleared on the writer's own loop, just before it resumes.
      waiter.resume = [inner = std::move(waiter.resume), slot](Wake why) mutable {
        slot.clear();
        inner(why);
      };
    }
    std::unique_lock lock(mu);
    if (count > 0 || closed) {
      std::move(waiter).wake(Wake::Ready);
      return;
    }
    // A context that has shut down runs nothing again: the post only hands the coroutine to
    // the context's own clean-up.
    if (!may_park_locked(lock, waiter.context())) {
      std::move(waiter).wake(Wake::Cancelled);
      return;
    }
    if (count > 0 || closed) {  // the lock was let go on a first park
      std::move(waiter).wake(Wake::Ready);
      return;
    }
    const std::uint64_t generation = ++reader_generation;
    // Installed before the wait is published, so its clearing on resumption comes after.
    if (slot.is_connected()) {
      slot.assign([self = shared_from_this(), generation](boost::asio::cancellation_type) {
        std::lock_guard lock(self->mu);
        if (self->reader && self->reader_generation == generation) {
          std::move(*std::exchange(self->reader, std::nullopt)).wake(Wake::Cancelled);
        }
      });
    }
    reader_home = home_of_locked(waiter.context());
    reader = std::move(waiter);
  }

  // Wakes the writer when it is parked (the keep-alive is due).
  void time_out_reader() {
    std::lock_guard lock(mu);
    if (reader) std::move(*std::exchange(reader, std::nullopt)).wake(Wake::TimedOut);
  }

  // Parks a producer until a frame is taken or the queue closes; at once when there is room.
  template <typename Handler>
  void park_producer(Handler&& handler) {
    Waiter waiter = make_waiter(std::forward<Handler>(handler));
    std::unique_lock lock(mu);
    if (count < capacity || closed) {
      std::move(waiter).wake(Wake::Ready);
      return;
    }
    if (!may_park_locked(lock, waiter.context())) {
      std::move(waiter).wake(Wake::Cancelled);
      return;
    }
    if (count < capacity || closed) {
      std::move(waiter).wake(Wake::Ready);
      return;
    }
    room_waiters.push_back(std::move(waiter));
  }

  // The producer closed the queue and the writer has taken every frame. Asked by the writer,
  // the one that empties the queue, without the lock: the frames queued before the close are
  // seen with it.
  bool drained() const {
    return closed_seen.load(std::memory_order_acquire) && !has_frames.load(std::memory_order_acquire);
  }

  // Free slots; 0 once closed.
  std::size_t room() const {
    std::lock_guard lock(mu);
    return closed ? 0 : capacity - count;
  }
};

namespace {

void ParkedOn::shutdown() {
  std::vector<std::weak_ptr<SseSink::Queue>> queues;
  {
    std::lock_guard lock(shared_->mu);
    shared_->shut = true;
    queues.swap(shared_->queues);
  }
  std::vector<Waiter> parked;
  for (auto& weak : queues)
    if (auto q = weak.lock()) q->leave(&context(), parked);
  // No wake is on its way any more (leave() waited for those): the writers woken but not
  // yet resumed go the way of the parked ones, as posted handlers would.
  {
    std::lock_guard lock(shared_->resume_mu);
    shared_->resume_shut = true;
    for (Waiter& w : shared_->resumes) parked.push_back(std::move(w));
    shared_->resumes.clear();
  }
  // A post handed to a relay before is made within moments: it lands before the context
  // goes on shutting down, as the relay holds the context's executor until then.
  while (shared_->relayed.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  // Destroyed here, with no lock held: each unwinds its coroutine through this context,
  // whose own shutdown then destroys it.
  parked.clear();
}

void ParkedOn::Shared::resume(Waiter&& waiter, SseWakeRelay::State* relay) {
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(resume_mu);
    if (!resume_shut) {
      if (!std::exchange(resume_posted, true)) executor = waiter.executor;
      resumes.push_back(std::move(waiter));
      resumes_waiting.store(true, std::memory_order_relaxed);
      if (!executor) return;  // the run already posted takes it
      if (relay != nullptr) relayed.fetch_add(1, std::memory_order_relaxed);  // seen by shutdown
    }
  }
  if (!executor) return std::move(waiter).wake(Wake::Ready);
  if (relay != nullptr) return relay->hand(shared_from_this(), std::move(executor));
  post_run(executor);
}

void ParkedOn::Shared::post_run(const boost::asio::any_io_executor& executor) {
  boost::asio::post(executor, [self = shared_from_this(), executor] { self->run_resumes(executor); });
}

void ParkedOn::Shared::run_resumes(const boost::asio::any_io_executor& executor) {
  // The run stays posted while it resumes: a frame landing meanwhile, for a writer of this
  // loop, joins the run rather than waking the loop again. A few rounds at most, so a loop
  // that keeps being handed writers still gets round to its other work.
  constexpr int kRounds = 4;
  // And a while after it last resumed a writer, it stays posted with nothing to do, behind
  // the loop's other work: a steady producer then hands its wakes to a loop that is awake and
  // looks for them, where each post to a sleeping loop costs the producer's thread a system
  // call and a kernel wake-up (the larger part of a small frame's cost). The loop spins that
  // long at most once its streams fall silent.
  constexpr auto kLinger = std::chrono::microseconds(50);
  std::vector<Waiter> batch;
  if (!resumes_waiting.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < linger_until) {
    // Lingering: looked at without the lock the producer takes for each wake.
    post_run(executor);
    return;
  }
  {
    std::lock_guard lock(resume_mu);
    if (resumes.empty()) {
      resume_posted = false;  // the linger is over: the next wake posts anew
      return;
    }
    batch.swap(resumes);
    resumes_waiting.store(false, std::memory_order_relaxed);
  }
  std::size_t next = 0;
  // A resume that throws leaves the others queued, in order, behind a fresh post.
  struct Requeue {
    ParkedOn::Shared& self;
    std::vector<Waiter>& batch;
    std::size_t& next;
    const boost::asio::any_io_executor& executor;
    ~Requeue() {
      if (next >= batch.size()) return;
      {
        std::lock_guard lock(self.resume_mu);
        self.resumes.insert(self.resumes.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(next)),
                            std::make_move_iterator(batch.end()));
        self.resumes_waiting.store(true, std::memory_order_relaxed);
      }
      self.post_run(executor);
    }
  } requeue{*this, batch, next, executor};
  for (int round = 1;; ++round) {
    while (next < batch.size()) {
      Waiter w = std::move(batch[next++]);
      // A writer of another executor on this context (a strand) resumes through its own.
      if (w.executor == executor) {
        w.resume(Wake::Ready);
      } else {
        std::move(w).wake(Wake::Ready);
      }
    }
    batch.clear();
    next = 0;
    std::lock_guard lock(resume_mu);
    if (resumes.empty()) {
      if (resumes.capacity() < batch.capacity()) resumes.swap(batch);  // kept for the next run
      break;  // posted again below, to linger
    }
    batch.swap(resumes);
    resumes_waiting.store(false, std::memory_order_relaxed);
    if (round == kRounds) return;  // posted again by the requeue
  }
  linger_until = std::chrono::steady_clock::now() + kLinger;
  post_run(executor);
}

// The initiation captures a plain pointer and its awaitable is named: the caller holds the
// queue, and no temporary with an owner in it is left inside a co_await expression.
boost::asio::awaitable<void> wait_for_room(SseSink::Queue* q) {
  auto parked = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Wake)>(
      [q](auto handler) { q->park_producer(std::move(handler)); }, boost::asio::use_awaitable);
  (void)co_await std::move(parked);
}

}  // namespace

bool SseSink::try_send(SseFrame& frame) {
  return q_->push([&](std::string& out) { frame.encode_to(out); }).has_value();
}

std::optional<std::size_t> SseSink::try_send_data(std::string_view data) {
  return q_->push([&](std::string& out) { SseFrame::encode_data(out, data); });
}

std::size_t SseSink::room() const { return q_->room(); }

std::optional<std::size_t> SseSink::room_or_wait(RoomWaiter& waiter) { return q_->room_or_wait(waiter); }

boost::asio::awaitable<bool> SseSink::send(SseFrame frame) {
  for (;;) {
    if (try_send(frame)) co_return true;
    if (closed()) co_return false;
    auto room = wait_for_room(q_.get());
    co_await std::move(room);
  }
}

boost::asio::awaitable<std::size_t> SseSink::wait_room() {
  for (;;) {
    {
      std::lock_guard lock(q_->mu);
      if (q_->closed) co_return 0;
      if (q_->count < q_->capacity) co_return q_->capacity - q_->count;
    }
    auto room = wait_for_room(q_.get());
    co_await std::move(room);
  }
}

bool SseSink::closed() const {
  std::lock_guard lock(q_->mu);
  return q_->closed;
}

void SseSink::close() { q_->close(); }

void SseSink::open() { q_->decide_opening(std::nullopt); }

void SseSink::refuse(http::Response answer) {
  q_->decide_opening(std::move(answer));
  q_->close();
}

void SseSink::refuse(OrlanError error) {
  q_->decide_opening(std::move(error));
  q_->close();
}

void SseSink::relay_wakes(std::shared_ptr<SseWakeRelay> relay) {
  std::lock_guard lock(q_->mu);
  q_->relay = std::move(relay);
}

namespace {

constexpr std::string_view kSseTarget = "rudivir_orlan::sse";

// The keep-alive deadline of one stream's writer. Each wait moves the deadline to `keep_alive`
// from its start, but the timer is armed only when none is pending: one that fires early finds
// the later deadline and waits again, so a busy stream arms it about once per interval
// instead of on every wait.
struct KeepAlive {
  explicit KeepAlive(const boost::asio::any_io_executor& loop) : timer(loop) {}
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point due;
  bool pending = false;
  bool stopped = false;

  static void start(const std::shared_ptr<KeepAlive>& self, const std::shared_ptr<SseSink::Queue>& q,
                    std::chrono::steady_clock::time_point due) {
    self->due = due;
    if (!self->pending) arm(self, q, due);
  }

  static void arm(const std::shared_ptr<KeepAlive>& self, const std::shared_ptr<SseSink::Queue>& q,
                  std::chrono::steady_clock::time_point when) {
    self->pending = true;
    self->timer.expires_at(when);
    self->timer.async_wait([self, q](const boost::system::error_code&) {
      self->pending = false;
      if (self->stopped) return;
      if (std::chrono::steady_clock::now() < self->due) {
        // The writer waited again since: its deadline is later.
        arm(self, q, self->due);
        return;
      }
      // Nobody parked means the writer is busy sending; its next wait arms the timer anew.
      q->time_out_reader();
    });
  }
};

class SinkStream final : public http::BodyStream {
 public:
  SinkStream(std::shared_ptr<SseSink::Queue> q, SseContext context, std::string path,
             std::chrono::milliseconds keep_alive)
      : q_(std::move(q)), context_(std::move(context)), path_(std::move(path)), keep_alive_(keep_alive),
        keep_alive_frame_(SseFrame{.comment = "keep-alive"}.encode()) {}
  // Dropped when the producer ended or the client went away: one end event either way.
  ~SinkStream() override {
    if (timer_) {
      timer_->stopped = true;
      timer_->timer.cancel();
    }
    q_->abandon();
    RUDIVIR_LOG(core::LogLevel::Info, kSseTarget, "orlan.sse.stream.end", {"correlation_id", context_.correlation_id},
                {"path", path_});
  }
  // A take hands over every frame queued. A second look before the batch is sent would find
  // at most the frame or two queued since and cost both sides the queue's lines, so the
  // frames that land while a batch goes out are taken after it.
  std::optional<http::BodyFrame> try_next() override {
    if (std::exchange(just_took_, false)) return std::nullopt;
    auto ready = q_->take();
    if (!ready) return std::nullopt;
    just_took_ = true;
    return http::BodyFrame{std::move(*ready), std::nullopt};
  }
  void recycle(std::string&& sent) override {
    just_took_ = false;
    q_->give_back(std::move(sent));
  }
  bool finished() const override { return q_->drained(); }
  boost::asio::awaitable<std::expected<std::optional<http::BodyFrame>, std::string>> next() override {
    // A frame already queued is taken without a timer.
    if (auto ready = try_next()) co_return std::move(ready);
    if (!timer_) {
      auto loop = co_await boost::asio::this_coro::executor;
      timer_ = std::make_shared<KeepAlive>(loop);
    }
    KeepAlive::start(timer_, q_, std::chrono::steady_clock::now() + keep_alive_);
    for (;;) {
      auto parked = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Wake)>(
          [q = q_.get()](auto handler) { q->park_reader(std::move(handler)); }, boost::asio::use_awaitable);
      const Wake why = co_await std::move(parked);
      if (why == Wake::Cancelled) co_return std::optional<http::BodyFrame>();
      if (why == Wake::TimedOut) {
        co_return std::optional<http::BodyFrame>(http::BodyFrame{keep_alive_frame_, std::nullopt});
      }
      if (auto ready = try_next()) co_return std::move(ready);
      if (q_->room() == 0) co_return std::optional<http::BodyFrame>();  // nothing queued: closed
    }
  }

 private:
  std::shared_ptr<SseSink::Queue> q_;
  SseContext context_;
  std::string path_;
  std::chrono::milliseconds keep_alive_;
  std::string keep_alive_frame_;
  std::shared_ptr<KeepAlive> timer_;
  bool just_took_ = false;
};

std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (char c : *v) {
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return std::nullopt;
  }
  return v;
}

constexpr std::string_view kEventsTarget = "rudivir_orlan::events::sse";

class EventStream final : public http::BodyStream {
 public:
  EventStream(Broadcast<OrlanEvent>::Receiver rx, std::optional<std::string> filter,
              std::chrono::milliseconds keep_alive)
      : rx_(std::move(rx)), filter_(std::move(filter)), keep_alive_(keep_alive) {}

  // Events already on the ring, shared rather than copied; a lag is skipped over.
  std::optional<http::BodyFrame> try_next() override {
    for (;;) {
      auto ready = rx_.try_receive_shared();
      if (!ready) {
        if (lagged(ready.error())) continue;
        return std::nullopt;  // empty or closed: next() says which
      }
      if (auto frame = frame_for(**ready)) return frame;
    }
  }

  boost::asio::awaitable<std::expected<std::optional<http::BodyFrame>, std::string>> next() override {
    for (;;) {
      if (auto ready = try_next()) co_return std::move(ready);
      // The keep-alive interval runs from the latest frame sent: each wait starts afresh.
      auto pending = core::async::with_timeout(rx_.receive(), keep_alive_);
      auto waited = co_await std::move(pending);
      if (!waited) {
        if (waited.error().kind() == core::async::AsyncError::Kind::TimedOut) {
          co_return std::optional<http::BodyFrame>(http::BodyFrame{": keep-alive\n\n", std::nullopt});
        }
        co_return std::optional<http::BodyFrame>();
      }
      auto& got = *waited;
      if (!got) {
        if (lagged(got.error())) continue;
        co_return std::optional<http::BodyFrame>();
      }
      if (auto frame = frame_for(*got)) co_return std::move(frame);
    }
  }

 private:
  // A lagged subscriber skips what it missed and goes on; any other error ends the stream.
  static bool lagged(const BroadcastRecvError& error) {
    if (error.kind != BroadcastRecvError::Kind::Lagged) return false;
    RUDIVIR_LOG(core::LogLevel::Debug, kEventsTarget, "SSE subscriber lagged behind, skipping missed events",
                {"missed", error.missed});
    return true;
  }

  // The frame of one event; nothing when the filter drops it or it cannot be written.
  std::optional<http::BodyFrame> frame_for(const OrlanEvent& event) const {
    if (filter_ && event.event_type() != *filter_) return std::nullopt;
    auto json = event.to_json();
    if (!json) {
      RUDIVIR_LOG(core::LogLevel::Warn, kEventsTarget, "failed to serialize OrlanEvent for SSE", {"error", json.error()});
      return std::nullopt;
    }
    // The JSON text holds no line feed, so the frame has exactly one data line; the name
    // loses CR and LF so a custom type cannot start a field of its own.
    SseFrame frame;
    frame.event = std::string(event.event_type());
    frame.data = std::move(*json);
    return http::BodyFrame{frame.encode(), std::nullopt};
  }

  Broadcast<OrlanEvent>::Receiver rx_;
  std::optional<std::string> filter_;
  std::chrono::milliseconds keep_alive_;
};

// The `event_type` of a form-encoded query; other keys are ignored, a second `event_type`
// or an undecodable piece refuses the query.
std::expected<std::optional<std::string>, std::string> event_type_query(std::optional<std::string_view> query) {
  std::optional<std::string> out;
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    auto key = url::form_decode_text(piece.substr(0, eq));
    auto value = url::form_decode_text(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !value) return std::unexpected("Failed to deserialize query string: invalid percent-encoding");
    if (*key != "event_type") continue;
    if (out) return std::unexpected("Failed to deserialize query string: duplicate field `event_type`");
    out = std::move(*value);
  }
  return out;
}

// Runs a producer; its queue closes when it ends, however it ends: also when its coroutine is
// destroyed unfinished (its loop shut down), so the writer never waits for a producer gone.
boost::asio::awaitable<void> closing_at_end(boost::asio::awaitable<void> producing, std::shared_ptr<SseSink::Queue> q) {
  struct CloseAtEnd {
    std::shared_ptr<SseSink::Queue> q;
    ~CloseAtEnd() { q->close(); }
  } at_end{std::move(q)};
  co_await std::move(producing);
}

// How often the routes of a loop waiting for their producers to open their streams are
// looked at: whether the client is still there, and whether the wait is past its bound.
constexpr auto kOpeningLookEvery = std::chrono::milliseconds(250);

// Carried by the 503 of the watch below when it stops a route's wait, for the route to say
// why in its log.
struct OpeningGaveUp {
  bool timed_out = false;
};

http::Response open_unavailable() { return http::Response::json(503, R"({"error":"service unavailable"})"); }

// The routes of one execution context that wait for their producers' opening decisions. One
// timer looks at all of them now and then, so a wait costs no timer of its own: one past its
// bound, or whose client has gone, is decided as a 503, unless its producer decided first.
class OpeningWatch final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  using Clock = std::chrono::steady_clock;

  struct Entry {
    // Settled by the route at the latest when it stops waiting. Held weakly: a stream that has
    // ended frees its buffers now, not at the next look.
    std::weak_ptr<SseSink::Queue> q;
    Clock::time_point deadline;
    // The connection's; looked at only while the opening is not settled, which the
    // connection outlives.
    const http::ClientProbe* probe = nullptr;
  };

  explicit OpeningWatch(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

  void watch(const boost::asio::any_io_executor& executor, Entry entry) {
    std::lock_guard lock(mu_);
    if (shut_) return;
    const Clock::time_point look = std::min(entry.deadline, Clock::now() + kOpeningLookEvery);
    entries_.push_back(std::move(entry));
    if (!timer_) timer_.emplace(executor);
    if (!armed_ || look < armed_for_) arm_locked(look);
  }

 private:
  void arm_locked(Clock::time_point when) {
    armed_ = true;
    armed_for_ = when;
    const std::uint64_t generation = ++generation_;
    timer_->expires_at(when);  // a wait armed before ends as cancelled and is ignored
    timer_->async_wait([this, generation](const boost::system::error_code& ec) {
      if (!ec) look(generation);
    });
  }

  void look(std::uint64_t generation) {
    std::vector<std::pair<std::shared_ptr<SseSink::Queue>, bool>> due;  // and whether past its bound
    {
      std::lock_guard lock(mu_);
      if (shut_ || generation != generation_) return;
      armed_ = false;
      const auto now = Clock::now();
      Clock::time_point next = now + kOpeningLookEvery;
      std::erase_if(entries_, [&](Entry& e) {
        std::shared_ptr<SseSink::Queue> q = e.q.lock();
        if (!q || q->opening_settled()) return true;
        if (now >= e.deadline) {
          due.emplace_back(std::move(q), true);
          return true;
        }
        if (e.probe != nullptr && e.probe->client_gone()) {
          due.emplace_back(std::move(q), false);
          return true;
        }
        next = std::min(next, e.deadline);
        return false;
      });
      if (!entries_.empty()) arm_locked(next);
    }
    for (auto& [q, timed_out] : due) {
      http::Response answer = open_unavailable();
      answer.extensions.insert(OpeningGaveUp{timed_out});
      (void)q->decide_opening(std::variant<http::Response, OrlanError>(std::move(answer)));
    }
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    shut_ = true;
    entries_.clear();
    timer_.reset();  // before the timer's own service goes
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armed_for_{};
  std::uint64_t generation_ = 0;
  bool shut_ = false;
};

// Waits for the producer's opening decision: nothing when it opened (or ended without
// saying), the answer to send in its place when it refused, or the watch's 503.
boost::asio::awaitable<std::optional<http::Response>> await_opening(const std::shared_ptr<SseSink::Queue>& q,
                                                                    const http::ClientProbe* probe,
                                                                    std::chrono::milliseconds bound,
                                                                    const SseContext& context,
                                                                    const std::string& route,
                                                                    const std::string& request_id) {
  // However the wait ends, the opening is settled: the watch then drops it without looking
  // at its client, and a producer's later decision is ignored.
  struct SettleAtEnd {
    SseSink::Queue* q;
    ~SettleAtEnd() { (void)q->decide_opening(std::nullopt); }
  } at_end{q.get()};
  if (!q->opening_settled()) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::use_service<OpeningWatch>(boost::asio::query(executor, boost::asio::execution::context))
        .watch(executor, OpeningWatch::Entry{q, OpeningWatch::Clock::now() + bound, probe});
    auto parked = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Wake)>(
        [raw = q.get()](auto handler) { raw->park_opener(std::move(handler)); }, boost::asio::use_awaitable);
    const Wake why = co_await std::move(parked);
    // The connection is being cut, or its loop is going: the answer goes nowhere.
    if (why != Wake::Ready) co_return open_unavailable();
  }
  std::optional<std::variant<http::Response, OrlanError>> decided;
  {
    std::lock_guard lock(q->mu);
    decided = std::move(q->opening_answer);
  }
  if (!decided) co_return std::nullopt;
  // Made here, on the request's own coroutine, as a handler's failure is answered.
  if (const OrlanError* error = std::get_if<OrlanError>(&*decided)) co_return to_response(*error, request_id);
  http::Response answer = std::move(std::get<http::Response>(*decided));
  if (const OpeningGaveUp* gave_up = answer.extensions.get<OpeningGaveUp>()) {
    // Behind the error layer the 503 carries that layer's id: the record names it too.
    const core::LogLevel level = gave_up->timed_out ? core::LogLevel::Warn : core::LogLevel::Info;
    if (core::log_enabled(level)) {
      core::LogField fields[] = {{"correlation_id", context.correlation_id},
                                 {"path", route},
                                 {"timeout_ms", static_cast<std::uint64_t>(bound.count())},
                                 {"request_id", std::string_view(request_id)}};
      std::vector<core::LogField> used;
      for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i == 2 && !gave_up->timed_out) continue;
        if (i == 3 && request_id.empty()) continue;
        used.push_back(fields[i]);
      }
      core::log_event(level, kSseTarget, gave_up->timed_out ? "orlan.sse.open.timeout" : "orlan.sse.open.client_gone",
                      std::span<const core::LogField>(used));
    }
  }
  co_return answer;
}

http::Response event_stream_response(std::shared_ptr<http::BodyStream> stream) {
  http::Response r = http::Response::text(200, "", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.stream = std::move(stream);
  return r;
}

}  // namespace

SseContext sse_context(const http::Headers& headers) {
  SseContext context;
  if (auto id = visible_header(headers, "x-correlation-id")) {
    context.correlation_id = std::string(*id);
  } else if (auto request_id = visible_header(headers, "x-request-id")) {
    context.correlation_id = std::string(*request_id);
  } else if (auto fresh = core::Uuid::new_v4()) {
    context.correlation_id = fresh->hyphenated();
  }
  if (auto last = visible_header(headers, "last-event-id")) context.last_event_id = std::string(*last);
  return context;
}

std::expected<http::Router, std::string> build_sse_route(std::string_view path, SseProducer producer,
                                                         std::size_t capacity, std::chrono::milliseconds keep_alive,
                                                         SseOpen open, std::chrono::milliseconds open_timeout) {
  if (capacity < 1) return std::unexpected("SSE route capacity must be at least 1");
  http::Router r;
  r.get(path, [producer = std::move(producer), capacity, route = std::string(path), keep_alive, open,
               open_timeout](http::Request req) -> boost::asio::awaitable<http::Response> {
    SseContext context = sse_context(req.headers);
    RUDIVIR_LOG(core::LogLevel::Info, kSseTarget, "orlan.sse.connection.open", {"correlation_id", context.correlation_id},
                {"path", route});
    req.extensions.insert(context);
    auto q = std::make_shared<SseSink::Queue>(capacity);
    if (open == SseOpen::ByProducer) {
      q->opens_by_producer = true;
    }
    // The id the error layer answers with, for the ERROR record of a refused opening.
    const std::string request_id(request_id_of(req));
    // The connection's, which outlives this call.
    const http::ClientProbe* probe = q->opens_by_producer ? req.extensions.get<http::ClientProbe>() : nullptr;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, closing_at_end(producer(std::move(req), SseSink(q)), q), [](std::exception_ptr) {});
    if (q->opens_by_producer) {
      // No header goes out before the producer has opened the stream or refused it.
      auto deciding = await_opening(q, probe, open_timeout, context, route, request_id);
      std::optional<http::Response> refused = co_await std::move(deciding);
      if (refused) {
        q->abandon();
        co_return std::move(*refused);
      }
    }
    http::Response response = event_stream_response(std::make_shared<SinkStream>(q, std::move(context), route, keep_alive));
    response.headers.set("x-accel-buffering", "no");
    co_return response;
  });
  return r;
}

http::Router event_stream_router(std::shared_ptr<EventBus> bus, std::chrono::milliseconds keep_alive) {
  http::Router r;
  r.get("/events/stream", [bus, keep_alive](http::Request request) -> boost::asio::awaitable<http::Response> {
    auto filter = event_type_query(request.query());
    if (!filter) co_return http::Response::text(400, std::move(filter.error()));
    co_return event_stream_response(std::make_shared<EventStream>(bus->subscribe(), std::move(*filter), keep_alive));
  });
  return r;
}

}  // namespace rudivir::orlan
