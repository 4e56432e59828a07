#include "config/app_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

namespace kv::config {
namespace {

TEST(Normalize, IsIdempotentAndRepairsNonFiniteRates) {
  AppConfig c;
  c.kps = std::nan("");
  c.jitter_pct = INFINITY;
  c.ramp_start_kps = -INFINITY;
  c.crosshair.color_hex = "red";
  normalize(c);
  EXPECT_EQ(c, AppConfig{});
  AppConfig once = c;
  normalize(c);
  EXPECT_EQ(c, once);
}

TEST(ParseHexRgb, ValidAndFallback) {
  EXPECT_EQ(parse_hex_rgb("#FFFFFF"), (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(parse_hex_rgb("#0a1B2c"), (std::array<std::uint8_t, 3>{10, 27, 44}));
  for (const char* bad : {"", "#FFF", "FFFFFFF", "#GGGGGG", "#FFFFFF ", " #FFFFFF"}) {
    EXPECT_EQ(parse_hex_rgb(bad), (std::array<std::uint8_t, 3>{212, 130, 52})) << bad;
  }
}

TEST(ApplyProfilePreset, SetsThePresetAndKeepsOtherFields) {
  AppConfig c;
  c.jitter_pct = 7.0;
  c.edges_per_frame = 5;
  c.trigger = "BTN_SIDE";
  apply_profile_preset(c, Profile::raw);
  EXPECT_EQ(c.profile, Profile::raw);
  EXPECT_EQ(c.kps, 10000.0);
  EXPECT_EQ(c.spin_us, 1000u);
  EXPECT_EQ(c.jitter_pct, 0.0);
  EXPECT_EQ(c.edges_per_frame, 5u);
  EXPECT_EQ(c.trigger, "BTN_SIDE");
  apply_profile_preset(c, Profile::classic);
  EXPECT_EQ(c.kps, 60.0);
  EXPECT_EQ(c.arm_ms, 120u);
  EXPECT_FALSE(c.dual_channel);
  EXPECT_EQ(c.spin_us, 200u);
  apply_profile_preset(c, Profile::ramp);
  EXPECT_EQ(c.kps, 140.0);
  EXPECT_EQ(c.hold_us, 3500u);
  EXPECT_EQ(c.arm_ms, 0u);
  EXPECT_TRUE(c.dual_channel);
  EXPECT_EQ(c.ramp_start_kps, 45.0);
  EXPECT_EQ(c.ramp_ms, 350u);
}

TEST(ConfigDir, FollowsXdgConfigHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/player", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(config_dir(), "/xdg/glimmerhold");
  EXPECT_EQ(config_path(), "/xdg/glimmerhold/config_v3.json");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(config_dir(), "/home/player/.config/glimmerhold");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(config_dir(), "/home/player/.config/glimmerhold");
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace kv::config
