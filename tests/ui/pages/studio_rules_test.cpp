#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>

#include "headless.h"
#include "support/eventually.h"
#include "ui/app/app.h"
#include "ui/app/liquid_glass.h"
#include "ui/pages/studio_page.h"
#include "ui/pages/studio_rules.h"
#include "ui/widgets/glass_style.h"

namespace kv::ui {
namespace {

TEST(ContrastReadout, DefaultsAndLowerOpacity) {
  const config::AppConfig cfg;
  auto r = contrast_readout(0.14f, cfg.glass_opacity, cfg.glass_tint_rgb);
  EXPECT_FLOAT_EQ(r.scrim, 0.56f);
  EXPECT_EQ(r.glass, rgb(23, 25, 30));
  EXPECT_EQ(r.text, "WCAG AAA 16.3:1  \u00b7  Luma 14%  \u00b7  Scrim 56%");
  EXPECT_EQ(r.colour, kSuccess);

  r = contrast_readout(0.14f, 0.44f, cfg.glass_tint_rgb);
  EXPECT_NEAR(r.scrim, 0.4988f, 1e-5);
  EXPECT_EQ(r.text.substr(0, 17), "WCAG AAA 15.9:1  ");
  EXPECT_NE(r.text.find("Scrim 50%"), std::string::npos);

  // A bright picture pushes the scrim up and the ratio below 7: amber dot.
  r = contrast_readout(1.0f, 0.18f, {200, 200, 200});
  EXPECT_FLOAT_EQ(r.scrim, 0.86f);
  EXPECT_LT(r.ratio, 7.0);
  EXPECT_EQ(r.colour, kWarning);
}

TEST(StudioRules, ValueTextsAndSpeedSteps) {
  EXPECT_FLOAT_EQ(round_playback_speed(1.37f), 1.35f);
  EXPECT_FLOAT_EQ(round_playback_speed(0.26f), 0.25f);
  EXPECT_FLOAT_EQ(round_playback_speed(1.98f), 2.0f);
  EXPECT_EQ(px_text(20.4f), "20 px");
  EXPECT_EQ(percent_text(0.56f), "56%");
  EXPECT_EQ(factor_text(1.0f), "1.00x");
  EXPECT_EQ(gallery_display_name("/a/b/clip.webm"), "clip.webm");
  EXPECT_EQ(gallery_display_name("/a/b/"), "/a/b/");
  config::AppConfig cfg;
  cfg.bg_path = "/g/x.png";
  cfg.bg_kind = config::BgKind::image;
  EXPECT_TRUE(is_current_background("/g/x.png", cfg));
  cfg.bg_kind = config::BgKind::atmospheric;
  EXPECT_FALSE(is_current_background("/g/x.png", cfg));
}

TEST(GlassTheme, ObsidianPresetAndRowZeroIsTheDefault) {
  config::AppConfig cfg;
  apply_theme_preset(cfg, kThemePresets[1]);
  EXPECT_EQ(kThemePresets[1].label, "Obsidian");
  EXPECT_EQ(cfg.glass_theme, config::GlassTheme::obsidian_stealth);
  EXPECT_FLOAT_EQ(cfg.glass_blur, 24);
  EXPECT_FLOAT_EQ(cfg.glass_opacity, 0.70f);
  EXPECT_FLOAT_EQ(cfg.bg_dim, 0.38f);
  EXPECT_FLOAT_EQ(cfg.glass_rim_boost, 0.85f);
  EXPECT_FLOAT_EQ(cfg.outer_radius, 24);
  EXPECT_FLOAT_EQ(cfg.panel_radius, 18);
  EXPECT_EQ(cfg.glass_tint_rgb, (std::array<std::uint8_t, 3>{9, 11, 16}));
  EXPECT_EQ(cfg.accent_hex, "#CBD5E1");
  // The accent preset "Titanium Mist" is the one that shows its ring.
  int ringed = 0;
  for (const auto& a : kAccentPresets) ringed += a.hex == cfg.accent_hex ? 1 : 0;
  EXPECT_EQ(ringed, 1);
  EXPECT_EQ(kAccentPresets[4].label, "Titanium Mist");

  config::AppConfig reset;
  apply_theme_preset(reset, kThemePresets[0]);
  EXPECT_EQ(reset, config::AppConfig{});
}

}  // namespace
}  // namespace kv::ui
