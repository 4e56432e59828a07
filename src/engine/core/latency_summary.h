#pragma once

// The latency figures every statistics view of the engine reports: how late
// presses came against their planned times, and how long the trigger took to
// the first press. µs throughout.

namespace kv::engine {

struct LatencySummary {
  double p50_us = 0.0;
  double p95_us = 0.0;
  double p99_us = 0.0;
  double max_us = 0.0;
  double t2f_us = 0.0;  // trigger to first press, the latest run
  double t2f_min_us = 0.0;
  bool operator==(const LatencySummary&) const = default;
};

}  // namespace kv::engine
