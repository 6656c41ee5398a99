#include "nodes/enterprise/batch_processor_node.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/channel.h"
#include "core/async/semaphore.h"
#include "core/async/sleep.h"
#include "core/json.h"
#include "nodes/edge/edge_support.h"
#include "nodes/enterprise/enterprise_support.h"
#include "nodes/library_node.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::enterprise {

namespace {

namespace asio = boost::asio;
using core::NodeError;
using core::Value;
using core::ValueMap;
using PT = core::ParamType::Kind;

std::vector<core::ParamDef> input_list() {
  return {
      make_param("items", core::ParamType::array_of(PT::Any), "Items to process", true),
      make_param("batch_size", PT::Integer, "Number of items per batch (default: 100)"),
      make_param("concurrency", PT::Integer, "Max concurrent batches (default: 4)"),
      make_param("on_error", PT::String, "Error strategy: continue, stop, or retry"),
      make_param("retry_attempts", PT::Integer, "Retry attempts per failed item (default: 3)"),
  };
}

std::vector<core::ParamDef> output_list() {
  return {
      make_param("processed", PT::Integer, "Number of successfully processed items"),
      make_param("failed", PT::Integer, "Number of failed items"),
      make_param("results", core::ParamType::array_of(PT::Any), "Results from processing"),
      make_param("errors", core::ParamType::array_of(PT::Object), "Error details for failed items"),
      make_param("duration_ms", PT::Integer, "Total processing time in milliseconds"),
      make_param("throughput_ops_per_sec", PT::Float, "Items processed per second"),
  };
}

using edge::integer_or;

// A value, or the text of the item's failure.
using Outcome = std::variant<Value, std::string>;

// Every record shares these texts instead of copying them anew.
const core::SharedText& item_key() {
  static const core::SharedText text("item");
  return text;
}
const core::SharedText& status_key() {
  static const core::SharedText text("status");
  return text;
}
// Well below the JSON reader's nesting limit; deeper items take the real round trip.
constexpr std::size_t kPlainDepth = 64;

const core::SharedText& processed_text() {
  static const core::SharedText text("processed");
  return text;
}

// Whether the JSON text of `value` reads back as `value` itself: no bytes (they come back
// as base64 strings), no non-finite float (null), valid UTF-8 throughout (the reader refuses
// anything else), and well within the reader's nesting limit. Integers keep their kind and
// shortest floats read back exactly; maps write and read in the same key order.
bool json_round_trip_keeps(const Value& value, std::size_t depth = 0) {
  switch (value.kind()) {
    case core::ValueKind::Null:
    case core::ValueKind::Bool:
    case core::ValueKind::Integer: return true;
    case core::ValueKind::Float: return std::isfinite(value.float_unchecked());
    case core::ValueKind::String: return utf8::is_valid(value.string_unchecked().view());
    case core::ValueKind::Bytes: return false;
    case core::ValueKind::Array:
      if (depth >= kPlainDepth) return false;
      for (const Value& element : value.array_unchecked())
        if (!json_round_trip_keeps(element, depth + 1)) return false;
      return true;
    case core::ValueKind::Object:
      if (depth >= kPlainDepth) return false;
      for (const auto& [key, element] : value.object_unchecked())
        if (!utf8::is_valid(key.view()) || !json_round_trip_keeps(element, depth + 1)) return false;
      return true;
  }
  return false;
}

// The item is taken from `item` when it succeeds (a success is never processed again).
Outcome process_item(Value& item) {
  if (item.is_null()) return std::string("cannot process null item");
  ValueMap record;
  if (json_round_trip_keeps(item)) {
    // The round trip would hand back an equal value: the item is kept instead of rebuilt.
    record.insert(item_key(), std::move(item));
  } else {
    // The writer's buffer is kept between items of this thread.
    thread_local std::string json;
    json.clear();
    core::write_json(json, item);
    auto round_trip = core::read_json_value(json);
    if (json.capacity() > 64 * 1024) std::string().swap(json);
    if (!round_trip) return "cannot process item: " + round_trip.error().to_string();
    record.insert(item_key(), std::move(*round_trip));
  }
  record.insert(status_key(), Value(processed_text()));
  return Value(std::move(record));
}

asio::awaitable<Outcome> run_item(std::shared_ptr<core::async::Semaphore> semaphore, Value item, bool retry,
                                  std::int64_t retries) {
  auto permit = co_await semaphore->acquire();
  if (!permit) co_return "semaphore error: " + std::string(permit.error().message());
  if (!retry) co_return process_item(item);
  Outcome last;
  for (std::int64_t attempt = 0;; ++attempt) {
    last = process_item(item);
    if (std::holds_alternative<Value>(last) || attempt >= retries) break;
    auto pause = std::chrono::milliseconds(std::int64_t{1} << std::min<std::int64_t>(attempt, 6));
    auto slept = co_await core::async::sleep_for(pause);
    if (!slept) break;
  }
  co_return last;
}

}  // namespace

