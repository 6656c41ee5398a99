#include "orlan/sse.h"

#include "core/async/channel.h"
#include "core/async/semaphore.h"
#include "core/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace rudivir::orlan {

namespace {

void append_clean(std::string& out, std::string_view text) {
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
}

// One "<prefix><line>\n" per line; lines end at CRLF, CR or LF.
void append_lines(std::string& out, std::string_view prefix, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    out += prefix;
    out.append(text.substr(start, i - start));
    out.push_back('\n');
    if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
}

}  // namespace

std::string SseFrame::encode() const {
  std::string out;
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
  return out;
}

// Each queued frame holds one of `capacity` permits, so the producer waits while the client
// reads slowly. The semaphore is declared first: queued permits go before it.
struct SseSink::Queue {
  using Item = std::pair<SseFrame, core::async::SemaphorePermit>;
  explicit Queue(std::size_t capacity) : slots(capacity), frames(capacity) {}
  core::async::Semaphore slots;
  core::async::Channel<Item> frames;

  // The client is gone: refuse further frames and free the slots of those still queued, so
  // a producer waiting for one wakes and learns it.
  void abandon() {
    frames.close();
    while (frames.try_receive()) {
    }
  }
};

boost::asio::awaitable<bool> SseSink::send(SseFrame frame) {
  if (q_->frames.is_closed()) co_return false;
  auto permit = co_await q_->slots.acquire();
  if (!permit) co_return false;
  auto sent = q_->frames.try_send(Queue::Item(std::move(frame), std::move(*permit)));
  co_return sent.has_value();
}

bool SseSink::closed() const { return q_->frames.is_closed(); }

namespace {

class SinkStream final : public http::BodyStream {
 public:
  explicit SinkStream(std::shared_ptr<SseSink::Queue> q) : q_(std::move(q)) {}
  ~SinkStream() override { q_->abandon(); }
  boost::asio::awaitable<std::expected<std::optional<http::BodyFrame>, std::string>> next() override {
    auto got = co_await q_->frames.receive();
    if (!got) co_return std::optional<http::BodyFrame>();
    co_return std::optional<http::BodyFrame>(http::BodyFrame{got->first.encode(), std::nullopt});
  }

 private:
  std::shared_ptr<SseSink::Queue> q_;
};

class EventStream final : public http::BodyStream {
 public:
  explicit EventStream(std::shared_ptr<EventBus> bus) : bus_(std::move(bus)), rx_(bus_->subscribe()) {}
  boost::asio::awaitable<std::expected<std::optional<http::BodyFrame>, std::string>> next() override {
    for (;;) {
      auto got = co_await rx_.receive();
      if (!got) {
        if (got.error().kind == BroadcastRecvError::Kind::Lagged) {
          RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_orlan::server", "SSE subscriber lagged behind, skipping missed events",
                      {"missed", got.error().missed});
          continue;
        }
        co_return std::optional<http::BodyFrame>();
      }
      auto json = got->to_json();
      if (!json) {
        RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_orlan::server", "failed to serialize OrlanEvent for SSE",
                    {"error", json.error()});
        continue;
      }
      SseFrame frame;
      frame.data = std::move(*json);
      co_return std::optional<http::BodyFrame>(http::BodyFrame{frame.encode(), std::nullopt});
    }
  }

 private:
  std::shared_ptr<EventBus> bus_;
  Broadcast<OrlanEvent>::Receiver rx_;
};

http::Response event_stream_response(std::shared_ptr<http::BodyStream> stream) {
  http::Response r = http::Response::text(200, "", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.stream = std::move(stream);
  return r;
}

}  // namespace

std::expected<http::Router, std::string> build_sse_route(std::string_view path, SseProducer producer,
                                                         std::size_t capacity) {
  if (capacity < 1) return std::unexpected("SSE route capacity must be at least 1");
  http::Router r;
  r.get(path, [producer = std::move(producer), capacity](http::Request req) -> boost::asio::awaitable<http::Response> {
    auto q = std::make_shared<SseSink::Queue>(capacity);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, producer(std::move(req), SseSink(q)), [q](std::exception_ptr) { q->frames.close(); });
    co_return event_stream_response(std::make_shared<SinkStream>(q));
  });
  return r;
}

http::Router event_stream_router(std::shared_ptr<EventBus> bus) {
  http::Router r;
  r.get("/events/stream", [bus](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return event_stream_response(std::make_shared<EventStream>(bus));
  });
  return r;
}

}  // namespace rudivir::orlan
