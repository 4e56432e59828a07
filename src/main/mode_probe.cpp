#include <fmt/format.h>

#include <cstdio>

#include "engine/timing/probe.h"
#include "main/modes.h"

namespace kv::app {

int run_probe_mode(const config::AppConfig& /*config*/, std::optional<double> duration_s) {
  const auto result = engine::run_probe(duration_s);
  if (!result) {
    fmt::print(stderr, "[probe] {}\n", result.error());
    return 1;
  }
  return 0;
}

}  // namespace kv::app
