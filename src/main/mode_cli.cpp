#include <cstdio>

#include "main/modes.h"

namespace kv::app {

// Placeholder until this mode's subsystem lands.
int run_cli_mode(const config::AppConfig& /*config*/) {
  std::fputs("[error] --cli mode is not available in this build\n", stderr);
  return 1;
}

}  // namespace kv::app
