#include <gtest/gtest.h>

#include <algorithm>

#include "sober/launcher/sober_config_writer.h"
#include "sober/launcher/sober_files.h"
#include "sober/launcher/sober_launcher.h"
#include "sober_test_support.h"

namespace kv::sober {
namespace {

using namespace kv::sober::testing;
using config::AppConfig;

// A temporary home, config folder and PATH holding only fake programs.
class LauncherTest : public ::testing::Test {
 protected:
  // Declared first because bin, rec and paths are built from it in declaration order; it is also
  // destroyed last, after the members that refer to folders inside it.
  TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path rec = tmp / "rec";
  SoberPaths paths = SoberPaths::under(tmp / "home", tmp / "cfg");
  AppConfig cfg;
  // Optional so that PATH changes in SetUp rather than when the fixture is constructed, when bin
  // does not exist yet.
  std::optional<ScopedEnv> path_env;

  // PATH is replaced, not extended, so a flatpak, gamemoderun or xdg-open installed on the test
  // machine cannot be found. A test that writes no fake of some name therefore sees that program
  // as missing.
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(rec);
    path_env.emplace("PATH", bin.string());
  }
  // The recordings hold one argument per line, so a vector comparison checks both the values and
  // their order. For "flatpak" the file is rec/flatpak.argv.
  std::vector<std::string> argv_of(const std::string& name) { return read_lines_of(rec / (name + ".argv")); }
  std::string env_of(const std::string& name) { return read_text(rec / (name + ".env")); }
  // Matches a whole line exactly and looks at what the ring still holds, so a line that was pushed
  // but has since been dropped counts as absent.
  bool log_has(const std::string& line) {
    const auto lines = paths.launcher_log->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Stands in for the real check of /dev/uinput, so the notices do not depend on the device of the
  // machine. It is static so that its address is a plain function pointer that can be handed to
  // launch_sober.
  static std::string prebind() { return "/dev/uinput accessible \u2014 click Pre-Bind or Launch Sober"; }
};

TEST(SoberLaunchEnv, PairsInTableOrderAndTheLogFolder) {
  TempDir tmp;
  const SoberPaths paths = SoberPaths::under(tmp / "home", tmp / "cfg");
  AppConfig c;
  c.sober_force_nvidia_gpu = true;
  c.sober_nvidia_low_latency = true;
  c.sober_present_mode = config::PresentMode::fifo;
  c.sober_mangohud = true;
  const EnvPairs expected = {
      {"__NV_PRIME_RENDER_OFFLOAD", "1"},
      {"__GLX_VENDOR_LIBRARY_NAME", "nvidia"},
      {"__GL_MaxFramesAllowed", "1"},
      {"__GL_SYNC_TO_VBLANK", "0"},
      {"__GL_THREADED_OPTIMIZATIONS", "1"},
      {"MESA_VK_WSI_PRESENT_MODE", "fifo"},
      {"MANGOHUD", "1"},
      {"MANGOHUD_CONFIG",
       "no_display,output_folder=" + paths.mangohud_logs.string() + ",autostart_log=1,log_interval=250"},
  };
  EXPECT_EQ(sober_launch_env(paths, c), expected);
  EXPECT_TRUE(fs::is_directory(paths.mangohud_logs));

  c.sober_force_nvidia_gpu = false;
  c.sober_nvidia_low_latency = false;
  c.sober_present_mode = config::PresentMode::auto_;
  c.sober_mangohud = false;
  EXPECT_TRUE(sober_launch_env(paths, c).empty());
  c.sober_present_mode = config::PresentMode::immediate;
  EXPECT_EQ(sober_launch_env(paths, c), (EnvPairs{{"MESA_VK_WSI_PRESENT_MODE", "immediate"}}));
}

TEST_F(LauncherTest, LaunchRunsFlatpakWithExactArgumentsEnvironmentAndPipesOutputToTheLog) {
  write_recording_fake(bin, rec, "flatpak", 0,
                       "i=1\nwhile [ $i -le 250 ]; do echo \"sober out $i\"; i=$((i+1)); done\n"
                       "echo 'sober err line' >&2\n");
  cfg.sober_gamemode = false;
  cfg.sober_mangohud = true;
  cfg.sober_present_mode = config::PresentMode::fifo;

  auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_GE(r->size(), 3u);
  EXPECT_EQ(r->front(), "Pre-Bind: /dev/uinput accessible \u2014 click Pre-Bind or Launch Sober");
  EXPECT_EQ((*r)[1], "Saved Sober config.json (mode=quality, hidpi=true, tex=3, msaa=2x, frm=0)");
  EXPECT_TRUE(r->back().starts_with("Launched Sober (PID ")) << r->back();
  EXPECT_TRUE(fs::exists(paths.config_json)) << "the launch applies the configuration first";

  ASSERT_TRUE(wait_until([&] { return paths.launcher_log->total_pushed() == 252; }))
      << paths.launcher_log->total_pushed();
  const std::string mangohud_dir = paths.mangohud_logs.string();
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{
                                    "run",
                                    "--env=__NV_PRIME_RENDER_OFFLOAD=1",
                                    "--env=__GLX_VENDOR_LIBRARY_NAME=nvidia",
                                    "--env=__GL_MaxFramesAllowed=1",
                                    "--env=__GL_SYNC_TO_VBLANK=0",
                                    "--env=__GL_THREADED_OPTIMIZATIONS=1",
                                    "--env=MESA_VK_WSI_PRESENT_MODE=fifo",
                                    "--env=MANGOHUD=1",
                                    "--env=MANGOHUD_CONFIG=no_display,output_folder=" + mangohud_dir +
                                        ",autostart_log=1,log_interval=250",
                                    "--filesystem=" + mangohud_dir + ":rw",
                                    "org.vinegarhq.Sober",
                                }));
  const std::string env = env_of("flatpak");
  for (const std::string pair : {"__NV_PRIME_RENDER_OFFLOAD=1\n", "__GL_SYNC_TO_VBLANK=0\n",
                                 "MESA_VK_WSI_PRESENT_MODE=fifo\n", "MANGOHUD=1\n"}) {
    EXPECT_NE(env.find(pair), std::string::npos) << pair;
  }

