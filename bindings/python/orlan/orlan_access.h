// What the areas built on the Orlan application object take from it: the platform under its
// lock, the state object, the dependency-override cell, the call pool and the runtime, and
// the platform itself for an ASGI engine. Every accessor checks that its argument is an
// Orlan and holds a shared borrow of it for the call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "async_bridge.h"
#include "toolkit/gil.h"

namespace rudivir::orlan {
class Orlan;
namespace pipeline {
struct MiddlewareConfig;
}
}

namespace rudivir::python {

struct CallPool;

// The replacements of dependables, keyed by id() of the dependable; shared by the application
// and every extractor handler it registered, so later overrides reach them.
struct DependencyOverrides {
  std::mutex mu;
  std::unordered_map<std::uint64_t, PyRef> map;
};
// The key of a dependable in DependencyOverrides: its id().
inline std::uint64_t dependency_key(pybind11::handle dependable) noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(dependable.ptr()));
}

bool is_orlan(pybind11::handle object);
// How a method holds the object for its call: shared, or alone ("Already borrowed" while any
// other call is in progress).
enum class OrlanAccess { Shared, Exclusive };
// Raises the no-longer-mutable RuntimeError once the platform has been taken.
void with_orlan_platform(pybind11::handle orlan, const std::function<void(orlan::Orlan&)>& body,
                         OrlanAccess access = OrlanAccess::Shared);
// The bound state object, or None.
pybind11::object orlan_state(pybind11::handle orlan);
std::shared_ptr<DependencyOverrides> orlan_dependency_overrides(pybind11::handle orlan);
// The queue that runs Python calls of the application's handlers.
std::shared_ptr<CallPool> orlan_call_pool(pybind11::handle orlan);
GuardedRuntime orlan_runtime(pybind11::handle orlan);
// A new Orlan object around `app`, with its own runtime and call pool, as Orlan() makes one.
pybind11::object new_orlan_object(orlan::Orlan app);
// Replaces the object's pending middleware configuration, which start() applies.
void set_orlan_pending_middleware(pybind11::handle orlan, orlan::pipeline::MiddlewareConfig config);
// Stores the lifespan shutdown callback start() runs after serving (None clears it) and,
// when given, its time bound in seconds.
void set_orlan_lifespan_shutdown(pybind11::handle orlan, pybind11::handle callback,
                                 std::optional<std::uint64_t> timeout_secs);
// Takes the platform out of the object, as start() does, leaving it consumed; an object
// already consumed raises RuntimeError `consumed_message`.
orlan::Orlan take_orlan_platform(pybind11::handle orlan, const char* consumed_message);

}  // namespace rudivir::python
