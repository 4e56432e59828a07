#include <optional>

#include <gtest/gtest.h>

#include "engine/core/settings_builder.h"

namespace kv::engine {
namespace {

TEST(BuildEngineSettings, FollowsTheConfigurationAndItsFallbacks) {
  struct Row {
    const char* name;
    bool dual_channel;
    bool auto_sync;
    std::optional<std::uint16_t> primary, secondary;
    std::uint16_t want_primary, want_secondary;
    bool want_dual;
    double want_fps;
  };
  const Row rows[] = {
      {"dual with both keys", true, true, 30, 0x110, 30, 0x110, true, 144.0},
      {"unresolved primary falls back to KEY_F", true, true, std::nullopt, 0x110, 33, 0x110, true, 144.0},
      {"dual on, secondary unresolved", true, true, 30, std::nullopt, 30, 0, false, 144.0},
      {"dual off drops the secondary", false, true, 30, 0x110, 30, 0, false, 144.0},
      {"no live telemetry without auto_sober_sync", true, false, 30, 0x110, 30, 0x110, true, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config::AppConfig cfg;
    cfg.kps = 7;
    cfg.dual_channel = r.dual_channel;
    cfg.auto_sober_sync = r.auto_sync;
    const EngineSettings s = build_engine_settings(cfg, 144.0, 35.0, r.primary, r.secondary);
    EXPECT_EQ(s.primary_code, r.want_primary);
    EXPECT_EQ(s.secondary_code, r.want_secondary);
    EXPECT_EQ(s.dual, r.want_dual);
    EXPECT_EQ(s.live_fps, r.want_fps);
    EXPECT_EQ(s.live_ping_ms, r.want_fps != 0.0 ? 35.0 : 0.0);
    EXPECT_EQ(s.ceiling_kps, 10.0);
    EXPECT_EQ(s.min_gap_us, 1200u);
    EXPECT_EQ(s.tap_us, 16000u);
    EXPECT_TRUE(s.realtime);
  }
}

}  // namespace
}  // namespace kv::engine
