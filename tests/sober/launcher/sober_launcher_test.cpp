#include "sober/launcher/sober_launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>

#include "platform/process.h"
#include "sober/launcher/sober_config_writer.h"
#include "sober/launcher/sober_files.h"
#include "sober/launcher/sober_process.h"
#include "sober/telemetry/sober_telemetry.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace kv::test;
using namespace std::chrono_literals;
using config::AppConfig;

// A temporary home, config folder and PATH holding only fake programs.
class LauncherTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path rec = tmp / "rec";
  SoberPaths paths = SoberPaths::under(tmp / "home", tmp / "cfg");
  AppConfig cfg;
  std::optional<ScopedEnv> path_env;

  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(rec);
    path_env.emplace("PATH", bin.string());
  }
  std::vector<std::string> argv_of(const std::string& name) { return read_lines(rec / (name + ".argv")); }
  std::string env_of(const std::string& name) { return read_text(rec / (name + ".env")); }
  bool log_has(const std::string& line) {
    const auto lines = paths.launcher_log->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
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
       "no_display,output_folder=" + paths.mangohud_logs.string() +
           ",log_interval=0,control=korvanteth-mangohud-" + std::to_string(::geteuid()) + "-%p"},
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

  ASSERT_TRUE(eventually([&] { return paths.launcher_log->total_pushed() == 253; }))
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
                                        ",log_interval=0,control=korvanteth-mangohud-" +
                                        std::to_string(::geteuid()) + "-%p",
                                    "--filesystem=" + mangohud_dir + ":rw",
                                    "org.vinegarhq.Sober",
                                }));
  const std::string env = env_of("flatpak");
  for (const std::string pair : {"__NV_PRIME_RENDER_OFFLOAD=1\n", "__GL_SYNC_TO_VBLANK=0\n",
                                 "MESA_VK_WSI_PRESENT_MODE=fifo\n", "MANGOHUD=1\n"}) {
    EXPECT_NE(env.find(pair), std::string::npos) << pair;
  }

  // The ring holds the last 200 of the 253 lines (start notice, MangoHud
  // notice, 250 + 1).
  const auto lines = paths.launcher_log->lines();
  EXPECT_EQ(lines.size(), 200u);
  EXPECT_FALSE(log_has("sober out 50"));
  EXPECT_TRUE(log_has("sober out 51") || log_has("sober err line"));
  EXPECT_EQ(paths.launcher_log->total_pushed(), 253u);
}

TEST_F(LauncherTest, StartNoticeCarriesTheTargetLink) {
  write_recording_fake(bin, rec, "flatpak");
  cfg.sober_gamemode = false;
  cfg.sober_mangohud = false;
  auto r = launch_sober(paths, cfg, "roblox://placeId=13772394625", &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto first = paths.launcher_log->lines().front();
  EXPECT_TRUE(first.starts_with("[launcher] Started Sober (PID ")) << first;
  EXPECT_TRUE(first.ends_with(", target=roblox://placeId=13772394625)")) << first;
  ASSERT_TRUE(eventually([&] { return fs::exists(rec / "flatpak.env"); }));
  const auto argv = argv_of("flatpak");
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ((std::vector<std::string>(argv.end() - 2, argv.end())),
            (std::vector<std::string>{"org.vinegarhq.Sober", "roblox://placeId=13772394625"}));
}

TEST_F(LauncherTest, WithMangohudOnTheLogSaysSoRightAfterTheStartNotice) {
  write_recording_fake(bin, rec, "flatpak");
  cfg.sober_gamemode = false;
  for (const bool mangohud : {true, false}) {
    paths.launcher_log = std::make_shared<LauncherLog>();
    cfg.sober_mangohud = mangohud;
    auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto lines = paths.launcher_log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("[launcher] Started Sober (PID ")) << lines[0];
    const bool noticed = lines.size() > 1 && lines[1] == std::string(kMangohudLaunchNotice) + " (logs in " +
                                                           paths.mangohud_logs.string() + ")";
    EXPECT_EQ(noticed, mangohud);
  }
}

