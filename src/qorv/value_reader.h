// Reading trust records from a parsed JSON value (a core::JsonText: unique keys in
// byte order, integers kept over the full 64-bit ranges) and from JSON text, with the
// same record tables.
//
// From a value, keys are met in byte order, so the first wrong key in that order is
// the one reported; messages carry no position; an array longer than its record fails
// with "invalid length <n>, expected fewer elements in array". From text, messages end
// " at line L column C".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/record.h"

namespace rudivir::qorv {

template <class T>
std::expected<T, std::string> record_from_value(const core::JsonText& value) {
  core::JsonReader reader(value.text());
  reader.set_from_value();
  T out{};
  if (auto res = core::JsonCodec<T>::read(reader, out); !res) return std::unexpected(std::move(res.error().message));
  return out;
}

// The whole text must be one value; only white space may follow.
template <class T>
std::expected<T, std::string> record_from_text(std::string_view text) {
  auto out = core::record_from_json<T>(text);
  if (!out) return std::unexpected(out.error().to_string());
  return std::move(*out);
}

}  // namespace rudivir::qorv