core::NodeMetadata BatchProcessorNode::metadata() {
  return enterprise_metadata(kTypeName,
                             "Process items in configurable batches with concurrency control and error strategies",
                             input_list(), output_list(), {"enterprise", "batch", "processing", "concurrency"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> BatchProcessorNode::create(ValueMap config) {
  Settings settings;
  settings.batch_size = integer_or(config, "batch_size", settings.batch_size);
  settings.concurrency = integer_or(config, "concurrency", settings.concurrency);
  settings.retry_attempts = integer_or(config, "retry_attempts", settings.retry_attempts);
  if (const Value* on_error = config.get("on_error"); on_error != nullptr && on_error->is_string()) {
    settings.on_error = std::string(*on_error->as_str());
  }
  if (settings.batch_size < 1) {
    return std::unexpected(NodeError::invalid_input("batch_size", "positive integer", std::to_string(settings.batch_size)));
  }
  if (settings.concurrency < 1) {
    return std::unexpected(
        NodeError::invalid_input("concurrency", "positive integer", std::to_string(settings.concurrency)));
  }
  return std::make_unique<BatchProcessorNode>(std::move(settings));
}

BatchProcessorNode::BatchProcessorNode(Settings settings)
    : AsyncLibraryNode(input_list(), output_list()), settings_(std::move(settings)) {}

asio::awaitable<std::expected<ValueMap, NodeError>> BatchProcessorNode::execute_async(const core::ExecutionContext&,
                                                                                       ValueMap inputs) const {
  const Value* items_input = inputs.get("items");
  if (items_input == nullptr) co_return std::unexpected(NodeError::missing_input("items"));
  if (!items_input->is_array()) {
    co_return std::unexpected(NodeError::invalid_input("items", "Array", items_input->debug()));
  }
  // The node owns its inputs: the items are taken, not copied.
  core::ValueArray items = std::move(inputs.remove("items")->array_unchecked());
  const std::int64_t batch_size = std::max<std::int64_t>(integer_or(inputs, "batch_size", settings_.batch_size), 1);
  const std::int64_t permits =
      std::clamp<std::int64_t>(integer_or(inputs, "concurrency", settings_.concurrency), 1, kMaxBatchPermits);
  const Value* on_error_input = inputs.get("on_error");
  const std::string strategy =
      on_error_input != nullptr && on_error_input->is_string() ? std::string(*on_error_input->as_str()) : settings_.on_error;
  const std::int64_t retries = std::max<std::int64_t>(integer_or(inputs, "retry_attempts", settings_.retry_attempts), 0);
  const bool stop_on_failure = strategy == "stop";
  const bool retry = strategy == "retry";

  const auto start = std::chrono::steady_clock::now();
  auto semaphore = std::make_shared<core::async::Semaphore>(static_cast<std::size_t>(permits));
  auto executor = co_await asio::this_coro::executor;

  std::int64_t processed = 0, failed = 0;
  core::ValueArray results, errors;
  auto record_failure = [&](std::string text) {
    ++failed;
    ValueMap entry;
    entry.insert("error", Value(std::move(text)));
    errors.emplace_back(std::move(entry));
  };

  bool stopped = false;
  if (!retry) {
    // Without retries an item never waits: each runs to its end in turn on this strand, as
    // the spawned tasks of a batch would, so none is ever in flight beside another and the
    // outcomes come in item order. A stop leaves the rest of its batch with nothing to record.
    results.reserve(items.size());
    for (std::size_t i = 0; i < items.size() && !stopped; ++i) {
      Outcome outcome = process_item(items[i]);
      if (auto* value = std::get_if<Value>(&outcome)) {
        ++processed;
        results.push_back(std::move(*value));
      } else {
        record_failure(std::move(std::get<std::string>(outcome)));
        stopped = stop_on_failure;
      }
    }
  }
  for (std::size_t first = 0; retry && first < items.size() && !stopped; first += static_cast<std::size_t>(batch_size)) {
    const std::size_t count = std::min(items.size() - first, static_cast<std::size_t>(batch_size));
    // Every task posts its outcome here; the channel outlives the run for tasks a stop lets go.
    using Done = std::pair<std::size_t, Outcome>;
    auto done = std::make_shared<core::async::Channel<Done>>(count);
    for (std::size_t i = 0; i < count; ++i) {
      asio::co_spawn(executor, run_item(semaphore, std::move(items[first + i]), retry, retries),
                     [done, i](std::exception_ptr error, Outcome outcome) {
                       if (error) {
                         std::string what = "unknown failure";
                         try {
                           std::rethrow_exception(error);
                         } catch (const std::exception& e) {
                           what = e.what();
                         } catch (...) {
                         }
                         outcome = "task join error: " + what;
                       }
                       (void)done->try_send(Done{i, std::move(outcome)});
                     });
    }
    std::vector<std::optional<Outcome>> arrived(count);
    for (std::size_t next = 0; next < count && !stopped; ++next) {
      while (!arrived[next]) {
        auto got = co_await done->receive();
        if (!got) co_return std::unexpected(NodeError::cancelled());
        arrived[got->first] = std::move(got->second);
      }
      Outcome& outcome = *arrived[next];
      if (auto* value = std::get_if<Value>(&outcome)) {
        ++processed;
        results.push_back(std::move(*value));
      } else {
        record_failure(std::move(std::get<std::string>(outcome)));
        stopped = stop_on_failure;
      }
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::int64_t duration_ms =
      elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  double throughput = 0.0;
  if (duration_ms >= 1) {
    throughput = static_cast<double>(processed) / (static_cast<double>(duration_ms) / 1000.0);
  } else if (processed > 0) {
    throughput = std::numeric_limits<double>::infinity();
  }

  ValueMap out;
  out.insert("processed", Value(processed));
  out.insert("failed", Value(failed));
  out.insert("results", Value(std::move(results)));
  out.insert("errors", Value(std::move(errors)));
  out.insert("duration_ms", Value(duration_ms));
  out.insert("throughput_ops_per_sec", Value(throughput));
  co_return out;
}

}  // namespace rudivir::nodes::enterprise
