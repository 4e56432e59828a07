// The real window stays live while outside programs hang: a flatpak that
// does not answer `info` or `kill`, an ffmpeg that stalls on a conversion and
// a file picker nobody answers hold no frame. Each test arms a stand-in for
// the program, clicks what runs it, switches tabs while the stand-in still
// hangs, and then sees the job end with what the code says for that outcome.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

#include "support/fake_program.h"
#include "support/temp_dir.h"
#include "xvfb_support.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the test headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kv::ui::testing {
namespace {

// Reads a few pixels straight from the X server: milliseconds, where a
// screenshot through import and convert takes most of a second.
class PixelProbe {
 public:
  PixelProbe(const std::string& display, const std::string& window)
      : dpy_(::XOpenDisplay(display.c_str())), window_(std::stoul(window)) {
    // A window that is gone makes reads fail; the default handler would end
    // the test program.
    ::XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~PixelProbe() {
    if (dpy_) ::XCloseDisplay(dpy_);
  }
  PixelProbe(const PixelProbe&) = delete;
  PixelProbe& operator=(const PixelProbe&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  // Calls `each(r, g, b)` for every pixel of the box; false when the window
  // cannot be read.
  template <typename F>
  bool for_each(int x0, int y0, int x1, int y1, F each) {
    if (!dpy_) return false;
    // Reads outside the window fail as a whole: keep the box inside.
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, 1397), y1 = std::min(y1, 761);
    if (x1 <= x0 || y1 <= y0) return false;
    XImage* img = ::XGetImage(dpy_, window_, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                              AllPlanes, ZPixmap);
    if (!img) return false;
    for (int y = 0; y < y1 - y0; ++y)
      for (int x = 0; x < x1 - x0; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        each(static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff));
      }
    XDestroyImage(img);
    return true;
  }

  // The tab drawn selected (the brightest fill below the labels), as
  // brightest_tab reads a screenshot; -1 when the window cannot be read.
  int selected_tab(const std::array<std::array<float, 2>, kTabCount>& tabs) {
    int best = -1;
    double best_v = -1;
    for (int t = 0; t < kTabCount; ++t) {
      const int cx = static_cast<int>(tabs[t][0]), cy = static_cast<int>(tabs[t][1]);
      double v = 0;
      if (!for_each(cx - 20, cy + 10, cx + 20, cy + 14, [&](int r, int g, int b) { v += r + g + b; })) return -1;
      if (v > best_v) {
        best_v = v;
        best = t;
      }
    }
    return best;
  }

 private:
  Display* dpy_;
  Window window_;
};

// Text colours of the status lines (ui/base/colors.h), told apart from
// white and grey text and from the glass.
bool success_green(int r, int g, int b) {
  return g > 150 && g - r > 60 && g - b > 30;
}
bool warning_amber(int r, int g, int b) {
  return r > 170 && g > 110 && r - b > 110 && g * 100 > r * 68;
}
bool error_red(int r, int g, int b) {
  return r > 170 && r - g > 70 && r - b > 70;
}

// What the stand-in's shell noted when it began to hang: its own pid, the
// pid of the sleep it waits for, and its first argument.
struct Hang {
  pid_t shell = 0;
  pid_t sleeper = 0;
  std::string arg;
};

// Whether `pid` names a live process (not a zombie waiting to be reaped).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A picker nobody answers: far longer than any test.
constexpr int kPickerHang = 900;

class ResponsiveWindow : public XvfbWindow {
 protected:
  void SetUp() override {
    XvfbWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bin_ = root_ / "bin";
    marks_ = root_ / "marks";
    fs::create_directories(bin_);
    fs::create_directories(marks_);
    // locate() and open() set the program's variables in this process too;
    // the stand-ins' folder must not stay on PATH for the next test.
    if (const char* path = std::getenv("PATH")) path_ = path;
  }

  void TearDown() override {
    if (path_) ::setenv("PATH", path_->c_str(), 1);
    // Sleeps whose shell was killed at a time-out, and pickers that never
    // answer, would outlive the test.
    for (const auto& file : marks_.empty() ? std::vector<fs::path>{} : hang_files()) {
      for (const Hang& h : read_hangs(file)) {
        std::ifstream comm("/proc/" + std::to_string(h.sleeper) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "sleep") ::kill(h.sleeper, SIGKILL);
      }
    }
    probe_.reset();
    XvfbWindow::TearDown();
  }

