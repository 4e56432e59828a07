#include "engine/runtime/engine_controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/linux_input/keeper.h"
#include "engine/linux_input/test_support.h"
#include "engine/runtime/fake_focus_source.h"
#include "engine/runtime/scheduling.h"
#include "engine/runtime/session_watch.h"
#include "engine/runtime/x11_desktop.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/private_bus.h"
#include "support/standin_logind.h"

namespace kv::engine {

using platform::now_ns;
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

constexpr std::uint16_t kF = 33;
constexpr std::uint16_t kLeft = 272;
constexpr std::uint16_t kExtra = 276;
constexpr std::uint16_t kPause = 119;

// An engine environment without the kernel: a keeper in this process lends
// pipes as the virtual keyboard and mouse, and the watched "evdev devices"
// are pipes the test writes trigger events into. The pipes see what the
// engine writes; the keeper's release at the end of a loan (a key-up for
// every declared code, of which the input core passes on only those of keys
// that are down) is left out: its devices declare no codes here.
class Rig {
 public:
  explicit Rig(bool keyboard_reader = true) : config_home_("XDG_CONFIG_HOME", (dir_ / "cfg").string()) {
    int kb[2];
    int mouse[2];
    if (::pipe2(kb, O_CLOEXEC) != 0 || ::pipe2(mouse, O_CLOEXEC) != 0) std::abort();
    ::fcntl(kb[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(mouse[1], F_SETPIPE_SZ, 1 << 20);
    kb_read_.reset(kb[0]);
    mouse_read_.reset(mouse[0]);
    if (!keyboard_reader) kb_read_.reset();
    auto server = engine::KeeperServer::bind(dir_ / "k.sock", UniqueFd(kb[1]), UniqueFd(mouse[1]), {},
                                             engine::KeeperKeys{{}, {}});
    if (!server) std::abort();
    keeper_ = std::thread([s = std::move(*server)]() mutable { s.serve(); });
  }
  ~Rig() {
    (void)engine::quit_keeper(dir_ / "k.sock");
    keeper_.join();
  }

  engine::BackendPaths paths(bool with_inputs = true) {
    engine::BackendPaths p;
    p.kernel_node = dir_ / "korvanteth";
    p.uinput = dir_ / "uinput";
    p.keeper_socket = dir_ / "k.sock";
    p.keeper_executable = std::filesystem::path();
    p.discover_inputs = [this, with_inputs] {
      std::vector<UniqueFd> out;
      if (!with_inputs) return out;
      int p[2];
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
      std::lock_guard lock(mutex_);
      trigger_.reset(p[1]);
      out.emplace_back(p[0]);
      return out;
    };
    return p;
  }

  void key(std::uint16_t code, std::int32_t value) {
    std::lock_guard lock(mutex_);
    test::write_event(trigger_.get(), 1, code, value);
    test::write_event(trigger_.get(), 0, 0, 0);
  }

  std::vector<test::RawEvent> keyboard_events(int limit_ms = 1000) {
    return test::read_events(kb_read_.get(), 50, limit_ms);
  }
  std::vector<test::RawEvent> mouse_events() { return test::read_events(mouse_read_.get(), 50); }
  std::filesystem::path socket() const { return dir_ / "k.sock"; }
  int keyboard_fd() const { return kb_read_.get(); }

 private:
  test::TempDir dir_;
  test::ScopedEnv config_home_;
  // The focus watch of a controller made with the default options finds no
  // desktop, whatever display the test runs on: keys go out as they always
  // did. The focus tests hand it a desktop of their own.
  test::ScopedEnv no_display_{"DISPLAY", std::nullopt};
  test::ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
  test::ScopedEnv no_gamescope_{"GAMESCOPE_WAYLAND_DISPLAY", std::nullopt};
  UniqueFd kb_read_;
  UniqueFd mouse_read_;
  std::thread keeper_;
  std::mutex mutex_;
  UniqueFd trigger_;
};

config::AppConfig fast_config() {
  config::AppConfig c;
  c.profile = config::Profile::raw;
  c.kps = 200;
  c.hold_us = 0;
  c.dual_channel = true;
  c.trigger = "BTN_EXTRA";
  c.emergency_stop = "pause";
  c.engine_backend = config::EngineBackend::auto_;
  config::normalize(c);
  return c;
}

std::size_t presses_of(const std::vector<test::RawEvent>& events, std::uint16_t code) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [code](const test::RawEvent& e) {
    return e.type == 1 && e.code == code && e.value == 1;
  }));
}

std::optional<std::int32_t> last_value_of(const std::vector<test::RawEvent>& events, std::uint16_t code) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type == 1 && it->code == code) return it->value;
  }
  return std::nullopt;
}

