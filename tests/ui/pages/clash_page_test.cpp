#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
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

// ---- the page driven in a headless toolkit ------------------------------------

class ClashPageTest : public testing::TempConfigTest {
 protected:
  void run() {
    if (engine_) snapshot_ = engine_->snapshot();
    h_.frame(*page_, Tab::clash);
  }
  // Clicks the widget recorded under `label` and waits for its job.
  void click(std::string_view label) {
    ASSERT_TRUE(testing::click(h_.ui, label, [&] { run(); })) << label << " was not drawn";
    ASSERT_TRUE(h_.settle([&] { run(); })) << label << ": its job did not end";
  }
  void make(const config::AppConfig& cfg, std::shared_ptr<engine::EngineController> engine = nullptr) {
    h_.config = cfg;
    engine_ = std::move(engine);
    page_ = std::make_unique<ClashPage>(ClashPage::Sources{
        .engine = engine_, .snapshot = snapshot_, .telemetry = telemetry_, .kmod = kmod_});
  }

  std::shared_ptr<engine::EngineController> engine_;
  engine::EngineSnapshot snapshot_;
  sober::TelemetrySnapshot telemetry_;
  diagnostics::KmodStatus kmod_;
  testing::PageHarness h_;
  std::unique_ptr<ClashPage> page_;
};

TEST_F(ClashPageTest, ProfileChipAppliesThePresetAndSaves) {
  config::AppConfig cfg;
  cfg.profile = Profile::ramp;
  cfg.ramp_ms = 500;
  cfg.wave_flush_us = 2000;
  cfg.wave_burst_count = 7;
  cfg.jitter_pct = 4.0;
  make(cfg);
  ASSERT_FALSE(std::filesystem::exists(config::config_path()));

  click("Ping Wave");
  EXPECT_EQ(h_.config.profile, Profile::ping_wave);
  EXPECT_EQ(h_.config.wave_flush_us, 0u);
  EXPECT_EQ(h_.config.wave_burst_count, 3u);
  EXPECT_EQ(h_.config.ramp_ms, 500u) << "another profile's field is kept";
  EXPECT_EQ(h_.config.jitter_pct, 0.0);
  ASSERT_TRUE(std::filesystem::exists(config::config_path()));
  EXPECT_EQ(config::load_config().profile, Profile::ping_wave);

  // The rows follow the profile: burst and breather now, no ramp rows.
  clear_item_rects();
  run();
  EXPECT_TRUE(find_item_rect("Wave Burst Edges"));
  EXPECT_TRUE(find_item_rect("Queue Flush Breather"));
  EXPECT_FALSE(find_item_rect("Ramp Duration"));
  EXPECT_FALSE(find_item_rect("x86-64 Pause Spin Window"));

  click("Clash");
  clear_item_rects();
  run();
  EXPECT_TRUE(find_item_rect("x86-64 Pause Spin Window"));
  EXPECT_FALSE(find_item_rect("Wave Burst Edges"));
  EXPECT_EQ(config::load_config().profile, Profile::clash);
}

TEST_F(ClashPageTest, RateChipAndActivationChipsSave) {
  make(config::AppConfig{});
  click("120");
  EXPECT_EQ(h_.config.kps, 120.0);
  click("Toggle");
  EXPECT_EQ(h_.config.mode, config::TriggerMode::toggle);
  const config::AppConfig saved = config::load_config();
  EXPECT_EQ(saved.kps, 120.0);
  EXPECT_EQ(saved.mode, config::TriggerMode::toggle);
  click("Hold");
  EXPECT_EQ(config::load_config().mode, config::TriggerMode::hold);
}

// The Focus Suspend chips choose the policy, which is saved.
TEST_F(ClashPageTest, FocusPolicyChipsSave) {
  make(config::AppConfig{});
  EXPECT_EQ(h_.config.focus_policy, config::FocusPolicy::auto_);
  click("Strict");
  EXPECT_EQ(h_.config.focus_policy, config::FocusPolicy::strict);
  EXPECT_EQ(config::load_config().focus_policy, config::FocusPolicy::strict);
  click("Off");
  EXPECT_EQ(config::load_config().focus_policy, config::FocusPolicy::off);
  click("Auto");
  EXPECT_EQ(config::load_config().focus_policy, config::FocusPolicy::auto_);
}

