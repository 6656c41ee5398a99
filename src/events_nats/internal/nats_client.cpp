#include "events_nats/internal/nats_client.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace rudivir::events_nats::internal {

namespace {

constexpr std::size_t kNatsPoolThreads = 4096;
// How long a retired subscription's round trip may take before it waits for the close.
constexpr std::int64_t kRetireFlushMs = 10'000;

// Publishes waiting for their acknowledgement, by message. nats.c hands the ack handler
// the message it was given, and a message's address is unique while it lives (the
// handler destroys it), so the address identifies the publish without any header.
struct AckRegistry {
  std::mutex mu;
  std::unordered_map<const natsMsg*, std::shared_ptr<AckWaiter>> waiting;
};

AckRegistry& ack_registry() {
  // Never destroyed: nats.c threads may deliver acks while the process exits.
  static auto* registry = new AckRegistry();
  return *registry;
}

void complete(const natsMsg* msg, AckOutcome outcome) {
  std::shared_ptr<AckWaiter> waiter;
  {
    auto& registry = ack_registry();
    std::lock_guard lock(registry.mu);
    auto it = registry.waiting.find(msg);
    if (it == registry.waiting.end()) return;
    waiter = std::move(it->second);
    registry.waiting.erase(it);
  }
  // Capacity 1 and one completion per waiter: never full. A waiter that gave up
  // (time-out) simply drops the outcome with its channel.
  (void)waiter->done.try_send(std::move(outcome));
}

void on_publish_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* err, void*) {
  AckOutcome outcome;
  if (ack == nullptr) {
    if (err != nullptr && err->ErrText != nullptr && err->ErrText[0] != '\0') {
      outcome.error = err->ErrText;
    } else {
      outcome.error = natsStatus_GetText(err != nullptr ? err->Err : NATS_ERR);
    }
  }
  complete(msg, std::move(outcome));
  natsMsg_Destroy(msg);
}

std::atomic<std::uint64_t> next_connection_serial{0};

struct OptionsDeleter {
  void operator()(natsOptions* o) const noexcept { natsOptions_Destroy(o); }
};

}  // namespace

core::async::BlockingPool& nats_pool() {
  static auto* pool = new core::async::BlockingPool("rudivir-nats", kNatsPoolThreads);
  return *pool;
}

std::string nats_error_text(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* raw = nats_GetLastError(&last);
  std::string text = natsStatus_GetText(status);
  if (raw == nullptr) return text;
  std::string_view detail(raw);
  // nats.c prefixes its detail with "(file.c:line): ", which tells a user nothing.
  if (detail.starts_with('(')) {
    const std::size_t end = detail.find("): ");
    if (end != std::string_view::npos) detail.remove_prefix(end + 3);
  }
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return text;
}

std::string nats_timeout_text() { return natsStatus_GetText(NATS_TIMEOUT); }

std::expected<std::shared_ptr<NatsConnection>, std::string> NatsConnection::connect(
    const ConnectOptions& options) {
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  if (s != NATS_OK) return std::unexpected(nats_error_text(s));
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw);

  std::vector<std::string> urls;
  urls.reserve(options.servers.size());
  for (const auto& server : options.servers) urls.push_back("nats://" + server);
  std::vector<const char*> url_ptrs;
  for (const auto& url : urls) url_ptrs.push_back(url.c_str());

  s = natsOptions_SetServers(opts.get(), url_ptrs.data(), static_cast<int>(url_ptrs.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), "rudivir-events-nats");
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), options.timeout_ms);
  if (s == NATS_OK && options.secure) s = natsOptions_SetSecure(opts.get(), true);
  if (s == NATS_OK && options.user && options.password) {
    s = natsOptions_SetUserInfo(opts.get(), options.user->c_str(), options.password->c_str());
  }
  if (s != NATS_OK) return std::unexpected(nats_error_text(s));

  std::shared_ptr<NatsConnection> conn(new NatsConnection());
  s = natsConnection_Connect(&conn->nc_, opts.get());
  if (s != NATS_OK) {
    std::string text = nats_error_text(s);
    conn->nc_ = nullptr;
    return std::unexpected(std::move(text));
  }
  const std::int64_t max_payload = natsConnection_GetMaxPayload(conn->nc_);
  conn->max_payload_ = max_payload > 0 ? static_cast<std::uint64_t>(max_payload) : 0;

  jsOptions js_opts;
  jsOptions_Init(&js_opts);
  js_opts.PublishAsync.AckHandler = &on_publish_ack;
  s = natsConnection_JetStream(&conn->js_, conn->nc_, &js_opts);
  if (s != NATS_OK) {
    conn->js_ = nullptr;
    return std::unexpected(nats_error_text(s));
  }
  return conn;
}

