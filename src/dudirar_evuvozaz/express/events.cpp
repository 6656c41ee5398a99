// Write events: built after a write succeeded and handed to a background task, so the
// operation neither waits for the bus nor fails because of it.
#include <fmt/format.h>

#include "core/async/executor_host.h"
#include "core/log.h"
#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/observability.h"
#include "events/event_bus.h"

namespace rudivir::dudirar_evuvozaz::express_detail {

namespace {

boost::asio::awaitable<void> deliver(std::shared_ptr<events::DomainEventBus> bus, events::DomainEvent event) {
  auto published = co_await bus->publish(std::move(event));
  if (!published) {
    RUDIVIR_LOG(core::LogLevel::Warn, kExpressTarget,
                fmt::format("failed to publish vuzuvozu write event: {}", published.error().message()));
  }
}

}  // namespace

void publish_write_event(const Express::State& state, std::string_view model, std::string_view operation,
                         core::ValueMap payload) {
  if (!state.options.event_publisher) return;
  payload.insert("model", core::Value(model));
  payload.insert("operation", core::Value(operation));
  events::DomainEvent event(fmt::format("vuzuvozu.{}.{}", model, operation), std::string(model), "vuzuvozu",
                            core::Value(std::move(payload)));
  core::async::ThreadPoolHost::shared().spawn(deliver(state.options.event_publisher, std::move(event)));
}

std::string record_id_text(const ModelDefinition& model, const core::Value* id) {
  return format_record_id_for_event(model, id);
}

}  // namespace rudivir::dudirar_evuvozaz::express_detail
