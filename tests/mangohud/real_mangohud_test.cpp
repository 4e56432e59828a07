// The telemetry thread against the real MangoHud: glxgears on Mesa's software
// renderer under Xvfb, started with the very MANGOHUD / MANGOHUD_CONFIG values
// and log folder a Sober launch gets (MangoHud's own wrapper adds the OpenGL
// preload, which Sober's Vulkan does not need). The telemetry's fps must
// follow the rate glxgears itself reports, within 3 s of MangoHud coming up
// in it and again within 3 s of a change of that rate, and average out to
// that rate over each of glxgears' 5 s reports, while the log folder stays
// small. The rates are MangoHud's own frame limiter's, not the machine's:
// software rendering of a small window runs far above the higher limit even
// on a busy 2-core machine, and the limiter holds both limits to within a
// few percent there, so the change is as large on every machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "platform/files.h"
#include "platform/process.h"
#include "sober/launcher/sober_launcher.h"
#include "sober/launcher/sober_paths.h"
#include "sober/telemetry/mangohud_control.h"
#include "sober/telemetry/sober_telemetry.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kGeometry = "320x240";
// MangoHud's frame limits: the first one from the start, the next after its
// toggle key. The toggle moves from the first limit that equals the current
// one to the one after it, so with the low limit twice the low rate stays
// however often the held keys are seen.
constexpr double kHighFps = 100;
constexpr double kLowFps = 25;
constexpr const char* kFpsLimits = "fps_limit=100+25+25";
// The mean of the telemetry's rates (each over about 1 s) across one of
// glxgears' 5 s spans agrees with glxgears' own rate within this.
constexpr double kMeanTolerance = 0.25;

double seconds_since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

struct Report {  // one "N frames in 5.0 seconds = X FPS" line of glxgears
  Clock::time_point at;
  double fps;
};
struct Reading {  // one look at the telemetry snapshot
  Clock::time_point at;
  double fps;
  bool mangohud;
};

std::optional<double> parse_glxgears_line(std::string_view line) {
  const auto eq = line.find(" = ");
  if (line.find(" frames in ") == std::string_view::npos || eq == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(eq + 3);
  double v = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || std::string_view(end, rest.data() + rest.size()).find("FPS") == std::string_view::npos)
    return std::nullopt;
  return v;
}

