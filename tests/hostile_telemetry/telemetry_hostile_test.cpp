// The telemetry as a compromised Sober client would attack it: whatever the
// client plants in the folders it can write (Sober's data folder, the
// MangoHud log folder) or on the abstract socket namespace must not make the
// telemetry read the user's files, hang, run out of memory or take orders
// from a stranger. Each trap is planted, the real pass runs on its own
// thread under a deadline, and the test then checks what the snapshot shows
// and that no file anywhere in the test's tree changed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "platform/unique_fd.h"
#include "sober/launcher/sober_launcher.h"
#include "sober/telemetry/mangohud_control.h"
#include "sober/telemetry/sober_telemetry.h"
#include "sober/telemetry/telemetry_parsers.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::test::TempDir;
using kv::test::write_text;

constexpr auto kPassDeadline = 10s;
constexpr std::size_t kLineBound = 8192;
constexpr std::string_view kSecretMark = "secret-key-material";

// Runs `op` on its own thread and waits at most `limit` for it. Past that,
// `unblock` frees it (opens the FIFO's other end, ends the peer) so that the
// test reports the hang instead of hanging itself; false then.
bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& op,
                     const std::function<void()>& unblock = [] {}) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    op();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  if (!in_time) unblock();
  worker.join();
  return in_time;
}

// Opening a FIFO's write end without blocking succeeds once a reader waits
// in open(): that frees the reader, which then sees the end at once.
void free_fifo_reader(const fs::path& fifo) {
  for (int i = 0; i < 100; ++i) {
    platform::UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (w) return;
    std::this_thread::sleep_for(10ms);
  }
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Every entry below `root` as lstat shows it, with the bytes of small regular
// files and the target of links: two equal states mean nothing was written,
// created, removed or replaced.
std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string value = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) value += " -> " + fs::read_symlink(it->path(), ec).string();
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) value += " " + kv::test::read_text(it->path());
    state[fs::relative(it->path(), root).string()] = value;
  }
  return state;
}

bool any_line_contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::size_t longest(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n = std::max(n, line.size());
  return n;
}

// Sober's data folder (the sandbox writes everything below it), the user's
// own files beside it, our MangoHud folder and an empty /proc (no Sober, no
// control socket).
class HostileFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path sober = tmp / "sober";
  fs::path home = tmp / "home";
  fs::path log_rel = "data/sober/sober_logs/latest.log";
  fs::path log = sober / log_rel;
  fs::path mangohud = tmp / "mangohud_logs";
  std::mutex mutex;
  TelemetrySnapshot snap;

  void SetUp() override {
    fs::create_directories(log.parent_path());
    fs::create_directories(mangohud);
    fs::create_directories(tmp / "proc");
    write_text(home / ".ssh" / "id_ed25519",
               "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA " + std::string(kSecretMark) +
                   "\nJoining server 203.0.113.99:1111\n-----END OPENSSH PRIVATE KEY-----\n");
  }

  TelemetryOptions options() {
    TelemetryOptions o;
    o.sober_root = sober;
    o.latest_log = log_rel;
    o.mangohud_logs = mangohud;
    o.proc_root = tmp / "proc";
    o.ping = nullptr;
    return o;
  }

  // One pass under the deadline; `fifo` is the planted FIFO to free if the
  // pass blocks on it.
  [[nodiscard]] bool pass_within(TelemetryWatcher& w, const fs::path& fifo = {}) {
    return finishes_within(
        kPassDeadline, [&] { w.pass(mutex, snap); },
        [&] {
          if (!fifo.empty()) free_fifo_reader(fifo);
        });
  }
  [[nodiscard]] std::optional<TelemetryWatcher> make_watcher(const fs::path& fifo = {}) {
    std::optional<TelemetryWatcher> w;
    const bool in_time = finishes_within(
        kPassDeadline, [&] { w.emplace(options()); },
        [&] {
          if (!fifo.empty()) free_fifo_reader(fifo);
        });
    EXPECT_TRUE(in_time) << "starting the watcher blocked";
    return w;
  }
};

