/*
 * Holds the runtime's typed values in a map that is replaced as a whole under `services_mu`, not
 * edited in place. A reader gets a shared pointer to the current map and can keep using it after a
 * later change has swapped in another. The builder installs its collected values once the runtime
 * has been created.
 */
#include "runtime/extensions.h"

#include "runtime/internal/run_state.h"
#include "runtime/runtime.h"

namespace rudivir::runtime {

std::shared_ptr<const Extensions> Runtime::extensions() const {
  std::lock_guard lock(shared_->services_mu);
  return shared_->extensions;
}

void Runtime::put_extension(std::type_index type, std::shared_ptr<const void> value) {
  // The lock spans the copy and the swap: two writers copying the same map would otherwise lose
  // one of the changes.
  std::lock_guard lock(shared_->services_mu);
  // Copy on write: runs keep the map they started with.
  auto next = std::make_shared<Extensions>(*shared_->extensions);
  // A null value means removal.
  if (value) {
    next->set_shared(type, std::move(value));
  } else {
    next->erase_type(type);
  }
  shared_->extensions = std::move(next);
}

void Runtime::set_redaction_policy(std::optional<RedactionPolicy> policy) {
  if (policy) {
    set_extension(std::move(*policy));
  } else {
    remove_extension<RedactionPolicy>();
  }
}

RuntimeBuilder Runtime::builder(RuntimeConfig config, std::shared_ptr<const core::NodeRegistry> registry) {
  return RuntimeBuilder(std::move(config), std::move(registry));
}

std::expected<std::shared_ptr<Runtime>, std::string> RuntimeBuilder::build() && {
  auto runtime = Runtime::create(std::move(config_), std::move(registry_));
  if (!runtime) return runtime;
  {
    std::lock_guard lock((*runtime)->shared_->services_mu);
    (*runtime)->shared_->extensions = std::make_shared<const Extensions>(std::move(extensions_));
  }
  return runtime;
}

}  // namespace rudivir::runtime