TEST_F(LauncherTest, GamemoderunWrapsFlatpakWhenFoundAndSilentlyFallsBack) {
  write_recording_fake(bin, rec, "flatpak");
  cfg.sober_gamemode = true;
  cfg.sober_mangohud = false;
  cfg.sober_force_nvidia_gpu = false;
  cfg.sober_nvidia_low_latency = false;

  // Not installed: plain flatpak, no complaint.
  auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(rec / "flatpak.env"); }));
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"run", "org.vinegarhq.Sober"}));
  fs::remove(rec / "flatpak.argv");
  fs::remove(rec / "flatpak.env");

  write_recording_fake(bin, rec, "gamemoderun", 0, "exec \"$@\"\n");
  r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(rec / "flatpak.env"); }));
  EXPECT_EQ(argv_of("gamemoderun"), (std::vector<std::string>{"flatpak", "run", "org.vinegarhq.Sober"}));
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"run", "org.vinegarhq.Sober"}));
}

TEST_F(LauncherTest, MissingFlatpakIsALaunchErrorWithoutLogLines) {
  auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Failed to launch Sober via flatpak (No such file or directory). Verify org.vinegarhq.Sober is installed.");
  EXPECT_TRUE(paths.launcher_log->lines().empty());
}

TEST_F(LauncherTest, AReaderThreadThatCannotStartIsALaunchErrorAndStopsSober) {
  write_recording_fake(bin, rec, "flatpak", 0, "exec sleep 30\n");
  cfg.sober_gamemode = false;
  int calls = 0;
  const ReaderStarter second_fails = [&](platform::UniqueFd fd,
                                         std::shared_ptr<LauncherLog> log) -> std::expected<void, std::string> {
    if (++calls == 2) return std::unexpected(std::string("Resource temporarily unavailable"));
    return paths.output_readers->start(std::move(fd), std::move(log));
  };
  std::expected<std::vector<std::string>, std::string> r;
  ASSERT_NO_THROW(r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind, second_fails));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not read Sober's output (Resource temporarily unavailable); the launch was stopped.");
  const auto lines = paths.launcher_log->lines();
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  ASSERT_TRUE(last.starts_with("[launcher] Stopped Sober (PID ")) << last;
  const pid_t pid = std::stoi(last.substr(std::string_view("[launcher] Stopped Sober (PID ").size()));
  // Stopped and reaped before the error came back: the pid is gone.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(LauncherTest, AFailedApplyDoesNotStopTheLaunch) {
  write_recording_fake(bin, rec, "flatpak");
  // config.json's folder is a file: apply fails, the launch goes on.
  write_text(paths.config_json.parent_path(), "not a folder");
  auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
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
  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && log_has("final"); }))
      << "the child did not finish writing: its output pipe was closed under it";
  EXPECT_GE(paths.launcher_log->total_pushed(), 1505u);

  // A short run shows the bad line itself, decoded with replacements.
  paths.launcher_log = std::make_shared<LauncherLog>();
  write_recording_fake(bin, rec, "flatpak", 0, "printf 'before\\n\\377\\376bad\\nafter\\n'\n");
  r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(eventually([&] { return log_has("after"); }));
  EXPECT_TRUE(log_has("\xEF\xBF\xBD\xEF\xBF\xBD" "bad"));
}

// Sober outlives the window, its output streams open: the readers of its
// output belong to the paths' last copy, which stops and joins them when it
// goes, rather than leaving them reading on their own.
TEST_F(LauncherTest, TheLastCopyOfThePathsStopsAndJoinsTheReadersOfASoberThatRunsOn) {
  write_recording_fake(bin, rec, "flatpak", 0, "echo started\nexec /bin/sleep 30\n");
  cfg.sober_gamemode = false;
  cfg.sober_mangohud = false;
  auto r = launch_sober(paths, cfg, std::nullopt, &LauncherTest::prebind);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(eventually([&] { return log_has("started"); }));
  const std::string first = paths.launcher_log->lines().front();
  const pid_t pid = std::stoi(first.substr(std::string_view("[launcher] Started Sober (PID ").size()));
  EXPECT_EQ(paths.output_readers->reading(), 2u);
  EXPECT_EQ(threads_named(kOutputReaderThreadName), 2u);

  const auto start = std::chrono::steady_clock::now();
  paths.output_readers.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "dropping the readers waited for Sober";
  EXPECT_EQ(threads_named(kOutputReaderThreadName), 0u) << "a reader outlived its owner";
  ::kill(pid, SIGKILL);
}