std::size_t count_lines(const std::vector<std::string>& log, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [prefix](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(EngineController, BootLines) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  const EngineSnapshot s = c.snapshot();
  ASSERT_EQ(s.log.size(), 2u);
  EXPECT_EQ(s.log[0], "[boot] Korvanteth v3 ready (x86-64 ASM raw syscall enabled)");
  EXPECT_EQ(s.log[1], "[prebind] Keeper virtual keyboard + mouse pre-bound for Sober");
  EXPECT_TRUE(s.prebind.ready);
  EXPECT_EQ(s.backend_label, "C++ + x86-64 ASM");
  EXPECT_FALSE(s.stats.running);
}

TEST(EngineController, NativeRunFiresWhileTriggerHeldAndReleasesEverything) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  ASSERT_TRUE(c.start(fast_config()));
  auto s = c.snapshot();
  EXPECT_EQ(s.log.back(), "[start] C++ + x86-64 ASM (Raw · 1 evdev devices · Sober keeper pre-bound)");
  EXPECT_TRUE(s.stats.running);

  // Before anything else, the codes are released on their devices.
  auto kb = rig.keyboard_events();
  auto mouse = rig.mouse_events();
  ASSERT_GE(kb.size(), 1u);
  EXPECT_EQ(kb[0].code, kF);
  EXPECT_EQ(kb[0].value, 0);
  ASSERT_GE(mouse.size(), 1u);
  EXPECT_EQ(mouse[0].code, kLeft);
  EXPECT_EQ(mouse[0].value, 0);
  EXPECT_EQ(presses_of(kb, kF), 0u);

  rig.key(kExtra, 1);
  std::this_thread::sleep_for(400ms);
  s = c.snapshot();
  EXPECT_TRUE(s.stats.firing);
  EXPECT_GT(s.stats.edges_per_sec, 0.0);
  EXPECT_GT(s.stats.total_presses, 0u);
  rig.key(kExtra, 0);
  std::this_thread::sleep_for(100ms);
  kb = rig.keyboard_events();
  mouse = rig.mouse_events();
  EXPECT_GE(presses_of(kb, kF), 10u);  // ~80 expected at 200/s
  EXPECT_GE(presses_of(mouse, kLeft), 10u);
  EXPECT_EQ(last_value_of(kb, kF), 0);
  EXPECT_EQ(last_value_of(mouse, kLeft), 0);

  // Released: nothing more arrives.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(presses_of(rig.keyboard_events(), kF), 0u);

  c.stop();
  s = c.snapshot();
  EXPECT_EQ(s.log.back(), "[stop] Engine halted cleanly (all keys released).");
  EXPECT_FALSE(s.stats.running);
  EXPECT_EQ(s.stats.edges_per_sec, 0.0);
  // The keeper's devices survive the run.
  auto held = engine::query_keeper(rig.socket());
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->mouse);
}

TEST(EngineController, LogsWhereTheWorkerPriorityCameFromOnce) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  ASSERT_TRUE(c.start(fast_config()));
  const auto priority = c.worker_priority(3'000'000'000);
  ASSERT_TRUE(priority);
  ASSERT_NE(priority->path, PriorityPath::pending) << "the worker did not finish its set-up within 3 s";
  const std::string want = "[start] worker priority: " + describe_priority(*priority);

  auto s = c.snapshot();
  for (const auto until = std::chrono::steady_clock::now() + 3s;
       count_lines(s.log, "[start] worker priority: ") == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    s = c.snapshot();
  }
  ASSERT_EQ(count_lines(s.log, "[start] worker priority: "), 1u) << "log ends with: " << s.log.back();
  EXPECT_NE(std::find(s.log.begin(), s.log.end(), want), s.log.end()) << want;
  // Later polls do not repeat it; a new start logs it again.
  s = c.snapshot();
  EXPECT_EQ(count_lines(s.log, "[start] worker priority: "), 1u);
  c.stop();
  EXPECT_FALSE(c.worker_priority(0));
}

TEST(EngineController, StopMidPressLeavesNoKeyDown) {
  Rig rig;
  auto cfg = fast_config();
  cfg.kps = 20;
  cfg.hold_us = 30000;  // long presses, so the stop lands inside one
  EngineController c(cfg, rig.paths());
  ASSERT_TRUE(c.start(cfg));
  rig.key(kExtra, 1);
  // Stops as soon as the first key-down is seen, however long the engine
  // took to fire it, so that the stop lands inside the press.
  std::vector<test::RawEvent> kb;
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       presses_of(kb, kF) == 0 && std::chrono::steady_clock::now() < until;) {
    const auto more = test::read_events(rig.keyboard_fd(), 1, 5);
    kb.insert(kb.end(), more.begin(), more.end());
  }
  ASSERT_GE(presses_of(kb, kF), 1u) << "no press within 5 s of the trigger";
  c.stop();
  const auto rest = rig.keyboard_events();
  kb.insert(kb.end(), rest.begin(), rest.end());
  EXPECT_EQ(last_value_of(kb, kF), 0);
}

TEST(EngineController, StartingTwiceStopsFirst) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  ASSERT_TRUE(c.start(fast_config()));
  ASSERT_TRUE(c.start(fast_config()));
  const auto log = c.snapshot().log;
  ASSERT_GE(log.size(), 3u);
  EXPECT_TRUE(log[log.size() - 3].starts_with("[start] "));
  EXPECT_EQ(log[log.size() - 2], "[stop] Engine halted cleanly (all keys released).");
  EXPECT_TRUE(log[log.size() - 1].starts_with("[start] "));
  EXPECT_TRUE(c.running());
}

TEST(EngineController, EmergencyStopHaltsAndLogsAtNextPoll) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  ASSERT_TRUE(c.start(fast_config()));
  rig.key(kExtra, 1);
  std::this_thread::sleep_for(150ms);
  ASSERT_GT(presses_of(rig.keyboard_events(100), kF), 0u);  // still firing: read briefly
  rig.key(kPause, 1);
  std::this_thread::sleep_for(100ms);
  // The presses stop at once, before any poll.
  (void)rig.keyboard_events();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(presses_of(rig.keyboard_events(), kF), 0u);

  const auto s = c.snapshot();
  EXPECT_FALSE(c.running());
  EXPECT_FALSE(s.stats.running);
  ASSERT_GE(s.log.size(), 2u);
  EXPECT_EQ(s.log[s.log.size() - 2], "[stop] Engine halted cleanly (all keys released).");
  EXPECT_EQ(s.log.back(), "[safety] Emergency Stop hotkey pressed — engine halted.");
}

TEST(EngineController, HistoryAndLogKeepTheirLengths) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  EXPECT_EQ(c.snapshot().history.size(), kHistoryLength);
  for (int i = 0; i < 100; ++i) c.log_line("line " + std::to_string(i));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(90ms);
    const auto s = c.snapshot();
    EXPECT_EQ(s.history.size(), kHistoryLength);
    EXPECT_TRUE(std::all_of(s.history.begin(), s.history.end(), [](float v) { return v == 0.0f; }));
  }
  const auto log = c.snapshot().log;
  ASSERT_EQ(log.size(), kLogLength);
  EXPECT_EQ(log.front(), "line 20");
  EXPECT_EQ(log.back(), "line 99");
}

