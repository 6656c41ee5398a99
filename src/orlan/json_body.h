// The JSON body extractor: a request body read as one JSON value.
//
//   auto body = json_body(request);
//   if (!body) co_return std::move(body.error());   // 415 or 400, ready to send
//
// The content type must be application/json or a "+json" type (parameters allowed);
// anything else, or none, answers 415. A body that is no JSON text answers 400 with the
// reader's message; arrays and objects nest at most 127 levels.
#pragma once

#include "core/value.h"
#include "orlan/http.h"

#include <expected>

namespace rudivir::orlan::http {

bool is_json_content_type(std::string_view content_type) noexcept;
std::expected<core::Value, Response> json_body(const Request& request);

}  // namespace rudivir::orlan::http
