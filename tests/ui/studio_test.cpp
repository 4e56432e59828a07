#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>

#include "headless.h"
#include "ui/app/app.h"
#include "ui/app/glass_style.h"
#include "ui/app/liquid_glass.h"
#include "ui/pages/studio_page.h"
#include "ui/pages/studio_rules.h"

namespace kv::ui {
namespace {

// The arguments are luma, opacity and tint. The expected scrims fit the larger of the opacity and
// 0.44 + 0.42 * luma. At luma 0.14 that floor is 0.4988, so the default opacity of 0.56 wins,
// while 0.44 is lifted to 0.4988.
TEST(ContrastReadout, DefaultsAndLowerOpacity) {
  const config::AppConfig cfg;
  auto r = contrast_readout(0.14f, cfg.glass_opacity, cfg.glass_tint_rgb);
  EXPECT_FLOAT_EQ(r.scrim, 0.56f);
  EXPECT_EQ(r.glass, rgb(23, 25, 30));
  EXPECT_EQ(r.text, "WCAG AAA 16.3:1  \u00b7  Luma 14%  \u00b7  Scrim 56%");
  EXPECT_EQ(r.colour, kSuccess);

  r = contrast_readout(0.14f, 0.44f, cfg.glass_tint_rgb);
  EXPECT_NEAR(r.scrim, 0.4988f, 1e-5);
  // The 17 characters end after the two spaces that follow the ratio, so the check covers grade
  // and ratio but not the separator.
  EXPECT_EQ(r.text.substr(0, 17), "WCAG AAA 15.9:1  ");
  EXPECT_NE(r.text.find("Scrim 50%"), std::string::npos);

  // A bright picture pushes the scrim up and the ratio below 7: amber dot.
  r = contrast_readout(1.0f, 0.18f, {200, 200, 200});
  // At luma 1 the floor is 0.44 + 0.42 = 0.86, well above the given opacity of 0.18.
  EXPECT_FLOAT_EQ(r.scrim, 0.86f);
  EXPECT_LT(r.ratio, 7.0);
  EXPECT_EQ(r.colour, kWarning);
}

TEST(StudioRules, ValueTextsAndSpeedSteps) {
  // Speeds snap to steps of 0.05: 1.37 / 0.05 is 27.4, which rounds to 27 and gives 1.35.
  EXPECT_FLOAT_EQ(round_playback_speed(1.37f), 1.35f);
  EXPECT_FLOAT_EQ(round_playback_speed(0.26f), 0.25f);
  EXPECT_FLOAT_EQ(round_playback_speed(1.98f), 2.0f);
  EXPECT_EQ(px_text(20.4f), "20 px");
  EXPECT_EQ(percent_text(0.56f), "56%");
  EXPECT_EQ(factor_text(1.0f), "1.00x");
  EXPECT_EQ(gallery_display_name("/a/b/clip.webm"), "clip.webm");
  // A path that ends in a slash has no file name, so the whole path is shown instead of an empty
  // label.
  EXPECT_EQ(gallery_display_name("/a/b/"), "/a/b/");
  config::AppConfig cfg;
  cfg.bg_path = "/g/x.png";
  cfg.bg_kind = config::BgKind::image;
  EXPECT_TRUE(is_current_background("/g/x.png", cfg));
  // The path still matches here; the kind alone makes the answer false, so a leftover bg_path does
  // not mark an entry as current.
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
  // The ring follows from comparing hex texts, so two accent presets with the same hex would both
  // show it. The count must be exactly one.
  for (const auto& a : kAccentPresets) ringed += a.hex == cfg.accent_hex ? 1 : 0;
  EXPECT_EQ(ringed, 1);
  EXPECT_EQ(kAccentPresets[4].label, "Titanium Mist");

  config::AppConfig reset;
  apply_theme_preset(reset, kThemePresets[0]);
  // The whole configuration is compared, so a changed default in AppConfig needs the same change
  // in row 0 of the preset table, and the other way round.
  EXPECT_EQ(reset, config::AppConfig{});
}

TEST(GlassStyle, AccentDrivesSelectionAndInvalidFallsBack) {
  ImGui::CreateContext();
  ImGuiStyle style;
  apply_glass_style(style, "#5B9BD5");
  // The selection background is the accent with a fixed alpha of 95, which makes it a handy place
  // to read back the accent in use.
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextSelectedBg]), IM_COL32(0x5B, 0x9B, 0xD5, 95));
  EXPECT_EQ(style.ItemSpacing.x, 10);
  EXPECT_EQ(style.FramePadding.y, 8);
  EXPECT_EQ(style.FrameRounding, 12);
  EXPECT_EQ(style.WindowRounding, 14);
  EXPECT_EQ(style.PopupRounding, 6);
  // Five digits are not a valid colour. The style already holds #5B9BD5 from the first call, so
  // the expected #D48234 shows that the fallback is the default accent and not the previous one.
  apply_glass_style(style, "#12ab4");
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TextSelectedBg]), IM_COL32(0xD4, 0x82, 0x34, 95));
  ImGui::DestroyContext();
}

