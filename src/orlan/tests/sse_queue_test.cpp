// The frame queue between an event-stream producer and the writer of its response, driven
// without a server: the route's handler is called and its body stream read directly.
#include "orlan/sse.h"

#include "core/log.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rudivir::orlan {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// Counts the coroutines of a test that are still alive.
struct Live {
  explicit Live(std::atomic<int>& counter) : count(&counter) { ++*count; }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live() { --*count; }
  std::atomic<int>* count;
};

http::Router route_of(SseProducer producer, std::size_t capacity, std::chrono::milliseconds keep_alive = 60s) {
  auto route = build_sse_route("/s", std::move(producer), capacity, keep_alive);
  EXPECT_TRUE(route.has_value());
  return std::move(*route);
}

// Spawns a request of "/s" to `route` on `loop`; its answer lands in `answer`.
void request_on(asio::io_context& loop, const http::Router& route, std::optional<http::Response>& answer) {
  asio::co_spawn(
      loop,
      [&]() -> awaitable<void> {
        http::Request req;
        req.target = "/s";
        auto answering = route.call(std::move(req));
        answer = co_await std::move(answering);
      },
      asio::detached);
}

// Opens a stream of `route` on `loop` and runs what is ready there. (A spawned producer
// counts as the loop's work while it lives, so run() would wait for it.)
std::shared_ptr<http::BodyStream> open_stream(asio::io_context& loop, const http::Router& route) {
  std::optional<http::Response> answer;
  request_on(loop, route, answer);
  loop.restart();
  loop.poll();
  std::shared_ptr<http::BodyStream> stream = answer ? answer->stream : nullptr;
  EXPECT_TRUE(stream);
  return stream;
}

// The frames of a chunk of the stream (several when the writer took them together), each
// with its blank line.
void append_frames(std::vector<std::string>& out, std::string_view chunk) {
  for (std::size_t end; (end = chunk.find("\n\n")) != std::string_view::npos; chunk.remove_prefix(end + 2))
    out.emplace_back(chunk.substr(0, end + 2));
  EXPECT_TRUE(chunk.empty()) << chunk;
}

// Everything the stream holds now, without waiting.
std::vector<std::string> take_ready(http::BodyStream& stream) {
  std::vector<std::string> out;
  while (auto f = stream.try_next()) append_frames(out, f->data);
  return out;
}

std::string frame(int i) { return "data: " + std::to_string(i) + "\n\n"; }

// A sleep that never ends on its own: only the loop's end frees it.
awaitable<void> sleep_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

TEST(SseQueueTest, HoldsExactlyItsCapacity) {
  // A producer that never waits offers frames until one is refused; one that waits for
  // room is told exactly how much there is and is woken once the frames are taken (the
  // writer takes all that are queued at once).
  std::vector<std::size_t> rooms;
  std::string refused;
  auto route = route_of(
      [&](http::Request, SseSink sink) -> awaitable<void> {
        int next = 0;
        for (;;) {
          SseFrame f{.data = std::to_string(next)};
          if (!sink.try_send(f)) {
            refused = f.data;  // left as it was
            break;
          }
          ++next;
        }
        rooms.push_back(sink.room());
        while (next < 10) {
          auto waiting = sink.wait_room();
          std::size_t room = co_await std::move(waiting);
          rooms.push_back(room);
          for (std::size_t i = 0; i < room && next < 10; ++i) {
            SseFrame f{.data = std::to_string(next)};
            EXPECT_TRUE(sink.try_send(f));
            ++next;
          }
        }
      },
      3);
  asio::io_context loop;
  auto stream = open_stream(loop, route);
  EXPECT_EQ(refused, "3");
  auto first = stream->try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, frame(0) + frame(1) + frame(2));
  // The producer is parked: taking the frames frees the room, but it refills only once it ran.
  EXPECT_EQ(take_ready(*stream), std::vector<std::string>{});
  loop.restart();
  loop.poll();
  EXPECT_EQ(take_ready(*stream), (std::vector<std::string>{frame(3), frame(4), frame(5)}));
  loop.restart();
  loop.poll();
  EXPECT_EQ(take_ready(*stream), (std::vector<std::string>{frame(6), frame(7), frame(8)}));
  loop.restart();
  loop.run();  // the producer ends
  EXPECT_EQ(take_ready(*stream), (std::vector<std::string>{frame(9)}));
  EXPECT_EQ(rooms, (std::vector<std::size_t>{0, 3, 3, 3}));
}

