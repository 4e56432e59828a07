// The real window on a virtual X server: it opens at its fixed size, every
// tab can be clicked, each page paints something, and the close button ends
// the program with status 0. Screenshots stay in the build folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "headless.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/app/app.h"

namespace kv::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

    platform::SpawnOptions xo;
    xo.in = platform::Stream::Null;
    xo.out = platform::Stream::Pipe;
    xo.err = platform::Stream::Null;
    auto xvfb = platform::spawn_process({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x900x24", "-nolisten", "tcp"}, xo);
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(*xvfb);
    std::string number;
    char c = 0;
    while (::read(xvfb_.stdout_fd.get(), &c, 1) == 1 && c != '\n') number += c;
    ASSERT_FALSE(number.empty()) << "Xvfb did not report a display";
    display_ = ":" + number;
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
    return {{"DISPLAY", display_},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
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

  std::optional<std::string> wait_for_window() {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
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

  fs::path root_, shots_;
  std::string display_;
  platform::ChildProcess xvfb_, program_;
};

// Where the header tabs land, laid out headless with the same fonts and the
// same live sources (the backend text before the tabs depends on them).
std::array<std::array<float, 2>, kTabCount> expected_tab_centres() {
  testing::HeadlessUi ui;
  App app(config::AppConfig{}, AppOptions{.frameless = true, .have_gl = false, .find_fonts = true, .live_sources = true});
  ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); });
  return app.tab_centres;
}

// The selected tab is the brightest: its fill sits below its label.
int brightest_tab(const Rgb& shot, const std::array<std::array<float, 2>, kTabCount>& tabs) {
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

TEST_F(XvfbWindow, OpensAtFixedSizeSwitchesEveryTabAndClosesCleanly) {
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
  const auto tabs = expected_tab_centres();
  platform::SpawnOptions po;
  po.in = platform::Stream::Null;
  po.out = platform::Stream::Null;
  po.err = platform::Stream::Pipe;
  po.env = env();
  auto prog = platform::spawn_process({KV_BINARY}, po);
  ASSERT_TRUE(prog) << prog.error();
  program_ = std::move(*prog);

  const auto window = wait_for_window();
  if (!window) {
    platform::RunOptions o;
    o.capture_stdout = o.capture_stderr = true;
    o.env = env();
    auto r = platform::run_process({"xdotool", "search", "--name", "Korvanteth"}, o);
    ADD_FAILURE() << "display " << display_ << " xdotool: " << (r ? r->out + r->err + " code " + std::to_string(r->status.code) : r.error());
  }
  ASSERT_TRUE(window) << "no window titled \"Korvanteth v3\" appeared";
  const auto info = run({"xwininfo", "-id", *window});
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Width: 1397"), std::string::npos) << *info;
  EXPECT_NE(info->find("Height: 761"), std::string::npos) << *info;
  // The window may be found before it is mapped; focus it once it can take focus.
  bool focused = false;
  for (int i = 0; i < 60 && !focused; ++i) {
    focused = run({"xdotool", "windowfocus", "--sync", *window}, 10000ms).has_value();
    if (!focused) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(focused) << "the window never took the keyboard focus";

  // The first frames take a while under software rendering.
  std::optional<Rgb> previous;
  const auto first_until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < first_until) {
    previous = screenshot(*window, "tab_0_clash");
    if (previous && previous->variance() > 4.0) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(previous);
  const char* names[kTabCount] = {"tab_0_clash", "tab_1_sober", "tab_2_mods", "tab_3_studio", "tab_4_system"};
  auto check_page = [&](const Rgb& shot, const char* name) {
    EXPECT_GT(shot.variance(), 4.0) << name << " looks blank";
    // Header glass against the bare background between header and columns.
    double diff = 0;
    for (int ch = 0; ch < 3; ++ch)
      diff += std::abs(shot.mean(300, 30, 1100, 64, ch) - shot.mean(300, 79, 1100, 86, ch));
    EXPECT_GT(diff, 3.0) << name << ": header does not stand out from the background";
  };
  check_page(*previous, names[0]);
  EXPECT_EQ(brightest_tab(*previous, tabs), 0);

  for (int t = 1; t < kTabCount; ++t) {
    click(static_cast<int>(tabs[t][0]), static_cast<int>(tabs[t][1]));
    std::optional<Rgb> shot;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      shot = screenshot(*window, names[t]);
      if (shot && shot->column_difference(*previous) > 0.5) break;
      std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(shot);
    EXPECT_GT(shot->column_difference(*previous), 0.5) << names[t] << ": the page did not change";
    // One more frame so the screenshot shows the settled page.
    std::this_thread::sleep_for(1500ms);
    if (auto settled = screenshot(*window, names[t])) shot = std::move(settled);
    check_page(*shot, names[t]);
    EXPECT_EQ(brightest_tab(*shot, tabs), t) << names[t] << ": another tab is drawn selected";
    previous = std::move(shot);
  }

  // The close button sits at the right end of the header.
  click(1377 - 18 - 15, 47);
  const platform::ExitStatus st = program_.wait(60000ms);
  EXPECT_FALSE(st.timed_out) << "the window did not close";
  EXPECT_TRUE(st.success()) << "exit code " << st.code << " signal " << st.signal;
}

}  // namespace
}  // namespace kv::ui