TEST(EngineController, HistoryTakesTheRates) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  ASSERT_TRUE(c.start(fast_config()));
  rig.key(kExtra, 1);
  std::this_thread::sleep_for(300ms);
  const auto s = c.snapshot();
  rig.key(kExtra, 0);
  EXPECT_EQ(s.history.size(), kHistoryLength);
  EXPECT_GT(s.history.back(), 0.0f);
  EXPECT_FLOAT_EQ(s.history.back(), static_cast<float>(s.stats.edges_per_sec));
}

TEST(EngineController, FailedStartKeepsErrorUntilNextGoodStart) {
  Rig rig;
  auto cfg = fast_config();
  cfg.engine_backend = config::EngineBackend::kernel;
  EngineController c(cfg, rig.paths());
  auto r = c.start(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot open /dev/korvanteth (No such file or directory)");
  auto s = c.snapshot();
  EXPECT_FALSE(c.running());
  EXPECT_EQ(s.last_error, "Cannot open /dev/korvanteth (No such file or directory)");
  EXPECT_EQ(count_lines(s.log, "[error] "), 1u);
  EXPECT_EQ(s.log.back(), "[error] Cannot open /dev/korvanteth (No such file or directory)");

  cfg.engine_backend = config::EngineBackend::native_asm;
  ASSERT_TRUE(c.start(cfg));
  EXPECT_FALSE(c.snapshot().last_error.has_value());
}

TEST(EngineController, WatcherSetupFailureReleasesEverything) {
  Rig rig;
  EngineController c(fast_config(), rig.paths(false));
  auto r = c.start(fast_config());
  ASSERT_FALSE(r);
  const std::string text =
      "No readable /dev/input/event* devices found. Add your user to the 'input' group (sudo usermod -aG input "
      "$USER) and re-login.";
  EXPECT_EQ(r.error(), text);
  const auto s = c.snapshot();
  EXPECT_FALSE(s.stats.running);
  EXPECT_EQ(s.last_error, text);
  EXPECT_EQ(s.log.back(), "[error] " + text);
  EXPECT_EQ(count_lines(s.log, "[error] "), 1u);
  EXPECT_FALSE(c.running_settings().has_value());
  EXPECT_TRUE(engine::query_keeper(rig.socket()));
}

TEST(EngineController, FailedPressWriteIsReportedOnce) {
  ::signal(SIGPIPE, SIG_IGN);  // the lent "keyboard" pipe has no reader
  Rig rig(false);
  EngineController c(fast_config(), rig.paths());
  ASSERT_TRUE(c.start(fast_config()));
  rig.key(kExtra, 1);
  std::this_thread::sleep_for(150ms);
  auto s = c.snapshot();
  const std::string text = "Output device write failed (errno 32) — engine halted; press Start to retry.";
  EXPECT_EQ(s.last_error, text);
  EXPECT_EQ(s.log.back(), "[error] " + text);
  EXPECT_TRUE(s.stats.running);
  std::this_thread::sleep_for(100ms);
  s = c.snapshot();
  EXPECT_EQ(count_lines(s.log, "[error] Output device write failed"), 1u);
  EXPECT_EQ(s.stats.edges_per_sec, 0.0);
  EXPECT_TRUE(c.running());
  // A new start clears it.
  ASSERT_TRUE(c.start(fast_config()));
  EXPECT_FALSE(c.snapshot().last_error.has_value());
}

TEST(EngineController, TelemetryNeedsARealChange) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  ASSERT_TRUE(c.start(fast_config()));
  c.push_telemetry(240.0, 20.0);
  EXPECT_DOUBLE_EQ(c.running_settings()->live_fps, 240.0);
  EXPECT_DOUBLE_EQ(c.running_settings()->live_ping_ms, 20.0);
  c.push_telemetry(241.0, 20.0);
  EXPECT_DOUBLE_EQ(c.running_settings()->live_fps, 240.0);
  c.push_telemetry(243.0, 20.0);
  EXPECT_DOUBLE_EQ(c.running_settings()->live_fps, 243.0);

  auto off = fast_config();
  off.auto_sober_sync = false;
  ASSERT_TRUE(c.start(off));
  EXPECT_DOUBLE_EQ(c.running_settings()->live_fps, 0.0);
  c.push_telemetry(100.0, 50.0);
  EXPECT_DOUBLE_EQ(c.running_settings()->live_fps, 0.0);
}

TEST(EngineController, ApplyUpdatesRunningEngineAndLeavesTheFileAlone) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  ASSERT_TRUE(c.start(fast_config()));
  auto cfg = fast_config();
  cfg.kps = 50000;  // normalised down
  cfg.spam = "g";
  c.apply(cfg);
  EXPECT_LE(cfg.kps, 10000.0);
  EXPECT_DOUBLE_EQ(c.running_settings()->kps, cfg.kps);
  EXPECT_EQ(c.running_settings()->primary_code, 34);
  EXPECT_EQ(c.config().spam, "g");
  EXPECT_FALSE(std::filesystem::exists(config::config_path())) << "the engine saved the configuration";
}

std::size_t releases_of(const std::vector<test::RawEvent>& events, std::uint16_t code) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [code](const test::RawEvent& e) {
    return e.type == 1 && e.code == code && e.value == 0;
  }));
}

TEST(EngineController, LivePrimaryRebindLeavesNoKeyDown) {
  constexpr std::uint16_t kE = 18;
  Rig rig;
  auto cfg = fast_config();
  cfg.profile = config::Profile::clash;
  cfg.dual_channel = false;
  cfg.kps = 20;
  cfg.hold_us = 30000;  // 50 ms period, 30 ms presses: changes land mid-press
  EngineController c(cfg, rig.paths());
  ASSERT_TRUE(c.start(cfg));
  rig.key(kExtra, 1);
  std::vector<test::RawEvent> kb;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(37ms);
    cfg.spam = (i % 2 == 0) ? "e" : "f";
    c.apply(cfg);
  }
  std::this_thread::sleep_for(60ms);
  rig.key(kExtra, 0);
  std::this_thread::sleep_for(100ms);
  c.stop();
  kb = rig.keyboard_events();
  ASSERT_GE(presses_of(kb, kF) + presses_of(kb, kE), 4u);
  EXPECT_GE(presses_of(kb, kE), 1u);
  // The start clears F once before any press; after that every press has its release.
  EXPECT_EQ(releases_of(kb, kF), presses_of(kb, kF) + 1);
  EXPECT_EQ(releases_of(kb, kE), presses_of(kb, kE));
  EXPECT_EQ(last_value_of(kb, kF), 0);
  EXPECT_EQ(last_value_of(kb, kE), 0);
}

