// Fuzz target for the JSON reader: Values, value maps and records must read or
// fail cleanly, and whatever reads must write and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/json.h"
#include "core/record.h"

namespace {

using namespace rudivir::core;

// A record made up for this target, mixing a string, an optional, a list, a nested value map and a
// narrow signed integer so that their codecs run together.
struct Probe {
  std::string name;
  std::optional<std::uint32_t> limit;
  std::vector<Duration> waits;
  ValueMap config;
  std::int8_t small = 0;
};

}  // namespace

template <>
struct rudivir::core::RecordTraits<Probe> {
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields =
      std::make_tuple(field("name", &Probe::name), field("limit", &Probe::limit), field("waits", &Probe::waits),
                      field("config", &Probe::config), field_default("small", &Probe::small));
};

// Returns 0 for any input; a broken expectation shows as an abort.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = read_json_value(text);
  if (v) {
    // The first written text is the reference, not the input, which may differ in spacing or
    // escapes and still be valid.
    std::string once = to_json(*v);
    auto again = read_json_value(once);
    if (!again || to_json(*again) != once) std::abort();
    // The indented form must read back to a value with the same compact text.
    std::string pretty = to_json_pretty(*v);
    auto from_pretty = read_json_value(pretty);
    if (!from_pretty || to_json(*from_pretty) != once) std::abort();
    Value copy = *v;
    (void)(copy <=> *v);
    (void)v->debug(true);
  } else if (v.error().message.empty() || v.error().line == 0) {
    // A refused text must come with a message and a non-zero line.
    std::abort();
  }

  (void)read_json_value_map(text);

  // The same bytes are also tried as a record, whatever the value reader made of them.
  auto probe = record_from_json<Probe>(text);
  if (probe) {
    std::string once = record_to_json(*probe);
    auto again = record_from_json<Probe>(once);
    if (!again || record_to_json(*again) != once) std::abort();
  }
  return 0;
}