TEST(SseQueueTest, ABufferGivenBackHoldsOnlyTheFramesQueuedAfter) {
  // The writer hands each sent batch back; the next batch is written into it, and holds
  // the new frames alone, however long the one before was.
  auto route = route_of(
      [&](http::Request, SseSink sink) -> awaitable<void> {
        for (int i = 0; i < 6; ++i) {
          auto sending = sink.send(SseFrame{.data = std::string(i == 0 ? 200 : 1, static_cast<char>('a' + i))});
          if (!co_await std::move(sending)) co_return;
        }
      },
      2);
  asio::io_context loop;
  auto stream = open_stream(loop, route);
  std::vector<std::string> batches;
  for (int round = 0; round < 4; ++round) {
    auto f = stream->try_next();
    if (!f) break;
    batches.push_back(f->data);
    const char* buffer = f->data.data();
    stream->recycle(std::move(f->data));
    loop.restart();
    loop.poll();
    if (round == 0) {
      auto next = stream->try_next();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->data.data(), buffer);  // the buffer given back, reused
      batches.push_back(next->data);
      stream->recycle(std::move(next->data));
      loop.restart();
      loop.poll();
    }
  }
  EXPECT_EQ(batches, (std::vector<std::string>{"data: " + std::string(200, 'a') + "\n\ndata: b\n\n",
                                               "data: c\n\ndata: d\n\n", "data: e\n\ndata: f\n\n"}));
}

TEST(SseQueueTest, ProducerAndWriterOnTwoThreadsLoseAndReorderNothing) {
  // The producer runs on a loop of its own thread, as the Python producers do, and the
  // writer on another; a small capacity and a keep-alive of a millisecond make both sides
  // park and the timer race the frames. The producer either just ends, or closes its sink
  // from its own thread first, as the Python drain does: then the stream ends while the
  // producer still runs. Either way the writer's wakes are posted by the producer's thread, or
  // by a relay.
  constexpr int kFrames = 20000;
  for (const bool relayed : {false, true}) {
    for (const bool close_first : {false, true}) {
      SCOPED_TRACE(close_first ? "closed by the producer" : "ended by the producer's end");
      SCOPED_TRACE(relayed ? "wakes relayed" : "wakes posted by the producer");
      auto relay = relayed ? std::make_shared<SseWakeRelay>() : nullptr;
      std::atomic<bool> writer_done{false};
      std::atomic<int> live{0};
      asio::io_context producer_loop;
      auto producer_work = asio::make_work_guard(producer_loop);
      std::thread producer_thread([&] { producer_loop.run(); });
      auto body = [&](SseSink sink) -> awaitable<void> {
        Live alive(live);
        if (relay) sink.relay_wakes(relay);
        for (int i = 0; i < kFrames;) {
          if (i % 3 == 0) {
            auto sending = sink.send(SseFrame{.data = std::to_string(i)});
            if (!co_await std::move(sending)) co_return;
            ++i;
            continue;
          }
          auto waiting = sink.wait_room();
          std::size_t room = co_await std::move(waiting);
          if (room == 0) co_return;
          for (std::size_t k = 0; k < room && i < kFrames; ++k, ++i) {
            SseFrame f{.data = std::to_string(i)};
            EXPECT_TRUE(sink.try_send(f));
          }
        }
        if (close_first) {
          sink.close();
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (int waited = 0; waited < 10000 && !writer_done.load(); ++waited) {
            pause.expires_after(1ms);
            auto pausing = pause.async_wait(asio::use_awaitable);
            co_await std::move(pausing);
          }
          EXPECT_TRUE(writer_done.load());
        }
      };
      auto route = route_of(
          [&](http::Request, SseSink sink) -> awaitable<void> {
            auto producing = asio::co_spawn(producer_loop, body(std::move(sink)), asio::use_awaitable);
            co_await std::move(producing);
          },
          4, 1ms);
      asio::io_context writer_loop;
      std::vector<std::string> got;
      bool ended = false;
      asio::co_spawn(
          writer_loop,
          [&]() -> awaitable<void> {
            Live alive(live);
            http::Request req;
            req.target = "/s";
            auto answering = route.call(std::move(req));
            http::Response response = co_await std::move(answering);
            for (;;) {
              auto reading = response.stream->next();
              auto f = co_await std::move(reading);
              if (!f || !*f) {
                ended = f.has_value();
                writer_done.store(true);
                break;
              }
              std::vector<std::string> frames;
              append_frames(frames, (*f)->data);
              for (auto& one : frames)
                if (one != ": keep-alive\n\n") got.push_back(std::move(one));
              // As the server does once a chunk is out: the next batches fill this buffer.
              response.stream->recycle(std::move((*f)->data));
            }
          },
          asio::detached);
      std::thread writer_thread([&] { writer_loop.run(); });
      writer_thread.join();
      producer_work.reset();
      producer_thread.join();
      EXPECT_TRUE(ended);
      ASSERT_EQ(got.size(), std::size_t{kFrames});
      for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], frame(i)) << i;
      EXPECT_EQ(live.load(), 0);
    }
  }
}

