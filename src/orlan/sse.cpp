#include "orlan/sse.h"

#include "core/async/channel.h"
#include "core/async/semaphore.h"
#include "core/async/race.h"
#include "core/log.h"
#include "core/uuid.h"
#include "url/url.h"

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

constexpr std::string_view kSseTarget = "rudivir_orlan::sse";

class SinkStream final : public http::BodyStream {
 public:
  SinkStream(std::shared_ptr<SseSink::Queue> q, SseContext context, std::string path,
             std::chrono::milliseconds keep_alive)
      : q_(std::move(q)), context_(std::move(context)), path_(std::move(path)), keep_alive_(keep_alive),
        keep_alive_frame_(SseFrame{.comment = "keep-alive"}.encode()) {}
  // Dropped when the producer ended or the client went away: one end event either way.
  ~SinkStream() override {
    q_->abandon();
    RUDIVIR_LOG(core::LogLevel::Info, kSseTarget, "orlan.sse.stream.end", {"correlation_id", context_.correlation_id},
                {"path", path_});
  }
  std::optional<http::BodyFrame> try_next() override {
    auto ready = q_->frames.try_receive();
    if (!ready) return std::nullopt;
    return http::BodyFrame{ready->first.encode(), std::nullopt};
  }
  boost::asio::awaitable<std::expected<std::optional<http::BodyFrame>, std::string>> next() override {
    // A frame already queued is taken without a timer.
    if (auto ready = try_next()) co_return std::move(ready);
    auto pending = core::async::with_timeout(q_->frames.receive(), keep_alive_);
    auto got = co_await std::move(pending);
    if (!got) {
      if (got.error().kind() == core::async::AsyncError::Kind::TimedOut) {
        co_return std::optional<http::BodyFrame>(http::BodyFrame{keep_alive_frame_, std::nullopt});
      }
      co_return std::optional<http::BodyFrame>();
    }
    co_return std::optional<http::BodyFrame>(http::BodyFrame{got->first.encode(), std::nullopt});
  }

 private:
  std::shared_ptr<SseSink::Queue> q_;
  SseContext context_;
  std::string path_;
  std::chrono::milliseconds keep_alive_;
  std::string keep_alive_frame_;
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
                                                         std::size_t capacity, std::chrono::milliseconds keep_alive) {
  if (capacity < 1) return std::unexpected("SSE route capacity must be at least 1");
  http::Router r;
  r.get(path, [producer = std::move(producer), capacity, route = std::string(path),
               keep_alive](http::Request req) -> boost::asio::awaitable<http::Response> {
    SseContext context = sse_context(req.headers);
    RUDIVIR_LOG(core::LogLevel::Info, kSseTarget, "orlan.sse.connection.open", {"correlation_id", context.correlation_id},
                {"path", route});
    req.extensions.insert(context);
    auto q = std::make_shared<SseSink::Queue>(capacity);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, producer(std::move(req), SseSink(q)), [q](std::exception_ptr) { q->frames.close(); });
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