class RealMangohud : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mangohud", "glxgears", "Xvfb", "xdotool"}) {
      if (!platform::find_on_path(tool))
        GTEST_SKIP() << tool << " is not installed (packages mangohud, mesa-utils, xvfb, xdotool; "
                     << "scripts/setup.sh --test installs them)";
    }
    auto xvfb = test::start_xvfb("800x600x24");
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb->process);
    display_ = xvfb->display;
  }

  void TearDown() override {
    for (auto* child : {&app_, &xvfb_}) {
      if (child->running()) {
        child->signal(SIGTERM);
        if (child->wait(5000ms).timed_out) (void)child->wait();
      }
    }
  }

  // Reads whatever glxgears has printed, without blocking.
  void read_reports() {
    for (;;) {
      pollfd pfd{app_.stdout_fd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) return;
      char buf[512];
      const ssize_t n = ::read(app_.stdout_fd.get(), buf, sizeof buf);
      if (n <= 0) return;
      out_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = out_.find('\n')) != std::string::npos;) {
        if (auto fps = parse_glxgears_line(std::string_view(out_).substr(0, nl)))
          reports_.push_back({Clock::now(), *fps});
        out_.erase(0, nl + 1);
      }
    }
  }

  // Notes when the application's MangoHud is up: its control socket is
  // listed. The application's own start (loading the software renderer,
  // compiling its shaders) takes seconds on a busy machine; the telemetry's
  // delay counts from here.
  void check_socket() {
    if (socket_up_) return;
    auto table = platform::read_file("/proc/net/unix");
    if (table && !parse_listening_sockets(*table, mangohud_control_prefix()).empty()) socket_up_ = Clock::now();
  }

  void check_folder(const fs::path& folder) {
    std::error_code ec;
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      ++count;
      std::error_code size_ec;
      const auto size = it->file_size(size_ec);
      if (!size_ec) bytes += size;
    }
    max_files_ = std::max(max_files_, count);
    max_bytes_ = std::max(max_bytes_, bytes);
  }

  std::string timeline(Clock::time_point t0) const {
    std::ostringstream s;
    s << "\nglxgears reports (s: fps):";
    for (const auto& r : reports_) s << " " << seconds_since(t0, r.at) << ": " << r.fps << ";";
    s << "\ntelemetry (s: fps, source):";
    double last = -1;
    bool last_source = false;
    for (const auto& r : readings_) {
      if (r.fps == last && r.mangohud == last_source) continue;
      last = r.fps;
      last_source = r.mangohud;
      s << " " << seconds_since(t0, r.at) << ": " << r.fps << (r.mangohud ? "" : " (Target)") << ";";
    }
    return s.str();
  }

  // The first reading from MangoHud at or after `from` that `fits`.
  template <typename Fits>
  std::optional<Clock::time_point> first_reading(Clock::time_point from, Fits fits) const {
    for (const auto& r : readings_) {
      if (r.at >= from && r.mangohud && fits(r.fps)) return r.at;
    }
    return std::nullopt;
  }

  // Starts the application under test as app_ with `env`; its standard
  // output goes to `out` (a pipe when the test reads its own frame-rate reports).
  ::testing::AssertionResult launch(const std::vector<std::string>& argv, const sober::EnvPairs& env,
                                    platform::Stream out) {
    platform::SpawnOptions o;
    o.in = platform::Stream::Null;
    o.out = out;
    o.err = platform::Stream::Null;
    o.env = env;
    auto app = platform::spawn_process(argv, o);
    if (!app) return ::testing::AssertionFailure() << argv.front() << ": " << app.error();
    app_ = std::move(*app);
    return ::testing::AssertionSuccess();
  }

  platform::ChildProcess xvfb_;
  platform::ChildProcess app_;
  std::string display_;
  std::string out_;
  std::vector<Report> reports_;
  std::vector<Reading> readings_;
  std::optional<Clock::time_point> socket_up_;
  std::size_t max_files_ = 0;
  std::uintmax_t max_bytes_ = 0;
};