  // The ring holds the last 200 of the 252 lines (start notice + 250 + 1).
  const auto lines = paths.launcher_log->lines();
  EXPECT_EQ(lines.size(), 200u);
  EXPECT_FALSE(log_has("sober out 50"));
  EXPECT_TRUE(log_has("sober out 51") || log_has("sober err line"));
  EXPECT_EQ(paths.launcher_log->total_pushed(), 252u);
}

TEST_F(LauncherTest, StartNoticeCarriesTheTargetLink) {
  write_recording_fake(bin, rec, "flatpak");
  cfg.sober_gamemode = false;
  cfg.sober_mangohud = false;
  // The link is given twice, once for the notice in the log and once as the last argument of
  // flatpak; both uses are checked below.
  auto r = launch_sober(paths, cfg, "roblox://placeId=13772394625", &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Read without waiting: the start notice is already in the log when launch_sober returns, ahead
  // of any output of the child.
  const auto first = paths.launcher_log->lines().front();
  EXPECT_TRUE(first.starts_with("[launcher] Started Sober (PID ")) << first;
  EXPECT_TRUE(first.ends_with(", target=roblox://placeId=13772394625)")) << first;
  // The .env recording is taken as the sign that the fake has run; reading the arguments before
  // that could find no file.
  ASSERT_TRUE(wait_until([&] { return fs::exists(rec / "flatpak.env"); }));
  const auto argv = argv_of("flatpak");
  ASSERT_GE(argv.size(), 2u);
  // Only the last two arguments are compared, because the default graphics options put --env
  // arguments in front of them. The link must come after the application id to reach Sober.
  EXPECT_EQ((std::vector<std::string>(argv.end() - 2, argv.end())),
            (std::vector<std::string>{"org.vinegarhq.Sober", "roblox://placeId=13772394625"}));
}

TEST_F(LauncherTest, GamemoderunWrapsFlatpakWhenFoundAndSilentlyFallsBack) {
  write_recording_fake(bin, rec, "flatpak");
  // The other options are turned off so that no --env argument is left, and the whole argument
  // list can be compared as just "run" and the application id.
  cfg.sober_gamemode = true;
  cfg.sober_mangohud = false;
  cfg.sober_force_nvidia_gpu = false;
  cfg.sober_nvidia_low_latency = false;

  // Not installed: plain flatpak, no complaint.
  auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(wait_until([&] { return fs::exists(rec / "flatpak.env"); }));
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"run", "org.vinegarhq.Sober"}));
  // Without this the next wait would be met at once by the recordings of the first launch, and the
  // old arguments would be compared.
  fs::remove(rec / "flatpak.argv");
  fs::remove(rec / "flatpak.env");

  // The fake wrapper records its own arguments and then runs them as a command, as the real one
  // does. So one launch leaves two recordings: gamemoderun sees "flatpak run ...", and flatpak
  // sees "run ..." as before.
  write_recording_fake(bin, rec, "gamemoderun", 0, "exec \"$@\"\n");
  r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(wait_until([&] { return fs::exists(rec / "flatpak.env"); }));
  EXPECT_EQ(argv_of("gamemoderun"), (std::vector<std::string>{"flatpak", "run", "org.vinegarhq.Sober"}));
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"run", "org.vinegarhq.Sober"}));
}

