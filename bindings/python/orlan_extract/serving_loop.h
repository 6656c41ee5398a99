// The request extension that carries the asyncio event loop serving an ASGI request, so that
// a coroutine returned by an extractor handler runs on that loop. Its absence means the
// request has no loop: coroutines then run on a fresh loop of their own.
//
// An event loop may also route a request itself, up to its handler's Python call, and hand
// only that call to another thread (LoopStage): the loop must never run a handler, which may
// block, but the native work before it (routing, the multipart parse) is cheapest where the
// body was just received.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "toolkit/gil.h"

namespace rudivir::python {

struct ServingLoop {
  std::shared_ptr<PyRef> loop;
};

struct LoopStage {
  // The loop's thread while it runs the request, else none. A handler that runs on this
  // thread leaves its Python call in `python_step` and waits: the step, run by a thread of
  // the dispatch pool, resumes the request there.
  std::atomic<std::thread::id> loop_thread;
  std::move_only_function<void()> python_step;

  bool on_loop() const noexcept { return loop_thread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
};

}  // namespace rudivir::python
