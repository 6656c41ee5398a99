// Names the calling thread (best effort); shared by the executor host and the blocking pool.
#pragma once

#include <string>

namespace rudivir::core::async::internal {

void set_current_thread_name(const std::string& name);

}  // namespace rudivir::core::async::internal
