// The shell itself: the header's warning for a failed save, and jobs that
// outlive the App that started them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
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

TEST(ConfigSaver, KeepsTheLastResultAndItsWarning) {
  bool fail = true;
  ConfigSaver saver([&](const config::AppConfig&) -> std::expected<void, std::error_code> {
    if (fail) return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
    return {};
  });
  EXPECT_TRUE(saver.last());
  EXPECT_FALSE(saver.warning()) << "nothing to warn of before the first save";
  saver.save(config::AppConfig{});
  ASSERT_FALSE(saver.last());
  EXPECT_EQ(saver.last().error(), std::make_error_code(std::errc::read_only_file_system).message());
  EXPECT_EQ(saver.warning(), "Settings not saved: " + saver.last().error());
  fail = false;
  saver.save(config::AppConfig{});
  EXPECT_TRUE(saver.last());
  EXPECT_FALSE(saver.warning());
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
    page.state().pick = [release, missing = dir.path() / "missing.ogg"](const mods::PickerSpec&) {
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

}  // namespace
}  // namespace kv::ui
