#include "sober/telemetry/sober_telemetry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <deque>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace kv::test;
using namespace std::chrono_literals;

constexpr const char* kUdmuxLine =
    "info: Roblox: 2026-05-07T22:47:14.738Z,4.738572,8b4206c0,7 [FLog::Network] UDMUX Address = 128.116.1.33, "
    "Port = 50549 | RCC Server Address = 10.208.14.163, Port = 50549";

// A watcher over a temporary tree: fake /proc, latest.log, MangoHud folder.
class WatcherTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path proc = tmp / "proc";
  fs::path log = tmp / "sober_logs" / "latest.log";
  fs::path mangohud = tmp / "mangohud_logs";
  std::shared_ptr<LauncherLog> launcher = std::make_shared<LauncherLog>();
  std::deque<double> ping_replies;
  std::vector<std::string> pinged;
  std::mutex mutex;
  TelemetrySnapshot snap;

  void SetUp() override {
    fs::create_directories(proc / "1");
    write_text(proc / "1" / "comm", "systemd\n");
    write_text(proc / "1" / "cmdline", std::string("/sbin/init\0splash\0", 18));
    fs::create_directories(proc / "self");
    fs::create_directories(mangohud);
  }

  TelemetryOptions options() {
    TelemetryOptions o;
    o.sober_root = tmp.path();
    o.latest_log = "sober_logs/latest.log";
    o.mangohud_logs = mangohud;
    o.launcher_log = launcher;
    o.proc_root = proc;
    o.ping = [this](const std::string& ip, int) -> std::optional<double> {
      pinged.push_back(ip);
      if (ping_replies.empty()) return std::nullopt;
      const double v = ping_replies.front();
      ping_replies.pop_front();
      return v;
    };
    o.ping_interval = 0ms;
    return o;
  }
  void add_process(int pid, const std::string& comm, const std::string& cmdline = "") {
    write_text(proc / std::to_string(pid) / "comm", comm + "\n");
    write_text(proc / std::to_string(pid) / "cmdline", cmdline);
    write_text(proc / std::to_string(pid) / "status", "Uid:\t" + std::to_string(::getuid()) + "\t0\t0\t0\n");
  }
  // A process of ours inside Sober's sandbox.
  void add_sober(int pid, const std::string& comm = "sober") {
    add_process(pid, comm);
    write_text(proc / std::to_string(pid) / "root" / ".flatpak-info", "[Application]\nname=org.vinegarhq.Sober\n");
  }
  void append_log(const std::string& text) {
    fs::create_directories(log.parent_path());
    std::ofstream(log, std::ios::app | std::ios::binary) << text;
  }
};

TEST_F(WatcherTest, InitialPassWithNothingThereIsStandby) {
  TelemetryWatcher w(options());
  w.pass(mutex, snap);
  EXPECT_EQ(snap, TelemetrySnapshot{});
  EXPECT_TRUE(pinged.empty());
}

TEST_F(WatcherTest, FindsSoberInItsSandboxAndForgetsItWhenGone) {
  add_sober(4242, "Sober-Bin");
  TelemetryWatcher w(options());
  w.pass(mutex, snap);
  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.pid, 4242u);

  fs::remove_all(proc / "4242");
  add_sober(5000, "bwrap");
  // Gone, and the next search is only due in 4 s: not running meanwhile.
  w.pass(mutex, snap);
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.pid, std::nullopt);
}

TEST_F(WatcherTest, CmdlineMatchSkipsOurOwnProcessAndSearchesAgainAfterTheInterval) {
  add_process(300, "korvanteth", std::string("/usr/bin/korvanteth\0--flag=org.vinegarhq.Sober\0", 48));
  auto o = options();
  o.process_search_interval = 0ms;
  TelemetryWatcher w(o);
  w.pass(mutex, snap);
  EXPECT_FALSE(snap.running);
  add_sober(5000, "bwrap");
  w.pass(mutex, snap);
  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.pid, 5000u);
}

TEST_F(WatcherTest, ReadsOnlyTheTailOfABigLogThenNewLinesAndRestartsAfterTruncation) {
  append_log("placeid=11111111 early line\n" + std::string(40000, 'x') + "\n");
  TelemetryWatcher w(options());
  append_log("  \n" + std::string(kUdmuxLine) + "\r\n");
  w.pass(mutex, snap);
  EXPECT_EQ(snap.place_id, std::nullopt) << "lines before the last 32 KiB are not read";
  EXPECT_EQ(snap.server_ip, "128.116.1.33");
  EXPECT_EQ(snap.server_port, 50549);
  ASSERT_FALSE(snap.recent_lines.empty());
  EXPECT_EQ(snap.recent_lines.back(), kUdmuxLine) << "trimmed, empty lines dropped";

  // Nothing new: nothing re-read.
  const auto lines_before = snap.recent_lines;
  w.pass(mutex, snap);
  EXPECT_EQ(snap.recent_lines, lines_before);

  // Sober starts a fresh, shorter log.
  fs::remove(log);
  append_log("Joining server 203.0.113.12:56789\nplace_id=13772394625\n");
  w.pass(mutex, snap);
  EXPECT_EQ(snap.server_ip, "203.0.113.12");
  EXPECT_EQ(snap.server_port, 56789);
  EXPECT_EQ(snap.place_id, "13772394625");
}

