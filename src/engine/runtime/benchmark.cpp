#include "engine/runtime/benchmark.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/runtime/engine_shared.h"
#include "engine/runtime/output_worker.h"
#include "engine/runtime/scheduling.h"
#include "platform/clock.h"

namespace kv::engine {

using platform::now_ns;
using platform::sleep_for;

namespace {
constexpr std::uint64_t kSetupWait = 3'000'000'000;  // each RealtimeKit call times out after 1 s
}  // namespace

EngineSettings benchmark_settings(const config::AppConfig& config) {
  EngineSettings s;
  s.kps = config.kps;
  s.ceiling_kps = config.kps > 10.0 ? config.kps : 10.0;
  s.jitter_pct = 0.0;
  s.ramp_start_kps = 240.0;
  s.live_fps = 0.0;
  s.live_ping_ms = 0.0;
  s.hold_us = config.hold_us;
  s.min_gap_us = 1200;
  s.spin_us = config.spin_us;
  s.fps_target = config.fps_target;
  s.edges_per_frame = config.edges_per_frame;
  s.ramp_ms = 350;
  s.tap_us = 1000;
  s.wave_burst_count = config.wave_burst_count;
  s.wave_flush_us = config.wave_flush_us;
  s.primary_code = 33;       // KEY_F
  s.secondary_code = 0x110;  // BTN_LEFT
  s.profile = static_cast<std::uint8_t>(config.profile);
  s.dual = config.dual_channel;
  s.realtime = true;
  return s;
}

bool valid_benchmark_duration(double seconds) noexcept {
  return std::isfinite(seconds) && seconds >= 0.0;
}

std::expected<BenchResult, std::string> run_benchmark(double duration_s, const EngineSettings& settings,
                                                      const RealtimeOptions& realtime) {
  auto shared = std::make_shared<EngineShared>(settings);
  shared->tuning.realtime = realtime;
  auto worker = start_measuring_worker(shared);
  if (!worker) return std::unexpected(worker.error());

  // Far beyond any sensible run, and keeps the conversion to ns in range.
  const double seconds = std::clamp(std::isfinite(duration_s) ? duration_s : 0.0, 0.0, 1.0e9);
  const auto duration_ns = static_cast<std::uint64_t>(seconds * 1e9);

  // The run starts once the worker has its priority, so that a RealtimeKit
  // round trip is not counted as a slow first press.
  const std::uint64_t setup_until = now_ns() + kSetupWait;
  while (shared->rt_priority.load(std::memory_order_acquire) == 0 && now_ns() < setup_until) sleep_for(200'000);

  const std::uint64_t t_start = now_ns();
  shared->set_active(true, t_start);
  sleep_for(duration_ns);
  shared->set_active(false);
  const std::uint64_t t_end = now_ns();
  worker->stop();

  const StatsWindow w = take_window(*shared, false);
  BenchResult r;
  r.elapsed_s = std::max(static_cast<double>(t_end > t_start ? t_end - t_start : 0) / 1e9, 0.001);
  r.primary_kps = static_cast<double>(w.presses_primary) / r.elapsed_s;
  r.effective_edges_per_s = static_cast<double>(w.presses_total) / r.elapsed_s;
  r.presses_primary = w.presses_primary;
  r.presses_secondary = w.presses_secondary;
  r.missed = w.missed;
  r.latency = w.latency;
  r.priority = decode_priority(shared->rt_priority.load(std::memory_order_acquire));
  return r;
}

std::string format_benchmark_report(const BenchResult& r, std::string_view profile_name, bool dual_channel) {
  std::string out;
  fmt::format_to(std::back_inserter(out), "Korvanteth v3 Benchmark ({} | profile={} | dual={} | {:.2f}s)\n",
                 kUserSpaceBackendLabel, profile_name, dual_channel ? "true" : "false", r.elapsed_s);
  fmt::format_to(std::back_inserter(out), "  Primary KPS     : {:.1f}\n", r.primary_kps);
  fmt::format_to(std::back_inserter(out), "  Effective Edges : {:.1f} edges/s\n", r.effective_edges_per_s);
  fmt::format_to(std::back_inserter(out), "  Presses (P / S) : {} / {}\n", r.presses_primary, r.presses_secondary);
  fmt::format_to(std::back_inserter(out), "  Missed Slots    : {}\n", r.missed);
  fmt::format_to(
      std::back_inserter(out),
      "  Timing Jitter   : p50 {:.2f} \u00b5s | p95 {:.2f} \u00b5s | p99 {:.2f} \u00b5s | max {:.2f} \u00b5s\n",
      r.latency.p50_us, r.latency.p95_us, r.latency.p99_us, r.latency.max_us);
  fmt::format_to(std::back_inserter(out), "  Priority        : {}\n", describe_priority(r.priority));
  return out;
}

std::string format_bench_log_line(const BenchResult& r) {
  return fmt::format(
      "[bench] {:.0f} edges/s \u00b7 p50 {:.2f} \u00b5s \u00b7 p95 {:.2f} \u00b5s \u00b7 p99 {:.2f} \u00b5s",
      r.effective_edges_per_s, r.latency.p50_us, r.latency.p95_us, r.latency.p99_us);
}

std::string format_last_bench(const BenchResult& r) {
  return fmt::format("Last bench: {:.0f} edges/s  |  p50 {:.2f} \u00b5s  |  p95 {:.2f} \u00b5s  |  missed {}",
                     r.effective_edges_per_s, r.latency.p50_us, r.latency.p95_us, r.missed);
}

}  // namespace kv::engine
