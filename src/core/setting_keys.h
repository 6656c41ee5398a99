// The configuration keys a node reads as settings when it is created (a delimiter, a size
// limit, ...) rather than as inputs. Configuration is merged into a node's inputs, so the
// runtime's check for unknown inputs on a wired node accepts these keys too. A node type
// with settings implements this beside core::Node.
#pragma once

#include <span>
#include <string_view>

namespace rudivir::core {

class SettingKeys {
 public:
  virtual std::span<const std::string_view> setting_keys() const noexcept = 0;

 protected:
  ~SettingKeys() = default;
};

}  // namespace rudivir::core