NatsConnection::NatsConnection() : serial_(next_connection_serial.fetch_add(1) + 1) {}

NatsConnection::~NatsConnection() {
  natsConnection* nc = nc_;
  jsCtx* js = js_;
  const std::uint64_t owner = serial_;
  // The last holder is gone: nothing adds to the list any more.
  auto teardown = [nc, js, owner, retired = std::move(retired_)] {
    // The context first, as nats.c requires: with the connection gone first, destroying the
    // context frees again what the connection's close has freed (a heap corruption).
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) {
      // The close joins the reader, so the retired subscriptions are freed after it.
      if (!retired.empty()) natsConnection_Close(nc);
      for (natsSubscription* sub : retired) natsSubscription_Destroy(sub);
      natsConnection_Destroy(nc);
    }
    // Publishes whose acknowledgement never came: their waiters are gone or gave up.
    auto& registry = ack_registry();
    std::lock_guard lock(registry.mu);
    std::erase_if(registry.waiting, [owner](const auto& entry) {
      return entry.second->owner == owner;
    });
  };
  if (!nats_pool().submit(teardown)) teardown();
}

std::expected<void, std::string> NatsConnection::lookup_stream(const std::string& name) {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js_, name.c_str(), nullptr, &code);
  if (s != NATS_OK) return std::unexpected(nats_error_text(s));
  jsStreamInfo_Destroy(info);
  return {};
}

std::expected<void, std::string> NatsConnection::ensure_stream(
    const std::string& name, const std::string& subjects,
    std::chrono::steady_clock::time_point deadline) {
  // Each request's own wait is what is left of the caller's bound, so the look-ups and the
  // create together never outlast it.
  jsOptions bounded;
  auto time_left = [&bounded, deadline] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    jsOptions_Init(&bounded);
    bounded.Wait = left.count();
    return true;
  };
  if (!time_left()) return std::unexpected(nats_timeout_text());
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js_, name.c_str(), &bounded, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return {};
  }
  if (s != NATS_NOT_FOUND) return std::unexpected(nats_error_text(s));
  if (!time_left()) return std::unexpected(nats_timeout_text());

  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  const char* subject_list[1] = {subjects.c_str()};
  cfg.Subjects = subject_list;
  cfg.SubjectsLen = 1;
  info = nullptr;
  s = js_AddStream(&info, js_, &cfg, &bounded, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return {};
  }
  std::string text = nats_error_text(s);
  // Another process may have created it between our look-up and our create.
  if (!time_left()) return std::unexpected(std::move(text));
  info = nullptr;
  if (js_GetStreamInfo(&info, js_, name.c_str(), &bounded, &code) == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return {};
  }
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> NatsConnection::ensure_consumer(const std::string& stream,
                                                                 const std::string& durable,
                                                                 const std::string& topic,
                                                                 std::int64_t max_deliver,
                                                                 std::int64_t ack_wait_ns) {
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&info, js_, stream.c_str(), durable.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    jsConsumerInfo_Destroy(info);
    return {};
  }
  if (s != NATS_NOT_FOUND) return std::unexpected(nats_error_text(s));
  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.Durable = durable.c_str();
  cfg.FilterSubject = topic.empty() ? nullptr : topic.c_str();
  cfg.DeliverPolicy = js_DeliverAll;
  cfg.AckPolicy = js_AckExplicit;
  cfg.AckWait = ack_wait_ns;
  cfg.MaxDeliver = max_deliver;
  info = nullptr;
  s = js_AddConsumer(&info, js_, stream.c_str(), &cfg, nullptr, &code);
  if (s != NATS_OK) return std::unexpected(nats_error_text(s));
  jsConsumerInfo_Destroy(info);
  return {};
}

