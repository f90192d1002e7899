#include "app/app.h"

#include <cstdio>

namespace tovalo::app {

int Main(int, char**) {
  std::printf("%s v%s\n", kProductName, kVersion);
  return 0;
}

}  // namespace tovalo::app