// No fake is written, so PATH leads to nothing. The error carries the system's text for a missing
// file, and the log stays empty because the start notice belongs to a process that did start.
TEST_F(LauncherTest, MissingFlatpakIsALaunchErrorWithoutLogLines) {
  auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Failed to launch Sober via flatpak (No such file or directory). Verify org.vinegarhq.Sober is installed.");
  EXPECT_TRUE(paths.launcher_log->lines().empty());
}

TEST_F(LauncherTest, AFailedApplyDoesNotStopTheLaunch) {
  write_recording_fake(bin, rec, "flatpak");
  // config.json's folder is a file: apply fails, the launch goes on.
  write_text(paths.config_json.parent_path(), "not a folder");
  auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Two notices instead of the three or more of a normal launch: the one about the saved
  // config.json is missing, and the launch notice is still the last.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE(r->back().starts_with("Launched Sober (PID "));
}

TEST_F(LauncherTest, ReadersPassInvalidUtf8OnAndKeepDrainingSoSoberIsNeverKilledBySigpipe) {
  const fs::path marker = rec / "finished";
  // One bad line, then well over a pipe's worth of output, then a marker
  // that only a writer that never met a closed pipe reaches.
  write_recording_fake(bin, rec, "flatpak", 0,
                       "printf 'before\\n\\377\\376bad\\nafter\\n'\n"
                       "i=1\nwhile [ $i -le 1500 ]; do echo "
                       "\"filler $i ................................................................................\"; "
                       "i=$((i+1)); done\n"
                       "echo final\n: > '" + marker.string() + "'\n");
  cfg.sober_gamemode = false;
  auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Both conditions are needed: the marker shows that the child finished writing, and "final"
  // shows that the reader has caught up with it.
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && log_has("final"); }))
      << "the child did not finish writing: its output pipe was closed under it";
  // Three lines from printf, 1500 filler lines, "final" and the start notice make 1505. It is a
  // lower bound because the launcher may add a MangoHud notice.
  EXPECT_GE(paths.launcher_log->total_pushed(), 1505u);

  // A short run shows the bad line itself, decoded with replacements.
  paths.launcher_log = std::make_shared<LauncherLog>();
  // The first run pushed the bad line out of the ring long ago, as 1500 lines followed it and 200
  // are kept. This run is short enough for the line to stay.
  write_recording_fake(bin, rec, "flatpak", 0, "printf 'before\\n\\377\\376bad\\nafter\\n'\n");
  r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(wait_until([&] { return log_has("after"); }));
  // Each of the two invalid bytes becomes one U+FFFD, which is EF BF BD in UTF-8. The literal is
  // split before "bad" because b, a and d are hex digits and would otherwise be read as part of
  // the last escape.
  EXPECT_TRUE(log_has("\xEF\xBF\xBD\xEF\xBF\xBD" "bad"));
}

