// The data fabric: one entry point over an express handle and a table of external data
// sources. Its record operations run one at a time under one lock, are timed into the
// query metrics (with a slow-operation warning) and pass a write guard; sources are read
// through a circuit breaker that answers from the last good value while open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/express/source_adapter.h"
#include "dudirar_evuvozaz/fabric_guard.h"
#include "dudirar_evuvozaz/observability.h"

namespace rudivir::dudirar_evuvozaz {

class DataFabric {
 public:
  static std::expected<std::unique_ptr<DataFabric>, VuzuvozuError> open(
      std::string_view database_url, bool auto_migrate = true,
      std::chrono::milliseconds slow_threshold = std::chrono::milliseconds(1000));
  DataFabric(Express express, bool auto_migrate, std::chrono::milliseconds slow_threshold);

  std::expected<void, VuzuvozuError> register_model(ModelDefinition model);
  // Registers the adapter without any I/O; it connects on its first fetch (and again on a
  // fetch after it ended in Error).
  std::expected<void, VuzuvozuError> register_source(std::string name, std::unique_ptr<SourceAdapter> adapter);
  std::vector<std::string> source_names() const;
  std::expected<core::Value, VuzuvozuError> fetch_source(std::string_view name,
                                                         std::optional<std::string_view> query = std::nullopt);

  std::expected<Record, VuzuvozuError> create(std::string_view model, std::optional<Record> data);
  std::expected<std::optional<Record>, VuzuvozuError> read(std::string_view model, const core::Value& id);
  std::expected<Record, VuzuvozuError> update(std::string_view model, const core::Value& id,
                                              std::optional<Record> data);
  std::expected<bool, VuzuvozuError> remove(std::string_view model, const core::Value& id);
  std::expected<std::vector<Record>, VuzuvozuError> list(std::string_view model, const ListRequest& request = {});
  std::expected<std::int64_t, VuzuvozuError> count(std::string_view model);

  // After close every write is refused by the guard.
  void close();
  std::uint64_t writes_refused_after_close() const noexcept { return guard_.write_after_close_refusals.load(); }
  std::uint64_t writes_refused_empty_body() const noexcept { return guard_.null_body_refusals.load(); }
  Express& express() noexcept { return express_; }
  // The time the last operation of that name on that model took.
  std::optional<std::chrono::nanoseconds> last_elapsed(std::string_view operation, std::string_view model) const;
  // The breaker of a source (for diagnostics); none for an unknown name.
  std::optional<SourceCircuitBreaker> breaker(std::string_view name) const;

  // The breaker's reset timeout for sources registered from now on.
  void set_source_reset_timeout(std::chrono::nanoseconds timeout) { reset_timeout_ = timeout; }
  // The clock the breakers read (tests move time by hand); the steady clock when unset.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  struct Source {
    std::unique_ptr<SourceAdapter> adapter;
    SourceCircuitBreaker breaker;
    std::optional<core::Value> last_good;
  };
  template <typename F>
  auto timed(std::string_view operation, std::string_view model, F&& run);

  Express express_;
  bool auto_migrate_;
  QueryObserver observer_;
  std::chrono::nanoseconds reset_timeout_ = std::chrono::seconds(30);
  Clock clock_;
  FabricIntegrityCounters guard_;
  mutable std::mutex mu_;  // serialises every fabric operation
  std::map<std::string, Source, std::less<>> sources_;
};

}  // namespace rudivir::dudirar_evuvozaz
