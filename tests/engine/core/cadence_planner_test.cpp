#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/cadence_rng.h"
#include "engine/core/engine_settings.h"

namespace kv::engine {
namespace {

enum : std::uint8_t { kAutoSync = 0, kFrameSync = 1, kPingWave = 2, kClash = 3, kRamp = 4, kRaw = 5, kClassic = 6 };

EngineSettings settings_for(std::uint8_t profile, double kps, std::uint32_t hold_us) {
  EngineSettings s;
  s.profile = profile;
  s.kps = kps;
  s.ceiling_kps = kps > 10.0 ? kps : 10.0;
  s.hold_us = hold_us;
  s.jitter_pct = 0.0;
  return s;
}

CadenceRng fixed_rng() {
  CadenceRng rng;
  rng.state = 0x1234567890ABCDEFull;
  return rng;
}

struct PlanCase {
  std::string name;
  EngineSettings settings;
  std::uint64_t elapsed_ns;
  bool boost;
  std::uint64_t interval_ns;
  std::uint64_t hold_ns;
  double rate;
  double rate_tolerance;
};

EngineSettings with(EngineSettings s, auto&& change) {
  change(s);
  return s;
}

TEST(NextSlot, PlansMatchTheCadenceRules) {
  const std::vector<PlanCase> cases{
      {"raw 10000 automatic hold", settings_for(kRaw, 10000, 0), 0, false, 100'000, 50'000, 10000, 0},
      {"clash preset", settings_for(kClash, 80, 4000), 0, false, 12'500'000, 4'000'000, 80, 0},
      {"classic preset releases min_gap early", settings_for(kClassic, 60, 0), 0, false, 16'666'667, 15'466'667, 60,
       0},
      {"kps 480 falls back to half the period", settings_for(kRaw, 480, 0), 0, false, 2'083'333, 1'041'666, 480, 0},
      {"hold_us 10 is raised to 20 us", settings_for(kClash, 100, 10), 0, false, 10'000'000, 20'000, 100, 0},
      {"hold_us longer than the period halves it", settings_for(kClash, 100, 20000), 0, false, 10'000'000,
       5'000'000, 100, 0},
      {"automatic hold capped at 16 ms", settings_for(kClash, 5, 0), 0, false, 200'000'000, 16'000'000, 5, 0},
      {"boost raises kps 5 to the 10/s ceiling", settings_for(kClash, 5, 0), 0, true, 100'000'000, 16'000'000, 10,
       0},
      {"period never shorter than 40 us", settings_for(kRaw, 60000, 0), 0, false, 40'000, 20'000, 50000, 0},
      {"frame_sync held to its ceiling", with(settings_for(kFrameSync, 120, 0), [](auto& s) { s.fps_target = 240; }),
       0, false, 8'333'333, 7'133'333, 120, 0},
      {"ramp starts at ramp_start_kps",
       with(settings_for(kRamp, 140, 0), [](auto& s) { s.ramp_start_kps = 45; s.ramp_ms = 350; }), 0, false,
       22'222'222, 16'000'000, 45, 1e-9},
      {"ramp midway follows x^1.5",
       with(settings_for(kRamp, 140, 0), [](auto& s) { s.ramp_start_kps = 45; s.ramp_ms = 350; }), 175'000'000,
       false, 12'723'000, 0, 45 + std::pow(0.5, 1.5) * 95, 1e-9},
      {"ramp done at ramp_ms",
       with(settings_for(kRamp, 140, 0), [](auto& s) { s.ramp_start_kps = 45; s.ramp_ms = 350; }), 350'000'000,
       false, 7'142'857, 5'942'857, 140, 0},
      {"boost skips the ramp",
       with(settings_for(kRamp, 140, 0), [](auto& s) { s.ramp_start_kps = 45; s.ramp_ms = 350; }), 0, true,
       7'142'857, 5'942'857, 140, 0},
      {"boost skips the ping-wave breather",
       with(settings_for(kPingWave, 100, 0), [](auto& s) { s.wave_burst_count = 1; }), 0, true, 10'000'000,
       8'800'000, 100, 0},
      {"auto_sync never plans under 10/s", with(settings_for(kAutoSync, 5, 0), [](auto& s) { s.fps_target = 240; }),
       0, false, 100'000'000, 0, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CadenceRng rng = fixed_rng();
    const SlotPlan plan = next_slot(c.settings, rng, c.elapsed_ns, c.boost, 0, true);
    if (c.name == "ramp midway follows x^1.5") {
      // 1e9 / 78.588... rounded; checked through the rate rather than a hand-rounded constant.
      EXPECT_EQ(plan.interval_ns, static_cast<std::uint64_t>(std::llround(1e9 / c.rate)));
    } else {
      EXPECT_EQ(plan.interval_ns, c.interval_ns);
    }
    if (c.hold_ns != 0) {
      EXPECT_EQ(plan.hold_ns, c.hold_ns);
    }
    EXPECT_NEAR(plan.rate, c.rate, c.rate_tolerance);
  }
}

TEST(NextSlot, AutoSyncLocksToFramesAndChoosesItsHold) {
  EngineSettings s = settings_for(kAutoSync, 60, 0);
  s.fps_target = 240;
  s.edges_per_frame = 1;
  CadenceRng rng = fixed_rng();
  for (int i = 0; i < 50; ++i) {
    const SlotPlan plan = next_slot(s, rng, 0, false, 0, true);
    EXPECT_GE(plan.rate, 60 * 0.988 - 1e-9);
    EXPECT_LE(plan.rate, 60.0);
    // min(0.45 x period, max(1.15 x frame, 3.5 ms)) = 1.15 x 4166.7 us, rounded.
    EXPECT_EQ(plan.hold_ns, 4'792'000u);
  }
  EXPECT_NE(rng.phase, 0.0) << "auto_sync advances the golden phase";
}

TEST(NextSlot, AutoSyncUsesLiveFpsOnlyInsideItsRange) {
  // kps 200 at 240 fps needs every 2nd frame (about 120/s); a live 144 fps allows every frame.
  struct Row {
    double live_fps;
    double centre;
  };
  for (const Row row : {Row{0.0, 120.0}, Row{29.9, 120.0}, Row{1200.0, 120.0}, Row{144.0, 144.0}}) {
    SCOPED_TRACE(row.live_fps);
    EngineSettings s = settings_for(kAutoSync, 200, 0);
    s.fps_target = 240;
    s.live_fps = row.live_fps;
    CadenceRng rng = fixed_rng();
    for (int i = 0; i < 20; ++i) {
      const double rate = next_slot(s, rng, 0, false, 0, false).rate;
      EXPECT_NEAR(rate, row.centre, row.centre * 0.0121);
    }
  }
}

TEST(NextSlot, FrameSyncSweepsAroundTheFrameRateBelowItsCeiling) {
  EngineSettings s = settings_for(kFrameSync, 1000, 0);
  s.fps_target = 240;
  CadenceRng rng = fixed_rng();
  double lo = 1e9, hi = 0;
  for (int i = 0; i < 100; ++i) {
    const double r = next_slot(s, rng, 0, false, 0, false).rate;
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  EXPECT_GE(lo, 240 * (1 - 0.023) - 1e-9);
  EXPECT_LE(hi, 240 * (1 + 0.023) + 1e-9);
  EXPECT_GT(hi - lo, 5.0) << "the golden sweep moves the rate";
}

TEST(NextSlot, PingWavePausesEveryBurstAndOnlyCommittedPlansCount) {
  struct Row {
    double ping_ms;
    std::uint32_t flush_us;
    std::uint64_t pause_ns;
  };
  for (const Row row : {Row{20, 0, 4'400'000}, Row{0, 0, 3'300'000}, Row{50, 0, 8'000'000}, Row{5, 0, 2'000'000},
                        Row{20, 7000, 7'000'000}}) {
    SCOPED_TRACE(row.ping_ms);
    EngineSettings s = settings_for(kPingWave, 100, 0);
    s.wave_burst_count = 3;
    s.wave_flush_us = row.flush_us;
    s.live_ping_ms = row.ping_ms;
    CadenceRng rng = fixed_rng();
    std::vector<std::uint64_t> primary;
    for (int i = 0; i < 6; ++i) {
      // Look-ahead plans and the other channel's presses never move this channel's counter.
      (void)next_slot(s, rng, 0, false, 0, false);
      (void)next_slot(s, rng, 0, false, 1, i % 2 == 0);
      primary.push_back(next_slot(s, rng, 0, false, 0, true).interval_ns);
    }
    const std::uint64_t w = 10'000'000;
    EXPECT_EQ(primary, (std::vector<std::uint64_t>{w, w, w + row.pause_ns, w, w, w + row.pause_ns}));
    CadenceRng probe = fixed_rng();
    probe.burst = {2, 0};
    EXPECT_NEAR(next_slot(s, probe, 0, false, 0, true).rate, 1e9 / static_cast<double>(w + row.pause_ns), 1e-9);
  }
}

TEST(NextSlot, JitterOnlyLengthensPeriodsAtTheCeiling) {
  EngineSettings s = settings_for(kClash, 100, 0);
  s.jitter_pct = 20;
  CadenceRng rng = fixed_rng();
  std::uint64_t longest = 0;
  for (int i = 0; i < 2000; ++i) {
    const SlotPlan plan = next_slot(s, rng, 0, false, 0, true);
    ASSERT_GE(plan.interval_ns, 10'000'000u);
    ASSERT_LE(plan.interval_ns, 12'000'000u);
    EXPECT_NEAR(plan.rate, 1e9 / static_cast<double>(plan.interval_ns), plan.rate * 1e-6);
    longest = std::max(longest, plan.interval_ns);
  }
  EXPECT_GT(longest, 11'500'000u);
}

}  // namespace
}  // namespace kv::engine
