// The crypto library's process-wide state.
#pragma once

namespace rudivir::crypto {

// Sets up the library's global state now, if it is not yet: its teardown at exit is then
// registered, and runs after every exit handler registered from here on.
void load_library();

}  // namespace rudivir::crypto