// A fake /proc laid out like a real instance (the outer bwrap on the host,
// the inner bwrap, the app and its child inside the sandbox, each of those
// with the sandbox's .flatpak-info; a helper in the app's systemd scope) among
// processes that only mention the app id, another app's sandbox, a host
// program named sober, and another user's instance.
class KillTest : public LauncherTest {
 protected:
  fs::path proc = tmp / "proc";
  std::vector<std::pair<pid_t, int>> sent;
  const uid_t me = ::getuid();
  const uid_t other_user = me == 0 ? 1000 : 0;

  struct Proc {
    pid_t pid;
    std::string exe;
    std::vector<std::string> argv;
    pid_t parent = 1;
    std::string app{};  // name in its .flatpak-info; empty: no sandbox
    std::string cgroup = "";
    std::optional<uid_t> uid = std::nullopt;  // none: ours
  };
  void add(const Proc& p) {
    const fs::path dir = proc / std::to_string(p.pid);
    fs::create_directories(dir);
    std::string cmdline;
    for (const auto& a : p.argv) cmdline += a + std::string(1, '\0');
    write_text(dir / "cmdline", cmdline);
    write_text(dir / "cgroup", p.cgroup.empty() ? "0::/user.slice/user-1000.slice/session-2.scope\n" : p.cgroup);
    const std::string comm = fs::path(p.exe).filename().string().substr(0, 15);
    write_text(dir / "comm", comm + "\n");
    const uid_t uid = p.uid.value_or(me);
    write_text(dir / "status", "Name:\t" + comm + "\nPPid:\t" + std::to_string(p.parent) + "\nUid:\t" +
                                   std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) +
                                   "\t" + std::to_string(uid) + "\n");
    write_text(dir / "stat", std::to_string(p.pid) + " (" + comm + ") S " + std::to_string(p.parent) +
                                 " 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(p.pid * 7) +
                                 " 1000 100\n");
    if (!p.app.empty()) {
      write_text(dir / "root" / ".flatpak-info",
                 "[Application]\nname=" + p.app + "\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n\n"
                 "[Instance]\ninstance-id=1234\n");
    }
    if (!p.exe.empty()) fs::create_symlink(p.exe, dir / "exe");
  }
  KillOptions options() {
    return KillOptions{proc, [this](pid_t pid, int sig) {
                         sent.emplace_back(pid, sig);
                         return 0;
                       }};
  }
  void SetUp() override {
    LauncherTest::SetUp();
    const std::string app = "org.vinegarhq.Sober";
    const std::string root = "/home/u/.var/app/" + app;
    add({100, "/usr/bin/bwrap", {"bwrap", "--args", "34", "--", "sober", "roblox://placeId=1"}});
    add({101, "/usr/bin/bwrap", {"bwrap", "--args", "34", "--", "sober", "roblox://placeId=1"}, 100, app});
    add({102, "/app/bin/sober", {"sober", "roblox://placeId=1"}, 101, app});
    add({103, "/usr/lib/sober-helper", {"helper"}, 1, "",
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-" + app + "-4242.scope\n"});
    add({104, "/app/bin/sober-bin (deleted)", {"sober-bin"}, 102, app});
    // Decoys: they name the app id or look like it, but are not Sober.
    add({200, "/usr/bin/vim", {"vim", root + "/config/sober/config.json"}});
    add({201, "/usr/bin/tail", {"tail", "-f", root + "/data/sober/sober_logs/latest.log"}});
    add({202, "/usr/bin/nautilus", {"nautilus", root + "/data/sober/asset_overlay"}});
    add({203, "/usr/bin/bwrap", {"bwrap", "--args", "30", "--", "tools"}});
    add({204, "/usr/bin/bwrap", {"bwrap", "--args", "30", "--", "tools"}, 203, app + "Tools"});
    add({205, "/usr/bin/bash", {"bash", "-c", "pkill -f " + app}});
    add({206, "/usr/bin/flatpak", {"flatpak", "info", "--show-location=" + app}});
    add({207, "/usr/bin/helper", {"helper"}, 1, "", "0::/app.slice/app-flatpak-" + app + "Tools-7.scope\n"});
    add({208, "/usr/bin/korvanteth", {"korvanteth", app}});
    add({209, "/usr/bin/flatpak", {"flatpak", "update", app}});
    add({210, "/usr/bin/bwrap", {"bwrap", "--args", "34", "--", "sober"}});
    add({211, "/usr/local/bin/sober", {"sober"}});
    add({212, "/usr/bin/bwrap", {"bwrap", "--args", "34", "--", "sober"}, 1, "", "", other_user});
    add({213, "/usr/bin/bwrap", {"bwrap", "--args", "34", "--", "sober"}, 212, app, "", other_user});
    add({214, "/app/bin/sober", {"sober"}, 213, app, "", other_user});
    add({215, "/usr/lib/sober-helper", {"helper"}, 1, "",
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-" + app + "-77.scope\n",
         other_user});
  }
};

TEST_F(KillTest, SignalsOnlyTheInstanceAndNotWhatMerelyNamesIt) {
  write_recording_fake(bin, rec, "flatpak", 1);
  EXPECT_EQ(kill_sober(options()), "Sent clean termination signal to Sober instances.");
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"kill", "org.vinegarhq.Sober"}));
  std::vector<pid_t> pids;
  for (const auto& [pid, sig] : sent) {
    EXPECT_EQ(sig, SIGTERM);
    pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  // Not the outer bwrap (100), which ends with its sandbox; neither
  // `flatpak update org.vinegarhq.Sober` (209), a bwrap without Sober's
  // sandbox below it (210), a host program named sober (211) nor another
  // user's instance (212-215).
  EXPECT_EQ(pids, (std::vector<pid_t>{101, 102, 103, 104}));
  std::vector<pid_t> found = find_sober_instances(proc);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{100, 101, 102, 103, 104})) << "the outer bwrap is the instance's all the same";
  EXPECT_FALSE(fs::exists(rec / "pkill.argv")) << "nothing is matched by command-line text any more";
}