TEST(EngineController, LiveTriggerRebindWhileFiringStopsIt) {
  Rig rig;
  auto cfg = fast_config();
  EngineController c(cfg, rig.paths());
  ASSERT_TRUE(c.start(cfg));
  rig.key(kExtra, 1);
  std::this_thread::sleep_for(150ms);
  ASSERT_GT(presses_of(rig.keyboard_events(), kF), 0u);
  cfg.trigger = "leftshift";
  c.apply(cfg);
  std::this_thread::sleep_for(250ms);  // the watcher sees the change within 100 ms
  const auto kb = rig.keyboard_events();
  EXPECT_EQ(last_value_of(kb, kF), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(presses_of(rig.keyboard_events(), kF), 0u) << "still firing after the trigger moved";
  EXPECT_FALSE(c.snapshot().stats.firing);
  c.stop();
}

TEST(EngineController, SetPrebindIsShownUntilTheNextReRead) {
  Rig rig;
  EngineController c(fast_config(), rig.paths());
  const engine::PrebindStatus given{"Keeper virtual keyboard pre-bound", true, true, false, false, true};
  c.set_prebind(given, now_ns());
  EXPECT_EQ(c.snapshot().prebind, given);
  EXPECT_EQ(c.snapshot().prebind, given) << "not re-read within 2.5 s of the given time";

  // A status measured long ago is replaced by a fresh reading at the next snapshot.
  c.set_prebind({"stale", false, false, false, false, false}, now_ns() - 3'000'000'000ull);
  const auto fresh = c.snapshot().prebind;
  EXPECT_EQ(fresh.message, "Keeper virtual keyboard + mouse pre-bound for Sober");
  EXPECT_TRUE(fresh.ready);
}

// The GUI's Pre-Bind and Sober launch ask the controller: it makes sure of
// the keeper its own runs borrow from, started from its own executable.
TEST(EngineController, EnsureKeeperUsesItsOwnPathsAndExecutable) {
  {
    Rig rig;
    const EngineController c(fast_config(), rig.paths());
    const engine::PrebindStatus status = c.ensure_keeper();
    EXPECT_TRUE(status.ready);
    EXPECT_TRUE(status.keeper);
    EXPECT_EQ(status.message, "Keeper virtual keyboard + mouse pre-bound for Sober");
  }
  test::TempDir dir;
  engine::BackendPaths paths;
  paths.kernel_node = dir / "korvanteth";
  paths.uinput = dir / "uinput";
  paths.keeper_socket = dir / "k.sock";
  paths.keeper_executable = dir / "fake-korvanteth";
  test::write_fake_program(dir.path(), "fake-korvanteth", {.argv_to = dir / "argv"});
  const EngineController c(fast_config(), paths);
  const engine::PrebindStatus status = c.ensure_keeper();
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.message, "Missing /dev/uinput permission (see Diagnostics)");
  std::string argv;
  EXPECT_TRUE(test::eventually([&] { return (argv = test::read_text(dir / "argv")) == "--keeper\n"; }, 5s, 20ms))
      << "the controller's keeper executable was run with: " << argv;
}

TEST(EngineSettingsFrom, FollowsConfiguration) {
  auto cfg = fast_config();
  cfg.kps = 5;
  cfg.secondary_spam = "nonsense";
  EngineSettings s = engine_settings_from(cfg, resolve_bindings(cfg), 144, 30);
  EXPECT_DOUBLE_EQ(s.ceiling_kps, 10.0);
  EXPECT_EQ(s.secondary_code, 0);
  EXPECT_FALSE(s.dual);
  EXPECT_DOUBLE_EQ(s.live_fps, 144.0);
  EXPECT_EQ(s.min_gap_us, 1200u);
  EXPECT_EQ(s.tap_us, 16000u);
  cfg.dual_channel = false;
  cfg.secondary_spam = "BTN_LEFT";
  cfg.auto_sober_sync = false;
  s = engine_settings_from(cfg, resolve_bindings(cfg), 144, 30);
  EXPECT_EQ(s.secondary_code, 0);
  EXPECT_DOUBLE_EQ(s.live_fps, 0.0);
  EXPECT_DOUBLE_EQ(s.live_ping_ms, 0.0);
  EXPECT_EQ(s.profile, static_cast<std::uint8_t>(config::Profile::raw));
}

TEST(CliTelemetryLine, Layout) {
  EngineStats s;
  s.edges_per_sec = 239.6;
  s.latency.p50_us = 3.14;
  s.latency.p95_us = 12.25;
  s.latency.max_us = 101.0;
  s.latency.t2f_us = 55.5;
  s.latency.t2f_min_us = 40.2;
  s.missed = 7;
  s.firing = true;
  EXPECT_EQ(format_telemetry_line(s),
            "[telemetry]     240 edges/s | p50  3.1 µs | p95  12.2 µs | max 101.0 µs | t2f    56 µs (min   40) | "
            "missed 7 | active=true");
  EXPECT_EQ(format_telemetry_line(EngineStats{}),
            "[telemetry]       0 edges/s | p50  0.0 µs | p95   0.0 µs | max   0.0 µs | t2f     0 µs (min    0) | "
            "missed 0 | active=false");
}

// --cli prints the pause, resume, warning and error lines logged since its
// last look, and nothing twice, even when more lines came than the log keeps.
TEST(CliTelemetryLine, PrintsNewSafetyWarningAndErrorLinesOnce) {
  EngineSnapshot snap;
  snap.log = {"[boot] ready", "[safety] Paused: a", "[start] x", "[warn] w", "[error] b", "[kmod] k",
              "[safety] Resumed: c"};
  snap.log_total = 7;
  EXPECT_EQ(lines_for_cli(snap, 0), (std::vector<std::string>{"[safety] Paused: a", "[warn] w", "[error] b",
                                                               "[kmod] k", "[safety] Resumed: c"}));
  EXPECT_EQ(lines_for_cli(snap, 4), (std::vector<std::string>{"[error] b", "[kmod] k", "[safety] Resumed: c"}));
  EXPECT_TRUE(lines_for_cli(snap, 7).empty());
  snap.log_total = 500;  // the log dropped older lines: all it keeps is new
  EXPECT_EQ(lines_for_cli(snap, 100).size(), 5u);
}

// --cli prints the focus lines of the log with the session's, and who has
// the focus when it changes.
TEST(FocusCli, FocusLinesArePrinted) {
  EngineSnapshot snap;
  snap.log = {"[focus] Paused: Sober does not have the focus (now: firefox)", "[start] x"};
  snap.log_total = 2;
  EXPECT_EQ(lines_for_cli(snap, 0),
            (std::vector<std::string>{"[focus] Paused: Sober does not have the focus (now: firefox)"}));
  EngineStats stats;
  EXPECT_EQ(format_focus_line(stats), "");
  stats.focus_text = "Sober has the focus · X11 (EWMH)";
  EXPECT_EQ(format_focus_line(stats), "[focus] Sober has the focus · X11 (EWMH)");
}

// ---- the desktop session (logind) ------------------------------------------

using test::StandInLogind;

// Presses of `code` read from `fd` until one arrives or 5 s pass (a fresh
// worker locks the process's memory before it fires, which can take a while).
std::size_t presses_arriving(int fd, std::uint16_t code) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  std::size_t n = 0;
  while (n == 0 && std::chrono::steady_clock::now() < end) n = presses_of(test::read_events(fd, 100, 300), code);
  return n;
}

