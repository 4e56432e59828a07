#pragma once

// Lateness record of a running engine: a fixed 4096-sample ring with
// nearest-rank percentiles taken only when a window is read.

#include <array>
#include <cstdint>

#include "engine/core/latency_summary.h"

namespace kv::engine {

inline constexpr std::size_t kStatsRingSize = 4096;

struct StatsWindow {
  std::uint64_t presses_primary = 0;
  std::uint64_t presses_secondary = 0;
  std::uint64_t presses_total = 0;
  std::uint64_t missed = 0;
  LatencySummary latency;
  double last_rate = 0.0;
  std::uint32_t rt_status = 0;  // copied from the shared state by the caller
  bool busy = false;
  bool boost = false;
};

// Guarded by EngineShared::stats_mutex; the methods assume the caller holds it.
struct TimingStats {
  std::array<std::uint64_t, kStatsRingSize> ring{};
  std::array<std::uint64_t, 2> presses{};
  std::uint64_t missed = 0;
  std::uint64_t count = 0;
  std::uint64_t index = 0;
  std::uint64_t max_lateness = 0;
  std::uint64_t last_t2f = 0;
  std::uint64_t min_t2f = 0;
  double last_rate = 0.0;

  // The press part of record_press (counters, ring, missed rule); never allocates.
  void add_press(unsigned channel, std::uint64_t lateness_ns, std::uint64_t interval_ns, double rate) noexcept;
  // Trigger-to-fire sample.
  void add_t2f(std::uint64_t t2f_ns) noexcept;
  // Copies the counters and the valid ring entries into `out` / `samples`; with
  // `reset` starts a new window. Returns the number of samples copied.
  std::size_t copy_window(StatsWindow& out, std::array<std::uint64_t, kStatsRingSize>& samples, bool reset) noexcept;
};

// Fills the percentile fields of `out` from `count` samples (sorted in place).
void fill_percentiles(StatsWindow& out, std::uint64_t* samples, std::size_t count) noexcept;

}  // namespace kv::engine
