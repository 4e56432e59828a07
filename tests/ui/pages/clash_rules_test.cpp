#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "headless.h"
#include "engine/core/engine_settings.h"
#include "ui/pages/clash_page.h"
#include "ui/pages/clash_rules.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {
namespace {

using config::Profile;

TEST(ClashRules, RateChipSelection) {
  struct Case {
    double kps;
    int rate;
    bool selected;
  };
  const Case cases[] = {
      {60.0, 60, true}, {59.5, 60, true}, {60.99, 60, true}, {58.9, 60, false},
      {61.0, 60, false}, {240.0, 240, true}, {239.0, 240, false}, {45.4, 45, true},
  };
  for (const Case& c : cases) EXPECT_EQ(rate_chip_selected(c.kps, c.rate), c.selected) << c.kps << " vs " << c.rate;
  // 58.9 selects no chip at all.
  for (const int rate : kRateChips) EXPECT_FALSE(rate_chip_selected(58.9, rate));
}

TEST(ClashRules, LagGuardAndRateText) {
  struct Case {
    double kps;
    bool dual;
    Rgba8 colour;
    std::string text;
  };
  const Case cases[] = {
      {90, true, kSuccess, "90 KPS  (180 edges/s)"},
      {91, true, kWarning, "91 KPS  (182 edges/s)"},
      {160, true, kWarning, "160 KPS  (320 edges/s)"},
      {161, true, kError, "161 KPS  (322 edges/s)"},
      {180, false, kSuccess, "180 KPS  (180 edges/s)"},
      {181, false, kWarning, "181 KPS  (181 edges/s)"},
  };
  for (const Case& c : cases) {
    const double edges = edges_per_second(c.kps, c.dual);
    EXPECT_EQ(kps_text(c.kps, edges), c.text);
    EXPECT_EQ(lag_guard(edges).colour, c.colour) << c.kps << (c.dual ? " dual" : " single");
  }
  EXPECT_EQ(lag_guard(180).text, "Clash Lag Guard: Optimal zero-lag zone (no Wayland/Lua event flooding)");
  EXPECT_EQ(lag_guard(182).text, "Clash Lag Guard: Aggressive \u2014 drop to 60 KPS/ch if Sober frames dip");
  EXPECT_EQ(lag_guard(322).text,
            "Lag Risk: >320 edges/s can choke Sober's Wayland/Lua InputBegan loop and freeze clashes");
}

TEST(ClashRules, StoringRulesAndValueTexts) {
  // Pulse width: steps of 100, 0 means automatic.
  EXPECT_EQ(stored_steps(3549.0f, 100), 3500u);
  EXPECT_EQ(hold_text(3500), "3.50 ms (3500 \u00b5s)");
  EXPECT_EQ(stored_steps(40.0f, 100), 0u);
  EXPECT_EQ(hold_text(0), "Auto (>=3.5 ms Safe)");
  EXPECT_EQ(stored_steps(50.0f, 100), 100u) << "halves round away from zero";
  EXPECT_EQ(stored_steps(-3.0f, 1), 0u);
  EXPECT_EQ(stored_steps(1e12, 1), 4294967295u);

  config::AppConfig c;
  store_tune(c, TuneField::wave_flush_us, 1375.0f);  // 5.5 steps of 250 round to 6
  EXPECT_EQ(c.wave_flush_us, 1500u);
  EXPECT_EQ(tune_text(c, TuneField::wave_flush_us), "1.5 ms");
  c.wave_flush_us = 0;
  EXPECT_EQ(tune_text(c, TuneField::wave_flush_us), "Auto (Ping \u00d7 2.2)");

  struct Case {
    TuneField field;
    float dragged;
    float stored;
    std::string text;
  };
  const Case cases[] = {
      {TuneField::edges_per_frame, 2.5f, 3, "3x / frame"},
      {TuneField::fps_target, 244.0f, 240, "240 FPS"},
      {TuneField::fps_target, 245.0f, 250, "250 FPS"},
      {TuneField::wave_burst_count, 7.4f, 7, "7 edges"},
      {TuneField::ramp_start_kps, 240.6f, 241, "241 KPS"},
      {TuneField::ramp_ms, 362.5f, 375, "375 ms"},
      {TuneField::spin_us, 224.0f, 200, "200 \u00b5s"},
      {TuneField::spin_us, 225.0f, 250, "250 \u00b5s"},
  };
  for (const Case& k : cases) {
    store_tune(c, k.field, k.dragged);
    EXPECT_FLOAT_EQ(tune_value(c, k.field), k.stored) << k.text;
    EXPECT_EQ(tune_text(c, k.field), k.text);
  }
  EXPECT_EQ(arm_text(0), "0 ms (Instant Clash)");
  EXPECT_EQ(arm_text(120), "120 ms");
}

TEST(ClashRules, ProfileRows) {
  auto labels = [](Profile p) {
    std::vector<std::string> out;
    for (const TuneRow& r : profile_rows(p)) out.emplace_back(r.label);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(labels(Profile::auto_sync), (V{"Edges per Sober Frame", "Fallback Target FPS"}));
  EXPECT_EQ(labels(Profile::frame_sync), (V{"Edges per Sober Frame", "Fallback Target FPS"}));
  EXPECT_EQ(labels(Profile::ping_wave), (V{"Wave Burst Edges", "Queue Flush Breather"}));
  EXPECT_EQ(labels(Profile::ramp), (V{"Ramp Start Rate", "Ramp Duration"}));
  for (const Profile p : {Profile::clash, Profile::raw, Profile::classic})
    EXPECT_EQ(labels(p), (V{"x86-64 Pause Spin Window"}));
  // The ranges of the table.
  EXPECT_FLOAT_EQ(profile_rows(Profile::ramp)[0].min, 60.0f);
  EXPECT_FLOAT_EQ(profile_rows(Profile::ramp)[0].max, 2000.0f);
  EXPECT_FLOAT_EQ(profile_rows(Profile::clash)[0].min, 100.0f);
  EXPECT_FLOAT_EQ(profile_rows(Profile::clash)[0].max, 2500.0f);
}

// A kernel run whose latest change was refused says so under the bindings
// until a change is accepted; a stopped engine says nothing.
TEST(ClashRules, RefusedSettingsNoteOnlyWhileARunRefusesThem) {
  engine::EngineStats s;
  s.settings_refused = "The emergency-stop key is the trigger key";
  EXPECT_EQ(refused_settings_note(s), std::nullopt) << "no run, nothing to say";
  s.running = true;
  EXPECT_EQ(refused_settings_note(s),
            "The kernel module still runs the earlier settings, not these: The emergency-stop key is the trigger key.");
  s.settings_refused.clear();
  EXPECT_EQ(refused_settings_note(s), std::nullopt);
}

TEST(ClashRules, StatusAndTiles) {
  engine::EngineStats s;
  EXPECT_EQ(engine_status(s), (ColouredText{"Standby", kTextMuted}));
  s.running = true;
  EXPECT_EQ(engine_status(s), (ColouredText{"Armed", kWarning}));
  s.firing = true;
  EXPECT_EQ(engine_status(s), (ColouredText{"Firing", kSuccess}));
  s.boost = true;
  EXPECT_EQ(engine_status(s), (ColouredText{"Boost Overdrive", kSuccess}));

  s.primary_per_sec = 239.6;
  s.secondary_per_sec = 240.2;
  s.total_presses = 1234;
  EXPECT_EQ(session_caption(s, true), "Primary 240/s  \u00b7  Secondary 240/s  \u00b7  Session 1234 edges");
  EXPECT_EQ(session_caption(s, false), "Session 1234 edges");

  EXPECT_EQ(fps_tile_text(0.0, 240), "240*") << "Sober not running: the fallback target";
  EXPECT_EQ(fps_tile_text(9.9, 240), "240*");
  EXPECT_EQ(fps_tile_text(10.0, 240), "10");
  EXPECT_EQ(fps_tile_text(143.6, 240), "144");
  EXPECT_EQ(ping_tile(0.5, false), (ColouredText{"-- ms", kTextPrimary}));
  EXPECT_EQ(ping_tile(42.4, true), (ColouredText{"42 ms", kWarning}));
  EXPECT_EQ(t2f_tile_text(0.1), "-- \u00b5s");
  EXPECT_EQ(t2f_tile_text(180.4), "180 \u00b5s");
  EXPECT_EQ(jitter_tile_text(12.345), "12.3 \u00b5s");
  EXPECT_EQ(rate_text(479.6), "480");
}

TEST(ClashRules, GraphGeometry) {
  const std::vector<float> flat(72, 0.0f);
  auto pts = graph_points(flat, 10, 100, 710, 128);
  ASSERT_EQ(pts.size(), 72u);
  EXPECT_FLOAT_EQ(pts.front().x, 10);
  EXPECT_FLOAT_EQ(pts.back().x, 720);
  EXPECT_FLOAT_EQ(pts[0].y, 224) << "bottom - 4 at zero";
  // Below 100 the scale stays 100; above, the largest value fills the height.
  const std::vector<float> small{0, 50};
  pts = graph_points(small, 0, 0, 100, 128);
  EXPECT_FLOAT_EQ(pts[1].y, 124 - 0.5f * 116);
  const std::vector<float> big{480, 240, -5};
  EXPECT_FLOAT_EQ(graph_scale(big), 480);
  pts = graph_points(big, 0, 0, 100, 128);
  EXPECT_FLOAT_EQ(pts[0].y, 8);
  EXPECT_FLOAT_EQ(pts[1].y, 124 - 58);
  EXPECT_FLOAT_EQ(pts[2].y, 124) << "negative values are clamped";
  EXPECT_FLOAT_EQ(pts[1].x, 50);
  EXPECT_EQ(graph_points(std::vector<float>{7}, 3, 0, 100, 128).front().x, 3) << "a single value sits at the left";
  EXPECT_TRUE(graph_points({}, 0, 0, 100, 128).empty());
}

TEST(ClashRules, BindingTablesMatchIgnoringCase) {
  EXPECT_EQ(combo_display_text("btn_extra", kTriggerOptions), "Mouse5 (Forward)");
  EXPECT_EQ(combo_display_text("BTN_EXTRA", kTriggerOptions), "Mouse5 (Forward)");
  EXPECT_EQ(combo_display_text("LeftShift", kBoostOptions), "Left Shift");
  EXPECT_EQ(combo_display_text("NONE", kSecondaryOptions), "Disabled (Single Ch)");
  EXPECT_EQ(combo_display_text("f", kPrimaryOptions), "F (Default Parry)");
  EXPECT_EQ(combo_display_text("PAUSE", kEmergencyOptions), "Pause / Break");
  EXPECT_EQ(combo_display_text("kp5", kTriggerOptions), "kp5") << "an unlisted key shows itself";
  // The defaults of a fresh configuration are all listed.
  const config::AppConfig c;
  EXPECT_NE(combo_display_text(c.trigger, kTriggerOptions), c.trigger);
  EXPECT_NE(combo_display_text(c.boost_trigger, kBoostOptions), c.boost_trigger);
  EXPECT_NE(combo_display_text(c.spam, kPrimaryOptions), c.spam);
  EXPECT_NE(combo_display_text(c.secondary_spam, kSecondaryOptions), c.secondary_spam);
  EXPECT_NE(combo_display_text(c.emergency_stop, kEmergencyOptions), c.emergency_stop);

  EXPECT_EQ(backend_label(config::EngineBackend::auto_), "Auto (Kernel v2 -> C++ + ASM)");
  EXPECT_EQ(backend_label(config::EngineBackend::kernel), "Kernel v2 Hard-IRQ");
  EXPECT_EQ(backend_label(config::EngineBackend::native_asm), "C++ + x86-64 ASM");
  EXPECT_EQ(prebind_dot(true), (ColouredText{"Sober Pre-Bind Ready", kSuccess}));
  EXPECT_EQ(prebind_dot(false), (ColouredText{"Sober Pre-Bind Idle", kWarning}));
}

TEST(ClashRules, ProfileDescriptions) {
  for (std::size_t i = 0; i < config::kProfileNames.size(); ++i) {
    const auto profile = static_cast<Profile>(i);
    EXPECT_FALSE(profile_description(profile).empty()) << config::to_string(profile);
  }
  EXPECT_EQ(profile_description(Profile::raw),
            "Unthrottled 10000 KPS/ch 180-deg dual-channel (20000 edges/s) raw C++ + ASM/Kernel throughput for "
            "stress benchmarks.");
  EXPECT_EQ(profile_description(Profile::clash),
            "0 ms arm delay, 80 KPS/ch 180-deg dual-channel (160 edges/s) with 4.0 ms Sober-safe hold width.");
}

// Every number a description states is one the profile's preset sets (read
// back from a record the preset was applied to), and the numbers that define
// the profile are all stated. A description that drifts from its preset, or a
// preset changed without its description, fails here.
TEST(ClashRules, EveryDescriptionStatesItsPresetsNumbers) {
  const std::regex number(R"((\d+(?:\.\d+)?))");
  for (std::size_t i = 0; i < config::kProfileNames.size(); ++i) {
    const auto profile = static_cast<Profile>(i);
    SCOPED_TRACE(config::to_string(profile));
    config::AppConfig c;
    // Values no preset uses, so a stale number cannot match by chance.
    c.kps = 333;
    c.hold_us = 7700;
    c.arm_ms = 77;
    c.edges_per_frame = 7;
    c.wave_burst_count = 9;
    c.wave_flush_us = 9750;
    c.ramp_start_kps = 99;
    c.ramp_ms = 975;
    c.dual_channel = profile == Profile::classic;
    config::apply_profile_preset(c, profile);

    const double edges = edges_per_second(c.kps, c.dual_channel);
    const double hold_ms = c.hold_us / 1000.0;
    std::vector<double> allowed{c.kps, edges, hold_ms, double(c.arm_ms), double(c.edges_per_frame),
                                double(c.wave_burst_count), c.wave_flush_us / 1000.0, c.ramp_start_kps,
                                double(c.ramp_ms), engine::kAutoSyncHoldFloorUs / 1000.0,
                                engine::EngineSettings{}.tap_us / 1000.0};
    if (c.dual_channel) allowed.push_back(180);  // "180-deg"

    const std::string text = profile_description(profile);
    std::vector<double> stated;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
      stated.push_back(std::stod((*it)[1]));
    }
    for (const double v : stated) {
      EXPECT_TRUE(std::ranges::any_of(allowed, [v](double a) { return std::fabs(a - v) < 0.05; }))
          << v << " in \"" << text << "\" is not a number of this preset";
    }
    auto states = [&](double v) { return std::ranges::any_of(stated, [v](double s) { return std::fabs(s - v) < 0.05; }); };
    // The rate, except where the frame rate sets it.
    if (profile != Profile::frame_sync) {
      EXPECT_TRUE(states(c.kps)) << text;
    }
    if (c.hold_us != 0) {
      EXPECT_TRUE(states(hold_ms)) << text;
    }
    if (c.arm_ms != 0) {
      EXPECT_TRUE(states(c.arm_ms)) << text;
    }
    if (profile == Profile::clash || profile == Profile::raw) {
      EXPECT_TRUE(states(edges)) << text;
    }
    if (profile == Profile::ramp) {
      EXPECT_TRUE(states(c.ramp_start_kps)) << text;
      EXPECT_TRUE(states(c.ramp_ms)) << text;
    }
    if (profile == Profile::ping_wave) {
      EXPECT_TRUE(states(c.wave_burst_count)) << text;
    }
    EXPECT_EQ(text.find("C+++"), std::string::npos) << text;
    // The channel wording follows the preset too.
    EXPECT_EQ(text.find("single-channel") != std::string::npos, !c.dual_channel) << text;
  }
}

// The automatic hold's wording and the auto-sync description name the floor
// the planner really keeps.
TEST(ClashRules, AutoHoldTextNamesThePlannersFloor) {
  EXPECT_EQ(hold_text(0), "Auto (>=3.5 ms Safe)");
  EXPECT_EQ(engine::kAutoSyncHoldFloorUs, 3500u);
  EXPECT_NE(profile_description(Profile::auto_sync).find(">=3.5 ms hold"), std::string::npos);
}

TEST(ClashRules, BindingWarningsTable) {
  struct Case {
    const char* name;
    std::string trigger, spam, secondary, emergency;
    bool dual;
    std::vector<std::string> starts;  // each warning's first words, in order
  };
  const Case cases[] = {
      {"defaults", "BTN_EXTRA", "f", "BTN_LEFT", "pause", true, {}},
      {"trigger is the stop key", "f9", "f", "BTN_LEFT", "f9", true, {"Trigger is also the Emergency Stop key"}},
      {"names differ only in case", "BTN_SIDE", "f", "btn_side", "pause", true,
       {"Trigger is also the Secondary output key"}},
      {"trigger is the primary", "e", "e", "BTN_LEFT", "pause", true, {"Trigger is also the Primary output key"}},
      {"trigger is the secondary", "BTN_LEFT", "f", "BTN_LEFT", "pause", true,
       {"Trigger is also the Secondary output key"}},
      {"secondary unused with dual channel off", "BTN_LEFT", "f", "BTN_LEFT", "pause", false, {}},
      {"primary is the secondary", "BTN_EXTRA", "space", "space", "pause", true,
       {"Primary and Secondary are the same key"}},
      {"secondary disabled", "BTN_EXTRA", "f", "none", "none", true, {}},
      // An unknown trigger name falls back to Mouse5, as the engine does.
      {"fallback trigger", "nonsense", "f", "BTN_LEFT", "pause", true, {}},
      {"all at once", "f", "f", "f", "f", true,
       {"Trigger is also the Emergency Stop key", "Trigger is also the Primary output key",
        "Trigger is also the Secondary output key", "Primary and Secondary are the same key"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::AppConfig c;
    c.trigger = k.trigger;
    c.spam = k.spam;
    c.secondary_spam = k.secondary;
    c.emergency_stop = k.emergency;
    c.dual_channel = k.dual;
    const std::vector<std::string> got = binding_warnings(c);
    ASSERT_EQ(got.size(), k.starts.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(k.starts[i])) << got[i];
  }
}

TEST(ClashRules, ControlsThatCannotWorkSayWhy) {
  EXPECT_FALSE(secondary_blocker(true));
  ASSERT_TRUE(secondary_blocker(false));
  EXPECT_NE(secondary_blocker(false)->find("Dual-Channel"), std::string::npos);
  EXPECT_FALSE(benchmark_blocker(false));
  ASSERT_TRUE(benchmark_blocker(true));
  EXPECT_NE(benchmark_blocker(true)->find("Stop the engine"), std::string::npos);
}

// The line under the Focus Suspend chips: the policy while stopped, the
// watch's word and a colour while running.
TEST(FocusUi, FocusCaptionFollowsPolicyAndState) {
  using config::FocusPolicy;
  engine::EngineStats stopped;
  EXPECT_EQ(focus_caption(stopped, FocusPolicy::auto_).text,
            "Keys only while Sober has the focus, where the desktop tells it");
  EXPECT_EQ(focus_caption(stopped, FocusPolicy::off).text,
            "Focus suspend off: keys go to whichever window has the focus");
  engine::EngineStats running;
  running.running = true;
  running.focus = {engine::FocusStatus::game, "X11 (EWMH)", "sober", "openbox (X11)"};
  running.focus_text = "Sober has the focus · X11 (EWMH)";
  EXPECT_EQ(focus_caption(running, FocusPolicy::auto_), (ColouredText{running.focus_text, kSuccess}));
  running.focus.status = engine::FocusStatus::other;
  running.focus_text = "Sober does not have the focus (now: firefox) · X11 (EWMH)";
  EXPECT_EQ(focus_caption(running, FocusPolicy::auto_).colour, kWarning);
  running.focus.status = engine::FocusStatus::unavailable;
  running.focus_text = engine::focus_unavailable_text("GNOME (Wayland)");
  EXPECT_EQ(focus_caption(running, FocusPolicy::auto_),
            (ColouredText{"Focus suspend unavailable on GNOME (Wayland): keys go to whichever window has the focus",
                          kWarning}));
}

}  // namespace
}  // namespace kv::ui
