/*
 * Puts record operations and reads of external sources behind one mutex. A write first passes
 * fabric_write_guard, then timed runs the express call and hands its duration and outcome to the
 * observer; read, list and count go straight to timed. fetch_source checks the reservoir, lets the
 * source's breaker choose between a trial, the last good value and a refusal, then connects the
 * adapter if needed and records the outcome in the breaker. Adapter, breaker and last value of a
 * source live together in sources_, which is touched under the lock.
 */
#include "dudirar_evuvozaz/express/fabric.h"

#include <fmt/format.h>


namespace rudivir::dudirar_evuvozaz {

std::expected<std::unique_ptr<DataFabric>, VuzuvozuError> DataFabric::open(std::string_view database_url,
                                                                           bool auto_migrate,
                                                                           std::chrono::milliseconds slow_threshold) {
  VuzuvozuConfig config;
  config.database_url = std::string(database_url);
  auto engine = Vuzuvozu::connect(std::move(config));
  if (!engine) return std::unexpected(std::move(engine.error()));
  // The express handle is built with its own auto_migrate left at false. The flag stays with the
  // fabric, whose register_model creates the one new table and can mark it poisoned on failure.
  return std::make_unique<DataFabric>(Express(std::move(*engine)), auto_migrate, slow_threshold);
}

DataFabric::DataFabric(Express express, bool auto_migrate, std::chrono::milliseconds slow_threshold)
    : express_(std::move(express)), auto_migrate_(auto_migrate), observer_(slow_threshold) {}

template <typename F>
auto DataFabric::timed(std::string_view operation, std::string_view model, F&& run) {
  // Callers already hold mu_ here, so the measured time leaves out the wait for the lock.
  const auto start = std::chrono::steady_clock::now();
  auto result = std::forward<F>(run)();
  // Success means that the expected holds a value: a read that finds no row still counts as a
  // success.
  observer_.observe_query(operation, model, start, result.has_value());
  return result;
}

std::expected<void, VuzuvozuError> DataFabric::register_model(ModelDefinition model) {
  std::lock_guard lock(mu_);
  Vuzuvozu& engine = express_.engine();
  // A model whose automatic migration failed stays refused: its table is in an unknown state.
  if (engine.is_schema_poisoned(model.name())) return std::unexpected(VuzuvozuError::schema_poisoned(model.name()));
  // The engine takes the model by move, while table creation and the poison mark below still need
  // its definition and name.
  const ModelDefinition copy = model;
  if (auto ok = engine.register_model(std::move(model)); !ok) return ok;
  if (!auto_migrate_) return {};
  auto created = express_.create_table_for_model(copy);
  if (!created) engine.mark_schema_poisoned(copy.name());
  return created;
}

std::expected<void, VuzuvozuError> DataFabric::register_source(std::string name,
                                                               std::unique_ptr<SourceAdapter> adapter) {
  std::lock_guard lock(mu_);
  // Checked up front because emplace on a taken name would keep the old source and drop the new
  // adapter without an error.
  if (sources_.contains(name)) {
    return std::unexpected(VuzuvozuError::config(fmt::format("source adapter already registered: {}", name)));
  }
  Source source{std::move(adapter), {}, std::nullopt};
  // The timeout is copied into the breaker, so a later set_source_reset_timeout leaves this source
  // unchanged.
  source.breaker.recovery_timeout = reset_timeout_;
  sources_.emplace(std::move(name), std::move(source));
  return {};
}

std::vector<std::string> DataFabric::source_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The map is ordered by key, so the names come out sorted, not in order of registration.
  for (const auto& [name, source] : sources_) out.push_back(name);
  return out;
}

std::optional<SourceCircuitBreaker> DataFabric::breaker(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(name);
  if (it == sources_.end()) return std::nullopt;
  return it->second.breaker;
}