template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool has_line(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

class SessionGate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_ = std::make_unique<test::PrivateBus>(dir_.path());
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon gave no address";
    logind_ = std::make_unique<StandInLogind>(bus_->address());
    ASSERT_TRUE(logind_->ready());
  }
  engine::BackendPaths paths() {
    engine::BackendPaths p = rig_.paths();
    p.session_bus = bus_->address();
    return p;
  }

  // Reads until both outputs have been quiet for 100 ms (the run has ended)
  // and checks that every key they pressed was let go.
  void expect_all_released(const char* when) {
    std::vector<test::RawEvent> kb;
    std::vector<test::RawEvent> mouse;
    for (int i = 0; i < 50; ++i) {
      auto k = test::read_events(kb_fd(), 100, 1000);
      auto m = rig_.mouse_events();
      kb.insert(kb.end(), k.begin(), k.end());
      mouse.insert(mouse.end(), m.begin(), m.end());
      if (k.empty() && m.empty()) break;
    }
    EXPECT_NE(last_value_of(kb, kF).value_or(0), 1) << when << ": the key stayed down";
    EXPECT_NE(last_value_of(mouse, kLeft).value_or(0), 1) << when << ": the button stayed down";
    // And nothing more comes while paused.
    EXPECT_EQ(presses_of(rig_.keyboard_events(300), kF), 0u) << when << ": pressed while paused";
  }
  int kb_fd() { return rig_.keyboard_fd(); }

  // Nothing pressed or held, the log's [safety] line and the pause shown.
  void expect_paused(EngineController& c, const char* when, const std::string& line, const std::string& status) {
    expect_all_released(when);
    EXPECT_TRUE(within(5s, [&] { return has_line(c.snapshot().log, line); })) << when << ": no line \"" << line << "\"";
    EXPECT_EQ(c.snapshot().stats.paused, status) << when;
  }

  std::size_t presses_now() { return presses_of(rig_.keyboard_events(300), kF); }
  std::size_t presses_coming() { return presses_arriving(kb_fd(), kF); }

  Rig rig_;
  test::TempDir dir_;
  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<StandInLogind> logind_;
};

// Player A's engine fires; A's session is switched away from (another user,
// a console), then locked: nothing is pressed or held meanwhile, and firing
// comes back with the session.
TEST_F(SessionGate, SwitchAwayAndLockWhileFiringPauseAndResume) {
  EngineController c(fast_config(), paths());
  ASSERT_TRUE(c.start(fast_config()));
  EXPECT_GE(logind_->script_.lookups.load(), 1) << "the engine never asked logind for its session";
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u) << "no firing before the switch";

  logind_->set(false, false);  // another session in front
  expect_paused(c, "switched away",
                "[safety] Paused: this desktop session is not the one in front (user switch or console); no keys are "
                "pressed and none are held until it is back.",
                "Paused (session switched away)");

  logind_->set(true, false);  // back
  EXPECT_GT(presses_coming(), 0u) << "firing did not resume with the session";
  ASSERT_TRUE(within(
      5s, [&] { return has_line(c.snapshot().log, "[safety] Resumed: the session is in front and unlocked again."); }));
  EXPECT_EQ(c.snapshot().stats.paused, "");

  logind_->set(true, true);  // the screen locks while firing
  expect_paused(c, "locked",
                "[safety] Paused: the screen is locked; no keys are pressed and none are held until it is unlocked.",
                "Paused (screen locked)");

  logind_->set(true, false);  // unlocked, trigger still held
  EXPECT_GT(presses_coming(), 0u) << "firing did not resume after unlocking";

  rig_.key(kExtra, 0);
  expect_all_released("trigger released");
  c.stop();
}

// Someone else at the locked screen (or in another session) presses the
// trigger: nothing fires, then or after the unlock, until the player presses
// it again.
TEST_F(SessionGate, TriggerPressedWhileLockedStartsNothing) {
  logind_->set(true, true);
  EngineController c(fast_config(), paths());
  ASSERT_TRUE(c.start(fast_config()));
  // Set up (memory locked, priority raised): the windows below see a worker
  // that could fire.
  ASSERT_TRUE(c.worker_priority(3'000'000'000).has_value());
  // A session already locked at the start is paused from the first moment.
  EXPECT_EQ(c.snapshot().stats.paused, "Paused (screen locked)");
  rig_.key(kExtra, 1);
  EXPECT_EQ(presses_now(), 0u) << "the trigger fired into the lock screen";
  rig_.key(kExtra, 0);
  logind_->set(true, false);
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.paused.empty(); }));
  EXPECT_EQ(presses_now(), 0u) << "a trigger from the locked time fired after the unlock";
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u) << "the player's own trigger does not fire after the unlock";
  rig_.key(kExtra, 0);
  expect_all_released("trigger released");
}

