// AdapterId: the identifier of one fine-tuning adapter, a 128-bit UUID. Fresh ids are
// random version-4 UUIDs; the text form is the 36-character lower-case hyphenated one.
// Equality and hashing are over the 16 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/uuid.h"

namespace rudivir::adapter_serving {

class AdapterId {
 public:
  constexpr AdapterId() = default;
  constexpr explicit AdapterId(core::Uuid uuid) : uuid_(uuid) {}

  // A fresh random id. An entropy source that fails ends the process with "could not
  // retrieve random bytes for uuid: {}": no id can be made without one.
  static AdapterId generate();
  // The 32-digit, hyphenated, braced and "urn:uuid:" forms, either case; the fault in the
  // UUID parser's short words ("invalid length: found 0").
  static std::expected<AdapterId, std::string> parse(std::string_view text);

  const core::Uuid& uuid() const noexcept { return uuid_; }
  std::string text() const { return uuid_.hyphenated(); }

  friend constexpr bool operator==(const AdapterId&, const AdapterId&) = default;

 private:
  core::Uuid uuid_;
};

// A random version-4 UUID, ending the process as AdapterId::generate does when the
// entropy source fails.
core::Uuid fresh_uuid();

}  // namespace rudivir::adapter_serving

template <>
struct std::hash<rudivir::adapter_serving::AdapterId> {
  std::size_t operator()(const rudivir::adapter_serving::AdapterId& id) const noexcept {
    return std::hash<rudivir::core::Uuid>()(id.uuid());
  }
};