TEST(SseQueueTest, ManyWritersOfOneLoopWokenFromAnotherThreadGetTheirOwnFramesInOrder) {
  // The writers of one loop are woken together by whatever lands while the loop is busy:
  // producers on another thread fill many small streams of that loop at once, and each
  // writer still gets exactly its own frames, in order, and its end; also when a relay posts
  // the wakes.
  constexpr int kStreams = 24;
  constexpr int kFrames = 3000;
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "wakes relayed" : "wakes posted by the producer");
    auto relay = relayed ? std::make_shared<SseWakeRelay>() : nullptr;
    std::atomic<int> live{0};
    asio::io_context producer_loop;
    auto producer_work = asio::make_work_guard(producer_loop);
    std::thread producer_thread([&] { producer_loop.run(); });
    auto body = [&](SseSink sink, int stream) -> awaitable<void> {
      Live alive(live);
      if (relay) sink.relay_wakes(relay);
      for (int i = 0; i < kFrames; ++i) {
        auto sending = sink.send(SseFrame{.data = std::to_string(stream) + ":" + std::to_string(i)});
        if (!co_await std::move(sending)) co_return;
      }
    };
    std::atomic<int> opened{0};
    auto route = route_of(
        [&](http::Request, SseSink sink) -> awaitable<void> {
          auto producing = asio::co_spawn(producer_loop, body(std::move(sink), opened++), asio::use_awaitable);
          co_await std::move(producing);
        },
        2);
    asio::io_context writer_loop;
    std::vector<std::vector<std::string>> got(kStreams);
    std::vector<int> tags(kStreams, -1);
    int ended = 0;
    for (int k = 0; k < kStreams; ++k) {
      asio::co_spawn(
          writer_loop,
          [&, k]() -> awaitable<void> {
            Live alive(live);
            http::Request req;
            req.target = "/s";
            auto answering = route.call(std::move(req));
            http::Response response = co_await std::move(answering);
            for (;;) {
              auto reading = response.stream->next();
              auto f = co_await std::move(reading);
              if (!f || !*f) {
                if (f.has_value()) ++ended;
                break;
              }
              append_frames(got[k], (*f)->data);
              response.stream->recycle(std::move((*f)->data));
            }
          },
          asio::detached);
    }
    std::thread writer_thread([&] { writer_loop.run(); });
    writer_thread.join();
    producer_work.reset();
    producer_thread.join();
    EXPECT_EQ(ended, kStreams);
    for (int k = 0; k < kStreams; ++k) {
      ASSERT_EQ(got[k].size(), std::size_t{kFrames}) << k;
      // Which producer fed this writer is known from its first frame.
      const std::string& first = got[k][0];
      const int tag = std::stoi(first.substr(6, first.find(':') - 6));
      for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(got[k][i], "data: " + std::to_string(tag) + ":" + std::to_string(i) + "\n\n") << k << " " << i;
      tags[k] = tag;
    }
    std::sort(tags.begin(), tags.end());
    for (int k = 0; k < kStreams; ++k) EXPECT_EQ(tags[k], k);
    EXPECT_EQ(live.load(), 0);
  }
}

