// A library node whose body waits (child processes, nested node runs, database calls): an
// AsyncNode that holds its own parameter lists. Pulls in Asio's awaitable, so include it
// only where such a node is declared.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "core/async_node.h"
#include "core/node.h"
#include "core/setting_keys.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

class AsyncLibraryNode : public core::AsyncNode, public core::SettingKeys {
 public:
  AsyncLibraryNode(std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs)
      : inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}
  std::span<const core::ParamDef> input_params() const noexcept final { return inputs_; }
  std::span<const core::ParamDef> output_params() const noexcept final { return outputs_; }
  std::span<const std::string_view> setting_keys() const noexcept final { return library_setting_keys(type_name()); }

 private:
  std::vector<core::ParamDef> inputs_;
  std::vector<core::ParamDef> outputs_;
};

}  // namespace rudivir::nodes
