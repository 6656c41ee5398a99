// The data fabric's write guard: every write passes it before it reaches the database. A
// write after the fabric was closed is refused, and so is a write with an empty record
// body (deletes excepted); each refusal is counted and logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>

#include "dudirar_evuvozaz/error.h"

namespace rudivir::dudirar_evuvozaz {

struct FabricIntegrityCounters {
  std::atomic<std::uint64_t> null_body_refusals{0};
  std::atomic<std::uint64_t> second_counter{0};  // kept by the fabric itself; the guard leaves it alone
  std::atomic<std::uint64_t> write_after_close_refusals{0};
  std::atomic<bool> closed{false};
};

struct FabricWrite {
  std::string_view operation;
  std::string_view model;
  bool has_body = false;
};

// Config "fabric is closed; cannot perform {op} on {model}" or "fabric integrity: {op} on
// {model} received empty body; refusing to write".
std::expected<void, VuzuvozuError> fabric_write_guard(FabricIntegrityCounters& counters, const FabricWrite& write);

}  // namespace rudivir::dudirar_evuvozaz