TEST_F(WatcherTest, AnInvalidUtf8LineIsReadPast) {
  TelemetryWatcher w(options());
  append_log("before\n\xff\xfe broken\nServer location: \"Frankfurt, DE\"\n");
  w.pass(mutex, snap);
  EXPECT_EQ(snap.region_label, "Frankfurt, DE");
  ASSERT_EQ(snap.recent_lines.size(), 3u);
  EXPECT_EQ(snap.recent_lines[1], "\xEF\xBF\xBD\xEF\xBF\xBD broken");
}

TEST_F(WatcherTest, PartialLastLineCountsAndTheRestComesAsItsOwnLine) {
  TelemetryWatcher w(options());
  append_log("Joining server 203.0.");
  w.pass(mutex, snap);
  append_log("113.12:1\n");
  w.pass(mutex, snap);
  EXPECT_EQ(snap.recent_lines, (std::vector<std::string>{"Joining server 203.0.", "113.12:1"}));
}

TEST_F(WatcherTest, LauncherLogLinesCountEvenAfterTheRingIsFull) {
  TelemetryWatcher w(options());
  for (int i = 0; i < 200; ++i) launcher->push("filler " + std::to_string(i));
  w.pass(mutex, snap);
  EXPECT_EQ(snap.recent_lines.size(), 64u);
  EXPECT_EQ(snap.recent_lines.back(), "filler 199");
  launcher->push(kUdmuxLine);
  w.pass(mutex, snap);
  EXPECT_EQ(snap.server_ip, "128.116.1.33");
  EXPECT_EQ(snap.recent_lines.size(), 64u);
  EXPECT_EQ(snap.recent_lines.back(), kUdmuxLine);
  EXPECT_EQ(snap.recent_lines.front(), "filler 137");
}

TEST_F(WatcherTest, RegionStaysAfterExitOnlyWhileAServerIsKnown) {
  add_sober(77);
  auto o = options();
  o.process_search_interval = 0ms;
  TelemetryWatcher w(o);
  append_log("datacenter: Tokyo\n");
  w.pass(mutex, snap);
  EXPECT_EQ(snap.region_label, "Tokyo");
  w.pass(mutex, snap);
  EXPECT_EQ(snap.region_label, "Tokyo") << "no region line in the pass, but Sober runs";
  fs::remove_all(proc / "77");
  w.pass(mutex, snap);
  EXPECT_EQ(snap.region_label, "Standby") << "not running and no server known";

  append_log("region: Ashburn\nJoining server 203.0.113.12:56789\n");
  w.pass(mutex, snap);
  w.pass(mutex, snap);
  EXPECT_EQ(snap.region_label, "Ashburn") << "a known server keeps the label";
}

TEST_F(WatcherTest, MangohudFrameRateFreshStaleAndStopped) {
  add_sober(77);
  auto o = options();
  o.process_search_interval = 0ms;
  TelemetryWatcher w(o);
  const auto csv = mangohud / "sober_2026-05-07_22-47-10.csv";
  write_text(csv, "fps,frametime\n143.6,6964\n");
  write_text(mangohud / "notes.txt", "fps,frametime\n999,1001\n");  // not a csv: ignored even if newer
  // MangoHud's summary beside the log is newer but not a frame log.
  write_text(mangohud / "sober_2026-05-07_22-47-10_summary.csv",
             "0.1% Min FPS,1% Min FPS,97% Percentile FPS,Average FPS,GPU Load,CPU Load\n0.0,0.0,1594.9,892.5,0.0,79.8\n");
  fs::last_write_time(csv, fs::file_time_type::clock::now() - 1s);
  w.pass(mutex, snap);
  EXPECT_EQ(snap.fps_source, "MangoHud");
  EXPECT_DOUBLE_EQ(snap.fps, 143.6);
  EXPECT_DOUBLE_EQ(snap.frame_time_ms, 6.964);

  // Ten seconds old while Sober runs: the last values stay.
  fs::last_write_time(csv, fs::file_time_type::clock::now() - 10s);
  w.pass(mutex, snap);
  EXPECT_EQ(snap.fps_source, "MangoHud");
  EXPECT_DOUBLE_EQ(snap.fps, 143.6);

  // A newer file wins; one dated in the future counts as fresh.
  const auto newer = mangohud / "sober_2026-05-07_22-50-00.csv";
  write_text(newer, "fps,frametime\n88.5,11300\n");
  fs::last_write_time(newer, fs::file_time_type::clock::now() + 60s);
  w.pass(mutex, snap);
  EXPECT_DOUBLE_EQ(snap.fps, 88.5);

  // Stale and Sober gone: back to the target.
  fs::last_write_time(newer, fs::file_time_type::clock::now() - 10s);
  fs::remove_all(proc / "77");
  w.pass(mutex, snap);
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.fps_source, "Target");
  EXPECT_EQ(snap.fps, 0.0);
  EXPECT_EQ(snap.frame_time_ms, 0.0);
}

