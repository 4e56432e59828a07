#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/pages/sober_rules.h"

namespace kv::ui {
namespace {


TEST(SoberRules, PlayLabelNamesThePinnedGameOrThePlace) {
  config::AppConfig cfg;
  cfg.sober_place_id = "13772394625";
  cfg.sober_pinned_games = {{"Blade Ball", "13772394625"}};
  EXPECT_EQ(play_button_label(cfg), "Play Blade Ball (Pre-Bind + Launch)");
  EXPECT_EQ(play_link(cfg), "roblox://placeId=13772394625");
  cfg.sober_pinned_games = {{"Other", "15234596844"}};
  EXPECT_EQ(play_button_label(cfg), "Play Place 13772394625 (Pre-Bind + Launch)");
  cfg.sober_place_id.clear();
  EXPECT_EQ(play_link(cfg), "roblox://placeId=13772394625");
}

TEST(SoberRules, TileTexts) {
  struct Case {
    double fps, frame_ms, ping, jitter;
    const char *fps_text, *frame_text, *ping_text, *jitter_text;
  };
  const Case cases[] = {
      {9.4, 0.1, 0.4, 3.0, "-- FPS", "-- ms", "-- ms", "-- ms"},
      {143.6, 6.944, 0.51, 3.06, "144 FPS", "6.94 ms", "0.5 ms", "\u00b13.1 ms"},
      {10.0, 0.11, 42.25, 0.0, "10 FPS", "0.11 ms", "42.2 ms", "\u00b10.0 ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fps_text(c.fps), c.fps_text) << c.fps;
    EXPECT_EQ(frame_time_text(c.frame_ms), c.frame_text) << c.frame_ms;
    EXPECT_EQ(ping_text(c.ping), c.ping_text) << c.ping;
    EXPECT_EQ(jitter_text(c.jitter, c.ping), c.jitter_text) << c.ping;
  }
  EXPECT_EQ(fps_caption("MangoHud"), "FPS (MangoHud)");
  EXPECT_EQ(ping_colour(true), kWarning);
  EXPECT_EQ(ping_colour(false), kTextPrimary);
}

TEST(SoberRules, ServerLine) {
  sober::TelemetrySnapshot s;
  EXPECT_EQ(server_line(s), "Not connected to Roblox server yet");
  s.server_ip = "203.0.113.12";
  s.region_label = "Frankfurt, DE";
  EXPECT_EQ(server_line(s), "UDMUX Server: 203.0.113.12   \u00b7   Region: Frankfurt, DE   \u00b7   Place: None");
  s.server_port = 56789;
  s.place_id = "13772394625";
  EXPECT_EQ(server_line(s),
            "UDMUX Server: 203.0.113.12:56789   \u00b7   Region: Frankfurt, DE   \u00b7   Place: 13772394625");
}

TEST(SoberRules, DebugStreamFilter) {
  struct Case {
    const char* line;
    bool network, errors;
  };
  const Case cases[] = {
      {"[FLog::Network] UDMUX Address = 203.0.113.12", true, false},
      {"Connection accepted from RCC", true, false},
      {"[launcher] Started Sober (PID 7)", true, false},
      {"Joining PLACE 1", true, false},
      {"vk: ERROR_DEVICE_LOST", false, true},
      {"Warning: slow frame", false, true},
      {"app CRASHED", false, true},
      {"OOM killer", false, true},
      {"Failed to connect to server", true, true},
      {"rendering 144 fps", false, false},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    lines.emplace_back(c.line);
    EXPECT_TRUE(debug_line_passes(c.line, DebugFilter::all)) << c.line;
    EXPECT_EQ(debug_line_passes(c.line, DebugFilter::network), c.network) << c.line;
    EXPECT_EQ(debug_line_passes(c.line, DebugFilter::errors), c.errors) << c.line;
  }
  EXPECT_EQ(filter_debug_lines(lines, DebugFilter::all), lines);
  EXPECT_EQ(filter_debug_lines(lines, DebugFilter::errors),
            (std::vector<std::string>{"vk: ERROR_DEVICE_LOST", "Warning: slow frame", "app CRASHED", "OOM killer",
                                      "Failed to connect to server"}));
}

TEST(SoberRules, SliderStorageAndTexts) {
  const std::pair<float, std::uint32_t> distances[] = {{437, 425}, {440, 450}, {12.4f, 0}, {12.5f, 25}, {999, 1000}, {0, 0}};
  for (const auto& [dragged, stored] : distances) EXPECT_EQ(stored_distance(dragged), stored) << dragged;
  EXPECT_EQ(stored_frm_level(20.6f), 21);
  EXPECT_EQ(stored_frm_level(0.4f), 0);
  EXPECT_EQ(frm_level_text(0), "0 (In-Game Slider)");
  EXPECT_EQ(frm_level_text(7), "Level 7 / 21");
  EXPECT_EQ(studs_text(500), "500 studs");
  EXPECT_EQ(grass_distance_text(0), "0 (Disabled)");
  EXPECT_EQ(grass_distance_text(250), "250 studs");
}

TEST(SoberRules, NvidiaTextureChipsToneAndDeck) {
  config::AppConfig cfg;
  cfg.sober_nvidia_low_latency = false;
  cfg.sober_force_nvidia_gpu = false;
  set_nvidia_low_latency(cfg, true);
  EXPECT_TRUE(cfg.sober_nvidia_low_latency && cfg.sober_force_nvidia_gpu);
  set_nvidia_low_latency(cfg, false);
  EXPECT_FALSE(cfg.sober_nvidia_low_latency || cfg.sober_force_nvidia_gpu);

  select_texture_chip(cfg, std::uint8_t{1});
  EXPECT_TRUE(texture_chip_selected(cfg, std::uint8_t{1}));
  EXPECT_FALSE(texture_chip_selected(cfg, std::nullopt));
  select_texture_chip(cfg, std::nullopt);
  EXPECT_FALSE(cfg.sober_texture_override_enabled);
  EXPECT_EQ(cfg.sober_texture_quality, 1) << "Auto keeps the level";
  EXPECT_TRUE(texture_chip_selected(cfg, std::nullopt));
  EXPECT_FALSE(texture_chip_selected(cfg, std::uint8_t{1}));

  EXPECT_EQ(fflags_tone_colour(sober::FflagsTone::error), kError);
  EXPECT_EQ(fflags_tone_colour(sober::FflagsTone::warning), kWarning);
  EXPECT_EQ(fflags_tone_colour(sober::FflagsTone::success), kSuccess);

  const Rgba8 accent = rgb(0xD4, 0x82, 0x34);
  EXPECT_EQ(deck_card_fill(true, true, accent), rgb(0xD4, 0x82, 0x34, 44));
  EXPECT_EQ(deck_card_fill(false, true, accent), rgb(255, 255, 255, 26));
  EXPECT_EQ(deck_card_fill(false, false, accent), rgb(255, 255, 255, 12));
  const std::vector<std::string> notices{"a", "b"};
  EXPECT_EQ(join_notices(notices), "a \u00b7 b");
}

}  // namespace
}  // namespace kv::ui
