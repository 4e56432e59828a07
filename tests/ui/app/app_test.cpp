// The shell itself: the header's warning for a failed save, jobs that outlive
// the App that started them, the header's tabs and window buttons, dropped
// files and the background's drift.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "headless.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "ui/app/app.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AppOptions headless_options() {
  return AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false};
}

// The texts the next frame paints that start with `prefix`.
std::vector<std::string> painted(testing::HeadlessUi& ui, App& app, std::string_view prefix) {
  record_drawn_texts(true);
  ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); });
  std::vector<std::string> found;
  for (const std::string& t : drawn_texts())
    if (t.starts_with(prefix)) found.push_back(t);
  record_drawn_texts(false);
  return found;
}

// The configuration folder cannot be made (a file stands where it would
// be): a change the page saves puts the error in the header, and the next
// save that succeeds takes it away.
TEST(AppShell, AFailedSaveShowsInTheHeaderUntilASaveSucceeds) {
  test::TempDir dir;
  const fs::path blocked = dir.path() / "not-a-folder";
  test::write_text(blocked, "a file where the configuration folder would go");
  auto config_home = std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", blocked.string());
  testing::HeadlessUi ui;
  App app(config::AppConfig{}, headless_options());
  auto run = [&] { ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); }); };
  run();
  EXPECT_TRUE(painted(ui, app, "Settings not saved").empty());

  ASSERT_TRUE(testing::click(ui, "Raw", run));
  ASSERT_EQ(app.config.profile, config::Profile::raw) << "the chip did not take the click";
  ASSERT_FALSE(app.saver.last()) << "the save into a file's place succeeded";
  const auto warnings = painted(ui, app, "Settings not saved");
  ASSERT_EQ(warnings.size(), 1u) << "the header shows no warning for the failed save";
  EXPECT_EQ(warnings[0], "Settings not saved: " + app.saver.last().error());
  EXPECT_FALSE(app.saver.last().error().empty());

  config_home = std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", (dir.path() / "config").string());
  ASSERT_TRUE(testing::click(ui, "Clash", run));
  ASSERT_EQ(app.config.profile, config::Profile::clash);
  EXPECT_TRUE(app.saver.last());
  EXPECT_TRUE(painted(ui, app, "Settings not saved").empty()) << "the warning outlived a successful save";
  EXPECT_TRUE(fs::exists(config::config_path()));
}

// A job still running when the window closes is left behind by the jobs'
// bounded wait. What it runs must then touch only what it owns or shares:
// here "Browse Image or Video" picks a file only after the App is gone, and
// stages it (copy and decode) with nothing of the App left. Run under the
// sanitizer build, a touch of the freed App would stop the test.
TEST(AppShell, AJobLeftRunningAtCloseOutlivesTheAppSafely) {
  test::TempDir dir;
  test::ScopedEnv config_home("XDG_CONFIG_HOME", (dir.path() / "config").string());
  const fs::path picture = dir.path() / "late.gif";
  fs::copy_file(std::string(KV_FIXTURES_DIR) + "/ui/anim3.gif", picture);

  auto release = std::make_shared<std::atomic<bool>>(false);
  auto token = std::make_shared<int>(0);  // held by the worker's copy of the pick
  const std::weak_ptr<int> worker_alive = token;
  {
    testing::HeadlessUi ui;
    auto app = std::make_unique<App>(config::AppConfig{}, headless_options());
    app->tab = Tab::studio;
    app->studio_page.state().pick = [release, token, picture]() -> std::optional<std::string> {
      while (!*release) std::this_thread::sleep_for(5ms);
      return picture.string();
    };
    token.reset();
    auto run = [&] { ui.raw_frame([&] { app->frame(FrameInput{}, nullptr); }); };
    ASSERT_TRUE(testing::click(ui, "Browse Image or Video", run));
    ASSERT_TRUE(app->jobs.busy(JobKind::file_picker)) << "the pick did not start its job";
    app->on_exit();
    app.reset();  // waits its bounded time, then leaves the pick running
  }
  EXPECT_FALSE(worker_alive.expired()) << "the job ended before the App was dropped";
  *release = true;
  EXPECT_TRUE(test::eventually([&] { return worker_alive.expired(); }, 20s))
      << "the worker left behind never finished";
  EXPECT_TRUE(fs::exists(config::config_dir() / "backgrounds" / "late.gif")) << "the worker did not stage the file";
}

// The same for a page dropped while its job runs: the finish step collected
// afterwards writes into the state the job shares, not into the page.
TEST(AppShell, AFinishCollectedAfterItsPageIsGoneIsHarmless) {
  test::TempDir dir;
  test::ScopedEnv config_home("XDG_CONFIG_HOME", (dir.path() / "config").string());
  const sober::SoberPaths paths = sober::SoberPaths::under(dir.path() / "home", dir.path() / "cfg");
  testing::PageHarness h;
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    ModsPage page(paths);
    page.state().pick = [release, missing = dir.path() / "missing.ogg"](const sober::PickerSpec&) {
      while (!*release) std::this_thread::sleep_for(5ms);
      return std::optional<fs::path>(missing);
    };
    auto run = [&] { h.frame(page, Tab::mods); };
    ASSERT_TRUE(testing::click(h.ui, "Replace Sound", run));
    ASSERT_TRUE(h.jobs.busy(JobKind::file_picker));
  }
  *release = true;
  // Its finish step (an error for the status line) runs once the job ends.
  EXPECT_TRUE(test::eventually([&] { return h.jobs.collect() == 1; }, 20s)) << "the job did not end";
  EXPECT_FALSE(h.jobs.any_busy());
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
