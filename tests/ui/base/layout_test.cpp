#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "headless.h"
#include "ui/app/app.h"
#include "ui/app/layout.h"

namespace kv::ui {
namespace {

TEST(PanelLayout, ColumnsPerTab) {
  struct Case {
    Tab tab;
    SoberSubpage subpage;
    float left_col_right;  // right edge of the first column
  } cases[] = {
      {Tab::sober, SoberSubpage::launcher, 20 + (1357 - 16) * 0.45f},
      {Tab::sober, SoberSubpage::quality, 20 + (1357 - 16) * 0.48f},
      {Tab::mods, SoberSubpage::launcher, 20 + (1357 - 16) * 0.46f},
      {Tab::studio, SoberSubpage::launcher, 20 + (1357 - 16) * 0.49f},
      {Tab::system, SoberSubpage::launcher, 20 + (1357 - 16) * 0.58f},
  };
  for (const auto& c : cases) {
    const auto p = layout_panels(0, 0, 1397, 761, c.tab, c.subpage, 20);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], (GlassPanel{20, 20, 1377, 74, 27}));
    EXPECT_EQ(p[1], (GlassPanel{20, 90, c.left_col_right, 741, 20}));
    EXPECT_FLOAT_EQ(p[2].left, c.left_col_right + 16);
    EXPECT_EQ(p[2].right, 1377);
    EXPECT_EQ(p[2].top, 90);
    EXPECT_EQ(p[2].bottom, 741);
  }
  const auto clash = layout_panels(0, 0, 1397, 761, Tab::clash, SoberSubpage::launcher, 18);
  ASSERT_EQ(clash.size(), 4u);
  EXPECT_EQ(clash[1], (GlassPanel{20, 90, 402, 741, 18}));
  EXPECT_EQ(clash[2], (GlassPanel{418, 90, 934, 741, 18}));
  EXPECT_EQ(clash[3], (GlassPanel{950, 90, 1377, 741, 18}));
}

TEST(PanelLayout, SnapsWindowCornersTo32ndsOfAPoint) {
  EXPECT_FLOAT_EQ(snap_32(10.01f), 10.0f);
  EXPECT_FLOAT_EQ(snap_32(10.02f), 10.03125f);
  const auto p = layout_panels(0.01f, 0, 1397.02f, 761, Tab::studio, SoberSubpage::launcher, 20);
  EXPECT_FLOAT_EQ(p[0].left, 20.0f);
  EXPECT_FLOAT_EQ(p[0].right, 1377.03125f);
}

TEST(Header, FpsAndPingTexts) {
  EXPECT_EQ(header_fps_text(9.9, true), "Sober Live");
  EXPECT_EQ(header_fps_text(9.9, false), "Sober Idle");
  EXPECT_EQ(header_fps_text(10.0, false), "10 fps");
  EXPECT_EQ(header_fps_text(143.6, true), "144 fps");
  EXPECT_EQ(header_ping_text(0.5), "-- ms");
  EXPECT_EQ(header_ping_text(0.0), "-- ms");
  EXPECT_EQ(header_ping_text(0.51), "1 ms");
  EXPECT_EQ(header_status_text(60, true, 42.4), "60 fps  \u00b7  42 ms");
  EXPECT_EQ(header_status_colour(true, true), kWarning);
  EXPECT_EQ(header_status_colour(false, true), kSuccess);
  EXPECT_EQ(header_status_colour(false, false), kTextMuted);
}