  // A stand-in `name` on the PATH only the program under test gets. Unarmed
  // it runs `answer` at once; armed (arm()) it first sleeps `hang_s` seconds,
  // noting when it begins to hang and when the sleep returns.
  // `hang_if` is a further shell test, e.g. on the arguments.
  void stand_in(const std::string& name, const std::string& answer, int hang_s, const std::string& hang_if = "true") {
    const fs::path hang = marks_ / (name + ".hangs"), back = marks_ / (name + ".returned");
    kv::test::write_script(bin_ / name, "if [ -e '" + (marks_ / (name + ".armed")).string() + "' ] && " + hang_if +
                                            "; then\n" + "  /bin/sleep " + std::to_string(hang_s) + " &\n" +
                                            "  echo \"$$ $! $1\" >> '" + hang.string() + "'\n" + "  wait $!\n" +
                                            "  echo \"$$ $? $1\" >> '" + back.string() + "'\n" + "fi\n" + answer);
  }
  void arm(const std::string& name) { kv::test::write_text(marks_ / (name + ".armed"), ""); }
  void disarm(const std::string& name) {
    std::error_code ec;
    fs::remove(marks_ / (name + ".armed"), ec);
  }

  std::vector<Hang> hangs(const std::string& name) const { return read_hangs(marks_ / (name + ".hangs")); }
  int returned(const std::string& name) const {
    std::ifstream in(marks_ / (name + ".returned"));
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }

  // The newest hang of `name` that began after `before` hangs, once it has
  // begun (with a failure added when it never does).
  std::optional<Hang> wait_for_hang(const std::string& name, std::size_t before,
                                    std::chrono::milliseconds deadline = 30000ms) {
    if (kv::test::eventually([&] { return hangs(name).size() > before; }, deadline, kWindowPoll)) return hangs(name).back();
    ADD_FAILURE() << "the " << name << " stand-in was never run (or never armed when run); " << program_state();
    return std::nullopt;
  }