// The lock is held through connect and fetch, so a slow source holds up the other locked
// operations, and a half-open breaker gets one trial at a time.
std::expected<core::Value, VuzuvozuError> DataFabric::fetch_source(std::string_view name,
                                                                   std::optional<std::string_view> query) {
  std::lock_guard lock(mu_);
  if (auto ok = express_.check_reservoir(); !ok) return std::unexpected(std::move(ok.error()));
  auto it = sources_.find(name);
  if (it == sources_.end()) {
    return std::unexpected(VuzuvozuError::not_found(fmt::format("source adapter not registered: {}", name)));
  }
  Source& source = it->second;
  SourceCircuitBreaker& b = source.breaker;
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  if (b.state == SourceCircuitState::Open) {
    // With the default 30 s timeout, a source that failed at second 0 is answered from last_good
    // at second 29 and tried again from second 30 on.
    if (b.last_failure && now - *b.last_failure >= b.recovery_timeout) {
      b.state = SourceCircuitState::HalfOpen;
    } else if (source.last_good) {
      return *source.last_good;
    } else {
      return std::unexpected(VuzuvozuError::config(fmt::format(
          "circuit breaker open for source '{}' (failures: {}, state: Open)", name, b.failure_count)));
    }
  }
  // Sources connect lazily; a failed connect counts against the breaker like a failed fetch.
  if (const AdapterState state = source.adapter->state();
      state == AdapterState::Registered || state == AdapterState::Error) {
    if (auto connected = source.adapter->connect(); !connected) {
      // The failure is stamped with the time read before the connect, so the recovery period runs
      // from the start of this call.
      record_source_failure(b, now);
      return std::unexpected(std::move(connected.error()));
    }
  }
  auto fetched = source.adapter->fetch(query);
  if (!fetched) {
    record_source_failure(b, now);
    return std::unexpected(std::move(fetched.error()));
  }
  // One success wipes the failure count and closes the breaker, whether it was closed or half-open
  // before.
  b.failure_count = 0;
  b.state = SourceCircuitState::Closed;
  b.last_success = now;
  // Copied before the return below moves the value out; the other order would store a moved-from
  // value.
  source.last_good = *fetched;
  return std::move(*fetched);
}

std::expected<Record, VuzuvozuError> DataFabric::create(std::string_view model, std::optional<Record> data) {
  std::lock_guard lock(mu_);
  if (auto ok = fabric_write_guard(guard_, {"create", model, data.has_value()}); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Dereferencing data relies on the guard having turned away a missing body just above.
  return timed("create", model, [&] { return express_.create(model, std::move(*data)); });
}

std::expected<std::optional<Record>, VuzuvozuError> DataFabric::read(std::string_view model, const core::Value& id) {
  std::lock_guard lock(mu_);
  return timed("read", model, [&] { return express_.read(model, id); });
}

std::expected<Record, VuzuvozuError> DataFabric::update(std::string_view model, const core::Value& id,
                                                        std::optional<Record> data) {
  std::lock_guard lock(mu_);
  if (auto ok = fabric_write_guard(guard_, {"update", model, data.has_value()}); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return timed("update", model, [&] { return express_.update(model, id, std::move(*data)); });
}

std::expected<bool, VuzuvozuError> DataFabric::remove(std::string_view model, const core::Value& id) {
  std::lock_guard lock(mu_);
  // A delete has no body, so the guard is told false and has to tell this case from an empty
  // create by the operation name.
  if (auto ok = fabric_write_guard(guard_, {"delete", model, false}); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return timed("delete", model, [&] { return express_.delete_by_id(model, id); });
}

std::expected<std::vector<Record>, VuzuvozuError> DataFabric::list(std::string_view model,
                                                                   const ListRequest& request) {
  std::lock_guard lock(mu_);
  return timed("list", model, [&] { return express_.list(model, request); });
}

std::expected<std::int64_t, VuzuvozuError> DataFabric::count(std::string_view model) {
  std::lock_guard lock(mu_);
  return timed("count", model, [&] { return express_.count(model); });
}

// Sets an atomic flag without taking mu_, so it does not wait for a running operation; a write
// already past the guard still completes. Reads do not consult the flag, and the engine's pools
// stay open.
void DataFabric::close() { guard_.closed.store(true); }

std::optional<std::chrono::nanoseconds> DataFabric::last_elapsed(std::string_view operation,
                                                                 std::string_view model) const {
  return observer_.latest(operation, model);
}

}  // namespace rudivir::dudirar_evuvozaz