// A program whose process is in no session (started in an app scope of the
// user's service manager) follows the session logind picks for its user.
TEST_F(SessionGate, WithoutASessionOfItsOwnFollowsTheUsersSession) {
  logind_->script_.pid_has_session = false;
  std::mutex mu;
  std::vector<SessionState> seen;
  auto watch = SessionWatch::start(
      [&](const SessionState& s) {
        std::lock_guard lock(mu);
        seen.push_back(s);
      },
      {.bus_address = bus_->address(), .pid = 0, .session_id = "c7"});
  ASSERT_TRUE(watch) << watch.error();
  logind_->set(true, true);
  ASSERT_TRUE(within(5s, [&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  })) << "the lock was not reported";
  watch->stop();
  EXPECT_EQ(seen, (std::vector<SessionState>{{true, false}, {true, true}}));
  EXPECT_EQ(logind_->script_.names, (std::vector<std::string>{"c7", "auto"}));
}

// logind leaves the bus mid-run (it stopped or is restarting): nothing is
// pressed on the last state it told of, until it answers again.
TEST_F(SessionGate, LogindGoingAwayPausesUntilItAnswersAgain) {
  EngineController c(fast_config(), paths());
  ASSERT_TRUE(c.start(fast_config()));
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u) << "no firing before logind left";

  logind_.reset();
  expect_paused(c, "logind gone",
                "[safety] Paused: session state unknown (logind stopped answering); no keys are pressed and none are "
                "held until it answers again.",
                "Paused (session state unknown)");

  logind_ = std::make_unique<StandInLogind>(bus_->address());
  ASSERT_TRUE(logind_->ready());
  EXPECT_GT(presses_coming(), 0u) << "firing did not resume once logind answered again";
  ASSERT_TRUE(within(
      5s, [&] { return has_line(c.snapshot().log, "[safety] Resumed: the session is in front and unlocked again."); }));
  rig_.key(kExtra, 0);
  expect_all_released("trigger released");
}

// The bus itself goes away: the same pause.
TEST_F(SessionGate, BusGoingAwayPauses) {
  EngineController c(fast_config(), paths());
  ASSERT_TRUE(c.start(fast_config()));
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u);
  bus_.reset();
  expect_all_released("bus gone");
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.paused == "Paused (session state unknown)"; }));
  logind_.reset();
  c.stop();
}

// PrepareForSleep while firing: everything is let go before the machine
// sleeps; after the wake-up the trigger held into the sleep fires nothing and
// a device that came back as a new node is watched.
TEST_F(SessionGate, SuspendWhileFiringReleasesAndFindsDevicesAfter) {
  test::TempDir nodes;
  engine::BackendPaths p = paths();
  p.input_root = nodes.path();
  p.open_input = [](const std::filesystem::path& node) -> std::expected<UniqueFd, int> {
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
  };
  EngineController c(fast_config(), p);
  ASSERT_TRUE(c.start(fast_config()));
  // logind waits for the engine before it suspends.
  EXPECT_TRUE(within(5s, [&] { return logind_->script_.lock_held(); })) << "no delay lock on sleeping taken";
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u);

  logind_->prepare_for_sleep(true);
  EXPECT_TRUE(within(5s, [&] { return !logind_->script_.lock_held(); })) << "the delay lock was kept: no sleep";
  expect_paused(c, "going to sleep",
                "[safety] Paused: the machine is going to sleep; no keys are pressed and none are held until it "
                "wakes.",
                "Paused (going to sleep)");

  // The trigger's mouse is replugged during the sleep: a new node.
  ASSERT_EQ(::mkfifo((nodes / "event11").c_str(), 0600), 0);
  UniqueFd mouse(::open((nodes / "event11").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  logind_->prepare_for_sleep(false);
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.paused.empty(); })) << "not resumed after the wake-up";
  EXPECT_TRUE(within(5s, [&] { return logind_->script_.lock_held(); })) << "no delay lock taken after the wake-up";
  EXPECT_TRUE(has_line(c.snapshot().log, "[safety] Resumed: the session is in front and unlocked again."));
  EXPECT_EQ(presses_now(), 0u) << "the trigger held into the sleep fired after the wake-up";

  test::write_event(mouse.get(), 1, kExtra, 1);
  test::write_event(mouse.get(), 0, 0, 0);
  EXPECT_GT(presses_coming(), 0u) << "the device found after the wake-up does not fire";
  test::write_event(mouse.get(), 1, kExtra, 0);
  test::write_event(mouse.get(), 0, 0, 0);
  expect_all_released("trigger released");
}

// No logind (no system bus, as in a container): the engine runs as it
// always has and says once that it cannot follow the session.
TEST(SessionGateWithoutLogind, RunsAndSaysSoOnce) {
  Rig rig;
  engine::BackendPaths p = rig.paths();
  test::TempDir dir;
  p.session_bus = "unix:path=" + (dir / "no-bus-here").string();
  EngineController c(fast_config(), p);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(c.start(fast_config()));
    rig.key(kExtra, 1);
    EXPECT_GT(presses_arriving(rig.keyboard_fd(), kF), 0u);
    rig.key(kExtra, 0);
    c.stop();
    (void)rig.keyboard_events(300);
  }
  const auto log = c.snapshot().log;
  EXPECT_EQ(count_lines(log, "[safety] Session state unknown (logind not reachable: "), 1u);
  EXPECT_EQ(c.snapshot().stats.paused, "");
}


// ---- the keyboard focus ------------------------------------------------------------