TEST(SseQueueTest, AWriterWokenInABurstOrAfterALongSilenceGetsItsFramesAndItsLoopStillEnds) {
  // A loop that has just resumed writers stays awake a moment for the next wakes: frames
  // that land within that moment, and frames that land after it once the loop sleeps again,
  // each reach the writer, and the loop still runs out of work once its stream has ended.
  const std::vector<std::chrono::microseconds> gaps{0us, 5us, 20us, 200us, 3ms, 0us, 40us, 10ms, 1us, 60us};
  asio::io_context producer_loop;
  auto producer_work = asio::make_work_guard(producer_loop);
  std::thread producer_thread([&] { producer_loop.run(); });
  int sent = 0;
  auto body = [&](SseSink sink) -> awaitable<void> {
    for (auto gap : gaps) {
      std::this_thread::sleep_for(gap);  // the producer's own thread: nothing else waits for it
      for (int i = 0; i < 3; ++i) {
        while (!sink.try_send_data(std::to_string(sent)).has_value()) {
          auto room = sink.wait_room();
          if (co_await std::move(room) == 0) co_return;
        }
        ++sent;
      }
    }
  };
  auto route = route_of(
      [&](http::Request, SseSink sink) -> awaitable<void> {
        auto producing = asio::co_spawn(producer_loop, body(std::move(sink)), asio::use_awaitable);
        co_await std::move(producing);
      },
      4);
  asio::io_context loop;
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(
      loop,
      [&]() -> awaitable<void> {
        http::Request req;
        req.target = "/s";
        auto answering = route.call(std::move(req));
        http::Response response = co_await std::move(answering);
        for (;;) {
          auto reading = response.stream->next();
          auto f = co_await std::move(reading);
          if (!f || !*f) {
            ended = f.has_value();
            break;
          }
          append_frames(got, (*f)->data);
          response.stream->recycle(std::move((*f)->data));
        }
      },
      asio::detached);
  std::atomic<bool> returned{false};
  std::thread writer_thread([&] {
    loop.run();
    returned = true;
  });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned) << "the loop kept running after its stream ended";
  loop.stop();
  writer_thread.join();
  producer_work.reset();
  producer_thread.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sent));
  EXPECT_EQ(sent, static_cast<int>(gaps.size()) * 3);
  for (int i = 0; i < sent; ++i) EXPECT_EQ(got[i], frame(i)) << i;
}

TEST(SseQueueTest, ALoopTornDownWithAWriterWokenButNotResumedFreesItsCoroutine) {
  // A frame lands from another thread for a parked writer whose loop never runs again: the
  // wake is queued for the loop, and the loop's end frees the writer's coroutine unrun. With
  // a relay the wake's post may still be on its way when the loop goes: the loop waits for it.
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "wakes relayed" : "wakes posted by the producer");
    auto relay = relayed ? std::make_shared<SseWakeRelay>() : nullptr;
    std::atomic<int> live{0};
    std::optional<SseSink> sink;
    {
      auto route = route_of(
          [&](http::Request, SseSink given) -> awaitable<void> {
            Live alive(live);
            sink.emplace(std::move(given));
            auto sleeping_on = sleep_forever();
            co_await std::move(sleeping_on);
          },
          2);
      asio::io_context loop;
      bool woke = false;
      asio::co_spawn(
          loop,
          [&]() -> awaitable<void> {
            Live alive(live);
            http::Request req;
            req.target = "/s";
            auto answering = route.call(std::move(req));
            http::Response response = co_await std::move(answering);
            auto reading = response.stream->next();
            (void)co_await std::move(reading);
            woke = true;
          },
          asio::detached);
      loop.run_for(20ms);
      ASSERT_TRUE(sink.has_value());
      EXPECT_EQ(live.load(), 2);
      std::thread([&] {
        if (relay) sink->relay_wakes(relay);
        EXPECT_TRUE(sink->try_send_data("late").has_value());
      }).join();
      EXPECT_FALSE(woke);
    }
    EXPECT_EQ(live.load(), 0);
    EXPECT_TRUE(sink->closed());
  }
}

