#include <cstdio>

#include "main/modes.h"

namespace kv::app {

// Placeholder until this mode's subsystem lands.
int run_benchmark_mode(const config::AppConfig& /*config*/, double /*duration_s*/) {
  std::fputs("[error] --benchmark mode is not available in this build\n", stderr);
  return 1;
}

}  // namespace kv::app
