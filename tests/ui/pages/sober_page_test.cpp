#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include <imgui.h>

#include "support/fake_program.h"
#include "headless.h"
#include "support/eventually.h"
#include "sober/launcher/sober_files.h"
#include "ui/pages/sober_page.h"
#include "ui/pages/sober_rules.h"
#include "ui/widgets/confirm_click.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {
namespace {

namespace fs = std::filesystem;
using kv::test::read_text;
using kv::test::write_script;
using kv::test::write_text;

// The page driven headless over a temporary HOME (Sober's files) and a PATH
// holding only a fake flatpak, so nothing real runs.
class SoberPageTest : public testing::TempConfigTest {
 protected:
  fs::path home = dir_.path() / "home";
  fs::path bin = dir_.path() / "bin";
  kv::test::ScopedEnv home_env{"HOME", home.string()};
  kv::test::ScopedEnv path_env{"PATH", bin.string()};
  sober::SoberPaths paths;
  std::shared_ptr<sober::SoberStatus> sober_status = std::make_shared<sober::SoberStatus>();
  sober::TelemetrySnapshot telemetry;
  MachineFacts machine;
  testing::PageHarness h;
  std::optional<SoberPage> page;

  void SetUp() override {
    fs::create_directories(home);
    write_script(bin / "flatpak", "printf '%s\\n' \"$@\" >> '" + (dir_.path() / "flatpak.argv").string() + "'\n");
  }
  // Without an engine a stand-in pre-binds; with one the page asks it.
  void open(const config::AppConfig& cfg, SoberSubpage subpage,
            std::shared_ptr<engine::EngineController> engine = nullptr) {
    h.config = cfg;
    paths = sober::SoberPaths::detect();  // under the temporary HOME
    *sober_status = sober::SoberStatus{};
    page.emplace(SoberPage::Sources{
        .paths = paths, .status = sober_status, .telemetry = telemetry, .machine = machine, .engine = engine});
    page->state().subpage = subpage;
    if (!engine)
      page->state().prebind = [] { return engine::PrebindStatus{.message = "Keeper virtual keyboard pre-bound"}; };
    run();
    run();
  }
  void run() { h.frame(*page, Tab::sober, page->subpage()); }
  std::optional<ItemRect> where(std::string_view label) {
    run();
    return find_item_rect(label);
  }
  void click_at(float x, float y) {
    testing::click_at(h.ui, x, y, [&] { run(); });
    ASSERT_TRUE(h.settle([&] { run(); })) << "a job did not end";
  }
  void click(std::string_view label) {
    ASSERT_TRUE(testing::click(h.ui, label, [&] { run(); })) << label << " is not on the page";
    ASSERT_TRUE(h.settle([&] { run(); })) << "a job did not end";
  }
  std::string status() const { return page->state().status ? page->state().status->text : std::string(); }
  // The launch does not wait for Sober: what the fake flatpak was given, once
  // it holds a link (or after 10 s).
  std::string flatpak_argv_with_link() const {
    std::string argv;
    (void)kv::test::eventually(
        [&] {
          argv = read_text(dir_.path() / "flatpak.argv");
          return argv.find("roblox://") != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    return argv;
  }
};

TEST_F(SoberPageTest, BothSubPagesSayWhenFlatpakInfoDidNotFinish) {
  const std::string note = "flatpak info failed: it did not finish within 10 s.";
  for (const SoberSubpage subpage : {SoberSubpage::launcher, SoberSubpage::quality}) {
    for (const bool timed_out : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "sub-page " << static_cast<int>(subpage)
                                        << (timed_out ? ", timed out" : ", answered"));
      open(config::AppConfig{}, subpage);
      sober_status->flatpak_timed_out = timed_out;
      record_drawn_texts(true);
      run();
      const std::vector<std::string> texts = drawn_texts();
      record_drawn_texts(false);
      EXPECT_EQ(std::count(texts.begin(), texts.end(), note), timed_out ? 1 : 0);
    }
  }
}

TEST_F(SoberPageTest, FflagControlsIgnoreClicksWhileFflagsAreOff) {
  struct Control {
    const char* label;
    std::function<std::string(const config::AppConfig&)> value;
  };
  const Control controls[] = {
      {"1 Low", [](const auto& c) { return std::to_string(c.sober_texture_quality); }},
      {"4x Ultra", [](const auto& c) { return std::to_string(c.sober_msaa_samples); }},
      {"Gray Skybox", [](const auto& c) { return std::to_string(c.sober_sky_gray); }},
      {"Pause Voxelizer (Flat)", [](const auto& c) { return std::to_string(c.sober_pause_voxelizer); }},
      {"CSG Geometry LOD Distance", [](const auto& c) { return std::to_string(c.sober_csg_lod); }},
      {"Terrain Grass Distance", [](const auto& c) { return std::to_string(c.sober_grass_max_dist); }},
  };
  for (const bool enabled : {false, true}) {
    config::AppConfig cfg;
    cfg.sober_fflags_enabled = enabled;
    open(cfg, SoberSubpage::quality);
    for (const auto& c : controls) {
      const std::string before = c.value(h.config);
      const auto r = where(c.label);
      ASSERT_TRUE(r) << c.label;
      // Near the right end: every control here changes its value there.
      click_at(r->right - 20.0f, r->centre_y());
      EXPECT_EQ(c.value(h.config) != before, enabled)
          << c.label << (enabled ? " did not take the click" : " changed while FFlags are off");
    }
  }
}

TEST_F(SoberPageTest, CsgSliderStoresMultiplesOf25AndSaves) {
  open(config::AppConfig{}, SoberSubpage::quality);
  for (const auto& [target, stored] : {std::pair{437.0f, 425u}, std::pair{440.0f, 450u}}) {
    const auto r = where("CSG Geometry LOD Distance");
    ASSERT_TRUE(r);
    const float x = r->left + 8.0f + target / 1000.0f * (r->right - r->left - 16.0f);
    click_at(x, r->centre_y());
    EXPECT_EQ(h.config.sober_csg_lod, stored) << target;
    EXPECT_EQ(config::load_config().sober_csg_lod, stored) << "saved in the frame of the change";
  }
}

TEST_F(SoberPageTest, NvidiaToggleSetsBothFields) {
  config::AppConfig cfg;
  cfg.sober_nvidia_low_latency = false;
  cfg.sober_force_nvidia_gpu = false;
  open(cfg, SoberSubpage::quality);
  click("Force Dedicated NVIDIA GPU + Low-Latency");
  EXPECT_TRUE(h.config.sober_nvidia_low_latency);
  EXPECT_TRUE(h.config.sober_force_nvidia_gpu);
  EXPECT_TRUE(config::load_config().sober_force_nvidia_gpu);
}

TEST_F(SoberPageTest, ApplyWritesSobersFilesAndRestoreBringsBackTheBackup) {
  open(config::AppConfig{}, SoberSubpage::quality);
  ASSERT_EQ(paths.root, home / ".var/app/org.vinegarhq.Sober");
  write_text(paths.config_json, R"({"mine": true})");
  write_text(paths.global_basic_settings, R"(<Properties><int name="FramerateCap">60</int></Properties>)");
  EXPECT_TRUE(where("No Backup"));
  click("Apply & Backup");
  ASSERT_TRUE(page->state().status);
  EXPECT_EQ(page->state().status->colour, kSuccess);
  EXPECT_NE(status().find("Backed up " + sober::backup_path_for(paths.config_json).string()), std::string::npos)
      << status();
  EXPECT_NE(status().find(" \u00b7 GlobalBasicSettings_13.xml FramerateCap -> 240"), std::string::npos) << status();
  EXPECT_EQ(nlohmann::json::parse(read_text(paths.config_json))["graphics_optimization_mode"], "quality");
  EXPECT_EQ(sober::read_framerate_cap(paths.global_basic_settings), 240u);
  EXPECT_EQ(sober_status->framerate_cap_in_file, 240u) << "the status is probed again after the apply";

  click("Restore .bak");
  EXPECT_EQ(status(),
            "Restored config.json from .korvanteth.bak \u00b7 Restored GlobalBasicSettings_13.xml from .korvanteth.bak");
  EXPECT_EQ(read_text(paths.config_json), R"({"mine": true})");
  EXPECT_EQ(sober_status->framerate_cap_in_file, 60u);
}

TEST_F(SoberPageTest, PlayPreBindsThenLaunchesThePlaceLink) {
  open(config::AppConfig{}, SoberSubpage::launcher);
  click("Play Blade Ball (Pre-Bind + Launch)");
  ASSERT_TRUE(page->state().status);
  EXPECT_TRUE(status().starts_with("Pre-Bind: Keeper virtual keyboard pre-bound \u00b7 ")) << status();
  EXPECT_NE(status().find("Launched Sober (PID "), std::string::npos) << status();
  EXPECT_EQ(page->state().status->colour, kSuccess);
  const std::string argv = flatpak_argv_with_link();
  EXPECT_NE(argv.find("run\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("org.vinegarhq.Sober\nroblox://placeId=13772394625\n"), std::string::npos) << argv;
}

// The launch's pre-bind goes through the engine: the keeper of its own paths,
// and the status reaches the engine.
TEST_F(SoberPageTest, PlayPreBindsThroughTheEngine) {
  const fs::path devices = dir_.path() / "devices";
  engine::BackendPaths device_paths;
  device_paths.kernel_node = devices / "korvanteth";
  device_paths.uinput = devices / "uinput";
  device_paths.keeper_socket = devices / "k.sock";
  device_paths.keeper_executable = fs::path();
  device_paths.input_root = devices / "input";
  auto engine = std::make_shared<engine::EngineController>(config::AppConfig{}, device_paths);
  ASSERT_FALSE(engine->snapshot().prebind.ready);
  write_text(devices / "korvanteth", "");  // the engine's kernel node appears: ready, so no keeper is started
  open(config::AppConfig{}, SoberSubpage::launcher, engine);
  click("Play Blade Ball (Pre-Bind + Launch)");
  EXPECT_TRUE(status().starts_with("Pre-Bind: Kernel v2 virtual keyboard + mouse pre-bound \u00b7 ")) << status();
  EXPECT_NE(status().find("Launched Sober (PID "), std::string::npos) << status();
  EXPECT_TRUE(engine->snapshot().prebind.kernel);
}

TEST_F(SoberPageTest, JoinErrorsGoToTheStatusLine) {
  open(config::AppConfig{}, SoberSubpage::launcher);
  page->state().join_text = "1234";
  click("Join Server");
  EXPECT_EQ(status(), "Invalid Place ID, URL, or placeId:jobId.");
  EXPECT_EQ(page->state().status->colour, kError);
}

TEST_F(SoberPageTest, OpenLogsRefusesALinkedDataFolderOnTheStatusLine) {
  kv::test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string());
  write_script(bin / "xdg-open", "printf '%s\\n' \"$@\" >> '" + (dir_.path() / "xdg-open.argv").string() + "'\n");
  const fs::path root = home / ".var" / "app" / "org.vinegarhq.Sober";
  const fs::path outside = home / "Documents";
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_symlink(outside, root / "data");
  open(config::AppConfig{}, SoberSubpage::launcher);
  click("Open Logs");
  EXPECT_EQ(status(), "Refusing to follow a link: " + (root / "data").string());
  EXPECT_EQ(page->state().status->colour, kError);
  EXPECT_TRUE(fs::is_empty(outside)) << "Open Logs made folders through the link";
  EXPECT_FALSE(fs::exists(dir_.path() / "xdg-open.argv"));
}

// Enter typed in the join field joins like the button; Enter anywhere else
// does not.
TEST_F(SoberPageTest, EnterInTheJoinFieldJoins) {
  open(config::AppConfig{}, SoberSubpage::launcher);
  h.ui.enable_keyboard();
  page->state().join_text = "roblox://placeId=4924922222";
  h.ui.press(ImGuiKey_Enter, [&] { run(); });
  ASSERT_TRUE(h.settle([&] { run(); }));
  EXPECT_FALSE(page->state().status) << "Enter outside the field joined: " << status();
  const auto button = where("Join Server");
  ASSERT_TRUE(button);
  click_at(button->left - 60.0f, button->centre_y());  // inside the field, left of the button
  ASSERT_NE(ImGui::GetActiveID(), 0u) << "the click did not enter the join field";
  h.ui.press(ImGuiKey_Enter, [&] { run(); });
  ASSERT_TRUE(h.settle([&] { run(); }))
      << "the launch did not end";
  ASSERT_TRUE(page->state().status) << "Enter in the join field did nothing";
  EXPECT_NE(status().find("Launched Sober (PID "), std::string::npos) << status();
  const std::string argv = flatpak_argv_with_link();
  EXPECT_NE(argv.find("roblox://placeId=4924922222"), std::string::npos) << argv;
}

TEST_F(SoberPageTest, ADeckOfTwelveRefusesAnotherPinAndKeepsTheInputs) {
  config::AppConfig cfg;
  cfg.sober_pinned_games.clear();
  for (int i = 0; i < 12; ++i) cfg.sober_pinned_games.push_back({"G" + std::to_string(i), std::to_string(20000 + i)});
  open(cfg, SoberSubpage::launcher);
  page->state().pin_name = "New";
  page->state().pin_place = "99999";
  click("Pin");
  EXPECT_EQ(h.config.sober_pinned_games.size(), 12u) << "the disabled Pin ignores the click";
  EXPECT_FALSE(page->state().status);
  // The action refuses too, whatever calls it.
  page->pin(h.context());
  EXPECT_EQ(h.config.sober_pinned_games.size(), 12u);
  EXPECT_EQ(status(), "Pinned Game Deck is full (12 games). Remove one to pin another.");
  EXPECT_EQ(page->state().pin_name, "New");
  EXPECT_EQ(page->state().pin_place, "99999");

  h.config.sober_pinned_games.pop_back();
  click("Pin");
  ASSERT_EQ(h.config.sober_pinned_games.size(), 12u);
  EXPECT_EQ(h.config.sober_pinned_games.back(), (config::PinnedGame{"New", "99999"}));
  EXPECT_TRUE(page->state().pin_place.empty());
  EXPECT_EQ(config::load_config().sober_pinned_games.size(), 12u);
}

TEST_F(SoberPageTest, CustomFflagsCheckFollowsTheText) {
  config::AppConfig cfg;
  cfg.sober_custom_fflags_json = R"({"FIntDebugForceMSAASamples": 4})";
  open(cfg, SoberSubpage::quality);
  ASSERT_TRUE(page->state().fflags_check);
  EXPECT_EQ(page->state().fflags_check->message, "Valid JSON (1 custom flag(s))");
  h.config.sober_custom_fflags_json = "[1]";
  run();
  ASSERT_TRUE(page->state().fflags_check);
  EXPECT_EQ(page->state().fflags_check->tone, sober::FflagsTone::error);
}

// Without a backup there is nothing to restore: the button is disabled and a
// click runs nothing.
TEST_F(SoberPageTest, NoBackupIgnoresClicks) {
  open(config::AppConfig{}, SoberSubpage::quality);
  ASSERT_TRUE(where("No Backup"));
  click("No Backup");
  EXPECT_FALSE(page->state().status) << "restore ran without a backup: " << status();
  EXPECT_FALSE(fs::exists(paths.config_json));
  EXPECT_EQ(restore_blocker(true), std::nullopt);
  EXPECT_TRUE(restore_blocker(false));

  // Hovering the disabled button says why.
  const auto r = where("No Backup");
  ASSERT_TRUE(r);
  h.ui.mouse_at(r->centre_x(), r->centre_y());
  run();
  run();
  ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_NE(tip, nullptr) << "no tooltip over the disabled button";
  EXPECT_TRUE(tip->Active || tip->WasActive);
}

// Kill & Apply ends a running game: one click only asks, the second acts.
TEST_F(SoberPageTest, KillAndApplyAsksOnce) {
  open(config::AppConfig{}, SoberSubpage::quality);
  click("Kill & Apply");
  EXPECT_FALSE(page->state().status) << status();
  EXPECT_FALSE(fs::exists(dir_.path() / "flatpak.argv")) << "one click ran flatpak";
  EXPECT_FALSE(fs::exists(paths.config_json));
  click(kConfirmLabel);
  EXPECT_TRUE(fs::exists(paths.config_json)) << status();
  EXPECT_NE(read_text(dir_.path() / "flatpak.argv").find("kill"), std::string::npos);
}

TEST_F(SoberPageTest, PinRefusesADuplicate) {
  open(config::AppConfig{}, SoberSubpage::launcher);
  page->state().pin_name = "Again";
  page->state().pin_place = "13772394625";
  click("Pin");
  EXPECT_EQ(h.config.sober_pinned_games.size(), 2u) << "a pinned place was pinned twice";
  EXPECT_EQ(page->state().pin_place, "13772394625");
}

// A file of the allowlist's form in the configuration folder replaces the
// built-in list; a broken one is reported and the built-in list kept.
TEST_F(SoberPageTest, AllowlistFileInTheConfigurationFolderIsHonoured) {
  const fs::path file = config::config_dir() / sober::kAllowlistFileName;
  fs::create_directories(file.parent_path());
  write_text(file, R"({"date": "2027-02-02", "flags": ["FFlagOnlyThisOne"]})");
  config::AppConfig cfg;
  cfg.sober_custom_fflags_json = R"({"FIntDebugForceMSAASamples": 4, "FFlagOnlyThisOne": true})";
  open(cfg, SoberSubpage::quality);
  ASSERT_TRUE(page->state().fflags_check);
  EXPECT_EQ(page->state().fflags_check->message,
            "Warning: ignored by Roblox: not on its allowlist: FIntDebugForceMSAASamples");
  ASSERT_TRUE(page->state().allowlist);
  EXPECT_EQ(allowlist_line(*page->state().allowlist),
            "Roblox FFlag allowlist of 2027-02-02 from " + file.string() + " (1 flags).");

  // Broken now: reading it again (the sub-page chip) reports it and falls
  // back to the built-in list, which has both flags but not the made-up one.
  write_text(file, R"({"date": "2027-02-02", "flags": [)");
  click("Quality & FFlags");
  ASSERT_TRUE(page->state().allowlist);
  ASSERT_TRUE(page->state().allowlist->problem);
  const std::string line = allowlist_line(*page->state().allowlist);
  EXPECT_TRUE(line.starts_with("Allowlist file unusable (" + file.string() + ": not valid JSON")) << line;
  EXPECT_TRUE(line.ends_with("using the built-in Roblox FFlag allowlist of 2026-10-07.")) << line;
  ASSERT_TRUE(page->state().fflags_check);
  EXPECT_EQ(page->state().fflags_check->message, "Warning: ignored by Roblox: not on its allowlist: FFlagOnlyThisOne");
}

}  // namespace
}  // namespace kv::ui
