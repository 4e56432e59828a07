#include <fmt/format.h>

#include <cstdio>

#include "engine/runtime/benchmark.h"
#include "engine/runtime/probe.h"
#include "main/modes.h"

namespace kv::main {

int run_probe_mode(const config::AppConfig& /*config*/, std::optional<double> duration_s) {
  // Same rule as the benchmark: a NaN would never end the loop, a negative
  // or infinite time makes no sense.
  if (duration_s && !engine::valid_benchmark_duration(*duration_s)) {
    std::fputs("[error] --duration must be a finite, non-negative number of seconds\n", stderr);
    return 1;
  }
  const auto result = engine::run_probe(duration_s);
  if (!result) {
    fmt::print(stderr, "[probe] {}\n", result.error());
    return 1;
  }
  return 0;
}

}  // namespace kv::main