TEST(SseQueueTest, ARelayPostsEachCallToItsLoopInOrderAndHandsOverWhatIsLeftWhenDropped) {
  // Calls handed over from several threads run on the loop they were posted to, each once
  // and in the order each thread handed them over, whether the relay's thread looks often or
  // sleeps between them; a relay dropped right after a hand-over still posts it. Every third
  // call is a function the relay runs on its own thread, which posts the call itself (as the
  // Python call queue's resumptions do): it keeps its place among the posts.
  constexpr int kThreads = 3;
  constexpr int kCalls = 2000;
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::thread loop_thread([&] { loop.run(); });
  std::vector<std::vector<int>> ran(kThreads);  // touched on the loop only
  struct RunSoon {
    asio::io_context* loop;
    std::vector<int>* ran;
    int i;
    std::thread::id ran_on;
  };
  std::vector<std::vector<RunSoon>> soon(kThreads, std::vector<RunSoon>(kCalls));
  {
    auto relay = std::make_shared<SseWakeRelay>();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          if (i % 3 == 0) {
            soon[t][i] = RunSoon{&loop, &ran[t], i, {}};
            relay->run_soon(
                [](void* arg) {
                  auto* r = static_cast<RunSoon*>(arg);
                  r->ran_on = std::this_thread::get_id();
                  asio::post(*r->loop, [ran = r->ran, i = r->i] { ran->push_back(i); });
                },
                &soon[t][i]);
          } else {
            relay->post(loop.get_executor(), [&ran, t, i] { ran[t].push_back(i); });
          }
          if (i == kCalls / 2) std::this_thread::sleep_for(5ms);  // the relay's thread goes to sleep
        }
      });
    }
    for (auto& t : senders) t.join();
    relay->post(loop.get_executor(), [&ran] { ran[0].push_back(-1); });
  }
  // Each function ran on the relay's one thread, neither a sender's nor the loop's.
  const std::thread::id relay_thread = soon[0][0].ran_on;
  EXPECT_NE(relay_thread, std::thread::id());
  EXPECT_NE(relay_thread, loop_thread.get_id());
  for (const auto& per_thread : soon)
    for (int i = 0; i < kCalls; i += 3) ASSERT_EQ(per_thread[i].ran_on, relay_thread);
  work.reset();
  loop_thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    std::vector<int> expected(kCalls);
    for (int i = 0; i < kCalls; ++i) expected[i] = i;
    if (t == 0) expected.push_back(-1);
    EXPECT_EQ(ran[t], expected);
  }
}

TEST(SseQueueTest, AProducerThatOpensFirstDecidesTheAnswer) {
  // The answer waits for the producer: a refusal is sent in the stream's place; an opened
  // stream, or a producer that ends without saying, gets the event stream.
  enum class Does { Refuses, Opens, EndsSilently };
  for (Does does : {Does::Refuses, Does::Opens, Does::EndsSilently}) {
    SCOPED_TRACE(static_cast<int>(does));
    asio::io_context loop;
    auto route = build_sse_route(
        "/s",
        [does](http::Request, SseSink sink) -> awaitable<void> {
          // Decides later than the route's first look.
          asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
          auto waiting = timer.async_wait(asio::use_awaitable);
          co_await std::move(waiting);
          SseFrame f{.data = "x"};
          EXPECT_TRUE(sink.try_send(f));
          if (does == Does::Refuses) sink.refuse(http::Response::json(500, R"({"code":"X"})"));
          if (does == Does::Opens) sink.open();
        },
        4, 60s, SseOpen::ByProducer);
    ASSERT_TRUE(route.has_value());
    std::optional<http::Response> answer;
    request_on(loop, *route, answer);
    loop.run_for(2s);
    ASSERT_TRUE(answer.has_value());
    if (does == Does::Refuses) {
      EXPECT_EQ(answer->status, 500);
      EXPECT_EQ(answer->body, R"({"code":"X"})");
      EXPECT_FALSE(answer->stream);
      continue;
    }
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(answer->stream);
    EXPECT_EQ(take_ready(*answer->stream), std::vector<std::string>{"data: x\n\n"});
  }
}

TEST(SseQueueTest, AProducerThatDoesNotDecideInTimeOrWhoseClientWentGetsA503) {
  // The route waits for its producer at most its bound, and only while its client is there;
  // its 503 closes the stream, so the producer's late decision and frames go nowhere. A
  // producer slower than one look of the watch still opens its stream.
  struct Probe final : http::ClientProbe {
    bool gone = false;
    bool client_gone() const override { return gone; }
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    bool client_leaves;
    std::uint16_t status;
  } cases[] = {
      {"past its bound", 50ms, false, 503},
      {"client gone", 60s, true, 503},
      {"slow but in time", 60s, false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    auto probe = std::make_shared<Probe>();
    std::optional<bool> late_send;  // whether the producer's frame after its wait was taken
    auto route = build_sse_route(
        "/s",
        [&late_send](http::Request, SseSink sink) -> awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
          auto waiting = timer.async_wait(asio::use_awaitable);
          co_await std::move(waiting);
          SseFrame f{.data = "late"};
          late_send = sink.try_send(f);
          sink.open();
        },
        4, 60s, SseOpen::ByProducer, c.bound);
    ASSERT_TRUE(route.has_value());
    std::optional<http::Response> answer;
    asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
          http::Request req;
          req.target = "/s";
          req.extensions.insert_shared(std::shared_ptr<http::ClientProbe>(probe));
          auto answering = route->call(std::move(req));
          answer = co_await std::move(answering);
        },
        asio::detached);
    if (c.client_leaves) {
      asio::steady_timer leave(loop, 100ms);
      leave.async_wait([&](const boost::system::error_code&) { probe->gone = true; });
      loop.run_for(2s);
    } else {
      loop.run_for(2s);
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    ASSERT_TRUE(late_send.has_value());
    if (c.status == 503) {
      EXPECT_EQ(answer->body, R"({"error":"service unavailable"})");
      EXPECT_FALSE(answer->stream);
      EXPECT_FALSE(*late_send);
    } else {
      EXPECT_TRUE(*late_send);
      ASSERT_TRUE(answer->stream);
      EXPECT_EQ(take_ready(*answer->stream), std::vector<std::string>{"data: late\n\n"});
    }
  }
}