TEST_F(LauncherTest, KillRunsFlatpakKillThenPkillAndNeverFails) {
  write_recording_fake(bin, rec, "flatpak", 1);
  write_recording_fake(bin, rec, "pkill", 1);
  EXPECT_EQ(kill_sober(), "Sent clean termination signal to Sober instances.");
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"kill", "org.vinegarhq.Sober"}));
  EXPECT_EQ(argv_of("pkill"), (std::vector<std::string>{"-f", "org.vinegarhq.Sober"}));

  fs::remove(bin / "flatpak");
  fs::remove(rec / "pkill.argv");
  fs::remove(rec / "flatpak.argv");
  EXPECT_EQ(kill_sober(), "Sent clean termination signal to Sober instances.");
  EXPECT_FALSE(fs::exists(rec / "flatpak.argv"));
  EXPECT_EQ(argv_of("pkill"), (std::vector<std::string>{"-f", "org.vinegarhq.Sober"}));

  fs::remove(bin / "pkill");
  EXPECT_EQ(kill_sober(), "Sent clean termination signal to Sober instances.");
}

TEST_F(LauncherTest, KillAndApplyJoinsTheNotices) {
  write_recording_fake(bin, rec, "flatpak");
  write_recording_fake(bin, rec, "pkill");
  auto r = kill_and_apply(paths, cfg);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r,
            "Killed Sober \u00b7 Saved Sober config.json (mode=quality, hidpi=true, tex=3, msaa=2x, frm=0) \u00b7 "
            "GlobalBasicSettings_13.xml not created yet (launch Sober once, close it, then Apply).");
  EXPECT_TRUE(fs::exists(rec / "pkill.argv"));
}

TEST_F(LauncherTest, OpenFolderAndSettingsWindow) {
  write_recording_fake(bin, rec, "xdg-open");
  write_recording_fake(bin, rec, "flatpak");
  const fs::path folder = tmp / "deep" / "logs";
  // Neither "deep" nor "logs" exists yet, so the call has to create the whole path before it hands
  // it to xdg-open.
  ASSERT_TRUE(open_folder(folder).has_value());
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_TRUE(wait_until([&] { return fs::exists(rec / "xdg-open.env"); }));
  EXPECT_EQ(argv_of("xdg-open"), std::vector<std::string>{folder.string()});

  ASSERT_TRUE(open_sober_settings().has_value());
  ASSERT_TRUE(wait_until([&] { return fs::exists(rec / "flatpak.env"); }));
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"run", "org.vinegarhq.Sober", "config"}));

  // With the fakes gone both programs are missing from PATH, and each call reports the system's
  // error under its own prefix.
  fs::remove(bin / "xdg-open");
  fs::remove(bin / "flatpak");
  auto r = open_folder(folder);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "xdg-open failed: No such file or directory");
  auto s = open_sober_settings();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "Failed opening Sober config UI: No such file or directory");
}

TEST_F(LauncherTest, ProbeStatus) {
  // Nothing installed, no files.
  EXPECT_EQ(probe_sober_status(paths), SoberStatus{});

  // Without flatpak, Sober's folder counts as installed.
  write_text(paths.config_json, R"({"graphics_optimization_mode": "performance"})");
  write_text(paths.global_basic_settings, fixture("GlobalBasicSettings_13.xml"));
  write_text(bin / "mangohud", "");  // the execute bit is not asked for
  SoberStatus s = probe_sober_status(paths);
  EXPECT_EQ(s.graphics_mode_in_file, "performance");
  EXPECT_EQ(s.framerate_cap_in_file, 60u);
  EXPECT_FALSE(s.flatpak_available);
  EXPECT_TRUE(s.sober_installed);
  EXPECT_FALSE(s.gamemoderun_available);
  EXPECT_TRUE(s.mangohud_available);

  // With flatpak, its answer decides.
  write_recording_fake(bin, rec, "flatpak", 1);
  write_recording_fake(bin, rec, "gamemoderun");
  s = probe_sober_status(paths);
  EXPECT_TRUE(s.flatpak_available);
  EXPECT_FALSE(s.sober_installed);
  EXPECT_TRUE(s.gamemoderun_available);
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"info", "org.vinegarhq.Sober"}));
  write_recording_fake(bin, rec, "flatpak", 0);
  EXPECT_TRUE(probe_sober_status(paths).sober_installed);

  // A value that is not a string is not shown.
  write_text(paths.config_json, R"({"graphics_optimization_mode": 2})");
  EXPECT_EQ(probe_sober_status(paths).graphics_mode_in_file, std::nullopt);
}