TEST_F(KillTest, WithoutFlatpakTheInstanceIsStillSignalledAndKillNeverFails) {
  EXPECT_EQ(kill_sober(options()), "Sent clean termination signal to Sober instances.");
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_FALSE(fs::exists(rec / "flatpak.argv"));
}

TEST_F(KillTest, TelemetryCountsOnlyTheInstanceAsRunning) {
  TelemetryOptions o;
  o.sober_root = tmp.path();
  o.latest_log = "none.log";
  o.mangohud_logs = tmp / "none";
  o.proc_root = proc;
  o.ping = [](const std::string&, int) { return std::optional<double>(); };
  const std::vector<pid_t> instance = {100, 101, 102, 103, 104};
  // The processes inside the sandbox and in its scope each show that Sober
  // runs; the outer bwrap alone (its sandbox already gone) does not.
  for (pid_t keep : instance) {
    for (pid_t other : instance) {
      if (other != keep) fs::rename(proc / std::to_string(other), tmp / ("away" + std::to_string(other)));
    }
    TelemetryWatcher w(o);
    std::mutex m;
    TelemetrySnapshot snap;
    w.pass(m, snap);
    EXPECT_EQ(snap.running, keep != 100) << keep;
    if (keep != 100) {
      EXPECT_EQ(snap.pid, static_cast<std::uint32_t>(keep));
    }
    for (pid_t other : instance) {
      if (other != keep) fs::rename(tmp / ("away" + std::to_string(other)), proc / std::to_string(other));
    }
  }
  for (pid_t gone : instance) fs::remove_all(proc / std::to_string(gone));
  TelemetryWatcher w(o);
  std::mutex m;
  TelemetrySnapshot snap;
  w.pass(m, snap);
  EXPECT_FALSE(snap.running) << "an editor, `flatpak update`, a host program named sober or another user's "
                                "instance is not Sober running";
}

// Real processes: the /proc entries mirror two sleeping children of ours, one
// as Sober's app and one as an editor on its config; signalled for real.
TEST_F(KillTest, RealKillEndsTheInstanceAndSparesTheDecoy) {
  fs::remove_all(proc);
  auto instance = platform::spawn_process({"/bin/sleep", "30"});
  auto decoy = platform::spawn_process({"/bin/sleep", "30"});
  ASSERT_TRUE(instance.has_value() && decoy.has_value());
  add({instance->pid(), "/app/bin/sober", {"sober"}, 1, "org.vinegarhq.Sober"});
  add({decoy->pid(), "/usr/bin/gedit", {"gedit", "/home/u/.var/app/org.vinegarhq.Sober/config/sober/config.json"}});
  (void)kill_sober(KillOptions{proc, nullptr});
  const auto st = instance->wait(std::chrono::seconds(10));
  EXPECT_EQ(st.signal, SIGTERM) << "the instance got the clean termination signal";
  EXPECT_FALSE(st.timed_out);
  EXPECT_EQ(::kill(decoy->pid(), 0), 0) << "the decoy still runs";
  decoy->signal(SIGKILL);
  (void)decoy->wait();
}