TEST(SseQueueTest, AWaitThatEndsWithA503NamesTheRequestIdItsAnswerCarries) {
  // Behind the error layer the 503 goes out with the layer's id: the warning of each way the
  // route stops waiting names that id, so the client's id is in the log.
  struct Probe final : http::ClientProbe {
    bool gone = false;
    bool client_gone() const override { return gone; }
  };
  for (const bool client_leaves : {false, true}) {
    SCOPED_TRACE(client_leaves ? "client gone" : "past its bound");
    core::ScopedLogCapture cap(core::LogLevel::Info);
    asio::io_context loop;
    auto probe = std::make_shared<Probe>();
    auto route = build_sse_route(
        "/s",
        [](http::Request, SseSink sink) -> awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
          auto waiting = timer.async_wait(asio::use_awaitable);
          co_await std::move(waiting);
          sink.open();
        },
        4, 60s, SseOpen::ByProducer, client_leaves ? 60s : 50ms);
    ASSERT_TRUE(route.has_value());
    std::optional<http::Response> answer;
    asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
          http::Request req;
          req.target = "/s";
          req.extensions.insert_shared(std::shared_ptr<http::ClientProbe>(probe));
          req.extensions.insert(http::RequestId{"rid-7"});
          auto answering = route->call(std::move(req));
          answer = co_await std::move(answering);
        },
        asio::detached);
    asio::steady_timer leave(loop, 100ms);
    if (client_leaves) leave.async_wait([&](const boost::system::error_code&) { probe->gone = true; });
    loop.run_for(2s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503);
    const char* expected = client_leaves ? "orlan.sse.open.client_gone" : "orlan.sse.open.timeout";
    std::vector<std::string> ids;
    for (const auto& e : cap.events())
      if (e.event == expected) ids.push_back(e.field("request_id"));
    EXPECT_EQ(ids, std::vector<std::string>{"rid-7"});
  }
}

