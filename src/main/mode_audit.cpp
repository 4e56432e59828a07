#include <cstdio>

#include "main/modes.h"

namespace kv::app {

// Placeholder until this mode's subsystem lands.
int run_audit_mode(const config::AppConfig& /*config*/) {
  std::fputs("[error] --audit mode is not available in this build\n", stderr);
  return 1;
}

}  // namespace kv::app