TEST_F(ClashPageTest, PulseSliderStoresWholeHundreds) {
  make(config::AppConfig{});
  clear_item_rects();
  run();
  const auto r = find_item_rect("Key-Down Pulse Width");
  ASSERT_TRUE(r);
  // A click somewhere inside the track stores a multiple of 100.
  h_.ui.mouse_at(r->left + (r->right - r->left) * 0.3137f, r->centre_y());
  run();
  h_.ui.mouse_down(true);
  run();
  h_.ui.mouse_down(false);
  run();
  const std::uint32_t hold = h_.config.hold_us;
  EXPECT_GT(hold, 0u);
  EXPECT_EQ(hold % 100, 0u);
  EXPECT_EQ(config::load_config().hold_us, hold);
}

// An engine that can never start: every device path is a missing file.
std::shared_ptr<engine::EngineController> offline_engine(const config::AppConfig& cfg,
                                                         const std::filesystem::path& dir) {
  engine::BackendPaths paths;
  paths.kernel_node = dir / "korvanteth";
  paths.uinput = dir / "uinput";
  paths.keeper_socket = dir / "keeper.sock";
  paths.keeper_executable = std::filesystem::path();
  paths.input_root = dir / "input";
  return std::make_shared<engine::EngineController>(cfg, paths);
}

TEST_F(ClashPageTest, EditsReachTheEngineAndAFailedStartOnlyLogs) {
  make(config::AppConfig{}, offline_engine(config::AppConfig{}, dir_.path()));
  click("Raw");
  EXPECT_EQ(engine_->config().profile, Profile::raw) << "the edit went through the engine's apply";
  click("Toggle");
  EXPECT_EQ(engine_->config().mode, config::TriggerMode::toggle);

  const std::size_t lines = engine_->snapshot().log.size();
  click("Start Engine");
  const auto snap = engine_->snapshot();
  EXPECT_FALSE(engine_->running());
  ASSERT_EQ(snap.log.size(), lines + 1);
  EXPECT_TRUE(snap.log.back().starts_with("[error] ")) << snap.log.back();
  clear_item_rects();
  run();
  EXPECT_TRUE(find_item_rect("Start Engine")) << "the page stays in Standby";
  EXPECT_FALSE(find_item_rect("Stop Engine"));
}

// Pre-Bind makes sure of the keeper the engine itself would use (its paths,
// its executable), and the status it found reaches the engine with its line.
TEST_F(ClashPageTest, PreBindAsksTheEngineAndLogsTheStatus) {
  make(config::AppConfig{}, offline_engine(config::AppConfig{}, dir_.path()));
  ASSERT_FALSE(engine_->snapshot().prebind.ready);
  std::ofstream(dir_.path() / "korvanteth") << "";  // the engine's kernel node appears
  click("Pre-Bind");
  const auto snap = engine_->snapshot();
  EXPECT_TRUE(snap.prebind.kernel);
  ASSERT_FALSE(snap.log.empty());
  EXPECT_EQ(snap.log.back(), "[prebind] Kernel v2 virtual keyboard + mouse pre-bound");
}

TEST_F(ClashPageTest, BenchmarkKeepsItsResultAndLogsItsLine) {
  make(config::AppConfig{}, offline_engine(config::AppConfig{}, dir_.path()));
  EXPECT_FALSE(page_->state().last_bench);
  click("Run 0.35 s Precision Benchmark");
  ASSERT_TRUE(page_->state().last_bench);
  EXPECT_GE(page_->state().last_bench->elapsed_s, 0.3);
  EXPECT_GT(page_->state().last_bench->presses_primary, 0u);
  const auto log = engine_->snapshot().log;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), engine::format_bench_log_line(*page_->state().last_bench));
  EXPECT_TRUE(log.back().starts_with("[bench] "));
}

}  // namespace
}  // namespace kv::ui
