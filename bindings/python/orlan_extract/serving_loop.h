// The request extension that carries the asyncio event loop serving an ASGI request, so that
// a coroutine returned by an extractor handler runs on that loop. Its absence means the
// request has no loop: coroutines then run on a fresh loop of their own.
#pragma once

#include <memory>

#include "toolkit/gil.h"

namespace rudivir::python {

struct ServingLoop {
  std::shared_ptr<PyRef> loop;
};

}  // namespace rudivir::python
