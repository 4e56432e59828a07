#include "engine/core/settings_builder.h"

namespace kv::engine {

EngineSettings build_engine_settings(const config::AppConfig& config, double live_fps, double live_ping_ms,
                                     std::optional<std::uint16_t> primary_code,
                                     std::optional<std::uint16_t> secondary_code) {
  EngineSettings s;
  s.kps = config.kps;
  s.ceiling_kps = config.kps > 10.0 ? config.kps : 10.0;
  s.jitter_pct = config.jitter_pct;
  s.ramp_start_kps = config.ramp_start_kps;
  s.live_fps = config.auto_sober_sync ? live_fps : 0.0;
  s.live_ping_ms = config.auto_sober_sync ? live_ping_ms : 0.0;
  s.hold_us = config.hold_us;
  s.min_gap_us = 1200;
  s.spin_us = config.spin_us;
  s.fps_target = config.fps_target;
  s.edges_per_frame = config.edges_per_frame;
  s.ramp_ms = config.ramp_ms;
  s.tap_us = 16000;
  s.wave_burst_count = config.wave_burst_count;
  s.wave_flush_us = config.wave_flush_us;
  s.primary_code = primary_code.value_or(33);  // KEY_F
  s.secondary_code = config.dual_channel ? secondary_code.value_or(0) : 0;
  s.profile = static_cast<std::uint8_t>(config.profile);
  s.dual = config.dual_channel && s.secondary_code != 0;
  s.realtime = true;
  return s;
}

}  // namespace kv::engine
