#include <cstdio>

#include "main/modes.h"

namespace kv::app {

// Placeholder until this mode's subsystem lands.
int run_keeper_mode() {
  std::fputs("[error] --keeper mode is not available in this build\n", stderr);
  return 1;
}

}  // namespace kv::app