// The signal goes to the process that was found, never to one that took
// over its PID: a start time other than the one /proc shows means another
// process.
TEST(SignalSameProcess, OnlyWhileThePidStillNamesTheProcessThatWasFound) {
  auto child = platform::spawn_process({"/bin/sleep", "30"});
  ASSERT_TRUE(child.has_value());
  const auto facts = read_process_facts("/proc/" + std::to_string(child->pid()));
  ASSERT_NE(facts.start_time, 0u);
  errno = 0;
  EXPECT_EQ(signal_same_process({child->pid(), facts.start_time + 1}, SIGTERM), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(::kill(child->pid(), 0), 0) << "a reused PID was signalled";
  EXPECT_EQ(signal_same_process({child->pid(), facts.start_time}, SIGTERM), 0);
  const auto st = child->wait(std::chrono::seconds(10));
  EXPECT_EQ(st.signal, SIGTERM);
}

TEST_F(LauncherTest, KillAndApplyJoinsTheNotices) {
  write_recording_fake(bin, rec, "flatpak");
  auto r = kill_and_apply(paths, cfg);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r,
            "Killed Sober \u00b7 Saved Sober config.json (mode=quality, hidpi=true, tex=3, msaa=2x, frm=0) \u00b7 "
            "GlobalBasicSettings_13.xml not created yet (launch Sober once, close it, then Apply).");
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"kill", "org.vinegarhq.Sober"}));
}

// Kill & Apply with a flatpak that answers or one that never does, and with
// or without Sober's own processes to signal.
TEST_F(KillTest, KillAndApplySaysWhenFlatpakKillDidNotFinish) {
  const std::string applied =
      "Saved Sober config.json (mode=quality, hidpi=true, tex=3, msaa=2x, frm=0) \u00b7 "
      "GlobalBasicSettings_13.xml not created yet (launch Sober once, close it, then Apply).";
  const std::string stuck = "flatpak kill failed: it did not finish within 1 s.";
  struct Case {
    const char* name;
    bool flatpak_hangs;
    bool sober_running;
    std::string line;
  };
  const Case cases[] = {
      {"answers, running", false, true, "Killed Sober \u00b7 " + applied},
      {"answers, nothing running", false, false, "Killed Sober \u00b7 " + applied},
      {"hangs, running", true, true, "Killed Sober \u00b7 " + applied + " \u00b7 " + stuck},
      {"hangs, nothing running", true, false, applied + " \u00b7 " + stuck},
  };
  const fs::path nothing = tmp / "empty_proc";
  fs::create_directories(nothing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    write_script(bin, "flatpak", c.flatpak_hangs ? "exec /bin/sleep 30\n" : "exit 0\n");
    KillOptions o = options();
    if (!c.sober_running) o.proc_root = nothing;
    const auto start = std::chrono::steady_clock::now();
    auto r = kill_and_apply(paths, cfg, o, std::chrono::milliseconds(300));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.line);
    EXPECT_EQ(sent.size(), c.sober_running ? 4u : 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the time-out was not kept";
    EXPECT_TRUE(fs::exists(paths.config_json)) << "the configuration is applied after a stuck kill too";
    fs::remove(paths.config_json);
  }
}

