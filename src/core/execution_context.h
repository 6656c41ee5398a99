// What a node sees of the run it executes in: the run and node ids, the node's cancellation
// token (a child of the run's), the run's soft time-limit token when it has one, the cycle
// iteration when the node runs inside a cycle group, the run's workflow inputs, the debug
// flag, the node's log span and the runtime's extensions as the run started. The runtime builds one per node execution and keeps it alive
// until the node is done.
//
// CancellationToken here is a light handle over the runtime's token
// (core/async/cancellation_token.h), so this header stays free of Asio: nodes poll
// is_cancelled(); asynchronous nodes that need to await a cancellation take async_token().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/duration.h"
#include "core/extensions.h"
#include "core/shared_text.h"
#include "core/value.h"

namespace rudivir::core {

namespace async {
class CancellationToken;
}

struct LogSpanData;

// Copies share one cancellation state: a node holding a copy sees a cancellation made through
// the run's token. is_cancelled() is one atomic load behind an out-of-line call.
class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();
  // Shares the state of a runtime token.
  explicit CancellationToken(const async::CancellationToken& token);
  CancellationToken(const CancellationToken& other);
  CancellationToken& operator=(const CancellationToken& other);
  ~CancellationToken();

  // Cancels this token and its descendants (cause 1, a request).
  void cancel() const noexcept;
  bool is_cancelled() const noexcept;

  // True when both handles refer to the same state.
  bool shares_state_with(const CancellationToken& other) const noexcept;

  // The runtime token behind this handle (include core/async/cancellation_token.h to use it).
  const async::CancellationToken& async_token() const noexcept;

 private:
  // An async::CancellationToken lives here: one shared pointer.
  alignas(void*) unsigned char storage_[2 * sizeof(void*)];
};

// Where a node stands when it runs inside an iteration of a cycle group.
struct CycleIterationContext {
  // From the start of the group's run to the start of this iteration.
  Duration elapsed;
  // The declaration's name, absent for undeclared cycles.
  std::optional<SharedText> name;
  std::uint32_t group = 0;
  // Zero-based.
  std::uint32_t iteration = 0;
  std::uint32_t cap = 0;
};

// Nodes read the context and never build one; the runtime fills it.
struct ExecutionContext {
  std::string run_id;
  std::string node_id;
  CancellationToken cancellation;
  // Cancelled once the run's soft time limit has passed.
  std::optional<CancellationToken> soft_time_limit;
  std::optional<CycleIterationContext> cycle;
  // The run's workflow inputs; null outside a run.
  std::shared_ptr<const ValueMap> workflow_inputs;
  bool debug = false;
  // The node's log span (core/log.h): events a node logs belong to it. Null when the span's
  // level is disabled or outside a run.
  std::shared_ptr<const LogSpanData> span;
  // The runtime's extension map as the run started, shared by every node of the run (the
  // runtime replaces its map as a whole on change, never edits it). Null outside a run.
  std::shared_ptr<const Extensions> extensions;

  // The extension of type T, or null when there is none or no map.
  template <typename T>
  std::shared_ptr<const T> extension() const {
    return extensions ? extensions->template get<T>() : nullptr;
  }
};

}  // namespace rudivir::core
