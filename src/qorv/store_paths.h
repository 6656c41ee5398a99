// Safe names and paths for file-backed trust stores: plain identifiers only (a refused
// one is never echoed), paths that must stay inside the store's base directory after
// links and dot segments are resolved, and owner-only directories.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "qorv/qorv_error.h"

namespace rudivir::qorv {

// 1 to 255 bytes of ASCII letters, digits, '-' and '_'. StoreError otherwise.
std::expected<void, QorvError> validate_store_id(std::string_view id);

// base / subdir / file with links and dot segments resolved (a missing file resolves
// through its parent); StoreError "path traversal detected: ..." when it leaves base.
// Creates nothing.
std::expected<std::filesystem::path, QorvError> resolve_within(const std::filesystem::path& base,
                                                               const std::filesystem::path& subdir,
                                                               const std::filesystem::path& file);

// Creates the directory and missing parents as 0700 and sets the directory itself to
// exactly 0700.
std::expected<void, QorvError> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace rudivir::qorv
