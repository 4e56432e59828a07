// The MangoHud control cycle against a stand-in for MangoHud's control
// socket: a listening abstract socket served from the test's own thread
// between two passes, and a fake /proc/net/unix that lists it.

#include "sober/telemetry/mangohud_control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/unique_fd.h"
#include "sober/telemetry/sober_telemetry.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace kv::test;
using namespace std::chrono_literals;

TEST(ParseListeningSockets, OnlyListeningAbstractSocketsWithThePrefix) {
  const std::string table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "00000000bdcdc95b: 00000002 00000000 00010000 0001 01 581924 @korvanteth-mangohud-1000-4345\n"
      // A connected end of the same name is not the listener.
      "0000000012345678: 00000003 00000000 00000000 0001 03 581930 @korvanteth-mangohud-1000-4345\n"
      "00000000aaaaaaaa: 00000002 00000000 00010000 0001 01 600001 @korvanteth-mangohud-1000-77\n"
      "00000000bbbbbbbb: 00000002 00000000 00010000 0001 01 600002 @korvanteth-mangohud-1001-78\n"
      "00000000cccccccc: 00000002 00000000 00010000 0001 01 600003 /run/korvanteth-mangohud-1000-9\n"
      "00000000dddddddd: 00000002 00000000 00010000 0001 01 600004 @mangohud\n"
      "00000000eeeeeeee: 00000002 00000000 00010000 0001 01 600005\n"
      "garbage\n";
  EXPECT_EQ(parse_listening_sockets(table, "korvanteth-mangohud-1000-"),
            (std::vector<UnixSocketEntry>{{"korvanteth-mangohud-1000-4345", 581924},
                                          {"korvanteth-mangohud-1000-77", 600001}}));
  EXPECT_TRUE(parse_listening_sockets("", "x").empty());
}

// What 0.6.8 does on its control socket: a greeting, ":logging=0;" writes
// the file and answers ":LoggingFinished" (without ';'), ":logging=1;"
// starts logging again.
class FakeMangohud {
 public:
  FakeMangohud(std::string name, fs::path folder) : name_(std::move(name)), folder_(std::move(folder)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    bound_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
             ::listen(listener_.get(), 4) == 0;
  }
  [[nodiscard]] bool bound() const { return bound_; }

  // The line /proc/net/unix shows for the listener.
  [[nodiscard]] std::string proc_line(std::uint64_t inode = 700000) const {
    return "00000000bdcdc95b: 00000002 00000000 00010000 0001 01 " + std::to_string(inode) + " @" + name_ + "\n";
  }

  // Rows of fps, frametime (µs) and elapsed (ns) for the next stop.
  std::function<std::string()> next_rows = [] { return std::string("100,10000,1\n"); };
  std::vector<std::string> commands;
  bool logging = false;
  int files_written = 0;