TEST(GlassRenderer, ScrimAndPanelUniforms) {
  // Here the opacity comes first and the luma second, the reverse of contrast_readout. The last
  // two cases sit on either side of the switch: 0.85 loses to 0.86 on a white picture but wins
  // over 0.44 on a black one.
  EXPECT_FLOAT_EQ(glass_scrim(0.18f, 1.0f), 0.86f);
  EXPECT_FLOAT_EQ(glass_scrim(0.18f, 0.0f), 0.44f);
  EXPECT_FLOAT_EQ(glass_scrim(0.85f, 1.0f), 0.86f);
  EXPECT_FLOAT_EQ(glass_scrim(0.85f, 0.0f), 0.85f);
  std::vector<GlassPanel> seven;
  for (int i = 0; i < 7; ++i) seven.push_back({float(i), 10, float(i) + 100, 60, float(10 + i)});
  const auto u = panel_uniforms(seven);
  // Six panels are the limit; the seventh is dropped without an error.
  EXPECT_EQ(u.count, 6);
  EXPECT_FLOAT_EQ(u.rects[5 * 4 + 0], 5);
  // Panels go in as left, top, right, bottom and radius, but a uniform rect holds left, top, width
  // and height. Panel 5 spans 5 to 105 and 10 to 60, which gives 100 by 50, and its radius is 10 +
  // 5 = 15.
  EXPECT_FLOAT_EQ(u.rects[5 * 4 + 2], 100);
  EXPECT_FLOAT_EQ(u.rects[5 * 4 + 3], 50);
  EXPECT_FLOAT_EQ(u.radii[5], 15);
  const auto two = panel_uniforms({seven[0], seven[1]});
  EXPECT_EQ(two.count, 2);
  // Slot 2 is past the count: it keeps a filler radius of 20 and a width of zero.
  EXPECT_FLOAT_EQ(two.radii[2], 20);
  EXPECT_FLOAT_EQ(two.rects[2 * 4 + 2], 0);
}

// Clicks down a vertical line of the left column until `done` holds.
template <typename Run, typename Done>
void click_down_column(testing::HeadlessUi& ui, float x, Run run, Done done) {
  run();
  for (float y = 240; y < 720 && !done(); y += 8) {
    ui.mouse_at(x, y);
    run();
    ui.mouse_down(true);
    run();
    ui.mouse_down(false);
    run();
  }
}

// The page alone, over a background of the test's own.
class StudioPageTest : public testing::TempConfigTest {
 protected:
  void make(const config::AppConfig& cfg) {
    h.config = cfg;
    page = std::make_unique<StudioPage>(StudioPage::Sources{.media = media, .frame = frame, .status = status});
  }
  void run() { h.frame(*page, Tab::studio); }
  template <typename Done>
  void click_down_column(float x, Done done) {
    kv::ui::click_down_column(h.ui, x, [&] { run(); }, done);
  }

  MediaState media;
  std::optional<BackgroundFrame> frame;
  std::optional<MediaStatus> status;
  testing::PageHarness h;
  std::unique_ptr<StudioPage> page;
};

