// Entry point of the desktop program.
#include <cstdio>

#ifdef RORO_HAS_DESKTOP
#include "desktop/shell/app.hpp"
#include "platform/memory.hpp"
#endif

// Hands the command line to the desktop program in builds that include it; other builds print the
// version and return 0.
int main(int argc, char **argv) {
#ifdef RORO_HAS_DESKTOP
  roro::platform::limit_allocator_pools();
  return roro::desktop::run(argc, argv);
#else
  (void)argc;
  (void)argv;
  std::printf("Rorozavari %s\n", RORO_VERSION);
  return 0;
#endif
}