  // Accepts, reads and answers whatever is waiting.
  void serve() {
    if (!client_) {
      client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client_) return;
      (void)send(":MangoHudControlVersion=1;:DeviceName:MangoHudVersion=MangoHud v0.6.8;");
    }
    char buf[256];
    for (ssize_t n; (n = ::recv(client_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) inbox_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = inbox_.find(';')) != std::string::npos;) {
      const std::string command = inbox_.substr(0, end + 1);
      inbox_.erase(0, end + 1);
      commands.push_back(command);
      if (command == ":logging=1;") logging = true;
      if (command == ":logging=0;" && logging) {
        logging = false;
        const std::string stem = "sober_2026-12-14_12-00-" + std::to_string(10 + files_written++);
        const std::string rows = next_rows();
        write_text(folder_ / (stem + ".csv"), "os,cpu,gpu\nDebian,EPYC,\nfps,frametime,elapsed\n" + rows);
        write_text(folder_ / (stem + "_summary.csv"), "0.1% Min FPS,Average FPS\n1.0,100.0\n");
        // Seen with 0.6.8: a stop right after logging started, with no rows,
        // writes its file but does not answer.
        if (!rows.empty()) (void)send(":LoggingFinished");
      }
    }
  }

 private:
  bool send(std::string_view text) {
    return ::send(client_.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  std::string name_;
  fs::path folder_;
  platform::UniqueFd listener_;
  platform::UniqueFd client_;
  std::string inbox_;
  bool bound_ = false;
};

class MangohudCycleTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path proc = tmp / "proc";
  fs::path mangohud = tmp / "mangohud_logs";
  std::string prefix = "kv-test-mangohud-" + std::to_string(::getpid()) + "-";
  std::shared_ptr<LauncherLog> launcher = std::make_shared<LauncherLog>();
  std::mutex mutex;
  TelemetrySnapshot snap;

  void SetUp() override {
    fs::create_directories(proc / "net");
    fs::create_directories(mangohud);
    write_text(proc / "net" / "unix", "Num       RefCount Protocol Flags    Type St Inode Path\n");
  }
  void list(const std::string& lines) {
    write_text(proc / "net" / "unix", "Num       RefCount Protocol Flags    Type St Inode Path\n" + lines);
  }
  TelemetryOptions options() {
    TelemetryOptions o;
    o.sober_root = tmp.path();
    o.latest_log = "latest.log";
    o.mangohud_logs = mangohud;
    o.launcher_log = launcher;
    o.proc_root = proc;
    o.ping = nullptr;
    o.mangohud_control = prefix;
    o.mangohud_cycle = 0ms;  // stop as soon as logging runs
    return o;
  }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(mangohud), fs::directory_iterator()));
  }
  // Passes with the fake served between them until `done` holds (at most 200).
  bool run(TelemetryWatcher& w, FakeMangohud& fake, const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      w.pass(mutex, snap);
      fake.serve();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(MangohudCycleTest, EachStopsFileGivesTheRateAndIsRemoved) {
  FakeMangohud fake(prefix + "4345", mangohud);
  ASSERT_TRUE(fake.bound());
  list(fake.proc_line());
  TelemetryWatcher w(options());

  fake.next_rows = [] { return std::string("100,10000,1\n100,10000,2\n"); };
  ASSERT_TRUE(run(w, fake, [&] { return snap.fps_source == "MangoHud"; })) << "commands: " << fake.commands.size();
  EXPECT_DOUBLE_EQ(snap.fps, 100.0);
  EXPECT_DOUBLE_EQ(snap.frame_time_ms, 10.0);
  ASSERT_GE(fake.commands.size(), 2u);
  EXPECT_EQ(fake.commands[0], ":logging=1;") << "logging is started on connecting";
  EXPECT_EQ(fake.commands[1], ":logging=0;");

  // The next stop's file carries the new rate; consumed files are gone and
  // logging runs again after each.
  fake.next_rows = [] { return std::string("50,20000,3\n"); };
  ASSERT_TRUE(run(w, fake, [&] { return snap.fps == 50.0 && fake.logging; })) << snap.fps;
  EXPECT_DOUBLE_EQ(snap.frame_time_ms, 20.0);
  EXPECT_GE(fake.files_written, 2);
  EXPECT_EQ(files(), 0u) << "each stop's log and summary are removed once read";
}

TEST_F(MangohudCycleTest, ASampleStaysFreshAfterItsFileIsConsumedAndAnOldLeftoverDoesNotReplaceIt) {
  FakeMangohud fake(prefix + "1", mangohud);
  ASSERT_TRUE(fake.bound());
  list(fake.proc_line());
  const auto leftover = mangohud / "sober_2026-01-01_00-00-00.csv";
  write_text(leftover, "fps,frametime\n30,33333\n");
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - 1h);
  TelemetryWatcher w(options());
  fake.next_rows = [] { return std::string("120,8333,1\n"); };
  std::vector<double> seen;
  auto record = [&] {
    seen.push_back(snap.fps);
    return false;
  };
  ASSERT_TRUE(run(w, fake, [&] { return record() || snap.fps_source == "MangoHud"; }));
  EXPECT_NEAR(snap.fps, 120.0, 1e-9);
  seen.clear();
  // Between stops, with its file consumed, the rate stays; the hour-old
  // leftover that is then the newest file is not read.
  fake.next_rows = [] { return std::string("60,16667,2\n"); };
  ASSERT_TRUE(run(w, fake, [&] { return record() || fake.files_written >= 3; }));
  EXPECT_EQ(std::ranges::count(seen, 30.0), 0);
  EXPECT_EQ(std::ranges::count(seen, 0.0), 0) << "the rate never dropped out between stops";
  EXPECT_NEAR(snap.fps, 60.0, 1e-9);
  EXPECT_TRUE(fs::exists(leftover)) << "only the files of our own stops are removed";

  // A stop without frames (and without an answer) is no fresh rate: with
  // Sober not running, the target again. Its file is still taken as the
  // stop's end, so logging goes on well before the 3 s limit for an answer.
  fake.next_rows = [] { return std::string(); };
  const int before = fake.files_written;
  ASSERT_TRUE(run(w, fake, [&] { return fake.files_written > before && snap.fps_source == "Target"; }));
  EXPECT_EQ(snap.fps, 0.0);
  const auto unanswered = std::chrono::steady_clock::now();
  fake.next_rows = [] { return std::string("75,13333,4\n"); };
  ASSERT_TRUE(run(w, fake, [&] { return snap.fps == 75.0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - unanswered, 2s);
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_EQ(files(), 1u) << "the unanswered stop's file was removed too";
}

TEST_F(MangohudCycleTest, LeavingStopsLoggingAndRemovesThatFile) {
  FakeMangohud fake(prefix + "2", mangohud);
  ASSERT_TRUE(fake.bound());
  list(fake.proc_line());
  auto o = options();
  o.mangohud_cycle = 1h;  // logging stays on until we leave
  TelemetryWatcher w(o);
  ASSERT_TRUE(run(w, fake, [&] { return fake.logging; }));
  // The fake answers from another thread while leave() waits.
  std::thread server([&] {
    for (int i = 0; i < 200 && fake.logging; ++i) {
      fake.serve();
      std::this_thread::sleep_for(2ms);
    }
  });
  w.leave(2s);
  server.join();
  EXPECT_FALSE(fake.logging);
  EXPECT_EQ(fake.commands.back(), ":logging=0;");
  EXPECT_EQ(files(), 0u);
}

TEST_F(MangohudCycleTest, NoFrameRateAfterALaunchIsToldOnceWithTheReason) {
  auto o = options();
  o.mangohud_silence = 0ms;
  const std::string notice = std::string(kMangohudLaunchNotice) + " (logs in " + mangohud.string() + ")";
  const std::string not_started = fmt::format(fmt::runtime(kMangohudNotStarted), 0.0);
  EXPECT_TRUE(not_started.find("control socket never appeared") != std::string::npos) << not_started;
  EXPECT_TRUE(not_started.find("flatpak install org.freedesktop.Platform.VulkanLayer.MangoHud") != std::string::npos);

  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& line : launcher->lines())
      if (line.starts_with("[telemetry] No MangoHud")) out.push_back(line);
    return out;
  };

  // Without a launch notice nothing is said.
  {
    TelemetryWatcher w(o);
    w.pass(mutex, snap);
    w.pass(mutex, snap);
    EXPECT_TRUE(warnings().empty());
  }
  // No socket at all: MangoHud did not start; said once.
  {
    TelemetryWatcher w(o);
    launcher->push(notice);
    for (int i = 0; i < 3; ++i) w.pass(mutex, snap);
    EXPECT_EQ(warnings(), std::vector<std::string>{not_started});
  }
  // A socket that never yields a frame log: the other reason.
  {
    FakeMangohud fake(prefix + "3", mangohud);
    ASSERT_TRUE(fake.bound());
    list(fake.proc_line());
    fake.next_rows = [] { return std::string(); };
    auto o2 = o;
    o2.mangohud_silence = 300ms;
    TelemetryWatcher w(o2);
    snap = {};
    launcher->push(notice);
    ASSERT_TRUE(run(w, fake, [&] { return warnings().size() == 2; }));
    EXPECT_EQ(warnings().back(), fmt::format(fmt::runtime(kMangohudNoFrameLog), 0.3, mangohud.string()));
  }
  // A frame rate in time: nothing more is said.
  {
    FakeMangohud fake(prefix + "4", mangohud);
    ASSERT_TRUE(fake.bound());
    list(fake.proc_line());
    auto o3 = o;
    o3.mangohud_silence = 5s;
    TelemetryWatcher w(o3);
    snap = {};
    launcher->push(notice);
    ASSERT_TRUE(run(w, fake, [&] { return snap.fps_source == "MangoHud" && fake.files_written >= 2; }));
    EXPECT_EQ(warnings().size(), 2u);
  }
}

}  // namespace
}  // namespace kv::sober
