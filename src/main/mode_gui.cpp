#include <cstdio>

#include "main/modes.h"

namespace kv::app {

// Placeholder until this mode's subsystem lands.
int run_gui_mode(const config::AppConfig& /*config*/, bool /*frameless*/) {
  std::fputs("[error] GUI mode is not available in this build\n", stderr);
  return 1;
}

}  // namespace kv::app
