#include <cstdio>
#include <string>

#include "engine/runtime/benchmark.h"
#include "main/modes.h"

namespace kv::main {

int run_benchmark_mode(const config::AppConfig& config, double duration_s) {
  if (!engine::valid_benchmark_duration(duration_s)) {
    std::fputs("[error] --duration must be a finite, non-negative number of seconds\n", stderr);
    return 1;
  }
  const auto result = engine::run_benchmark(duration_s, engine::benchmark_settings(config));
  if (!result) {
    std::fprintf(stderr, "[error] %s\n", result.error().c_str());
    return 1;
  }
  const std::string report =
      engine::format_benchmark_report(*result, config::profile_display_name(config.profile), config.dual_channel);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kv::main