// The engine with a desktop whose focus the test moves (a fake source over a
// pipe), and no logind: the session lets keys out, the focus decides.
class FocusEngine : public ::testing::Test {
 protected:
  engine::BackendPaths paths() {
    engine::BackendPaths p = rig_.paths();
    p.session_bus = "unix:path=" + (dir_ / "no-bus-here").string();
    return p;
  }
  FocusWatchOptions focus_options() {
    FocusWatchOptions o;
    o.environment = {":7", "", "openbox", false};
    o.factories = {desktop_.factory()};
    o.retry_ns = 50'000'000;
    return o;
  }
  config::AppConfig config(config::TriggerMode mode = config::TriggerMode::hold,
                           config::FocusPolicy policy = config::FocusPolicy::auto_) {
    config::AppConfig c = fast_config();
    c.mode = mode;
    c.focus_policy = policy;
    return c;
  }
  // Reads until both outputs were quiet for 100 ms: every key let go, and
  // nothing more comes.
  void expect_all_released(const char* when) {
    std::vector<test::RawEvent> kb;
    std::vector<test::RawEvent> mouse;
    for (int i = 0; i < 50; ++i) {
      auto k = test::read_events(rig_.keyboard_fd(), 100, 1000);
      auto m = rig_.mouse_events();
      kb.insert(kb.end(), k.begin(), k.end());
      mouse.insert(mouse.end(), m.begin(), m.end());
      if (k.empty() && m.empty()) break;
    }
    EXPECT_NE(last_value_of(kb, kF).value_or(0), 1) << when << ": the key stayed down";
    EXPECT_NE(last_value_of(mouse, kLeft).value_or(0), 1) << when << ": the button stayed down";
    EXPECT_EQ(presses_of(rig_.keyboard_events(300), kF), 0u) << when << ": pressed while paused";
  }
  std::size_t presses_coming() { return presses_arriving(rig_.keyboard_fd(), kF); }
  bool logged(EngineController& c, const std::string& line) {
    return within(5s, [&] { return has_line(c.snapshot().log, line); });
  }

  Rig rig_;
  test::TempDir dir_;
  test::FakeFocusDesktop desktop_;
};

// The trigger is held while the player alt-tabs out of Sober and back.
TEST_F(FocusEngine, HeldTriggerPausesWhenFocusLeavesAndFiresAgainOnReturn) {
  EngineController c(config(), paths(), focus_options());
  ASSERT_TRUE(c.start(config()));
  EXPECT_EQ(c.snapshot().stats.focus.status, FocusStatus::game);
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u) << "no firing while Sober has the focus";

  desktop_.focus("|firefox|0");
  expect_all_released("focus on the browser");
  EXPECT_TRUE(logged(c, "[focus] Paused: Sober does not have the focus (now: firefox)"));
  EXPECT_EQ(c.snapshot().stats.paused, "Paused (Sober does not have the focus)");

  desktop_.focus("|sober|0");
  EXPECT_GT(presses_coming(), 0u) << "the held trigger did not fire again when Sober got the focus back";
  EXPECT_EQ(c.snapshot().stats.paused, "");
  EXPECT_TRUE(logged(c, "[focus] Resumed: Sober has the focus (X11 (EWMH))"));

  rig_.key(kExtra, 0);
  expect_all_released("trigger released");
  c.stop();
}

// A toggled run ended by the focus leaving does not come back by itself; one
// press of the trigger turns it on again.
TEST_F(FocusEngine, ToggledRunStaysOffWhenFocusReturns) {
  const config::AppConfig cfg = config(config::TriggerMode::toggle);
  EngineController c(cfg, paths(), focus_options());
  ASSERT_TRUE(c.start(cfg));
  rig_.key(kExtra, 1);
  rig_.key(kExtra, 0);
  EXPECT_GT(presses_coming(), 0u) << "the toggle did not start firing";

  desktop_.focus("-");
  expect_all_released("no window has the focus");
  EXPECT_TRUE(logged(c, "[focus] Paused: Sober does not have the focus (now: no window)"));

  desktop_.focus("org.vinegarhq.Sober||0");
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.paused.empty(); }));
  EXPECT_EQ(presses_of(rig_.keyboard_events(400), kF), 0u) << "the toggled run came back on by itself";

  rig_.key(kExtra, 1);
  rig_.key(kExtra, 0);
  EXPECT_GT(presses_coming(), 0u) << "one toggle did not turn firing on again";
  rig_.key(kExtra, 1);
  rig_.key(kExtra, 0);
  expect_all_released("toggled off");
  c.stop();
}

// The source went away: nothing fires until it answers again.
TEST_F(FocusEngine, ALostSourcePausesUntilItAnswersAgain) {
  EngineController c(config(), paths(), focus_options());
  ASSERT_TRUE(c.start(config()));
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u);
  desktop_.answers = false;
  desktop_.vanish();
  expect_all_released("source gone");
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.paused == "Paused (focus state unknown)"; }))
      << c.snapshot().stats.paused;
  desktop_.answers = true;
  EXPECT_GT(presses_coming(), 0u) << "not resumed once the source answered again";
  rig_.key(kExtra, 0);
  expect_all_released("trigger released");
}

// Nothing tells the focus on this desktop: auto fires as before and says so
// once; strict never fires; off ignores the focus even where it is told.
TEST_F(FocusEngine, PolicyWhenTheFocusCannotBeKnown) {
  desktop_.answers = false;
  EngineController c(config(), paths(), focus_options());
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(c.start(config()));
    rig_.key(kExtra, 1);
    EXPECT_GT(presses_coming(), 0u) << "auto did not fire where the focus cannot be known";
    rig_.key(kExtra, 0);
    c.stop();
    (void)rig_.keyboard_events(300);
  }
  EXPECT_EQ(count_lines(c.snapshot().log,
                        "[focus] Focus suspend unavailable on openbox (X11): keys go to whichever window has the focus"),
            1u);

  const config::AppConfig strict = config(config::TriggerMode::hold, config::FocusPolicy::strict);
  ASSERT_TRUE(c.start(strict));
  ASSERT_TRUE(c.worker_priority(3'000'000'000).has_value());
  rig_.key(kExtra, 1);
  EXPECT_EQ(presses_of(rig_.keyboard_events(400), kF), 0u) << "strict fired without a source";
  EXPECT_EQ(c.snapshot().stats.paused, "Paused (focus unknown, policy strict)");
  rig_.key(kExtra, 0);
  // Switching the policy to off on the page lets the trigger fire.
  config::AppConfig off = strict;
  off.focus_policy = config::FocusPolicy::off;
  c.apply(off);
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.paused.empty(); })) << c.snapshot().stats.paused;
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u) << "off did not let keys out";
  rig_.key(kExtra, 0);
  c.stop();

  desktop_.answers = true;
  desktop_.first = "|firefox|0";
  ASSERT_TRUE(c.start(off));
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u) << "off paused for the focus";
  rig_.key(kExtra, 0);
  c.stop();
}