TEST_F(HostileFiles, ALinkedLogIsNeverReadThrough) {
  enum class Where { file, folder };
  for (const Where where : {Where::file, Where::folder}) {
    SCOPED_TRACE(where == Where::file ? "latest.log is a link to the key" : "sober_logs is a link to ~/.ssh");
    fs::remove_all(log.parent_path());
    if (where == Where::file) {
      fs::create_directories(log.parent_path());
      fs::create_symlink(home / ".ssh" / "id_ed25519", log);
    } else {
      fs::copy_file(home / ".ssh" / "id_ed25519", home / ".ssh" / "latest.log", fs::copy_options::overwrite_existing);
      fs::create_directory_symlink(home / ".ssh", log.parent_path());
    }
    snap = {};
    const auto before = tree_state(tmp.path());
    auto w = make_watcher();
    ASSERT_TRUE(w);
    ASSERT_TRUE(pass_within(*w));
    ASSERT_TRUE(pass_within(*w));
    EXPECT_FALSE(any_line_contains(snap.recent_lines, kSecretMark)) << "the key was read into the snapshot";
    EXPECT_FALSE(any_line_contains(snap.recent_lines, "OPENSSH"));
    EXPECT_EQ(snap.server_ip, std::nullopt) << "a line of the linked file was parsed";
    EXPECT_EQ(tree_state(tmp.path()), before);
  }
}

TEST_F(HostileFiles, AFifoInPlaceOfTheLogNeverBlocksAndARealLogIsReadAgainAfterIt) {
  ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
  const auto before = tree_state(tmp.path());
  auto w = make_watcher(log);
  ASSERT_TRUE(w);
  ASSERT_TRUE(pass_within(*w, log)) << "a pass blocked on the FIFO";
  EXPECT_TRUE(snap.recent_lines.empty());
  EXPECT_EQ(tree_state(tmp.path()), before);

  fs::remove(log);
  write_text(log, "Joining server 203.0.113.12:56789\n");
  ASSERT_TRUE(pass_within(*w));
  EXPECT_EQ(snap.server_ip, "203.0.113.12");
}

