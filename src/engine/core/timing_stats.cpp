#include "engine/core/timing_stats.h"

#include <algorithm>
#include <cmath>

namespace kv::engine {

void TimingStats::add_press(unsigned channel, std::uint64_t lateness_ns, std::uint64_t interval_ns,
                            double rate) noexcept {
  presses[channel == 0 ? 0 : 1] += 1;
  last_rate = rate;
  ring[index] = lateness_ns;
  index = (index + 1) % kStatsRingSize;
  count = std::min<std::uint64_t>(count + 1, kStatsRingSize);
  max_lateness = std::max(max_lateness, lateness_ns);
  if (lateness_ns > interval_ns / 2) missed += 1;
}

void TimingStats::add_t2f(std::uint64_t t2f_ns) noexcept {
  last_t2f = t2f_ns;
  if (min_t2f == 0 || min_t2f > t2f_ns) min_t2f = t2f_ns;
}

std::size_t TimingStats::copy_window(StatsWindow& out, std::array<std::uint64_t, kStatsRingSize>& samples,
                                     bool reset) noexcept {
  out.presses_primary = presses[0];
  out.presses_secondary = presses[1];
  out.presses_total = presses[0] + presses[1];
  out.missed = missed;
  out.latency.max_us = static_cast<double>(max_lateness) / 1000.0;
  out.latency.t2f_us = static_cast<double>(last_t2f) / 1000.0;
  out.latency.t2f_min_us = static_cast<double>(min_t2f) / 1000.0;
  out.last_rate = last_rate;
  const auto n = static_cast<std::size_t>(count);
  std::copy_n(ring.begin(), n, samples.begin());
  if (reset) {
    index = 0;
    count = 0;
    missed = 0;
    max_lateness = 0;
    presses = {0, 0};
  }
  return n;
}

void fill_percentiles(StatsWindow& out, std::uint64_t* samples, std::size_t count) noexcept {
  if (count == 0) {
    out.latency.p50_us = out.latency.p95_us = out.latency.p99_us = 0.0;
    return;
  }
  std::sort(samples, samples + count);
  const auto rank = [&](double p) {
    // Nearest rank: ceil(count * p) - 1, kept inside the samples.
    const double k = std::ceil(static_cast<double>(count) * p) - 1.0;
    const double clamped = std::clamp(k, 0.0, static_cast<double>(count - 1));
    return static_cast<double>(samples[static_cast<std::size_t>(clamped)]) / 1000.0;
  };
  out.latency.p50_us = rank(0.5);
  out.latency.p95_us = rank(0.95);
  out.latency.p99_us = rank(0.99);
}

}  // namespace kv::engine
