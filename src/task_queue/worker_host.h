// The host name a worker of the SQL task queue registers.
#pragma once

#include <string>

namespace rudivir::task_queue {

// HOSTNAME when set and valid UTF-8, else HOST under the same condition, else "unknown".
std::string worker_host_name();

}  // namespace rudivir::task_queue