  // Starts the program with the stand-ins first on its PATH and waits for
  // its first frame.
  bool open() {
    for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
    tabs_ = expected_tab_centres();
    if (extra_env_.empty()) {
      const char* path = std::getenv("PATH");
      extra_env_.emplace_back("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    start_program();
    const auto window = open_window(::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (!window) return false;
    window_ = *window;
    probe_ = std::make_unique<PixelProbe>(display_, window_);
    EXPECT_TRUE(probe_->ok()) << "the test cannot open " << display_;
    return probe_->ok();
  }

  // Ends the program under test so the next open() starts afresh.
  void close_program() {
    probe_.reset();
    if (program_.running()) {
      program_.signal(SIGKILL);
      (void)program_.wait();
    }
  }

  struct Switch {
    bool seen = false;
    double seconds = 0;
    int drawn = -1;  // the tab drawn selected at the end
  };

  // Clicks tab `tab` and times how long until the window draws it
  // selected; prints the time for the record.
  Switch switch_tab(int tab, std::chrono::milliseconds deadline = 20000ms) {
    Switch s;
    (void)run({"xdotool", "mousemove", std::to_string(static_cast<int>(tabs_[tab][0])),
               std::to_string(static_cast<int>(tabs_[tab][1]))});
    const auto start = std::chrono::steady_clock::now();
    if (!run({"xdotool", "click", "1"})) return s;
    const auto until = start + deadline;
    while (std::chrono::steady_clock::now() < until) {
      s.drawn = probe_->selected_tab(tabs_);
      if (s.drawn == tab) {
        s.seen = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ latency  ] %s: click to tab %d drawn: %.3f s%s\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), tab, s.seconds,
                s.seen ? "" : " (not seen)");
    std::fflush(stdout);
    return s;
  }

  // The window answers while `hang` goes on: a tab switch is drawn, and
  // only then is the stand-in checked to be still hanging.
  void expect_live_while(const std::string& name, const Hang& hang, int tab) {
    const Switch s = switch_tab(tab);
    EXPECT_TRUE(s.seen) << "tab " << tab << " was not drawn selected within " << s.seconds << " s while " << name
                        << " hung (tab " << s.drawn << " was); " << program_state();
    EXPECT_TRUE(alive(hang.shell)) << "the " << name << " stand-in had ended by the time tab " << tab << " was drawn ("
                                   << s.seconds << " s after the click): the window waited for it";
  }

  // Pixels of one kind in a box of the window.
  int count(int x0, int y0, int x1, int y1, bool (*kind)(int, int, int)) {
    int n = 0;
    (void)probe_->for_each(x0, y0, x1, y1, [&](int r, int g, int b) { n += kind(r, g, b) ? 1 : 0; });
    return n;
  }

  // The mean of all channels over a box.
  double brightness(float x0, float y0, float x1, float y1) {
    double sum = 0;
    long n = 0;
    (void)probe_->for_each(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1),
                           [&](int r, int g, int b) {
                             sum += r + g + b;
                             ++n;
                           });
    return n ? sum / (3.0 * n) : 0;
  }

  // Waits until the box shows at least `n` pixels of the kind.
  bool shows(int x0, int y0, int x1, int y1, bool (*kind)(int, int, int), int n = 40,
             std::chrono::milliseconds deadline = 30000ms) {
    return kv::test::eventually([&] { return count(x0, y0, x1, y1, kind) >= n; }, deadline, kWindowPoll);
  }

  // Whether the stand-in's shell ended without its sleep returning: the
  // program killed it at its time-out.
  bool ended_at_time_out(const std::string& name, const Hang& hang, std::chrono::milliseconds deadline) {
    const int back = returned(name);
    return kv::test::eventually([&] { return !alive(hang.shell); }, deadline, kWindowPoll) && returned(name) == back;
  }

  // Opens the window on the Studio page and clicks Browse Image or Video
  // with a picker nobody answers; the picker's hang once it has begun.
  std::optional<Hang> browse_and_hang() {
    stand_in("kdialog", "exit 1\n", kPickerHang);
    arm("kdialog");
    browse_ = locate(Tab::studio, "Browse Image or Video");
    EXPECT_TRUE(browse_) << "no Browse Image or Video on the Studio page";
    if (!browse_ || !open() || !switch_tab(static_cast<int>(Tab::studio)).seen) return std::nullopt;
    click_item(browse_);
    return wait_for_hang("kdialog", 0);
  }

  fs::path bin_, marks_;  // under root_, set once it is
  std::array<std::array<float, 2>, kTabCount> tabs_{};
  std::string window_;
  std::unique_ptr<PixelProbe> probe_;
  std::optional<ItemRect> browse_;

 private:
  std::optional<std::string> path_;

  std::vector<fs::path> hang_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(marks_, ec))
      if (e.path().extension() == ".hangs") files.push_back(e.path());
    return files;
  }
  static std::vector<Hang> read_hangs(const fs::path& file) {
    std::vector<Hang> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      Hang h;
      if (fields >> h.shell >> h.sleeper) {
        fields >> h.arg;
        out.push_back(h);
      }
    }
    return out;
  }
};

constexpr int kClash = static_cast<int>(Tab::clash), kSober = static_cast<int>(Tab::sober),
              kMods = static_cast<int>(Tab::mods), kStudio = static_cast<int>(Tab::studio),
              kSystem = static_cast<int>(Tab::system);

// The flatpak stand-in answers "installed" at once until armed, then hangs
// 30 s: longer than the program's 10 s time-out.
constexpr int kFlatpakHang = 30;
constexpr auto kFlatpakEnds = 10000ms + 20000ms;  // its time-out, with room for a loaded machine

