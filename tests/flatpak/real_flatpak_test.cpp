// The launcher, the kill and the running check against the real `flatpak`
// and `bwrap`, with a stand-in org.vinegarhq.Sober (support/sober_flatpak.h)
// that records, inside its sandbox, how it was started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "config/app_config.h"
#include "platform/process.h"
#include "sober/launcher/sober_launcher.h"
#include "sober/launcher/sober_process.h"
#include "sober/telemetry/sober_telemetry.h"
#include "support/eventually.h"
#include "support/sober_flatpak.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace kv::test;
using config::AppConfig;
using kv::test::SoberFlatpak;

const std::string kApp = SoberFlatpak::kAppId;
// Uids for the run as an unprivileged user and for another user's program.
constexpr uid_t kUnprivileged = 65534;
constexpr uid_t kOtherUser = 65533;

std::string prebind() {
  return "ok";
}

// This test program, to run again as a driver or as another user.
std::string self_program() {
  return fs::read_symlink("/proc/self/exe").string();
}

// What /proc shows of a process: its parent and state; none once reaped.
struct ProcState {
  pid_t parent = 0;
  char state = '?';
};
std::optional<ProcState> proc_state(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  ProcState s;
  s.state = stat[close + 2];
  s.parent = std::atoi(stat.c_str() + close + 4);
  return s;
}
bool reaped(pid_t pid) {
  return !proc_state(pid).has_value();
}

// `pid` and every process below it, from the parent links in /proc.
std::vector<pid_t> descendants_and_self(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      if (const auto s = proc_state(p); s && s->parent == out[i]) out.push_back(p);
    }
  }
  return out;
}

pid_t launched_pid(const std::vector<std::string>& notices) {
  const std::string& last = notices.back();
  const std::string prefix = "Launched Sober (PID ";
  return last.starts_with(prefix) ? std::stoi(last.substr(prefix.size())) : -1;
}

std::vector<pid_t> sober_pids() {
  std::vector<pid_t> pids = find_sober_instances();
  std::sort(pids.begin(), pids.end());
  return pids;
}

