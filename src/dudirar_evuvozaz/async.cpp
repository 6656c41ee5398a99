/*
 * Maps a blocking-pool wait that did not complete to a config error carrying its message.
 */
#include "dudirar_evuvozaz/async.h"

#include <fmt/format.h>

namespace rudivir::dudirar_evuvozaz {

VuzuvozuError async_wait_error(const core::async::AsyncError& error) {
  return VuzuvozuError::config(fmt::format("database call not completed: {}", error.message()));
}

}  // namespace rudivir::dudirar_evuvozaz