TEST_F(ResponsiveWindow, AStuckFlatpakInfoLeavesTheTabsAnsweringAndTheSoberPageSaysItTimedOut) {
  stand_in("flatpak", "exit 0\n", kFlatpakHang);
  const auto sober_home = locate(Tab::sober, "Sober Home");
  ASSERT_TRUE(sober_home);
  ASSERT_TRUE(open());
  // The status line under the launcher buttons.
  const int x0 = static_cast<int>(sober_home->left), y0 = static_cast<int>(sober_home->bottom) + 2;
  const int x1 = x0 + 600, y1 = y0 + 44;
  ASSERT_TRUE(switch_tab(kSober).seen);
  EXPECT_LT(count(x0, y0, x1, y1, warning_amber), 10) << "a note shows before any status read timed out";

  arm("flatpak");
  // The System tab reads the machine and Sober's status again.
  ASSERT_TRUE(switch_tab(kSystem).seen) << program_state();
  const auto hang = wait_for_hang("flatpak", 0);
  ASSERT_TRUE(hang);
  EXPECT_EQ(hang->arg, "info");
  expect_live_while("flatpak", *hang, kClash);
  expect_live_while("flatpak", *hang, kSober);

  EXPECT_TRUE(ended_at_time_out("flatpak", *hang, kFlatpakEnds)) << "flatpak info was not ended at its time-out";
  EXPECT_TRUE(shows(x0, y0, x1, y1, warning_amber))
      << "no \"flatpak info failed: it did not finish within 10 s.\" note under the launcher buttons";
}

// Apply & Backup and Kill & Apply on the Quality & FFlags sub-page, each in
// a fresh program: the action ends with its notices in green under the
// buttons, and with the note that flatpak did not finish in time.
TEST_F(ResponsiveWindow, SoberActionsWithAStuckFlatpakLeaveTheTabsAnsweringAndEnd) {
  struct Case {
    const char* button;
    bool asks_first;                 // a confirm-click button
    std::vector<std::string> hangs;  // flatpak's first argument, hang by hang
  };
  const Case cases[] = {
      {"Apply & Backup", false, {"info"}},
      {"Kill & Apply", true, {"kill", "info"}},
  };
  stand_in("flatpak", "exit 0\n", kFlatpakHang);
  const auto chip = locate(Tab::sober, "Quality & FFlags");
  ASSERT_TRUE(chip);
  // The status lines start under the row's first button.
  const auto row = locate(Tab::sober, "Apply & Backup", [](App& a) { a.sober_page.state().subpage = SoberSubpage::quality; });
  ASSERT_TRUE(row);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    disarm("flatpak");
    // Each action meets Sober's folder as it was at the start.
    fs::remove_all(root_ / "home" / ".var");
    const auto button = locate(Tab::sober, c.button, [](App& a) { a.sober_page.state().subpage = SoberSubpage::quality; });
    ASSERT_TRUE(button);
    ASSERT_TRUE(open());
    ASSERT_TRUE(switch_tab(kSober).seen);
    const int x0 = static_cast<int>(row->left), y0 = static_cast<int>(row->bottom) + 2;
    const int x1 = x0 + 900, y1 = y0 + 64;
    const auto drawn = [&] { return brightness(button->left, button->top, button->right, button->bottom); };
    const double launcher = drawn();
    click_item(chip);
    ASSERT_TRUE(kv::test::eventually([&] { return std::abs(drawn() - launcher) > 2.0; }, 10000ms, kWindowPoll))
        << "the Quality & FFlags sub-page never showed";
    EXPECT_LT(count(x0, y0, x1, y1, success_green), 10) << "a status shows before the click";
    EXPECT_LT(count(x0, y0, x1, y1, warning_amber), 10) << "a note shows before the click";

    arm("flatpak");
    const std::size_t before = hangs("flatpak").size();
    click_item(button);
    if (c.asks_first) click_item(button);
    for (std::size_t i = 0; i < c.hangs.size(); ++i) {
      const auto hang = wait_for_hang("flatpak", before + i, kFlatpakEnds);
      ASSERT_TRUE(hang);
      EXPECT_EQ(hang->arg, c.hangs[i]);
      expect_live_while("flatpak", *hang, kClash);
      expect_live_while("flatpak", *hang, kSober);
      EXPECT_TRUE(ended_at_time_out("flatpak", *hang, kFlatpakEnds))
          << "flatpak " << hang->arg << " outlived its time-out";
    }
    EXPECT_TRUE(shows(x0, y0, x1, y1, success_green))
        << "no notices in green under the buttons (" << count(x0, y0, x1, y1, success_green) << " green pixels)";
    EXPECT_TRUE(shows(x0, y0, x1, y1, warning_amber))
        << "no note that flatpak did not finish in time (" << count(x0, y0, x1, y1, warning_amber)
        << " amber pixels in " << x0 << "," << y0 << " to " << x1 << "," << y1 << ")";
    (void)screenshot(window_, std::string("responsive_") + (c.asks_first ? "kill_and_apply" : "apply"));
    close_program();
  }
}