// One real installation for the whole suite; every test starts with no
// instance running and no records.
class RealFlatpak : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<SoberFlatpak> flatpak_;
  static inline std::string install_error_;

  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    auto f = SoberFlatpak::install(dir_->path(), KV_SOBER_STANDIN);
    if (f) {
      flatpak_ = std::move(*f);
    } else {
      install_error_ = f.error();
    }
  }
  static void TearDownTestSuite() {
    flatpak_.reset();
    dir_.reset();
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  SoberPaths paths;
  AppConfig cfg;

  void SetUp() override {
    ASSERT_TRUE(flatpak_) << install_error_;
    // Kill ends every Sober of this user, not only the tests' own.
    if (!find_sober_instances().empty()) GTEST_SKIP() << "a Sober of this user runs; these tests would end it";
    for (const auto& [name, value] : flatpak_->environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    paths = SoberPaths::under(flatpak_->home(), dir_->path() / "cfg");
    cfg.sober_gamemode = false;  // gamemoderun may be installed here
    cfg.sober_mangohud = false;
    flatpak_->clear_records();
    flatpak_->set_script({});
  }
  void TearDown() override {
    if (!flatpak_) return;
    (void)flatpak_->run({"kill", kApp});
    EXPECT_TRUE(eventually([&] { return instances().empty(); })) << "an instance outlived the test";
  }

  // `flatpak ps`: (pid of the outer bwrap, pid of the inner one) per instance.
  std::vector<std::pair<pid_t, pid_t>> instances() {
    std::vector<std::pair<pid_t, pid_t>> out;
    auto ps = flatpak_->run({"ps", "--columns=pid,child-pid,application"});
    if (!ps) return out;
    std::istringstream in(*ps);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      pid_t pid = 0, child = 0;
      std::string app;
      if (fields >> pid >> child >> app && app == kApp) out.emplace_back(pid, child);
    }
    return out;
  }

  std::expected<pid_t, std::string> launch(std::optional<std::string_view> link = std::nullopt) {
    auto r = launch_sober(paths, cfg, link, &prebind);
    if (!r) return std::unexpected(r.error());
    return launched_pid(*r);
  }

  // Plays a script that starts a child, and waits for the whole instance:
  // outer bwrap, inner bwrap, the app, its child (sorted PIDs; fewer on
  // failure, which the caller's size check reports).
  std::vector<pid_t> launch_game_with_child() {
    std::vector<pid_t> tree;
    const auto pid = launch();
    EXPECT_TRUE(pid) << pid.error();
    if (!pid) return tree;
    const bool started = eventually(
        [&] {
          tree = descendants_and_self(*pid);
          return tree.size() == 4 && flatpak_->records().size() == 1;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(started) << "processes under flatpak run: " << tree.size() << "\nlauncher log:\n" << log_text();
    std::sort(tree.begin(), tree.end());
    return tree;
  }

  bool log_has(const std::string& line) {
    const auto lines = paths.launcher_log->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string log_text() {
    std::string out;
    for (const auto& l : paths.launcher_log->lines()) out += l + "\n";
    return out;
  }
};

TEST_F(RealFlatpak, InstalledCheckFollowsTheInstallation) {
  SoberStatus s = probe_sober_status(paths);
  EXPECT_TRUE(s.flatpak_available);
  EXPECT_TRUE(s.sober_installed);
  ASSERT_TRUE(flatpak_->uninstall()) << "uninstall";
  EXPECT_FALSE(probe_sober_status(paths).sober_installed);
  auto back = flatpak_->reinstall();
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(probe_sober_status(paths).sober_installed);
}

// Play and every form of pasted join target: the app inside the sandbox gets
// the link as its one argument and the driver variables in its environment.
TEST_F(RealFlatpak, PlayAndEveryJoinFormReachTheAppWithTheLaunchEnvironment) {
  cfg.sober_force_nvidia_gpu = true;
  cfg.sober_nvidia_low_latency = true;
  cfg.sober_present_mode = config::PresentMode::mailbox;
  cfg.sober_mangohud = true;
  flatpak_->set_script({"mangohud", "exit 0"});
  const EnvPairs expected_env = sober_launch_env(paths, cfg);
  ASSERT_EQ(expected_env.size(), 8u);

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},  // Play
      {"13772394625", "roblox://placeId=13772394625"},
      {"13772394625:abc-123", "roblox://placeId=13772394625&gameInstanceId=abc-123"},
      {"https://www.roblox.com/games/13772394625/Blade-Ball?privateServerLinkCode=XYZ&x=1",
       "roblox://placeId=13772394625&linkCode=XYZ"},
      {"https://www.roblox.com/share?code=abc&type=Server", "https://www.roblox.com/share?code=abc&type=Server"},
      {"roblox://placeId=1&gameInstanceId=x", "roblox://placeId=1&gameInstanceId=x"},
      {"roblox-player:1+launchmode:play", "roblox-player:1+launchmode:play"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [pasted, link] = cases[i];
    SCOPED_TRACE(pasted);
    if (link) {
      const auto parsed = parse_join_target(pasted);
      ASSERT_TRUE(parsed.has_value());
      ASSERT_EQ(*parsed, *link);
    }
    fs::remove_all(paths.mangohud_logs);
    const auto pid = launch(link ? std::optional<std::string_view>(*link) : std::nullopt);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(eventually([&] { return flatpak_->records().size() == i + 1; }, std::chrono::seconds(20)))
        << "the app did not start; launcher log:\n"
        << log_text();
    const auto record = flatpak_->records().back();
    EXPECT_EQ(record.app, kApp) << "it ran inside Sober's sandbox";
    std::vector<std::string> argv{"sober"};
    if (link) argv.push_back(*link);
    EXPECT_EQ(record.argv, argv);
    for (const auto& [name, value] : expected_env) {
      EXPECT_EQ(record.env.contains(name) ? record.env.at(name) : "(unset)", value) << name;
    }
    EXPECT_EQ(record.env.at("HOME"), flatpak_->home().string());
    EXPECT_EQ(record.env.at("XDG_CONFIG_HOME"), flatpak_->app_config().string());
    // MangoHud's folder is shared into the sandbox: the app's frame log
    // arrives on the host.
    EXPECT_TRUE(eventually([&] { return !fs::is_empty(paths.mangohud_logs); }))
        << "nothing arrived in " << paths.mangohud_logs;
    // The app exited; `flatpak run` is reaped, not left a zombie.
    EXPECT_TRUE(eventually([&] { return reaped(*pid); })) << "flatpak run (PID " << *pid << ") was not reaped";
  }
}

// The app's output reaches the launcher log, and the telemetry reads from it
// the place, server and region the app printed.
TEST_F(RealFlatpak, DebugStreamAndTelemetryShowWhatTheAppPrinted) {
  flatpak_->set_script({"out [FLog::Output] placeid=13772394625",
                        "out [FLog::Network] Joining server 203.0.113.12:56789",
                        "err [FLog::Network] Server location: \"Frankfurt, DE\"", "wait"});
  const auto pid = launch("roblox://placeId=13772394625");
  ASSERT_TRUE(pid) << pid.error();
  TelemetryOptions o = telemetry_options(paths);
  std::vector<std::string> pinged;
  o.ping = [&](const std::string& ip, int) {
    pinged.push_back(ip);
    return std::optional<double>();
  };
  o.process_search_interval = std::chrono::milliseconds(0);
  TelemetryWatcher watcher(o);
  std::mutex m;
  TelemetrySnapshot snap;
  const bool seen = eventually(
      [&] {
        watcher.pass(m, snap);
        return snap.running && snap.server_ip && snap.region_label == "Frankfurt, DE";
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(seen) << "running=" << snap.running << " server=" << snap.server_ip.value_or("-")
                    << " region=" << snap.region_label << "\nlauncher log:\n"
                    << log_text();
  EXPECT_TRUE(log_has("[FLog::Network] Joining server 203.0.113.12:56789"));
  EXPECT_TRUE(log_has("[FLog::Network] Server location: \"Frankfurt, DE\""));
  EXPECT_EQ(snap.place_id, "13772394625");
  EXPECT_EQ(snap.server_ip, "203.0.113.12");
  EXPECT_EQ(snap.server_port, 56789);
  EXPECT_EQ(pinged, std::vector<std::string>{"203.0.113.12"}) << "the ping goes to the server the app joined";
}

// Programs that look like Sober to a looser rule. Each waits until killed.
class Decoys {
 public:
  explicit Decoys(const SoberPaths& paths) {
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* name : {"flatpak", "bwrap", "sober"}) {
      fs::copy_file(KV_SOBER_STANDIN, dir_ / name);
      ::chmod((dir_ / name).c_str(), 0755);
    }
    const std::string config = paths.config_json.string();
    write_text(paths.config_json, "{}");
    start("an editor on Sober's config", {"tail", "-f", config});
    start("flatpak update org.vinegarhq.Sober", {(dir_ / "flatpak").string(), "update", kApp});
    start("a bwrap of no Sober sandbox", {(dir_ / "bwrap").string(), "--args", "34", "--", "sober"});
    start("a host program named sober", {(dir_ / "sober").string()});
    if (::getuid() == 0) {
      const std::string uid = std::to_string(kOtherUser);
      start("another user's program named sober",
            {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", (dir_ / "sober").string()});
    }
  }
  ~Decoys() {
    for (auto& [what, child] : children_) {
      child.signal(SIGKILL);
      (void)child.wait();
    }
  }
  // The decoys that no longer run.
  std::vector<std::string> ended() {
    std::vector<std::string> out;
    for (auto& [what, child] : children_) {
      const auto s = proc_state(child.pid());
      if (!s || s->state == 'Z') out.push_back(what);
    }
    return out;
  }

 private:
  void start(const std::string& what, const std::vector<std::string>& argv) {
    platform::SpawnOptions o;
    o.in = platform::Stream::Null;
    o.out = platform::Stream::Null;
    o.env = {{"STANDIN_SCRIPT", "wait"}, {"XDG_CONFIG_HOME", (dir_ / "records").string()}};
    auto child = platform::spawn_process(argv, o);
    if (child) children_.emplace_back(what, std::move(*child));
  }
  TempDir dir_;
  std::vector<std::pair<std::string, platform::ChildProcess>> children_;
};

// Kill Zombie and Kill & Apply end the outer and inner bwrap, the app and its
// child, and none of the decoys; the app gets the clean termination signal,
// so a client can save its settings.
TEST_F(RealFlatpak, KillEndsEveryProcessOfTheInstanceAndNothingElse) {
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"Kill Zombie", [&] { EXPECT_EQ(kill_sober(), "Sent clean termination signal to Sober instances."); }},
      {"Kill & Apply",
       [&] {
         auto r = kill_and_apply(paths, cfg);
         ASSERT_TRUE(r) << r.error();
         EXPECT_TRUE(r->starts_with("Killed Sober \u00b7 ")) << *r;
       }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    flatpak_->clear_records();
    const fs::path terminated = flatpak_->app_config() / "standin" / "terminated";
    flatpak_->set_script({"term terminated", "child", "wait"});
    Decoys decoys(paths);
    const auto tree = launch_game_with_child();
    ASSERT_EQ(tree.size(), 4u);
    EXPECT_EQ(sober_pids(), tree) << "the instance is found, and only the instance";
    operation();
    EXPECT_TRUE(eventually([&] { return std::ranges::all_of(tree, reaped); }))
        << "a process of the instance survived or was left a zombie";
    EXPECT_TRUE(eventually([&] { return instances().empty(); }));
    EXPECT_TRUE(fs::exists(terminated)) << "the app did not get the clean termination signal (SIGKILL?)";
    EXPECT_EQ(decoys.ended(), std::vector<std::string>{});
  }
}

// A game that ignores the clean termination signal is still ended, by
// `flatpak kill`, which finds it because its outer bwrap was left alone.
TEST_F(RealFlatpak, KillEndsAGameThatIgnoresTheCleanSignal) {
  flatpak_->set_script({"ignore-term", "child", "wait"});
  const auto tree = launch_game_with_child();
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(kill_sober(), "Sent clean termination signal to Sober instances.");
  EXPECT_TRUE(eventually([&] { return std::ranges::all_of(tree, reaped) && instances().empty(); }))
      << "the game outlived Kill";
}

// A launch stopped because Sober's output cannot be read ends the game in
// its sandbox too, not only `flatpak run` (the outer bwrap), which would
// leave the game running unseen.
TEST_F(RealFlatpak, AStoppedLaunchEndsTheGameInsideTheSandbox) {
  // Even one that ignores the clean termination signal.
  flatpak_->set_script({"ignore-term", "child", "wait"});
  int calls = 0;
  std::vector<pid_t> tree;
  const ReaderStarter second_fails = [&](platform::UniqueFd fd,
                                         std::shared_ptr<LauncherLog> log) -> std::expected<void, std::string> {
    if (++calls == 2) {
      // Fails only once the game runs inside its sandbox.
      if (!eventually([&] { return flatpak_->records().size() == 1; }, std::chrono::seconds(20))) {
        return std::unexpected(std::string("the app did not start"));
      }
      return std::unexpected(std::string("Resource temporarily unavailable"));
    }
    return paths.output_readers->start(std::move(fd), std::move(log));
  };
  const auto r = launch_sober(paths, cfg, std::nullopt, &prebind, second_fails);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error(), "Could not read Sober's output (Resource temporarily unavailable); the launch was stopped.");
  EXPECT_TRUE(eventually([&] { return instances().empty() && sober_pids().empty(); }))
      << "the game still runs: flatpak ps lists " << instances().size();
}

// What the telemetry and the kill call running is what `flatpak ps` lists,
// while the app runs, after it is killed and after it ends by itself.
TEST_F(RealFlatpak, RunningCheckAgreesWithFlatpakPs) {
  TelemetryOptions o = telemetry_options(paths);
  o.ping = [](const std::string&, int) { return std::optional<double>(); };
  o.process_search_interval = std::chrono::milliseconds(0);
  TelemetryWatcher watcher(o);
  std::mutex m;
  TelemetrySnapshot snap;
  const auto running = [&] {
    watcher.pass(m, snap);
    return snap.running;
  };

  for (const bool ends_by_itself : {false, true}) {
    SCOPED_TRACE(ends_by_itself ? "the app exits" : "killed");
    flatpak_->set_script(ends_by_itself ? std::vector<std::string>{"sleep 2000", "exit 3"}
                                        : std::vector<std::string>{"wait"});
    const auto pid = launch();
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(eventually([&] { return running() && instances().size() == 1; }, std::chrono::seconds(20)))
        << "running=" << snap.running << ", flatpak ps lists " << instances().size() << ", the app started "
        << flatpak_->records().size() << " times; launcher log:\n"
        << log_text();
    const auto [outer, inner] = instances().front();
    EXPECT_EQ(outer, *pid) << "flatpak ps names the process the launch started";
    const auto found = sober_pids();
    EXPECT_TRUE(std::ranges::find(found, outer) != found.end());
    EXPECT_TRUE(std::ranges::find(found, inner) != found.end());
    ASSERT_TRUE(snap.pid.has_value());
    EXPECT_TRUE(std::ranges::find(found, static_cast<pid_t>(*snap.pid)) != found.end());

    if (!ends_by_itself) (void)kill_sober();
    EXPECT_TRUE(
        eventually([&] { return !running() && instances().empty() && sober_pids().empty(); }, std::chrono::seconds(20)))
        << "running=" << snap.running << ", flatpak ps lists " << instances().size();
    EXPECT_TRUE(reaped(*pid));
  }
}

// A second Play while Sober runs starts a second instance, as flatpak does;
// Kill ends both.
TEST_F(RealFlatpak, SecondPlayStartsASecondInstanceAndKillEndsBoth) {
  flatpak_->set_script({"wait"});
  const auto first = launch();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(eventually([&] { return flatpak_->records().size() == 1; }, std::chrono::seconds(20)));
  const auto second = launch("roblox://placeId=13772394625");
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(
      eventually([&] { return flatpak_->records().size() == 2 && instances().size() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(flatpak_->records()[1].argv, (std::vector<std::string>{"sober", "roblox://placeId=13772394625"}));
  (void)kill_sober();
  EXPECT_TRUE(eventually([&] { return instances().empty() && reaped(*first) && reaped(*second); }));
  EXPECT_TRUE(sober_pids().empty());
}

// Korvanteth closing while the game runs: a program that launches and then
// exits (this binary, as the driver below). It exits at once, and the game
// runs on; nothing of it is a zombie. This process stands in for the init
// that adopts what the driver leaves.
TEST_F(RealFlatpak, ClosingKorvantethLeavesTheGameRunningAndNoZombie) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path written = flatpak_->app_config() / "standin" / "written";
  const fs::path closed = flatpak_->app_config() / "standin" / "closed";
  flatpak_->set_script({"child", "await closed", "out a line after Korvanteth closed", "mark written", "wait"});
  platform::SpawnOptions o;
  o.out = platform::Stream::Pipe;
  // The driver ends with its reader threads still holding the log and the
  // pipes, as the program does: not a leak for a sanitizer build to report.
  o.env = {{"KV_FLATPAK_DRIVER", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  auto driver = platform::spawn_process(
      {self_program(), "--gtest_filter=RealFlatpakDriver.LaunchAndClose", "--gtest_brief=1"}, o);
  ASSERT_TRUE(driver) << driver.error();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(driver->stdout_fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  const auto st = driver->wait(std::chrono::seconds(30));
  ASSERT_TRUE(st.success()) << out;
  const auto at = out.find("launched ");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t outer = std::stoi(out.substr(at + 9));

  ASSERT_TRUE(eventually([&] { return instances().size() == 1; }));
  const auto tree = descendants_and_self(outer);
  EXPECT_EQ(tree.size(), 4u) << "outer and inner bwrap, the app and its child";
  EXPECT_EQ(proc_state(outer)->parent, ::getpid()) << "the outer bwrap was adopted";
  // The app outlives the line it writes to the pipe nobody reads any more
  // (flatpak run ignores SIGPIPE, and the app inherits that).
  write_text(closed, "");
  ASSERT_TRUE(eventually([&] { return fs::exists(written); })) << "the app ended while writing";
  EXPECT_EQ(descendants_and_self(outer), tree) << "the game ended after Korvanteth closed";
  for (const pid_t p : tree) EXPECT_NE(proc_state(p).value_or(ProcState{0, 'Z'}).state, 'Z') << p;

  (void)kill_sober();
  int status = 0;
  EXPECT_EQ(::waitpid(outer, &status, 0), outer);
  EXPECT_TRUE(eventually([&] { return instances().empty() && sober_pids().empty(); }));
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// The driver of the test above: launches like the Sober page, waits until the
// app has started, and ends like Korvanteth's process does, with the reader
// threads still blocked on the game's output.
TEST(RealFlatpakDriver, LaunchAndClose) {
  if (std::getenv("KV_FLATPAK_DRIVER") == nullptr) GTEST_SKIP() << "run by ClosingKorvanteth…";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const SoberPaths paths = SoberPaths::under(home, fs::path(home) / "korvanteth-config");
  AppConfig cfg;
  cfg.sober_gamemode = false;
  cfg.sober_mangohud = false;
  auto r = launch_sober(paths, cfg, std::nullopt, &prebind);
  ASSERT_TRUE(r) << r.error();
  const fs::path record = fs::path(home) / ".var/app" / kApp / "config/standin/record-1";
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, std::chrono::seconds(20)));
  std::printf("launched %d\n", launched_pid(*r));
  std::fflush(stdout);
}

// The same tests as an unprivileged user in a home of its own (as root only).
TEST(RealFlatpakUnprivileged, TheSameTestsPassAsAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "already unprivileged: the other tests ran as this user";
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), kUnprivileged, kUnprivileged), 0);
  const std::string uid = std::to_string(kUnprivileged);
  platform::RunOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  o.timeout = std::chrono::seconds(240);
  o.env = {{"HOME", dir.path().string()}, {"TMPDIR", dir.path().string()}};
  o.cwd = dir.path();
  auto r = platform::run_process({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", self_program(),
                                  "--gtest_filter=RealFlatpak.*", "--gtest_brief=1"},
                                 o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ]"), std::string::npos) << r->out << r->err;
  EXPECT_EQ(r->out.find("[  SKIPPED ]"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace kv::sober
