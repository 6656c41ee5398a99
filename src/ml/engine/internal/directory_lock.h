// One mutex per store directory, shared by every store of the process opened on
// that directory (keyed by its canonical path), so their read-modify-write
// steps on its files never interleave.
#pragma once

#include <filesystem>
#include <memory>

#include "ml/engine/internal/poison_mutex.h"

namespace rudivir::ml::internal {

// The directory must exist (it is canonicalised); a path that cannot be
// resolved is used as given.
std::shared_ptr<PoisonMutex> directory_mutex(const std::filesystem::path& directory);

}  // namespace rudivir::ml::internal