TEST(SseQueueTest, RelayRunsWhatIsHandedOverOnceItsThreadHasStopped) {
  // A call handed over after the relay's thread has seen its stop (here from a thread-local
  // clean-up on that thread, which runs as it exits while the relay is destroyed) still
  // runs, so the one waiting on it is resumed.
  struct Flags {
    SseWakeRelay* relay;
    std::atomic<bool> first{false};
    std::atomic<bool> late{false};
  };
  struct HandsOverAtExit {
    Flags* flags = nullptr;
    ~HandsOverAtExit() {
      if (flags == nullptr) return;
      flags->relay->run_soon([](void* arg) { static_cast<Flags*>(arg)->late.store(true); }, flags);
    }
  };
  auto relay = std::make_unique<SseWakeRelay>();
  Flags flags{relay.get()};
  relay->run_soon(
      [](void* arg) {
        thread_local HandsOverAtExit at_exit;
        at_exit.flags = static_cast<Flags*>(arg);
        at_exit.flags->first.store(true);
      },
      &flags);
  for (int i = 0; i < 5000 && !flags.first.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(flags.first.load());
  relay.reset();
  EXPECT_TRUE(flags.late.load());
}

TEST(SseQueueTest, EachSideParkedLearnsTheOtherIsGone) {
  struct Case {
    const char* name;
    bool producer_throws;
  } cases[] = {{"returns", false}, {"throws", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer waits on an empty queue; the producer sends one frame later and ends.
    asio::io_context loop;
    auto route = route_of(
        [&](http::Request, SseSink sink) -> awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
          auto waiting = timer.async_wait(asio::use_awaitable);
          co_await std::move(waiting);
          auto sending = sink.send(SseFrame{.data = "last"});
          EXPECT_TRUE(co_await std::move(sending));
          if (c.producer_throws) throw std::runtime_error("gone");
        },
        2);
    auto stream = open_stream(loop, route);
    std::vector<std::optional<std::string>> got;
    asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
          for (int i = 0; i < 2; ++i) {
            auto reading = stream->next();
            auto f = co_await std::move(reading);
            EXPECT_TRUE(f.has_value());
            got.push_back(f && *f ? std::optional<std::string>((*f)->data) : std::nullopt);
          }
          stream.reset();  // as the server drops a stream that ended, with its keep-alive timer
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"data: last\n\n", std::nullopt}));
  }

  // The producer waits on a full queue; the client goes and its stream with it.
  asio::io_context loop;
  std::optional<bool> sent;
  std::optional<bool> closed;
  auto route = route_of(
      [&](http::Request, SseSink sink) -> awaitable<void> {
        auto first = sink.send(SseFrame{.data = "1"});
        EXPECT_TRUE(co_await std::move(first));
        auto sending = sink.send(SseFrame{.data = "2"});
        sent = co_await std::move(sending);
        closed = sink.closed();
        EXPECT_EQ(sink.room(), 0u);
        SseFrame late{.data = "3"};
        EXPECT_FALSE(sink.try_send(late));
      },
      1);
  auto stream = open_stream(loop, route);
  EXPECT_FALSE(sent.has_value());  // parked
  stream.reset();
  loop.run();
  EXPECT_EQ(sent, false);
  EXPECT_EQ(closed, true);
}

