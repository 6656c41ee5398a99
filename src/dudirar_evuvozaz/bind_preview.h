// How a statement that is shown but not sent reads to a person: its text and one short
// text per bound value (NULL, true, 5, 2.5, 'text', <3 bytes>, [2 items], {3 keys}). Never
// executed or parsed back; quotes inside a text are left as they are.
#pragma once

#include <string>
#include <vector>

#include "core/value.h"

namespace rudivir::dudirar_evuvozaz {

struct PlannedStatement {
  std::string sql;
  std::vector<std::string> params;
};

std::string render_bind_value(const core::Value& value);
PlannedStatement render_bind_preview(std::string sql, std::vector<core::Value> params);

}  // namespace rudivir::dudirar_evuvozaz
