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

// Clicks down a vertical line of the left column until `done` holds.
template <typename Run, typename Done>
void click_down_column(testing::HeadlessUi& ui, float x, Run run, Done done) {
  run();
  for (float y = 240; y < 720 && !done(); y += 8) {
    testing::press_at(ui, x, y, run);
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
  EXPECT_EQ(media.kind, config::BgKind::atmospheric);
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
      testing::press_at(h.ui, x, y, [&] { run(); });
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
  EXPECT_TRUE(kv::test::eventually(
      [&] {
        ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); });
        return app.frame_held->generation != before;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(0)))
      << "the GIF stopped after the failed load";
  EXPECT_EQ(app.next_repaint_ms(), 33);
}

TEST_F(StudioApp, AVideoThatCannotPlaySaysSoAndStopsFastRepaints) {
  const auto bin = dir_ / "bin";
  kv::test::write_text(bin / "ffmpeg", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(::chmod((bin / "ffmpeg").c_str(), 0755), 0);
  kv::test::ScopedEnv path("PATH", bin.string());
  const auto clip = dir_ / "clip.webm";
  kv::test::write_text(clip, "not a video");
  testing::HeadlessUi ui;
  config::AppConfig cfg;
  cfg.bg_kind = config::BgKind::video;
  cfg.bg_path = clip.string();
  App app(cfg, AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false});
  app.tab = Tab::studio;
  ASSERT_EQ(app.media.kind, config::BgKind::video);
  ASSERT_TRUE(kv::test::eventually(
      [&] {
        ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); });
        return app.media.error.has_value();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(0)))
      << "the page never said the video failed";
  EXPECT_EQ(*app.media.error, "The video could not be played: ffmpeg exited with status 1.");
  EXPECT_FALSE(app.media.video_running());
  EXPECT_EQ(app.next_repaint_ms(), 85);
  EXPECT_EQ(app.config.bg_path, clip.string());
}

}  // namespace
}  // namespace kv::ui