// Replace Sound: the picker answers with a small audio file at once; the
// ffmpeg conversion stalls until the test lets it fail.
TEST_F(ResponsiveWindow, AStalledFfmpegLeavesTheTabsAnsweringAndItsFailureShows) {
  const fs::path sound = root_ / "tick.wav";
  kv::test::write_text(sound, "RIFF0000WAVEfmt ");
  stand_in("kdialog", "echo '" + sound.string() + "'\n", kPickerHang);
  // Only the conversion hangs (its input comes after -i), not a version check.
  stand_in("ffmpeg", "exit 1\n", kPickerHang, "[ \"$8\" = -i ]");
  arm("ffmpeg");
  const auto replace = locate(Tab::mods, "Replace Sound");
  ASSERT_TRUE(replace);
  ASSERT_TRUE(open());
  ASSERT_TRUE(switch_tab(kMods).seen);
  const int x0 = static_cast<int>(replace->right) - 640, y0 = static_cast<int>(replace->bottom) + 2;
  const int x1 = static_cast<int>(replace->right) + 150, y1 = y0 + 40;
  EXPECT_LT(count(x0, y0, x1, y1, error_red), 10);

  click_item(replace);
  const auto hang = wait_for_hang("ffmpeg", 0);
  ASSERT_TRUE(hang);
  expect_live_while("ffmpeg", *hang, kClash);
  expect_live_while("ffmpeg", *hang, kMods);

  // ffmpeg gives up: the conversion fails and says so in red.
  ASSERT_EQ(::kill(hang->sleeper, SIGKILL), 0);
  EXPECT_TRUE(kv::test::eventually([&] { return returned("ffmpeg") == 1; }, 10000ms, kWindowPoll));
  EXPECT_TRUE(shows(x0, y0, x1, y1, error_red))
      << "no \"ffmpeg could not convert the selected audio file.\" under the buttons; " << program_state();
}

// Studio's Browse Image or Video with a picker nobody answers; once it is
// closed the button works again.
TEST_F(ResponsiveWindow, APickerNobodyAnswersLeavesTheTabsAnswering) {
  const auto hang = browse_and_hang();
  ASSERT_TRUE(hang);
  expect_live_while("kdialog", *hang, kClash);
  expect_live_while("kdialog", *hang, kStudio);

  // The dialog is closed (a cancel): the pick ends, and a click opens a new one.
  ASSERT_EQ(::kill(hang->sleeper, SIGKILL), 0);
  EXPECT_TRUE(kv::test::eventually([&] { return returned("kdialog") == 1; }, 10000ms, kWindowPoll));
  EXPECT_TRUE(kv::test::eventually([&] {
        click_item(browse_);
        return wait_until([&] { return hangs("kdialog").size() == 2; }, 2000ms);
      }, 30000ms, kWindowPoll))
      << "Browse Image or Video opened no new picker after the first was closed; " << program_state();
}

TEST_F(ResponsiveWindow, ClosingTheWindowWhileAPickerHangsEndsTheProgram) {
  const auto hang = browse_and_hang();
  ASSERT_TRUE(hang);
  ASSERT_TRUE(alive(hang->shell)) << "the picker ended first: the close would not be tried against a hanging picker";
  // The close button sits at the right end of the header.
  const auto start = std::chrono::steady_clock::now();
  click(1377 - 18 - 15, 47);
  const platform::ExitStatus st = program_.wait(20000ms);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ latency  ] close with a picker open: program ended after %.3f s\n", took);
  EXPECT_FALSE(st.timed_out) << "the program was still running 20 s after the close with the picker open";
  EXPECT_TRUE(st.success()) << "exit code " << st.code << " signal " << st.signal;
  // The job left waiting is stopped at the exit, and its stop ends the
  // picker it waits for: no dialog of ours stays on after the program.
  EXPECT_TRUE(kv::test::eventually([&] { return !alive(hang->shell); }, 10000ms, kWindowPoll))
      << "the picker outlived the program";
}

}  // namespace
}  // namespace kv::ui::testing
