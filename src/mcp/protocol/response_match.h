// Whether an inbound message text is the response to the request a client transport is
// waiting for.
#pragma once

#include <string_view>

#include "core/value.h"

namespace rudivir::mcp {

// True when `text` is a JSON object without "method", with "result" or "error", and
// either an "id" equal to `expected_id` as JSON values (same type and value: 1, 1.0 and
// "1" differ; a null id matches a null expected id) or a null/absent id together with an
// "error" member (an error reply the server could not address still ends the wait).
bool is_response_to(std::string_view text, const core::Value& expected_id);

}  // namespace rudivir::mcp