TEST_F(StudioPageTest, TypedAccentAppliesOnlyWhenValid) {
  make(config::AppConfig{});
  page->state().accent_text = "#12ab4";
  EXPECT_FALSE(page->apply_typed_accent(h.context()));
  EXPECT_EQ(h.config.accent_hex, "#D48234");
  EXPECT_EQ(page->state().accent_text, "#12ab4") << "an invalid text stays in the field";
  page->state().accent_text = "#12AB4F";
  EXPECT_TRUE(page->apply_typed_accent(h.context()));
  EXPECT_EQ(h.config.accent_hex, "#12AB4F");
  for (const auto& a : kAccentPresets) EXPECT_NE(a.hex, h.config.accent_hex);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_TextSelectedBg]),
            IM_COL32(0x12, 0xAB, 0x4F, 95));
}

TEST_F(StudioPageTest, SelectingAMissingGalleryFileShowsTheErrorAndKeepsTheBackground) {
  config::AppConfig cfg;
  cfg.bg_gallery = {"/nowhere/pic.png"};
  make(cfg);
  click_down_column(100, [&] { return status.has_value(); });
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->text.starts_with("Failed decoding image /nowhere/pic.png: ")) << status->text;
  EXPECT_EQ(status->colour, kError);
  EXPECT_EQ(h.config.bg_kind, config::BgKind::atmospheric);
  EXPECT_TRUE(h.config.bg_path.empty());
}

TEST_F(StudioPageTest, RemovingTheCurrentEntryReturnsToAtmosphericAndKeepsTheFile) {
  const auto pic = dir_ / "keep.gif";
  std::filesystem::copy_file(std::string(KV_FIXTURES_DIR) + "/ui/anim3.gif", pic);
  config::AppConfig cfg;
  cfg.bg_kind = config::BgKind::image;
  cfg.bg_path = pic.string();
  cfg.bg_gallery = {pic.string()};
  ASSERT_TRUE(load_media(media, cfg.bg_path, cfg.video_paused, cfg.video_speed));
  frame = next_frame(media);
  ASSERT_TRUE(frame);
  make(cfg);
  const auto panels = layout_panels(0, 0, 1397, 761, Tab::studio, SoberSubpage::launcher, cfg.panel_radius);
  const float remove_x = column_inner(panels[1]).right - 15.0f;
  click_down_column(remove_x, [&] { return h.config.bg_gallery.empty(); });
  EXPECT_TRUE(h.config.bg_gallery.empty());
  EXPECT_EQ(h.config.bg_kind, config::BgKind::atmospheric);
  EXPECT_TRUE(h.config.bg_path.empty());
  EXPECT_FALSE(frame);
  EXPECT_EQ(media.kind, 0);
  EXPECT_FLOAT_EQ(media.luma, 0.14f);
  EXPECT_TRUE(std::filesystem::exists(pic));
  EXPECT_TRUE(config::load_config().bg_gallery.empty()) << "saved in the frame of the click";
  clear_media(media);
}

TEST_F(StudioPageTest, ThemeChipClickAppliesThePresetStyleAndSaves) {
  make(config::AppConfig{});
  const auto panels = layout_panels(0, 0, 1397, 761, Tab::studio, SoberSubpage::launcher, h.config.panel_radius);
  const GlassPanel right = column_inner(panels[2]);
  run();
  // The chips sit in the first rows under the title; sweep them until one takes.
  for (float y = right.top + 20; y < right.top + 75 && h.config.glass_theme == config::GlassTheme::ocean_mist;
       y += 6) {
    for (float x = right.left + 100; x < right.right && h.config.glass_theme == config::GlassTheme::ocean_mist;
         x += 30) {
      h.ui.mouse_at(x, y);
      run();
      h.ui.mouse_down(true);
      run();
      h.ui.mouse_down(false);
      run();
    }
  }
  ASSERT_NE(h.config.glass_theme, config::GlassTheme::ocean_mist) << "no theme chip was hit";
  const ThemePreset& p = kThemePresets[static_cast<std::size_t>(h.config.glass_theme)];
  config::AppConfig expect;
  apply_theme_preset(expect, p);
  EXPECT_EQ(h.config, expect);
  EXPECT_EQ(page->state().accent_text, std::string(p.accent_hex));
  const auto a = config::parse_hex_rgb(p.accent_hex);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_TextSelectedBg]),
            IM_COL32(a[0], a[1], a[2], 95));
  EXPECT_EQ(config::load_config(), h.config) << "saved in the frame of the click";
}