TEST(ParseJoinTarget, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> link;  // none: the error
  };
  // A bare Place ID needs at least five digits, so 1234 is refused. Text that is already a roblox
  // link passes through unchanged, even with placeId=1. A web link to a game is rewritten when its
  // id is long enough, and an empty link code is left out; web links that do not fit, such as
  // /games/1234/Short, are kept as they are.
  const std::vector<Case> cases = {
      {"13772394625", "roblox://placeId=13772394625"},
      {"  13772394625\n", "roblox://placeId=13772394625"},
      {"1234", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"13772394625:abc-123", "roblox://placeId=13772394625&gameInstanceId=abc-123"},
      {"13772394625 : abc-123 ", "roblox://placeId=13772394625&gameInstanceId=abc-123"},
      {"13772394625:", std::nullopt},
      {"1234:abc", std::nullopt},
      {"abc", std::nullopt},
      {"roblox://placeId=1&gameInstanceId=x", "roblox://placeId=1&gameInstanceId=x"},
      {"roblox-player:1+launchmode:play", "roblox-player:1+launchmode:play"},
      {"https://www.roblox.com/games/13772394625/Blade-Ball?privateServerLinkCode=XYZ&x=1",
       "roblox://placeId=13772394625&linkCode=XYZ"},
      {"https://www.roblox.com/games/13772394625/Blade-Ball?privateServerLinkCode=XYZ",
       "roblox://placeId=13772394625&linkCode=XYZ"},
      {"http://www.roblox.com/games/13772394625/Blade-Ball", "roblox://placeId=13772394625"},
      {"https://www.roblox.com/games/13772394625?privateServerLinkCode=&x=1", "roblox://placeId=13772394625"},
      {"https://www.roblox.com/share?code=abc&type=Server", "https://www.roblox.com/share?code=abc&type=Server"},
      {"https://www.roblox.com/games/1234/Short", "https://www.roblox.com/games/1234/Short"},
  };
  for (const auto& c : cases) {
    const auto r = parse_join_target(c.text);
    if (c.link) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.link) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text << " -> " << *r;
      EXPECT_EQ(r.error(), "Invalid Place ID, URL, or placeId:jobId.");
    }
  }
}

TEST(PinGame, Table) {
  struct Case {
    std::string name, place;
    std::optional<config::PinnedGame> added;
  };
  const std::vector<Case> cases = {
      {"", "1234567", config::PinnedGame{"Place 1234567", "1234567"}},
      {"  My Game ", " 15234596844 ", config::PinnedGame{"My Game", "15234596844"}},
      {"Short", "1234", std::nullopt},
      {"Letters", "12345a", std::nullopt},
      {"Empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    const auto before = cfg.sober_pinned_games;
    std::string name = c.name, place = c.place;
    const bool added = pin_game(cfg, name, place);
    EXPECT_EQ(added, c.added.has_value()) << c.place;
    if (c.added) {
      EXPECT_EQ(cfg.sober_pinned_games.size(), before.size() + 1);
      EXPECT_EQ(cfg.sober_pinned_games.back(), *c.added);
      EXPECT_TRUE(name.empty());
      EXPECT_TRUE(place.empty());
    } else {
      EXPECT_EQ(cfg.sober_pinned_games, before);
      EXPECT_EQ(name, c.name) << "inputs stay when nothing was pinned";
      EXPECT_EQ(place, c.place);
    }
  }
}

}  // namespace
}  // namespace kv::sober
