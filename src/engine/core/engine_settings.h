#pragma once

// The worker's snapshot of the engine options and the per-press planner.

#include <cstdint>

namespace kv::engine {

struct CadenceRng;

// The auto_sync profile's automatic hold never goes below this while its
// period allows (the pulse Sober reliably sees as a press).
inline constexpr std::uint32_t kAutoSyncHoldFloorUs = 3500;

// Copied into the shared state and again by the worker whenever the settings
// generation changes; plain values only so the copy is cheap and lock-short.
struct EngineSettings {
  double kps = 60.0;
  double ceiling_kps = 60.0;
  double jitter_pct = 0.0;
  double ramp_start_kps = 45.0;
  double live_fps = 0.0;
  double live_ping_ms = 0.0;
  std::uint32_t hold_us = 0;
  std::uint32_t min_gap_us = 1200;
  std::uint32_t spin_us = 200;
  std::uint32_t fps_target = 240;
  std::uint32_t edges_per_frame = 1;
  std::uint32_t ramp_ms = 350;
  std::uint32_t tap_us = 16000;
  std::uint32_t wave_burst_count = 3;
  std::uint32_t wave_flush_us = 0;
  std::uint16_t primary_code = 33;  // KEY_F
  std::uint16_t secondary_code = 0;
  std::uint8_t profile = 0;  // config::Profile numbering
  bool dual = false;
  bool realtime = true;
};

// One planned press.
struct SlotPlan {
  std::uint64_t interval_ns = 0;  // until the same channel's next press
  std::uint64_t hold_ns = 0;      // how long this press stays down
  double rate = 0.0;              // presses per second the plan stands for
};

// Plans one press of `channel` (0 primary, 1 secondary). `commit` is false for
// look-ahead plans, which must not advance the ping-wave burst counter.
[[nodiscard]] SlotPlan next_slot(const EngineSettings& settings, CadenceRng& rng, std::uint64_t elapsed_ns, bool boost,
                                 unsigned channel, bool commit) noexcept;

}  // namespace kv::engine