TEST_F(RealMangohud, TelemetryFollowsTheApplicationsFrameRate) {
  test::TempDir tmp;
  const SoberPaths paths = SoberPaths::under(tmp.path() / "home", tmp.path() / "config");
  config::AppConfig cfg;
  cfg.sober_mangohud = true;
  auto env = sober_launch_env(paths, cfg);
  ASSERT_TRUE(fs::is_directory(paths.mangohud_logs));
  env.emplace_back("DISPLAY", display_);
  env.emplace_back("vblank_mode", "0");  // no waiting for a vertical blank
  auto config = std::ranges::find_if(env, [](const auto& var) { return var.first == "MANGOHUD_CONFIG"; });
  ASSERT_NE(config, env.end());
  config->second += std::string(",") + kFpsLimits;

  auto options = telemetry_options(paths);
  options.ping = nullptr;
  SoberTelemetry telemetry(options);
  ASSERT_TRUE(telemetry.start());

  ASSERT_TRUE(launch({"mangohud", "--dlsym", "glxgears", "-geometry", kGeometry}, env, platform::Stream::Pipe));
  const auto t0 = Clock::now();

  // Polls everything every 50 ms until `done` or the deadline.
  auto watch = [&](Clock::time_point deadline, const std::function<bool()>& done) {
    while (Clock::now() < deadline) {
      read_reports();
      const auto snap = telemetry.snapshot();
      readings_.push_back({Clock::now(), snap.fps, snap.fps_source == "MangoHud"});
      check_socket();
      check_folder(paths.mangohud_logs);
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  // At the high limit: two reports, the second measured wholly at it.
  ASSERT_TRUE(watch(t0 + 30s, [&] { return reports_.size() >= 2; })) << "glxgears reported no rate" << timeline(t0);
  const double rate_high = reports_[1].fps;

  // MangoHud reads its toggle keys' state at each frame: they stay down until
  // the telemetry shows a low rate (or the deadline), which also covers a
  // frame that came late on a busy machine. The first report after the
  // change is mixed; the second is wholly at the low limit.
  platform::RunOptions xdo_options;
  xdo_options.timeout = 10000ms;
  xdo_options.env = {{"DISPLAY", display_}};
  auto xdotool = [&](const char* action) {
    auto run = platform::run_process({"xdotool", action, "Shift_L", action, "F1"}, xdo_options);
    return run && run->status.success();
  };
  const double middle = std::sqrt(kHighFps * kLowFps);
  ASSERT_TRUE(xdotool("keydown")) << "xdotool could not press MangoHud's frame-limit toggle";
  const auto t_change = Clock::now();
  const std::size_t reports_before = reports_.size();
  auto low_shown = [&] { return first_reading(t_change, [&](double fps) { return fps < middle; }).has_value(); };
  (void)watch(t_change + 15s, low_shown);
  ASSERT_TRUE(xdotool("keyup")) << "xdotool could not release MangoHud's frame-limit toggle";
  ASSERT_TRUE(watch(t_change + 30s, [&] { return reports_.size() >= reports_before + 2; }))
      << "glxgears stopped reporting" << timeline(t0);
  const double rate_low = reports_[reports_before + 1].fps;

  telemetry.stop();
  check_folder(paths.mangohud_logs);

  const std::string seen = timeline(t0);
  std::printf("glxgears %.0f fps before the toggle, %.0f fps after; folder at most %zu files, %ju bytes%s\n",
              rate_high, rate_low, max_files_, static_cast<std::uintmax_t>(max_bytes_), seen.c_str());
  // The limits must hold, or the second half would prove nothing: the high
  // one is far above the low one, whatever the machine.
  ASSERT_NEAR(rate_high, kHighFps, 0.2 * kHighFps) << "glxgears did not run at MangoHud's first limit" << seen;
  ASSERT_NEAR(rate_low, kLowFps, 0.2 * kLowFps) << "MangoHud's toggle did not bring glxgears to its next limit"
                                                << seen;

  // Following: the telemetry shows the high rate (nearer to it than to the
  // low one) within 3 s of MangoHud coming up, and the low one within 3 s of
  // the change. A 1 s log spans part of the change, so single readings are
  // only told apart here; the means below check the values.
  ASSERT_TRUE(socket_up_) << "MangoHud's control socket never appeared" << seen;
  const auto first = first_reading(t0, [&](double fps) { return fps > middle; });
  ASSERT_TRUE(first) << "the telemetry never showed glxgears' rate of " << rate_high << seen;
  const auto after_change = first_reading(t_change, [&](double fps) { return fps < middle; });
  ASSERT_TRUE(after_change) << "the telemetry never followed the change to " << rate_low << seen;
  std::printf("MangoHud up %.2f s after the start; its rate shown %.2f s after that, the new rate %.2f s after the "
              "change\n",
              seconds_since(t0, *socket_up_), seconds_since(*socket_up_, *first), seconds_since(t_change, *after_change));
  EXPECT_LE(seconds_since(*socket_up_, *first), 3.0) << seen;
  EXPECT_LE(seconds_since(t_change, *after_change), 3.0) << seen;

  // Over the span of each of glxgears' reports, the telemetry's rates
  // average out to it: the mean of the distinct values shown then.
  auto mean_shown = [&](Clock::time_point from, Clock::time_point to) {
    std::vector<double> shown;
    for (const auto& r : readings_) {
      if (r.at > from && r.at <= to && r.mangohud && (shown.empty() || shown.back() != r.fps)) shown.push_back(r.fps);
    }
    double sum = 0;
    for (const double v : shown) sum += v;
    return shown.empty() ? 0.0 : sum / static_cast<double>(shown.size());
  };
  EXPECT_NEAR(mean_shown(t0, reports_[0].at), reports_[0].fps, kMeanTolerance * reports_[0].fps) << seen;
  EXPECT_NEAR(mean_shown(reports_[0].at, reports_[1].at), rate_high, kMeanTolerance * rate_high) << seen;
  EXPECT_NEAR(mean_shown(reports_[reports_before].at, reports_[reports_before + 1].at), rate_low,
              kMeanTolerance * rate_low)
      << seen;

  // Each stop's file is removed once read.
  EXPECT_LE(max_files_, 4u) << seen;
  EXPECT_LE(max_bytes_, 1u << 20) << seen;
}

// Sober's own path: a Vulkan program with only the launch's variables
// (MangoHud's implicit Vulkan layer, no preload), on lavapipe.
TEST_F(RealMangohud, VulkanProgramWithTheLaunchEnvironmentGivesAFrameRate) {
  if (!platform::find_on_path("vkcube")) GTEST_SKIP() << "vkcube is not installed (package vulkan-tools)";
  bool lavapipe = false;
  std::error_code ec;
  for (fs::directory_iterator it("/usr/share/vulkan/icd.d", ec), end; !ec && it != end; it.increment(ec)) {
    lavapipe = lavapipe || it->path().filename().string().starts_with("lvp_icd");
  }
  if (!lavapipe) GTEST_SKIP() << "Mesa's software Vulkan is not installed (package mesa-vulkan-drivers)";
  test::TempDir tmp;
  const SoberPaths paths = SoberPaths::under(tmp.path() / "home", tmp.path() / "config");
  config::AppConfig cfg;
  cfg.sober_mangohud = true;
  auto env = sober_launch_env(paths, cfg);
  env.emplace_back("DISPLAY", display_);

  auto options = telemetry_options(paths);
  options.ping = nullptr;
  SoberTelemetry telemetry(options);
  ASSERT_TRUE(telemetry.start());
  ASSERT_TRUE(launch({"vkcube", "--width", "640", "--height", "480"}, env, platform::Stream::Null));
  const auto t0 = Clock::now();

  // A first rate within 3 s of MangoHud being up, then fresh ones.
  std::vector<double> rates;
  std::optional<double> first_at;
  const auto deadline = t0 + 30s;
  while (Clock::now() < deadline && rates.size() < 4 && (!socket_up_ || Clock::now() < *socket_up_ + 8s)) {
    const auto snap = telemetry.snapshot();
    if (snap.fps_source == "MangoHud" && (rates.empty() || snap.fps != rates.back())) {
      if (!first_at && socket_up_) first_at = seconds_since(*socket_up_, Clock::now());
      rates.push_back(snap.fps);
    }
    check_socket();
    check_folder(paths.mangohud_logs);
    std::this_thread::sleep_for(50ms);
  }
  // Leaving stops MangoHud's logging and removes the file that writes (a
  // log and its summary may stay when MangoHud answers too late).
  telemetry.stop();
  std::size_t left = 0;
  for (fs::directory_iterator it(paths.mangohud_logs), end; it != end; ++it) ++left;
  EXPECT_LE(left, 2u);
  std::ostringstream seen;
  for (const double r : rates) seen << " " << r;
  ASSERT_TRUE(socket_up_) << "MangoHud's Vulkan layer did not start in vkcube";
  ASSERT_TRUE(first_at) << "no frame rate from MangoHud's Vulkan layer";
  std::printf("vkcube: MangoHud up %.2f s after the start, first rate %.2f s after that; rates%s; folder at most "
              "%zu files, %zu after leaving\n",
              seconds_since(t0, *socket_up_), *first_at, seen.str().c_str(), max_files_, left);
  EXPECT_LE(*first_at, 3.0);
  EXPECT_GE(rates.size(), 3u) << "the rate was not renewed:" << seen.str();
  for (const double r : rates) EXPECT_TRUE(r >= 1.0 && r <= 2000.0) << r;
  EXPECT_LE(max_files_, 4u);
}

}  // namespace
}  // namespace kv::sober