TEST_F(WatcherTest, PingSamplesAverageAndANewServerDiscardsThem) {
  TelemetryWatcher w(options());
  append_log("Joining server 203.0.113.12:56789\n");
  ping_replies = {40, 42, 100, 30};
  w.pass(mutex, snap);
  w.pass(mutex, snap);
  w.pass(mutex, snap);
  EXPECT_EQ(pinged, (std::vector<std::string>{"203.0.113.12", "203.0.113.12", "203.0.113.12"}));
  EXPECT_NEAR(snap.ping_ms, 60.67, 0.01);
  EXPECT_NEAR(snap.jitter_p95_ms, 39.33, 0.01);
  EXPECT_TRUE(snap.high_latency);

  append_log("UDMUX server 128.116.13.33:62347\n");
  w.pass(mutex, snap);
  EXPECT_EQ(pinged.back(), "128.116.13.33");
  EXPECT_DOUBLE_EQ(snap.ping_ms, 30.0);
  EXPECT_DOUBLE_EQ(snap.jitter_p95_ms, 0.0);
  EXPECT_FALSE(snap.high_latency);

  // A failed probe leaves the values.
  w.pass(mutex, snap);
  EXPECT_DOUBLE_EQ(snap.ping_ms, 30.0);
}

TEST_F(WatcherTest, PingWaitsForItsInterval) {
  auto o = options();
  o.ping_interval = 1h;
  TelemetryWatcher w(o);
  append_log("Joining server 203.0.113.12:56789\n");
  ping_replies = {10, 20};
  w.pass(mutex, snap);  // the first attempt is due at once
  w.pass(mutex, snap);
  EXPECT_EQ(pinged.size(), 1u);
  EXPECT_DOUBLE_EQ(snap.ping_ms, 10.0);
}

// --- the thread -------------------------------------------------------------

std::optional<std::string> find_thread_named(const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string comm = read_text(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return comm;
  }
  return std::nullopt;
}

TEST_F(WatcherTest, ThreadPublishesWithinAFewPassesAndStopsWithinOne) {
  add_sober(4242);
  append_log("");
  ping_replies = {25};
  auto o = options();
  o.pass_sleep = 20ms;
  std::optional<SoberTelemetry> telemetry(std::in_place, o);
  EXPECT_EQ(telemetry->snapshot(), TelemetrySnapshot{});
  ASSERT_TRUE(telemetry->start());
  append_log(std::string(kUdmuxLine) + "\nplace_id=13772394625\n");
  ASSERT_TRUE(eventually([&] {
    const auto s = telemetry->snapshot();
    return s.running && s.server_ip && s.place_id && s.ping_ms > 0;
  }));
  const auto s = telemetry->snapshot();
  EXPECT_EQ(s.pid, 4242u);
  EXPECT_EQ(s.server_ip, "128.116.1.33");
  EXPECT_EQ(s.server_port, 50549);
  EXPECT_EQ(s.place_id, "13772394625");
  EXPECT_DOUBLE_EQ(s.ping_ms, 25.0);
  EXPECT_EQ(find_thread_named(kTelemetryThreadName), kTelemetryThreadName);

  fs::remove_all(proc / "4242");
  ASSERT_TRUE(eventually([&] { return !telemetry->snapshot().running; }));
  telemetry->stop();
  EXPECT_FALSE(telemetry->started());
  EXPECT_EQ(find_thread_named(kTelemetryThreadName), std::nullopt);
}