std::expected<std::shared_ptr<AckWaiter>, std::string> NatsConnection::publish_async(
    const std::string& subject, std::string_view payload, std::int64_t ack_wait_ms) {
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, payload.data(),
                                static_cast<int>(payload.size()));
  if (s != NATS_OK) return std::unexpected(nats_error_text(s));
  MsgPtr msg(raw);
  auto waiter = std::make_shared<AckWaiter>();
  waiter->owner = serial_;
  const natsMsg* key = raw;
  {
    // Registered before sending: the acknowledgement may arrive before the call returns.
    auto& registry = ack_registry();
    std::lock_guard lock(registry.mu);
    registry.waiting.insert_or_assign(key, waiter);
  }
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = ack_wait_ms;
  natsMsg* handed = msg.release();
  s = js_PublishMsgAsync(js_, &handed, &opts);
  if (s != NATS_OK) {
    std::string text = nats_error_text(s);
    {
      auto& registry = ack_registry();
      std::lock_guard lock(registry.mu);
      auto it = registry.waiting.find(key);
      if (it != registry.waiting.end() && it->second == waiter) registry.waiting.erase(it);
    }
    natsMsg_Destroy(handed);  // no-op when the client kept it
    return std::unexpected(std::move(text));
  }
  return waiter;
}

void NatsConnection::retire(natsSubscription* sub) noexcept {
  // nats.c's reader looks a subscription up by its id and only later locks it, holding no
  // reference in between: freed in that gap, it is used after it is freed. The reader takes
  // messages in order, so once a round trip sent after the unsubscribe has come back it has
  // left every message it read for this subscription, and can find it no more.
  (void)natsSubscription_Unsubscribe(sub);  // a no-op when already closed
  if (natsConnection_FlushTimeout(nc_, kRetireFlushMs) == NATS_OK) {
    natsSubscription_Destroy(sub);
    return;
  }
  std::lock_guard lock(retired_mu_);
  retired_.push_back(sub);
}

std::expected<std::shared_ptr<PullSubscription>, std::string> PullSubscription::bind(
    const std::shared_ptr<NatsConnection>& connection, const std::string& stream,
    const std::string& durable, const std::string& topic) {
  jsSubOptions opts;
  jsSubOptions_Init(&opts);
  opts.Stream = stream.c_str();
  opts.Consumer = durable.c_str();
  opts.ManualAck = true;
  std::shared_ptr<PullSubscription> sub(new PullSubscription());
  sub->connection_ = connection;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_PullSubscribe(&sub->sub_, connection->jetstream(),
                                  topic.empty() ? nullptr : topic.c_str(), durable.c_str(),
                                  nullptr, &opts, &code);
  if (s != NATS_OK) {
    sub->sub_ = nullptr;
    return std::unexpected(nats_error_text(s));
  }
  return sub;
}

PullSubscription::~PullSubscription() {
  if (sub_ == nullptr) return;
  // Bound to an existing consumer, so unsubscribing leaves it on the broker. That writes to
  // the socket and waits for a round trip, so it runs on the pool; the connection is kept
  // until then.
  natsSubscription* sub = sub_;
  auto teardown = [sub, connection = connection_] { connection->retire(sub); };
  if (!nats_pool().submit(teardown)) connection_->retire(sub);
}

void PullSubscription::close() noexcept {
  if (closed_.exchange(true)) return;
  if (sub_ != nullptr) natsSubscription_Unsubscribe(sub_);
}

PullSubscription::Batch PullSubscription::fetch(int batch, std::int64_t expires_ms) {
  Batch out;
  if (closed_.load()) {
    out.ended = true;
    return out;
  }
  auto take = [&out](natsMsgList& list) {
    out.messages.reserve(static_cast<std::size_t>(list.Count));
    for (int i = 0; i < list.Count; ++i) {
      out.messages.emplace_back(list.Msgs[i]);
      list.Msgs[i] = nullptr;
    }
    natsMsgList_Destroy(&list);
  };
  auto classify = [&out](natsStatus s) {
    if (s == NATS_TIMEOUT || s == NATS_NOT_FOUND) return;  // nothing ready
    if (s == NATS_INVALID_SUBSCRIPTION || s == NATS_CONNECTION_CLOSED) {
      out.ended = true;
      return;
    }
    out.error = nats_error_text(s);
  };

  // nats.c's Fetch asks for what is ready first and otherwise returns as soon as the
  // first message of a long poll arrives, so one event never waits for a batch to fill.
  // (Its request form with idle heartbeats waits for the whole batch or the expiry.)
  natsMsgList list{};
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = natsSubscription_Fetch(&list, sub_, batch, expires_ms, &code);
  if (s == NATS_OK) {
    take(list);
    return out;
  }
  natsMsgList_Destroy(&list);
  classify(s);
  if (closed_.load()) {
    out.error.reset();
    out.ended = true;
  }
  return out;
}

}  // namespace rudivir::events_nats::internal
