#pragma once
// The real window on a virtual X server: the fixture starts Xvfb, runs the
// program under a temporary HOME and configuration folder, clicks with
// xdotool and takes screenshots into the build folder. Where a widget sits is
// found by laying the same page out headless with the same fonts
// (locate()), so tests click by label, not by hard-coded coordinates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "headless.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/eventually.h"
#include "support/xvfb.h"
#include "ui/app/app.h"
#include "ui/widgets/widgets.h"

namespace kv::ui::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a window test waits for what the program shows or saves, and how
// often it looks (kv::test::eventually).
inline constexpr std::chrono::milliseconds kWindowDeadline = 60000ms;
inline constexpr std::chrono::milliseconds kWindowPoll = 250ms;

struct Rgb {
  std::vector<std::uint8_t> px;  // 1397 x 761 x 3
  double mean(int x0, int y0, int x1, int y1, int ch) const {
    double sum = 0;
    long n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x, ++n) sum += px[(static_cast<std::size_t>(y) * 1397 + x) * 3 + ch];
    return n ? sum / n : 0;
  }
  double variance() const {
    double sum = 0, sq = 0;
    for (std::uint8_t v : px) {
      sum += v;
      sq += double(v) * v;
    }
    const double n = static_cast<double>(px.size());
    return sq / n - (sum / n) * (sum / n);
  }
  // Mean absolute difference over the page columns (below the header).
  double column_difference(const Rgb& o) const {
    double d = 0;
    std::size_t n = 0;
    for (std::size_t i = 90 * 1397 * 3; i < px.size() && i < o.px.size(); ++i, ++n) d += std::abs(px[i] - o.px[i]);
    return n ? d / static_cast<double>(n) : 0;
  }
};

class XvfbWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "import", "convert"})
      if (!platform::find_on_path(tool)) GTEST_SKIP() << tool << " is not installed";
    root_ = fs::temp_directory_path() / ("kv_ui_xvfb_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config" / "glimmerhold");
    shots_ = KV_SCREENSHOT_DIR;
    fs::create_directories(shots_);

    // A temporary configuration. Software rendering of the frosted glass
    // costs seconds a frame on a shared machine, so the test turns the frost
    // off (one scene sample per pixel); everything else is the default look.
    config::AppConfig cfg;
    cfg.glass_blur = 0;
    ASSERT_TRUE(config::save_config(cfg, root_ / "config" / "glimmerhold" / "config_v3.json"));

    auto xvfb = test::start_xvfb("1600x900x24");
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb->process);
    display_ = xvfb->display;
  }

  void TearDown() override {
    if (program_.running()) {
      program_.signal(SIGKILL);
      (void)program_.wait();
    }
    if (xvfb_.running()) {
      xvfb_.signal(SIGTERM);
      (void)xvfb_.wait(5000ms);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> vars{{"DISPLAY", display_},
                                                          {"HOME", (root_ / "home").string()},
                                                          {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                                          {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    vars.insert(vars.end(), extra_env_.begin(), extra_env_.end());
    return vars;
  }

  std::optional<std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20000ms) {
    platform::RunOptions o;
    o.capture_stdout = true;
    o.env = env();
    o.timeout = timeout;
    auto r = platform::run_process(argv, o);
    if (!r || !r->status.success()) return std::nullopt;
    return r->out;
  }

  // Whether the program has ended, without reaping it (wait() still reports
  // how it ended).
  bool program_ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, program_.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == program_.pid();
  }

  // The id of the program's window, once it exists; none when the program
  // ends first or 90 s pass.
  std::optional<std::string> wait_for_window() {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until && !program_ended()) {
      if (auto out = run({"xdotool", "search", "--name", "Korvanteth v3"}, 5000ms)) {
        const std::string id(platform::trim(*out));
        if (!id.empty()) return id.substr(0, id.find('\n'));
      }
      std::this_thread::sleep_for(300ms);
    }
    return std::nullopt;
  }

  std::optional<Rgb> screenshot(const std::string& window, const std::string& name) {
    const std::string png = (shots_ / (name + ".png")).string();
    if (!run({"import", "-window", window, png})) return std::nullopt;
    platform::RunOptions o;
    o.capture_stdout = true;
    auto raw = platform::run_process({"convert", png, "-crop", "1397x761+0+0", "-depth", "8", "rgb:-"}, o);
    if (!raw || !raw->status.success() || raw->out.size() != 1397u * 761u * 3u) return std::nullopt;
    return Rgb{{raw->out.begin(), raw->out.end()}};
  }

  void click(int x, int y) {
    ASSERT_TRUE(run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(run({"xdotool", "click", "1"}));
  }

  // Runs the program (GUI mode) under this fixture's display and folders.
  void start_program(const std::vector<std::string>& extra_args = {}) {
    platform::SpawnOptions po;
    po.in = platform::Stream::Null;
    po.out = platform::Stream::Null;
    po.err = platform::Stream::Pipe;
    po.env = env();
    std::vector<std::string> argv{KV_BINARY};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto prog = platform::spawn_process(argv, po);
    ASSERT_TRUE(prog) << prog.error();
    program_ = std::move(*prog);
  }

  // Waits for the window, focuses it and for a first painted frame. Returns
  // the window id, or none (with a failure added) when it never came.
  std::optional<std::string> open_window(const std::string& first_shot) {
    const auto window = wait_for_window();
    if (!window) {
      ADD_FAILURE() << "no window titled \"Korvanteth v3\" appeared on " << display_ << "; " << program_state()
                    << "; the display " << (run({"xdpyinfo"}, 5000ms) ? "answers" : "does not answer");
      return std::nullopt;
    }
    bool focused = false;
    for (int i = 0; i < 60 && !focused; ++i) {
      focused = run({"xdotool", "windowfocus", "--sync", *window}, 10000ms).has_value();
      if (!focused) std::this_thread::sleep_for(500ms);
    }
    if (!focused) {
      ADD_FAILURE() << "the window never took the keyboard focus; " << program_state();
      return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto shot = screenshot(*window, first_shot); shot && shot->variance() > 4.0) return window;
      std::this_thread::sleep_for(1s);
    }
    ADD_FAILURE() << "the window never painted a frame; " << program_state();
    return std::nullopt;
  }

  // Variables the program under test gets on top of env()'s (set before
  // start_program).
  std::vector<std::pair<std::string, std::string>> extra_env_;

  // Polls `done` until it holds or the deadline passes.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 60000ms) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return done();
  }

  // The configuration file the program under test reads and saves.
  fs::path config_file() const { return root_ / "config" / "glimmerhold" / "config_v3.json"; }

  // Where the widget `label` sits on page `tab` when the program shows it,
  // laid out headless with the saved configuration, the same fonts and this
  // fixture's HOME and configuration folder. `prepare` may set page state
  // (a sub-page, a list) before the frames run.
  std::optional<ItemRect> locate(Tab tab, std::string_view label,
                                 const std::function<void(App&)>& prepare = {}) {
    for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
    HeadlessUi ui;
    App app(config::load_config(config_file()),
            AppOptions{.frameless = true, .have_gl = false, .find_fonts = true, .live_sources = true});
    app.tab = tab;
    // The machine's readings arrive from a worker a few frames in.
    const auto run = [&] { ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); }); };
    EXPECT_TRUE(run_until_idle(run, [&] { return !app.jobs.any_busy(); }));
    if (prepare) prepare(app);
    clear_item_rects();
    // Child areas settle their size in the second frame.
    for (int i = 0; i < 3; ++i) run();
    return find_item_rect(label);
  }

  // Clicks the centre of a located widget.
  void click_item(const std::optional<ItemRect>& r) {
    ASSERT_TRUE(r.has_value()) << "widget not found in the headless layout";
    click(static_cast<int>(r->centre_x()), static_cast<int>(r->centre_y()));
  }

  // How the program stands, with what it wrote on its standard error, for
  // failure messages.
  std::string program_state() {
    std::string state = "the program is still running";
    if (program_ended()) {
      const auto st = program_.wait();
      state = st.signal ? "the program was ended by signal " + std::to_string(st.signal)
                        : "the program exited with code " + std::to_string(st.code);
    }
    const std::string err = program_stderr();
    return state + (err.empty() ? ", writing nothing on its standard error" : ", writing:\n" + err);
  }

  // What the program wrote on its standard error so far (non-blocking).
  std::string program_stderr() {
    std::string out;
    char buf[4096];
    const int fd = program_.stderr_fd.get();
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  fs::path root_, shots_;
  std::string display_;
  platform::ChildProcess xvfb_, program_;
};

// Where the header tabs land, laid out headless with the same fonts and the
// same live sources (the backend text before the tabs depends on them).
inline std::array<std::array<float, 2>, kTabCount> expected_tab_centres() {
  HeadlessUi ui;
  App app(config::AppConfig{}, AppOptions{.frameless = true, .have_gl = false, .find_fonts = true, .live_sources = true});
  ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); });
  return app.tab_centres;
}

// The selected tab is the brightest: its fill sits below its label.
inline int brightest_tab(const Rgb& shot, const std::array<std::array<float, 2>, kTabCount>& tabs) {
  int best = -1;
  double best_v = -1;
  for (int t = 0; t < kTabCount; ++t) {
    const int cx = static_cast<int>(tabs[t][0]), cy = static_cast<int>(tabs[t][1]);
    double v = 0;
    for (int ch = 0; ch < 3; ++ch) v += shot.mean(cx - 20, cy + 10, cx + 20, cy + 14, ch);
    if (v > best_v) {
      best_v = v;
      best = t;
    }
  }
  return best;
}

}  // namespace kv::ui::testing