TEST_F(WatcherTest, StopWakesTheThreadInsteadOfWaitingOutItsSleep) {
  auto o = options();
  o.pass_sleep = 1h;
  SoberTelemetry telemetry(o);
  ASSERT_TRUE(telemetry.start());
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  telemetry.stop();
  // Generous: anywhere near the hour-long sleep would be the fault.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

// Sober runs in its Flatpak sandbox (tests/flatpak finds it there for real);
// a host program that is merely named sober is not it.
TEST(TelemetryRealProc, AHostProgramNamedSoberIsNotSober) {
  TempDir tmp;
  const fs::path sober = tmp / "sober";
  fs::copy_file("/bin/sleep", sober);
  auto child = platform::spawn_process({sober.string(), "30"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto pid = static_cast<std::uint32_t>(child->pid());
  ASSERT_TRUE(eventually([&] { return read_text("/proc/" + std::to_string(pid) + "/comm") == "sober\n"; }));

  TelemetryOptions o;
  o.sober_root = tmp.path();
  o.latest_log = "none.log";
  o.mangohud_logs = tmp / "none";
  o.ping = [](const std::string&, int) { return std::optional<double>(); };
  TelemetryWatcher w(o);
  std::mutex m;
  TelemetrySnapshot snap;
  w.pass(m, snap);
  EXPECT_NE(snap.pid, pid);
  child->signal(SIGKILL);
  (void)child->wait();
}

// --- the real ping probe ----------------------------------------------------

class PingProbeTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::optional<ScopedEnv> path_env;
  void SetUp() override {
    fs::create_directories(tmp / "bin");
    path_env.emplace("PATH", (tmp / "bin").string());
  }
  // A loopback port that listens (or, with `listen_too` false, refuses).
  static std::pair<platform::UniqueFd, std::uint16_t> loopback_port(bool listen_too) {
    platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    if (listen_too) {
      EXPECT_EQ(::listen(s.get(), 4), 0);
    } else {
      s.reset();
    }
    return {std::move(s), ntohs(a.sin_port)};
  }
};

TEST_F(PingProbeTest, UsesPingsTimeWhenItSucceeds) {
  write_recording_fake(tmp / "bin", tmp.path(), "ping", 0,
                       "echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=12.5 ms'\n");
  EXPECT_EQ(measure_ping_ms("127.0.0.1", 9), 12.5);
  EXPECT_EQ(read_lines(tmp / "ping.argv"), (std::vector<std::string>{"-c", "1", "-W", "1", "-n", "127.0.0.1"}));
}

TEST_F(PingProbeTest, FallsBackToATcpConnectionAndGivesNothingWhenRefused) {
  // ping fails (and says time= anyway, which must not count).
  write_recording_fake(tmp / "bin", tmp.path(), "ping", 1, "echo 'time=5.0 ms'\n");
  auto [listener, open_port] = loopback_port(true);
  const auto sample = measure_ping_ms("127.0.0.1", open_port);
  ASSERT_TRUE(sample.has_value());
  EXPECT_GE(*sample, 0.0);
  EXPECT_LT(*sample, 450.0);
  EXPECT_NE(*sample, 5.0);

  auto [closed, closed_port] = loopback_port(false);
  EXPECT_EQ(measure_ping_ms("127.0.0.1", closed_port), std::nullopt);

  // No ping installed at all: the connection alone.
  fs::remove(tmp / "bin" / "ping");
  EXPECT_TRUE(measure_ping_ms("127.0.0.1", open_port).has_value());
}

// Stopping the thread while its ping waits (a wedged ping here; a server
// that does not answer behaves alike for a second) ends the ping at once
// rather than at its time-out.
TEST_F(PingProbeTest, StoppingTheThreadEndsAPingInProgress) {
  const fs::path started = tmp / "ping.started";
  write_script(tmp / "bin", "ping", "echo \"$$\" > '" + started.string() + "'\nexec /bin/sleep 30\n");
  write_text(tmp / "sober" / "latest.log", "[FLog::Network] Joining server 203.0.113.12:56789\n");
  fs::create_directories(tmp / "proc");
  TelemetryOptions o;
  o.sober_root = tmp / "sober";
  o.latest_log = "latest.log";
  o.mangohud_logs = tmp / "none";
  o.proc_root = tmp / "proc";
  SoberTelemetry telemetry(o);
  ASSERT_TRUE(telemetry.start());
  ASSERT_TRUE(eventually([&] { return !read_text(started).empty(); })) << "the thread never ran ping";
  const pid_t ping = std::stoi(read_text(started));

  const auto asked = std::chrono::steady_clock::now();
  telemetry.stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took, 2s) << "stopping during a ping took " << took.count() << " ms";
  EXPECT_TRUE(eventually([&] { return ::kill(ping, 0) != 0; })) << "the ping was left running";
}

}  // namespace
}  // namespace kv::sober