// ---- the shell: the background at start and the repaint pace ---------------

class StudioApp : public testing::TempConfigTest {};

TEST_F(StudioApp, AFailedGallerySelectionKeepsThePlayingGif) {
  const auto gif = dir_ / "loop.gif";
  std::filesystem::copy_file(std::string(KV_FIXTURES_DIR) + "/ui/anim3.gif", gif);
  const auto bad = dir_ / "bad.png";
  kv::test::write_text(bad, "\x89PNG\r\n\x1a\n truncated");
  testing::HeadlessUi ui;
  config::AppConfig cfg;
  cfg.bg_kind = config::BgKind::image;
  cfg.bg_path = gif.string();
  cfg.bg_gallery = {bad.string(), gif.string()};
  App app(cfg, AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false});
  ASSERT_TRUE(app.media.gif_shown()) << "the GIF plays from the start";
  ASSERT_TRUE(app.frame_held);
  const std::uint64_t before = app.frame_held->generation;
  app.tab = Tab::studio;
  click_down_column(
      ui, 100, [&] { ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); }); },
      [&] { return app.media_status.has_value(); });
  ASSERT_TRUE(app.media_status) << "the broken entry was never selected";
  EXPECT_TRUE(app.media_status->text.starts_with("Failed decoding image " + bad.string() + ": "))
      << app.media_status->text;
  EXPECT_EQ(app.media_status->colour, kError);
  EXPECT_EQ(app.config, cfg) << "the configuration is unchanged";
  EXPECT_EQ(config::load_config().bg_path, std::string()) << "nothing was saved";
  EXPECT_TRUE(app.media.gif_shown());
  EXPECT_EQ(app.media.path, gif.string());
  // The GIF keeps animating: new frames keep arriving.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (app.frame_held->generation == before && std::chrono::steady_clock::now() < until)
    ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); });
  EXPECT_NE(app.frame_held->generation, before) << "the GIF stopped after the failed load";
  EXPECT_EQ(app.next_repaint_ms(), 33);
}

TEST_F(StudioApp, AVideoThatCannotPlaySaysSoAndStopsFastRepaints) {
  const auto bin = dir_ / "bin";
  kv::test::write_text(bin / "ffmpeg", "#!/bin/sh\nexit 1\n");
  // The fake needs the execute bit before it can be started as a program.
  ASSERT_EQ(::chmod((bin / "ffmpeg").c_str(), 0755), 0);
  // PATH holds nothing but the fake's folder, so a real ffmpeg cannot be picked up. The script
  // still runs, because it names /bin/sh by full path and exit is built into the shell.
  kv::test::ScopedEnv path("PATH", bin.string());
  const auto clip = dir_ / "clip.webm";
  kv::test::write_text(clip, "not a video");
  testing::HeadlessUi ui;
  config::AppConfig cfg;
  cfg.bg_kind = config::BgKind::video;
  cfg.bg_path = clip.string();
  App app(cfg, AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false});
  app.tab = Tab::studio;
  // Kind 2 is set from the configuration before playback has proved possible; the failure arrives
  // later, which is why frames are run until the error shows.
  ASSERT_EQ(app.media.kind, 2);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!app.media.error && std::chrono::steady_clock::now() < until)
    ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); });
  ASSERT_TRUE(app.media.error) << "the page never said the video failed";
  EXPECT_EQ(*app.media.error, "The video could not be played: ffmpeg exited with status 1.");
  EXPECT_FALSE(app.media.video_running());
  // A failed video has no new frames to show, so the interval is 85 ms and not the 33 ms used
  // while a GIF plays.
  EXPECT_EQ(app.next_repaint_ms(), 85);
  // The failure is reported but the user's choice of background stays in the configuration.
  EXPECT_EQ(app.config.bg_path, clip.string());
}

}  // namespace
}  // namespace kv::ui