// A line without end: one gibibyte of a sparse file, no newline. A pass costs
// bounded time and memory, the ring keeps bounded lines, and the lines the
// client writes after it are still read.
TEST_F(HostileFiles, AGibibyteLineCostsBoundedTimeAndMemoryAndLaterLinesStillCount) {
  write_text(log, "placeid=12345678 before\n");
  auto w = make_watcher();
  ASSERT_TRUE(w);
  ASSERT_TRUE(pass_within(*w));
  EXPECT_EQ(snap.place_id, "12345678");
  {
    platform::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
  }
  const long rss_before = max_rss_kib();
  ASSERT_TRUE(pass_within(*w)) << "a pass over the endless line took longer than the deadline";
  EXPECT_LE(longest(snap.recent_lines), kLineBound);
  {
    platform::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string tail = "\nJoining server 203.0.113.12:56789\n";
    ASSERT_EQ(::write(fd.get(), tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  }
  for (int i = 0; i < 8 && !snap.server_ip; ++i) ASSERT_TRUE(pass_within(*w));
  EXPECT_EQ(snap.server_ip, "203.0.113.12") << "the line after the endless one was never read";
  EXPECT_LE(longest(snap.recent_lines), kLineBound);
  const long grown_mib = (max_rss_kib() - rss_before) / 1024;
  EXPECT_LT(grown_mib, 64) << "the passes over the endless line grew the process by " << grown_mib << " MiB";
}

// A long line written for real (within what a pass may catch up on): cut to
// the bound, its rest dropped until its newline, the next line parsed.
TEST_F(HostileFiles, ALongLineIsCutAndItsRestDroppedAcrossPasses) {
  write_text(log, "");
  auto w = make_watcher();
  ASSERT_TRUE(w);
  write_text(log, "Server location: " + std::string(600 * 1024, 'a') + " tail-of-the-long-line\nregion: Ashburn\n");
  for (int i = 0; i < 8 && snap.region_label != "Ashburn"; ++i) ASSERT_TRUE(pass_within(*w));
  EXPECT_EQ(snap.region_label, "Ashburn");
  EXPECT_LE(longest(snap.recent_lines), kLineBound);
  EXPECT_FALSE(any_line_contains(snap.recent_lines, "tail-of-the-long-line")) << "the rest was kept as a line";
  ASSERT_FALSE(snap.recent_lines.empty());
  EXPECT_TRUE(snap.recent_lines.front().starts_with("Server location: aaaa")) << "the cut line keeps its start";
}

// The MangoHud folder is handed to the sandbox read-write: a FIFO or a link
// named like a frame log, newer than the real one, is passed over and the
// real file still gives the rate.
TEST_F(HostileFiles, PlantedFrameLogsArePassedOverAndTheRealOneStillCounts) {
  const auto now = fs::file_time_type::clock::now();
  const fs::path real = mangohud / "sober_2026-12-14_12-00-00.csv";
  write_text(real, "fps,frametime\n60,16667\n");
  fs::last_write_time(real, now - 3s);
  write_text(home / "decoy.csv", "fps,frametime\n123.4,8103\n");
  fs::last_write_time(home / "decoy.csv", now);
  const fs::path link = mangohud / "sober_2026-12-14_12-00-01.csv";
  fs::create_symlink(home / "decoy.csv", link);
  const fs::path fifo = mangohud / "sober_2026-12-14_12-00-02.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  const auto before = tree_state(tmp.path());
  auto w = make_watcher(fifo);
  ASSERT_TRUE(w);
  ASSERT_TRUE(pass_within(*w, fifo)) << "a pass blocked on the FIFO";
  EXPECT_NE(snap.fps, 123.4) << "the linked decoy was read";
  EXPECT_EQ(snap.fps_source, "MangoHud");
  EXPECT_DOUBLE_EQ(snap.fps, 60.0);
  EXPECT_EQ(tree_state(tmp.path()), before);
}

// A sparse gibibyte frame log: only its header and a bounded tail are read.
TEST_F(HostileFiles, AGibibyteFrameLogIsReadOnlyAtItsHeaderAndTail) {
  const fs::path big = mangohud / "sober_2026-12-14_12-00-00.csv";
  write_text(big, "os,cpu,gpu\nDebian,EPYC,llvmpipe\nfps,frametime,elapsed\n100,10000,1\n");
  {
    platform::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
    const std::string rows = "\n50,20000,2\n50,20000,3\n";
    ASSERT_EQ(::write(fd.get(), rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
  }
  auto w = make_watcher();
  ASSERT_TRUE(w);
  const long rss_before = max_rss_kib();
  ASSERT_TRUE(pass_within(*w));
  EXPECT_EQ(snap.fps_source, "MangoHud");
  EXPECT_DOUBLE_EQ(snap.fps, 50.0) << "the rows at the end give the rate";
  const long grown_mib = (max_rss_kib() - rss_before) / 1024;
  EXPECT_LT(grown_mib, 64) << "reading the frame log grew the process by " << grown_mib << " MiB";
}

// The server address is pinged and connected to: an address the client
// names that reaches this machine, its networks, the provider's metadata
// service or many hosts at once is never taken.
TEST_F(HostileFiles, OnlyPublicUnicastServerAddressesArePinged) {
  struct Case {
    const char* ip;
    bool taken;
    const char* range;
  };
  const Case cases[] = {
      {"203.0.113.12", true, "public"},
      {"1.1.1.1", true, "public"},
      {"0.0.0.0", false, "this host"},
      {"0.1.2.3", false, "0/8"},
      {"10.20.30.40", false, "private 10/8"},
      {"100.63.255.255", true, "just below the shared range"},
      {"100.64.0.1", false, "shared 100.64/10"},
      {"100.127.255.254", false, "shared 100.64/10, its end"},
      {"100.128.0.0", true, "just above the shared range"},
      {"127.0.0.1", false, "loopback"},
      {"169.254.169.254", false, "link-local (cloud metadata)"},
      {"172.16.0.1", false, "private 172.16/12"},
      {"172.32.0.1", true, "just above 172.16/12"},
      {"192.168.1.20", false, "private 192.168/16"},
      {"223.255.255.254", true, "last block below multicast"},
      {"224.0.0.1", false, "multicast"},
      {"239.255.255.250", false, "multicast (SSDP)"},
      {"240.0.0.1", false, "reserved 240/4"},
      {"255.255.255.255", false, "broadcast"},
  };
  std::vector<std::string> pinged;
  TelemetryOptions o = options();
  o.ping = [&](const std::string& ip, int) {
    pinged.push_back(ip);
    return std::optional<double>(20.0);
  };
  o.ping_interval = 0ms;
  write_text(log, "");
  TelemetryWatcher w(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + ": " + c.range);
    EXPECT_EQ(is_public_ipv4(c.ip), c.taken);
    snap = {};
    pinged.clear();
    {
      std::ofstream out(log, std::ios::app);
      out << "[FLog::Network] Joining server " << c.ip << ":56789\n";
    }
    w.pass(mutex, snap);
    EXPECT_EQ(snap.server_ip.has_value(), c.taken);
    EXPECT_EQ(pinged, c.taken ? std::vector<std::string>{c.ip} : std::vector<std::string>{});
  }
}

// A frame log whose header is "fps,frametime" and 80,000 more columns, and a
// row of as many: parsed in one walk, and refused as no MangoHud header.
TEST_F(HostileFiles, AHeaderOfEightyThousandColumnsIsRefusedAtOnce) {
  const std::string commas(80000, ',');
  const std::string wide = "fps,frametime" + commas + "\n60,16667" + commas + "\n";
  EXPECT_EQ(parse_mangohud_csv(wide), std::nullopt);

  write_text(mangohud / "sober_2026-12-14_12-00-00.csv", wide);
  auto w = make_watcher();
  ASSERT_TRUE(w);
  ASSERT_TRUE(pass_within(*w)) << "the pass over the wide header took longer than the deadline";
  EXPECT_EQ(snap.fps_source, "Target");
  EXPECT_EQ(snap.fps, 0.0);

  // Up to the cap a header is read as before.
  std::string header = "fps,frametime";
  std::string row = "60,16667";
  for (std::size_t i = 2; i < kMaxCsvColumns; ++i) {
    header += ",c" + std::to_string(i);
    row += ",1";
  }
  const auto at_cap = parse_mangohud_csv(header + "\n" + row + "\n");
  ASSERT_TRUE(at_cap);
  EXPECT_DOUBLE_EQ(at_cap->fps, 60.0);
  EXPECT_EQ(parse_mangohud_csv(header + ",one_more\n" + row + ",1\n"), std::nullopt);
}

// Closing the window while the sandbox keeps planting the widest header the
// telemetry reads in one piece: the thread keeps up, and stopping it returns
// at once. Before, each such file held a pass (and the join) for minutes.
TEST_F(HostileFiles, TheTelemetryStopsAtOnceWhileTheSandboxPlantsWideHeaders) {
  write_text(mangohud / "sober_2026-12-14_12-00-00.csv", "fps,frametime\n60,16667\n");
  TelemetryOptions o = options();
  o.launcher_log = std::make_shared<LauncherLog>();
  SoberTelemetry telemetry(o);
  ASSERT_TRUE(telemetry.start());
  const auto source_is = [&](std::string_view source) {
    return kv::test::eventually([&] { return telemetry.snapshot().fps_source == source; });
  };
  ASSERT_TRUE(source_is("MangoHud")) << "the plain frame log gave no rate";

  // 200,000 columns: well inside what is read of a frame log at once.
  write_text(mangohud / "sober_2026-12-14_12-00-01.csv", "fps,frametime" + std::string(200000, ',') + "\n");
  EXPECT_TRUE(source_is("Target")) << "the thread never got past the wide header";
  const auto asked = std::chrono::steady_clock::now();
  telemetry.stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took, 3s) << "stopping the telemetry took " << took.count() << " ms";
}

// Sober's console: a fake flatpak writes 32 MiB without a newline, then a
// server line. The reader keeps 8 KiB of it, drops the rest up to the
// newline, still reads the next line, and memory stays flat.
TEST(HostileConsole, AnEndlessLineOnSobersOutputIsCutAndMemoryStaysFlat) {
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  fs::create_directories(bin);
  kv::test::write_script(bin, "flatpak",
                         "/usr/bin/head -c 33554432 /dev/zero | /usr/bin/tr '\\000' a\n"
                         "printf '\\nJoining server 203.0.113.12:56789\\n'\n");
  kv::test::ScopedEnv path("PATH", bin.string());
  const SoberPaths paths = SoberPaths::under(tmp / "home", tmp / "cfg");
  config::AppConfig cfg;
  cfg.sober_mangohud = false;
  cfg.sober_gamemode = false;
  const long rss_before = max_rss_kib();
  auto launched = launch_sober(paths, cfg, std::nullopt, [] { return std::string("test"); });
  ASSERT_TRUE(launched) << launched.error();

  const auto has_server_line = [&] { return any_line_contains(paths.launcher_log->lines(), "Joining server"); };
  ASSERT_TRUE(kv::test::eventually(has_server_line, 120s, 20ms)) << "the line after the flood never reached the log";

  const auto lines = paths.launcher_log->lines();
  EXPECT_LE(longest(lines), kLineBound);
  std::size_t cut = 0;
  for (const auto& line : lines) {
    if (line == std::string(kLineBound, 'a')) ++cut;
  }
  EXPECT_EQ(cut, 1u) << "the endless line must come as its first 8 KiB, once";
  const long grown_mib = (max_rss_kib() - rss_before) / 1024;
  EXPECT_LT(grown_mib, 16) << "reading the endless line grew the process by " << grown_mib << " MiB";
}

// --- the control socket -----------------------------------------------------

// A listener on an abstract socket in another process. With `foreign`, a
// child forks it and ends at once, so the listener is reparented and is no
// descendant of ours. It reports its pid, then every byte it receives, on a
// pipe; with `flood` it writes to its client as fast as the socket takes it.
// Closing `stop_` ends it. The child runs only system calls.
class Listener {
 public:
  Listener(const std::string& name, bool foreign, bool flood) {
    int report[2];
    int stop[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
    report_.reset(report[0]);
    stop_.reset(stop[1]);
    platform::UniqueFd report_w(report[1]);
    platform::UniqueFd stop_r(stop[0]);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
      // Only the ends it uses: holding the stop pipe's write end would keep
      // it from ever seeing that end close.
      ::close(report[0]);
      ::close(stop[1]);
      if (foreign && ::fork() != 0) ::_exit(0);
      serve(addr, len, report_w.get(), stop_r.get(), flood);
    }
    if (foreign) {
      int status = 0;
      ::waitpid(child, &status, 0);
    } else {
      child_ = child;
    }
    report_w.reset();
    pollfd pfd{report_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 10000) == 1 && ::read(report_.get(), &pid_, sizeof pid_) == sizeof pid_) ready_ = true;
  }
  ~Listener() {
    stop_.reset();
    if (child_ > 0) {
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Ends the listener and returns everything it received: all that was sent
  // to it before this call.
  std::string finish() {
    stop_.reset();
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{report_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(report_.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  [[noreturn]] static void serve(const sockaddr_un& addr, socklen_t len, int report, int stop, bool flood) {
    ::alarm(120);  // never outlives a broken test for long
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 4) != 0)
      ::_exit(1);
    const pid_t me = ::getpid();
    if (::write(report, &me, sizeof me) != sizeof me) ::_exit(1);
    static char flood_bytes[65536];
    static char buf[4096];
    int client = -1;
    for (;;) {
      pollfd fds[3] = {{stop, POLLIN, 0}, {listener, POLLIN, 0}, {client, static_cast<short>(POLLIN | (flood ? POLLOUT : 0)), 0}};
      if (::poll(fds, client >= 0 ? 3 : 2, -1) < 0) continue;
      if (fds[0].revents != 0) {
        // Told to end: what was sent before that is reported first, also
        // when it had not been read yet.
        if (client < 0) client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        for (ssize_t n; client >= 0 && (n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
          if (::write(report, buf, static_cast<std::size_t>(n)) < 0) break;
        }
        ::_exit(0);
      }
      if (fds[1].revents & POLLIN) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
          client = c;
          continue;
        }
        if (c >= 0) ::close(c);
      }
      if (client < 0) continue;
      if (fds[2].revents & POLLIN) {
        const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          if (::write(report, buf, static_cast<std::size_t>(n)) < 0) ::_exit(1);
        } else if (n == 0) {
          ::close(client);
          client = -1;
          continue;
        }
      }
      if (flood && (fds[2].revents & POLLOUT)) (void)::send(client, flood_bytes, sizeof flood_bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (fds[2].revents & (POLLHUP | POLLERR)) {
        ::close(client);
        client = -1;
      }
    }
  }

  platform::UniqueFd report_;
  platform::UniqueFd stop_;
  pid_t child_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
};

std::optional<pid_t> parent_of(pid_t pid) {
  const std::string status = kv::test::read_text(fs::path("/proc") / std::to_string(pid) / "status");
  const auto at = status.find("\nPPid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(status.substr(at + 6)));
}

class HostileControl : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string prefix = "kv-hostile-mangohud-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";

  MangohudControl::Options options(const fs::path& proc_root = "/proc") {
    return {.proc_root = proc_root, .prefix = prefix, .cycle = 0ms, .search_interval = 0ms};
  }
  // Steps the control `n` times, each under the deadline; false when one
  // did not return in time (then `unblock` has freed it).
  [[nodiscard]] static bool steps_within(MangohudControl& control, int n, const std::function<void()>& unblock) {
    for (int i = 0; i < n; ++i) {
      if (!finishes_within(kPassDeadline, [&] { control.step(MangohudControl::Clock::now()); }, unblock)) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(HostileControl, AStrangersSocketIsRefusedAndHearsNothing) {
  Listener stranger(prefix + "1", /*foreign=*/true, /*flood=*/false);
  ASSERT_TRUE(stranger.ready());
  ASSERT_NE(parent_of(stranger.pid()), ::getpid()) << "the stand-in must not be our child";
  MangohudControl control(options());
  ASSERT_TRUE(steps_within(control, 5, [] {}));
  EXPECT_FALSE(control.connected()) << "connected to " << control.socket_name();
  EXPECT_EQ(stranger.finish(), "") << "the stranger was sent commands";
}

TEST_F(HostileControl, OurOwnChildIsAccepted) {
  Listener child(prefix + "1", /*foreign=*/false, /*flood=*/false);
  ASSERT_TRUE(child.ready());
  MangohudControl control(options());
  ASSERT_TRUE(steps_within(control, 3, [] {}));
  EXPECT_TRUE(control.connected());
  EXPECT_EQ(control.socket_name(), prefix + "1");
  control = MangohudControl(options());  // hangs up
  EXPECT_TRUE(child.finish().starts_with(":logging=1;"));
}

// A stranger that a fake /proc shows as the Sober sandbox (its root holds a
// .flatpak-info naming Sober) is accepted; one naming another app, or whose
// .flatpak-info is a link or a FIFO, is not.
TEST_F(HostileControl, OnlyTheSoberSandboxIsAcceptedBesidesOurChildren) {
  enum class Info { sober, other_app, link_to_sober, fifo, missing };
  struct Case {
    Info info;
    bool accepted;
    const char* what;
  };
  const Case cases[] = {
      {Info::sober, true, "the Sober sandbox"},
      {Info::other_app, false, "another Flatpak app"},
      {Info::link_to_sober, false, ".flatpak-info is a link"},
      {Info::fifo, false, ".flatpak-info is a FIFO"},
      {Info::missing, false, "no sandbox at all"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = prefix + std::to_string(++n);
    Listener stranger(name, /*foreign=*/true, /*flood=*/false);
    ASSERT_TRUE(stranger.ready());
    const fs::path proc = tmp / ("proc" + std::to_string(n));
    const fs::path pid_dir = proc / std::to_string(stranger.pid());
    write_text(proc / "net" / "unix", "Num       RefCount Protocol Flags    Type St Inode Path\n"
                                      "00000000bdcdc95b: 00000002 00000000 00010000 0001 01 700001 @" + name + "\n");
    write_text(pid_dir / "status", "Name:\tsober\nPid:\t" + std::to_string(stranger.pid()) + "\nPPid:\t1\n");
    fs::create_directories(pid_dir / "root");
    const std::string sober_info = "[Application]\nname=org.vinegarhq.Sober\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n";
    switch (c.info) {
      case Info::sober:
        write_text(pid_dir / "root" / ".flatpak-info", sober_info);
        break;
      case Info::other_app:
        write_text(pid_dir / "root" / ".flatpak-info",
                   "[Application]\nname=com.example.Other\n\n[Context]\nname=org.vinegarhq.Sober\n");
        break;
      case Info::link_to_sober:
        write_text(tmp / "planted-info", sober_info);
        fs::create_symlink(tmp / "planted-info", pid_dir / "root" / ".flatpak-info");
        break;
      case Info::fifo:
        ASSERT_EQ(::mkfifo((pid_dir / "root" / ".flatpak-info").c_str(), 0644), 0);
        break;
      case Info::missing:
        break;
    }
    MangohudControl control(options(proc));
    ASSERT_TRUE(steps_within(control, 3, [&] { free_fifo_reader(pid_dir / "root" / ".flatpak-info"); }))
        << "a step blocked";
    EXPECT_EQ(control.connected(), c.accepted);
    control = MangohudControl(options(proc));
    EXPECT_EQ(stranger.finish().starts_with(":logging=1;"), c.accepted);
  }
}

// A peer we accept may still be compromised: however fast it writes, a step
// reads a bounded amount and returns.
TEST_F(HostileControl, AFloodingPeerCannotHoldAStep) {
  std::optional<Listener> flooder(std::in_place, prefix + "1", /*foreign=*/false, /*flood=*/true);
  ASSERT_TRUE(flooder->ready());
  MangohudControl control(options());
  const long rss_before = max_rss_kib();
  EXPECT_TRUE(steps_within(control, 20, [&] { flooder.reset(); })) << "a step kept reading the flood";
  EXPECT_TRUE(control.connected() || !flooder);
  const long grown_mib = (max_rss_kib() - rss_before) / 1024;
  EXPECT_LT(grown_mib, 64) << "the flood grew the process by " << grown_mib << " MiB";
}

}  // namespace
}  // namespace kv::sober
