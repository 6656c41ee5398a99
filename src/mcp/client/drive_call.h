// drive_call_here: runs one client call (a session operation) to completion on the calling
// thread, as core::async::drive_here does, for a caller that blocks on one call at a time
// (a thread of its own per call in flight).
//
//   auto result = mcp::drive_call_here(session.call_tool("echo", args));
//
// Nothing but the call's own work may run on the loop it drives (one session operation, not
// a group of them): a stdio call then waits for its reply with the thread asleep on a wait of
// its own, woken directly by the thread that reads the reply, instead of through the loop's
// reactor. Time-outs, errors and replies are those of the call driven any other way.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <utility>

#include "core/async/block_on.h"
#include "mcp/transport/internal/lone_call.h"

namespace rudivir::mcp {

// For a caller that drives its one call through a bridge of its own (which drives it here
// on a plain thread, as drive_call_here does): this thread drives that call alone while the
// scope lives.
using DriveAloneScope = internal::LoneCallScope;

template <typename T>
std::expected<T, core::async::AsyncError> drive_call_here(boost::asio::awaitable<T> work) {
  const DriveAloneScope lone;
  return core::async::drive_here(std::move(work));
}

}  // namespace rudivir::mcp