TEST(SseQueueTest, ARoomWaiterIsToldOnceWhenRoomFreesOrTheStreamGoes) {
  // A producer outside coroutines arms a waiter on a full queue; it is told exactly once,
  // by whatever frees it, and learns from its next look whether the stream is still there.
  enum class Release { Taken, ClientGone, ProducerEnded };
  struct Case {
    const char* name;
    Release release;
    std::optional<std::size_t> after;
  } cases[] = {
      {"the writer takes the frames", Release::Taken, 2},
      {"the client goes", Release::ClientGone, std::nullopt},
      {"the producer's coroutine ends", Release::ProducerEnded, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Counted : SseSink::RoomWaiter {
      int told = 0;
    } waiter;
    waiter.on_room = [](SseSink::RoomWaiter* w) { ++static_cast<Counted*>(w)->told; };
    std::optional<SseSink> kept;
    std::vector<std::optional<std::size_t>> rooms;
    asio::io_context loop;
    auto route = route_of(
        [&](http::Request, SseSink sink) -> awaitable<void> {
          rooms.push_back(sink.room_or_wait(waiter));  // room: nothing armed
          EXPECT_TRUE(sink.try_send_data("a").has_value());
          EXPECT_TRUE(sink.try_send_data("b").has_value());
          rooms.push_back(sink.room_or_wait(waiter));  // full: armed
          kept = sink;
          if (c.release != Release::ProducerEnded) co_await sleep_forever();
        },
        2);
    auto stream = open_stream(loop, route);
    EXPECT_EQ(waiter.told, c.release == Release::ProducerEnded ? 1 : 0);
    if (c.release == Release::Taken) {
      EXPECT_EQ(take_ready(*stream), (std::vector<std::string>{"data: a\n\n", "data: b\n\n"}));
      EXPECT_FALSE(stream->finished());
    }
    if (c.release == Release::ProducerEnded) {
      EXPECT_FALSE(stream->finished());  // two frames wait
    }
    if (c.release == Release::ClientGone) stream.reset();
    EXPECT_EQ(waiter.told, 1);
    ASSERT_TRUE(kept);
    rooms.push_back(kept->room_or_wait(waiter));
    EXPECT_EQ(rooms, (std::vector<std::optional<std::size_t>>{2, 0, c.after}));
    if (c.release == Release::ProducerEnded) {
      EXPECT_EQ(take_ready(*stream), (std::vector<std::string>{"data: a\n\n", "data: b\n\n"}));
      EXPECT_TRUE(stream->finished());  // closed and nothing left: the body ends with these
    }
    stream.reset();
    EXPECT_EQ(waiter.told, 1);
  }
}

TEST(SseQueueTest, CancellingTheWriterEndsItsWaitOnly) {
  // A hard cancel of the connection ends the writer's wait at once; the producer learns the
  // client is gone only when the stream is dropped.
  asio::io_context loop;
  std::vector<bool> sent;
  auto route = route_of(
      [&](http::Request, SseSink sink) -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
        for (int i = 0; i < 3; ++i) {
          auto sending = sink.send(SseFrame{.data = std::to_string(i)});
          sent.push_back(co_await std::move(sending));
        }
      },
      2);
  auto stream = open_stream(loop, route);
  asio::cancellation_signal cancel;
  std::optional<std::optional<std::string>> woke;
  asio::co_spawn(
      loop,
      [&]() -> awaitable<void> {
        auto reading = stream->next();
        auto f = co_await std::move(reading);
        EXPECT_TRUE(f.has_value());
        woke = f && *f ? std::optional<std::string>((*f)->data) : std::nullopt;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  loop.poll();
  EXPECT_FALSE(woke.has_value());  // parked
  cancel.emit(asio::cancellation_type::terminal);
  loop.poll();
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(*woke, std::nullopt);
  // The producer fills the queue, which nobody reads, and waits with its third frame.
  loop.run_for(100ms);
  EXPECT_EQ(sent, (std::vector<bool>{true, true}));
  EXPECT_EQ(take_ready(*stream), (std::vector<std::string>{frame(0), frame(1)}));
  stream.reset();
  loop.restart();
  loop.run();
  EXPECT_EQ(sent, (std::vector<bool>{true, true, false}));
}

TEST(SseQueueTest, ALoopTornDownWithParkedStreamsFreesTheirCoroutines) {
  std::atomic<int> live{0};
  {
    // The writer waits for a frame of a producer asleep...
    auto sleeping = route_of(
        [&](http::Request, SseSink) -> awaitable<void> {
          Live alive(live);
          auto sleeping_on = sleep_forever();
          co_await std::move(sleeping_on);
        },
        2);
    // ... and a producer waits for room a writer asleep never frees.
    auto blocked = route_of(
        [&](http::Request, SseSink sink) -> awaitable<void> {
          Live alive(live);
          for (int i = 0;; ++i) {
            auto sending = sink.send(SseFrame{.data = std::to_string(i)});
            if (!co_await std::move(sending)) co_return;
          }
        },
        2);
    asio::io_context loop;
    for (const http::Router* route : {&sleeping, &blocked}) {
      const bool reads = route == &sleeping;
      asio::co_spawn(
          loop,
          [&, route, reads]() -> awaitable<void> {
            Live alive(live);
            http::Request req;
            req.target = "/s";
            auto answering = route->call(std::move(req));
            http::Response response = co_await std::move(answering);
            if (reads) {
              auto reading = response.stream->next();
              (void)co_await std::move(reading);
              ADD_FAILURE() << "the writer woke";
            } else {
              auto sleeping_on = sleep_forever();
          co_await std::move(sleeping_on);
            }
          },
          asio::detached);
    }
    loop.run_for(50ms);
    EXPECT_EQ(live.load(), 4);
  }
  EXPECT_EQ(live.load(), 0);

  // A producer's loop goes while the writer's stays: the producer's coroutine is freed, and
  // the writer gets what was queued, then the end.
  asio::io_context writer_loop;
  std::vector<std::string> got;
  bool ended = false;
  {
    asio::io_context producer_loop;
    auto body = [&](SseSink sink) -> awaitable<void> {
      Live alive(live);
      for (int i = 0;; ++i) {
        auto sending = sink.send(SseFrame{.data = std::to_string(i)});
        if (!co_await std::move(sending)) co_return;
      }
    };
    auto route = route_of(
        [&](http::Request, SseSink sink) -> awaitable<void> {
          Live alive(live);
          auto producing = asio::co_spawn(producer_loop, body(std::move(sink)), asio::use_awaitable);
          co_await std::move(producing);
        },
        2);
    auto stream = open_stream(writer_loop, route);
    producer_loop.poll();  // fills the queue and parks
    EXPECT_EQ(live.load(), 2);
    asio::co_spawn(
        writer_loop,
        [&, stream]() -> awaitable<void> {
          Live alive(live);
          for (;;) {
            auto reading = stream->next();
            auto f = co_await std::move(reading);
            if (!f || !*f) {
              ended = f.has_value();
              co_return;
            }
            append_frames(got, (*f)->data);
          }
        },
        asio::detached);
  }
  writer_loop.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{frame(0), frame(1)}));
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace rudivir::orlan
