// The smallest program on the engine: prints the engine version.
#include <cstdio>

#include "core/version.h"

int main() {
  auto v = rudivir::core::version();
  std::printf("rudivir %.*s\n", static_cast<int>(v.size()), v.data());
  return 0;
}