// The delivery sandbox armed on the System page: Korvanteth's own window
// counts as a target, and only then.
TEST_F(FocusEngine, OwnWindowCountsWhileTheSandboxIsArmed) {
  desktop_.first = "io.github.korvanteth.Korvanteth||0";
  EngineController c(config(), paths(), focus_options());
  ASSERT_TRUE(c.start(config()));
  ASSERT_TRUE(c.worker_priority(3'000'000'000).has_value());
  rig_.key(kExtra, 1);
  EXPECT_EQ(presses_of(rig_.keyboard_events(400), kF), 0u) << "fired into our own window, sandbox not armed";
  rig_.key(kExtra, 0);
  c.set_own_window_counts(true);
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.paused.empty(); })) << c.snapshot().stats.paused;
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u) << "the armed sandbox did not receive keys";
  c.set_own_window_counts(false);
  expect_all_released("sandbox disarmed");
  rig_.key(kExtra, 0);
  c.stop();
}

// Both the session and the focus pause: neither undoes the other's pause.
using FocusGate = SessionGate;
TEST_F(FocusGate, FocusAndSessionPauseAsOneCondition) {
  test::FakeFocusDesktop desktop;
  FocusWatchOptions focus;
  focus.environment = {":7", "", "openbox", false};
  focus.factories = {desktop.factory()};
  EngineController c(fast_config(), paths(), focus);
  ASSERT_TRUE(c.start(fast_config()));
  rig_.key(kExtra, 1);
  EXPECT_GT(presses_coming(), 0u);

  logind_->set(true, true);  // locked
  expect_all_released("locked");
  desktop.focus("|kscreenlocker|0");
  desktop.focus("|sober|0");  // the focus comes back to Sober behind the lock
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.focus.status == FocusStatus::game; }));
  EXPECT_EQ(presses_now(), 0u) << "the focus's resume undid the session's pause";
  EXPECT_EQ(c.snapshot().stats.paused, "Paused (screen locked)");

  desktop.focus("|firefox|0");
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.focus.status == FocusStatus::other; }));
  logind_->set(true, false);  // unlocked, but the browser has the focus
  ASSERT_TRUE(within(5s, [&] { return c.snapshot().stats.paused == "Paused (Sober does not have the focus)"; }))
      << c.snapshot().stats.paused;
  EXPECT_EQ(presses_now(), 0u) << "the session's resume undid the focus's pause";

  desktop.focus("|sober|0");
  EXPECT_GT(presses_coming(), 0u) << "not resumed with both allowing";
  rig_.key(kExtra, 0);
  expect_all_released("trigger released");
}

// The engine on a real X11 desktop (Xvfb, openbox, two xterms): it fires
// into a pipe while Sober's window has the focus, pauses with every key let
// go when the other window takes it, and the held trigger fires again when
// Sober's window is activated once more.
TEST(FocusDesktop, X11EngineFiresOnlyWhileSoberHasTheFocus) {
  if (auto missing = test::X11Desktop::missing_tool())
    GTEST_SKIP() << *missing << " is not installed (scripts/setup.sh --test installs it)";
  Rig rig;
  test::X11Desktop desktop;
  auto started = desktop.start();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(desktop.activate(desktop.sober_window()));

  test::TempDir dir;
  engine::BackendPaths p = rig.paths();
  p.session_bus = "unix:path=" + (dir / "no-bus-here").string();
  FocusWatchOptions focus;
  focus.environment = {desktop.display(), "", "openbox", false};
  EngineController c(fast_config(), p, focus);
  ASSERT_TRUE(c.start(fast_config()));
  ASSERT_EQ(c.snapshot().stats.focus.status, FocusStatus::game) << c.snapshot().stats.focus_text;
  rig.key(kExtra, 1);
  EXPECT_GT(presses_arriving(rig.keyboard_fd(), kF), 0u) << "no firing while Sober's window has the focus";

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(desktop.activate(desktop.other_window()));
    ASSERT_TRUE(within(10s, [&] { return c.snapshot().stats.paused == "Paused (Sober does not have the focus)"; }))
        << "round " << round << ": " << c.snapshot().stats.focus_text;
    // Everything the worker still wrote lets go; then nothing comes.
    std::vector<test::RawEvent> kb;
    for (int i = 0; i < 50; ++i) {
      auto k = test::read_events(rig.keyboard_fd(), 100, 1000);
      kb.insert(kb.end(), k.begin(), k.end());
      if (k.empty()) break;
    }
    EXPECT_NE(last_value_of(kb, kF).value_or(0), 1) << "round " << round << ": the key stayed down";
    EXPECT_NE(last_value_of(rig.mouse_events(), kLeft).value_or(0), 1) << "round " << round << ": the button stayed down";
    EXPECT_EQ(presses_of(rig.keyboard_events(300), kF), 0u) << "round " << round << ": pressed into the other window";
    EXPECT_TRUE(has_line(c.snapshot().log, "[focus] Paused: Sober does not have the focus (now: notsober)"));

    ASSERT_TRUE(desktop.activate(desktop.sober_window()));
    EXPECT_GT(presses_arriving(rig.keyboard_fd(), kF), 0u)
        << "round " << round << ": the held trigger did not fire again when Sober's window had the focus back";
  }
  rig.key(kExtra, 0);
  c.stop();
}

}  // namespace
}  // namespace kv::engine