TEST(Repaint, IntervalChoice) {
  struct Case {
    RepaintInputs in;
    int ms;
  } cases[] = {
      {{.focused = true}, 85},
      {{.focused = true, .video_running = true}, 33},
      {{.focused = true, .gif_shown = true}, 33},
      {{.focused = true, .engine_firing = true}, 33},
      {{.focused = true, .page_animating = true}, 33},
      {{.focused = false, .video_running = true, .engine_firing = true}, 1000},
      {{.focused = false}, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(repaint_interval_ms(c.in), c.ms);
}

// The whole App driven headless: a click on a header tab switches the page.
class AppHeadless : public testing::TempConfigTest {};

struct RecordingWindow : WindowActions {
  int closes = 0, minimises = 0, moves = 0;
  void close() override { ++closes; }
  void minimise() override { ++minimises; }
  void start_move() override { ++moves; }
};

TEST_F(AppHeadless, TabClicksSwitchPagesAndWindowButtonsReachTheWindow) {
  testing::HeadlessUi ui;
  App app(config::AppConfig{}, AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false});
  RecordingWindow win;
  auto run = [&] { ui.raw_frame([&] { app.frame(FrameInput{}, &win); }); };
  auto click = [&](float x, float y) { testing::click_at(ui, x, y, run); };
  run();
  EXPECT_EQ(app.tab, Tab::clash);
  EXPECT_EQ(app.next_repaint_ms(), 85);
  // Header: glyph 22 + 4 + name + 4 + backend + 22, then tabs of >= 86 with 6 apart.
  // Walk right from the first tab until the Studio tab is hit.
  for (float x = 150; x < 800 && app.tab != Tab::studio; x += 20) click(x, 47);
  EXPECT_EQ(app.tab, Tab::studio);
  click(1377 - 18 - 15, 47);  // close button centre
  EXPECT_EQ(win.closes, 1);
  click(1377 - 18 - 30 - 6 - 15, 47);
  EXPECT_EQ(win.minimises, 1);
  // A drag on the header's bare glass asks for a window move.
  ui.mouse_at(900, 30);
  run();
  ui.mouse_down(true);
  run();
  ui.mouse_at(960, 40);
  run();
  ui.mouse_down(false);
  run();
  EXPECT_EQ(win.moves, 1);
}

TEST_F(AppHeadless, NativeModeHasNoWindowButtonsAndNoDrag) {
  testing::HeadlessUi ui;
  App app(config::AppConfig{}, AppOptions{.frameless = false, .have_gl = false, .find_fonts = false, .live_sources = false});
  RecordingWindow win;
  auto run = [&] { ui.raw_frame([&] { app.frame(FrameInput{}, &win); }); };
  run();
  for (float x : {1377.0f - 18 - 15, 1377.0f - 18 - 51, 900.0f}) {
    ui.mouse_at(x, 47);
    run();
    ui.mouse_down(true);
    run();
    ui.mouse_at(x + 60, 47);
    run();
    ui.mouse_down(false);
    run();
  }
  EXPECT_EQ(win.closes + win.minimises + win.moves, 0);
}

TEST_F(AppHeadless, DropImportsOnlyTheFirstFileAndReportsErrorsInRed) {
  testing::HeadlessUi ui;
  App app(config::AppConfig{}, AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false});
  const std::string gif = std::string(KV_FIXTURES_DIR) + "/ui/anim3.gif";
  const auto second = dir_ / "second.gif";
  std::filesystem::copy_file(gif, second);
  FrameInput in;
  in.dropped = {gif, second.string(), "/nowhere/third.png"};
  auto run = [&] { ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); }); };
  auto idle = [&] { return !app.jobs.any_busy(); };
  ui.raw_frame([&] { app.frame(in, nullptr); });
  ASSERT_TRUE(testing::run_until_idle(run, idle)) << "the import never ended";
  ASSERT_TRUE(app.media_status);
  EXPECT_EQ(app.media_status->text, "Loaded image background: anim3.gif");
  EXPECT_EQ(app.media_status->colour, kSuccess);
  EXPECT_EQ(app.config.bg_gallery.size(), 1u);
  EXPECT_EQ(app.config.bg_kind, config::BgKind::image);
  EXPECT_TRUE(app.frame_held);
  EXPECT_EQ(app.next_repaint_ms(), 33) << "an animated GIF repaints at the fast rate";

  const std::string before = app.config.bg_path;
  std::ofstream(dir_ / "notes.txt") << "x";
  in.dropped = {(dir_ / "notes.txt").string()};
  ui.raw_frame([&] { app.frame(in, nullptr); });
  ASSERT_TRUE(testing::run_until_idle(run, idle)) << "the import never ended";
  EXPECT_EQ(app.media_status->text, "Unsupported format. Use PNG, JPG, WEBP, BMP, GIF, MP4, WEBM, MKV, or MOV.");
  EXPECT_EQ(app.media_status->colour, kError);
  EXPECT_EQ(app.config.bg_path, before);
  EXPECT_TRUE(app.media.gif_shown()) << "the current background stays";

  FrameInput unfocused;
  unfocused.focused = false;
  ui.raw_frame([&] { app.frame(unfocused, nullptr); });
  EXPECT_EQ(app.next_repaint_ms(), 1000);
}

TEST_F(AppHeadless, TheBackgroundDriftsOnlyWhileTheWindowHasTheFocus) {
  testing::HeadlessUi ui;
  App app(config::AppConfig{}, AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false});
  const auto t0 = std::chrono::steady_clock::now();
  const auto at = [&](int seconds, bool focused) {
    FrameInput in;
    in.focused = focused;
    in.now = t0 + std::chrono::seconds(seconds);
    ui.raw_frame([&] { app.frame(in, nullptr); });
    return app.background_signature();
  };
  const std::uint64_t start = at(0, true);
  EXPECT_EQ(at(1, true), start) << "the drift moves in steps of a few seconds";
  const std::uint64_t drifted = at(30, true);
  EXPECT_NE(drifted, start) << "a focused window's background drifts";
  // Behind the game for ten minutes: nothing to paint again.
  for (int s = 31; s <= 630; s += 60) EXPECT_EQ(at(s, false), drifted) << "unfocused at " << s << " s";
  EXPECT_EQ(at(631, true), drifted) << "the drift goes on from where it stood, not by the time away";
  EXPECT_NE(at(661, true), drifted);
  EXPECT_NEAR(std::chrono::duration<double>(app.drift_elapsed).count(), 60.0, 1e-6);
}

}  // namespace
}  // namespace kv::ui