TEST_F(LauncherTest, AFlatpakInfoThatNeverAnswersIsNotedAsTimedOut) {
  write_script(bin, "flatpak", "exec /bin/sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  const SoberStatus stuck = probe_sober_status(paths, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the time-out was not kept";
  EXPECT_TRUE(stuck.flatpak_available);
  EXPECT_FALSE(stuck.sober_installed);
  EXPECT_TRUE(stuck.flatpak_timed_out);
  EXPECT_EQ(flatpak_status_note(stuck), "flatpak info failed: it did not finish within 10 s.");

  // An answer, even "not installed", is no time-out and needs no note.
  for (const int status : {0, 1}) {
    write_recording_fake(bin, rec, "flatpak", status);
    const SoberStatus answered = probe_sober_status(paths);
    EXPECT_EQ(answered.sober_installed, status == 0);
    EXPECT_FALSE(answered.flatpak_timed_out);
    EXPECT_EQ(flatpak_status_note(answered), std::nullopt);
  }
}

TEST_F(LauncherTest, OpenFolderAndSettingsWindow) {
  write_recording_fake(bin, rec, "xdg-open");
  write_recording_fake(bin, rec, "flatpak");
  // No portal to answer: the folder goes to xdg-open.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string());
  const fs::path folder = paths.latest_log.parent_path();
  ASSERT_TRUE(open_folder(paths, folder).has_value());
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_TRUE(eventually([&] { return fs::exists(rec / "xdg-open.env"); }));
  EXPECT_EQ(argv_of("xdg-open"), std::vector<std::string>{folder.string()});

  ASSERT_TRUE(open_sober_settings().has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(rec / "flatpak.env"); }));
  EXPECT_EQ(argv_of("flatpak"), (std::vector<std::string>{"run", "org.vinegarhq.Sober", "config"}));

  fs::remove(bin / "xdg-open");
  fs::remove(bin / "flatpak");
  auto r = open_folder(paths, folder);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "xdg-open failed: No such file or directory");
  EXPECT_FALSE(r.error().refused);
  auto s = open_sober_settings();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "Failed opening Sober config UI: No such file or directory");
}

TEST_F(LauncherTest, ProbeStatus) {
  // Nothing installed, no files.
  EXPECT_EQ(probe_sober_status(paths), SoberStatus{});

  // Without flatpak, Sober's folder counts as installed.
  write_text(paths.config_json, R"({"graphics_optimization_mode": "performance"})");
  write_text(paths.global_basic_settings, fixture("sober/GlobalBasicSettings_13.xml"));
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
      {"  My Game ", " 15234596845 ", config::PinnedGame{"My Game", "15234596845"}},
      {"Short", "1234", std::nullopt},
      {"Letters", "12345a", std::nullopt},
      {"Empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    const auto before = cfg.sober_pinned_games;
    std::string name = c.name, place = c.place;
    const auto added = pin_game(cfg, name, place);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*added, c.added.has_value()) << c.place;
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

// A place pinned already is refused with its name, and every refusal says
// why (the page shows it on the disabled "Pin" button).
TEST(PinGame, ADuplicateIsRefusedAndEveryRefusalSaysWhy) {
  AppConfig cfg;  // pins Blade Ball (13772394625) and Blade Ball Training
  std::string name = "Again", place = " 13772394625 ";
  const auto r = pin_game(cfg, name, place);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Place 13772394625 is pinned already as \"Blade Ball\".");
  EXPECT_EQ(cfg.sober_pinned_games.size(), 2u);
  EXPECT_EQ(place, " 13772394625 ") << "inputs stay";

  const struct {
    std::string place;
    std::optional<std::string> why;
  } cases[] = {
      {"", "Type a Place ID to pin a game."},
      {"   ", "Type a Place ID to pin a game."},
      {"1234", "A Place ID is at least 5 digits (0-9), e.g. 13772394625."},
      {"12345a", "A Place ID is at least 5 digits (0-9), e.g. 13772394625."},
      {"15234596844", "Place 15234596844 is pinned already as \"Blade Ball Training\"."},
      {"99999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_refusal(cfg, c.place), c.why) << "\"" << c.place << "\"";
  cfg.sober_pinned_games.resize(12, config::PinnedGame{"G", "11111"});
  EXPECT_EQ(pin_refusal(cfg, "99999"), std::string(kDeckFull));
}

TEST(PinGame, AThirteenthGameIsRefusedAndTheInputsStay) {
  AppConfig cfg;
  cfg.sober_pinned_games.clear();
  for (int i = 0; i < 11; ++i) cfg.sober_pinned_games.push_back({"G" + std::to_string(i), std::to_string(10000 + i)});
  std::string name = "Twelfth", place = "99999";
  ASSERT_EQ(pin_game(cfg, name, place), true);
  ASSERT_EQ(cfg.sober_pinned_games.size(), 12u);
  name = "Thirteenth";
  place = "88888";
  const auto r = pin_game(cfg, name, place);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kDeckFull);
  EXPECT_EQ(cfg.sober_pinned_games.size(), 12u);
  EXPECT_EQ(name, "Thirteenth");
  EXPECT_EQ(place, "88888");
  // An invalid place text is still silently ignored, full deck or not.
  place = "12";
  EXPECT_EQ(pin_game(cfg, name, place), false);
}

}  // namespace
}  // namespace kv::sober
